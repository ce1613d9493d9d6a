// The codec's encoders, which replace an object of a class before it is
// written, and URLs, written as tag 32. An encoder runs JavaScript in the
// middle of a walk, and may call the codec again: everything a walk keeps is
// its own or taken above the frames of the walks it runs inside.
#include <cstdint>
#include <string>
#include <vector>

#include "encode/items.h"
#include "encode/kinds.h"
#include "encode/walk.h"
#include "engine/codec.h"
#include "engine/hooks.h"
#include "engine/limits.h"
#include "engine/stack.h"

using v8::Array;
using v8::Isolate;
using v8::Local;
using v8::Object;
using v8::String;
using v8::Value;

namespace addon {

namespace {

// The data object of the codec whose walk this is: the codec's functions
// hold it while they run.
Local<Array> EncoderField(const EncodeWalk* walk, CodecField field) {
  return HookArray(walk->codec->data.Get(walk->isolate), field);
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

}  // namespace addon
