// createCodec(): the functions of a codec that speaks the whole CBOR data
// model, and the Tagged and Simple classes for what JavaScript has no type
// of its own for. The walks are the same as encode()'s and decode()'s.
#include "addon_codec.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "decode/decode.h"
#include "encode/kinds.h"
#include "encode/walker.h"
#include "engine/codec.h"
#include "engine/compat.h"
#include "engine/errors.h"
#include "engine/input.h"
#include "engine/limits.h"
#include "engine/messages.h"
#include "engine/names.h"
#include "engine/state.h"
#include "stream/stream.h"

using v8::BigInt;
using v8::Context;
using v8::Function;
using v8::FunctionCallbackInfo;
using v8::FunctionTemplate;
using v8::Isolate;
using v8::Local;
using v8::Object;
using v8::String;
using v8::Value;

namespace addon {

namespace {

// Arguments after the first are ignored, so that the functions work as
// callbacks (buffers.map(decode)). The functions' data is the codec's data
// object (see CodecField).
// encode and encodeSequence are the walker's (encode/walker.cc).
void Decode(const FunctionCallbackInfo<Value>& info, bool sequence) {
  Isolate* isolate = info.GetIsolate();
  Local<Object> hooks = info.Data().As<Object>();
  const Codec* codec = CodecOf(hooks);
  const uint8_t* data;
  size_t length;
  // Declared in this scope so that it outlives the decodeBytes() call, which reads the `data` and
  // `length` obtained together with it.
  HeldInput held;
  if (!GetCodecInputCopied(info, codec, &held, &data, &length)) return;
  Local<Value> result;
  // An empty result means decoding did not finish. The return value is then left unset and control
  // goes back to V8 with whatever exception is pending.
  if (decodeBytes(isolate, codec->state, codec, data, length, sequence, hooks)
          .ToLocal(&result)) {
    info.GetReturnValue().Set(result);
  }
}

// A V8 callback has a fixed signature, so the sequence flag needs one thin wrapper for each of its
// two values.
void CodecDecode(const FunctionCallbackInfo<Value>& info) {
  Decode(info, false);
}

void CodecDecodeSequence(const FunctionCallbackInfo<Value>& info) {
  Decode(info, true);
}

// Runs as a weak callback once the codec's data object has been collected. V8 requires the handle
// to be reset here. The codec must also leave state->codecs, or FreeCodecs() would delete it a
// second time, and ForgetCodecId() still needs the pointer, so the delete comes last.
void FreeCodec(const v8::WeakCallbackInfo<Codec>& info) {
  Codec* codec = info.GetParameter();
  codec->data.Reset();
  codec->state->codecs.erase(codec);
  ForgetCodecId(codec);
  delete codec;
}

// The hooks of `tags`, [tag, hook, tag, hook, ...], in the order of their
// tag numbers.
bool ReadTagHooks(Isolate* isolate, Local<Context> context,
                  Local<v8::Array> tags, Codec* codec,
                  Local<v8::Array>* functions) {
  // Pairs of tag number and the index of its hook in `tags`. For [5, f, 1, g] they are (5, 1) and
  // (1, 3), which sort to (1, 3) and (5, 1), giving tagHooks = [1, 5] and *functions = [g, f].
  std::vector<std::pair<uint64_t, uint32_t>> order;
  // Integer division drops a trailing tag that has no hook.
  const uint32_t count = tags->Length() / 2;
  for (uint32_t i = 0; i < count; i++) {
    Local<Value> tag;
    uint64_t number;
    if (!tags->Get(context, 2 * i).ToLocal(&tag)) return false;
    if (!TagNumber(tag, &number)) {
      ThrowRangeError(isolate, kTagNumberMessage);
      return false;
    }
    order.emplace_back(number, 2 * i + 1);
  }
  // *functions stays an empty handle here, so the caller must test codec->tagHooks before using
  // it.
  if (order.empty()) return true;
  std::sort(order.begin(), order.end());
  std::vector<Local<Value>> hooks;
  // Both lists grow in the same pass, so the number at position i in tagHooks belongs to the hook
  // at position i in *functions. A number given twice keeps both entries, ordered by their index
  // in `tags`.
  for (const auto& [number, index] : order) {
    Local<Value> hook;
    if (!tags->Get(context, index).ToLocal(&hook)) return false;
    codec->tagHooks.push_back(number);
    hooks.push_back(hook);
  }
  *functions = v8::Array::New(isolate, hooks.data(), hooks.size());
  return true;
}

// The classes of `encoders`, [prototype, encoder, name, ...]: each
// prototype's identity hash, which lookups compare first.
bool ReadEncoders(Isolate* isolate, Local<Context> context,
                  Local<v8::Array> encoders, Codec* codec,
                  Local<v8::Array> (&columns)[3]) {
  // Turns rows into columns: [P1, e1, n1, P2, e2, n2] becomes [P1, P2], [e1, e2] and [n1, n2]. Row
  // i of each column goes with encoderHashes[i].
  std::vector<Local<Value>> values[3];
  const uint32_t count = encoders->Length() / 3;
  if (count == 0) return true;
  for (uint32_t i = 0; i < count; i++) {
    for (uint32_t k = 0; k < 3; k++) {
      Local<Value> value;
      if (!encoders->Get(context, 3 * i + k).ToLocal(&value)) return false;
      values[k].push_back(value);
    }
    // Only objects have an identity hash, and the cast below is invalid for anything else. This
    // path returns false without throwing. Hashes may collide, which is why the prototypes
    // themselves are kept as a column too.
    if (!values[0].back()->IsObject()) return false;
    codec->encoderHashes.push_back(
        values[0].back().As<Object>()->GetIdentityHash());
  }
  for (uint32_t k = 0; k < 3; k++) {
    columns[k] = v8::Array::New(isolate, values[k].data(), values[k].size());
  }
  return true;
}

// createCodec(flags, maxDepth, tags, encoders), with the options already
// checked by index.js. encode and encodeSequence are the walker's
// (encode/walker.cc).
void CreateCodec(const FunctionCallbackInfo<Value>& info) {
  Isolate* isolate = info.GetIsolate();
  Local<Context> context = isolate->GetCurrentContext();
  ModuleState* state = compat::ExternalPointer<ModuleState>(info.Data());
  // An argument that is missing or not a uint32 falls back to a default: no flags here, and the
  // greatest depth below.
  const uint32_t flags =
      info[0]->IsUint32() ? info[0].As<v8::Uint32>()->Value() : 0;
  const uint32_t maxDepth =
      info[1]->IsUint32() ? info[1].As<v8::Uint32>()->Value() : kMaxDepth;
  // Arguments outside these bounds make createCodec() return undefined without throwing. A depth
  // of 0 is refused, while kMaxDepth itself is allowed.
  if (flags >= kCodecFlags || maxDepth < 1 || maxDepth > kMaxDepth ||
      !info[2]->IsArray() || !info[3]->IsArray()) {
    return;
  }
  // The unique_ptr owns the codec during setup, so a failure while reading hooks or encoders, or
  // while creating the data object, frees it on return.
  auto codec = std::make_unique<Codec>();
  codec->state = state;
  codec->flags = flags;
  codec->maxDepth = maxDepth;
  Local<v8::Array> tagFunctions;
  Local<v8::Array> encoderColumns[3];
  Local<Object> data;
  if (!ReadTagHooks(isolate, context, info[2].As<v8::Array>(), codec.get(),
                    &tagFunctions) ||
      !ReadEncoders(isolate, context, info[3].As<v8::Array>(), codec.get(),
                    encoderColumns) ||
      !state->codecData.Get(isolate)->NewInstance(context).ToLocal(&data)) {
    return;
  }
  // From here on the codec lives as long as the functions' data object.
  codec->data.Reset(isolate, data);
  // The callback receives the raw pointer. It cannot run before the release() below, because the
  // local handle `data` still keeps the object alive.
  codec->data.SetWeak(codec.get(), FreeCodec, v8::WeakCallbackType::kParameter);
  data->SetInternalField(kCodecPointer,
                         compat::NewExternal(isolate, codec.get()));
  // The object template leaves the other fields undefined.
  if (!codec->tagHooks.empty()) {
    // The hooks hang off the data object instead of being held by global handles in the codec. A
    // hook that refers back to the codec's functions therefore forms a cycle the garbage collector
    // can still free.
    data->SetInternalField(kTagFunctions, tagFunctions);
  }
  if (!codec->encoderHashes.empty()) {
    data->SetInternalField(kEncoderPrototypes, encoderColumns[0]);
    data->SetInternalField(kEncoderFunctions, encoderColumns[1]);
    data->SetInternalField(kEncoderNames, encoderColumns[2]);
  }
  // Ownership passes to the weak callback and to state->codecs. If a later step fails, the codec
  // is still freed, either by FreeCodec() when `data` is collected or by FreeCodecs().
  Codec* made = codec.release();
  state->codecs.insert(made);
  // A null entry marks a function that NewCodecEncode() makes, and `sequence` is read only for
  // those rows. The decoding rows carry that choice in their callback, so decodeSequence has false
  // here.
  static constexpr struct {
    const char* name;
    v8::FunctionCallback entry;
    bool sequence;
  } kFunctions[] = {
      {"encode", nullptr, false},
      {"decode", CodecDecode, false},
      {"decodeSequence", CodecDecodeSequence, false},
      {"decodeFirst", CodecDecodeFirst, false},
      {"encodeSequence", nullptr, true},
      {"decoder", CodecDecoder, false},
  };
  Local<Object> functions = Object::New(isolate);
  for (const auto& row : kFunctions) {
    Local<Function> function;
    Local<String> name;
    if (!String::NewFromUtf8(isolate, row.name).ToLocal(&name)) return;
    if (row.entry == nullptr) {
      if (!NewCodecEncode(context, made, data, row.sequence)
               .ToLocal(&function)) {
        return;
      }
    } else {
      // Passing `data` as the function's data lets the callback find its codec, and keeps the
      // codec alive while any of these functions is reachable.
      if (!Function::New(context, row.entry, data, 1,
                         v8::ConstructorBehavior::kThrow)
               .ToLocal(&function)) {
        return;
      }
      function->SetName(name);
    }
    if (functions->CreateDataProperty(context, name, function).IsNothing()) {
      return;
    }
  }
  info.GetReturnValue().Set(functions);
}

// useUrl(URL, canParse, hrefGetter), once, when index.js loads.
void UseUrl(const FunctionCallbackInfo<Value>& info) {
  Isolate* isolate = info.GetIsolate();
  ModuleState* state = compat::ExternalPointer<ModuleState>(info.Data());
  // All checks come before the first Reset(), so a bad argument leaves the state's four URL
  // handles as they were.
  if (!info[0]->IsFunction() || !info[1]->IsFunction() ||
      !info[2]->IsFunction()) {
    return;
  }
  Local<Value> prototype;
  if (!info[0]
           .As<Function>()
           ->Get(isolate->GetCurrentContext(), Name(isolate, "prototype"))
           .ToLocal(&prototype) ||
      !prototype->IsObject()) {
    return;
  }
  state->url.Reset(isolate, info[0].As<Function>());
  state->urlPrototype.Reset(isolate, prototype.As<Object>());
  state->urlCanParse.Reset(isolate, info[1].As<Function>());
  state->urlHref.Reset(isolate, info[2].As<Function>());
}

// Returns false with a TypeError pending when the class was called without `new`; the caller must
// then return at once.
bool Construct(const FunctionCallbackInfo<Value>& info, const char* message) {
  if (info.IsConstructCall()) return true;
  ThrowTypeError(info.GetIsolate(), message);
  return false;
}

// Defines an own property on the new instance, so a setter on the prototype chain is not run.
// False means an exception is pending.
bool SetField(const FunctionCallbackInfo<Value>& info, Local<String> name,
              Local<Value> value) {
  return info.This()
      ->CreateDataProperty(info.GetIsolate()->GetCurrentContext(), name, value)
      .IsJust();
}

// new Tagged(tag, value)
void NewTagged(const FunctionCallbackInfo<Value>& info) {
  if (!Construct(info, kTaggedCallMessage)) return;
  Isolate* isolate = info.GetIsolate();
  Local<Value> tag = info[0];
  // A value of the wrong type gives a TypeError, while a number or BigInt that TagNumber() refuses
  // gives a RangeError with the same message.
  if (!tag->IsNumber() && !tag->IsBigInt()) {
    return ThrowTypeError(isolate, kTagNumberMessage);
  }
  uint64_t number;
  if (!TagNumber(tag, &number))
    return ThrowRangeError(isolate, kTagNumberMessage);
  // Stores the tag as it was passed, so a BigInt stays a BigInt; `number` serves only for the
  // check.
  if (SetField(info, Name(isolate, "tag"), tag)) {
    SetField(info, Name(isolate, "value"), info[1]);
  }
}

// new Simple(value)
void NewSimple(const FunctionCallbackInfo<Value>& info) {
  if (!Construct(info, kSimpleCallMessage)) return;
  Isolate* isolate = info.GetIsolate();
  Local<Value> value = info[0];
  if (!value->IsNumber()) return ThrowTypeError(isolate, kSimpleValueMessage);
  const double number = value.As<v8::Number>()->Value();
  // Written as a negated test so that NaN, which fails every comparison, is refused. 19 and 32
  // pass, 20 to 31 do not, and 2.5 fails because it differs from its truncation, 2.
  if (!(number >= 0 && number <= 255 && number == std::trunc(number)) ||
      (number >= 20 && number <= 31)) {
    return ThrowRangeError(isolate, kSimpleValueMessage);
  }
  SetField(info, Name(isolate, "value"), value);
}

bool AddClass(Local<Context> context, Local<Object> exports, const char* name,
              v8::FunctionCallback constructor, int length,
              v8::Global<FunctionTemplate>* keep) {
  Isolate* isolate = Isolate::GetCurrent();
  Local<String> className;
  if (!String::NewFromUtf8(isolate, name).ToLocal(&className)) return false;
  Local<FunctionTemplate> tmpl = FunctionTemplate::New(
      isolate, constructor, Local<Value>(), Local<v8::Signature>(), length);
  // The template must be fully set up before GetFunction() instantiates it, since V8 does not
  // allow changes afterwards.
  tmpl->SetClassName(className);
  // A class's prototype stays the one its instances are made with.
  tmpl->ReadOnlyPrototype();
  Local<Function> function;
  if (!tmpl->GetFunction(context).ToLocal(&function) ||
      exports->Set(context, className, function).IsNothing()) {
    return false;
  }
  // Reached only after the class has been exported, so a failure leaves *keep untouched.
  keep->Reset(isolate, tmpl);
  return true;
}

}  // namespace

// Frees the codecs whose data objects have not been collected. Each handle is reset before its
// codec is deleted, so that FreeCodec() cannot later run on a dangling pointer. The set is cleared
// after the loop, because erasing entries inside it would invalidate the iterator.
void FreeCodecs(ModuleState* state) {
  for (Codec* codec : state->codecs) {
    codec->data.Reset();
    delete codec;
  }
  state->codecs.clear();
  state->codecIds.clear();
  state->freeCodecIds.clear();
}

bool InitCodec(Local<Context> context, Local<Object> exports,
               ModuleState* state) {
  Isolate* isolate = Isolate::GetCurrent();
  Local<v8::ObjectTemplate> data = v8::ObjectTemplate::New(isolate);
  // The count must cover every field index that CreateCodec() sets on the data object.
  data->SetInternalFieldCount(kCodecFields);
  state->codecData.Reset(isolate, data);
  if (!AddClass(context, exports, "Tagged", NewTagged, 2, &state->tagged) ||
      !AddClass(context, exports, "Simple", NewSimple, 1, &state->simple)) {
    return false;
  }
  Local<Function> create;
  Local<Function> useUrl;
  // Both functions carry the bare state pointer, so the state must outlive any call to them.
  Local<v8::External> external = compat::NewExternal(isolate, state);
  // The chain stops at the first step that fails, so useUrl is not exported when createCodec could
  // not be.
  return Function::New(context, CreateCodec, external, 4,
                       v8::ConstructorBehavior::kThrow)
             .ToLocal(&create) &&
         exports
             ->Set(context, String::NewFromUtf8Literal(isolate, "createCodec"),
                   create)
             .IsJust() &&
         Function::New(context, UseUrl, external, 3,
                       v8::ConstructorBehavior::kThrow)
             .ToLocal(&useUrl) &&
         exports
             ->Set(context, String::NewFromUtf8Literal(isolate, "useUrl"),
                   useUrl)
             .IsJust();
}

}  // namespace addon
