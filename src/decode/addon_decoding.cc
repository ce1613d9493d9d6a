// CBOR bytes -> JavaScript value.
//
// One pass over the input: every builder leaves its iterator just past the
// item it built, so nothing is skipped twice. Strings are made straight from
// the input bytes. A container is refused before anything is allocated for
// it when it is nested too deeply or declares more items than the remaining
// bytes could hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cbor/float.h"
#include "cbor/head.h"
#include "cbor/utf8.h"
#include "cbor_native_js.h"
#include "decode/bytes.h"
#include "decode/decode.h"
#include "decode/direct.h"
#include "decode/items.h"
#include "decode/kinds.h"
#include "decode/numbers.h"
#include "decode/objects.h"
#include "decode/strict.h"
#include "decode/strings.h"
#include "decode/walk.h"
#include "engine/codec.h"
#include "engine/errors.h"
#include "engine/limits.h"
#include "engine/messages.h"
#include "engine/script.h"
#include "engine/stack.h"
#include "engine/state.h"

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

// Room for this many items of each of a walk's stacks is kept for the next
// walk, so that most calls allocate none.
constexpr size_t kKeptStack = 4096;

}  // namespace

namespace addon {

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
using addon::Done;
using addon::FirstOccurrence;
using addon::IntegerValue;
using addon::KeyOf;
using addon::kStringTooLong;
using addon::MapKeys;
using addon::NewString;
using addon::ReadString;
using addon::Refuse;
using addon::RefuseParse;
using addon::ReserveMore;

// Keys are internalized: equal keys are then the same string, which the
// repeated-key check and the shapes compare by identity. Short keys are found
// again by their bytes; the codec checks their UTF-8 first, since the table
// also holds keys decode() made from invalid UTF-8. Out of line: inlined,
// its locals would grow the frame of ReadTextKeys, which every nesting level
// of maps holds.
[[gnu::noinline]] bool DecodeKey(CborValue* it, DecodeWalk* walk,
                                 Local<String>* key, uint32_t* hash,
                                 bool* shapeable) {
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

namespace addon {}  // namespace addon

namespace {

MaybeLocal<Value> DecodeArray(CborValue* it, DecodeWalk* walk) {
  const uint8_t* at = cbor_value_get_next_byte(it);
  // A batch needs at least a byte per number; a short array may hold a
  // number the builder keeps unboxed, unless the input is too short to pay
  // for the builder's call.
  size_t length;
  if (static_cast<size_t>(walk->end - at) >= addon::kBatchFrom ||
      (static_cast<size_t>(walk->end - walk->start) >= addon::kBatchFrom &&
       cbor_value_is_length_known(it) &&
       cbor_value_get_array_length(it, &length) == CborNoError &&
       length <= addon::kLiteralArrays)) {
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

}  // namespace

namespace addon {}  // namespace addon

namespace {}  // namespace

namespace addon {}  // namespace addon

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

}  // namespace addon

namespace {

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

// What the direct reader hands back to this path (see decode/direct.h).
constexpr addon::TinycborPath kTinycborPath = {DecodeByTinycbor, DecodeKey};

}  // namespace

// Definite arrays and maps go to the direct reader, which reads what it
// takes straight from the bytes and hands the rest back item by item.
MaybeLocal<Value> beginDecode(CborValue* item, DecodeWalk* walk) {
  if (walk->direct && cbor_value_is_container(item) &&
      cbor_value_is_length_known(item)) {
    return addon::DecodeDirect(item, walk, kTinycborPath);
  }
  return DecodeByTinycbor(item, walk);
}

namespace {

// Every item of the input in turn, each on a parser of its own: a sequence
// has no framing, and a parser reads only one top-level item.
MaybeLocal<Value> DecodeItems(DecodeWalk* walk, bool sequence) {
  const uint8_t* at = walk->start;
  std::vector<Local<Value>> items;
  do {
    if (sequence && at == walk->end) break;
    // A sequence's refusal also says where its item began.
    const uint8_t* itemStart = at;
    auto failed = [&]() -> MaybeLocal<Value> {
      if (sequence && walk->refused) {
        walk->refusal.itemStart = static_cast<size_t>(itemStart - walk->start);
      }
      return {};
    };
    Local<Value> value;
    if (walk->direct) {
      if (!addon::DecodeDirect(&at, walk, kTinycborPath).ToLocal(&value)) {
        return failed();
      }
    } else {
      CborParser parser;
      CborValue item;
      const CborError err = cbor_parser_init(
          at, static_cast<size_t>(walk->end - at), 0, &parser, &item);
      if (err != CborNoError) return RefuseParse(walk, err, &item), failed();
      if (!beginDecode(&item, walk).ToLocal(&value)) return failed();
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

}  // namespace

namespace addon {}  // namespace addon

MaybeLocal<Value> decodeBytes(Isolate* isolate, addon::ModuleState* state,
                              const addon::Codec* codec, const uint8_t* data,
                              size_t length, bool sequence,
                              Local<Object> hooks) {
  // A one-byte item, the smallest call there is, needs no walk: its value is
  // one the engine holds already. (The codec's item must be alone.)
  if (!sequence && length >= 1 && (codec == nullptr || length == 1) &&
      addon::ReadsDirectly(state, codec)) {
    const uint8_t byte = data[0];
    if (byte < 24) return v8::Integer::New(isolate, byte);
    if (byte >= 0x20 && byte < 0x20 + 24) {
      return v8::Integer::New(isolate, 0x1f - byte);
    }
    if (byte == 0xf4) return v8::False(isolate);
    if (byte == 0xf5) return v8::True(isolate);
    if (byte == 0xf6) return v8::Null(isolate);
  }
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

namespace addon {

// The numbers builder, the objects filler and the source of shape builders.
bool InitDecoding(v8::Local<v8::Context> context, ModuleState* state) {
  return CompileFunction(context, js::kDecodeNumbers, &state->build) &&
         CompileFunction(context, js::kDecodeFill, &state->fill) &&
         CompileFunction(context, js::kDecodeShape, &state->shapeSource) &&
         InitBytes(context, state);
}

}  // namespace addon
