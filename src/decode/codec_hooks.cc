// The codec's tag hooks, which replace a tag once its content is read, and
// URLs, read from tag 32. A hook runs JavaScript in the middle of a walk, and
// may call the codec again: everything a walk keeps is its own or taken above
// the frames of the walks it runs inside.
#include <cstddef>
#include <cstdint>
#include <string>

#include "decode/bytes.h"
#include "decode/decode.h"
#include "decode/kinds.h"
#include "decode/walk.h"
#include "engine/codec.h"
#include "engine/hooks.h"
#include "engine/messages.h"
#include "engine/names.h"

using v8::Function;
using v8::Isolate;
using v8::Local;
using v8::MaybeLocal;
using v8::Object;
using v8::String;
using v8::Value;

namespace addon {

namespace {

// A tag number as decode gives it: a number up to 2^53 - 1, else a bigint.
Local<Value> TagValue(Isolate* isolate, uint64_t tag) {
  constexpr uint64_t kMaxSafeInteger = (uint64_t{1} << 53) - 1;
  if (tag <= kMaxSafeInteger) {
    return v8::Number::New(isolate, static_cast<double>(tag));
  }
  return v8::BigInt::NewFromUnsigned(isolate, tag);
}

}  // namespace

MaybeLocal<Value> DecodeWithHook(CborValue* it, DecodeWalk* walk,
                                 const uint8_t* at, uint64_t tag, int hook) {
  Isolate* isolate = walk->isolate;
  Local<Value> content;
  if (!beginDecode(it, walk).ToLocal(&content)) return {};
  Local<Value> function;
  if (!HookArray(walk->hooks, kTagFunctions)
           ->Get(walk->context, static_cast<uint32_t>(hook))
           .ToLocal(&function)) {
    return EngineThrew(walk);
  }
  Local<Value> argv[] = {content, TagValue(isolate, tag)};
  Local<Value> result;
  const Called called = CallHook(isolate, walk->context, function, 2, argv,
                                 &result, &walk->cause);
  // The hook may have written to the input.
  ForgetMadeBytes(walk);
  switch (called) {
    case Called::kDone:
      return result;
    case Called::kTerminated:
      return EngineThrew(walk);
    case Called::kThrew:
      walk->causeTag = tag;
      walk->causeOffset = static_cast<size_t>(at - walk->start);
      return EngineThrew(walk);
  }
  return {};
}

MaybeLocal<Value> DecodeUrl(CborValue* it, DecodeWalk* walk) {
  Isolate* isolate = walk->isolate;
  ModuleState* state = walk->state;
  Local<Value> content;
  if (!beginDecode(it, walk).ToLocal(&content)) return {};
  if (!state->url.IsEmpty()) {
    Local<Function> url = state->url.Get(isolate);
    Local<Value> argv[] = {content};
    Local<Value> parses;
    if (!state->urlCanParse.Get(isolate)
             ->Call(walk->context, url, 1, argv)
             .ToLocal(&parses)) {
      return EngineThrew(walk);
    }
    if (parses->IsTrue()) {
      Local<Object> made;
      Local<Value> href;
      if (!url->NewInstance(walk->context, 1, argv).ToLocal(&made) ||
          !state->urlHref.Get(isolate)
               ->Call(walk->context, made, 0, nullptr)
               .ToLocal(&href)) {
        return EngineThrew(walk);
      }
      // A URL writes its href: only text that is already one comes back to
      // the same bytes, so only such text becomes a URL.
      if (href->StrictEquals(content)) return made;
    }
  }
  // Not a URL the engine accepts as it stands: nothing of it is lost.
  return NewTagged(walk, 32, content);
}

void ThrowHookFailure(const DecodeWalk& walk) {
  Isolate* isolate = walk.isolate;
  const std::string message = kTagHookThrewMessage +
                              std::to_string(walk.causeTag) + kHookThrewEnd +
                              "byte " + std::to_string(walk.causeOffset);
  Local<String> text;
  if (!String::NewFromUtf8(isolate, message.data(), v8::NewStringType::kNormal,
                           static_cast<int>(message.size()))
           .ToLocal(&text)) {
    return;
  }
  Local<Object> error = v8::Exception::Error(text).As<Object>();
  if (error
          ->CreateDataProperty(
              walk.context, Name(isolate, "offset"),
              v8::Number::New(isolate, static_cast<double>(walk.causeOffset)))
          .IsNothing() ||
      error
          ->DefineOwnProperty(walk.context, Name(isolate, "cause"),
                              walk.cause.Get(isolate), v8::DontEnum)
          .IsNothing()) {
    return;
  }
  isolate->ThrowException(error);
}

}  // namespace addon
