/*
 * Turns the text of a number into the bytes that encode it, in two stages. ScanNumber checks the
 * grammar and leaves a NumberLiteral of pointers into the text, so the text must outlive it; the
 * conversions check no digit again and must be given a literal that scanned without an error. An
 * integer literal then goes through IntegerOf, which yields a 64-bit argument or big-endian bytes,
 * and a float literal through FloatOf, which yields a width and bits for PutFloatBits to write.
 * JSON numbers can skip both and go through PutJsonNumber as doubles. Rounding to binary16 needs
 * extra care, and the Exact helpers serve that case alone.
 */
#include "edn/number.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "cbor/float.h"
#include "edn/bignum.h"

namespace edn {

namespace {

bool IsDigit(uint8_t c, int base) {
  if (base == 16) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
           (c >= 'A' && c <= 'F');
  }
  // Covers bases up to 10 only; hexadecimal has returned above.
  return c >= '0' && c < '0' + base;
}

int DigitValue(uint8_t c) {
  if (c <= '9') return c - '0';
  // Setting bit 0x20 folds 'A' to 'F' onto 'a' to 'f', so 'F' and 'f' both give 15. The character
  // must have passed IsDigit.
  return (c | 0x20) - 'a' + 10;
}

const uint8_t* Digits(const uint8_t* p, const uint8_t* end, int base) {
  while (p < end && IsDigit(*p, base)) p++;
  return p;
}

// The length is compared first so that memcmp cannot read past `end`. Only a prefix is matched:
// what follows the word is left for the caller to check.
bool Starts(const uint8_t* p, const uint8_t* end, const char* word) {
  const size_t n = std::strlen(word);
  return static_cast<size_t>(end - p) >= n && std::memcmp(p, word, n) == 0;
}

// A decimal exponent's value, kept within +-10^9 (far beyond any float's).
int64_t ExponentValue(const uint8_t* p, const uint8_t* end) {
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  int64_t value = 0;
  for (; p < end; p++) {
    // Once the value has reached 10^9 further digits are skipped, so a long exponent cannot
    // overflow; the largest result is 9999999999. An empty range gives 0, the exponent of a
    // literal without one.
    if (value < 1000000000) value = value * 10 + (*p - '0');
  }
  return negative ? -value : value;
}

// The power of the base of the literal's first significant digit (of two,
// for a hexadecimal one): positive for a number of 1 and more. Only its
// sign is used, to tell what a conversion out of range ran out of.
int64_t Magnitude(const NumberLiteral& literal) {
  const int64_t exponent = ExponentValue(literal.exponent, literal.exponentEnd);
  const int64_t scale = literal.base == 16 ? 4 : 1;
  for (const uint8_t* p = literal.integer; p < literal.integerEnd; p++) {
    // "1e400" gives 1 + 400 = 401, so it ran out at the top; "0.001e-400" gives -2 - 400 = -402,
    // so it ran out at the bottom. A hexadecimal digit counts as four powers of two.
    if (*p != '0') return scale * (literal.integerEnd - p) + exponent;
  }
  for (const uint8_t* p = literal.fraction; p < literal.fractionEnd; p++) {
    if (*p != '0') return -scale * (p - literal.fraction) + exponent;
  }
  return 0;
}

// The literal's text without its sign, as std::from_chars takes it.
template <typename Float>
std::errc Convert(const NumberLiteral& literal, Float* value) {
  // Only bases 10 and 16 may come here: octal or binary digits would be read as decimal ones. For
  // base 16 `integer` already points past "0x", which from_chars does not accept.
  const bool hex = literal.base == 16;
  const char* begin = reinterpret_cast<const char*>(literal.integer);
  const char* end = reinterpret_cast<const char*>(
      literal.exponentEnd > literal.integer   ? literal.exponentEnd
      : literal.fractionEnd > literal.integer ? literal.fractionEnd
                                              : literal.integerEnd);
  const auto result = std::from_chars(
      begin, end, *value,
      hex ? std::chars_format::hex : std::chars_format::general);
  // from_chars leaves the value untouched when it is out of range, so it is set here: 1e400
  // becomes infinity and 1e-400 becomes 0. The error code is the same for both, which is why
  // callers also test for infinity.
  if (result.ec == std::errc::result_out_of_range) {
    *value = Magnitude(literal) > 0 ? static_cast<Float>(INFINITY) : 0;
  }
  // Negating last keeps the sign of a zero and of an infinity too.
  if (literal.negative) *value = -*value;
  return result.ec;
}

// ---- the exact value, against a double ---------------------------------

// A number as its significant digits in a base (2 or 10) and the power of
// the base of the first: 1.5 is "15" and 0 in base 10, "11" and 0 in base 2.
struct Exact {
  // Characters '0' to '9' without a terminator; `count` bounds them. A count of 0 stands for zero,
  // and then the exponent means nothing.
  char digits[1100];
  size_t count;
  int64_t exponent;
};

// The exponent belongs to the first digit, so dropping zeros at the end leaves the value as it
// was. A number of zeros only ends with count 0, the form Compare tests for.
void Trim(Exact* exact) {
  while (exact->count > 0 && exact->digits[exact->count - 1] == '0') {
    exact->count--;
  }
}

// The literal's digits, in base 10 or (for a hexadecimal one) base 2; false
// when there are more than Exact holds.
bool ExactOf(const NumberLiteral& literal, Exact* exact) {
  const bool hex = literal.base == 16;
  exact->count = 0;
  exact->exponent = ExponentValue(literal.exponent, literal.exponentEnd);
  bool leading = true;
  // The power of the base that the next digit stands for. It runs on from the integer part into
  // the fraction: in "0.05" the digits have the powers 0, -1 and -2, so the 5 sets the exponent to
  // -2.
  int64_t position = hex ? 4 * (literal.integerEnd - literal.integer) - 1
                         : (literal.integerEnd - literal.integer) - 1;
  const auto add = [&](uint8_t c) {
    const int value = DigitValue(c);
    for (int bit = hex ? 3 : 0; bit >= 0; bit--, position--) {
      const char digit = hex ? static_cast<char>('0' + ((value >> bit) & 1))
                             : static_cast<char>(c);
      // The loop still steps `position` on this path, so skipped zeros count towards the exponent
      // of the first significant digit.
      if (leading && digit == '0') continue;
      if (leading) exact->exponent += position;
      leading = false;
      // Zeros at the end count against the room as well, since Trim runs only after the last
      // digit.
      if (exact->count == sizeof exact->digits) return false;
      exact->digits[exact->count++] = digit;
    }
    return true;
  };
  for (const uint8_t* p = literal.integer; p < literal.integerEnd; p++) {
    if (!add(*p)) return false;
  }
  for (const uint8_t* p = literal.fraction; p < literal.fractionEnd; p++) {
    if (!add(*p)) return false;
  }
  Trim(exact);
  return true;
}

// The digits of a double's magnitude, exact, in the base of `like`.
void ExactOf(double value, bool binary, Exact* exact) {
  // The value must be finite and need at most 41 significant decimal digits. HalfOfLiteral passes
  // a midpoint between two finite halves, a multiple of 2^-25 below 65536: at most 5 digits before
  // the point and 25 after it, so 40 decimals lose nothing.
  char text[64];
  const char* end = binary ? std::to_chars(text, text + sizeof text, value,
                                           std::chars_format::hex)
                                 .ptr
                           : std::to_chars(text, text + sizeof text, value,
                                           std::chars_format::scientific, 40)
                                 .ptr;
  exact->count = 0;
  const char* c = text;
  // Both formats write an exponent for a finite value, so its letter ends the loop.
  for (; *c != 'e' && *c != 'p'; c++) {
    if (*c == '.') continue;
    if (!binary) {
      exact->digits[exact->count++] = *c;
      continue;
    }
    const int digit = DigitValue(static_cast<uint8_t>(*c));
    for (int bit = 3; bit >= 0; bit--) {
      exact->digits[exact->count++] =
          static_cast<char>('0' + ((digit >> bit) & 1));
    }
  }
  exact->exponent = ExponentValue(reinterpret_cast<const uint8_t*>(c + 1),
                                  reinterpret_cast<const uint8_t*>(end));
  if (binary) {
    // "1.8p+0": the first hex digit is 1 (normal) or 0, its bits 0001 or
    // 0000, of which the last is the power 0.
    size_t first = 0;
    while (first < exact->count && exact->digits[first] == '0') first++;
    // For "1.8p+0" the bits are 00011000 and `first` is 3, so the exponent stays 0 and, once
    // trimmed, "11" is left: 1.5 in base 2.
    exact->exponent += 3 - static_cast<int64_t>(first);
    std::memmove(exact->digits, exact->digits + first, exact->count - first);
    exact->count -= first;
  }
  Trim(exact);
}

// -1, 0 or 1 as a < b, for two numbers of the same base.
int Compare(const Exact& a, const Exact& b) {
  // Zero has no first digit, so it must be settled before the exponents are compared.
  if (a.count == 0 || b.count == 0) {
    return a.count == b.count ? 0 : a.count == 0 ? -1 : 1;
  }
  // Both first digits are nonzero, so the greater exponent alone decides.
  if (a.exponent != b.exponent) return a.exponent < b.exponent ? -1 : 1;
  const size_t n = a.count > b.count ? a.count : b.count;
  for (size_t i = 0; i < n; i++) {
    // The shorter number is read as if padded with zeros: "15" is below "1501" at the fourth
    // digit.
    const char x = i < a.count ? a.digits[i] : '0';
    const char y = i < b.count ? b.digits[i] : '0';
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The binary16 nearest the literal's exact value. Rounding to a double
// first and then to a half rounds twice, wrongly only where the double is
// the point halfway between two halves that the text was not: there the
// exact text says which way.
uint16_t HalfOfLiteral(const NumberLiteral& literal, double value) {
  const uint16_t half = cbor::HalfNearest(value);
  const double nearest = cbor::HalfToDouble(half);
  // Either the double is itself a half, or the result is infinite, which FloatOf turns into a
  // refusal.
  if (nearest == value || std::isinf(nearest)) return half;
  const double magnitude = std::fabs(value);
  // Halves of one sign are ordered as their bit patterns are, so one step up or down gives the
  // half on the other side of the value. Stepping down happens only from a nonzero half, so it
  // cannot run into the sign bit.
  const uint16_t other = std::fabs(nearest) < magnitude ? half + 1 : half - 1;
  const double neighbour = cbor::HalfToDouble(other);
  // The sum equals twice the value only at the exact midpoint. For instance 1.00048828125 lies
  // halfway between the halves 1 and 1.0009765625; a text slightly above it can still round to
  // that double, yet must give the upper half.
  if (std::fabs(nearest) + std::fabs(neighbour) != 2 * magnitude) return half;
  // Kept between calls on a thread; ExactOf resets the count and exponent, so nothing carries
  // over.
  static thread_local Exact text, point;
  if (!ExactOf(literal, &text)) return half;
  ExactOf(magnitude, literal.base == 16, &point);
  const int order = Compare(text, point);
  if (order == 0) return half;
  // One step of a double off the midpoint removes the tie, and HalfNearest then goes the right
  // way. The order is that of magnitudes, and value * 2 lies away from zero for either sign, so
  // negative numbers work too.
  return cbor::HalfNearest(order > 0 ? std::nextafter(value, value * 2)
                                     : std::nextafter(value, 0.0));
}

}  // namespace

// The texts are worded to end a message such as "does not fit ...".
const char* SpecName(Spec spec) {
  switch (spec) {
    case kImmediate:
      return "_i (an argument in the initial byte, below 24)";
    case kWidth0:
      return "_0 (an argument of one byte)";
    case kWidth1:
      return "_1 (an argument of two bytes)";
    case kWidth2:
      return "_2 (an argument of four bytes)";
    case kWidth3:
      return "_3 (an argument of eight bytes)";
    case kIndefiniteSpec:
      return "_ (an indefinite length)";
    case kNoSpec:
      break;
  }
  return "no indicator";
}

bool HeadFor(cbor::Major major, uint64_t argument, Spec spec, uint8_t* head,
             size_t* length) {
  if (spec == kNoSpec) {
    *length = static_cast<size_t>(cbor::PutHead(head, major, argument) - head);
    return true;
  }
  if (spec == kImmediate) {
    if (argument >= 24) return false;
    head[0] = cbor::Initial(major, static_cast<uint8_t>(argument));
    *length = 1;
    return true;
  }
  // An indefinite length carries no argument; callers write that head themselves.
  if (spec == kIndefiniteSpec) return false;
  // Relies on kWidth0 to kWidth3 being consecutive in Spec, giving 0 to 3 and so 1, 2, 4 or 8
  // bytes.
  const int width = spec - kWidth0;
  const size_t bytes = size_t{1} << width;
  // Eight bytes hold any argument, and a shift by 64 would be undefined, hence the test of `bytes`
  // first. With _0, 255 passes, while 256 >> 8 is 1 and is refused.
  if (bytes < 8 && argument >> (8 * bytes) != 0) return false;
  head[0] =
      cbor::Initial(major, static_cast<uint8_t>(cbor::kArgument8 + width));
  // Big-endian, padded with zeros when the argument is small: 5 with _1 gives the bytes 0 and 5.
  for (size_t i = 0; i < bytes; i++) {
    head[1 + i] = static_cast<uint8_t>(argument >> (8 * (bytes - 1 - i)));
  }
  *length = 1 + bytes;
  return true;
}

const char* ScanNumber(const uint8_t** at, const uint8_t* end, Syntax syntax,
                       NumberLiteral* literal) {
  const bool edn = syntax == Syntax::kEdn;
  const uint8_t* p = *at;
  *literal = NumberLiteral{};
  literal->base = 10;
  literal->kind = NumberLiteral::kInteger;
  // Moves the caller's position to where the scan stopped, so that a message can say what was
  // found there.
  const auto fail = [&](const char* expected) {
    *at = p;
    return expected;
  };
  if (p < end && (*p == '-' || (edn && *p == '+'))) {
    literal->sign = true;
    literal->negative = *p++ == '-';
  }
  // "Infinity" and "-Infinity" pass. "+Infinity" falls through and fails below for want of a
  // digit, as a signed NaN does.
  if (edn && Starts(p, end, "Infinity") &&
      !(literal->sign && !literal->negative)) {
    literal->kind = NumberLiteral::kInfinity;
    *at = p + 8;
    return nullptr;
  }
  if (edn && !literal->sign && Starts(p, end, "NaN")) {
    literal->kind = NumberLiteral::kNaN;
    *at = p + 3;
    return nullptr;
  }
  const bool zero = p < end && *p == '0';
  // Setting bit 0x20 accepts 0X, 0O and 0B as well.
  const uint8_t prefix = zero && end - p > 1 ? p[1] | 0x20 : 0;
  if (edn && (prefix == 'x' || prefix == 'o' || prefix == 'b')) {
    literal->base = prefix == 'x' ? 16 : prefix == 'o' ? 8 : 2;
    p += 2;
    literal->integer = p;
    p = Digits(p, end, literal->base);
    literal->integerEnd = p;
    // Parts that are absent become empty ranges at the end of the digits, not null pointers, so
    // the conversions can loop over them and compare them.
    literal->fraction = literal->fractionEnd = p;
    literal->exponent = literal->exponentEnd = p;
    if (literal->base == 16 && p < end && (*p == '.' || (*p | 0x20) == 'p')) {
      if (*p == '.') {
        literal->fraction = ++p;
        p = Digits(p, end, 16);
        literal->fractionEnd = p;
      }
      if (literal->integer == literal->integerEnd &&
          literal->fraction == literal->fractionEnd) {
        return fail("a hexadecimal digit");
      }
      // A hexadecimal float needs its exponent: "0x1.8" is refused, "0x1.8p0" is 1.5.
      if (p == end || (*p | 0x20) != 'p') {
        return fail("'p' and the exponent of a hexadecimal float");
      }
      // The range starts at the sign, which ExponentValue reads.
      literal->exponent = ++p;
      if (p < end && (*p == '+' || *p == '-')) p++;
      const uint8_t* digits = p;
      p = Digits(p, end, 10);
      if (p == digits) return fail("a digit of the exponent");
      literal->exponentEnd = p;
      literal->kind = NumberLiteral::kFloat;
      *at = p;
      return nullptr;
    }
    if (literal->integer == literal->integerEnd) {
      return fail(literal->base == 16  ? "a hexadecimal digit"
                  : literal->base == 8 ? "an octal digit"
                                       : "a binary digit");
    }
  } else {
    literal->integer = p;
    p = Digits(p, end, 10);
    literal->integerEnd = p;
    literal->fraction = literal->fractionEnd = p;
    if (!edn) {
      if (literal->integer == p) return fail("a digit");
      // A lone 0 passes; "012" stops at the 1.
      if (*literal->integer == '0' && p - literal->integer > 1) {
        *at = literal->integer + 1;
        return "'.', 'e' or the end of the number (JSON numbers have no "
               "leading zeros)";
      }
    }
    if (p < end && *p == '.') {
      literal->fraction = ++p;
      p = Digits(p, end, 10);
      literal->fractionEnd = p;
      literal->kind = NumberLiteral::kFloat;
      // EDN goes on here: it takes "1." and ".5", and the next check refuses a point without
      // digits.
      if (!edn && p == literal->fraction) return fail("a digit after '.'");
    }
    if (literal->integer == literal->integerEnd &&
        literal->fraction == literal->fractionEnd) {
      return fail("a digit");
    }
    literal->exponent = literal->exponentEnd = p;
    if (p < end && (*p | 0x20) == 'e') {
      literal->exponent = ++p;
      if (p < end && (*p == '+' || *p == '-')) p++;
      const uint8_t* digits = p;
      p = Digits(p, end, 10);
      if (p == digits) return fail("a digit of the exponent");
      literal->exponentEnd = p;
      literal->kind = NumberLiteral::kFloat;
    }
  }
  // "007" has 1 digit and "0" has none. IntegerOf finds its first digit by counting back from
  // integerEnd.
  const uint8_t* first = literal->integer;
  while (first < literal->integerEnd && *first == '0') first++;
  literal->digits = static_cast<size_t>(literal->integerEnd - first);
  *at = p;
  return nullptr;
}

bool IntegerOf(const NumberLiteral& literal, Integer* integer, Buffer* out) {
  integer->negative = literal.negative;
  integer->big = false;
  integer->value = 0;
  integer->bytes.Clear();
  const uint8_t* first = literal.integerEnd - literal.digits;
  const int base = literal.base;
  // Up to 64 bits at once; beyond, the bytes.
  bool fits = true;
  // After an overflow the value is meaningless, and the paths below set it again or leave it
  // unused. 18446744073709551615 still fits; one more overflows in the addition.
  for (const uint8_t* p = first; p < literal.integerEnd && fits; p++) {
    uint64_t shifted;
    if (__builtin_mul_overflow(integer->value, static_cast<uint64_t>(base),
                               &shifted) ||
        __builtin_add_overflow(shifted, static_cast<uint64_t>(DigitValue(*p)),
                               &integer->value)) {
      fits = false;
    }
  }
  if (fits) {
    // Tested on the magnitude, before the step to -1 - n, so the safe range is the same on both
    // sides of zero.
    integer->safe = integer->value <= kMaxSafeInteger;
    if (integer->negative) {
      if (integer->value == 0) {
        integer->negative = false;  // -0 is 0
      } else {
        // Major type 1 holds -1 - n: -1 is stored as 0 and -500 as 499.
        integer->value--;
      }
    }
    return true;
  }
  integer->safe = false;
  Buffer& bytes = integer->bytes;
  if (base == 10 && literal.digits > kMaxDecimalDigits) {
    // `bytes` stays empty here, so a caller must refuse such a literal and not write it;
    // Parser::Number does so before calling.
    integer->big = true;  // its bytes are not made: see kMaxDecimalDigits
    return true;
  }
  if (base == 10) {
    if (!DecimalToBytes(reinterpret_cast<const char*>(first), literal.digits,
                        &bytes)) {
      // Marks the output as failed, which Parser::Run reports as memory running out.
      out->Fail();
      return false;
    }
  } else {
    // Bits from the last digit up, a byte at a time, then turned around.
    const int bits = base == 16 ? 4 : base == 8 ? 3 : 1;
    // Bits not yet written, lowest first. Fewer than 8 remain after each round, so a digit brings
    // them to 11 at most. Three octal digits 777 make 0x1ff: 0xff is pushed and 1 is held.
    uint32_t pending = 0;
    int held = 0;
    for (const uint8_t* p = literal.integerEnd; p > first;) {
      pending |= static_cast<uint32_t>(DigitValue(*--p)) << held;
      held += bits;
      while (held >= 8) {
        bytes.Push(static_cast<uint8_t>(pending));
        pending >>= 8;
        held -= 8;
      }
    }
    // The last bits may be only the zeros that pad the first digit; the zero bytes at the back,
    // the high end for now, are then removed.
    if (held > 0) bytes.Push(static_cast<uint8_t>(pending));
    while (!bytes.empty() && bytes.back() == 0) bytes.Pop();
    if (bytes.failed()) {
      out->Fail();
      return false;
    }
    for (size_t i = 0, j = bytes.size() - 1; i < j; i++, j--) {
      const uint8_t byte = bytes[i];
      bytes[i] = bytes[j];
      bytes[j] = byte;
    }
  }
  // A zero byte turns into 0xff and passes the borrow on; the first nonzero byte ends it. For
  // -2^64 the bytes 01 and eight 00 become 00 and eight ff.
  if (integer->negative) {
    // -1 - n holds n = |value| - 1: borrow from the last byte up.
    for (size_t i = bytes.size(); i-- > 0 && bytes[i]-- == 0;) {
    }
    // The borrow can empty the top byte. It has to go before the size is tested: -2^64 then has 8
    // bytes and fits major type 1 after all, with `big` still false.
    size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) zeros++;
    if (zeros > 0) {
      std::memmove(bytes.data(), bytes.data() + zeros, bytes.size() - zeros);
      bytes.Truncate(bytes.size() - zeros);
    }
    if (bytes.size() <= 8) {  // -2^64 is the last of major type 1
      integer->value = 0;
      for (size_t i = 0; i < bytes.size(); i++) {
        integer->value = integer->value << 8 | bytes[i];
      }
      return true;
    }
  }
  integer->big = true;
  return true;
}

const char* FloatOf(const NumberLiteral& literal, Spec spec,
                    FloatBits* number) {
  // _i, _0 and _ also land on 0 here; Parser::PutFloatSpec refuses them afterwards.
  const int width = spec == kWidth1   ? 1
                    : spec == kWidth2 ? 2
                    : spec == kWidth3 ? 3
                                      : 0;  // 0: the shortest
  if (literal.kind == NumberLiteral::kNaN) {
    // Indexed by `width`. The sign plays no part, as ScanNumber takes NaN only without one.
    static constexpr FloatBits kNaNs[] = {
        {cbor::kArgument16, 0x7e00},
        {cbor::kArgument16, 0x7e00},
        {cbor::kArgument32, 0x7fc00000},
        {cbor::kArgument64, 0x7ff8000000000000}};
    *number = kNaNs[width];
    return nullptr;
  }
  double value;
  if (literal.kind == NumberLiteral::kInfinity) {
    value = literal.negative ? -INFINITY : INFINITY;
  } else if (width == 2) {
    // Converted straight to binary32, since going through a double would round twice.
    float single;
    // Out of range covers both ends: a number too small has become 0 and is accepted, and only an
    // infinite result is refused.
    if (Convert(literal, &single) == std::errc::result_out_of_range &&
        std::isinf(single)) {
      return "the number is beyond a binary32's range (_2: at most "
             "3.4028234663852886e+38)";
    }
    uint32_t bits;
    std::memcpy(&bits, &single, sizeof bits);
    *number = {cbor::kArgument32, bits};
    return nullptr;
  } else if (Convert(literal, &value) == std::errc::result_out_of_range &&
             std::isinf(value)) {
    return "the number is beyond a binary64's range (at most "
           "1.7976931348623157e+308)";
  }
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if (width == 3) {
    *number = {cbor::kArgument64, bits};
  } else if (width == 2) {
    // Only an infinity gets here with this width; other values returned above.
    const float single = static_cast<float>(value);  // infinite: exact
    uint32_t word;
    std::memcpy(&word, &single, sizeof word);
    *number = {cbor::kArgument32, word};
  } else if (width == 1) {
    const uint16_t half = literal.kind == NumberLiteral::kInfinity
                              ? cbor::HalfNearest(value)
                              : HalfOfLiteral(literal, value);
    // A finite number such as 70000 becomes infinite as a half and is refused, while a written
    // Infinity passes.
    if (std::isinf(cbor::HalfToDouble(half)) && !std::isinf(value)) {
      return "the number is beyond a binary16's range (_1: at most 65504)";
    }
    *number = {cbor::kArgument16, half};
  } else {
    uint8_t shortest[cbor::kMaxHead];
    // PutFloat picks the width; reading its head back yields that width and the bits.
    cbor::PutFloat(shortest, value);
    cbor::Head head;
    cbor::ReadHead(shortest, shortest + cbor::kMaxHead, &head);
    *number = {head.info, head.argument};
  }
  return nullptr;
}

size_t PutFloatBits(const FloatBits& number, uint8_t* at) {
  // The info must be 25 to 27, for 2, 4 or 8 bytes; with 26 the function returns 5.
  const size_t bytes = size_t{1} << (number.info - cbor::kArgument8);
  at[0] = cbor::Initial(cbor::kSimple, number.info);
  for (size_t i = 0; i < bytes; i++) {
    at[1 + i] = static_cast<uint8_t>(number.bits >> (8 * (bytes - 1 - i)));
  }
  return 1 + bytes;
}

bool PutJsonNumber(const NumberLiteral& literal, Buffer* out) {
  double value;
  // The error code is not needed: Convert has then set an infinity or a zero, which is what
  // JSON.parse makes of 1e400 or 1e-400.
  Convert(literal, &value);
  // Room for the longest head is reserved, and the size then advances only by what was written.
  uint8_t* at = out->Reserve(cbor::kMaxHead);
  if (at == nullptr) return false;
  out->Advance(static_cast<size_t>(cbor::PutNumber(at, value) - at));
  return true;
}

}  // namespace edn
