// Byte strings made in runs by compiled JavaScript, where the engine makes
// them fastest.
#ifndef CBOR_NATIVE_DECODE_BYTES_H_
#define CBOR_NATIVE_DECODE_BYTES_H_

#include <node.h>

#include <cstddef>
#include <cstdint>

#include "decode/walk.h"
#include "engine/state.h"

namespace addon {

// Up to this many bytes a byte string is made on the engine's heap.
constexpr size_t kOnHeapBytes = 64;
// Longer byte strings, up to this many bytes, share an 8 KiB buffer of the
// call's, as Node's own small Buffers share its pool: only where the engine
// refuses to detach that buffer (ModuleState::pooling), so that no transfer
// of one can empty another, and keeping one keeps at most 8 KiB alive.
constexpr size_t kMaxSharedBytes = 4 * 1024;

// Whether a byte string of `length` bytes is made in a run; else it is made
// one by one through the API.
inline bool MadeInRuns(const ModuleState* state, size_t length) {
  return length <= kOnHeapBytes ||
         (state->pooling && length <= kMaxSharedBytes);
}

// The codec's Uint8Array for the definite byte string whose head is at `at`
// and whose `length` bytes follow it in the input. Made with those that come
// after it in the input, read ahead in one run, when it is not one of the run
// already made. For lengths MadeInRuns takes. Empty with *declined set when the
// engine's own Uint8Array could not be taken (the caller makes it another way),
// else empty only when the engine threw.
v8::MaybeLocal<v8::Value> MakeBytes(DecodeWalk* walk, const uint8_t* at,
                                    size_t length, bool* declined);

// Forgets the byte strings made ahead: JavaScript ran (a tag hook), which
// may have written to the input since they were read.
inline void ForgetMadeBytes(DecodeWalk* walk) {
  walk->madeBytes.clear();
  walk->nextMadeBytes = 0;
}

// The builder, compiled: see src/js/decode_bytes.js.
bool InitBytes(v8::Local<v8::Context> context, ModuleState* state);

}  // namespace addon

#endif  // CBOR_NATIVE_DECODE_BYTES_H_
