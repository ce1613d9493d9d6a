// Module registration, the export table and the call conventions shared by
// every exported function.
#include "addon.h"

using v8::ConstructorBehavior;
using v8::Context;
using v8::Exception;
using v8::Function;
using v8::FunctionCallback;
using v8::FunctionCallbackInfo;
using v8::FunctionTemplate;
using v8::HandleScope;
using v8::Isolate;
using v8::Local;
using v8::Object;
using v8::String;
using v8::Value;

namespace addon {

void ThrowTypeError(Isolate* isolate, const char* message) {
  isolate->ThrowException(Exception::TypeError(
      String::NewFromUtf8(isolate, message).ToLocalChecked()));
}

void ThrowRangeError(Isolate* isolate, const char* message) {
  isolate->ThrowException(Exception::RangeError(
      String::NewFromUtf8(isolate, message).ToLocalChecked()));
}

namespace {

// Exactly one argument; an explicit undefined counts.
bool HasOneArgument(const FunctionCallbackInfo<Value>& info) {
  if (info.Length() == 1) return true;
  ThrowTypeError(info.GetIsolate(), kArgumentCountMessage);
  return false;
}

}  // namespace

// The readers take an ArrayBuffer or any view on one (Buffer, typed array,
// DataView), reading exactly the view's bytes, in place. Shared memory is
// refused: another thread could change the bytes while they are parsed.
bool GetInputBytes(const FunctionCallbackInfo<Value>& info,
                   const uint8_t** data, size_t* length) {
  Local<Value> arg = info[0];
  if (arg->IsArrayBuffer()) {
    Local<v8::ArrayBuffer> buffer = arg.As<v8::ArrayBuffer>();
    *data = static_cast<const uint8_t*>(buffer->Data());
    *length = buffer->ByteLength();
    return true;
  }
  if (arg->IsArrayBufferView()) {
    Local<v8::ArrayBufferView> view = arg.As<v8::ArrayBufferView>();
    Local<v8::ArrayBuffer> buffer = view->Buffer();
    if (!Local<Value>(buffer)->IsSharedArrayBuffer()) {
      *data = static_cast<const uint8_t*>(buffer->Data()) + view->ByteOffset();
      *length = view->ByteLength();
      return true;
    }
  }
  ThrowTypeError(info.GetIsolate(), kBufferKindMessage);
  return false;
}

namespace {

struct Export {
  const char* name;
  FunctionCallback entry;
};

}  // namespace

void Encode(const FunctionCallbackInfo<Value>& info) {
  if (!HasOneArgument(info)) return;
  Local<Context> context = info.GetIsolate()->GetCurrentContext();
  Local<v8::ArrayBuffer> result;
  if (encodeToArrayBuffer(context, info[0]).ToLocal(&result)) {
    info.GetReturnValue().Set(result);
  }
}

void Decode(const FunctionCallbackInfo<Value>& info) {
  const uint8_t* data;
  size_t length;
  if (!HasOneArgument(info) || !GetInputBytes(info, &data, &length)) return;
  Local<Value> result;
  if (decodeBytes(info.GetIsolate(), data, length).ToLocal(&result)) {
    info.GetReturnValue().Set(result);
  }
}

void init(Local<Object> exports, Local<Value>, Local<Context> context, void*) {
  static constexpr Export kExports[] = {
      {"encode", Encode},
      {"decode", Decode},
  };
  Isolate* isolate = context->GetIsolate();
  for (const Export& row : kExports) {
    HandleScope scope(isolate);
    Local<Function> function;
    Local<String> name;
    if (!FunctionTemplate::New(isolate, row.entry, Local<Value>(),
                               v8::Local<v8::Signature>(), 0,
                               ConstructorBehavior::kThrow)
             ->GetFunction(context)
             .ToLocal(&function) ||
        !String::NewFromUtf8(isolate, row.name).ToLocal(&name)) {
      return;
    }
    function->SetName(name);
    if (exports->Set(context, name, function).IsNothing()) return;
  }
}

}  // namespace addon

// Context-aware, so the module also loads in worker threads; it keeps no
// process-wide mutable state.
NODE_MODULE_CONTEXT_AWARE(addon, addon::init)
