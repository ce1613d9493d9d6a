#include "cbor/float.h"

#include <cfloat>

#include "cbor/head.h"

namespace cbor {

// Bits moved into place rather than ldexp, a library call that costs a
// small decode several percent.
double HalfToDouble(uint16_t half) {
  const uint64_t exponent = (half >> 10) & 0x1f;
  const uint64_t fraction = half & 0x3ff;
  double value;
  if (exponent == 0) {
    value = static_cast<double>(fraction) * 0x1p-24;  // exact
  } else if (exponent == 31) {
    value = fraction == 0 ? INFINITY : NAN;
  } else {
    // Rebiased from 15 to 1023; the fraction's 10 bits on top of 52.
    const uint64_t bits = (exponent + 1008) << 52 | fraction << 42;
    std::memcpy(&value, &bits, sizeof value);
  }
  return (half & 0x8000) ? -value : value;
}

bool HalfOf(float number, uint16_t* half) {
  uint32_t bits;
  std::memcpy(&bits, &number, sizeof bits);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
  const int exponent = static_cast<int>((bits >> 23) & 0xff);
  const uint32_t fraction = bits & 0x7fffff;
  if (exponent == 0xff) {  // infinities; no NaN is held exactly
    if (fraction != 0) return false;
    *half = sign | 0x7c00;
    return true;
  }
  if (exponent == 0) {  // zero; binary32 subnormals are far below binary16's
    if (fraction != 0) return false;
    *half = sign;
    return true;
  }
  const int e = exponent - 127;
  if (e > 15 || e < -24) return false;
  if (e >= -14) {  // normal: the 13 low fraction bits must be zero
    if ((fraction & 0x1fff) != 0) return false;
    *half = static_cast<uint16_t>(sign | ((e + 15) << 10) | (fraction >> 13));
    return true;
  }
  // Subnormal: the value is m * 2^-24 with m the significand shifted down.
  const uint32_t significand = 0x800000 | fraction;
  const int shift = -(e + 1);
  if ((significand & ((1u << shift) - 1)) != 0) return false;
  *half = static_cast<uint16_t>(sign | (significand >> shift));
  return true;
}

uint16_t HalfNearest(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const uint16_t sign = static_cast<uint16_t>((bits >> 48) & 0x8000);
  const int exponent = static_cast<int>((bits >> 52) & 0x7ff);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  if (exponent == 0x7ff) return sign | (fraction != 0 ? 0x7e00 : 0x7c00);
  const int e = exponent - 1023;
  if (e > 15) return sign | 0x7c00;
  // The 53-bit significand shifted down to the binary16's last place: 10
  // fraction bits for a normal, 2^-24 for a subnormal. From 2^-26 down
  // (doubles' own subnormals too) it is nearer to 0 than to 2^-24.
  if (exponent == 0 || e < -26) return sign;
  const uint64_t significand = fraction | uint64_t{1} << 52;
  const int shift = e >= -14 ? 42 : 28 - e;
  uint64_t rounded = significand >> shift;
  const uint64_t rest = significand & ((uint64_t{1} << shift) - 1);
  const uint64_t half = uint64_t{1} << (shift - 1);
  if (rest > half || (rest == half && (rounded & 1) != 0)) rounded++;
  // A carry out of the fraction moves into the exponent, as the sum does:
  // 2048 at e is 1024 at e + 1, and a subnormal's 1024 the smallest normal.
  const uint64_t magnitude =
      e >= -14 ? (static_cast<uint64_t>(e + 15) << 10) + rounded - 1024
               : rounded;
  return static_cast<uint16_t>(sign |
                               (magnitude >= 0x7c00 ? 0x7c00 : magnitude));
}

// A NaN's payload fits the narrower width when the bits that width lacks
// are zero: 13 of a binary32's fraction, 29 of a binary64's.
bool IsShortestFloat(uint8_t info, uint64_t bits) {
  if (info == kArgument32) {
    const uint32_t word = static_cast<uint32_t>(bits);
    float single;
    std::memcpy(&single, &word, sizeof single);
    if (std::isnan(single)) return (word & 0x1fff) != 0;
    uint16_t half;
    return !HalfOf(single, &half);
  }
  if (info != kArgument64) return true;
  double number;
  std::memcpy(&number, &bits, sizeof number);
  if (std::isnan(number)) return (bits & 0x1fffffff) != 0;
  // Beyond a float's range the conversion is undefined: no single holds it.
  if (!std::isinf(number) && !(std::fabs(number) <= FLT_MAX)) return true;
  return static_cast<double>(static_cast<float>(number)) != number;
}

uint8_t* PutFloat(uint8_t* at, double number) {
  if (std::isnan(number)) {
    at[0] = kHalf;
    at[1] = 0x7e;
    at[2] = 0x00;
    return at + 3;
  }
  if (std::isinf(number) || std::fabs(number) <= FLT_MAX) {
    const float single = static_cast<float>(number);
    if (static_cast<double>(single) == number) {
      uint16_t half;
      if (HalfOf(single, &half)) {
        at[0] = kHalf;
        half = __builtin_bswap16(half);
        std::memcpy(at + 1, &half, 2);
        return at + 3;
      }
      uint32_t bits;
      std::memcpy(&bits, &single, 4);
      bits = __builtin_bswap32(bits);
      at[0] = kSingle;
      std::memcpy(at + 1, &bits, 4);
      return at + 5;
    }
  }
  return PutDouble(at, number);
}

}  // namespace cbor
