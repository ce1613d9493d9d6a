// One encode walk: the output it writes into, the containers it is in, and
// how it refuses a value and says where.
#ifndef CBOR_NATIVE_ENCODE_WALK_H_
#define CBOR_NATIVE_ENCODE_WALK_H_

#include <node.h>
#include <tinycbor/cbor.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/codec.h"
#include "engine/limits.h"
#include "engine/state.h"

namespace addon {

// The output bytes of one key, or of one pair, [start, end).
struct KeySpan {
  size_t start;
  size_t end;
};
// A map whose pairs out[start, end) go in the order of `pairs`.
struct Reorder {
  size_t start;
  size_t end;
  std::vector<KeySpan> pairs;
};
// A Tagged whose value the walker is writing: its tag, and where its content
// starts in the output.
struct HandedTag {
  uint64_t number;
  size_t content;
};

}  // namespace addon

// The buffer a walk writes into, grown as it goes; a large result takes it
// as its backing store, a small one a copy.
struct Output {
  std::unique_ptr<uint8_t, decltype(&std::free)> data{nullptr, &std::free};
  size_t size = 0;
  size_t capacity = 0;
};

// A refusal of the encoder's own. It is thrown once the walk has unwound, so
// that the error can say where the value was met.
enum class EncodeFailure {
  kNone,
  kUnsupported,       // a value of a kind with no encoding
  kCircular,          // a container met again inside itself
  kTooDeep,           // more than kMaxDepth containers
  kTagNumber,         // a Tagged whose tag is no tag number
  kSimpleValue,       // a Simple whose value is no simple value
  kDuplicateKey,      // two keys of one map with the same encoding
  kDuplicateElement,  // two elements of one Set with the same encoding
  kTagContent,        // a Tagged whose value decode would refuse for its tag
  kEncoderThrew,      // an encoder hook threw: walk->cause
  kTooLong,           // more bytes than the longest buffer holds
};

// One call's walk. Its state outlives the calls into the add-on that the
// walker makes, so it holds no handles but those of C++ frames on the stack.
struct EncodeWalk {
  v8::Isolate* isolate = nullptr;
  // Set by each call into the add-on that may need it.
  v8::Local<v8::Context> context;
  addon::ModuleState* state = nullptr;
  // Null for encode(): numbers as doubles and only the JSON-shaped kinds.
  const addon::Codec* codec = nullptr;
  // tinycbor writes the codec's tags, bigints, byte strings and simple
  // values through this encoder into `out`, at out.size.
  CborEncoder writer;
  Output out;
  // The containers C++ is walking (a Map's, a Set's, a Tagged's), outermost
  // first: the cycle check and the depth bound for them. The walker keeps
  // those it walks itself. Those past the first kScannedOpen are also found
  // by their identity hash, so a deep walk does not scan them all for every
  // container it enters.
  std::vector<v8::Local<v8::Object>> open;
  std::unordered_multimap<int, size_t> deepOpen;  // hash -> index in open
  std::vector<int> deepHashes;                    // of open[kScannedOpen...]
  // Containers and tags around the value C++ is walking that the walker
  // entered: with open.size() and tags, the depth the bound is checked on.
  unsigned depthBase = 0;
  // Set by the walker's classify call for the object it asks about, and
  // taken by EncodeSpecialObject: a Map or a Tagged whose content needs the
  // walker is then begun here and handed back to it, so that values nested
  // through them take JavaScript's frames alone, not C++'s and an engine
  // entry a level. `handedOpen` counts those open; `handedTags` are theirs.
  bool fromWalker = false;
  unsigned handedOpen = 0;
  std::vector<addon::HandedTag> handedTags;
  // Tags written around the value being walked (a Set's, a Date's, a typed
  // array's, a bignum's) that are no container of their own: they count
  // towards the depth bound as decode counts them.
  unsigned tags = 0;
  EncodeFailure failure = EncodeFailure::kNone;
  const char* what = nullptr;  // kUnsupported: "a symbol", "a function", ...
  std::string reason;          // kTagContent: "tag 1 content is not a number"
  // kEncoderThrew: what the hook threw, and its class's name.
  v8::Global<v8::Value> cause;
  std::string className;
  // Where the failure was met, innermost segment first (".id", "[3]"), and
  // what the path starts with.
  std::vector<std::string> path;
  const char* root = "value";
  // Sorted maps: where the keys and values of the maps being written start,
  // and the maps written out of order, put in order once the walk is done.
  std::vector<size_t> pairs;
  std::vector<addon::Reorder> reorders;
  // The keys that may repeat (see MayRepeat) of the codec's maps of plain
  // objects being written, unsorted.
  std::vector<addon::KeySpan> repeats;
  uintptr_t stackFloor = 0;  // see HasStackRoom
  // Encoders' replacements in a row, the last of which is being written:
  // a level each towards the depth bound until something is written that
  // nests (a container or a tag), so that a class replaced by itself is
  // refused as too deep.
  unsigned replacements = 0;
};

namespace addon {

// Used by both the JSON-shaped walk and the codec's extra kinds.
bool Written(EncodeWalk* walk, CborError err);
bool Refuse(EncodeWalk* walk, EncodeFailure failure,
            const char* what = nullptr);
// The cycle check, the depth bound and the stack check for a container.
bool Enter(EncodeWalk* walk, v8::Local<v8::Object> container);
void Leave(EncodeWalk* walk);
// True when `object` is one of the containers being walked.
bool IsOpen(const EncodeWalk* walk, v8::Local<v8::Value> object);
// The depth bound for a tag that is not a container of its own (a Set's, a
// Date's, a typed array's, a bignum's): decode counts every tag as a level.
bool EnterTag(EncodeWalk* walk);
inline void LeaveTag(EncodeWalk* walk) { walk->tags--; }
// Adds `segment` to the failure's path while the walk unwinds; returns false.
bool At(EncodeWalk* walk, std::string segment);
std::string IndexSegment(size_t index);
// ".name" for an identifier, else ["name"].
std::string KeySegment(v8::Isolate* isolate, v8::Local<v8::String> key);
// Room for `length` more bytes at out.size; false with a RangeError pending.
bool Reserve(EncodeWalk* walk, size_t length);
// The most bytes a result of the walk may have: the codec's are typed
// arrays (2^32 bytes at most on Node 20), encode()'s ArrayBuffers.
inline uint64_t LongestResult(const EncodeWalk* walk) {
  return walk->codec != nullptr ? kMaxTypedArrayBytes : kMaxArrayBufferBytes;
}
// `length` writable bytes ahead of the next head (room for its largest form),
// where an item's content can be put before its head is written and the
// content moved behind it; null with a RangeError pending.
uint8_t* SpareRoom(EncodeWalk* walk, size_t length);
// kNotMine when `object` is encoded as a map of its properties (or, met by
// C++, for the walker to meet again, see EncodeSpecialObject); kEntries and
// kTagged when its head is written and the walker goes on with what
// ModuleState::handed holds.
enum class Handled { kDone, kFailed, kNotMine, kEntries, kTagged };
// Throws the walk's own failure, now that the path to it is known.
void ThrowFailure(const EncodeWalk& walk);
// Makes `walk` write through tinycbor into its buffer.
void InitWriter(EncodeWalk* walk);
// Readies a walk that is done, or abandoned, for the next call.
void ResetWalk(EncodeWalk* walk);
}  // namespace addon

#endif  // CBOR_NATIVE_ENCODE_WALK_H_
