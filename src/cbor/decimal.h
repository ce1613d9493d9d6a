// The shortest decimal of a float at its width: the fewest significant
// digits that read back, rounded to nearest, as the same binary64 or
// binary32. Writers of numbers as text put the point and the exponent where
// their notation wants them.
#ifndef CBOR_NATIVE_CBOR_DECIMAL_H_
#define CBOR_NATIVE_CBOR_DECIMAL_H_

namespace cbor {

struct Decimal {
  char digits[17];  // the significant digits, the first never '0'
  int count;        // 1 to 17 for a binary64, 1 to 9 for a binary32
  int exponent;     // the value is digits[0].digits[1...] times 10^exponent
};

// For a finite value other than zero; the digits are its magnitude's.
Decimal ShortestDecimal(double value);
Decimal ShortestDecimal(float value);

}  // namespace cbor

#endif  // CBOR_NATIVE_CBOR_DECIMAL_H_
