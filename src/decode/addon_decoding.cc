// CBOR bytes -> JavaScript value.
//
// One pass over the input: every builder leaves its iterator just past the
// item it built, so nothing is skipped twice. Strings are made straight from
// the input bytes. A container is refused before anything is allocated for
// it when it is nested too deeply or declares more items than the remaining
// bytes could hold.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "addon.h"

using addon::Shape;
using v8::Array;
using v8::Context;
using v8::EscapableHandleScope;
using v8::Isolate;
using v8::Local;
using v8::Maybe;
using v8::MaybeLocal;
using v8::NewStringType;
using v8::Number;
using v8::Object;
using v8::String;
using v8::Value;

namespace {

// Maps with up to this many keys check for a repeated key by scanning; larger
// ones get a hash table.
constexpr size_t kScanLimit = 16;

// Maps with at most kMaxShapeKeys distinct keys, none longer than
// kMaxShapeKeyBytes, get a shape (see BuildObject). The shape table holds at
// most kMaxShapes of them per environment, with kMaxShapeKeysHeld keys in
// all: a compiled shape costs about 200 bytes a key, so the table holds a
// few MB at most, whatever decode is given.
constexpr size_t kMaxShapeKeyBytes = 64;
constexpr size_t kMaxShapes = 2048;
constexpr size_t kMaxShapeKeysHeld = 8192;

// The engine keeps an object of more properties than this in dictionary
// mode however it is made.
constexpr size_t kMaxFastProperties = 1020;

// Text of up to this many bytes beyond ASCII is transcoded here.
constexpr size_t kTranscoded = 16384;

// Room for this many items of each of a walk's stacks is kept for the next
// walk, so that most calls allocate none.
constexpr size_t kKeptStack = 4096;

}  // namespace

namespace addon {

MaybeLocal<Value> Refuse(DecodeWalk* walk, const uint8_t* at,
                         std::string reason) {
  if (!walk->refused && !walk->engineThrew) {
    walk->refused = true;
    walk->refusal.reason = std::move(reason);
    walk->refusal.offset = at >= walk->start && at <= walk->end
                               ? static_cast<size_t>(at - walk->start)
                               : static_cast<size_t>(walk->end - walk->start);
  }
  return {};
}

MaybeLocal<Value> RefuseParse(DecodeWalk* walk, CborError error,
                              const CborValue* at) {
  if (!walk->refused && !walk->engineThrew) {
    walk->refused = true;
    walk->refusal = ParseRefusal(
        error, walk->start, static_cast<size_t>(walk->end - walk->start),
        at != nullptr ? cbor_value_get_next_byte(at) : nullptr);
  }
  return {};
}

MaybeLocal<Value> EngineThrew(DecodeWalk* walk) {
  walk->engineThrew = true;
  return {};
}

// An engine call on an object of our own fails only with an exception
// pending, which is kept.
bool Done(DecodeWalk* walk, Maybe<bool> result) {
  bool done;
  if (!result.To(&done)) {
    walk->engineThrew = true;
    return false;
  }
  return done;
}

// Each step reads from one iterator and writes the next one: handing
// tinycbor the same iterator for both makes every step wait on its own
// stores. tinycbor refuses a chunk that is not a definite string of the
// string's own type; the codec refuses a text chunk that is not UTF-8 on
// its own, as a chunk may not split a character.
//
// A string longer than the engine can hold is refused at its head from the
// declared lengths, before its bytes are read: the same refusal whether or
// not they have all come, so the incremental decoder can give it at once.
bool ReadString(CborValue* it, DecodeWalk* walk, const char** bytes,
                size_t* length) {
  const bool text = cbor_value_is_text_string(it);
  const bool checkChunks =
      text && walk->codec != nullptr && !cbor_value_is_length_known(it);
  const uint8_t* at = cbor_value_get_next_byte(it);
  const uint64_t limit = text ? kMaxTextBytes : kMaxTypedArrayBytes;
  uint64_t declared = 0;
  bool tooLong = false;
  auto chunkOf = [&](const CborValue* from, const char** chunk, size_t* size,
                     CborValue* next) {
    cbor::Head head;
    if (cbor::ReadDefiniteHead(cbor_value_get_next_byte(from), walk->end,
                               &head) &&
        head.major == (text ? cbor::kText : cbor::kBytes)) {
      if (head.argument > limit - declared) {
        tooLong = true;
        return CborErrorDataTooLarge;
      }
      declared += head.argument;
    }
    const CborError err =
        text ? cbor_value_get_text_string_chunk(from, chunk, size, next)
             : cbor_value_get_byte_string_chunk(
                   from, reinterpret_cast<const uint8_t**>(chunk), size, next);
    if (err == CborNoError && checkChunks && !cbor::IsAscii(*chunk, *size) &&
        !cbor::IsUtf8(*chunk, *size)) {
      Refuse(walk, cbor_value_get_next_byte(from),
             "a chunk of an indefinite-length text string is not valid "
             "UTF-8");
      return CborErrorInvalidUtf8TextString;
    }
    return err;
  };
  auto refuse = [&](CborError err, const CborValue* where) {
    if (tooLong) {
      Refuse(walk, at, text ? kStringTooLong : kBytesTooLong);
    } else {
      RefuseParse(walk, err, where);
    }
    return false;
  };
  CborError err = cbor_value_begin_string_iteration(it);
  if (err != CborNoError) return RefuseParse(walk, err, it), false;
  CborValue next;
  const char* chunk;
  size_t size;
  err = chunkOf(it, &chunk, &size, &next);
  if (err == CborErrorNoMoreStringChunks) {
    *bytes = "";
    *length = 0;
  } else if (err != CborNoError) {
    return refuse(err, it);
  } else {
    *bytes = chunk;
    *length = size;
    // A definite-length string is its only chunk: no need to ask for more.
    if (cbor_value_is_length_known(it)) {
      *it = next;
      err = CborErrorNoMoreStringChunks;
    } else {
      err = chunkOf(&next, &chunk, &size, it);
    }
    if (err != CborErrorNoMoreStringChunks) {
      walk->joined.assign(*bytes, *length);
      while (err == CborNoError) {
        walk->joined.append(chunk, size);
        next = *it;
        err = chunkOf(&next, &chunk, &size, it);
      }
      if (err != CborErrorNoMoreStringChunks) return refuse(err, &next);
      *bytes = walk->joined.data();
      *length = walk->joined.size();
    }
  }
  err = cbor_value_finish_string_iteration(it);
  if (err != CborNoError) return RefuseParse(walk, err, it), false;
  return true;
}

std::string UnfitReason(size_t count, bool isMap, size_t left) {
  return (isMap ? "map of " : "array of ") + std::to_string(count) +
         (isMap ? " pairs" : " items") + " does not fit in the remaining " +
         std::to_string(left) + " bytes";
}

// Steps into the container at `it` and gives its declared count (0 when the
// length is not in the head). Refused, before anything is allocated for it,
// beyond kMaxDepth levels or when the declared items need more bytes than
// remain: every item takes at least one byte, a pair two. On input that may
// go on, a count that does not fit yet is noted instead, and nothing is
// reserved for it.
bool Enter(CborValue* it, CborValue* child, size_t* count, DecodeWalk* walk) {
  const uint8_t* at = cbor_value_get_next_byte(it);
  if (walk->depth >= walk->maxDepth) {
    return Refuse(walk, at, TooDeepReason(walk->maxDepth)), false;
  }
  // Out of stack is not bad input: its RangeError reaches the caller.
  if (!HasStackRoom(walk->isolate, walk->stackFloor))
    return EngineThrew(walk), false;
  *count = 0;
  const bool isMap = cbor_value_is_map(it);
  if (cbor_value_is_length_known(it)) {
    const CborError err = isMap ? cbor_value_get_map_length(it, count)
                                : cbor_value_get_array_length(it, count);
    if (err != CborNoError) return RefuseParse(walk, err, it), false;
  }
  const CborError err = cbor_value_enter_container(it, child);
  if (err != CborNoError) return RefuseParse(walk, err, child), false;
  const uint8_t* children = cbor_value_get_next_byte(child);
  const size_t left = static_cast<size_t>(walk->end - children);
  if (!Fits(*count, isMap, left)) {
    if (walk->unfit == nullptr) {
      return Refuse(walk, at, UnfitReason(*count, isMap, left)), false;
    }
    walk->unfit->push_back({static_cast<size_t>(at - walk->start),
                            static_cast<size_t>(children - walk->start), *count,
                            isMap});
    *count = 0;
  }
  walk->depth++;
  return true;
}

bool Leave(CborValue* it, CborValue* child, DecodeWalk* walk) {
  walk->depth--;
  const CborError err = cbor_value_leave_container(it, child);
  if (err != CborNoError) return RefuseParse(walk, err, it), false;
  return true;
}

// The integer's true value, rounded once to the nearest double: the
// argument is read unsigned, and a negative integer is -1 - n.
double IntegerValue(const CborValue* it) {
  uint64_t n;
  cbor_value_get_raw_integer(it, &n);
  if (!cbor_value_is_negative_integer(it)) return static_cast<double>(n);
  // n + 1 wraps only for n = 2^64 - 1, whose value is -2^64 exactly.
  return n == UINT64_MAX ? -18446744073709551616.0
                         : -static_cast<double>(n + 1);
}

bool NumberOf(const CborValue* it, double* value) {
  switch (cbor_value_get_type(it)) {
    case CborIntegerType:
      *value = IntegerValue(it);
      return true;
    case CborHalfFloatType: {
      uint16_t half;
      cbor_value_get_half_float(it, &half);
      *value = cbor::HalfToDouble(half);
      return true;
    }
    case CborFloatType: {
      float single;
      cbor_value_get_float(it, &single);
      *value = single;
      return true;
    }
    case CborDoubleType:
      cbor_value_get_double(it, value);
      return true;
    default:
      return false;
  }
}

}  // namespace addon

namespace {

using addon::BuildObject;
using addon::DecodeKey;
using addon::Done;
using addon::FirstOccurrence;
using addon::IntegerValue;
using addon::kStringTooLong;
using addon::MapKeys;
using addon::NewString;
using addon::ReadString;
using addon::Refuse;
using addon::RefuseParse;
using addon::ReserveMore;

constexpr char kNotUtf8[] = "text string is not valid UTF-8";

// Text of more UTF-8 bytes than the engine's longest string may still fit
// it in UTF-16 units, which are what the engine counts: such text is
// transcoded here, where the engine would refuse its byte count.
MaybeLocal<String> NewLongString(DecodeWalk* walk, const uint8_t* at,
                                 const char* bytes, size_t length,
                                 NewStringType type) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(bytes);
  size_t units = 0;
  cbor::Utf8ToUtf16(s, length, [&units](uint16_t) { units++; });
  if (units > static_cast<size_t>(String::kMaxLength)) {
    Refuse(walk, at, kStringTooLong);
    return {};
  }
  std::unique_ptr<uint16_t, decltype(&std::free)> text(
      static_cast<uint16_t*>(std::malloc(units * sizeof(uint16_t))),
      &std::free);
  if (text == nullptr) {
    addon::ThrowRangeError(walk->isolate, addon::kDecodeOutOfMemoryMessage);
    walk->engineThrew = true;
    return {};
  }
  uint16_t* next = text.get();
  cbor::Utf8ToUtf16(s, length, [&next](uint16_t unit) { *next++ = unit; });
  return String::NewFromTwoByte(walk->isolate, text.get(), type,
                                static_cast<int>(units));
}

uint32_t HashBytes(const char* bytes, size_t length) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < length; i++) {
    hash = (hash ^ static_cast<uint8_t>(bytes[i])) * 16777619u;
  }
  return hash;
}

}  // namespace

namespace addon {

// The engine reads UTF-8 twice, to measure and then to write; text up to
// kTranscoded bytes is read here once instead, into units kept for the
// next call, and made as the engine would make it: one byte a character
// when every character fits one.
MaybeLocal<String> MakeString(DecodeWalk* walk, const char* bytes,
                              size_t length, NewStringType type, bool ascii,
                              bool* wellFormed) {
  *wellFormed = true;
  if (ascii) {
    return String::NewFromOneByte(walk->isolate,
                                  reinterpret_cast<const uint8_t*>(bytes), type,
                                  static_cast<int>(length));
  }
  if (length > kTranscoded) {
    if (walk->codec != nullptr && !cbor::IsUtf8(bytes, length)) {
      *wellFormed = false;
      return {};
    }
    return String::NewFromUtf8(walk->isolate, bytes, type,
                               static_cast<int>(length));
  }
  std::vector<uint16_t>& units = walk->state->units;
  if (units.empty()) units.resize(kTranscoded);  // a unit a byte at most
  uint16_t* next = units.data();
  uint16_t all = 0;
  if (!cbor::Utf8ToUtf16(reinterpret_cast<const uint8_t*>(bytes), length,
                         [&next, &all](uint16_t unit) {
                           *next++ = unit;
                           all |= unit;
                         }) &&
      walk->codec != nullptr) {
    *wellFormed = false;
    return {};
  }
  const int count = static_cast<int>(next - units.data());
  if (all > 0xff) {
    return String::NewFromTwoByte(walk->isolate, units.data(), type, count);
  }
  // Narrowed in place: each byte lands on a unit already read.
  uint8_t* narrow = reinterpret_cast<uint8_t*>(units.data());
  for (int i = 0; i < count; i++) narrow[i] = static_cast<uint8_t>(units[i]);
  return String::NewFromOneByte(walk->isolate, narrow, type, count);
}

// Explicit lengths keep every byte, U+0000 included. decode() turns invalid
// UTF-8 into U+FFFD through the engine's reader; the codec refuses it.
MaybeLocal<String> NewString(DecodeWalk* walk, const uint8_t* at,
                             const char* bytes, size_t length,
                             NewStringType type) {
  const bool ascii = cbor::IsAscii(bytes, length);
  MaybeLocal<String> made;
  bool wellFormed = true;
  if (length > static_cast<size_t>(String::kMaxLength)) {
    if (walk->codec != nullptr && !ascii && !cbor::IsUtf8(bytes, length)) {
      wellFormed = false;
    } else if (ascii) {  // a unit a byte
      Refuse(walk, at, kStringTooLong);
      return {};
    } else {
      made = NewLongString(walk, at, bytes, length, type);
    }
  } else {
    made = MakeString(walk, bytes, length, type, ascii, &wellFormed);
  }
  if (!wellFormed) {
    Refuse(walk, at, kNotUtf8);
    return {};
  }
  // The engine gives nothing, and throws nothing, for a string longer than
  // it holds.
  if (made.IsEmpty() && !walk->refused && !walk->engineThrew) {
    Refuse(walk, at, kStringTooLong);
  }
  return made;
}

// Keys are internalized: equal keys are then the same string, which the
// repeated-key check and the shapes compare by identity. Short keys are found
// again by their bytes; the codec checks their UTF-8 first, since the table
// also holds keys decode() made from invalid UTF-8.
bool DecodeKey(CborValue* it, DecodeWalk* walk, Local<String>* key,
               uint32_t* hash, bool* shapeable) {
  const uint8_t* at = cbor_value_get_next_byte(it);
  const char* bytes;
  size_t length;
  if (!cbor_value_is_text_string(it)) {
    return Refuse(walk, at, "map key is not a text string"), false;
  }
  if (walk->strict && !addon::CheckHead(it, walk)) return false;
  return ReadString(it, walk, &bytes, &length) &&
         KeyOf(walk, at, bytes, length, key, hash, shapeable);
}

bool KeyOf(DecodeWalk* walk, const uint8_t* at, const char* bytes,
           size_t length, Local<String>* key, uint32_t* hash, bool* shapeable,
           bool remember) {
  if (length > kMaxShapeKeyBytes) *shapeable = false;
  if (length > 0 && static_cast<unsigned>(bytes[0] - '0') < 10) {
    walk->digitKeys++;
  }
  KeyEntry* entry = nullptr;
  if (length <= kKeyBytes) {
    if (walk->codec != nullptr && !cbor::IsAscii(bytes, length) &&
        !cbor::IsUtf8(bytes, length)) {
      return Refuse(walk, at, kNotUtf8), false;
    }
    std::vector<KeyEntry>& table = walk->state->decodeKeys;
    if (table.empty()) table.resize(kKeyEntries);
    entry = &table[HashBytes(bytes, length) & (kKeyEntries - 1)];
    if (entry->length == length && !entry->key.IsEmpty() &&
        std::memcmp(entry->bytes, bytes, length) == 0) {
      *key = entry->key.Get(walk->isolate);
      *hash = entry->hash;
      return true;
    }
  }
  if (!NewString(walk, at, bytes, length, NewStringType::kInternalized)
           .ToLocal(key)) {
    return false;
  }
  *hash = static_cast<uint32_t>((*key)->GetIdentityHash());
  if (entry != nullptr && remember) {
    entry->key.Reset(walk->isolate, *key);
    entry->hash = *hash;
    entry->length = static_cast<uint8_t>(length);
    std::memcpy(entry->bytes, bytes, length);
  }
  return true;
}

}  // namespace addon

namespace {

MaybeLocal<Value> DecodeText(CborValue* it, DecodeWalk* walk) {
  const uint8_t* at = cbor_value_get_next_byte(it);
  const char* bytes;
  size_t length;
  Local<String> text;
  if (!ReadString(it, walk, &bytes, &length) ||
      !NewString(walk, at, bytes, length, NewStringType::kNormal)
           .ToLocal(&text)) {
    return {};
  }
  return text;
}

}  // namespace

namespace addon {

MaybeLocal<Array> NewArray(DecodeWalk* walk, const uint8_t* at,
                           Local<Value>* first, size_t length) {
  if (length <= kMaxListedArray) {
    return Array::New(walk->isolate, first, length);
  }
  if (length > UINT32_MAX) {
    Refuse(walk, at, "array is longer than the engine's longest array");
    return {};
  }
  Local<Array> array = Array::New(walk->isolate);
  for (uint32_t i = 0; i < length; i++) {
    if (!Done(walk, array->CreateDataProperty(walk->context, i, first[i])))
      return {};
  }
  return array;
}

}  // namespace addon

namespace {

MaybeLocal<Value> DecodeArray(CborValue* it, DecodeWalk* walk) {
  const uint8_t* at = cbor_value_get_next_byte(it);
  // A batch needs at least a byte per number.
  if (static_cast<size_t>(walk->end - at) >= addon::kBatchFrom) {
    bool notNumbers;
    MaybeLocal<Value> built = addon::DecodeNumbers(it, walk, &notNumbers);
    if (!notNumbers) return built;
  }
  CborValue child;
  size_t count;
  if (!addon::Enter(it, &child, &count, walk)) return {};
  EscapableHandleScope scope(walk->isolate);
  std::vector<Local<Value>>& elements = walk->elements;
  const size_t base = elements.size();
  ReserveMore(&elements, count);
  while (!cbor_value_at_end(&child)) {
    Local<Value> element;
    if (!beginDecode(&child, walk).ToLocal(&element)) return {};
    elements.push_back(element);
  }
  Local<Array> array;
  if (!addon::Leave(it, &child, walk) ||
      !addon::NewArray(walk, at, elements.data() + base, elements.size() - base)
           .ToLocal(&array))
    return {};
  elements.resize(base);
  return scope.Escape(array);
}

void Insert(DecodeWalk* walk, const MapKeys& map, size_t position) {
  size_t* slots = walk->slots.data() + map.slotBase;
  size_t i = walk->keys[map.keyBase + position].hash & map.mask;
  while (slots[i] != 0) i = (i + 1) & map.mask;
  slots[i] = position + 1;
}

// Rebuilds the table at a quarter load or less; it grows again past half
// load. Nested maps have dropped their tables by now, so ours is on top.
void Rehash(DecodeWalk* walk, MapKeys* map) {
  const size_t count = walk->keys.size() - map->keyBase;
  size_t size = 64;
  while (size < 4 * count) size *= 2;
  walk->slots.resize(map->slotBase);
  walk->slots.resize(map->slotBase + size, 0);
  map->mask = size - 1;
  for (size_t position = 0; position < count; position++)
    Insert(walk, *map, position);
}

}  // namespace

namespace addon {

// True, and the key recorded, when `key` was not yet set on the map: a
// repeated key keeps its first value, found without rescanning the map.
bool FirstOccurrence(DecodeWalk* walk, MapKeys* map, Local<String> key,
                     uint32_t hash) {
  std::vector<SeenKey>& keys = walk->keys;
  if (map->mask == 0) {
    for (size_t k = map->keyBase; k < keys.size(); k++) {
      if (keys[k].hash == hash && keys[k].key == key) return false;
    }
  } else {
    const size_t* slots = walk->slots.data() + map->slotBase;
    for (size_t i = hash & map->mask; slots[i] != 0; i = (i + 1) & map->mask) {
      const SeenKey& seen = keys[map->keyBase + slots[i] - 1];
      if (seen.hash == hash && seen.key == key) return false;
    }
  }
  keys.push_back({key, hash});
  const size_t count = keys.size() - map->keyBase;
  if (map->mask == 0 ? count > kScanLimit : 2 * count > map->mask + 1) {
    Rehash(walk, map);
  } else if (map->mask != 0) {
    Insert(walk, *map, count - 1);
  }
  return true;
}

bool DropRepeats(DecodeWalk* walk, size_t keyBase, size_t valueBase) {
  std::vector<SeenKey>& keys = walk->keys;
  std::vector<Local<Value>>& values = walk->elements;
  const size_t count = keys.size() - keyBase;
  size_t kept = 0;
  for (size_t i = 0; i < count; i++) {
    const SeenKey key = keys[keyBase + i];
    size_t k = 0;
    while (k < kept && !(keys[keyBase + k].hash == key.hash &&
                         keys[keyBase + k].key == key.key)) {
      k++;
    }
    if (k < kept) continue;  // a repeat: the first value stays
    keys[keyBase + kept] = key;
    values[valueBase + kept] = values[valueBase + i];
    kept++;
  }
  keys.resize(keyBase + kept);
  values.resize(valueBase + kept);
  return kept < count;
}

}  // namespace addon

namespace {

uint32_t ShapeHash(const SeenKey* keys, size_t count) {
  uint32_t hash = static_cast<uint32_t>(count);
  for (size_t i = 0; i < count; i++) {
    hash = (hash ^ keys[i].hash) * 0x9E3779B1u;
  }
  return hash;
}

// The shape with exactly these keys, in this order; otherwise null, with
// *free set to the table slot where it would go (null when the table is
// full).
Shape* FindShape(DecodeWalk* walk, const SeenKey* keys, size_t count,
                 uint32_t hash, uint32_t** free) {
  addon::ModuleState* state = walk->state;
  *free = nullptr;
  if (state->shapeSlots.empty()) state->shapeSlots.resize(2 * kMaxShapes, 0);
  const size_t mask = state->shapeSlots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    uint32_t& slot = state->shapeSlots[i];
    if (slot == 0) {
      if (state->shapes.size() < kMaxShapes) *free = &slot;
      return nullptr;
    }
    Shape& shape = state->shapes[slot - 1];
    if (shape.hash != hash || shape.keys.size() != count) continue;
    size_t k = 0;
    while (k < count && shape.keys[k] == keys[k].key) k++;
    if (k == count) return &shape;
  }
}

// Compiles `shape.make`: (v0, ..., vn) => an object with own data properties
// k0: v0, ..., kn: vn, and `shape.makeFrom`: (v, o) => the same object of
// v[o], ..., v[o + n], from the source src/js/decode_shape.js writes for the
// count and the shape's index, with the keys bound as arguments of an
// enclosing function: never text from the input. The objects have hidden
// classes of their own (see that file).
//
// Out of line, as BuildObject: inlined, their locals would grow the frame of
// every nesting level of a decode.
[[gnu::noinline]] void CompileShape(DecodeWalk* walk, Shape* shape,
                                    size_t index) {
  Isolate* isolate = walk->isolate;
  Local<Context> context = walk->context;
  // A shape that fails to compile is simply built the slow way.
  v8::TryCatch failed(isolate);
  std::vector<Local<Value>> arguments{
      addon::compat::GetPrototype(Object::New(isolate))};
  for (const v8::Global<String>& global : shape->keys) {
    arguments.push_back(global.Get(isolate));
  }
  Local<Value> sourceOf[] = {
      v8::Number::New(isolate, static_cast<double>(shape->keys.size())),
      v8::Number::New(isolate, static_cast<double>(index))};
  Local<Value> code;
  Local<v8::Script> script;
  Local<Value> factory;
  Local<Value> made;
  Local<Value> make;
  Local<Value> makeFrom;
  // The pair is an array literal of ours: reading its elements runs nothing.
  if (walk->state->shapeSource.Get(isolate)
          ->Call(context, v8::Undefined(isolate), 2, sourceOf)
          .ToLocal(&code) &&
      code->IsString() &&
      v8::Script::Compile(context, code.As<String>()).ToLocal(&script) &&
      script->Run(context).ToLocal(&factory) && factory->IsFunction() &&
      factory.As<v8::Function>()
          ->Call(context, v8::Undefined(isolate),
                 static_cast<int>(arguments.size()), arguments.data())
          .ToLocal(&made) &&
      made->IsArray() && made.As<v8::Array>()->Get(context, 0).ToLocal(&make) &&
      made.As<v8::Array>()->Get(context, 1).ToLocal(&makeFrom) &&
      make->IsFunction() && makeFrom->IsFunction()) {
    shape->make.Reset(isolate, make.As<v8::Function>());
    shape->makeFrom.Reset(isolate, makeFrom.As<v8::Function>());
  }
}

}  // namespace

namespace addon {

// The object of the pairs walk->keys[keyBase, end) and walk->elements
// [valueBase, end). A key sequence seen before is built by its shape's
// function in one call, a dictionary in one call too; others property by
// property.
[[gnu::noinline]] MaybeLocal<Object> BuildObject(
    DecodeWalk* walk, size_t keyBase, size_t valueBase, bool shapeable,
    size_t digitKeys, bool mayRepeat) {
  const size_t count = walk->keys.size() - keyBase;
  if (shapeable && count > 0 && count <= kMaxShapeKeys) {
    const Shape* shape = CompiledShape(walk, keyBase, valueBase, mayRepeat);
    if (shape != nullptr) {
      Local<Value> made;
      if (!shape->make.Get(walk->isolate)
               ->Call(walk->context, v8::Undefined(walk->isolate),
                      static_cast<int>(count),
                      walk->elements.data() + valueBase)
               .ToLocal(&made)) {
        walk->engineThrew = true;
        return {};
      }
      return made.As<Object>();
    }
  } else if (mayRepeat) {
    DropRepeats(walk, keyBase, valueBase);
  }
  return PlainObject(walk, keyBase, valueBase, digitKeys);
}

const Shape* CompiledShape(DecodeWalk* walk, size_t keyBase, size_t valueBase,
                           bool mayRepeat) {
  const SeenKey* keys = walk->keys.data() + keyBase;
  size_t count = walk->keys.size() - keyBase;
  uint32_t hash = ShapeHash(keys, count);
  uint32_t* free;
  Shape* shape = FindShape(walk, keys, count, hash, &free);
  // The keys of a shape are distinct: others are looked at now.
  if (shape == nullptr && mayRepeat && DropRepeats(walk, keyBase, valueBase)) {
    count = walk->keys.size() - keyBase;
    hash = ShapeHash(keys, count);
    shape = FindShape(walk, keys, count, hash, &free);
  }
  ModuleState* state = walk->state;
  if (shape != nullptr && !shape->tried) {
    shape->tried = true;
    CompileShape(walk, shape, shape - state->shapes.data());
    ShapeCounts& counts = state->shapeCounts;
    (shape->make.IsEmpty() ? counts.failed : counts.compiled)++;
  }
  if (shape != nullptr) {
    state->shapesFound++;
    return shape->make.IsEmpty() ? nullptr : shape;
  }
  if (free != nullptr && state->shapeKeysHeld + count <= kMaxShapeKeysHeld) {
    // Met for the first time: compiled only if it comes back.
    Shape added{hash, {}, {}, {}, false};
    state->shapeCounts.met++;
    for (size_t i = 0; i < count; i++) {
      added.keys.emplace_back(walk->isolate, keys[i].key);
    }
    state->shapes.push_back(std::move(added));
    state->shapeKeysHeld += count;
    *free = static_cast<uint32_t>(state->shapes.size());
  } else {
    state->shapesMissed++;
  }
  return nullptr;
}

MaybeLocal<Object> PlainObject(DecodeWalk* walk, size_t keyBase,
                               size_t valueBase, size_t digitKeys) {
  const SeenKey* keys = walk->keys.data() + keyBase;
  Local<Value>* values = walk->elements.data() + valueBase;
  const size_t count = walk->keys.size() - keyBase;
  if (count > kMaxFastProperties && walk->digitKeys == digitKeys) {
    // A dictionary whichever way it is made: made in one call. Its names
    // become own data properties, "__proto__" too, as CreateDataProperty
    // makes them. (Index keys would become a dictionary of elements, where
    // one by one they are fast elements: maps with a key that may be one
    // are made the other way.)
    std::vector<Local<v8::Name>> names(count);
    for (size_t i = 0; i < count; i++) names[i] = keys[i].key;
    return Object::New(walk->isolate,
                       compat::GetPrototype(Object::New(walk->isolate)),
                       names.data(), values, count);
  }
  Local<Object> object = Object::New(walk->isolate);
  for (size_t i = 0; i < count; i++) {
    if (!Done(walk, object->CreateDataProperty(walk->context, keys[i].key,
                                               values[i]))) {
      return {};
    }
  }
  return object;
}

}  // namespace addon

namespace {

enum class MapRead { kFailed, kObject, kAsMap };

// The text keys of the map `it` is entering, of `count` pairs, with their
// values, from `child` on: to the map's end, which leaves *object the map's
// object, or (for the codec) to a key of another kind, from which the map is
// read as a Map. Out of line, so that a Map's level has no frame of this loop.
[[gnu::noinline]] MapRead ReadTextKeys(CborValue* it, CborValue* child,
                                       size_t count, DecodeWalk* walk,
                                       MapKeys* seen, addon::KeyOrder* order,
                                       Local<Value>* object) {
  const size_t valueBase = walk->elements.size();
  ReserveMore(&walk->keys, count);
  ReserveMore(&walk->elements, count);
  bool shapeable = true;
  const size_t digitKeys = walk->digitKeys;
  while (!cbor_value_at_end(child)) {
    if (walk->codec != nullptr && !cbor_value_is_text_string(child)) {
      return MapRead::kAsMap;
    }
    const uint8_t* keyStart = cbor_value_get_next_byte(child);
    Local<String> key;
    uint32_t hash;
    Local<Value> value;
    if (!DecodeKey(child, walk, &key, &hash, &shapeable)) {
      return MapRead::kFailed;
    }
    if ((walk->strict & addon::kRequireDeterministic) &&
        !addon::KeyInOrder(walk, order, keyStart,
                           cbor_value_get_next_byte(child))) {
      return MapRead::kFailed;
    }
    // A repeat is refused before its value is read: it comes first.
    const bool first = FirstOccurrence(walk, seen, key, hash);
    if (!first && (walk->strict & addon::kRejectDuplicateKeys)) {
      Refuse(walk, keyStart, addon::kRepeatedKeyReason);
      return MapRead::kFailed;
    }
    if (!beginDecode(child, walk).ToLocal(&value)) return MapRead::kFailed;
    if (first) walk->elements.push_back(value);
  }
  Local<Object> made;
  if (!addon::Leave(it, child, walk) ||
      !BuildObject(walk, seen->keyBase, valueBase, shapeable, digitKeys, false)
           .ToLocal(&made)) {
    return MapRead::kFailed;
  }
  *object = made;
  return MapRead::kObject;
}

// Keys become own data properties, as JSON.parse makes them: "__proto__" is
// an ordinary key, and an assignment's setters and prototype are never met.
// The value of a repeated key is still built, so everything in the input is
// checked the same way, and then dropped. The codec reads a map with a key
// that is not text (or any map, when asked to) as a Map.
MaybeLocal<Value> DecodeMap(CborValue* it, DecodeWalk* walk, bool asMap) {
  CborValue child;
  size_t count;
  if (!addon::Enter(it, &child, &count, walk)) return {};
  EscapableHandleScope scope(walk->isolate);
  MapKeys seen{walk->keys.size(), walk->slots.size(), 0};
  const size_t valueBase = walk->elements.size();
  addon::KeyOrder order;
  Local<Value> result;
  const MapRead read =
      asMap && walk->codec != nullptr
          ? MapRead::kAsMap
          : ReadTextKeys(it, &child, count, walk, &seen, &order, &result);
  if (read == MapRead::kFailed ||
      (read == MapRead::kAsMap &&
       !addon::FinishAsMap(it, &child, walk, seen.keyBase, valueBase, &order)
            .ToLocal(&result))) {
    return {};
  }
  walk->keys.resize(seen.keyBase);
  walk->slots.resize(seen.slotBase);
  walk->elements.resize(valueBase);
  return scope.Escape(result);
}

// What decode() refuses that the codec reads, and why.
MaybeLocal<Value> Unsupported(CborValue* item, DecodeWalk* walk) {
  const uint8_t* at = cbor_value_get_next_byte(item);
  switch (cbor_value_get_type(item)) {
    case CborByteStringType:
      return Refuse(walk, at, "byte strings are not supported");
    case CborTagType:
      return Refuse(walk, at, "tags are not supported");
    case CborHalfFloatType:
      return Refuse(walk, at, "half-precision floats are not supported");
    case CborSimpleType: {
      uint8_t simple;
      cbor_value_get_simple_type(item, &simple);
      return Refuse(
          walk, at,
          "simple value " + std::to_string(simple) + " is not supported");
    }
    default:
      return Refuse(walk, at, "not well-formed");
  }
}

}  // namespace

namespace addon {

MaybeLocal<Value> DecodeMapAsMap(CborValue* it, DecodeWalk* walk) {
  return DecodeMap(it, walk, true);
}

// decode() refuses byte strings, tags, half-precision floats and simple
// values other than false, true, null and undefined; the codec reads them.
MaybeLocal<Value> DecodeByTinycbor(CborValue* item, DecodeWalk* walk) {
  Isolate* isolate = walk->isolate;
  const bool codec = walk->codec != nullptr;
  if (walk->strict && !addon::CheckHead(item, walk)) return {};
  Local<Value> value;
  switch (cbor_value_get_type(item)) {
    case CborIntegerType:
      if (codec) return addon::DecodeInteger(item, walk);
      value = Number::New(isolate, IntegerValue(item));
      break;
    case CborFloatType: {
      float number;
      cbor_value_get_float(item, &number);
      value = Number::New(isolate, number);
      break;
    }
    case CborDoubleType: {
      double number;
      cbor_value_get_double(item, &number);
      value = Number::New(isolate, number);
      break;
    }
    case CborBooleanType: {
      bool truth;
      cbor_value_get_boolean(item, &truth);
      value = v8::Boolean::New(isolate, truth);
      break;
    }
    case CborNullType:
      value = v8::Null(isolate);
      break;
    case CborUndefinedType:
      value = v8::Undefined(isolate);
      break;
    case CborTextStringType:
      return DecodeText(item, walk);
    case CborArrayType:
      return DecodeArray(item, walk);
    case CborMapType:
      return DecodeMap(item, walk,
                       codec && (walk->codec->flags & addon::kUseMaps));
    case CborByteStringType:
      if (codec) return addon::DecodeByteString(item, walk);
      return Unsupported(item, walk);
    case CborTagType:
      if (codec) return addon::DecodeTag(item, walk);
      return Unsupported(item, walk);
    case CborHalfFloatType:
      if (codec) return addon::DecodeHalfFloat(item, walk);
      return Unsupported(item, walk);
    case CborSimpleType:
      if (codec) return addon::DecodeSimple(item, walk);
      return Unsupported(item, walk);
    default:
      return Unsupported(item, walk);
  }
  const CborError err = cbor_value_advance_fixed(item);
  if (err != CborNoError) return RefuseParse(walk, err, item);
  return value;
}

}  // namespace addon

// Definite arrays and maps go to the direct reader, which reads what it
// takes straight from the bytes and hands the rest back item by item.
MaybeLocal<Value> beginDecode(CborValue* item, DecodeWalk* walk) {
  if (walk->direct && cbor_value_is_container(item) &&
      cbor_value_is_length_known(item)) {
    return addon::DecodeDirect(item, walk);
  }
  return addon::DecodeByTinycbor(item, walk);
}

namespace {

// Every item of the input in turn, each on a parser of its own: a sequence
// has no framing, and a parser reads only one top-level item.
MaybeLocal<Value> DecodeItems(DecodeWalk* walk, bool sequence) {
  const uint8_t* at = walk->start;
  std::vector<Local<Value>> items;
  do {
    if (sequence && at == walk->end) break;
    Local<Value> value;
    if (walk->direct) {
      if (!addon::DecodeDirect(&at, walk).ToLocal(&value)) return {};
    } else {
      CborParser parser;
      CborValue item;
      const CborError err = cbor_parser_init(
          at, static_cast<size_t>(walk->end - at), 0, &parser, &item);
      if (err != CborNoError) return RefuseParse(walk, err, &item);
      if (!beginDecode(&item, walk).ToLocal(&value)) return {};
      at = cbor_value_get_next_byte(&item);
    }
    if (!sequence) {
      if (walk->codec != nullptr && at != walk->end) {
        return Refuse(walk, at, "unexpected data after the item");
      }
      return value;
    }
    items.push_back(value);
  } while (true);
  Local<Array> array;
  if (!addon::NewArray(walk, walk->start, items.data(), items.size())
           .ToLocal(&array)) {
    return {};
  }
  return array;
}

}  // namespace

namespace {

// A stack's room, for the next walk.
template <typename T>
void KeepRoom(std::vector<T>* used, std::vector<T>* spare) {
  if (used->capacity() <= kKeptStack && used->capacity() > spare->capacity()) {
    used->clear();
    used->swap(*spare);
  }
}

// Shapes met once and never again would hold the table for good, so a full
// table starts afresh, between walks, once the walks since the last check
// have met more maps it had no room for than maps it knew.
void ForgetStaleShapes(addon::ModuleState* state) {
  if (state->shapesMissed > state->shapesFound &&
      state->shapesMissed >= kMaxShapes / 8) {
    state->shapes.clear();
    std::fill(state->shapeSlots.begin(), state->shapeSlots.end(), 0);
    state->shapeKeysHeld = 0;
  }
  state->shapesFound = state->shapesMissed = 0;
}

}  // namespace

namespace addon {

void UseCodec(DecodeWalk* walk, const Codec* codec, Local<Object> hooks) {
  walk->maxDepth = codec->maxDepth;
  walk->strict = codec->flags & kStrictFlags;
  if (!codec->tagHooks.empty()) walk->hooks = hooks;
}

DecodeInProgress::DecodeInProgress(ModuleState* state) : state_(state) {
  // Between walks: no shape is in use.
  if (state->decodesInProgress == 0) ForgetStaleShapes(state);
  state->decodesInProgress++;
}

}  // namespace addon

MaybeLocal<Value> decodeBytes(Isolate* isolate, addon::ModuleState* state,
                              const addon::Codec* codec, const uint8_t* data,
                              size_t length, bool sequence,
                              Local<Object> hooks) {
  addon::DecodeInProgress inProgress(state);
  DecodeWalk walk;
  // A walk started while another one runs finds no room kept: its stacks
  // start empty, and the larger room is kept once both are done.
  struct Stacks {
    DecodeWalk* walk;
    addon::ModuleState* state;
    Stacks(DecodeWalk* w, addon::ModuleState* s) : walk(w), state(s) {
      walk->elements.swap(state->spareElements);
      walk->keys.swap(state->spareKeys);
      walk->slots.swap(state->spareSlots);
    }
    ~Stacks() {
      KeepRoom(&walk->elements, &state->spareElements);
      KeepRoom(&walk->keys, &state->spareKeys);
      KeepRoom(&walk->slots, &state->spareSlots);
    }
  } stacks(&walk, state);
  walk.isolate = isolate;
  walk.context = isolate->GetCurrentContext();
  walk.state = state;
  walk.codec = codec;
  walk.start = data;
  walk.end = data + length;
  if (codec != nullptr) addon::UseCodec(&walk, codec, hooks);
  walk.stackFloor = state->stackFloor;
  walk.direct = addon::ReadsDirectly(state, codec);
  Local<Value> result;
  if (DecodeItems(&walk, sequence).ToLocal(&result)) return result;
  // One error for the whole call, whatever the item or the depth: decode()
  // keeps its message, the codec's says what and where.
  if (!walk.cause.IsEmpty()) {
    addon::ThrowHookFailure(walk);
  } else if (!walk.engineThrew) {
    if (!walk.refused) addon::Refuse(&walk, walk.end, "not well-formed");
    addon::ThrowRefusal(
        isolate, codec == nullptr ? addon::kInvalidBufferMessage : nullptr,
        walk.refusal);
  }
  return {};
}
