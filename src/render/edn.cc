// Diagnostic notation read into CBOR through edn/parser.h: parseDiagnostic
// and the command's encode (JSON texts, or diagnostic notation, with the
// deterministic encoding on request).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "edn/buffer.h"
#include "edn/deterministic.h"
#include "edn/parser.h"
#include "engine/compat.h"
#include "engine/errors.h"
#include "engine/input.h"
#include "engine/messages.h"
#include "render/render.h"

using v8::ArrayBuffer;
using v8::Context;
using v8::FunctionCallbackInfo;
using v8::Isolate;
using v8::Local;
using v8::Object;
using v8::String;
using v8::Value;

namespace addon {

namespace {

void FreeBytes(void* data, size_t, void*) { std::free(data); }

// The bytes of `out` as a Uint8Array the engine owns; out is empty after.
bool NewResult(Isolate* isolate, edn::Buffer* out, Local<Value>* result) {
  const size_t size = out->size();
  Local<ArrayBuffer> buffer;
  if (size == 0) {
    buffer = ArrayBuffer::New(isolate, 0);
  } else {
    // Give back what the doubling over-reserved before the engine owns it.
    uint8_t* data = out->Release();
    if (void* fitted = std::realloc(data, size)) {
      data = static_cast<uint8_t*>(fitted);
    }
    std::unique_ptr<v8::BackingStore> store =
        ArrayBuffer::NewBackingStore(data, size, FreeBytes, nullptr);
    buffer = ArrayBuffer::New(isolate, std::move(store));
  }
  *result = v8::Uint8Array::New(buffer, 0, size);
  return true;
}

// A SyntaxError at error.offset of the text: "<what> at line L, column C:
// <reason>", with `line`, `column` and `reason` as own data properties.
void ThrowSyntaxError(Isolate* isolate, const char* what, const uint8_t* text,
                      size_t length, const edn::SyntaxError& error) {
  size_t line, column;
  edn::Locate(text, length, error.offset, &line, &column);
  const std::string message = std::string(what) + " at line " +
                              std::to_string(line) + ", column " +
                              std::to_string(column) + ": " + error.message;
  Local<Context> context = isolate->GetCurrentContext();
  Local<String> messageString, reason;
  if (!String::NewFromUtf8(isolate, message.data(), v8::NewStringType::kNormal,
                           static_cast<int>(message.size()))
           .ToLocal(&messageString) ||
      !String::NewFromUtf8(isolate, error.message).ToLocal(&reason)) {
    return;
  }
  Local<Object> exception =
      v8::Exception::SyntaxError(messageString).As<Object>();
  // Own data properties: no setter on Error.prototype runs.
  if (exception
          ->CreateDataProperty(
              context, String::NewFromUtf8Literal(isolate, "line"),
              v8::Number::New(isolate, static_cast<double>(line)))
          .IsNothing() ||
      exception
          ->CreateDataProperty(
              context, String::NewFromUtf8Literal(isolate, "column"),
              v8::Number::New(isolate, static_cast<double>(column)))
          .IsNothing() ||
      exception
          ->CreateDataProperty(
              context, String::NewFromUtf8Literal(isolate, "reason"), reason)
          .IsNothing()) {
    return;
  }
  isolate->ThrowException(exception);
}

// Parses text[0, length) into *out, or throws.
bool ParseText(Isolate* isolate, const uint8_t* text, size_t length,
               edn::Syntax syntax, edn::Buffer* out) {
  out->set_limit(compat::kMaxTypedArrayBytes);
  edn::SyntaxError error;
  switch (edn::Parse(text, length, syntax, out, &error)) {
    case edn::Parsed::kOk:
      return true;
    case edn::Parsed::kSyntaxError:
      ThrowSyntaxError(
          isolate,
          syntax == edn::Syntax::kEdn ? kEdnSyntaxMessage : kJsonSyntaxMessage,
          text, length, error);
      return false;
    case edn::Parsed::kNoMemory:
      break;
  }
  ThrowRangeError(isolate,
                  out->over_limit() ? kTooLongMessage : kOutOfMemoryMessage);
  return false;
}

}  // namespace

void ParseDiagnostic(const FunctionCallbackInfo<Value>& info) {
  Isolate* isolate = info.GetIsolate();
  // index.js passes a string. A lone surrogate is written as the three
  // bytes of its code point, not as U+FFFD, so that the parser refuses it
  // where it stands.
  Local<String> text = info[0].As<String>();
  const size_t units = static_cast<size_t>(text->Length());
  // A UTF-16 unit takes at most 3 UTF-8 bytes.
  const size_t room = units * 3;
  std::unique_ptr<char, decltype(&std::free)> bytes(
      static_cast<char*>(std::malloc(room > 0 ? room : 1)), &std::free);
  if (bytes == nullptr) return ThrowRangeError(isolate, kOutOfMemoryMessage);
  const size_t length =
      compat::WriteUtf8(isolate, text, bytes.get(), room, false);
  edn::Buffer out;
  Local<Value> result;
  if (!ParseText(isolate, reinterpret_cast<const uint8_t*>(bytes.get()), length,
                 edn::Syntax::kEdn, &out) ||
      !NewResult(isolate, &out, &result)) {
    return;
  }
  info.GetReturnValue().Set(result);
}

void EncodeText(const FunctionCallbackInfo<Value>& info) {
  Isolate* isolate = info.GetIsolate();
  const uint8_t* data;
  size_t length;
  if (!GetInputBytes(info, &data, &length)) return;
  if (info.Length() != 3 || !info[1]->IsString() ||
      info[1].As<String>()->Length() > 8) {
    return ThrowTypeError(isolate, kEncodeTextArgumentsMessage);
  }
  String::Utf8Value name(isolate, info[1]);
  edn::Syntax syntax;
  if (std::strcmp(*name, "edn") == 0) {
    syntax = edn::Syntax::kEdn;
  } else if (std::strcmp(*name, "json") == 0) {
    syntax = edn::Syntax::kJson;
  } else {
    return ThrowTypeError(isolate, kEncodeTextArgumentsMessage);
  }
  edn::Buffer out;
  if (!ParseText(isolate, data, length, syntax, &out)) return;
  Local<Value> result;
  if (!info[2]->IsTrue()) {
    if (NewResult(isolate, &out, &result)) info.GetReturnValue().Set(result);
    return;
  }
  edn::Buffer deterministic;
  deterministic.set_limit(compat::kMaxTypedArrayBytes);
  edn::Refusal refusal;
  switch (
      edn::Deterministic(out.data(), out.size(), &deterministic, &refusal)) {
    case edn::Status::kOk:
      if (NewResult(isolate, &deterministic, &result)) {
        info.GetReturnValue().Set(result);
      }
      return;
    case edn::Status::kRefused: {
      Refusal refused;
      refused.reason = refusal.reason;
      refused.offset = refusal.offset;
      const std::string message = std::string(kDeterministicMessage) +
                                  std::to_string(refusal.offset) +
                                  " of the encoding: " + refusal.reason;
      return ThrowRefusal(isolate, message.c_str(), refused);
    }
    default:
      return ThrowRangeError(isolate, deterministic.over_limit()
                                          ? kTooLongMessage
                                          : kOutOfMemoryMessage);
  }
}

}  // namespace addon
