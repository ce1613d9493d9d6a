/*
 * Compiles embedded JavaScript under a file name of its own and runs it in a given context.
 * CompileFunction builds on RunScript for scripts whose final value is a function, and stores that
 * function for later calls.
 */
#include "engine/script.h"

#include <string>

#include "cbor_native_js.h"
#include "engine/compat.h"

namespace addon {

v8::MaybeLocal<v8::Value> RunScript(v8::Local<v8::Context> context,
                                    const js::Script& script) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  const std::string file = std::string("cbor-native/src/js/") + script.name;
  v8::Local<v8::String> name;
  v8::Local<v8::String> text;
  v8::Local<v8::Script> compiled;
  // Both lengths are passed explicitly, so V8 does not look for a terminating NUL.
  if (!v8::String::NewFromUtf8(isolate, file.data(), v8::NewStringType::kNormal,
                               static_cast<int>(file.size()))
           .ToLocal(&name) ||
      !v8::String::NewFromUtf8(isolate, script.text, v8::NewStringType::kNormal,
                               static_cast<int>(script.length))
           .ToLocal(&text)) {
    return {};
  }
  v8::ScriptOrigin origin = compat::NewScriptOrigin(isolate, name, script.line);
  if (!v8::Script::Compile(context, text, &origin).ToLocal(&compiled)) {
    return {};
  }
  return compiled->Run(context);
}

bool CompileFunction(v8::Local<v8::Context> context, const js::Script& script,
                     v8::Global<v8::Function>* function) {
  v8::Local<v8::Value> made;
  // A script that runs but yields something else also gives false, with no exception raised here
  // and `function` left unchanged.
  if (!RunScript(context, script).ToLocal(&made) || !made->IsFunction()) {
    return false;
  }
  // The global handle lets the function outlive the caller's handle scope.
  function->Reset(v8::Isolate::GetCurrent(), made.As<v8::Function>());
  return true;
}

}  // namespace addon
