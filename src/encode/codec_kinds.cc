// What createCodec()'s encode writes beyond the JSON-shaped kinds: integers
// and the shortest exact floats, bigints, byte strings and typed arrays,
// Maps, Sets, Dates, tags and simple values, and sorted maps.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "cbor/float.h"
#include "cbor/head.h"
#include "decode/tag_rules.h"
#include "encode/items.h"
#include "encode/kinds.h"
#include "encode/walk.h"
#include "engine/codec.h"
#include "engine/compat.h"
#include "engine/names.h"
#include "engine/state.h"
#include "render/text.h"

using v8::BigInt;
using v8::Isolate;
using v8::Local;
using v8::Object;
using v8::String;
using v8::Value;

namespace addon {

namespace {

constexpr double kTwoTo64 = 18446744073709551616.0;

}  // namespace

namespace {

bool EncodeFloat(EncodeWalk* walk, double number) {
  if (!Reserve(walk, cbor::kMaxHead)) return false;
  Output& out = walk->out;
  out.size = cbor::PutFloat(out.data.get() + out.size, number) - out.data.get();
  return true;
}

// Big-endian bytes of the magnitude words[0, count), least significant word
// first, without leading zero bytes.
std::vector<uint8_t> BigEndian(const uint64_t* words, size_t count) {
  std::vector<uint8_t> bytes;
  bytes.reserve(count * 8);
  for (size_t w = count; w-- > 0;) {
    for (int shift = 56; shift >= 0; shift -= 8) {
      const uint8_t byte = static_cast<uint8_t>(words[w] >> shift);
      if (byte != 0 || !bytes.empty()) bytes.push_back(byte);
    }
  }
  return bytes;
}

// A byte string of the bytes a view or buffer shows now, after `tag` when
// one is given. A view whose bytes are still on the engine's heap (a small
// typed array) is copied with CopyContents, which does not move them off it;
// any other is read where its buffer holds it. CopyContents reads a view's
// own length field, which a view tracking a resizable buffer's length
// leaves at 0, where ByteLength() gives the length it shows.
bool EncodeBytes(EncodeWalk* walk, CborEncoder* encoder, Local<Value> value,
                 int64_t tag) {
  if (tag >= 0) {
    if (!EnterTag(walk) ||
        !Written(walk, cbor_encode_tag(encoder, static_cast<CborTag>(tag)))) {
      return false;
    }
    LeaveTag(walk);  // around a byte string, which nests nothing
  }
  const uint8_t* bytes;
  size_t length;
  if (value->IsArrayBufferView()) {
    Local<v8::ArrayBufferView> view = value.As<v8::ArrayBufferView>();
    length = view->ByteLength();
    if (view->HasBuffer()) {
      bytes = static_cast<const uint8_t*>(view->Buffer()->Data()) +
              view->ByteOffset();
    } else {
      uint8_t* spare = SpareRoom(walk, length);
      if (spare == nullptr) return false;
      length = view->CopyContents(spare, length);
      bytes = spare;
    }
  } else if (value->IsArrayBuffer()) {
    Local<v8::ArrayBuffer> buffer = value.As<v8::ArrayBuffer>();
    bytes = static_cast<const uint8_t*>(buffer->Data());
    length = buffer->ByteLength();
  } else {
    Local<v8::SharedArrayBuffer> buffer = value.As<v8::SharedArrayBuffer>();
    bytes = static_cast<const uint8_t*>(buffer->Data());
    length = buffer->ByteLength();
  }
  // tinycbor writes the head, then moves bytes from our spare room behind it.
  return Written(walk, cbor_encode_byte_string(encoder, bytes, length));
}

// The RFC 8746 tag of a typed array's little-endian form; -1 for a plain
// byte string (Uint8Array, DataView).
int64_t TypedArrayTag(Local<Value> value) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                "typed arrays are written in the host's byte order");
  if (value->IsUint8ClampedArray()) return 68;
  if (value->IsUint16Array()) return 69;
  if (value->IsUint32Array()) return 70;
  if (value->IsBigUint64Array()) return 71;
  if (value->IsInt8Array()) return 72;
  if (value->IsInt16Array()) return 77;
  if (value->IsInt32Array()) return 78;
  if (value->IsBigInt64Array()) return 79;
  if (value->IsFloat32Array()) return 85;
  if (value->IsFloat64Array()) return 86;
  return -1;
}

// A Map's key as a path segment: .get(key) for a string or a number, which
// read back as they are written, else by position. Written without the
// engine's help: it is asked for only as a refusal unwinds, but an engine
// call that can run JavaScript would drop an exception pending then (from
// Node 22 on it clears it and returns as if nothing had been thrown). A Map
// holds no -0, so the number reads as JavaScript writes it.
std::string MapValueSegment(EncodeWalk* walk, Local<Value> key, size_t index) {
  if (key->IsString()) {
    std::string segment = KeySegment(walk->isolate, key.As<String>());
    if (segment[0] == '.') return ".get(\"" + segment.substr(1) + "\")";
    return ".get(" + segment.substr(1, segment.size() - 2) + ")";
  }
  if (key->IsNumber()) {
    char number[kNumberChars];
    std::string segment = ".get(";
    segment.append(number, NumberChars(key.As<v8::Number>()->Value(), number));
    return segment + ")";
  }
  return ".values()" + IndexSegment(index);
}

// True for a value whose encoding may nest a plain object or an array,
// which only the walker writes: any object but a byte string's.
bool NeedsWalker(Local<Value> value) {
  return value->IsObject() && !value->IsArrayBufferView() &&
         !value->IsArrayBuffer() && !value->IsSharedArrayBuffer();
}

// Gives the walker what it goes on with.
bool Hand(EncodeWalk* walk, Local<Value> value) {
  return walk->state->handed.Get(walk->isolate)
      ->Set(walk->context, 0, value)
      .FromMaybe(false);
}

// Pairs, one per entry, in the Map's order (sorted when deterministic). Two
// keys with the same encoding (1 and 1n, two empty objects) would make a map
// that is not valid CBOR, so they are refused. Met by the walker, a Map
// whose values need it (and whose keys are no objects, whose own maps
// would have to be put in order before the keys are compared) is handed
// back to it once its head is written: the walker marks where each key and
// value starts and CloseEntries ends it. Met by C++ while the walker has
// such a Map open, any Map goes to the walker, which finds it open if it is.
Handled EncodeMap(EncodeWalk* walk, CborEncoder* encoder, Local<v8::Map> map,
                  bool fromWalker) {
  auto done = [](bool ok) { return ok ? Handled::kDone : Handled::kFailed; };
  if (!fromWalker && walk->handedOpen > 0) return Handled::kNotMine;
  if (!Enter(walk, map)) return Handled::kFailed;
  v8::HandleScope scope(walk->isolate);
  // A snapshot of the entries, [key, value, key, value, ...]; no code runs.
  Local<v8::Array> entries = map->AsArray();
  const uint32_t count = entries->Length() / 2;
  // Read once: each read is a call through the API. A small Map's entries
  // are kept on the stack, as most are.
  constexpr uint32_t kInlineItems = 16;
  Local<Value> inlineItems[kInlineItems];
  std::vector<Local<Value>> moreItems;
  Local<Value>* items = inlineItems;
  if (2 * size_t{count} > kInlineItems) {
    moreItems.resize(2 * size_t{count});
    items = moreItems.data();
  }
  bool keyObject = false;
  bool valueNeeds = false;
  for (uint32_t i = 0; i < 2 * count; i++) {
    if (!entries->Get(walk->context, i).ToLocal(&items[i])) {
      return Handled::kFailed;
    }
    if (i & 1) {
      valueNeeds = valueNeeds || NeedsWalker(items[i]);
    } else {
      keyObject = keyObject || items[i]->IsObject();
    }
  }
  if (fromWalker && valueNeeds && !keyObject) {
    Leave(walk);  // the walker keeps it open
    if (!WriteHead(walk, cbor::kMap, count) || !Hand(walk, entries)) {
      return Handled::kFailed;
    }
    walk->handedOpen++;
    return Handled::kEntries;
  }
  if (!WriteHead(walk, cbor::kMap, count)) return Handled::kFailed;
  const size_t base = walk->pairs.size();
  for (uint32_t i = 0; i < count; i++) {
    const Local<Value> key = items[2 * i];
    const Local<Value> value = items[2 * i + 1];
    const size_t keyStart = walk->out.size;
    const size_t mapsBefore = walk->reorders.size();
    walk->pairs.push_back(keyStart);
    if (!beginEncode(key, encoder, walk)) {
      return done(At(walk, ".keys()" + IndexSegment(i)));
    }
    // Keys are compared by their bytes, so a key's own maps are put in
    // order now.
    if (!PutInOrder(walk, keyStart, walk->out.size, mapsBefore)) {
      return Handled::kFailed;
    }
    walk->pairs.push_back(walk->out.size);
    if (!beginEncode(value, encoder, walk)) {
      // An exception, rather than a refusal, passes through untouched.
      if (walk->failure == EncodeFailure::kNone) return Handled::kFailed;
      return done(At(walk, MapValueSegment(walk, key, i)));
    }
  }
  walk->pairs.push_back(walk->out.size);
  if (!SortPairs(walk, base, walk->codec->flags & kDeterministic)) {
    return Handled::kFailed;
  }
  walk->pairs.resize(base);
  Leave(walk);
  return Handled::kDone;
}

// Tag 258 around an array of the elements, in the Set's order; sorted by
// their encodings when deterministic, so that equal Sets give equal bytes.
// Two elements with the same encoding (1 and 1n, a lone surrogate and
// U+FFFD, two empty arrays) would make a set that is not one: decode would
// keep one of them, so they are refused, as repeated map keys are.
bool EncodeSet(EncodeWalk* walk, CborEncoder* encoder, Local<v8::Set> set) {
  // The tag and its array are two levels.
  if (!EnterTag(walk) || !Enter(walk, set)) return false;
  v8::HandleScope scope(walk->isolate);
  Local<v8::Array> elements = set->AsArray();
  const uint32_t count = elements->Length();
  if (!Written(walk, cbor_encode_tag(encoder, 258)) ||
      !WriteHead(walk, cbor::kArray, count)) {
    return false;
  }
  const bool sorted = walk->codec->flags & kDeterministic;
  // Sorted, each element is recorded as a pair of itself and an empty value.
  const size_t base = walk->pairs.size();
  std::vector<KeySpan> encoded;
  if (!sorted) encoded.reserve(count);
  for (uint32_t i = 0; i < count; i++) {
    Local<Value> element;
    if (!elements->Get(walk->context, i).ToLocal(&element)) return false;
    const size_t start = walk->out.size;
    const size_t mapsBefore = walk->reorders.size();
    if (!beginEncode(element, encoder, walk)) {
      return At(walk, ".values()" + IndexSegment(i));
    }
    // Compared by their bytes: an element's own maps are put in order now.
    if (!PutInOrder(walk, start, walk->out.size, mapsBefore)) return false;
    if (sorted) {
      walk->pairs.push_back(start);
      walk->pairs.push_back(walk->out.size);
    } else {
      encoded.push_back({start, walk->out.size});
    }
  }
  if (sorted) {
    walk->pairs.push_back(walk->out.size);
    if (!SortPairs(walk, base, true, EncodeFailure::kDuplicateElement)) {
      return false;
    }
    walk->pairs.resize(base);
  } else if (!KeysDistinct(walk, encoded)) {
    return Refuse(walk, EncodeFailure::kDuplicateElement);
  }
  Leave(walk);
  LeaveTag(walk);
  return true;
}

// Tag 1 around the seconds since the epoch: an integer when whole, else the
// shortest float holding ms / 1000, which decodes back to the same
// millisecond. An invalid Date is NaN seconds, and comes back invalid.
bool EncodeDate(EncodeWalk* walk, CborEncoder* encoder, Local<v8::Date> date) {
  const double ms = date->ValueOf();
  if (!EnterTag(walk) ||
      !Written(walk, cbor_encode_tag(encoder, CborUnixTime_tTag))) {
    return false;
  }
  LeaveTag(walk);  // around a number, which nests nothing
  if (!std::isnan(ms) && std::fmod(ms, 1000.0) == 0) {
    return Written(walk,
                   cbor_encode_int(encoder, static_cast<int64_t>(ms / 1000)));
  }
  return EncodeFloat(walk, ms / 1000.0);
}

// Refused here, as decode would refuse it: what encode writes reads back.
bool TagContentAccepted(EncodeWalk* walk, uint64_t number, size_t content) {
  std::string refusal =
      TagContentRefusal(walk->codec, number, walk->out.data.get() + content,
                        walk->out.size - content);
  if (refusal.empty()) return true;
  walk->reason = std::move(refusal);
  return Refuse(walk, EncodeFailure::kTagContent);
}

// The tag, then its value; one that needs the walker, when the walker met
// the Tagged, is handed back to it (CloseTagged checks it). Met by C++
// while the walker has such a Map or Tagged open, it goes to the walker, as
// a Map does.
Handled EncodeTagged(EncodeWalk* walk, CborEncoder* encoder,
                     Local<Object> tagged, bool fromWalker) {
  if (!fromWalker && walk->handedOpen > 0) return Handled::kNotMine;
  if (!Enter(walk, tagged)) return Handled::kFailed;
  Local<Value> tag;
  Local<Value> value;
  if (!tagged->Get(walk->context, Name(walk->isolate, "tag")).ToLocal(&tag) ||
      !tagged->Get(walk->context, Name(walk->isolate, "value"))
           .ToLocal(&value)) {
    return Handled::kFailed;
  }
  uint64_t number;
  if (!TagNumber(tag, &number)) {
    Refuse(walk, EncodeFailure::kTagNumber);
    At(walk, ".tag");
    return Handled::kFailed;
  }
  if (!Written(walk, cbor_encode_tag(encoder, number))) {
    return Handled::kFailed;
  }
  const size_t content = walk->out.size;
  if (fromWalker && NeedsWalker(value)) {
    Leave(walk);  // the walker keeps it open
    if (!Hand(walk, value)) return Handled::kFailed;
    walk->handedTags.push_back({number, content});
    walk->handedOpen++;
    return Handled::kTagged;
  }
  if (!beginEncode(value, encoder, walk)) {
    At(walk, ".value");
    return Handled::kFailed;
  }
  if (!TagContentAccepted(walk, number, content)) return Handled::kFailed;
  Leave(walk);
  return Handled::kDone;
}

// 0 to 19 and 32 to 255: 20 to 23 are false, true, null and undefined, and
// 24 to 31 are not simple values.
bool IsSimpleValue(double value) {
  return value >= 0 && value <= 255 && value == std::trunc(value) &&
         !(value >= 20 && value <= 31);
}

bool EncodeSimple(EncodeWalk* walk, CborEncoder* encoder,
                  Local<Object> simple) {
  Local<Value> value;
  if (!simple->Get(walk->context, Name(walk->isolate, "value"))
           .ToLocal(&value)) {
    return false;
  }
  if (!value->IsNumber() || !IsSimpleValue(value.As<v8::Number>()->Value())) {
    Refuse(walk, EncodeFailure::kSimpleValue);
    return At(walk, ".value");
  }
  return Written(
      walk,
      cbor_encode_simple_value(
          encoder, static_cast<uint8_t>(value.As<v8::Number>()->Value())));
}

// Objects with no sound encoding: a map of their enumerable properties
// would drop what they hold.
const char* Unencodable(Local<Object> object) {
  if (object->IsFunction()) return "a function";
  if (object->IsNativeError()) return "an Error";
  if (object->IsPromise()) return "a Promise";
  if (object->IsWeakMap()) return "a WeakMap";
  if (object->IsWeakSet()) return "a WeakSet";
  if (object->IsRegExp()) return "a RegExp";
  if (object->IsSymbolObject()) return "a symbol";
  if (object->IsMapIterator() || object->IsSetIterator()) {
    return "an iterator";
  }
  if (object->IsGeneratorObject()) return "a generator";
  if (object->IsModuleNamespaceObject()) return "a module namespace";
  if (object->IsWasmModuleObject()) return "a WebAssembly module";
  return nullptr;
}

}  // namespace

bool TagNumber(Local<Value> tag, uint64_t* number) {
  if (tag->IsNumber()) {
    const double value = tag.As<v8::Number>()->Value();
    if (!(value >= 0 && value < kTwoTo64 && value == std::trunc(value))) {
      return false;
    }
    *number = static_cast<uint64_t>(value);
    return true;
  }
  if (tag->IsBigInt()) {
    bool lossless;
    *number = tag.As<BigInt>()->Uint64Value(&lossless);
    return lossless;
  }
  return false;
}

bool EncodeNumber(EncodeWalk* walk, double number) {
  if (!Reserve(walk, cbor::kMaxHead)) return false;
  Output& out = walk->out;
  out.size =
      cbor::PutNumber(out.data.get() + out.size, number) - out.data.get();
  return true;
}

// An integer head when the value fits 64 bits, else tag 2 (n) or 3 (-1 - n)
// around the shortest big-endian bytes of n.
bool EncodeBigInt(EncodeWalk* walk, CborEncoder* encoder, Local<BigInt> value) {
  int count = value->WordCount();
  std::vector<uint64_t> words(count > 0 ? count : 1, 0);
  int negative = 0;
  value->ToWordsArray(&negative, &count, words.data());
  words.resize(count);
  if (negative) {  // the argument of -1 - n is n = |value| - 1
    for (uint64_t& word : words) {
      if (word-- != 0) break;
    }
  }
  while (!words.empty() && words.back() == 0) words.pop_back();
  if (words.size() <= 1) {
    const uint64_t n = words.empty() ? 0 : words[0];
    // tinycbor writes -absolute; absolute 0 wraps to the argument 2^64 - 1.
    return Written(walk, negative ? cbor_encode_negative_int(encoder, n + 1)
                                  : cbor_encode_uint(encoder, n));
  }
  const std::vector<uint8_t> bytes = BigEndian(words.data(), words.size());
  if (!EnterTag(walk)) return false;
  LeaveTag(walk);  // around a byte string, which nests nothing
  return Written(walk,
                 cbor_encode_tag(encoder, negative ? CborNegativeBignumTag
                                                   : CborPositiveBignumTag)) &&
         Written(walk,
                 cbor_encode_byte_string(encoder, bytes.data(), bytes.size()));
}

Handled EncodeSpecialObject(EncodeWalk* walk, CborEncoder* encoder,
                            Local<Object> object) {
  auto done = [](bool ok) { return ok ? Handled::kDone : Handled::kFailed; };
  const bool fromWalker = std::exchange(walk->fromWalker, false);
  // A proxy's prototype reads as null here: no trap runs.
  Local<Value> prototype;
  if (!walk->codec->encoderHashes.empty()) {
    prototype = compat::GetPrototype(object);
    const Handled hooked = EncodeWithEncoder(walk, encoder, object, prototype);
    if (hooked != Handled::kNotMine) return hooked;
  }
  if (object->IsArrayBufferView()) {
    return done(EncodeBytes(walk, encoder, object, TypedArrayTag(object)));
  }
  if (object->IsArrayBuffer() || object->IsSharedArrayBuffer()) {
    return done(EncodeBytes(walk, encoder, object, -1));
  }
  if (object->IsMap()) {
    return EncodeMap(walk, encoder, object.As<v8::Map>(), fromWalker);
  }
  if (object->IsSet()) {
    return done(EncodeSet(walk, encoder, object.As<v8::Set>()));
  }
  if (object->IsDate()) {
    return done(EncodeDate(walk, encoder, object.As<v8::Date>()));
  }
  // Boxed primitives are what they box, as JSON.stringify has them.
  if (object->IsNumberObject()) {
    return done(EncodeNumber(walk, object.As<v8::NumberObject>()->ValueOf()));
  }
  if (object->IsStringObject()) {
    return done(
        beginEncode(object.As<v8::StringObject>()->ValueOf(), encoder, walk));
  }
  if (object->IsBooleanObject()) {
    return done(
        Written(walk, cbor_encode_boolean(
                          encoder, object.As<v8::BooleanObject>()->ValueOf())));
  }
  if (object->IsBigIntObject()) {
    return done(
        EncodeBigInt(walk, encoder, object.As<v8::BigIntObject>()->ValueOf()));
  }
  if (const char* what = Unencodable(object)) {
    Refuse(walk, EncodeFailure::kUnsupported, what);
    return Handled::kFailed;
  }
  // Tagged and Simple make their instances from templates: an object made
  // otherwise is neither.
  if (object->IsApiWrapper()) {
    Isolate* isolate = walk->isolate;
    if (walk->state->tagged.Get(isolate)->HasInstance(object)) {
      return EncodeTagged(walk, encoder, object, fromWalker);
    }
    if (walk->state->simple.Get(isolate)->HasInstance(object)) {
      return done(EncodeSimple(walk, encoder, object));
    }
  }
  if (prototype.IsEmpty()) prototype = compat::GetPrototype(object);
  if (IsUrl(walk, prototype)) return done(EncodeUrl(walk, encoder, object));
  return Handled::kNotMine;
}

bool SortPairs(EncodeWalk* walk, size_t base, bool reorder,
               EncodeFailure repeated) {
  const size_t* at = walk->pairs.data() + base;
  const size_t count = (walk->pairs.size() - base - 1) / 2;
  if (count < 2) return true;
  const uint8_t* data = walk->out.data.get();
  // Only checked, the keys' maps are in insertion order: a key with such a
  // map in it is compared by its deterministic form, as decode compares it.
  if (!reorder) {
    for (size_t i = 0; i < count; i++) {
      if (!NeedsForm(data + at[2 * i], at[2 * i + 1] - at[2 * i])) continue;
      std::vector<KeySpan> keys(count);
      for (size_t k = 0; k < count; k++) keys[k] = {at[2 * k], at[2 * k + 1]};
      return KeysDistinct(walk, keys) || Refuse(walk, repeated);
    }
  }
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), size_t{0});
  // Bytewise, a shorter key before every longer one it begins.
  auto compare = [&](size_t a, size_t b) {
    const size_t lengthA = at[2 * a + 1] - at[2 * a];
    const size_t lengthB = at[2 * b + 1] - at[2 * b];
    const int order = std::memcmp(data + at[2 * a], data + at[2 * b],
                                  std::min(lengthA, lengthB));
    return order != 0 ? order : (lengthA < lengthB ? -1 : lengthA > lengthB);
  };
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return compare(a, b) < 0; });
  for (size_t i = 1; i < count; i++) {
    if (compare(order[i - 1], order[i]) == 0) return Refuse(walk, repeated);
  }
  if (!reorder) return true;
  bool inOrder = true;
  for (size_t i = 0; i < count && inOrder; i++) inOrder = order[i] == i;
  if (inOrder) return true;
  // Moving the pairs now would move everything nested in them once for
  // every level above it: the output is put in order once, at the end.
  Reorder moved{at[0], at[2 * count], {}};
  moved.pairs.reserve(count);
  for (size_t i : order) moved.pairs.push_back({at[2 * i], at[2 * i + 2]});
  walk->reorders.push_back(std::move(moved));
  return true;
}

namespace {

// Writes out[from, to) at `into`, each reordered map in it in its order.
// `reorders` is sorted by start. A map's pairs start after its head, so the
// maps in a range, or in a pair, start after the range's first byte.
uint8_t* EmitInOrder(const uint8_t* out, size_t from, size_t to,
                     const std::vector<Reorder>& reorders, uint8_t* into) {
  auto first = [&](size_t offset) {
    return std::upper_bound(
        reorders.begin(), reorders.end(), offset,
        [](size_t offset, const Reorder& r) { return offset < r.start; });
  };
  size_t position = from;
  for (auto it = first(from); it != reorders.end() && it->start < to;
       it = first(position)) {
    std::memcpy(into, out + position, it->start - position);
    into += it->start - position;
    for (const KeySpan& pair : it->pairs) {
      into = EmitInOrder(out, pair.start, pair.end, reorders, into);
    }
    position = it->end;
  }
  std::memcpy(into, out + position, to - position);
  return into + (to - position);
}

}  // namespace

bool PutInOrder(EncodeWalk* walk, size_t from, size_t to, size_t firstMap) {
  std::vector<Reorder>& reorders = walk->reorders;
  if (reorders.size() == firstMap) return true;
  std::vector<Reorder> inside(
      std::make_move_iterator(reorders.begin() + firstMap),
      std::make_move_iterator(reorders.end()));
  reorders.resize(firstMap);
  std::sort(
      inside.begin(), inside.end(),
      [](const Reorder& a, const Reorder& b) { return a.start < b.start; });
  std::unique_ptr<uint8_t, decltype(&std::free)> ordered(
      static_cast<uint8_t*>(std::malloc(to - from > 0 ? to - from : 1)),
      &std::free);
  if (ordered == nullptr) return Written(walk, CborErrorOutOfMemory);
  Output& out = walk->out;
  EmitInOrder(out.data.get(), from, to, inside, ordered.get());
  if (from == 0 && to == out.size) {  // the whole output: it is the result
    out.data = std::move(ordered);
    out.capacity = out.size;
  } else {
    std::memcpy(out.data.get() + from, ordered.get(), to - from);
  }
  return true;
}

bool CloseEntries(EncodeWalk* walk, size_t count) {
  walk->pairs.push_back(walk->out.size);
  const size_t base = walk->pairs.size() - 2 * count - 1;
  if (!SortPairs(walk, base, walk->codec->flags & kDeterministic)) {
    return false;
  }
  walk->pairs.resize(base);
  walk->handedOpen--;
  return true;
}

bool CloseTagged(EncodeWalk* walk) {
  const HandedTag tag = walk->handedTags.back();
  walk->handedTags.pop_back();
  walk->handedOpen--;
  return TagContentAccepted(walk, tag.number, tag.content);
}

void AtEntry(EncodeWalk* walk, Local<Value> key, size_t index, bool value) {
  At(walk, value ? MapValueSegment(walk, key, index)
                 : ".keys()" + IndexSegment(index));
}

}  // namespace addon
