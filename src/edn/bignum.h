// Integers beyond 64 bits both ways: as RFC 8949's bignums hold them (the
// magnitude's bytes, big-endian) and as text writes them (decimal digits).
// Both conversions take time in the square of the length, so the notation
// bounds the lengths it converts: beyond them it writes and reads the tag.
#ifndef CBOR_NATIVE_EDN_BIGNUM_H_
#define CBOR_NATIVE_EDN_BIGNUM_H_

#include <cstddef>
#include <cstdint>

#include "edn/buffer.h"

namespace edn {

// The longest decimal integer read (leading zeros aside): 10,000 digits,
// a few milliseconds of conversion at most.
constexpr size_t kMaxDecimalDigits = 10000;
// The longest bignum written in decimal: 4096 bytes, up to 9,865 digits,
// which reads back within the bound above.
constexpr size_t kMaxDecimalBytes = 4096;

// Appends the big-endian bytes of the number digits[0, n) ('0' to '9', the
// first not '0'; n at most kMaxDecimalDigits) to *out, with no leading
// zero byte. False when memory ran out.
bool DecimalToBytes(const char* digits, size_t n, Buffer* out);

// Appends the decimal digits of the big-endian number bytes[0, n) (n >= 1,
// the first byte not 0) to *out. False when memory ran out.
bool BytesToDecimal(const uint8_t* bytes, size_t n, Buffer* out);

}  // namespace edn

#endif  // CBOR_NATIVE_EDN_BIGNUM_H_
