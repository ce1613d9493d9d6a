// Text strings and map keys made from the input's UTF-8.
#ifndef CBOR_NATIVE_DECODE_STRINGS_H_
#define CBOR_NATIVE_DECODE_STRINGS_H_

#include <node.h>

#include <cstddef>
#include <cstdint>

#include "decode/walk.h"

namespace addon {

// The text at `at`, of bytes[0, length): refused when the codec meets
// invalid UTF-8 or it is longer than the engine's longest string.
v8::MaybeLocal<v8::String> NewString(DecodeWalk* walk, const uint8_t* at,
                                     const char* bytes, size_t length,
                                     v8::NewStringType type);
// The same, for text no longer than String::kMaxLength, refusing nothing:
// `ascii` says whether it is ASCII, and for the codec, when its UTF-8 is
// not well formed, nothing is made and *wellFormed is false.
v8::MaybeLocal<v8::String> MakeString(DecodeWalk* walk, const char* bytes,
                                      size_t length, v8::NewStringType type,
                                      bool ascii, bool* wellFormed);
// The map key at `at`, whose bytes bytes[0, length) are already read,
// internalized, and its hash; *shapeable is cleared for a key too long for a
// shape. A key missed is remembered for the next time unless `remember` is
// false (the keys of a map with more of them than the table holds).
bool KeyOf(DecodeWalk* walk, const uint8_t* at, const char* bytes,
           size_t length, v8::Local<v8::String>* key, uint32_t* hash,
           bool* shapeable, bool remember = true);

}  // namespace addon

#endif  // CBOR_NATIVE_DECODE_STRINGS_H_
