// The direct reader: the items decode meets most, read straight from the
// input bytes.
//
// tinycbor reads one item per call, which costs more than most items do.
// This reader takes integers, floats, false, true, null and undefined,
// definite text strings, arrays and maps (the codec's Maps too), when their
// heads are well formed and complete and they are within every bound.
// Everything else, and anything the walk would refuse, it hands back to
// tinycbor's path (addon_decoding.cc) from that item's start, on an iterator
// standing where tinycbor's own would: the item then reads, or is refused with
// its reason and offset, exactly as it would be there. tinycbor stays the judge
// of what is well formed; this reader only ever says yes.
#include "decode/direct.h"

#include <cstddef>
#include <optional>
#include <type_traits>
#include <vector>

#include "cbor/float.h"
#include "cbor/head.h"
#include "cbor/utf8.h"
#include "decode/bytes.h"
#include "decode/kinds.h"
#include "decode/maps.h"
#include "decode/numbers.h"
#include "decode/objects.h"
#include "decode/strings.h"
#include "decode/walk.h"
#include "engine/codec.h"
#include "engine/stack.h"
#include "engine/state.h"

// The reader makes iterators of its own and steps tinycbor's past what it
// read, so it knows their fields: those of tinycbor 0.6.
#if !defined(TINYCBOR_VERSION_MAJOR) || TINYCBOR_VERSION_MAJOR != 0 || \
    TINYCBOR_VERSION_MINOR != 6
#error "the direct reader sets the iterator fields of tinycbor 0.6 only"
#endif
static_assert(std::is_standard_layout<CborValue>::value &&
                  offsetof(CborValue, parser) == 0 &&
                  offsetof(CborValue, source) == sizeof(void*) &&
                  offsetof(CborValue, remaining) == 2 * sizeof(void*) &&
                  offsetof(CborValue, extra) == 2 * sizeof(void*) + 4 &&
                  offsetof(CborValue, type) == 2 * sizeof(void*) + 6 &&
                  offsetof(CborValue, flags) == 2 * sizeof(void*) + 7 &&
                  sizeof(CborValue) == 2 * sizeof(void*) + 8,
              "CborValue is not laid out as in tinycbor 0.6");
static_assert(std::is_same<decltype(CborValue::remaining), uint32_t>::value &&
                  std::is_same<decltype(CborValue::extra), uint16_t>::value &&
                  std::is_same<decltype(CborValue::type), uint8_t>::value &&
                  std::is_same<decltype(CborValue::flags), uint8_t>::value &&
                  sizeof(CborValue::source) == sizeof(const uint8_t*),
              "CborValue's fields are not those of tinycbor 0.6");
static_assert(CborIteratorFlag_IteratingStringChunks == 0x08 &&
                  CborIteratorFlag_UnknownLength == 0x10 &&
                  CborIteratorFlag_ContainerIsMap == 0x20 &&
                  CborIteratorFlag_NextIsMapKey == 0x40 &&
                  CborMapType == 0xa0 && CborInvalidType == 0xff,
              "tinycbor's iterator flags are not those of tinycbor 0.6");

using v8::EscapableHandleScope;
using v8::Isolate;
using v8::Local;
using v8::MaybeLocal;
using v8::NewStringType;
using v8::Number;
using v8::String;
using v8::Value;

namespace addon {

namespace {

constexpr uint64_t kMaxSafeInteger = (uint64_t{1} << 53) - 1;

struct Reader {
  DecodeWalk* walk;
  const TinycborPath* back;  // where the items it does not take go
  const CborParser* parser;  // null until an item is handed back
  const uint8_t* next;       // the next byte to read
  CborParser own;            // made for the first item handed back
};

// The reader takes a head only when it is well formed, of a definite length
// or value, and complete within the input: cbor::ReadDefiniteHead's.
using cbor::Head;

// The number a head gives, as the walk gives it; false for any other item,
// and for the codec's integers beyond 2^53 - 1 (bigints) and decode()'s
// half floats (refused), which tinycbor's path reads.
inline bool HeadNumber(const DecodeWalk* walk, const Head& head,
                       double* value) {
  const bool codec = walk->codec != nullptr;
  switch (head.major) {
    case cbor::kUnsigned:
      if (codec && head.argument > kMaxSafeInteger) return false;
      *value = static_cast<double>(head.argument);
      return true;
    case cbor::kNegative:
      // -1 - n, rounded once; n + 1 wraps only for -2^64 itself.
      if (codec && head.argument >= kMaxSafeInteger) return false;
      *value = head.argument == UINT64_MAX
                   ? -18446744073709551616.0
                   : -static_cast<double>(head.argument + 1);
      return true;
    case cbor::kSimple:
      if (head.info == cbor::kArgument64 || head.info == cbor::kArgument32 ||
          (head.info == cbor::kArgument16 && codec)) {
        *value = cbor::FloatValue(head.info, head.argument);
        return true;
      }
      return false;
    default:
      return false;
  }
}

// Whether one more level of recursion has room on the thread's stack.
inline bool StackRoom(const DecodeWalk* walk) {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) >
         walk->stackFloor;
}

// An iterator of tinycbor's on the item at `at`, standing as the
// iterator of its container would there, with `remaining` items left, this
// one included: stepping past the item, it reads the next head exactly when
// tinycbor's path would (not after a container's last item). The container
// is a definite one, so no break can end it.
CborError IteratorAt(Reader* reader, const uint8_t* at, uint32_t remaining,
                     uint8_t flags, CborValue* it) {
  if (reader->parser == nullptr) {
    // Its first item is not read: only the parser is of use.
    DecodeWalk* walk = reader->walk;
    cbor_parser_init(walk->start, static_cast<size_t>(walk->end - walk->start),
                     0, &reader->own, it);
    reader->parser = &reader->own;
  }
  it->parser = reader->parser;
  it->source.ptr = at;
  it->remaining = remaining;
  it->extra = 0;
  it->type = CborInvalidType;
  it->flags = flags;
  return cbor_value_reparse(it);
}

// The item at reader->next, through tinycbor's path.
[[gnu::noinline]] MaybeLocal<Value> HandBack(Reader* reader,
                                             uint32_t remaining) {
  CborValue it;
  const CborError err = IteratorAt(reader, reader->next, remaining, 0, &it);
  if (err != CborNoError) return RefuseParse(reader->walk, err, &it);
  MaybeLocal<Value> value = reader->back->item(&it, reader->walk);
  reader->next = cbor_value_get_next_byte(&it);
  return value;
}

// The program of the array at *at for the numbers builder (see
// numbers.cc), while it holds only numbers and definite
// arrays of them that the reader takes, `depth` levels in; *at is left
// past it. False as soon as anything else is met.
bool EmitNumbers(DecodeWalk* walk, const uint8_t** at, unsigned depth) {
  const uint8_t* end = walk->end;
  Head head;
  if (!cbor::ReadDefiniteHead(*at, end, &head) || head.major != cbor::kArray ||
      depth >= walk->maxDepth || !StackRoom(walk) ||
      head.argument > static_cast<size_t>(end - *at - head.size) ||
      head.argument > kMaxListedArray) {
    return false;
  }
  std::vector<int32_t>& ops = walk->state->program;
  std::vector<double>& numbers = walk->state->programNumbers;
  const uint32_t count = static_cast<uint32_t>(head.argument);
  const size_t op = ops.size();
  // Flat, its numbers need no op each, until an array is met in it.
  ops.push_back(-2 - static_cast<int32_t>(count));
  ReserveMore(&numbers, count);
  const uint8_t* next = *at + head.size;
  uint32_t i = 0;
  for (; i < count; i++) {
    double number;
    if (end - next > 8 && *next == cbor::kDouble) {  // the most common
      number = cbor::DoubleAt(next);
      next += 9;
    } else {
      Head item;
      if (!cbor::ReadDefiniteHead(next, end, &item)) return false;
      if (item.major == cbor::kArray) break;
      if (!HeadNumber(walk, item, &number)) return false;
      next += item.size;
    }
    numbers.push_back(number);
  }
  if (i < count) {
    ops[op] = static_cast<int32_t>(count);
    ops.insert(ops.end(), i, -1);
    for (; i < count; i++) {
      Head item;
      double number;
      if (!cbor::ReadDefiniteHead(next, end, &item)) return false;
      if (item.major == cbor::kArray) {
        if (!EmitNumbers(walk, &next, depth + 1)) return false;
      } else if (HeadNumber(walk, item, &number)) {
        numbers.push_back(number);
        ops.push_back(-1);
        next += item.size;
      } else {
        return false;
      }
    }
  }
  *at = next;
  return true;
}

// `slot`: the item's index in the array it is an element of, for a map
// whose object may be built with the array's (kNoSlot otherwise).
constexpr uint32_t kNoSlot = UINT32_MAX;
MaybeLocal<Value> ReadItem(Reader* reader, uint32_t remaining,
                           uint32_t slot = kNoSlot);

// A handle scope costs a small container more than its items do, so one of
// up to kUnscoped items opens none: its items' handles stay in the
// enclosing container's scope, until about kLooseHandles have gathered
// there (more would slow every collection, which visits them all).
constexpr uint32_t kUnscoped = 8;
constexpr size_t kLooseHandles = 256;

// A map that is an array's element, and has a shape's keys, is built with
// the array's other such elements in one call (see ReadArray): its values
// have to outlive it, so it opens no scope either while fewer than about
// kBatchedHandles have gathered in the array's.
constexpr size_t kBatchedHandles = 16384;

class ContainerScope {
 public:
  ContainerScope(DecodeWalk* walk, uint32_t count, bool batched = false)
      : walk_(walk), loose_(walk->looseHandles) {
    if (batched ? count > kMaxShapeKeys || loose_ >= kBatchedHandles
                : count > kUnscoped || loose_ >= kLooseHandles) {
      scope_.emplace(walk->isolate);
      walk->looseHandles = 0;
    }
    count_ = count;
  }
  bool opened() const { return scope_.has_value(); }
  // The container's value, in the enclosing scope.
  Local<Value> Escape(Local<Value> value) {
    if (scope_) {
      walk_->looseHandles = loose_ + 1;
      return scope_->Escape(value);
    }
    walk_->looseHandles += count_ + 1;
    return value;
  }

 private:
  DecodeWalk* walk_;
  size_t loose_;
  uint32_t count_;
  std::optional<EscapableHandleScope> scope_;
};

// The array of `count` elements whose values are walk->elements[base,
// end), where each batched map (walk->batched from batchBase on) has left
// its values in its place: one call builds those maps' objects, by their
// shapes, in the array that holds the others.
[[gnu::noinline]] MaybeLocal<v8::Array> WithBatched(DecodeWalk* walk,
                                                    const uint8_t* at,
                                                    uint32_t count, size_t base,
                                                    size_t batchBase) {
  Isolate* isolate = walk->isolate;
  std::vector<Local<Value>>& elements = walk->elements;
  const std::vector<Batched>& batched = walk->batched;
  const size_t maps = batched.size() - batchBase;
  const size_t values = elements.size();
  // The elements, a map's object for a single map, else a placeholder that
  // the call replaces; then each map's builder.
  ReserveMore(&elements, count + maps);
  std::vector<int32_t>& ops = walk->state->program;
  ops.clear();
  size_t value = base;
  size_t next = batchBase;
  for (uint32_t i = 0; i < count; i++) {
    if (next == batched.size() || batched[next].slot != i) {
      elements.push_back(elements[value++]);
      continue;
    }
    const Shape& shape = walk->state->shapes[batched[next].shape];
    if (maps == 1) {
      Local<Value> made;
      if (!shape.make.Get(isolate)
               ->Call(walk->context, v8::Undefined(isolate),
                      static_cast<int>(batched[next].values),
                      elements.data() + value)
               .ToLocal(&made)) {
        return EngineThrew(walk), MaybeLocal<v8::Array>();
      }
      elements.push_back(made);
    } else {
      ops.push_back(static_cast<int32_t>(i));
      ops.push_back(static_cast<int32_t>(value - base));
      elements.push_back(v8::Undefined(isolate));
    }
    value += batched[next].values;
    next++;
  }
  Local<v8::Array> array;
  if (!NewArray(walk, at, elements.data() + values, count).ToLocal(&array)) {
    return {};
  }
  if (maps == 1) return array;
  for (size_t m = batchBase; m < batched.size(); m++) {
    elements.push_back(
        walk->state->shapes[batched[m].shape].makeFrom.Get(isolate));
  }
  Local<v8::Array> vals;
  Local<v8::Array> builders;
  if (!NewArray(walk, at, elements.data() + base, values - base)
           .ToLocal(&vals) ||
      !NewArray(walk, at, elements.data() + values + count, maps)
           .ToLocal(&builders) ||
      FillObjects(walk, array, builders, vals, maps).IsEmpty()) {
    return {};
  }
  return array;
}

MaybeLocal<Value> ReadArray(Reader* reader, const Head& head,
                            uint32_t remaining) {
  DecodeWalk* walk = reader->walk;
  const uint8_t* at = reader->next;
  const uint8_t* after = at + head.size;
  // tinycbor's path refuses the array beyond these bounds.
  if (walk->depth >= walk->maxDepth ||
      head.argument > static_cast<size_t>(walk->end - after) ||
      head.argument >= UINT32_MAX) {
    return HandBack(reader, remaining);
  }
  if (!HasStackRoom(walk->isolate, walk->stackFloor)) return EngineThrew(walk);
  // Numbers and arrays of them are built in one call; an array that holds
  // anything else is read again item by item. In an input shorter than a
  // batch, the call would cost more than the whole walk: its short arrays
  // are made through the API.
  if (static_cast<size_t>(walk->end - at) >= kBatchFrom ||
      (head.argument <= kLiteralArrays &&
       static_cast<size_t>(walk->end - walk->start) >= kBatchFrom)) {
    ModuleState* state = walk->state;
    state->program.clear();
    state->programNumbers.clear();
    const uint8_t* next = at;
    if (EmitNumbers(walk, &next, walk->depth) &&
        WorthBuilding(state->programNumbers) &&
        state->programNumbers.size() <= kMaxListedArray &&
        state->program.size() <= kMaxListedArray) {
      reader->next = next;
      return BuildNumbers(walk);
    }
  }
  const uint32_t count = static_cast<uint32_t>(head.argument);
  reader->next = after;
  walk->depth++;
  ContainerScope scope(walk, count);
  std::vector<Local<Value>>& elements = walk->elements;
  const size_t base = elements.size();
  const size_t batchBase = walk->batched.size();
  ReserveMore(&elements, count);
  for (uint32_t i = 0; i < count; i++) {
    Local<Value> element;
    const size_t batched = walk->batched.size();
    if (!ReadItem(reader, count - i, i).ToLocal(&element)) return {};
    // A batched map left its values in its place.
    if (walk->batched.size() == batched) elements.push_back(element);
  }
  walk->depth--;
  Local<v8::Array> array;
  if (walk->batched.size() > batchBase) {
    if (!WithBatched(walk, at, count, base, batchBase).ToLocal(&array)) {
      return {};
    }
    walk->batched.resize(batchBase);
  } else if (!NewArray(walk, at, elements.data() + base, count)
                  .ToLocal(&array)) {
    return {};
  }
  elements.resize(base);
  return scope.Escape(array);
}

enum class KeyRead { kDone, kFailed, kNotText };

// The key at reader->next through tinycbor's path: one the reader does not
// take (out of line, so that its iterator is not in every level's frame).
[[gnu::noinline]] KeyRead ReadKeyByTinycbor(Reader* reader, uint32_t remaining,
                                            Local<String>* key, uint32_t* hash,
                                            bool* shapeable) {
  DecodeWalk* walk = reader->walk;
  CborValue it;
  const CborError err = IteratorAt(reader, reader->next, remaining, 0, &it);
  if (err != CborNoError) {
    RefuseParse(walk, err, &it);
    return KeyRead::kFailed;
  }
  if (!reader->back->key(&it, walk, key, hash, shapeable)) {
    return KeyRead::kFailed;
  }
  reader->next = cbor_value_get_next_byte(&it);
  return KeyRead::kDone;
}

// The key at reader->next, `remaining` items before the map's end.
KeyRead ReadKey(Reader* reader, uint32_t remaining, Local<String>* key,
                uint32_t* hash, bool* shapeable, bool remember) {
  DecodeWalk* walk = reader->walk;
  const uint8_t* at = reader->next;
  // The codec reads a map with a key other than text as a Map.
  if (walk->codec != nullptr && at < walk->end &&
      cbor::MajorOf(*at) != cbor::kText) {
    return KeyRead::kNotText;
  }
  Head head;
  if (cbor::ReadDefiniteHead(at, walk->end, &head) &&
      head.major == cbor::kText &&
      head.argument <= static_cast<size_t>(walk->end - at - head.size) &&
      head.argument <= static_cast<size_t>(String::kMaxLength)) {
    const char* bytes = reinterpret_cast<const char*>(at + head.size);
    const size_t length = static_cast<size_t>(head.argument);
    if (walk->codec == nullptr || cbor::IsAscii(bytes, length) ||
        cbor::IsUtf8(bytes, length)) {
      if (!KeyOf(walk, at, bytes, length, key, hash, shapeable, remember)) {
        return KeyRead::kFailed;
      }
      reader->next = reinterpret_cast<const uint8_t*>(bytes) + length;
      return KeyRead::kDone;
    }
  }
  return ReadKeyByTinycbor(reader, remaining, key, hash, shapeable);
}

// The rest of a map as a Map: its `pairs` pairs left, after the text keys
// read (walk->keys from keyBase, values in walk->elements from valueBase).
// Keys of any kind, kept as tinycbor's path keeps them (see FinishAsMap
// there). Read here rather than handed back: going to tinycbor's path and
// back at every level of nested Maps would hold both paths' frames at each.
// Out of line, so that its locals are only in a Map's level.
[[gnu::noinline]] MaybeLocal<Value> ReadMapPairs(Reader* reader, uint32_t pairs,
                                                 size_t keyBase,
                                                 size_t valueBase) {
  DecodeWalk* walk = reader->walk;
  std::vector<Local<Value>>& elements = walk->elements;
  const size_t pairBase = elements.size();
  std::vector<ObjectKey> objectKeys;
  ReserveMore(&elements, 2 * size_t{pairs});
  for (uint32_t i = 0; i < pairs; i++) {
    const uint32_t items = 2 * (pairs - i);
    const uint8_t* keyStart = reader->next;
    Local<Value> key;
    Local<Value> value;
    if (!ReadItem(reader, items).ToLocal(&key)) return {};
    const uint8_t* keyEnd = reader->next;
    if (!ReadItem(reader, items - 1).ToLocal(&value)) return {};
    if (key->IsObject()) {
      objectKeys.push_back(
          {(elements.size() - pairBase) / 2, keyStart, keyEnd});
    }
    elements.push_back(key);
    elements.push_back(value);
  }
  if (objectKeys.empty()) {
    bool declined;
    MaybeLocal<Value> map =
        BuildMapInOneCall(walk, keyBase, valueBase, pairBase, &declined);
    if (!declined) return map;
  }
  return BuildMap(walk, keyBase, valueBase, pairBase, &objectKeys);
}

// Keys become own data properties, as in tinycbor's path (see DecodeMap
// there); the codec reads a map with a key other than text as a Map, from
// that key on, and with useMaps every map.
MaybeLocal<Value> ReadMap(Reader* reader, const Head& head, uint32_t remaining,
                          uint32_t slot) {
  DecodeWalk* walk = reader->walk;
  const uint8_t* after = reader->next + head.size;
  if (walk->depth >= walk->maxDepth ||
      head.argument > static_cast<size_t>(walk->end - after) / 2 ||
      head.argument > UINT32_MAX / 2) {
    return HandBack(reader, remaining);
  }
  if (!HasStackRoom(walk->isolate, walk->stackFloor)) return EngineThrew(walk);
  const uint32_t count = static_cast<uint32_t>(head.argument);
  reader->next = after;
  walk->depth++;
  ContainerScope scope(walk, count, slot != kNoSlot);
  MapKeys seen{walk->keys.size(), walk->slots.size(), 0};
  const size_t valueBase = walk->elements.size();
  bool shapeable = true;
  const size_t digitKeys = walk->digitKeys;
  // A map of a shape's size is looked at for repeated keys once it is read,
  // and only when no shape has its keys.
  const bool checkLater = count <= kMaxShapeKeys;
  // A map of more keys than the table holds would only push out others'.
  const bool remember = count <= kKeyEntries;
  ReserveMore(&walk->keys, count);
  ReserveMore(&walk->elements, count);
  Local<Value> result;
  const bool asMap = walk->codec != nullptr && (walk->codec->flags & kUseMaps);
  uint32_t i = 0;
  for (; i < count && !asMap; i++) {
    const uint32_t items = 2 * (count - i);
    Local<String> key;
    uint32_t hash;
    const KeyRead read =
        ReadKey(reader, items, &key, &hash, &shapeable, remember);
    if (read == KeyRead::kFailed) return {};
    if (read == KeyRead::kNotText) break;
    Local<Value> value;
    if (!ReadItem(reader, items - 1).ToLocal(&value)) return {};
    if (checkLater) {
      SeenKey& added = walk->keys.emplace_back();
      added.key = key;
      added.hash = hash;
      walk->elements.push_back(value);
    } else if (FirstOccurrence(walk, &seen, key, hash)) {
      walk->elements.push_back(value);
    }
  }
  if (i < count || asMap) {
    if (checkLater) DropRepeats(walk, seen.keyBase, valueBase);
    if (!ReadMapPairs(reader, count - i, seen.keyBase, valueBase)
             .ToLocal(&result)) {
      return {};
    }
    walk->depth--;
  } else {
    walk->depth--;
    Local<v8::Object> object;
    const Shape* shape = nullptr;
    if (slot == kNoSlot || scope.opened() || !shapeable || count == 0) {
      if (!BuildObject(walk, seen.keyBase, valueBase, shapeable, digitKeys,
                       checkLater)
               .ToLocal(&object)) {
        return {};
      }
    } else if ((shape = CompiledShape(walk, seen.keyBase, valueBase,
                                      checkLater)) != nullptr) {
      // Its values stay where they are, for the array's call.
      const size_t values = walk->keys.size() - seen.keyBase;
      walk->batched.push_back(
          {slot, static_cast<uint32_t>(values),
           static_cast<uint32_t>(shape - walk->state->shapes.data())});
      walk->keys.resize(seen.keyBase);
      walk->slots.resize(seen.slotBase);
      return scope.Escape(v8::Undefined(walk->isolate));
    } else if (!PlainObject(walk, seen.keyBase, valueBase, digitKeys)
                    .ToLocal(&object)) {
      return {};
    }
    result = object;
  }
  walk->keys.resize(seen.keyBase);
  walk->slots.resize(seen.slotBase);
  walk->elements.resize(valueBase);
  return scope.Escape(result);
}

// The item at reader->next, `remaining` items before its container's end.
MaybeLocal<Value> ReadItem(Reader* reader, uint32_t remaining, uint32_t slot) {
  DecodeWalk* walk = reader->walk;
  Head head;
  if (!cbor::ReadDefiniteHead(reader->next, walk->end, &head)) {
    return HandBack(reader, remaining);
  }
  const uint8_t* after = reader->next + head.size;
  Isolate* isolate = walk->isolate;
  double number;
  switch (head.major) {
    case cbor::kText: {
      const char* bytes = reinterpret_cast<const char*>(after);
      if (head.argument > static_cast<size_t>(walk->end - after) ||
          head.argument > static_cast<size_t>(String::kMaxLength)) {
        break;
      }
      const size_t length = static_cast<size_t>(head.argument);
      Local<String> text;
      bool wellFormed;
      if (!MakeString(walk, bytes, length, NewStringType::kNormal,
                      cbor::IsAscii(bytes, length), &wellFormed)
               .ToLocal(&text)) {
        break;
      }
      reader->next = after + length;
      return text;
    }
    case cbor::kBytes: {
      // The codec's byte strings, made in runs; decode() refuses them.
      if (walk->codec == nullptr ||
          head.argument > static_cast<size_t>(walk->end - after) ||
          !MadeInRuns(walk->state, static_cast<size_t>(head.argument))) {
        break;
      }
      const size_t length = static_cast<size_t>(head.argument);
      bool declined;
      MaybeLocal<Value> bytes =
          MakeBytes(walk, reader->next, length, &declined);
      if (declined) break;
      reader->next = after + length;
      return bytes;
    }
    case cbor::kArray:
      return ReadArray(reader, head, remaining);
    case cbor::kMap:
      return ReadMap(reader, head, remaining, slot);
    case cbor::kSimple:
      if (head.info >= 20 && head.info <= 23) {
        reader->next = after;
        switch (head.info) {
          case 20:
            return v8::False(isolate);
          case 21:
            return v8::True(isolate);
          case 22:
            return v8::Null(isolate);
          default:
            return v8::Undefined(isolate);
        }
      }
      [[fallthrough]];
    default:
      if (HeadNumber(walk, head, &number)) {
        reader->next = after;
        return Number::New(isolate, number);
      }
      // The codec's integers beyond 2^53 - 1: bigints.
      if (walk->codec != nullptr && head.major <= cbor::kNegative) {
        reader->next = after;
        return NewInteger(walk, head.major == cbor::kNegative, head.argument);
      }
      break;
  }
  return HandBack(reader, remaining);
}

// Leaves `it`, which stands on an item ending at `end`, on the item after
// it, as tinycbor's own step past an item that is not a tag does.
CborError StepPast(CborValue* it, const uint8_t* end) {
  it->source.ptr = end;
  if (it->remaining != UINT32_MAX && --it->remaining == 0) {
    it->type = CborInvalidType;
    it->flags &= ~CborIteratorFlag_UnknownLength;
    return CborNoError;
  }
  it->flags ^= CborIteratorFlag_NextIsMapKey;
  return cbor_value_reparse(it);
}

}  // namespace

MaybeLocal<Value> DecodeDirect(const uint8_t** at, DecodeWalk* walk,
                               const TinycborPath& back) {
  Reader reader{walk, &back, nullptr, *at, {}};
  // Nothing comes after it in a container of its own.
  MaybeLocal<Value> value = ReadItem(&reader, 1);
  *at = reader.next;
  return value;
}

MaybeLocal<Value> DecodeDirect(CborValue* item, DecodeWalk* walk,
                               const TinycborPath& back) {
  Reader reader{walk, &back, item->parser, cbor_value_get_next_byte(item), {}};
  // As the last item of a container of its own: `item` reads the next head
  // once the item is read.
  Local<Value> value;
  if (!ReadItem(&reader, 1).ToLocal(&value)) return {};
  const CborError err = StepPast(item, reader.next);
  if (err != CborNoError) return RefuseParse(walk, err, item);
  return value;
}

}  // namespace addon
