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

// A key already set on one of the maps being built. Keys are internalized:
// equal keys are the same string, so they compare by identity, and the hash
// is the engine's own, the same for every byte sequence giving that string.
struct SeenKey {
  Local<String> key;
  uint32_t hash;
};

// Maps with up to this many keys check for a repeated key by scanning; larger
// ones get a hash table.
constexpr size_t kScanLimit = 16;

// Array::New with an element list aborts the process past the engine's
// fixed-array limit (about 2^27 elements); longer arrays are filled one
// element at a time.
constexpr size_t kMaxListedArray = size_t{1} << 26;

// Maps with at most this many distinct keys get a shape (see BuildObject);
// the shape table holds at most kMaxShapes of them per environment.
constexpr size_t kMaxShapeKeys = 64;
constexpr size_t kMaxShapes = 2048;

}  // namespace

struct DecodeWalk {
  Isolate* isolate = nullptr;
  Local<Context> context;
  addon::ModuleState* state = nullptr;
  const uint8_t* end = nullptr;  // one past the last input byte
  unsigned depth = 0;            // containers entered and not yet left
  // Set when an engine call failed with its own exception pending, which
  // then reaches the caller instead of ours.
  bool engineThrew = false;
  // Stacks shared by the nesting levels, innermost container's part last:
  // elements of the arrays being built, keys of the maps being built, and
  // the hash tables of the large ones.
  std::vector<Local<Value>> elements;
  std::vector<SeenKey> keys;
  std::vector<size_t> slots;
  std::string joined;  // a text string that came in chunks
};

namespace {

// Explicit lengths keep every byte, U+0000 included. Invalid UTF-8 becomes
// U+FFFD through the engine's reader. Empty (with nothing thrown) past the
// engine's longest string.
MaybeLocal<String> NewString(Isolate* isolate, const char* bytes, size_t length,
                             NewStringType type) {
  if (length > static_cast<size_t>(String::kMaxLength)) return {};
  const int size = static_cast<int>(length);
  if (addon::IsAscii(bytes, length)) {
    return String::NewFromOneByte(
        isolate, reinterpret_cast<const uint8_t*>(bytes), type, size);
  }
  return String::NewFromUtf8(isolate, bytes, type, size);
}

// The bytes of the text string at `it`, where they lie in the input, or
// joined in walk->joined when the string comes in chunks; leaves `it` past
// the string. tinycbor refuses a chunk that is not a definite text string.
bool ReadText(CborValue* it, DecodeWalk* walk, const char** bytes,
              size_t* length) {
  if (cbor_value_begin_string_iteration(it) != CborNoError) return false;
  // Each step reads from one iterator and writes the next one: handing
  // tinycbor the same iterator for both makes every step wait on its own
  // stores.
  CborValue next;
  const char* chunk;
  size_t size;
  CborError err = cbor_value_get_text_string_chunk(it, &chunk, &size, &next);
  if (err == CborErrorNoMoreStringChunks) {
    *bytes = "";
    *length = 0;
  } else if (err != CborNoError) {
    return false;
  } else {
    *bytes = chunk;
    *length = size;
    err = cbor_value_get_text_string_chunk(&next, &chunk, &size, it);
    if (err != CborErrorNoMoreStringChunks) {
      walk->joined.assign(*bytes, *length);
      while (err == CborNoError) {
        walk->joined.append(chunk, size);
        next = *it;
        err = cbor_value_get_text_string_chunk(&next, &chunk, &size, it);
      }
      if (err != CborErrorNoMoreStringChunks) return false;
      *bytes = walk->joined.data();
      *length = walk->joined.size();
    }
  }
  return cbor_value_finish_string_iteration(it) == CborNoError;
}

MaybeLocal<Value> DecodeText(CborValue* it, DecodeWalk* walk) {
  const char* bytes;
  size_t length;
  Local<String> text;
  if (!ReadText(it, walk, &bytes, &length) ||
      !NewString(walk->isolate, bytes, length, NewStringType::kNormal)
           .ToLocal(&text)) {
    return {};
  }
  return text;
}

uint32_t HashBytes(const char* bytes, size_t length) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < length; i++) {
    hash = (hash ^ static_cast<uint8_t>(bytes[i])) * 16777619u;
  }
  return hash;
}

// Keys are internalized: equal keys are then the same string, which the
// repeated-key check and the shapes compare by identity. Short keys are found
// again by their bytes.
bool DecodeKey(CborValue* it, DecodeWalk* walk, Local<String>* key,
               uint32_t* hash) {
  const char* bytes;
  size_t length;
  if (!cbor_value_is_text_string(it) || !ReadText(it, walk, &bytes, &length))
    return false;
  addon::KeyEntry* entry = nullptr;
  if (length <= addon::kKeyBytes) {
    std::vector<addon::KeyEntry>& table = walk->state->decodeKeys;
    if (table.empty()) table.resize(addon::kKeyEntries);
    entry = &table[HashBytes(bytes, length) & (addon::kKeyEntries - 1)];
    if (entry->length == length && !entry->key.IsEmpty() &&
        std::memcmp(entry->bytes, bytes, length) == 0) {
      *key = entry->key.Get(walk->isolate);
      *hash = entry->hash;
      return true;
    }
  }
  if (!NewString(walk->isolate, bytes, length, NewStringType::kInternalized)
           .ToLocal(key)) {
    return false;
  }
  *hash = static_cast<uint32_t>((*key)->GetIdentityHash());
  if (entry != nullptr) {
    entry->key.Reset(walk->isolate, *key);
    entry->hash = *hash;
    entry->length = static_cast<uint8_t>(length);
    std::memcpy(entry->bytes, bytes, length);
  }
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

// Steps into the container at `it` and gives its declared count (0 when the
// length is not in the head). Refused, before anything is allocated for it,
// beyond kMaxDepth levels or when the declared items need more bytes than
// remain: every item takes at least one byte, a pair two.
bool Enter(CborValue* it, CborValue* child, size_t* count, DecodeWalk* walk) {
  if (walk->depth >= addon::kMaxDepth) return false;
  // Out of stack is not bad input: its RangeError reaches the caller.
  if (!addon::HasStackRoom(walk->isolate)) {
    walk->engineThrew = true;
    return false;
  }
  if (cbor_value_enter_container(it, child) != CborNoError) return false;
  *count = 0;
  if (cbor_value_is_length_known(it)) {
    const bool isMap = cbor_value_is_map(it);
    const CborError err = isMap ? cbor_value_get_map_length(it, count)
                                : cbor_value_get_array_length(it, count);
    const size_t left =
        static_cast<size_t>(walk->end - cbor_value_get_next_byte(child));
    if (err != CborNoError || *count > (isMap ? left / 2 : left)) return false;
  }
  walk->depth++;
  return true;
}

bool Leave(CborValue* it, CborValue* child, DecodeWalk* walk) {
  walk->depth--;
  return cbor_value_leave_container(it, child) == CborNoError;
}

// Room for `count` more, growing geometrically so that nested containers
// reserving in turn never copy the stack over and over.
template <typename T>
void Reserve(std::vector<T>* stack, size_t count) {
  const size_t needed = stack->size() + count;
  if (needed > stack->capacity())
    stack->reserve(std::max(needed, 2 * stack->capacity()));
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

// The array of the elements walk->elements[base, end).
MaybeLocal<Array> NewArray(DecodeWalk* walk, size_t base) {
  Local<Value>* first = walk->elements.data() + base;
  const size_t length = walk->elements.size() - base;
  if (length <= kMaxListedArray) {
    return Array::New(walk->isolate, first, length);
  }
  if (length > UINT32_MAX) return {};  // past JavaScript's longest array
  Local<Array> array = Array::New(walk->isolate);
  for (uint32_t i = 0; i < length; i++) {
    if (!Done(walk, array->CreateDataProperty(walk->context, i, first[i])))
      return {};
  }
  return array;
}

MaybeLocal<Value> DecodeArray(CborValue* it, DecodeWalk* walk) {
  CborValue child;
  size_t count;
  if (!Enter(it, &child, &count, walk)) return {};
  EscapableHandleScope scope(walk->isolate);
  std::vector<Local<Value>>& elements = walk->elements;
  const size_t base = elements.size();
  Reserve(&elements, count);
  while (!cbor_value_at_end(&child)) {
    Local<Value> element;
    if (!beginDecode(&child, walk).ToLocal(&element)) return {};
    elements.push_back(element);
  }
  Local<Array> array;
  if (!Leave(it, &child, walk) || !NewArray(walk, base).ToLocal(&array))
    return {};
  elements.resize(base);
  return scope.Escape(array);
}

// The keys set so far on one map: walk->keys[keyBase, end), and, once there
// are more than kScanLimit, a hash table of their positions plus one (0 is
// an empty slot) at walk->slots[slotBase, slotBase + mask + 1).
struct MapKeys {
  size_t keyBase;
  size_t slotBase;
  size_t mask;  // 0 while the keys are scanned
};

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

// Compiles `shape.make`: (v0, ..., vn) => ({[k0]: v0, ..., [kn]: vn}), with
// the keys bound as arguments of an enclosing function. Only the count and
// the shape's index go into the source, never text from the input. Computed
// keys in a literal define own data properties, as JSON.parse does ("__proto__"
// included, setters never called), and each shape's own source gives it its
// own inline caches, so the objects come out in the engine's fast mode.
void CompileShape(DecodeWalk* walk, Shape* shape, size_t index) {
  const size_t count = shape->keys.size();
  std::string source = "(function (";
  for (size_t i = 0; i < count; i++) {
    source += (i ? ",k" : "k") + std::to_string(i);
  }
  source +=
      ") { 'use strict'; return function shape" + std::to_string(index) + "(";
  for (size_t i = 0; i < count; i++) {
    source += (i ? ",v" : "v") + std::to_string(i);
  }
  source += ") { return {";
  for (size_t i = 0; i < count; i++) {
    source += "[k" + std::to_string(i) + "]: v" + std::to_string(i) + ",";
  }
  source += "}; }; })";

  Isolate* isolate = walk->isolate;
  Local<Context> context = walk->context;
  // A shape that fails to compile is simply built the slow way.
  v8::TryCatch failed(isolate);
  std::vector<Local<Value>> keys;
  for (const v8::Global<String>& key : shape->keys)
    keys.push_back(key.Get(isolate));
  Local<String> code;
  Local<v8::Script> script;
  Local<Value> factory;
  Local<Value> make;
  if (String::NewFromUtf8(isolate, source.data(), NewStringType::kNormal,
                          static_cast<int>(source.size()))
          .ToLocal(&code) &&
      v8::Script::Compile(context, code).ToLocal(&script) &&
      script->Run(context).ToLocal(&factory) && factory->IsFunction() &&
      factory.As<v8::Function>()
          ->Call(context, v8::Undefined(isolate), static_cast<int>(count),
                 keys.data())
          .ToLocal(&make) &&
      make->IsFunction()) {
    shape->make.Reset(isolate, make.As<v8::Function>());
  }
}

// The object of the pairs walk->keys[keyBase, end) and walk->elements
// [valueBase, end), whose keys are distinct. A key sequence seen before is
// built by its shape's function in one call; others property by property.
MaybeLocal<Object> BuildObject(DecodeWalk* walk, size_t keyBase,
                               size_t valueBase) {
  const SeenKey* keys = walk->keys.data() + keyBase;
  Local<Value>* values = walk->elements.data() + valueBase;
  const size_t count = walk->keys.size() - keyBase;
  if (count > 0 && count <= kMaxShapeKeys) {
    const uint32_t hash = ShapeHash(keys, count);
    uint32_t* free;
    Shape* shape = FindShape(walk, keys, count, hash, &free);
    if (shape != nullptr && shape->make.IsEmpty()) {
      CompileShape(walk, shape, shape - walk->state->shapes.data());
    }
    if (shape != nullptr && !shape->make.IsEmpty()) {
      Local<Value> made;
      if (!shape->make.Get(walk->isolate)
               ->Call(walk->context, v8::Undefined(walk->isolate),
                      static_cast<int>(count), values)
               .ToLocal(&made)) {
        walk->engineThrew = true;
        return {};
      }
      return made.As<Object>();
    }
    if (free != nullptr) {
      // Met for the first time: compiled only if it comes back.
      Shape added{hash, {}, {}};
      for (size_t i = 0; i < count; i++) {
        added.keys.emplace_back(walk->isolate, keys[i].key);
      }
      walk->state->shapes.push_back(std::move(added));
      *free = static_cast<uint32_t>(walk->state->shapes.size());
    }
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

// Keys become own data properties, as JSON.parse makes them: "__proto__" is
// an ordinary key, and an assignment's setters and prototype are never met.
// The value of a repeated key is still built, so everything in the input is
// checked the same way, and then dropped.
MaybeLocal<Value> DecodeMap(CborValue* it, DecodeWalk* walk) {
  CborValue child;
  size_t count;
  if (!Enter(it, &child, &count, walk)) return {};
  EscapableHandleScope scope(walk->isolate);
  MapKeys seen{walk->keys.size(), walk->slots.size(), 0};
  const size_t valueBase = walk->elements.size();
  Reserve(&walk->keys, count);
  Reserve(&walk->elements, count);
  while (!cbor_value_at_end(&child)) {
    Local<String> key;
    uint32_t hash;
    Local<Value> value;
    if (!DecodeKey(&child, walk, &key, &hash) ||
        !beginDecode(&child, walk).ToLocal(&value)) {
      return {};
    }
    if (FirstOccurrence(walk, &seen, key, hash)) {
      walk->elements.push_back(value);
    }
  }
  Local<Object> object;
  if (!Leave(it, &child, walk) ||
      !BuildObject(walk, seen.keyBase, valueBase).ToLocal(&object)) {
    return {};
  }
  walk->keys.resize(seen.keyBase);
  walk->slots.resize(seen.slotBase);
  walk->elements.resize(valueBase);
  return scope.Escape(object);
}

}  // namespace

// Builds the value of the item at `item` and leaves `item` just past it.
// Byte strings, tags, half-precision floats and simple values other than
// false, true, null and undefined are outside the supported set.
MaybeLocal<Value> beginDecode(CborValue* item, DecodeWalk* walk) {
  Isolate* isolate = walk->isolate;
  Local<Value> value;
  switch (cbor_value_get_type(item)) {
    case CborIntegerType:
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
      return DecodeMap(item, walk);
    default:
      return {};
  }
  if (cbor_value_advance_fixed(item) != CborNoError) return {};
  return value;
}

MaybeLocal<Value> decodeBytes(Isolate* isolate, addon::ModuleState* state,
                              const uint8_t* data, size_t length) {
  DecodeWalk walk;
  walk.isolate = isolate;
  walk.context = isolate->GetCurrentContext();
  walk.state = state;
  walk.end = data + length;
  CborParser parser;
  CborValue item;
  Local<Value> result;
  if (cbor_parser_init(data, length, 0, &parser, &item) == CborNoError &&
      beginDecode(&item, &walk).ToLocal(&result)) {
    return result;
  }
  // One error for the whole call, whatever the item or the depth.
  if (!walk.engineThrew)
    addon::ThrowTypeError(isolate, addon::kInvalidBufferMessage);
  return {};
}
