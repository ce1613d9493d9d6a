/*
 * Splits the shortest scientific text of a float's magnitude into digits and a power of ten,
 * leaving the sign out; each overload formats at its own width, so 0.1f gives the single digit 1.
 */
#include "cbor/decimal.h"

#include <charconv>
#include <cmath>

namespace cbor {

namespace {

// std::to_chars' shortest scientific form, "d.ddde±x", taken apart.
template <typename Float>
Decimal FromScientific(Float magnitude) {
  char text[32];
  const char* end = std::to_chars(text, text + sizeof text, magnitude,
                                  std::chars_format::scientific)
                        .ptr;
  Decimal decimal{};
  const char* c = text;
  for (; *c != 'e'; c++) {
    if (*c != '.') decimal.digits[decimal.count++] = *c;
  }
  c++;
  const bool negative = *c == '-';
  // Starts past the exponent's sign, since from_chars accepts no '+'.
  std::from_chars(c + 1, end, decimal.exponent);
  if (negative) decimal.exponent = -decimal.exponent;
  return decimal;
}

}  // namespace

Decimal ShortestDecimal(double value) {
  return FromScientific(std::fabs(value));
}

Decimal ShortestDecimal(float value) {
  return FromScientific(std::fabs(value));
}

}  // namespace cbor
