// The numbers of the notation, and its encoding indicators: a literal's
// grammar (decimal, 0x, 0o, 0b, hexadecimal floats, Infinity, NaN; JSON's
// stricter one), its value as an integer of any size or as a float at the
// width an indicator asks for, and the heads an indicator gives.
#ifndef CBOR_NATIVE_EDN_NUMBER_H_
#define CBOR_NATIVE_EDN_NUMBER_H_

#include <cstddef>
#include <cstdint>

#include "cbor/head.h"
#include "edn/buffer.h"
#include "edn/parser.h"

namespace edn {

// An encoding indicator (RFC 8949 section 8.1; _i from the EDN draft).
enum Spec : uint8_t {
  kNoSpec,
  kImmediate,  // _i: the argument in the initial byte
  kWidth0,     // _0 to _3: an argument of 1, 2, 4 or 8 bytes
  kWidth1,
  kWidth2,
  kWidth3,
  kIndefiniteSpec,  // _
};

// "_i", "_0", ... for a message.
const char* SpecName(Spec spec);

// The head of `major` and `argument` that `spec` gives (the shortest for
// kNoSpec): false when the argument does not fit it.
bool HeadFor(cbor::Major major, uint64_t argument, Spec spec, uint8_t* head,
             size_t* length);

constexpr uint64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

// A number's text, taken apart.
struct NumberLiteral {
  enum Kind { kInteger, kFloat, kInfinity, kNaN } kind;
  bool negative;  // a '-' before it
  bool sign;      // a '+' or '-' before it
  int base;       // 10, 16, 8 or 2
  // The digits of the integer part and of the fraction (in the base); the
  // exponent's text (sign and digits: of ten for a decimal, of two for a
  // hexadecimal float), empty without one.
  const uint8_t* integer;
  const uint8_t* integerEnd;
  const uint8_t* fraction;
  const uint8_t* fractionEnd;
  const uint8_t* exponent;
  const uint8_t* exponentEnd;
  size_t digits;  // of the integer part, leading zeros aside
};

// Scans the number at *p (its first character is a digit, a sign or a
// point, or Infinity/NaN in EDN). Returns nullptr with *p past it, or
// what was expected with *p where it was not found.
const char* ScanNumber(const uint8_t** p, const uint8_t* end, Syntax syntax,
                       NumberLiteral* literal);

// An integer literal's value as a CBOR integer: the argument of major type
// 0, or of 1 for a negative one (-1 - value); `big` when that argument
// needs more than 64 bits, its big-endian bytes then in `bytes`. -0 is 0.
struct Integer {
  bool negative;
  bool big;
  bool safe;  // within JavaScript's safe integers, -(2^53 - 1) to 2^53 - 1
  uint64_t value;
  Buffer bytes;
};

// False when memory ran out (out->Fail() has been called).
bool IntegerOf(const NumberLiteral& literal, Integer* integer, Buffer* out);

// A float as it is written: its width (additional information 25 to 27)
// and bits.
struct FloatBits {
  uint8_t info;
  uint64_t bits;
};

// A float literal at the width `spec` asks for (kNoSpec: the shortest that
// holds its binary64 value exactly, as preferred serialization has it):
// nullptr, or why it cannot be (beyond the width's range).
const char* FloatOf(const NumberLiteral& literal, Spec spec, FloatBits* number);

// Writes the float's head and bits at `at` (room for 9 bytes), returning
// how many.
size_t PutFloatBits(const FloatBits& number, uint8_t* at);

// Appends a JSON number as the codec encodes the double JSON.parse reads
// it as: a safe integer as an integer, else the shortest exact float.
// False when memory ran out.
bool PutJsonNumber(const NumberLiteral& literal, Buffer* out);

}  // namespace edn

#endif  // CBOR_NATIVE_EDN_NUMBER_H_
