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

}  // namespace

struct DecodeWalk {
  Isolate* isolate = nullptr;
  Local<Context> context;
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

bool IsAscii(const char* bytes, size_t length) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    high |= word;
  }
  for (; i < length; i++) high |= static_cast<uint8_t>(bytes[i]);
  return (high & 0x8080808080808080u) == 0;
}

// Explicit lengths keep every byte, U+0000 included. Invalid UTF-8 becomes
// U+FFFD through the engine's reader. Empty (with nothing thrown) past the
// engine's longest string.
MaybeLocal<String> NewString(Isolate* isolate, const char* bytes, size_t length,
                             NewStringType type) {
  if (length > static_cast<size_t>(String::kMaxLength)) return {};
  const int size = static_cast<int>(length);
  if (IsAscii(bytes, length)) {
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
  const char* chunk;
  size_t size;
  CborError err = cbor_value_get_text_string_chunk(it, &chunk, &size, it);
  if (err == CborErrorNoMoreStringChunks) {
    *bytes = "";
    *length = 0;
  } else if (err != CborNoError) {
    return false;
  } else {
    *bytes = chunk;
    *length = size;
    err = cbor_value_get_text_string_chunk(it, &chunk, &size, it);
    if (err != CborErrorNoMoreStringChunks) {
      walk->joined.assign(*bytes, *length);
      while (err == CborNoError) {
        walk->joined.append(chunk, size);
        err = cbor_value_get_text_string_chunk(it, &chunk, &size, it);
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

MaybeLocal<String> DecodeKey(CborValue* it, DecodeWalk* walk) {
  const char* bytes;
  size_t length;
  if (!cbor_value_is_text_string(it) || !ReadText(it, walk, &bytes, &length))
    return {};
  return NewString(walk->isolate, bytes, length, NewStringType::kInternalized);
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
bool FirstOccurrence(DecodeWalk* walk, MapKeys* map, Local<String> key) {
  std::vector<SeenKey>& keys = walk->keys;
  const uint32_t hash = static_cast<uint32_t>(key->GetIdentityHash());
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

// Keys become own data properties, as JSON.parse makes them: "__proto__" is
// an ordinary key, and an assignment's setters and prototype are never met.
// The value of a repeated key is still built, so everything in the input is
// checked the same way, and then dropped.
MaybeLocal<Value> DecodeMap(CborValue* it, DecodeWalk* walk) {
  CborValue child;
  size_t count;
  if (!Enter(it, &child, &count, walk)) return {};
  EscapableHandleScope scope(walk->isolate);
  Local<Object> object = Object::New(walk->isolate);
  MapKeys seen{walk->keys.size(), walk->slots.size(), 0};
  Reserve(&walk->keys, count);
  while (!cbor_value_at_end(&child)) {
    Local<String> key;
    Local<Value> value;
    if (!DecodeKey(&child, walk).ToLocal(&key) ||
        !beginDecode(&child, walk).ToLocal(&value)) {
      return {};
    }
    if (FirstOccurrence(walk, &seen, key) &&
        !Done(walk, object->CreateDataProperty(walk->context, key, value))) {
      return {};
    }
  }
  if (!Leave(it, &child, walk)) return {};
  walk->keys.resize(seen.keyBase);
  walk->slots.resize(seen.slotBase);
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

MaybeLocal<Value> decodeBytes(Isolate* isolate, const uint8_t* data,
                              size_t length) {
  DecodeWalk walk;
  walk.isolate = isolate;
  walk.context = isolate->GetCurrentContext();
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
