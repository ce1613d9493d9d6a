/*
 * Calls a JavaScript function with undefined as its receiver and sorts the outcome into a result,
 * a caught exception or a termination.
 */
#include "engine/hooks.h"

using v8::Function;
using v8::Isolate;
using v8::Local;
using v8::Value;

namespace addon {

Called CallHook(Isolate* isolate, Local<v8::Context> context, Local<Value> hook,
                int argc, Local<Value>* argv, Local<Value>* result,
                v8::Global<Value>* cause) {
  v8::TryCatch caught(isolate);
  if (hook.As<Function>()
          ->Call(context, v8::Undefined(isolate), argc, argv)
          .ToLocal(result)) {
    return Called::kDone;
  }
  // A termination must keep unwinding, so it is passed on, not stored.
  if (caught.HasTerminated()) {
    caught.ReThrow();
    return Called::kTerminated;
  }
  // The global handle keeps the exception after `caught` is gone.
  cause->Reset(isolate, caught.Exception());
  return Called::kThrew;
}

}  // namespace addon
