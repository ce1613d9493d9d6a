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
  const ModuleState* state =
      static_cast<ModuleState*>(info.Data().As<v8::External>()->Value());
  Local<v8::ArrayBuffer> result;
  if (encodeToArrayBuffer(context, state, info[0]).ToLocal(&result)) {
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

// Asking the engine for an object's enumerable names from C++ builds a hash
// set per object; a for-in loop in JavaScript uses the engine's enum cache and
// is several times cheaper, with the same names in the same order.
constexpr char kForInKeysSource[] =
    "(function forInKeys(o) {"
    "  'use strict';"
    "  var keys = [], n = 0;"
    "  for (var k in o) keys[n++] = k;"
    "  return keys;"
    "})";

void FreeState(void* state) { delete static_cast<ModuleState*>(state); }

bool CompileHelpers(Local<Context> context, ModuleState* state) {
  Isolate* isolate = context->GetIsolate();
  Local<String> source;
  Local<v8::Script> script;
  Local<Value> helper;
  if (!String::NewFromUtf8(isolate, kForInKeysSource).ToLocal(&source) ||
      !v8::Script::Compile(context, source).ToLocal(&script) ||
      !script->Run(context).ToLocal(&helper) || !helper->IsFunction()) {
    return false;
  }
  state->forInKeys.Reset(isolate, helper.As<Function>());
  return true;
}

void init(Local<Object> exports, Local<Value>, Local<Context> context, void*) {
  static constexpr Export kExports[] = {
      {"encode", Encode},
  };
  Isolate* isolate = context->GetIsolate();
  HandleScope scope(isolate);
  ModuleState* state = new ModuleState();
  node::AddEnvironmentCleanupHook(isolate, FreeState, state);
  if (!CompileHelpers(context, state)) return;
  Local<v8::External> data = v8::External::New(isolate, state);
  for (const Export& row : kExports) {
    HandleScope rowScope(isolate);
    Local<Function> function;
    Local<String> name;
    if (!FunctionTemplate::New(isolate, row.entry, data,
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
