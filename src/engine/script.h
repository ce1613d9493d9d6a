// The add-on's own JavaScript (src/js/, embedded by the build as js::Script
// constants), compiled and run.
#ifndef CBOR_NATIVE_ENGINE_SCRIPT_H_
#define CBOR_NATIVE_ENGINE_SCRIPT_H_

#include <node.h>

#include "cbor_native_js.h"

namespace addon {

// The value of `script`, compiled and run in `context`; stack traces name its
// file (cbor-native/src/js/<name>) and its lines. Empty with an exception
// pending.
v8::MaybeLocal<v8::Value> RunScript(v8::Local<v8::Context> context,
                                    const js::Script& script);

// The function `script` gives, compiled and run in `context`, kept in
// `function`; false when it gives none.
bool CompileFunction(v8::Local<v8::Context> context, const js::Script& script,
                     v8::Global<v8::Function>* function);

}  // namespace addon

#endif  // CBOR_NATIVE_ENGINE_SCRIPT_H_
