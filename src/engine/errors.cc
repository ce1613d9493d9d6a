/*
 * Turns failures into JavaScript exceptions. ParseRefusal maps a tinycbor error code and the
 * position where it arose to a Refusal, rereading the input byte there to choose a more exact
 * reason than the code alone gives. NewRefusal makes such a record into a TypeError object with
 * its place and reason as properties, and ThrowRefusal raises that object. Throwing leaves the
 * exception pending while the C++ code runs on, so callers have to return to JavaScript
 * afterwards.
 */
#include "engine/errors.h"

#include <string>

#include "cbor/head.h"

using v8::Context;
using v8::Exception;
using v8::Isolate;
using v8::Local;
using v8::MaybeLocal;
using v8::Object;
using v8::String;

namespace addon {

// `message` must be NUL-terminated, and ToLocalChecked ends the process if V8 cannot make a string
// of it.
void ThrowTypeError(Isolate* isolate, const char* message) {
  isolate->ThrowException(Exception::TypeError(
      String::NewFromUtf8(isolate, message).ToLocalChecked()));
}

void ThrowRangeError(Isolate* isolate, const char* message) {
  isolate->ThrowException(Exception::RangeError(
      String::NewFromUtf8(isolate, message).ToLocalChecked()));
}

Refusal ParseRefusal(CborError error, const uint8_t* data, size_t length,
                     const uint8_t* at) {
  // A null `at`, or one outside the input, counts as the end. `at` equal to data + length is
  // allowed and gives `length` too, so `offset` never exceeds it.
  size_t offset = at != nullptr && at >= data && at <= data + length
                      ? static_cast<size_t>(at - data)
                      : length;
  // Past the end there is no head: it reads as a break would.
  const int head = offset < length ? data[offset] : -1;
  // -1 turns into 0xff here, which is why tests below look at `head` itself as well.
  const uint8_t initial = static_cast<uint8_t>(head);
  switch (error) {
    case CborErrorUnexpectedEOF:
    case CborErrorAdvancePastEOF:
      // The place is the missing byte, not the head of the item, so `at` plays no part.
      return {"unexpected end of data", length, true};
    case CborErrorUnexpectedBreak:
      return {"unexpected break", offset};
    case CborErrorIllegalNumber:  // 1c-1e, 1f and the like
    case CborErrorUnknownType:    // fc-fe
    case CborErrorIllegalType: {  // a bad chunk of an indefinite string
      const int info = cbor::InfoOf(initial);
      const int major = cbor::MajorOf(initial);
      // The low five bits of a head are its additional information: 0x1c is major type 0 with
      // information 28 and is refused here, while 0x1f has 31 and goes on to the next test.
      if (head >= 0 && info >= 28 && info <= 30) {
        return {"unexpected additional information " + std::to_string(info),
                offset};
      }
      // Indefinite lengths exist for major types 2 to 5 only, and a break
      // alone is major type 7's.
      if (head >= 0 && info == 31 && (major < 2 || major == 6)) {
        return {"indefinite length is not allowed for major type " +
                    std::to_string(major),
                offset};
      }
      if (head == cbor::kBreak) return {"unexpected break", offset};
      if (error != CborErrorIllegalType && info != 31) {
        return {"not well-formed", offset};
      }
      return {
          "a chunk of an indefinite-length string is not a definite "
          "string of the same type",
          offset};
    }
    case CborErrorIllegalSimpleType:
      // The value is in the byte after the head: f8 10 gives 16. The bound keeps the read inside
      // input that ends at the head.
      return {"simple value " +
                  std::to_string(offset + 1 < length ? data[offset + 1] : 0) +
                  " is not well-formed in two bytes",
              offset};
    case CborErrorDataTooLarge:  // tinycbor counts items in 32 bits
      // One error code covers both cases, so the major type of the head decides whether a count or
      // a length was meant.
      return {head >= 0 && (cbor::MajorOf(initial) == cbor::kArray ||
                            cbor::MajorOf(initial) == cbor::kMap)
                  ? "array or map count too large"
                  : "length too large",
              offset};
    case CborErrorNestingTooDeep:
      return {"nested too deeply", offset};
    case CborErrorInvalidUtf8TextString:
      return {"text string is not valid UTF-8", offset};
    case CborErrorOutOfMemory:
      return {"out of memory", offset};
    default:
      return {cbor_error_string(error), offset};
  }
}

MaybeLocal<Object> NewRefusal(Isolate* isolate, const char* message,
                              const Refusal& refusal) {
  // Without a message, offset 3 and the reason "unexpected break" give "Invalid CBOR at byte 3:
  // unexpected break".
  std::string text = message != nullptr ? std::string(message)
                                        : "Invalid CBOR at byte " +
                                              std::to_string(refusal.offset) +
                                              ": " + refusal.reason;
  Local<Context> context = isolate->GetCurrentContext();
  Local<String> messageString;
  Local<String> reason;
  if (!String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal,
                           static_cast<int>(text.size()))
           .ToLocal(&messageString) ||
      !String::NewFromUtf8(isolate, refusal.reason.data(),
                           v8::NewStringType::kNormal,
                           static_cast<int>(refusal.reason.size()))
           .ToLocal(&reason)) {
    return {};
  }
  Local<Object> error = Exception::TypeError(messageString).As<Object>();
  // Own data properties: no setter on Error.prototype runs.
  if (error
          ->CreateDataProperty(
              context, String::NewFromUtf8Literal(isolate, "offset"),
              v8::Number::New(isolate, static_cast<double>(refusal.offset)))
          .IsNothing() ||
      error
          ->CreateDataProperty(
              context, String::NewFromUtf8Literal(isolate, "reason"), reason)
          .IsNothing()) {
    return {};
  }
  // 0 is a real start, so absence is marked by SIZE_MAX, and the property is then left out.
  if (refusal.itemStart != Refusal::kNoItem &&
      error
          ->CreateDataProperty(
              context, String::NewFromUtf8Literal(isolate, "itemOffset"),
              v8::Number::New(isolate, static_cast<double>(refusal.itemStart)))
          .IsNothing()) {
    return {};
  }
  return error;
}

void ThrowRefusal(Isolate* isolate, const char* message,
                  const Refusal& refusal) {
  Local<Object> error;
  if (NewRefusal(isolate, message, refusal).ToLocal(&error)) {
    isolate->ThrowException(error);
  }
}

}  // namespace addon
