/*
 * Both functions let LeadOf fix how many bytes follow and the second byte's range; one judges a
 * whole string, the other measures one character or its broken start.
 */
#include "cbor/utf8.h"

namespace cbor {

bool IsUtf8(const uint8_t* s, size_t length) {
  size_t i = 0;
  while (i < length) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    Utf8Lead lead;
    // Also keeps the reads below inside the input; i < length, so the subtraction cannot wrap.
    if (!LeadOf(c, &lead) || length - i <= lead.more) return false;
    if (s[i + 1] < lead.low || s[i + 1] > lead.high) return false;
    for (size_t k = 2; k <= lead.more; k++) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
    }
    i += lead.more + 1;
  }
  return true;
}

size_t Utf8Part(const uint8_t* p, size_t size, bool* valid) {
  *valid = false;
  const uint8_t first = p[0];
  if (first < 0x80) {
    *valid = true;
    return 1;
  }
  Utf8Lead lead;
  if (!LeadOf(first, &lead)) return 1;
  uint8_t low = lead.low, high = lead.high;
  for (size_t k = 1; k <= lead.more; k++) {
    // The offending byte is not counted: E2 82 41 gives 2, leaving 41 to be read afresh.
    if (k == size || p[k] < low || p[k] > high) return k;
    low = 0x80, high = 0xbf;
  }
  *valid = true;
  return size_t{lead.more} + 1;
}

}  // namespace cbor
