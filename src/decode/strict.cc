// Strict decoding: the heads the codec's options refuse (indefinite lengths;
// with requireDeterministic, arguments and floats longer than they need to
// be) and the order of map keys. Each refusal names its rule and the
// offending item's offset.
#include "decode/strict.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "cbor/float.h"
#include "cbor/head.h"
#include "decode/walk.h"
#include "engine/codec.h"
#include "engine/messages.h"

namespace addon {

namespace {

// The items of major types 2 to 5, which may have an indefinite length.
const char* Kind(unsigned major) {
  static constexpr const char* kKinds[] = {"byte string", "text string",
                                           "array", "map"};
  return kKinds[major - 2];
}

}  // namespace

// tinycbor has checked that the whole head is in the input.
bool CheckHead(const CborValue* it, DecodeWalk* walk) {
  const uint8_t* head = cbor_value_get_next_byte(it);
  const unsigned major = cbor::MajorOf(head[0]);
  const unsigned info = cbor::InfoOf(head[0]);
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
    if (info == 24 || cbor::IsShortestFloat(info, cbor::ArgumentAt(head))) {
      return true;
    }
    return Refuse(walk, head, kLongFloatReason), false;
  }
  // The argument must need its width: 24 and up one byte, 256 two, and so on.
  if (cbor::HeadLength(cbor::ArgumentAt(head)) == cbor::HeadSize(head[0])) {
    return true;
  }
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
