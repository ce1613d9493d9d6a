// Throwing: the TypeError and RangeError of a message, and the refusal of
// CBOR input with where and why.
#ifndef CBOR_NATIVE_ENGINE_ERRORS_H_
#define CBOR_NATIVE_ENGINE_ERRORS_H_

#include <node.h>
#include <tinycbor/cbor.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace addon {

void ThrowTypeError(v8::Isolate* isolate, const char* message);
void ThrowRangeError(v8::Isolate* isolate, const char* message);

// Why a CBOR input was refused, and where: the byte offset of the refused
// item, or of the missing byte when the input ends too soon.
struct Refusal {
  static constexpr size_t kNoItem = SIZE_MAX;

  std::string reason;  // short, lower case: "unexpected end of data"
  size_t offset = 0;
  // The input ended inside the item: more bytes might still complete it.
  bool endOfData = false;
  // Where the top-level item the refused place is in began, for a reader of
  // a sequence who trims a damaged tail back to the last whole item; the
  // error's `itemOffset`. kNoItem where a call reads one item only.
  size_t itemStart = kNoItem;
};

// The refusal for a tinycbor parse error met by an iterator at `at`, one of
// data[0, length] (tinycbor reports an end of data wherever it notices it).
Refusal ParseRefusal(CborError error, const uint8_t* data, size_t length,
                     const uint8_t* at);

// Throws a TypeError for refused input carrying `offset` and `reason`
// properties, and `itemOffset` when the refusal has an itemStart. The message
// is `message` when given (the four original functions keep theirs), else
// "Invalid CBOR at byte <offset>: <reason>".
void ThrowRefusal(v8::Isolate* isolate, const char* message,
                  const Refusal& refusal);
// The error ThrowRefusal throws, not yet thrown.
v8::MaybeLocal<v8::Object> NewRefusal(v8::Isolate* isolate, const char* message,
                                      const Refusal& refusal);

}  // namespace addon

#endif  // CBOR_NATIVE_ENGINE_ERRORS_H_
