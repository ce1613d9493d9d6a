// UTF-8 as CBOR text strings hold it (RFC 3629): checked, measured in the
// parts a decoder replaces, and transcoded to UTF-16. One set of rules for
// every walk: shortest forms only, no surrogates, nothing above U+10FFFF.
#ifndef CBOR_NATIVE_CBOR_UTF8_H_
#define CBOR_NATIVE_CBOR_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cbor {

// True when every byte is below 0x80: ASCII text is its own Latin-1 and
// UTF-8, which lets both directions skip transcoding.
inline bool IsAscii(const void* data, size_t length) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    high |= word;
  }
  for (; i < length; i++) high |= bytes[i];
  return (high & 0x8080808080808080ull) == 0;
}

// What the first byte of a character beyond ASCII says: how many bytes
// follow it, and the range of the one right after it, which is where
// overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF
// (F4) are told apart; every later byte is 80 to BF.
struct Utf8Lead {
  uint8_t more;  // 1 to 3
  uint8_t low;
  uint8_t high;
};

// False for a byte that starts no character: 80 to C1 and F5 to FF.
inline bool LeadOf(uint8_t first, Utf8Lead* lead) {
  if (first >= 0xc2 && first <= 0xdf) {
    *lead = {1, 0x80, 0xbf};
  } else if (first >= 0xe0 && first <= 0xef) {
    *lead = {2, static_cast<uint8_t>(first == 0xe0 ? 0xa0 : 0x80),
             static_cast<uint8_t>(first == 0xed ? 0x9f : 0xbf)};
  } else if (first >= 0xf0 && first <= 0xf4) {
    *lead = {3, static_cast<uint8_t>(first == 0xf0 ? 0x90 : 0x80),
             static_cast<uint8_t>(first == 0xf4 ? 0x8f : 0xbf)};
  } else {
    return false;
  }
  return true;
}

// True when bytes[0, length) is well-formed UTF-8.
bool IsUtf8(const uint8_t* bytes, size_t length);
inline bool IsUtf8(const char* bytes, size_t length) {
  return IsUtf8(reinterpret_cast<const uint8_t*>(bytes), length);
}

// The length of the UTF-8 character at p[0, size) (size > 0) with *valid
// set, or else of the longest start of one there, at least one byte: the
// maximal subpart that a decoder replaces with one U+FFFD.
size_t Utf8Part(const uint8_t* p, size_t size, bool* valid);

// UTF-8 to UTF-16 as the engine's own reader does it: each maximal part of
// an ill-formed sequence becomes one U+FFFD. `unit(uint16_t)` gets each
// UTF-16 unit in turn. False when there was such a part.
template <typename Unit>
bool Utf8ToUtf16(const uint8_t* s, size_t length, Unit unit) {
  bool wellFormed = true;
  size_t i = 0;
  while (i < length) {
    const uint8_t c = s[i++];
    if (c < 0x80) {
      unit(c);
      continue;
    }
    // Two and three bytes, well formed, as most text beyond ASCII is: read
    // at once, without the general walk below. E0 (overlong) and ED
    // (surrogates) keep to it, as their second byte has a narrower range.
    if (i + 1 < length && (s[i] & 0xc0) == 0x80) {
      if (c >= 0xc2 && c <= 0xdf) {
        unit(static_cast<uint16_t>((c & 0x1f) << 6 | (s[i] & 0x3f)));
        i++;
        continue;
      }
      if (c > 0xe0 && c <= 0xef && c != 0xed && (s[i + 1] & 0xc0) == 0x80) {
        unit(static_cast<uint16_t>((c & 0x0f) << 12 | (s[i] & 0x3f) << 6 |
                                   (s[i + 1] & 0x3f)));
        i += 2;
        continue;
      }
      // Four bytes, F0 90 (the first above U+FFFF) to F4 8F (the last
      // code point).
      if (c >= 0xf0 && c <= 0xf4 && (c != 0xf0 || s[i] >= 0x90) &&
          (c != 0xf4 || s[i] < 0x90) && i + 2 < length &&
          (s[i + 1] & 0xc0) == 0x80 && (s[i + 2] & 0xc0) == 0x80) {
        const uint32_t code = (c & 0x07u) << 18 | (s[i] & 0x3fu) << 12 |
                              (s[i + 1] & 0x3fu) << 6 | (s[i + 2] & 0x3fu);
        unit(static_cast<uint16_t>(0xd7c0 + (code >> 10)));
        unit(static_cast<uint16_t>(0xdc00 + (code & 0x3ff)));
        i += 3;
        continue;
      }
    }
    // The rest, out of line (it is rare), which keeps the loop's values in
    // registers: E0 and ED, four bytes at the input's end, and every
    // ill-formed part.
    bool valid;
    const size_t part = Utf8Part(s + i - 1, length - i + 1, &valid);
    if (!valid) {
      unit(0xfffd);  // the bytes so far; the next one starts afresh
      wellFormed = false;
      i += part - 1;
      continue;
    }
    uint32_t code = c & (0x7f >> part);
    for (size_t k = 1; k < part; k++) code = code << 6 | (s[i++] & 0x3f);
    if (code >= 0x10000) {
      unit(static_cast<uint16_t>(0xd7c0 + (code >> 10)));
      unit(static_cast<uint16_t>(0xdc00 + (code & 0x3ff)));
    } else {
      unit(static_cast<uint16_t>(code));
    }
  }
  return wellFormed;
}

}  // namespace cbor

#endif  // CBOR_NATIVE_CBOR_UTF8_H_
