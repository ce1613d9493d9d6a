// What createCodec()'s decode reads beyond the JSON-shaped kinds: integers
// beyond 2^53 as bigints, half floats, byte strings, tags (dates, bignums,
// typed arrays, sets and maps among them), simple values, and maps whose keys
// are not all text.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cbor/float.h"
#include "cbor/head.h"
#include "decode/decode.h"
#include "decode/items.h"
#include "decode/kinds.h"
#include "decode/objects.h"
#include "decode/strict.h"
#include "decode/tag_rules.h"
#include "decode/walk.h"
#include "engine/codec.h"
#include "engine/compat.h"
#include "engine/errors.h"
#include "engine/limits.h"
#include "engine/messages.h"
#include "engine/names.h"
#include "engine/stack.h"
#include "engine/state.h"

using v8::BigInt;
using v8::Context;
using v8::Isolate;
using v8::Local;
using v8::MaybeLocal;
using v8::Number;
using v8::Object;
using v8::String;
using v8::Value;

namespace addon {

namespace {

constexpr uint64_t kMaxSafeInteger = (uint64_t{1} << 53) - 1;
constexpr double kMaxTime = 8.64e15;  // the engine's Date range, in ms
// The engine's longest bigint: 2^30 bits.
constexpr size_t kMaxBignumBytes = size_t{1} << 27;

// Why a tag's content is refused; the encoder refuses a Tagged for the
// same reasons, so that what it writes reads back.
std::string ContentIsNot(uint64_t tag, const char* kind) {
  return "tag " + std::to_string(tag) + " content is not " + kind;
}
constexpr char kNotDateTime[] = "tag 0 content is not an RFC 3339 date-time";
std::string OutsideDates(uint64_t tag) {
  return "tag " + std::to_string(tag) + " time is outside the range of Date";
}
constexpr char kBignumTooLarge[] =
    "bignum is larger than the engine's largest bigint";
std::string NotWholeElements(uint64_t tag, size_t length, size_t size) {
  return "tag " + std::to_string(tag) + " content of " +
         std::to_string(length) + " bytes is not a whole number of " +
         std::to_string(size) + "-byte elements";
}

// A map key that decoded to an object, by its place and its bytes. Ordered
// by length, then bytes, then place: repeats follow their first.

MaybeLocal<Value> Advanced(CborValue* it, DecodeWalk* walk,
                           Local<Value> value) {
  const CborError err = cbor_value_advance_fixed(it);
  if (err != CborNoError) return RefuseParse(walk, err, it);
  return value;
}

// A buffer of our own for decoded bytes: malloc fails softly where the
// engine's allocator would end the process.
MaybeLocal<v8::ArrayBuffer> NewBuffer(DecodeWalk* walk, const void* bytes,
                                      size_t length) {
  void* data = std::malloc(length > 0 ? length : 1);
  if (data == nullptr) {
    ThrowRangeError(walk->isolate, kDecodeOutOfMemoryMessage);
    walk->engineThrew = true;
    return {};
  }
  if (length > 0) std::memcpy(data, bytes, length);
  std::unique_ptr<v8::BackingStore> store = v8::ArrayBuffer::NewBackingStore(
      data, length, [](void* data, size_t, void*) { std::free(data); },
      nullptr);
  return v8::ArrayBuffer::New(walk->isolate, std::move(store));
}

// The bytes of the byte string at `it`, chunks joined, no longer than a
// typed array can be.
bool ReadBytes(CborValue* it, DecodeWalk* walk, const char** bytes,
               size_t* length) {
  const uint8_t* at = cbor_value_get_next_byte(it);
  if (!ReadString(it, walk, bytes, length)) return false;
  if (*length > kMaxTypedArrayBytes) {
    Refuse(walk, at, kBytesTooLong);
    return false;
  }
  return true;
}

MaybeLocal<Value> NewUint8Array(DecodeWalk* walk, const char* bytes,
                                size_t length) {
  Local<v8::ArrayBuffer> buffer;
  if (!NewBuffer(walk, bytes, length).ToLocal(&buffer)) return {};
  return v8::Uint8Array::New(buffer, 0, length);
}

// RFC 3339 date-time, "2013-03-21T20:04:00Z" or with a fraction and an
// offset, to milliseconds since the epoch; false when it is not one.
bool ParseDateTime(const char* text, size_t length, double* ms) {
  size_t i = 0;
  auto digits = [&](size_t count, int* value) {
    if (i + count > length) return false;
    *value = 0;
    for (size_t k = 0; k < count; k++, i++) {
      if (text[i] < '0' || text[i] > '9') return false;
      *value = *value * 10 + (text[i] - '0');
    }
    return true;
  };
  auto literal = [&](char c) { return i < length && text[i++] == c; };
  int year, month, day, hour, minute, second;
  if (!digits(4, &year) || !literal('-') || !digits(2, &month) ||
      !literal('-') || !digits(2, &day)) {
    return false;
  }
  if (i >= length || (text[i] != 'T' && text[i] != 't')) return false;
  i++;
  if (!digits(2, &hour) || !literal(':') || !digits(2, &minute) ||
      !literal(':') || !digits(2, &second)) {
    return false;
  }
  double fraction = 0;
  if (i < length && text[i] == '.') {
    i++;
    const size_t first = i;
    double scale = 100;
    while (i < length && text[i] >= '0' && text[i] <= '9') {
      fraction += (text[i] - '0') * scale;  // ms; beyond them truncated
      scale /= 10;
      i++;
    }
    if (i == first) return false;
    fraction = std::floor(fraction);
  }
  int offset = 0;  // minutes east of UTC
  if (i < length && (text[i] == 'Z' || text[i] == 'z')) {
    i++;
  } else if (i < length && (text[i] == '+' || text[i] == '-')) {
    const int sign = text[i++] == '-' ? -1 : 1;
    int hours, minutes;
    if (!digits(2, &hours) || !literal(':') || !digits(2, &minutes) ||
        hours > 23 || minutes > 59) {
      return false;
    }
    offset = sign * (hours * 60 + minutes);
  } else {
    return false;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (i != length || month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] || (month == 2 && day == 29 && !leap) ||
      hour > 23 || minute > 59 || second > 60) {
    return false;
  }
  // Days from 1970-01-01 to the civil date (proleptic Gregorian).
  const int y = year - (month <= 2);
  const int era = y / 400;
  const int yearOfEra = y - era * 400;
  const int dayOfYear =
      (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int dayOfEra =
      yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  const double days = era * 146097.0 + dayOfEra - 719468;
  *ms = ((days * 24 + hour) * 60 + minute - offset) * 60000.0 +
        second * 1000.0 + fraction;
  return true;
}

// Seconds (tag 1) to the nearest millisecond. The product is taken exactly
// (fma), so every millisecond our encoder wrote as ms / 1000 comes back.
double SecondsToMs(double seconds) {
  const double product = seconds * 1000;
  const double error = std::fma(seconds, 1000, -product);
  double ms = std::nearbyint(product);
  const double rest = (product - ms) + error;
  if (rest > 0.5) ms += 1;
  if (rest < -0.5) ms -= 1;
  return ms;
}

MaybeLocal<Value> NewDate(DecodeWalk* walk, const uint8_t* at, double ms,
                          int tag) {
  if (!std::isnan(ms) && !(std::fabs(ms) <= kMaxTime)) {
    return Refuse(walk, at, OutsideDates(tag));
  }
  MaybeLocal<Value> date = v8::Date::New(walk->context, ms);
  if (date.IsEmpty()) walk->engineThrew = true;
  return date;
}

MaybeLocal<Value> DecodeDateTime(CborValue* it, DecodeWalk* walk,
                                 const uint8_t* at) {
  if (!cbor_value_is_text_string(it)) {
    return Refuse(walk, at, ContentIsNot(0, "a text string"));
  }
  const char* text;
  size_t length;
  if (!ReadString(it, walk, &text, &length)) return {};
  double ms;
  if (!ParseDateTime(text, length, &ms)) {
    return Refuse(walk, at, kNotDateTime);
  }
  return NewDate(walk, at, ms, 0);
}

MaybeLocal<Value> DecodeEpochTime(CborValue* it, DecodeWalk* walk,
                                  const uint8_t* at) {
  double seconds;
  if (!NumberOf(it, &seconds)) {
    return Refuse(walk, at, ContentIsNot(1, "a number"));
  }
  Local<Value> date;
  if (!NewDate(walk, at, SecondsToMs(seconds), 1).ToLocal(&date)) return {};
  return Advanced(it, walk, date);
}

// Tag 2 (n) and 3 (-1 - n) around the big-endian bytes of n.
MaybeLocal<Value> DecodeBignum(CborValue* it, DecodeWalk* walk,
                               const uint8_t* at, bool negative) {
  if (!cbor_value_is_byte_string(it)) {
    return Refuse(walk, at, ContentIsNot(negative ? 3 : 2, "a byte string"));
  }
  const char* bytes;
  size_t length;
  if (!ReadString(it, walk, &bytes, &length)) return {};
  // An integer that fits 64 bits is written with major type 0 or 1, and a
  // bignum's bytes start at its first nonzero one.
  if (walk->strict & kRequireDeterministic) {
    if (length > 0 && bytes[0] == 0) {
      return Refuse(walk, at, kBignumZeroReason);
    }
    if (length <= 8) return Refuse(walk, at, kBignumFitsReason);
  }
  while (length > 0 && bytes[0] == 0) bytes++, length--;
  if (length > kMaxBignumBytes) {
    return Refuse(walk, at, kBignumTooLarge);
  }
  std::vector<uint64_t> words((length + 7) / 8 + 1, 0);
  for (size_t i = 0; i < length; i++) {
    const size_t bit = 8 * (length - 1 - i);
    words[bit / 64] |= uint64_t{static_cast<uint8_t>(bytes[i])} << (bit % 64);
  }
  if (negative) {  // the magnitude of -1 - n is n + 1
    for (uint64_t& word : words) {
      if (++word != 0) break;
    }
  }
  while (words.size() > 1 && words.back() == 0) words.pop_back();
  Local<BigInt> value;
  if (!BigInt::NewFromWords(walk->context, negative ? 1 : 0,
                            static_cast<int>(words.size()), words.data())
           .ToLocal(&value)) {
    walk->engineThrew = true;
    return {};
  }
  return value;
}

// RFC 8746: the tag number is 0b010_f_s_e_ll: float, signed, little-endian,
// and the element size.
enum Kind {
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint8Clamped,
  kFloat32,
  kFloat64,
  kNone,  // float16, float128 and the reserved tag 76: no typed array here
};

struct TypedArrayKind {
  size_t size;     // bytes per element
  bool bigEndian;  // the content's byte order
  Kind kind;
};

TypedArrayKind KindOfTag(uint64_t tag) {
  const bool isFloat = tag & 0x10;
  const bool isSigned = tag & 0x08;
  const bool bigEndian = (tag & 0x04) == 0;
  const unsigned ll = tag & 3;
  if (isFloat) {
    static constexpr Kind kFloats[] = {kNone, kFloat32, kFloat64, kNone};
    return {size_t{2} << ll, bigEndian, kFloats[ll]};
  }
  if (tag == 68) return {1, false, kUint8Clamped};
  if (tag == 76) return {1, false, kNone};
  static constexpr Kind kUnsigned[] = {kUint8, kUint16, kUint32, kUint64};
  static constexpr Kind kSigned[] = {kInt8, kInt16, kInt32, kInt64};
  return {size_t{1} << ll, bigEndian && ll > 0,
          (isSigned ? kSigned : kUnsigned)[ll]};
}

Local<Value> NewTypedArray(Local<v8::ArrayBuffer> buffer, Kind kind,
                           size_t length) {
  switch (kind) {
    case kUint8:
      return v8::Uint8Array::New(buffer, 0, length);
    case kUint16:
      return v8::Uint16Array::New(buffer, 0, length);
    case kUint32:
      return v8::Uint32Array::New(buffer, 0, length);
    case kUint64:
      return v8::BigUint64Array::New(buffer, 0, length);
    case kInt8:
      return v8::Int8Array::New(buffer, 0, length);
    case kInt16:
      return v8::Int16Array::New(buffer, 0, length);
    case kInt32:
      return v8::Int32Array::New(buffer, 0, length);
    case kInt64:
      return v8::BigInt64Array::New(buffer, 0, length);
    case kUint8Clamped:
      return v8::Uint8ClampedArray::New(buffer, 0, length);
    case kFloat32:
      return v8::Float32Array::New(buffer, 0, length);
    case kFloat64:
    case kNone:
      break;
  }
  return v8::Float64Array::New(buffer, 0, length);
}

// Tags 64 to 87 around a byte string: the typed array of that kind, its
// bytes in the host's order; a Tagged for kinds JavaScript lacks.
MaybeLocal<Value> DecodeTypedArray(CborValue* it, DecodeWalk* walk,
                                   const uint8_t* at, uint64_t tag) {
  if (!cbor_value_is_byte_string(it)) {
    return Refuse(walk, at, ContentIsNot(tag, "a byte string"));
  }
  const TypedArrayKind kind = KindOfTag(tag);
  const char* bytes;
  size_t length;
  if (!ReadBytes(it, walk, &bytes, &length)) return {};
  if (length % kind.size != 0) {
    return Refuse(walk, at, NotWholeElements(tag, length, kind.size));
  }
  if (kind.kind == kNone) {
    Local<Value> content;
    if (!NewUint8Array(walk, bytes, length).ToLocal(&content)) return {};
    return NewTagged(walk, tag, content);
  }
  Local<v8::ArrayBuffer> buffer;
  if (!NewBuffer(walk, bytes, length).ToLocal(&buffer)) return {};
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                "typed arrays are read in the host's byte order");
  if (kind.bigEndian) {
    uint8_t* data = static_cast<uint8_t*>(buffer->Data());
    for (size_t i = 0; i < length; i += kind.size) {
      std::reverse(data + i, data + i + kind.size);
    }
  }
  return NewTypedArray(buffer, kind.kind, length / kind.size);
}

// Tag 258 around an array: a Set of its elements, in order. An element that
// is the same item as one before it (by value, as the Set compares them; an
// object, as a Map's keys, by its deterministic encoding) is dropped, or
// with rejectDuplicateKeys refused, once the array is read.
MaybeLocal<Value> DecodeSet(CborValue* it, DecodeWalk* walk,
                            const uint8_t* at) {
  if (!cbor_value_is_array(it)) {
    return Refuse(walk, at, ContentIsNot(258, "an array"));
  }
  CborValue child;
  size_t count;
  if (!Enter(it, &child, &count, walk)) return {};
  v8::EscapableHandleScope scope(walk->isolate);
  std::vector<Local<Value>>& elements = walk->elements;
  const size_t base = elements.size();
  std::vector<ObjectKey> objects;
  std::vector<const uint8_t*> starts;
  while (!cbor_value_at_end(&child)) {
    const uint8_t* start = cbor_value_get_next_byte(&child);
    Local<Value> element;
    if (!beginDecode(&child, walk).ToLocal(&element)) return {};
    if (element->IsObject()) {
      objects.push_back(
          {elements.size() - base, start, cbor_value_get_next_byte(&child)});
    }
    starts.push_back(start);
    elements.push_back(element);
  }
  if (!Leave(it, &child, walk)) return {};
  std::vector<bool> repeated(starts.size(), false);
  MarkRepeatedItems(&objects, &repeated);
  const bool refuse = walk->strict & kRejectDuplicateKeys;
  Local<v8::Set> set = v8::Set::New(walk->isolate);
  for (size_t i = 0; i < starts.size(); i++) {
    const size_t before = set->Size();
    if (!repeated[i] && set->Add(walk->context, elements[base + i]).IsEmpty()) {
      return EngineThrew(walk);
    }
    if (refuse && set->Size() == before) {
      return Refuse(walk, starts[i], kRepeatedElementReason);
    }
  }
  elements.resize(base);
  return scope.Escape(set);
}

}  // namespace

MaybeLocal<Value> NewTagged(DecodeWalk* walk, uint64_t tag,
                            Local<Value> value) {
  Isolate* isolate = walk->isolate;
  Local<Object> tagged;
  if (!walk->state->tagged.Get(isolate)
           ->InstanceTemplate()
           ->NewInstance(walk->context)
           .ToLocal(&tagged)) {
    return EngineThrew(walk);
  }
  Local<Value> number =
      tag <= kMaxSafeInteger
          ? Local<Value>(Number::New(isolate, static_cast<double>(tag)))
          : Local<Value>(BigInt::NewFromUnsigned(isolate, tag));
  if (!Done(walk, tagged->CreateDataProperty(walk->context,
                                             Name(isolate, "tag"), number)) ||
      !Done(walk, tagged->CreateDataProperty(walk->context,
                                             Name(isolate, "value"), value))) {
    return {};
  }
  return tagged;
}

MaybeLocal<Value> NewInteger(DecodeWalk* walk, bool negative, uint64_t n) {
  Isolate* isolate = walk->isolate;
  if (!negative) {
    return n <= kMaxSafeInteger
               ? Local<Value>(Number::New(isolate, static_cast<double>(n)))
               : Local<Value>(BigInt::NewFromUnsigned(isolate, n));
  }
  if (n < kMaxSafeInteger) {  // -1 - n down to -(2^53 - 1)
    return Number::New(isolate, -static_cast<double>(n) - 1);
  }
  if (n < (uint64_t{1} << 63)) {
    return BigInt::New(isolate, -static_cast<int64_t>(n) - 1);
  }
  // |-1 - n| = n + 1, which may need a second word
  const uint64_t words[] = {n + 1, n == UINT64_MAX ? 1u : 0u};
  Local<BigInt> big;
  if (!BigInt::NewFromWords(walk->context, 1, n == UINT64_MAX ? 2 : 1, words)
           .ToLocal(&big)) {
    return EngineThrew(walk);
  }
  return big;
}

MaybeLocal<Value> DecodeInteger(CborValue* it, DecodeWalk* walk) {
  uint64_t n;
  cbor_value_get_raw_integer(it, &n);
  Local<Value> value;
  if (!NewInteger(walk, cbor_value_is_negative_integer(it), n)
           .ToLocal(&value)) {
    return {};
  }
  return Advanced(it, walk, value);
}

MaybeLocal<Value> DecodeHalfFloat(CborValue* it, DecodeWalk* walk) {
  uint16_t half;
  cbor_value_get_half_float(it, &half);
  return Advanced(it, walk,
                  Number::New(walk->isolate, cbor::HalfToDouble(half)));
}

MaybeLocal<Value> DecodeByteString(CborValue* it, DecodeWalk* walk) {
  const char* bytes;
  size_t length;
  if (!ReadBytes(it, walk, &bytes, &length)) return {};
  return NewUint8Array(walk, bytes, length);
}

MaybeLocal<Value> DecodeSimple(CborValue* it, DecodeWalk* walk) {
  uint8_t simple;
  cbor_value_get_simple_type(it, &simple);
  Isolate* isolate = walk->isolate;
  Local<Object> object;
  if (!walk->state->simple.Get(isolate)
           ->InstanceTemplate()
           ->NewInstance(walk->context)
           .ToLocal(&object)) {
    return EngineThrew(walk);
  }
  if (!Done(walk,
            object->CreateDataProperty(walk->context, Name(isolate, "value"),
                                       Number::New(isolate, simple)))) {
    return {};
  }
  return Advanced(it, walk, object);
}

// Tags nest like containers, so they count towards the depth bound.
MaybeLocal<Value> DecodeTag(CborValue* it, DecodeWalk* walk) {
  const uint8_t* at = cbor_value_get_next_byte(it);
  CborTag tag;
  cbor_value_get_tag(it, &tag);
  if (walk->depth >= walk->maxDepth) {
    return Refuse(walk, at, TooDeepReason(walk->maxDepth));
  }
  if (!HasStackRoom(walk->isolate, walk->stackFloor)) return EngineThrew(walk);
  const CborError err = cbor_value_advance_fixed(it);  // onto the content
  if (err != CborNoError) return RefuseParse(walk, err, it);
  // The built-in tags read their content without beginDecode's check.
  if (walk->strict && !CheckHead(it, walk)) return {};
  const int hook = walk->hooks.IsEmpty() ? -1 : walk->codec->TagHook(tag);
  walk->depth++;
  MaybeLocal<Value> result;
  if (hook >= 0) {
    result = DecodeWithHook(it, walk, at, tag, hook);
  } else if (tag == CborDateTimeStringTag) {
    result = DecodeDateTime(it, walk, at);
  } else if (tag == CborUnixTime_tTag) {
    result = DecodeEpochTime(it, walk, at);
  } else if (tag == CborPositiveBignumTag || tag == CborNegativeBignumTag) {
    result = DecodeBignum(it, walk, at, tag == CborNegativeBignumTag);
  } else if (tag >= 64 && tag <= 87) {
    result = DecodeTypedArray(it, walk, at, tag);
  } else if (tag == 258) {
    result = DecodeSet(it, walk, at);
  } else if (tag == 259) {
    result = cbor_value_is_map(it)
                 ? DecodeMapAsMap(it, walk)
                 : Refuse(walk, at, ContentIsNot(259, "a map"));
  } else if (tag == CborSignatureTag) {  // 55799, self-described CBOR
    result = beginDecode(it, walk);
  } else if (tag == 32) {
    result = cbor_value_is_text_string(it)
                 ? DecodeUrl(it, walk)
                 : Refuse(walk, at, ContentIsNot(32, "a text string"));
  } else {
    Local<Value> content;
    if (beginDecode(it, walk).ToLocal(&content)) {
      result = NewTagged(walk, tag, content);
    }
  }
  walk->depth--;
  return result;
}

std::string TagContentRefusal(const Codec* codec, uint64_t tag,
                              const uint8_t* content, size_t length) {
  const bool typed = tag >= 64 && tag <= 87;
  if (tag > 3 && !typed && tag != 32 && tag != 258 && tag != 259) return {};
  if (codec->TagHook(tag) >= 0) return {};  // the hook takes any content
  CborParser parser;
  CborValue it;
  if (cbor_parser_init(content, length, 0, &parser, &it) != CborNoError) {
    return {};  // not ours to judge: the encoder wrote it
  }
  const char* text;
  size_t size;
  CborValue next;
  // What the encoder writes is one definite string: its only chunk.
  auto chunk = [&](bool isText) {
    if (cbor_value_begin_string_iteration(&it) != CborNoError) return false;
    const CborError err =
        isText
            ? cbor_value_get_text_string_chunk(&it, &text, &size, &next)
            : cbor_value_get_byte_string_chunk(
                  &it, reinterpret_cast<const uint8_t**>(&text), &size, &next);
    if (err == CborErrorNoMoreStringChunks) text = "", size = 0;
    return err == CborNoError || err == CborErrorNoMoreStringChunks;
  };
  double value;
  switch (tag) {
    case 0:
      if (!cbor_value_is_text_string(&it)) {
        return ContentIsNot(0, "a text string");
      }
      if (!chunk(true) || !ParseDateTime(text, size, &value)) {
        return kNotDateTime;
      }
      return std::fabs(value) <= kMaxTime ? std::string() : OutsideDates(0);
    case 1:
      if (!NumberOf(&it, &value)) return ContentIsNot(1, "a number");
      value = SecondsToMs(value);
      return std::isnan(value) || std::fabs(value) <= kMaxTime
                 ? std::string()
                 : OutsideDates(1);
    case 32:
      return cbor_value_is_text_string(&it) ? std::string()
                                            : ContentIsNot(32, "a text string");
    case 258:
      return cbor_value_is_array(&it) ? std::string()
                                      : ContentIsNot(258, "an array");
    case 259:
      return cbor_value_is_map(&it) ? std::string()
                                    : ContentIsNot(259, "a map");
  }
  if (!cbor_value_is_byte_string(&it))
    return ContentIsNot(tag, "a byte string");
  if (!chunk(false)) return {};
  if (!typed) {
    while (size > 0 && text[0] == 0) text++, size--;
    return size > kMaxBignumBytes ? kBignumTooLarge : std::string();
  }
  if (size > kMaxTypedArrayBytes) return kBytesTooLong;
  const size_t element = KindOfTag(tag).size;
  return size % element == 0 ? std::string()
                             : NotWholeElements(tag, size, element);
}

MaybeLocal<Value> FinishAsMap(CborValue* it, CborValue* child, DecodeWalk* walk,
                              size_t keyBase, size_t valueBase,
                              KeyOrder* order) {
  // The rest of the pairs, key then value, from pairBase on; the keys that
  // are objects also by their bytes. Where each key starts, when a repeated
  // one is refused.
  std::vector<Local<Value>>& pairs = walk->elements;
  const size_t pairBase = pairs.size();
  std::vector<ObjectKey> objectKeys;
  const bool refuseRepeats = walk->strict & kRejectDuplicateKeys;
  std::vector<const uint8_t*> keyStarts;
  while (!cbor_value_at_end(child)) {
    const uint8_t* keyStart = cbor_value_get_next_byte(child);
    Local<Value> key;
    Local<Value> value;
    if (!beginDecode(child, walk).ToLocal(&key)) return {};
    const uint8_t* keyEnd = cbor_value_get_next_byte(child);
    if ((walk->strict & kRequireDeterministic) &&
        !KeyInOrder(walk, order, keyStart, keyEnd)) {
      return {};
    }
    if (!beginDecode(child, walk).ToLocal(&value)) return {};
    if (key->IsObject()) {
      objectKeys.push_back({(pairs.size() - pairBase) / 2, keyStart, keyEnd});
    }
    if (refuseRepeats) keyStarts.push_back(keyStart);
    pairs.push_back(key);
    pairs.push_back(value);
  }
  if (!Leave(it, child, walk)) return {};
  return BuildMap(walk, keyBase, valueBase, pairBase, &objectKeys,
                  refuseRepeats ? &keyStarts : nullptr);
}

}  // namespace addon
