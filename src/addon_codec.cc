// createCodec(): the functions of a codec that speaks the whole CBOR data
// model, and the Tagged and Simple classes for what JavaScript has no type
// of its own for. The walks are the same as encode()'s and decode()'s.
#include <cmath>

#include "addon.h"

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

Codec* CodecOf(const FunctionCallbackInfo<Value>& info) {
  return static_cast<Codec*>(info.Data().As<v8::External>()->Value());
}

// Arguments after the first are ignored, so that the functions work as
// callbacks (buffers.map(decode)).
void CodecEncode(const FunctionCallbackInfo<Value>& info) {
  Isolate* isolate = info.GetIsolate();
  if (info.Length() < 1) return ThrowTypeError(isolate, kMissingValueMessage);
  const Codec* codec = CodecOf(info);
  Local<v8::ArrayBuffer> buffer;
  if (encodeToArrayBuffer(isolate->GetCurrentContext(), codec->state, codec,
                          info[0])
          .ToLocal(&buffer)) {
    info.GetReturnValue().Set(
        v8::Uint8Array::New(buffer, 0, buffer->ByteLength()));
  }
}

// encodeSequence(values), values an array (index.js makes one of any other
// iterable).
void CodecEncodeSequence(const FunctionCallbackInfo<Value>& info) {
  Isolate* isolate = info.GetIsolate();
  if (!info[0]->IsArray()) return ThrowTypeError(isolate, kSequenceMessage);
  const Codec* codec = CodecOf(info);
  Local<v8::ArrayBuffer> buffer;
  if (encodeSequenceToArrayBuffer(isolate->GetCurrentContext(), codec->state,
                                  codec, info[0].As<v8::Array>())
          .ToLocal(&buffer)) {
    info.GetReturnValue().Set(
        v8::Uint8Array::New(buffer, 0, buffer->ByteLength()));
  }
}

void Decode(const FunctionCallbackInfo<Value>& info, bool sequence) {
  Isolate* isolate = info.GetIsolate();
  if (info.Length() < 1) return ThrowTypeError(isolate, kMissingBytesMessage);
  const uint8_t* data;
  size_t length;
  if (!GetInputBytes(info, &data, &length)) return;
  const Codec* codec = CodecOf(info);
  Local<Value> result;
  if (decodeBytes(isolate, codec->state, codec, data, length, sequence)
          .ToLocal(&result)) {
    info.GetReturnValue().Set(result);
  }
}

void CodecDecode(const FunctionCallbackInfo<Value>& info) {
  Decode(info, false);
}

void CodecDecodeSequence(const FunctionCallbackInfo<Value>& info) {
  Decode(info, true);
}

// createCodec(flags), with the options already checked by index.js.
void CreateCodec(const FunctionCallbackInfo<Value>& info) {
  Isolate* isolate = info.GetIsolate();
  Local<Context> context = isolate->GetCurrentContext();
  ModuleState* state =
      static_cast<ModuleState*>(info.Data().As<v8::External>()->Value());
  const uint32_t flags =
      info[0]->IsUint32() ? info[0].As<v8::Uint32>()->Value() : 0;
  if (flags >= kCodecVariants) return;
  Local<v8::External> data = v8::External::New(isolate, &state->codecs[flags]);
  static constexpr struct {
    const char* name;
    v8::FunctionCallback entry;
  } kFunctions[] = {
      {"encode", CodecEncode},
      {"decode", CodecDecode},
      {"decodeSequence", CodecDecodeSequence},
      {"decodeFirst", CodecDecodeFirst},
      {"encodeSequence", CodecEncodeSequence},
      {"decoder", CodecDecoder},
  };
  Local<Object> functions = Object::New(isolate);
  for (const auto& row : kFunctions) {
    Local<Function> function;
    Local<String> name;
    if (!Function::New(context, row.entry, data, 1,
                       v8::ConstructorBehavior::kThrow)
             .ToLocal(&function) ||
        !String::NewFromUtf8(isolate, row.name).ToLocal(&name)) {
      return;
    }
    function->SetName(name);
    if (functions->CreateDataProperty(context, name, function).IsNothing()) {
      return;
    }
  }
  info.GetReturnValue().Set(functions);
}

bool Construct(const FunctionCallbackInfo<Value>& info, const char* message) {
  if (info.IsConstructCall()) return true;
  ThrowTypeError(info.GetIsolate(), message);
  return false;
}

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
  if (!tag->IsNumber() && !tag->IsBigInt()) {
    return ThrowTypeError(isolate, kTagNumberMessage);
  }
  uint64_t number;
  if (!TagNumber(tag, &number))
    return ThrowRangeError(isolate, kTagNumberMessage);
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
  if (!(number >= 0 && number <= 255 && number == std::trunc(number)) ||
      (number >= 20 && number <= 31)) {
    return ThrowRangeError(isolate, kSimpleValueMessage);
  }
  SetField(info, Name(isolate, "value"), value);
}

bool AddClass(Local<Context> context, Local<Object> exports, const char* name,
              v8::FunctionCallback constructor, int length,
              v8::Global<FunctionTemplate>* keep) {
  Isolate* isolate = context->GetIsolate();
  Local<String> className;
  if (!String::NewFromUtf8(isolate, name).ToLocal(&className)) return false;
  Local<FunctionTemplate> tmpl = FunctionTemplate::New(
      isolate, constructor, Local<Value>(), Local<v8::Signature>(), length);
  tmpl->SetClassName(className);
  // A class's prototype stays the one its instances are made with.
  tmpl->ReadOnlyPrototype();
  Local<Function> function;
  if (!tmpl->GetFunction(context).ToLocal(&function) ||
      exports->Set(context, className, function).IsNothing()) {
    return false;
  }
  keep->Reset(isolate, tmpl);
  return true;
}

}  // namespace

bool InitCodec(Local<Context> context, Local<Object> exports,
               ModuleState* state) {
  Isolate* isolate = context->GetIsolate();
  for (unsigned flags = 0; flags < kCodecVariants; flags++) {
    state->codecs[flags] = {state, flags};
  }
  if (!AddClass(context, exports, "Tagged", NewTagged, 2, &state->tagged) ||
      !AddClass(context, exports, "Simple", NewSimple, 1, &state->simple)) {
    return false;
  }
  Local<Function> create;
  return Function::New(context, CreateCodec, v8::External::New(isolate, state),
                       1, v8::ConstructorBehavior::kThrow)
             .ToLocal(&create) &&
         exports
             ->Set(context, String::NewFromUtf8Literal(isolate, "createCodec"),
                   create)
             .IsJust();
}

}  // namespace addon
