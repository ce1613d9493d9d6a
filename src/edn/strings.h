// The contents of string literals: \u escapes, and the byte strings in
// base16 (h''), base64 (b64'', both alphabets), base32 and base32hex
// (b32'', h32''), and the bits of a float (float''), with the blank space
// and comments each allows.
#ifndef CBOR_NATIVE_EDN_STRINGS_H_
#define CBOR_NATIVE_EDN_STRINGS_H_

#include <cstddef>
#include <cstdint>

#include "edn/buffer.h"

namespace edn {

// What JSON makes of a surrogate without its other half: U+FFFD.
constexpr uint32_t kLoneSurrogate = 0xfffd;

// The code point of the escape at *p, just past "\u": XXXX, a pair of
// surrogates XXXX\uXXXX, or (EDN) {X...}. Returns nullptr with *p past it,
// or what was expected with *p where it was not found (*whole: a message
// of its own, about the escape at *p). In JSON a lone surrogate is
// kLoneSurrogate; in EDN it is refused.
const char* ReadCodePoint(const uint8_t** p, const uint8_t* end, bool edn,
                          uint32_t* code, bool* whole);

// A refusal of a literal's content: where, and either what was expected
// there ("expected X, found ...") or, when `expected` is null, a message
// of its own.
struct Decoded {
  const uint8_t* at = nullptr;
  const char* expected = nullptr;
  const char* message = nullptr;
  bool ok() const { return at == nullptr; }
};

// Each appends the bytes that content[0, end) stands for to *out.
Decoded DecodeHex(const uint8_t* content, const uint8_t* end, Buffer* out);
Decoded DecodeBase64(const uint8_t* content, const uint8_t* end, Buffer* out);
Decoded DecodeBase32(const uint8_t* content, const uint8_t* end, bool hex,
                     Buffer* out);
// float'7e01': the hex digits of a binary16, binary32 or binary64, written
// with its head, as it is.
Decoded DecodeFloatBits(const uint8_t* content, const uint8_t* end,
                        Buffer* out);

}  // namespace edn

#endif  // CBOR_NATIVE_EDN_STRINGS_H_
