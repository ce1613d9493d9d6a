// One decode walk: the input it reads, the stacks its nesting levels share,
// and how it refuses input and says where.
#ifndef CBOR_NATIVE_DECODE_WALK_H_
#define CBOR_NATIVE_DECODE_WALK_H_

#include <node.h>
#include <tinycbor/cbor.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/codec.h"
#include "engine/errors.h"
#include "engine/limits.h"
#include "engine/state.h"

// A key already set on one of the maps being built. Keys are internalized:
// equal keys are the same string, so they compare by identity, and the hash
// is the engine's own, the same for every byte sequence giving that string.
struct SeenKey {
  v8::Local<v8::String> key;
  uint32_t hash;
};

namespace addon {

// A container whose declared count did not fit in the bytes there were, met
// while decoding input that may go on (see DecodeWalk::unfit). Offsets count
// from the walk's start.
struct Unfit {
  size_t at;        // the container's head
  size_t children;  // its first item
  size_t count;     // items, or pairs of a map
  bool isMap;
};

// Whether `count` items (pairs, of a map) fit in the `left` bytes after a
// container's head: each item takes a byte at least, a pair two.
inline bool Fits(size_t count, bool isMap, size_t left) {
  return count <= (isMap ? left / 2 : left);
}
// The reason for refusing a container that does not fit.
std::string UnfitReason(size_t count, bool isMap, size_t left);

// A map read by the direct reader whose object the array it is an element
// of builds with its others (see WithBatched): its values are left on the
// walk's elements stack in its place.
struct Batched {
  uint32_t slot;    // its index in the array
  uint32_t values;  // as many as its shape's keys
  uint32_t shape;   // in ModuleState::shapes
};
// A byte string made ahead (see MakeBytes): where its head is, from the
// walk's start, its length, and where its bytes were put for the builder.
struct MadeBytes {
  size_t at;
  size_t length;
  size_t place;
};
}  // namespace addon

struct DecodeWalk {
  v8::Isolate* isolate = nullptr;
  v8::Local<v8::Context> context;
  addon::ModuleState* state = nullptr;
  // Null for decode(): numbers, text, arrays and text-keyed maps only.
  const addon::Codec* codec = nullptr;
  const uint8_t* start = nullptr;  // the first input byte: offsets count here
  const uint8_t* end = nullptr;    // one past the last input byte
  unsigned depth = 0;  // containers and tags entered and not yet left
  unsigned maxDepth = addon::kMaxDepth;
  // The codec's kStrictFlags: 0 for a walk that only reads.
  unsigned strict = 0;
  // The codec's data object (see CodecField), when it has tag hooks.
  v8::Local<v8::Object> hooks;
  uintptr_t stackFloor = 0;  // see HasStackRoom
  // Whether definite arrays and maps go to the direct reader (see
  // ReadsDirectly).
  bool direct = false;
  // About how many handles the direct reader's small containers have left
  // in the innermost handle scope open (see ContainerScope).
  size_t looseHandles = 0;
  // Keys read so far that start with a digit: those that are array indices
  // become elements, not properties.
  size_t digitKeys = 0;
  // Set when an engine call failed with its own exception pending, which
  // then reaches the caller instead of ours.
  bool engineThrew = false;
  // A tag hook threw `cause` (engineThrew is set too, with nothing pending):
  // the caller gets an error of ours that says where.
  v8::Global<v8::Value> cause;
  uint64_t causeTag = 0;
  size_t causeOffset = 0;
  // The first refusal of the input: the one the caller is told about.
  bool refused = false;
  addon::Refusal refusal;
  // Stacks shared by the nesting levels, innermost container's part last:
  // elements of the arrays being built, keys of the maps being built, and
  // the hash tables of the large ones.
  std::vector<v8::Local<v8::Value>> elements;
  std::vector<SeenKey> keys;
  std::vector<size_t> slots;
  std::string joined;                   // a string that came in chunks
  std::vector<addon::Batched> batched;  // of the arrays being read
  // Set when more input may follow `end` (the incremental decoder): a
  // container whose count does not fit in the bytes so far is noted here,
  // not refused, and the walk goes on, so that a refusal that no more input
  // could avert is found at once.
  std::vector<addon::Unfit>* unfit = nullptr;
  // The byte strings of the run made last (see MakeBytes), the next one to
  // hand out, and what the run's call gave: the byte string itself for a run
  // of one, else an array of them.
  std::vector<addon::MadeBytes> madeBytes;
  size_t nextMadeBytes = 0;
  v8::Global<v8::Value> madeValues;
};

namespace addon {

// A codec's settings on a walk: its bound, its strict checks, and its tag
// hooks, from `data`, its functions' data object (see CodecField).
void UseCodec(DecodeWalk* walk, const Codec* codec, v8::Local<v8::Object> data);

// Whether a decode walk of `codec` (null for decode()) reads with the direct
// reader: not with strict checks, which live in tinycbor's path, nor while
// tinycborOnly() runs.
inline bool ReadsDirectly(const ModuleState* state, const Codec* codec) {
  return !state->tinycborOnly &&
         (codec == nullptr || (codec->flags & kStrictFlags) == 0);
}

// Held by every decode walk while it runs: with none in progress, shapes
// left stale by earlier walks are forgotten first.
class DecodeInProgress {
 public:
  explicit DecodeInProgress(ModuleState* state);
  ~DecodeInProgress() { state_->decodesInProgress--; }
  DecodeInProgress(const DecodeInProgress&) = delete;
  DecodeInProgress& operator=(const DecodeInProgress&) = delete;

 private:
  ModuleState* state_;
};

// The last key read of a map, for kRequireDeterministic: keys must come in
// ascending bytewise order.
struct KeyOrder {
  const uint8_t* start = nullptr;
  const uint8_t* end = nullptr;
};

// Why a container or tag one level deeper than `maxDepth` is refused.
inline std::string TooDeepReason(unsigned maxDepth) {
  return "nested deeper than " + std::to_string(maxDepth) + " levels";
}

// Records why and where the input is refused, unless something was already
// refused; returns an empty handle for the caller to pass on.
v8::MaybeLocal<v8::Value> Refuse(DecodeWalk* walk, const uint8_t* at,
                                 std::string reason);
v8::MaybeLocal<v8::Value> RefuseParse(DecodeWalk* walk, CborError error,
                                      const CborValue* at);
// An engine call that failed: its exception is the one the caller gets.
v8::MaybeLocal<v8::Value> EngineThrew(DecodeWalk* walk);
bool Done(DecodeWalk* walk, v8::Maybe<bool> result);

// Array::New with an element list, or anything else that makes a fixed
// array of a length taken from the input, aborts the process past the
// engine's fixed-array limit (about 2^27 elements): no exception, nothing to
// catch. Longer arrays are filled one element at a time.
constexpr size_t kMaxListedArray = size_t{1} << 26;
// The array of first[0, length); refused beyond the engine's longest array.
v8::MaybeLocal<v8::Array> NewArray(DecodeWalk* walk, const uint8_t* at,
                                   v8::Local<v8::Value>* first, size_t length);

// Room for `count` more, growing geometrically so that nested containers
// reserving in turn never copy the stack over and over.
template <typename T>
void ReserveMore(std::vector<T>* stack, size_t count) {
  const size_t needed = stack->size() + count;
  if (needed > stack->capacity())
    stack->reserve(std::max(needed, 2 * stack->capacity()));
}

}  // namespace addon

#endif  // CBOR_NATIVE_DECODE_WALK_H_
