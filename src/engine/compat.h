// The engine calls whose form differs between the Node lines the add-on
// builds for (20, 22, 24 and 26), each in the newest form the line has.
// Everything else uses forms that all of them share.
#ifndef CBOR_NATIVE_ENGINE_COMPAT_H_
#define CBOR_NATIVE_ENGINE_COMPAT_H_

#include <node.h>
#include <node_version.h>
#include <v8-version.h>

#include <climits>
#include <cstddef>
#include <cstdint>

// Node 20 has V8 11.3, 22 has 12.4, 24 has 13.6 and 26 has 14.6.
#define CBOR_NATIVE_V8_AT_LEAST(major, minor) \
  (V8_MAJOR_VERSION > (major) ||              \
   (V8_MAJOR_VERSION == (major) && V8_MINOR_VERSION >= (minor)))

namespace addon::compat {

// The longest byte string a Uint8Array holds: 2^32 bytes on 20, the largest
// ArrayBuffer from 22 on (where TypedArray::kMaxLength is gone).
#if CBOR_NATIVE_V8_AT_LEAST(12, 0)
constexpr size_t kMaxTypedArrayBytes = v8::Uint8Array::kMaxLength;
#else
constexpr size_t kMaxTypedArrayBytes = v8::TypedArray::kMaxLength;
#endif

// The longest ArrayBuffer, what encode() returns: 2^53 - 1 bytes on every
// line, which names it from 24 on (22 names it for typed arrays).
#if CBOR_NATIVE_V8_AT_LEAST(13, 0)
constexpr size_t kMaxArrayBufferBytes = v8::ArrayBuffer::kMaxByteLength;
#elif CBOR_NATIVE_V8_AT_LEAST(12, 0)
constexpr size_t kMaxArrayBufferBytes = v8::TypedArray::kMaxByteLength;
#else
constexpr size_t kMaxArrayBufferBytes = (size_t{1} << 53) - 1;
#endif

// Up to this size encode's result is copied into a buffer the engine
// allocates, rather than made over the walk's own buffer. Before 24 a
// buffer of ours that the engine frees costs more than the copy up to
// 256 KiB (a 64 KiB byte string in an object: 18.4 µs handed over, 4.4
// copied, Node 20); from 24 on the two cost about the same, and only small
// results are copied.
#if CBOR_NATIVE_V8_AT_LEAST(13, 6)
constexpr size_t kCopiedResultBytes = 4096;
#else
constexpr size_t kCopiedResultBytes = 256 * 1024;
#endif

// An ArrayBuffer of `length` bytes that the caller fills at once: left
// unzeroed where the engine allows it (24 on), zeroed before.
inline v8::Local<v8::ArrayBuffer> NewFilledBuffer(v8::Isolate* isolate,
                                                  size_t length) {
#if CBOR_NATIVE_V8_AT_LEAST(13, 6)
  return v8::ArrayBuffer::New(
      isolate, length, v8::BackingStoreInitializationMode::kUninitialized);
#else
  return v8::ArrayBuffer::New(isolate, length);
#endif
}

// GetPrototype became GetPrototypeV2 (24), and the old form is gone on 26.
// They differ only for the global proxy, which the add-on never asks about.
inline v8::Local<v8::Value> GetPrototype(v8::Local<v8::Object> object) {
#if CBOR_NATIVE_V8_AT_LEAST(13, 0)
  return object->GetPrototypeV2();
#else
  return object->GetPrototype();
#endif
}

// The first `length` units of a one-byte string, as Latin-1 bytes, without a
// terminator. WriteOneByteV2 replaced WriteOneByte on 24.
inline void WriteOneByte(v8::Isolate* isolate, v8::Local<v8::String> text,
                         uint8_t* buffer, uint32_t length) {
#if CBOR_NATIVE_V8_AT_LEAST(13, 0)
  text->WriteOneByteV2(isolate, 0, length, buffer);
#else
  text->WriteOneByte(isolate, buffer, 0, static_cast<int>(length),
                     v8::String::NO_NULL_TERMINATION);
#endif
}

// The UTF-8 of `text`, lone surrogates as U+FFFD (or, with `replace` false,
// as the three bytes their code point would take, which no UTF-8 reader
// takes for UTF-8), without a terminator, into `capacity` bytes (at most
// INT_MAX before 24); returns the bytes written. WriteUtf8V2 replaced
// WriteUtf8 on 24.
inline size_t WriteUtf8(v8::Isolate* isolate, v8::Local<v8::String> text,
                        char* buffer, size_t capacity, bool replace = true) {
#if CBOR_NATIVE_V8_AT_LEAST(13, 0)
  return text->WriteUtf8V2(isolate, buffer, capacity,
                           replace ? v8::String::WriteFlags::kReplaceInvalidUtf8
                                   : v8::String::WriteFlags::kNone);
#else
  const int room = static_cast<int>(
      capacity < static_cast<size_t>(INT_MAX) ? capacity : INT_MAX);
  const int written =
      text->WriteUtf8(isolate, buffer, room, nullptr,
                      v8::String::NO_NULL_TERMINATION |
                          (replace ? v8::String::REPLACE_INVALID_UTF8 : 0));
  return written > 0 ? static_cast<size_t>(written) : 0;
#endif
}

// Externals take a type tag on 26, which deprecates the untagged forms. The
// add-on does not use tags: the default one is the documented choice then.
inline v8::Local<v8::External> NewExternal(v8::Isolate* isolate,
                                           void* pointer) {
#if CBOR_NATIVE_V8_AT_LEAST(14, 6)
  return v8::External::New(isolate, pointer,
                           v8::kExternalPointerTypeTagDefault);
#else
  return v8::External::New(isolate, pointer);
#endif
}

// The pointer of an External made by NewExternal.
template <typename T>
T* ExternalPointer(v8::Local<v8::Value> external) {
#if CBOR_NATIVE_V8_AT_LEAST(14, 6)
  return static_cast<T*>(
      external.As<v8::External>()->Value(v8::kExternalPointerTypeTagDefault));
#else
  return static_cast<T*>(external.As<v8::External>()->Value());
#endif
}

// An object's aligned-pointer internal fields take a type tag on 26, like
// Externals; the default one, as Node's own ObjectWrap passes.
inline void* AlignedPointer(v8::Local<v8::Object> object, int index) {
#if CBOR_NATIVE_V8_AT_LEAST(14, 6)
  return object->GetAlignedPointerFromInternalField(
      index, v8::kEmbedderDataTypeTagDefault);
#else
  return object->GetAlignedPointerFromInternalField(index);
#endif
}

inline void SetAlignedPointer(v8::Local<v8::Object> object, int index,
                              void* pointer) {
#if CBOR_NATIVE_V8_AT_LEAST(14, 6)
  object->SetAlignedPointerInInternalField(index, pointer,
                                           v8::kEmbedderDataTypeTagDefault);
#else
  object->SetAlignedPointerInInternalField(index, pointer);
#endif
}

// A script's origin: its name, and the lines before its first. The isolate
// went from the constructor on 22 (deprecated there, gone from 24).
inline v8::ScriptOrigin NewScriptOrigin(v8::Isolate* isolate,
                                        v8::Local<v8::Value> name, int line) {
#if CBOR_NATIVE_V8_AT_LEAST(12, 0)
  (void)isolate;
  return v8::ScriptOrigin(name, line);
#else
  return v8::ScriptOrigin(isolate, name, line);
#endif
}

}  // namespace addon::compat

#endif  // CBOR_NATIVE_ENGINE_COMPAT_H_
