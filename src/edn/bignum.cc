/*
 * Converts big integers between decimal digits and big-endian bytes by way of 32-bit limbs.
 * Reading digits multiplies the limbs by a power of ten and adds the next group of up to nine
 * digits; writing them divides by a billion until nothing is left, each remainder being a group.
 * Zero is the empty list of limbs.
 */
#include "edn/bignum.h"

namespace edn {

namespace {

constexpr uint32_t kBillion = 1000000000;

// Limbs of 32 bits, the least significant first.
using Limbs = Array<uint32_t>;

// limbs = limbs * factor + add
bool MultiplyAdd(Limbs* limbs, uint32_t factor, uint32_t add) {
  uint64_t carry = add;
  for (size_t i = 0; i < limbs->size(); i++) {
    // Cannot overflow: (2^32 - 1)^2 + (2^32 - 1) is below 2^64, and the carry it leaves fits 32
    // bits again.
    const uint64_t product = uint64_t{(*limbs)[i]} * factor + carry;
    (*limbs)[i] = static_cast<uint32_t>(product);
    carry = product >> 32;
  }
  return carry == 0 || limbs->Push(static_cast<uint32_t>(carry));
}

// limbs = limbs / divisor, returning the remainder; the top limb drops
// when it becomes 0.
uint32_t Divide(Limbs* limbs, uint32_t divisor) {
  uint64_t rest = 0;
  for (size_t i = limbs->size(); i-- > 0;) {
    // rest is below divisor, so the quotient fits one limb.
    const uint64_t part = rest << 32 | (*limbs)[i];
    (*limbs)[i] = static_cast<uint32_t>(part / divisor);
    rest = part % divisor;
  }
  while (!limbs->empty() && limbs->back() == 0) limbs->Pop();
  return static_cast<uint32_t>(rest);
}

}  // namespace

bool DecimalToBytes(const char* digits, size_t n, Buffer* out) {
  Limbs limbs;
  // Nine digits take under 30 bits, so a limb for each group is enough.
  if (limbs.Reserve(n / 9 + 1) == nullptr) return false;
  // The first group takes what is left over, so that the others take nine.
  size_t group = n % 9 == 0 ? 9 : n % 9;
  // 20 digits go as groups of 2, 9 and 9. The step adds the old group before setting it to 9.
  for (size_t i = 0; i < n; i += group, group = 9) {
    uint32_t value = 0, scale = 1;
    for (size_t k = 0; k < group; k++) {
      value = value * 10 + static_cast<uint32_t>(digits[i + k] - '0');
      scale *= 10;
    }
    if (!MultiplyAdd(&limbs, scale, value)) return false;
  }
  bool leading = true;
  for (size_t i = limbs.size(); i-- > 0;) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      const uint8_t byte = static_cast<uint8_t>(limbs[i] >> shift);
      if (leading && byte == 0) continue;
      leading = false;
      if (!out->Push(byte)) return false;
    }
  }
  return true;
}

bool BytesToDecimal(const uint8_t* bytes, size_t n, Buffer* out) {
  Limbs limbs;
  if (limbs.Reserve(n / 4 + 1) == nullptr) return false;
  // Four bytes at a time from the end, the last limb taking what remains: 6 bytes give bytes 2 to
  // 5, then 0 to 1.
  for (size_t end = n; end > 0; end = end >= 4 ? end - 4 : 0) {
    uint32_t limb = 0;
    for (size_t i = end >= 4 ? end - 4 : 0; i < end; i++) {
      limb = limb << 8 | bytes[i];
    }
    // The room reserved above covers this push.
    limbs.Push(limb);
  }
  while (!limbs.empty() && limbs.back() == 0) limbs.Pop();
  // Groups of nine digits, the least significant first.
  Limbs groups;
  while (!limbs.empty()) {
    if (!groups.Push(Divide(&limbs, kBillion))) return false;
  }
  if (groups.empty() && !groups.Push(0)) return false;
  for (size_t i = groups.size(); i-- > 0;) {
    char text[9];
    uint32_t group = groups[i];
    int k = 9;
    do {
      // Filled from the back. Groups below the top one are padded to nine digits: 1000000005 has
      // the groups 5 and 1, written "1" and then "000000005".
      text[--k] = static_cast<char>('0' + group % 10);
      group /= 10;
    } while (group > 0 || (i + 1 < groups.size() && k > 0));
    if (!Append(out, text + k, static_cast<size_t>(9 - k))) return false;
  }
  return true;
}

}  // namespace edn
