// The renderings: diagnostic notation, JSON and annotated hex, for the
// dumps, diagnose, comment and the command-line tool.
#ifndef CBOR_NATIVE_RENDER_RENDER_H_
#define CBOR_NATIVE_RENDER_RENDER_H_

#include <node.h>
#include <tinycbor/cbor.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "engine/errors.h"

namespace addon {

// diagnose(input) and comment(input): every item rendered, as one string.
void Diagnose(const v8::FunctionCallbackInfo<v8::Value>& info);
void Comment(const v8::FunctionCallbackInfo<v8::Value>& info);
// diagnoseEdn(input, pretty): every item in the diagnostic notation that
// parseDiagnostic reads back (edn/writer.h), as one string; with `pretty`
// true, indented.
void DiagnoseEdn(const v8::FunctionCallbackInfo<v8::Value>& info);
// render(input, kind, write), for the command-line tool: checks and renders
// each item of input in turn, handing the rendering to write(chunk) in
// Uint8Array pieces, so that it may be longer than any string; on a refused
// item what came before it is written, then the refusal thrown. A chunk is
// valid until write() returns: the next one reuses its memory. With a
// fourth argument true (input still coming) an item cut short at the end is
// not refused: render returns the bytes of the items it wrote.
void Render(const v8::FunctionCallbackInfo<v8::Value>& info);
// parseDiagnostic(text) (edn.cc): the CBOR of diagnostic notation, a
// Uint8Array, or a SyntaxError with the line, column and reason.
void ParseDiagnostic(const v8::FunctionCallbackInfo<v8::Value>& info);
// encodeText(bytes, syntax, deterministic) (edn.cc), for the command's
// encode: UTF-8 text of syntax 'edn' or 'json' to CBOR, with
// `deterministic` true rewritten in the core deterministic encoding.
void EncodeText(const v8::FunctionCallbackInfo<v8::Value>& info);

// What a rendering writes for each item.
enum class Notation {
  kDiagnostic,  // tinycbor's diagnostic notation (toText, diagnose)
  kJson,        // tinycbor's JSON, no flags (toJson)
  kComment,     // annotated hex, one line per head (comment)
};

// Renders the items of data[0, length) to `out`, each in diagnostic notation
// or JSON followed by a newline, or as comment lines: only the first item
// when `firstOnly` (the dumps), else each item of the sequence in turn. With a
// null `out` it only checks the items, refusing exactly what rendering them
// would refuse. Returns CborNoError; CborErrorIO or CborErrorOutOfMemory when
// `out` or the renderer failed to write; any other error means the input is
// refused, and *refusal says why and where: malformed, cut short or empty
// input, nesting beyond tinycbor's bound, a text string that is not UTF-8
// (diagnostic notation), or CborErrorJsonObjectKeyNotString for a map key JSON
// cannot hold.
CborError RenderItems(Notation notation, const uint8_t* data, size_t length,
                      bool firstOnly, FILE* out, Refusal* refusal);

// The command's JSON (json.cc): every item of data[0, length) as JSON,
// one per line, or with `pretty` indented two spaces a level as
// JSON.stringify(v, null, 2) does (down to kIndentLevels). With a null `out`
// it only checks that the items are well-formed, which is all it refuses, as
// RenderItems does (its reasons and offsets); else CborNoError, CborErrorIO
// when `out` failed, or CborErrorOutOfMemory. Bignums of more than 64 bits
// are written by the engine's bigint.
CborError RenderJson(v8::Isolate* isolate, const uint8_t* data, size_t length,
                     bool pretty, FILE* out, Refusal* refusal);

// True when RenderItems failed on the input rather than on writing.
inline bool IsRefusal(CborError error) {
  return error != CborNoError && error != CborErrorIO &&
         error != CborErrorOutOfMemory;
}

}  // namespace addon

#endif  // CBOR_NATIVE_RENDER_RENDER_H_
