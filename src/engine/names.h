// The names of the properties the module sets itself.
#ifndef CBOR_NATIVE_ENGINE_NAMES_H_
#define CBOR_NATIVE_ENGINE_NAMES_H_

#include <node.h>

#include <cstddef>

namespace addon {

// A property name of our own, such as "tag".
template <size_t N>
v8::Local<v8::String> Name(v8::Isolate* isolate, const char (&name)[N]) {
  return v8::String::NewFromUtf8Literal(isolate, name,
                                        v8::NewStringType::kInternalized);
}

}  // namespace addon

#endif  // CBOR_NATIVE_ENGINE_NAMES_H_
