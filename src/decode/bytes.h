// Byte strings made in runs by compiled JavaScript, where the engine makes
// them fastest.
#ifndef CBOR_NATIVE_DECODE_BYTES_H_
#define CBOR_NATIVE_DECODE_BYTES_H_

#include <node.h>

#include <cstddef>
#include <cstdint>

#include "decode/walk.h"

namespace addon {

// Byte strings longer than this are made one by one through the API.
constexpr size_t kMaxRunBytes = size_t{1} << 18;

// The codec's Uint8Array for the definite byte string whose head is at `at`
// and whose `length` bytes follow it in the input, no longer than
// kMaxRunBytes. Made with those that come after it in the input, read ahead
// in one run, when it is not one of the run already made. Empty with
// *declined set when the engine's own Uint8Array could not be taken (the
// caller makes it another way), else empty only when the engine threw.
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
