// CBOR's floats (RFC 8949 section 3.3): binary16 and binary32 to and from a
// double, a float head's value, and the shortest form that holds a number
// exactly, for writing it and for telling whether a float read was so
// written.
#ifndef CBOR_NATIVE_CBOR_FLOAT_H_
#define CBOR_NATIVE_CBOR_FLOAT_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cbor/head.h"

namespace cbor {

// A binary16's value.
double HalfToDouble(uint16_t half);

// The value of a float head's argument: additional information 25 (binary16),
// 26 (binary32) or 27 (binary64), and its bits.
inline double FloatValue(uint8_t info, uint64_t bits) {
  if (info == kArgument16) return HalfToDouble(static_cast<uint16_t>(bits));
  if (info == kArgument32) {
    float single;
    const uint32_t word = static_cast<uint32_t>(bits);
    std::memcpy(&single, &word, sizeof single);
    return single;
  }
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The double of the binary64 item at at[0, 9) (at[0] is kDouble).
inline double DoubleAt(const uint8_t* at) {
  const uint64_t bits = BigEndian(at + 1, 8);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The binary16 that holds `number` exactly, when one does (never for NaN).
bool HalfOf(float number, uint16_t* half);

// The binary16 nearest to `value`, ties to the even one: an infinity from
// 65520 on, a NaN the quiet NaN of its sign. What a number written for a
// binary16 is rounded to.
uint16_t HalfNearest(double value);

// False when a narrower float holds the value of the float head with
// additional information `info` (25 to 27) and argument `bits` exactly,
// a NaN's payload included: what a float in its shortest form never is.
bool IsShortestFloat(uint8_t info, uint64_t bits);

// Writes the shortest of binary16, binary32 and binary64 that holds `number`
// exactly at `at`, NaN as f97e00, returning where it ends; room for
// kMaxHead bytes is the caller's.
uint8_t* PutFloat(uint8_t* at, double number);

// Writes `number` as a binary64, whatever it holds. Room for kMaxHead bytes
// is the caller's.
inline uint8_t* PutDouble(uint8_t* at, double number) {
  uint64_t bits;
  std::memcpy(&bits, &number, sizeof bits);
  bits = __builtin_bswap64(bits);
  at[0] = kDouble;
  std::memcpy(at + 1, &bits, sizeof bits);
  return at + 9;
}

// Writes a JavaScript number in its shortest exact form: an integer head
// when it is a safe integer (not -0), else PutFloat's. Inline, as encoders
// call it for every number. Room for kMaxHead bytes is the caller's.
inline uint8_t* PutNumber(uint8_t* at, double number) {
  constexpr double kMaxSafeInteger = 9007199254740991.0;  // 2^53 - 1
  if (number >= -kMaxSafeInteger && number <= kMaxSafeInteger) {
    const int64_t integer = static_cast<int64_t>(number);
    if (static_cast<double>(integer) == number &&
        !(integer == 0 && std::signbit(number))) {
      return integer >= 0
                 ? PutHead(at, kUnsigned, static_cast<uint64_t>(integer))
                 : PutHead(at, kNegative, static_cast<uint64_t>(-1 - integer));
    }
  }
  // A double with any of its 29 lowest fraction bits set has more
  // significant bits than a float holds: most fractions are such.
  uint64_t bits;
  std::memcpy(&bits, &number, sizeof bits);
  if ((bits & 0x1fffffff) != 0 && number == number)
    return PutDouble(at, number);
  return PutFloat(at, number);
}

}  // namespace cbor

#endif  // CBOR_NATIVE_CBOR_FLOAT_H_
