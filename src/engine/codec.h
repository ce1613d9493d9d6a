// A codec: what createCodec() was asked for, its hooks, and the internal
// fields of the data object its functions share.
#ifndef CBOR_NATIVE_ENGINE_CODEC_H_
#define CBOR_NATIVE_ENGINE_CODEC_H_

#include <node.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/compat.h"

namespace addon {

// What createCodec() was asked for.
enum CodecFlags : unsigned {
  kDeterministic = 1,          // sorted map keys and Set elements
  kUseMaps = 2,                // every map decodes as a Map
  kRejectDuplicateKeys = 4,    // decode refuses a repeated map key
  kRejectIndefinite = 8,       // decode refuses indefinite lengths
  kRequireDeterministic = 16,  // decode refuses what kDeterministic would
                               // not write (implies the two above)
  kCodecFlags = 32,
};
// The checks decode makes item by item on top of reading them: a reader that
// takes items straight from the bytes leaves a walk with any of them set to
// the item-by-item path.
constexpr unsigned kStrictFlags =
    kRejectDuplicateKeys | kRejectIndefinite | kRequireDeterministic;

// The internal fields of a codec's data object, which its three functions
// share: the Codec, and the hooks, which stay in the engine's heap so that a
// hook holding the codec is collected with it.
enum CodecField : int {
  kCodecPointer,       // an External of the Codec
  kTagFunctions,       // Array: the hook of Codec::tagHooks[i]
  kEncoderPrototypes,  // Array: the prototype of Codec::encoderHashes[i]
  kEncoderFunctions,   // Array: its encoder
  kEncoderNames,       // Array: its class's name, for messages
  kCodecFields,
};

struct ModuleState;
struct Codec {
  ModuleState* state;
  unsigned flags;
  unsigned maxDepth;  // decode's bound on nesting, 1 to kMaxDepth
  // Tag numbers that have a hook, in ascending order.
  std::vector<uint64_t> tagHooks;
  // The identity hashes of the prototypes of classes that have an encoder.
  std::vector<int> encoderHashes;
  // Weak: the codec is freed once its functions' data object is collected,
  // or with the environment. The walker's encode functions hold it.
  v8::Global<v8::Object> data;
  // Where ModuleState::codecIds has it, for the walker to name it by.
  int32_t id = -1;
  // The index of `tag`'s hook, or -1.
  int TagHook(uint64_t tag) const {
    if (tagHooks.empty()) return -1;
    auto found = std::lower_bound(tagHooks.begin(), tagHooks.end(), tag);
    return found != tagHooks.end() && *found == tag
               ? static_cast<int>(found - tagHooks.begin())
               : -1;
  }
};

// The Codec of a codec function's data object.
inline const Codec* CodecOf(v8::Local<v8::Object> data) {
  return compat::ExternalPointer<const Codec>(
      data->GetInternalField(kCodecPointer).As<v8::Value>());
}

}  // namespace addon

#endif  // CBOR_NATIVE_ENGINE_CODEC_H_
