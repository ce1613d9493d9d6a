// CBOR rewritten in RFC 8949's core deterministic encoding (section
// 4.2.1), for the command's `encode --deterministic`: preferred
// serialization (the shortest heads; each float in the shortest width that
// holds its value, every NaN as f97e00 as section 4.2.2 suggests; bignums
// without leading zeros, and as integers where 64 bits hold them), definite
// lengths only (chunks joined), and each map's keys in the bytewise order
// of their encodings.
#ifndef CBOR_NATIVE_EDN_DETERMINISTIC_H_
#define CBOR_NATIVE_EDN_DETERMINISTIC_H_

#include <cstddef>
#include <cstdint>

#include "edn/buffer.h"
#include "edn/writer.h"

namespace edn {

// Appends the deterministic encoding of each item of data[0, length) (a
// sequence of well-formed items, nested at most kMaxDepth levels) to *out.
// kRefused with *refusal when a map has a key twice, which no
// deterministic encoding holds (the offset is the second key's); kNoMemory
// when the output could not grow.
Status Deterministic(const uint8_t* data, size_t length, Buffer* out,
                     Refusal* refusal);

}  // namespace edn

#endif  // CBOR_NATIVE_EDN_DETERMINISTIC_H_
