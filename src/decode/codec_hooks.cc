// The codec's hooks: encoders, which replace an object of a class before it
// is written, and tag hooks, which replace a tag once its content is read;
// and URLs, tag 32 both ways. A hook runs JavaScript in the middle of a
// walk, and may call the codec again: everything a walk keeps is its own or
// taken above the frames of the walks it runs inside.
#include "addon.h"

using v8::Array;
using v8::Function;
using v8::Isolate;
using v8::Local;
using v8::MaybeLocal;
using v8::Object;
using v8::String;
using v8::Value;

namespace addon {

namespace {

enum class Called { kDone, kThrew, kTerminated };

// hook(...argv) as `result`; kThrew with what it threw in `cause`, and
// kTerminated, with the termination going on, when the thread is stopping.
Called CallHook(Isolate* isolate, Local<v8::Context> context, Local<Value> hook,
                int argc, Local<Value>* argv, Local<Value>* result,
                v8::Global<Value>* cause) {
  v8::TryCatch caught(isolate);
  if (hook.As<Function>()
          ->Call(context, v8::Undefined(isolate), argc, argv)
          .ToLocal(result)) {
    return Called::kDone;
  }
  if (caught.HasTerminated()) {
    caught.ReThrow();
    return Called::kTerminated;
  }
  cause->Reset(isolate, caught.Exception());
  return Called::kThrew;
}

Local<Array> Field(Local<Object> hooks, CodecField field) {
  return hooks->GetInternalField(field).As<Value>().As<Array>();
}

// The data object of the codec whose walk this is: the codec's functions
// hold it while they run.
Local<Array> EncoderField(const EncodeWalk* walk, CodecField field) {
  return Field(walk->codec->data.Get(walk->isolate), field);
}

// Writes the replacement encoder `index` gives for `object`. Each
// replacement in a row counts as a level until one of them nests, so that an
// encoder that gives back its own class is refused as too deep.
bool Replace(EncodeWalk* walk, CborEncoder* encoder, Local<Object> object,
             uint32_t index) {
  Isolate* isolate = walk->isolate;
  if (walk->depthBase + walk->open.size() + walk->tags + walk->replacements >=
      kMaxDepth) {
    return Refuse(walk, EncodeFailure::kTooDeep);
  }
  if (!HasStackRoom(isolate, walk->stackFloor)) return false;
  Local<Value> hook;
  if (!EncoderField(walk, kEncoderFunctions)
           ->Get(walk->context, index)
           .ToLocal(&hook)) {
    return false;
  }
  Local<Value> argv[] = {object};
  Local<Value> replacement;
  switch (CallHook(isolate, walk->context, hook, 1, argv, &replacement,
                   &walk->cause)) {
    case Called::kDone:
      break;
    case Called::kTerminated:
      return false;
    case Called::kThrew: {
      Local<Value> name;
      if (!EncoderField(walk, kEncoderNames)
               ->Get(walk->context, index)
               .ToLocal(&name)) {
        return false;
      }
      String::Utf8Value utf8(isolate, name);
      walk->className.assign(*utf8 != nullptr ? *utf8 : "", utf8.length());
      return Refuse(walk, EncodeFailure::kEncoderThrew);
    }
  }
  const unsigned outer = walk->replacements;
  walk->replacements = outer + 1;
  const bool written = beginEncode(replacement, encoder, walk);
  walk->replacements = outer;
  return written;
}

// A tag number as decode gives it: a number up to 2^53 - 1, else a bigint.
Local<Value> TagValue(Isolate* isolate, uint64_t tag) {
  constexpr uint64_t kMaxSafeInteger = (uint64_t{1} << 53) - 1;
  if (tag <= kMaxSafeInteger) {
    return v8::Number::New(isolate, static_cast<double>(tag));
  }
  return v8::BigInt::NewFromUnsigned(isolate, tag);
}

}  // namespace

Handled EncodeWithEncoder(EncodeWalk* walk, CborEncoder* encoder,
                          Local<Object> object, Local<Value> prototype) {
  if (!prototype->IsObject() || prototype == walk->state->objectPrototype) {
    return Handled::kNotMine;  // a plain object, or one without a prototype
  }
  const std::vector<int>& hashes = walk->codec->encoderHashes;
  const int hash = prototype.As<Object>()->GetIdentityHash();
  Local<Array> prototypes;
  for (uint32_t i = 0; i < hashes.size(); i++) {
    if (hashes[i] != hash) continue;
    if (prototypes.IsEmpty())
      prototypes = EncoderField(walk, kEncoderPrototypes);
    Local<Value> candidate;
    if (!prototypes->Get(walk->context, i).ToLocal(&candidate)) {
      return Handled::kFailed;
    }
    if (candidate == prototype) {
      return Replace(walk, encoder, object, i) ? Handled::kDone
                                               : Handled::kFailed;
    }
  }
  return Handled::kNotMine;
}

bool IsUrl(EncodeWalk* walk, Local<Value> prototype) {
  return !walk->state->urlPrototype.IsEmpty() &&
         prototype == walk->state->urlPrototype;
}

// The href getter is the one URL had when the package loaded; for an object
// that only has URL's prototype it throws, and that reaches the caller.
bool EncodeUrl(EncodeWalk* walk, CborEncoder* encoder, Local<Object> url) {
  Isolate* isolate = walk->isolate;
  Local<Value> href;
  if (!walk->state->urlHref.Get(isolate)
           ->Call(walk->context, url, 0, nullptr)
           .ToLocal(&href)) {
    return false;
  }
  if (!href->IsString()) {
    return Refuse(walk, EncodeFailure::kUnsupported, "a URL without an href");
  }
  if (!EnterTag(walk) || !Written(walk, cbor_encode_tag(encoder, 32))) {
    return false;
  }
  LeaveTag(walk);  // around a text string, which nests nothing
  return EncodeString(walk, href.As<String>());
}

MaybeLocal<Value> DecodeWithHook(CborValue* it, DecodeWalk* walk,
                                 const uint8_t* at, uint64_t tag, int hook) {
  Isolate* isolate = walk->isolate;
  Local<Value> content;
  if (!beginDecode(it, walk).ToLocal(&content)) return {};
  Local<Value> function;
  if (!Field(walk->hooks, kTagFunctions)
           ->Get(walk->context, static_cast<uint32_t>(hook))
           .ToLocal(&function)) {
    return EngineThrew(walk);
  }
  Local<Value> argv[] = {content, TagValue(isolate, tag)};
  Local<Value> result;
  switch (CallHook(isolate, walk->context, function, 2, argv, &result,
                   &walk->cause)) {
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
  if (content->IsString() && !state->url.IsEmpty()) {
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
      if (!url->NewInstance(walk->context, 1, argv).ToLocal(&made)) {
        return EngineThrew(walk);
      }
      return made;
    }
  }
  // Not a URL the engine accepts: nothing of it is lost.
  return NewTagged(walk, 32, content);
}

bool HeldInput::Hold(Isolate* isolate, Local<Value> input, const uint8_t** data,
                     size_t length) {
  store_ = input->IsArrayBuffer()
               ? input.As<v8::ArrayBuffer>()->GetBackingStore()
               : input.As<v8::ArrayBufferView>()->Buffer()->GetBackingStore();
  if (!store_->IsResizableByUserJavaScript()) return true;
  copy_.reset(static_cast<uint8_t*>(std::malloc(length > 0 ? length : 1)));
  if (copy_ == nullptr) {
    ThrowRangeError(isolate, kDecodeOutOfMemoryMessage);
    return false;
  }
  if (length > 0) std::memcpy(copy_.get(), *data, length);
  *data = copy_.get();
  return true;
}

bool GetCodecInput(const v8::FunctionCallbackInfo<Value>& info,
                   const Codec* codec, HeldInput* held, const uint8_t** data,
                   size_t* length) {
  Isolate* isolate = info.GetIsolate();
  if (info.Length() < 1) {
    ThrowTypeError(isolate, kMissingBytesMessage);
    return false;
  }
  return GetInputBytes(info, data, length) &&
         (codec->tagHooks.empty() ||
          held->Hold(isolate, info[0], data, *length));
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
