// Strict decoding: the heads the codec's options refuse (indefinite lengths;
// with requireDeterministic, arguments and floats longer than they need to
// be) and the order of map keys. Each refusal names its rule and the
// offending item's offset.
#include <cfloat>
#include <cmath>

#include "addon.h"

namespace addon {

namespace {

// The items of major types 2 to 5, which may have an indefinite length.
const char* Kind(unsigned major) {
  static constexpr const char* kKinds[] = {"byte string", "text string",
                                           "array", "map"};
  return kKinds[major - 2];
}

uint64_t BigEndianArgument(const uint8_t* bytes, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; i++) value = value << 8 | bytes[i];
  return value;
}

// A single or double float at `head` that a narrower width holds exactly,
// NaNs with their payloads included.
bool FloatFitsNarrower(const uint8_t* head) {
  if ((head[0] & 0x1f) == 26) {
    const uint32_t bits = static_cast<uint32_t>(BigEndianArgument(head + 1, 4));
    float single;
    std::memcpy(&single, &bits, sizeof single);
    if (std::isnan(single)) return (bits & 0x1fff) == 0;
    uint16_t half;
    return HalfOf(single, &half);
  }
  const uint64_t bits = BigEndianArgument(head + 1, 8);
  double number;
  std::memcpy(&number, &bits, sizeof number);
  if (std::isnan(number)) return (bits & 0x1fffffff) == 0;
  // Beyond a float's range the conversion is undefined: no single holds it.
  if (!std::isinf(number) && !(std::fabs(number) <= FLT_MAX)) return false;
  return static_cast<double>(static_cast<float>(number)) == number;
}

}  // namespace

// tinycbor has checked that the whole head is in the input.
bool CheckHead(const CborValue* it, DecodeWalk* walk) {
  const uint8_t* head = cbor_value_get_next_byte(it);
  const unsigned major = head[0] >> 5;
  const unsigned info = head[0] & 0x1f;
  if (info == 31 && major >= 2 && major <= 5) {
    if ((walk->strict & (kRejectIndefinite | kRequireDeterministic)) == 0) {
      return true;
    }
    return Refuse(walk, head, std::string(Kind(major)) + kIndefiniteReason),
           false;
  }
  if ((walk->strict & kRequireDeterministic) == 0 || info < 24 || info > 27) {
    return true;
  }
  if (major == 7) {  // 24: a simple value, whose only form tinycbor checks
    if (info == 24 || info == 25 || !FloatFitsNarrower(head)) return true;
    return Refuse(walk, head, kLongFloatReason), false;
  }
  // The argument must need its width: 24 and up one byte, 256 two, and so on.
  const size_t size = size_t{1} << (info - 24);
  const uint64_t argument = BigEndianArgument(head + 1, size);
  static constexpr uint64_t kNeeds[] = {24, 256, 65536, uint64_t{1} << 32};
  if (argument >= kNeeds[info - 24]) return true;
  const char* reason = major <= 1   ? kLongIntegerReason
                       : major == 6 ? kLongTagReason
                                    : kLongLengthReason;
  return Refuse(walk, head, reason), false;
}

// Bytewise, a shorter key before every longer one it begins (an item's
// encoding never begins another's, so only equal keys compare equal).
bool KeyInOrder(DecodeWalk* walk, KeyOrder* order, const uint8_t* start,
                const uint8_t* end) {
  if (order->start != nullptr) {
    const size_t last = static_cast<size_t>(order->end - order->start);
    const size_t length = static_cast<size_t>(end - start);
    int compared = std::memcmp(order->start, start, std::min(last, length));
    if (compared == 0) compared = last < length ? -1 : last > length;
    if (compared >= 0) {
      return Refuse(walk, start,
                    compared == 0 ? kRepeatedKeyReason : kKeyOrderReason),
             false;
    }
  }
  order->start = start;
  order->end = end;
  return true;
}

}  // namespace addon
