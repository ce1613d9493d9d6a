// The objects and Maps decode builds from the pairs it has read: repeated
// keys, shapes and their compiled builders.
#ifndef CBOR_NATIVE_DECODE_OBJECTS_H_
#define CBOR_NATIVE_DECODE_OBJECTS_H_

#include <node.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decode/walk.h"
#include "engine/state.h"

namespace addon {

// The keys set so far on one map: walk->keys[keyBase, end), and, once there
// are more than a few, a hash table of their positions plus one (0 is an
// empty slot) at walk->slots[slotBase, slotBase + mask + 1).
struct MapKeys {
  size_t keyBase;
  size_t slotBase;
  size_t mask;  // 0 while the keys are scanned
};
bool FirstOccurrence(DecodeWalk* walk, MapKeys* map, v8::Local<v8::String> key,
                     uint32_t hash);
// The most keys a map has that gets a shape: an object built in one call
// by a compiled function, on hidden classes of its own; and the longest key
// a shape has, in UTF-8 bytes.
constexpr size_t kMaxShapeKeys = 64;
constexpr size_t kMaxShapeKeyBytes = 64;
// `digitKeys`: walk->digitKeys when the map's first key was read;
// `mayRepeat`: the keys were not checked for repeats (DropRepeats), which
// is needed only when no shape has them.
v8::MaybeLocal<v8::Object> BuildObject(DecodeWalk* walk, size_t keyBase,
                                       size_t valueBase, bool shapeable,
                                       size_t digitKeys, bool mayRepeat);
// The shape of the keys walk->keys[keyBase, end) (1 to kMaxShapeKeys of
// them) when it has compiled builders, else null, for a map about to be
// built: it counts how shapes fare, notes a shape met for the first time and
// compiles one met again. With `mayRepeat` the keys are looked at for
// repeats, dropped, when no shape has them.
const Shape* CompiledShape(DecodeWalk* walk, size_t keyBase, size_t valueBase,
                           bool mayRepeat);
// The object of those pairs, whose keys are distinct, property by property
// (or in one call past a fast object's properties).
v8::MaybeLocal<v8::Object> PlainObject(DecodeWalk* walk, size_t keyBase,
                                       size_t valueBase, size_t digitKeys);
// Drops the pairs of repeated keys of walk->keys[keyBase, end) and
// walk->elements[valueBase, end), keeping each key's first; true when there
// were any. Quadratic: for maps of up to a shape's keys.
bool DropRepeats(DecodeWalk* walk, size_t keyBase, size_t valueBase);

// A key of a Map that is a decoded object (an array, a map, a tag's value):
// the `pair`-th of the pairs after the text keys, and its bytes; or so an
// element of a Set.
struct ObjectKey {
  size_t pair;
  const uint8_t* start;
  const uint8_t* end;
  size_t size() const { return static_cast<size_t>(end - start); }
  bool SameBytes(const ObjectKey& other) const {
    return size() == other.size() &&
           std::memcmp(start, other.start, size()) == 0;
  }
  bool operator<(const ObjectKey& other) const {
    if (size() != other.size()) return size() < other.size();
    const int order = std::memcmp(start, other.start, size());
    return order != 0 ? order < 0 : pair < other.pair;
  }
};
// Marks repeated[item.pair] for each of `items` that is the same data item as
// one before it (two encodings of one item have one deterministic
// encoding). Sorts `items`, whose bytes may then be in memory gone once it
// returns: only `repeated` is the caller's to read.
void MarkRepeatedItems(std::vector<ObjectKey>* items,
                       std::vector<bool>* repeated);
// The Map of a map read whole: its text keys read first in walk->keys from
// keyBase (values in walk->elements from valueBase), then the other pairs,
// key then value, in walk->elements from pairBase, those keys that are
// objects in objectKeys (sorted here). The first of repeated keys is kept;
// with keyStarts (where each of the other pairs' keys starts) a repeat is
// refused instead. The pairs are dropped from walk->elements.
v8::MaybeLocal<v8::Value> BuildMap(
    DecodeWalk* walk, size_t keyBase, size_t valueBase, size_t pairBase,
    std::vector<ObjectKey>* objectKeys,
    const std::vector<const uint8_t*>* keyStarts = nullptr);
// Between walks: a full shape table starts afresh once the walks since the
// last check met more maps it had no room for than maps it knew.
void ForgetStaleShapes(ModuleState* state);

}  // namespace addon

#endif  // CBOR_NATIVE_DECODE_OBJECTS_H_
