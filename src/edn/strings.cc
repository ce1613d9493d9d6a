/*
 * Turns the content between a literal's quotes into bytes, and the escapes of text into code
 * points. The byte decoders share one loop: Skip steps over blank space and comments, one digit is
 * looked up, and full bytes are pushed to the caller's buffer as they form, so a refusal can leave
 * earlier bytes in it. A refusal is returned as a Decoded that points into the content. Lack of
 * memory does not show there, since the result of a push is not looked at; the buffer's failed()
 * has to be asked. ReadCodePoint stands apart, moving the caller's pointer instead.
 */
#include "edn/strings.h"

#include "cbor/head.h"

namespace edn {

namespace {

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(uint8_t c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Four hex digits at p: their value, or -1.
int32_t FourHex(const uint8_t* p, const uint8_t* end) {
  // Checked first so that p[0] to p[3] stay inside the text. Four digits give at most 0xffff,
  // which cannot be mistaken for the -1 of a failure.
  if (end - p < 4) return -1;
  int32_t value = 0;
  for (int i = 0; i < 4; i++) {
    const int digit = HexValue(p[i]);
    if (digit < 0) return -1;
    value = value << 4 | digit;
  }
  return value;
}

// A non-null `at` is what makes ok() false; `message` stays null, so that the caller words the
// refusal from `expected`.
Decoded Expected(const uint8_t* at, const char* expected) {
  Decoded decoded;
  decoded.at = at;
  decoded.expected = expected;
  return decoded;
}

Decoded Message(const uint8_t* at, const char* message) {
  Decoded decoded;
  decoded.at = at;
  decoded.message = message;
  return decoded;
}

// Skips blank space and comments in a literal's content: '#' to the end of
// its line, and, where '/' is no digit, '/' to '/'. Null when a comment is
// not closed, `*at` then at its start.
const uint8_t* Skip(const uint8_t* p, const uint8_t* end, bool slashes,
                    const uint8_t** at) {
  // Loops because blanks and comments may alternate. A '#' comment stops on its newline, which the
  // next round skips as a blank.
  for (;;) {
    while (p < end && IsBlank(*p)) p++;
    if (p == end) return p;
    if (*p == '#') {
      while (p < end && *p != '\n') p++;
    } else if (*p == '/' && slashes) {
      *at = p;
      // The first p++ steps past the opening '/', which would otherwise be taken for the closing
      // one.
      for (p++; p < end && *p != '/'; p++) {
      }
      if (p == end) return nullptr;
      p++;
    } else {
      return p;
    }
  }
}

// The values of a base64 or base32 alphabet, -1 for the rest.
struct Alphabet {
  int8_t value[256];
};

constexpr Alphabet MakeBase64() {
  Alphabet a{};
  for (int c = 0; c < 256; c++) a.value[c] = -1;
  for (int i = 0; i < 26; i++) {
    a.value['A' + i] = static_cast<int8_t>(i);
    a.value['a' + i] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; i++) a.value['0' + i] = static_cast<int8_t>(52 + i);
  a.value[int{'+'}] = a.value[int{'-'}] =
      62;  // both alphabets: they do not overlap
  a.value[int{'/'}] = a.value[int{'_'}] = 63;
  return a;
}

constexpr Alphabet MakeBase32(bool hex) {
  Alphabet a{};
  for (int c = 0; c < 256; c++) a.value[c] = -1;
  for (int i = 0; i < 32; i++) {
    // With hex, 0 to 9 are the digits and 10 to 31 are 'A' to 'V'; without, 0 to 25 are 'A' to 'Z'
    // and 26 to 31 are '2' to '7'.
    const int c = hex ? (i < 10 ? '0' + i : 'A' + i - 10)
                      : (i < 26 ? 'A' + i : '2' + i - 26);
    a.value[c] = static_cast<int8_t>(i);
    // In ASCII a lower-case letter is 32 above its capital, so both cases decode alike.
    if (c >= 'A' && c <= 'Z') a.value[c + 32] = static_cast<int8_t>(i);
  }
  return a;
}

constexpr Alphabet kBase64 = MakeBase64();
constexpr Alphabet kBase32 = MakeBase32(false);
constexpr Alphabet kBase32Hex = MakeBase32(true);

// Base64 or base32 content: characters of `bits` bits each, what the last
// leaves over zero, and padding with '=' optional (to a group of `group`
// characters). `tails` says which counts of characters a last group may
// have, a bit for each.
Decoded DecodeBase(const uint8_t* p, const uint8_t* end,
                   const Alphabet& alphabet, int bits, int group,
                   unsigned tails, bool slashes, Buffer* out) {
  // `pending` holds the bits read but not yet written, `held` how many. Fewer than 8 remain after
  // each round, so the shift by 5 or 6 cannot overflow.
  uint32_t pending = 0;
  int held = 0;
  size_t characters = 0;
  const uint8_t* last = p;
  const uint8_t* comment = p;
  for (;;) {
    p = Skip(p, end, slashes, &comment);
    if (p == nullptr)
      return Message(comment, "this comment has no closing '/'");
    if (p == end || *p == '=') break;
    const int value = alphabet.value[*p];
    if (value < 0) {
      return Expected(p,
                      bits == 6 ? "a base64 character" : "a base32 character");
    }
    last = p++;
    characters++;
    pending = pending << bits | static_cast<uint32_t>(value);
    held += bits;
    // "QQ" in base64 is 16 and 16: 12 bits, of which the upper 8 go out as 0x41 and 4 zero bits
    // stay. The mask drops what was written.
    if (held >= 8) {
      held -= 8;
      out->Push(static_cast<uint8_t>(pending >> held));
      pending &= (1u << held) - 1;
    }
  }
  // An empty content gives tail 0, which both callers allow, so `last` is at a real character
  // whenever this refuses.
  const size_t tail = characters % group;
  if ((tails >> tail & 1) == 0) {
    return Message(last,
                   "the characters end with a group too short for a "
                   "byte");
  }
  // "QR" would leave a 1 here (R is 17). Refusing it keeps two spellings from standing for the
  // same byte.
  if (pending != 0) {
    return Message(last,
                   "the last character holds bits beyond the last byte "
                   "(they must be zero)");
  }
  size_t pads = 0;
  while (p != end && *p == '=') {
    last = p++;
    pads++;
    p = Skip(p, end, slashes, &comment);
    if (p == nullptr)
      return Message(comment, "this comment has no closing '/'");
  }
  if (p != end) return Expected(p, "'=' or the end of the string");
  // "QQ==" passes as 2 + 2 fills a group of 4, "QQ=" fails with 3. Full groups take no padding,
  // hence the test of `tail`.
  if (pads > 0 && (tail == 0 || (characters + pads) % group != 0)) {
    return Message(last, "the padding does not fill the last group");
  }
  return Decoded();
}

}  // namespace

const char* ReadCodePoint(const uint8_t** at, const uint8_t* end, bool edn,
                          uint32_t* code, bool* whole) {
  const uint8_t* p = *at;
  *whole = false;
  if (edn && p < end && *p == '{') {
    p++;
    while (p < end && *p == '0' && end - p > 1 && p[1] != '}') p++;
    // Leading zeros were skipped and do not count towards the six digits, but the zero right
    // before '}' is kept, so {0} still has a digit.
    uint32_t value = 0;
    int digits = 0;
    for (; p < end && HexValue(*p) >= 0; p++, digits++) {
      // Stopping at a seventh digit also keeps `value` within 24 bits.
      if (digits == 6) {
        *at = p;
        return "'}' (a code point is at most 10FFFF)";
      }
      value = value << 4 | static_cast<uint32_t>(HexValue(*p));
    }
    if (digits == 0) {
      *at = p;
      return "a hexadecimal digit of the code point";
    }
    if (p == end || *p != '}') {
      *at = p;
      return "'}' after the code point";
    }
    // Reported at the first character after '{', skipped zeros included.
    if (value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
      *at = *at + 1;
      return "a code point up to 10FFFF that is not a surrogate";
    }
    *at = p + 1;
    *code = value;
    return nullptr;
  }
  const int32_t unit = FourHex(p, end);
  if (unit < 0) return "four hexadecimal digits after \\u";
  p += 4;
  if (unit >= 0xd800 && unit <= 0xdbff) {
    // Looks ahead without moving p: if no low surrogate follows, the next escape is left unread
    // for the caller. D83D and DE00 give 0x10000 + 0xf400 + 0x200 = 0x1f600.
    const int32_t low =
        end - p >= 6 && p[0] == '\\' && p[1] == 'u' ? FourHex(p + 2, end) : -1;
    if (low >= 0xdc00 && low <= 0xdfff) {
      *at = p + 6;
      *code = 0x10000 + ((static_cast<uint32_t>(unit) - 0xd800) << 10) +
              (static_cast<uint32_t>(low) - 0xdc00);
      return nullptr;
    }
  } else if (unit < 0xdc00 || unit > 0xdfff) {
    *at = p;
    *code = static_cast<uint32_t>(unit);
    return nullptr;
  }
  if (edn) {
    // Ordinary units have returned by now, so the unit is a lone surrogate, and this bound tells
    // high from low.
    if (unit <= 0xdbff) {
      *at = p;  // where the low surrogate should be
      return "\\uDC00 to \\uDFFF after the high surrogate (a lone surrogate "
             "is no character)";
    }
    *at = p - 6;
    *whole = true;
    return "this low surrogate has no high surrogate before it (a lone "
           "surrogate is no character)";
  }
  *at = p;
  *code = kLoneSurrogate;
  return nullptr;
}

Decoded DecodeHex(const uint8_t* p, const uint8_t* end, Buffer* out) {
  // The first digit of a byte that waits for its second, -1 when none does. Blanks and comments
  // may stand between the two.
  int high = -1;
  const uint8_t* first = p;
  const uint8_t* comment = p;
  for (;;) {
    p = Skip(p, end, true, &comment);
    if (p == nullptr)
      return Message(comment, "this comment has no closing '/'");
    if (p == end) break;
    const int digit = HexValue(*p);
    if (digit < 0) {
      // Tested before the general refusal, so that an elision gets an explanation of its own.
      if (end - p >= 3 && p[0] == '.' && p[1] == '.' && p[2] == '.') {
        return Message(p,
                       "an ellipsis stands for bytes left out, which have "
                       "no encoding");
      }
      return Expected(p, "a hexadecimal digit");
    }
    if (high < 0) {
      high = digit;
      first = p;
    } else {
      out->Push(static_cast<uint8_t>(high << 4 | digit));
      high = -1;
    }
    p++;
  }
  if (high >= 0) {
    return Message(first,
                   "this hexadecimal digit has no second one to make "
                   "a byte");
  }
  return Decoded();
}

Decoded DecodeBase64(const uint8_t* p, const uint8_t* end, Buffer* out) {
  // Groups of 4 characters; a last one of 2 or 3. '/' is a digit here.
  return DecodeBase(p, end, kBase64, 6, 4, 1u << 0 | 1u << 2 | 1u << 3, false,
                    out);
}

// Groups of 1, 3 or 6 are left out of the mask: they leave 5, 7 or 6 bits over, at least a whole
// character that adds nothing to a byte.
Decoded DecodeBase32(const uint8_t* p, const uint8_t* end, bool hex,
                     Buffer* out) {
  // Groups of 8; a last one of 2, 4, 5 or 7 (1 to 4 bytes).
  return DecodeBase(p, end, hex ? kBase32Hex : kBase32, 5, 8,
                    1u << 0 | 1u << 2 | 1u << 4 | 1u << 5 | 1u << 7, true, out);
}

Decoded DecodeFloatBits(const uint8_t* p, const uint8_t* end, Buffer* out) {
  uint64_t bits = 0;
  int digits = 0;
  const uint8_t* start = p;
  const uint8_t* comment = p;
  for (;;) {
    p = Skip(p, end, true, &comment);
    if (p == nullptr)
      return Message(comment, "this comment has no closing '/'");
    if (p == end) break;
    const int digit = HexValue(*p);
    if (digit < 0)
      return Expected(p, "a hexadecimal digit of the float's bits");
    // A seventeenth digit would shift the first one out of `bits`.
    if (digits == 16) {
      return Message(p, "a float's bits are 4, 8 or 16 hexadecimal digits");
    }
    bits = bits << 4 | static_cast<uint64_t>(digit);
    digits++;
    p++;
  }
  if (digits != 4 && digits != 8 && digits != 16) {
    return Message(start,
                   "a float's bits are 4, 8 or 16 hexadecimal digits "
                   "(binary16, binary32, binary64)");
  }
  // The number of digits alone picks the width; the value is not converted, so a NaN keeps its
  // payload. Nothing is pushed before this point, so a refusal leaves `out` as it was.
  const uint8_t info = digits == 4   ? cbor::kArgument16
                       : digits == 8 ? cbor::kArgument32
                                     : cbor::kArgument64;
  out->Push(cbor::Initial(cbor::kSimple, info));
  // Most significant byte first, as CBOR has it: for 7e01 the shifts are 8 and 0, giving 7e and 01
  // after the initial byte.
  for (int shift = 4 * digits - 8; shift >= 0; shift -= 8) {
    out->Push(static_cast<uint8_t>(bits >> shift));
  }
  return Decoded();
}

}  // namespace edn
