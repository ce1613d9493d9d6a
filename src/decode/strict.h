// Strict decoding: the heads and key orders the codec's strict options
// refuse.
#ifndef CBOR_NATIVE_DECODE_STRICT_H_
#define CBOR_NATIVE_DECODE_STRICT_H_

#include <tinycbor/cbor.h>

#include <cstdint>

#include "decode/walk.h"

namespace addon {

// For walks with walk->strict set.
// The head of the item at `it`: refused when indefinite (kRejectIndefinite),
// or with a longer argument or float than it needs (kRequireDeterministic).
bool CheckHead(const CborValue* it, DecodeWalk* walk);
// The key at input[start, end) after `order`; refused unless it is greater.
bool KeyInOrder(DecodeWalk* walk, KeyOrder* order, const uint8_t* start,
                const uint8_t* end);

}  // namespace addon

#endif  // CBOR_NATIVE_DECODE_STRICT_H_
