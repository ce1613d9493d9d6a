// Diagnostic notation to CBOR: RFC 8949 section 8 with its encoding
// indicators, RFC 8610 Appendix G's extensions (h'', b64'', b32'', h32'',
// concatenation, embedded CBOR, comments) and those of the EDN draft (+,
// hexadecimal floats, optional commas, simple(), _i), whatever the writer
// (edn/writer.h) writes included. Without an indicator every item gets its
// preferred serialization; integers of any size, bignums beyond 64 bits.
//
// A mode of its own reads JSON texts as `JSON.parse` and then the codec's
// encode would make them, the same bytes, except that integers outside the
// safe range are written exactly.
#ifndef CBOR_NATIVE_EDN_PARSER_H_
#define CBOR_NATIVE_EDN_PARSER_H_

#include <cstddef>
#include <cstdint>

#include "edn/buffer.h"

namespace edn {

enum class Syntax {
  kEdn,   // diagnostic notation
  kJson,  // a sequence of JSON texts (RFC 8259), one after another
};

struct SyntaxError {
  size_t offset;  // the byte of the text where it was found
  char message[200];
};

enum class Parsed { kOk, kSyntaxError, kNoMemory };

// Parses the whole of text[0, length), UTF-8: zero or more items, whose
// encodings are appended to *out one after another (an RFC 8742 sequence).
// Never reads past the text, and takes time in proportion to it (a decimal
// integer of many digits takes the square of its length: they stop at
// kMaxDecimalDigits). Nested at most kMaxDepth levels.
Parsed Parse(const uint8_t* text, size_t length, Syntax syntax, Buffer* out,
             SyntaxError* error);

// The line and the column of a byte of the text, both counted from 1; the
// column in characters, each byte that is not UTF-8 one.
void Locate(const uint8_t* text, size_t length, size_t offset, size_t* line,
            size_t* column);

}  // namespace edn

#endif  // CBOR_NATIVE_EDN_PARSER_H_
