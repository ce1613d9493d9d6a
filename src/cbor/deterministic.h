// An item's deterministic encoding (RFC 8949 section 4.2.1): every head as
// short as its argument allows, definite lengths (a string's chunks joined
// into one), each float in the narrowest width that holds it exactly (a
// NaN's payload included), and a map's pairs in the bytewise order of their
// keys' deterministic encodings. Two encodings of one data item have the
// same deterministic encoding, which is how a decoder tells that two map
// keys or two elements of a set are the same item however each was written.
#ifndef CBOR_NATIVE_CBOR_DETERMINISTIC_H_
#define CBOR_NATIVE_CBOR_DETERMINISTIC_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace cbor {

// Deeper nesting than a decoder reads: refused by both functions below.
constexpr unsigned kMaxDeterministicDepth = 1024;

// True when [at, end) is exactly one well-formed item that is its own
// deterministic encoding. Reads the bytes once, allocating nothing: what a
// reader asks first, as most items are already so written.
bool IsDeterministic(const uint8_t* at, const uint8_t* end);

// Appends the deterministic encoding of the one item [at, end) to *out;
// false (with *out holding part of it) when the bytes are not exactly one
// well-formed item.
bool AppendDeterministic(const uint8_t* at, const uint8_t* end,
                         std::string* out);

}  // namespace cbor

#endif  // CBOR_NATIVE_CBOR_DETERMINISTIC_H_
