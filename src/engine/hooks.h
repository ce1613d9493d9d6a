// Calling a codec's hooks (its encoders and tag hooks) from inside a walk:
// JavaScript that may throw, call the codec again or stop the thread.
#ifndef CBOR_NATIVE_ENGINE_HOOKS_H_
#define CBOR_NATIVE_ENGINE_HOOKS_H_

#include <node.h>

#include "engine/codec.h"

namespace addon {

// How a hook's call ended.
enum class Called { kDone, kThrew, kTerminated };

// hook(...argv) as `result`; kThrew with what it threw in `cause`, and
// kTerminated, with the termination going on, when the thread is stopping.
Called CallHook(v8::Isolate* isolate, v8::Local<v8::Context> context,
                v8::Local<v8::Value> hook, int argc, v8::Local<v8::Value>* argv,
                v8::Local<v8::Value>* result, v8::Global<v8::Value>* cause);

// The Array in internal field `field` of a codec's data object (see
// CodecField).
inline v8::Local<v8::Array> HookArray(v8::Local<v8::Object> data,
                                      CodecField field) {
  return data->GetInternalField(field).As<v8::Value>().As<v8::Array>();
}

}  // namespace addon

#endif  // CBOR_NATIVE_ENGINE_HOOKS_H_
