// JavaScript value -> CBOR bytes.
//
// tinycbor writes every item through a writer callback into one growable
// buffer owned by the call; when the walk succeeds that buffer becomes the
// result ArrayBuffer's backing store, so nothing is copied and nothing is
// shared between calls or threads.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "addon.h"

using v8::Array;
using v8::ArrayBuffer;
using v8::BackingStore;
using v8::Context;
using v8::HandleScope;
using v8::IndexFilter;
using v8::Isolate;
using v8::KeyCollectionMode;
using v8::KeyConversionMode;
using v8::Local;
using v8::MaybeLocal;
using v8::Number;
using v8::Object;
using v8::PropertyFilter;
using v8::String;
using v8::Value;

namespace {

using Bytes = std::unique_ptr<uint8_t, decltype(&std::free)>;

struct Output {
  Bytes data{nullptr, &std::free};
  size_t size = 0;
  size_t capacity = 0;
};

// The longest head tinycbor writes: the initial byte and an 8-byte argument.
constexpr size_t kMaxHead = 9;

bool Reserve(Output* out, size_t extra) {
  if (out->capacity - out->size >= extra) return true;
  const size_t needed = out->size + extra;
  if (needed < out->size) return false;
  size_t capacity = out->capacity < 256 ? 256 : out->capacity;
  while (capacity < needed) {
    capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
  }
  void* grown = std::realloc(out->data.get(), capacity);
  if (grown == nullptr) return false;
  out->data.release();
  out->data.reset(static_cast<uint8_t*>(grown));
  out->capacity = capacity;
  return true;
}

CborError WriteBytes(void* token, const void* bytes, size_t length,
                     CborEncoderAppendType) {
  Output* out = static_cast<Output*>(token);
  if (!Reserve(out, length)) return CborErrorOutOfMemory;
  // memmove: a string's bytes may already sit in our own spare room, just
  // behind the place its head went (see EncodeString).
  std::memmove(out->data.get() + out->size, bytes, length);
  out->size += length;
  return CborNoError;
}

void FreeBytes(void* data, size_t, void*) { std::free(data); }

}  // namespace

struct EncodeWalk {
  Isolate* isolate;
  Local<Context> context;
  Output out;
  // The containers being walked, outermost first: the cycle check and the
  // depth bound.
  std::vector<Local<Object>> open;
};

namespace {

// tinycbor only fails here when the writer could not grow the buffer.
bool Written(EncodeWalk* walk, CborError err) {
  if (err == CborNoError) return true;
  addon::ThrowRangeError(walk->isolate, addon::kOutOfMemoryMessage);
  return false;
}

// The UTF-8 form is written by the engine straight into the output, kMaxHead
// bytes ahead of the write position; tinycbor then writes the head and moves
// the bytes down behind it. Every character is kept, U+0000 included; lone
// surrogates become U+FFFD.
bool EncodeString(EncodeWalk* walk, CborEncoder* encoder, Local<String> text) {
  const size_t units = static_cast<size_t>(text->Length());
  // A UTF-16 unit takes at most 3 UTF-8 bytes, a Latin-1 one at most 2.
  const size_t room = units * (text->IsOneByte() ? 2 : 3);
  if (!Reserve(&walk->out, kMaxHead + room))
    return Written(walk, CborErrorOutOfMemory);
  char* bytes =
      reinterpret_cast<char*>(walk->out.data.get() + walk->out.size + kMaxHead);
  const int length = text->WriteUtf8(
      walk->isolate, bytes, static_cast<int>(room), nullptr,
      String::NO_NULL_TERMINATION | String::REPLACE_INVALID_UTF8);
  return Written(walk, cbor_encode_text_string(encoder, bytes, length));
}

bool Enter(EncodeWalk* walk, Local<Object> container) {
  for (const Local<Object>& open : walk->open) {
    if (open == container) {
      addon::ThrowTypeError(walk->isolate, addon::kCircularMessage);
      return false;
    }
  }
  if (walk->open.size() >= addon::kMaxDepth) {
    addon::ThrowRangeError(walk->isolate, addon::kTooDeepMessage);
    return false;
  }
  walk->open.push_back(container);
  return true;
}

}  // namespace

namespace {

bool EncodeArray(EncodeWalk* walk, CborEncoder* encoder, Local<Array> array) {
  if (!Enter(walk, array)) return false;
  HandleScope scope(walk->isolate);
  const uint32_t length = array->Length();
  CborEncoder items;
  if (!Written(walk, cbor_encoder_create_array(encoder, &items, length)))
    return false;
  for (uint32_t i = 0; i < length; i++) {
    Local<Value> element;
    if (!array->Get(walk->context, i).ToLocal(&element)) return false;
    if (!beginEncode(element, &items, walk)) return false;
  }
  walk->open.pop_back();
  return Written(walk, cbor_encoder_close_container(encoder, &items));
}

// One pair per name a for-in loop would visit, inherited ones included. Names
// are asked for as strings: the engine hands integer-like names over as
// numbers otherwise, and a map key must be text.
bool EncodeObject(EncodeWalk* walk, CborEncoder* encoder,
                  Local<Object> object) {
  if (!Enter(walk, object)) return false;
  HandleScope scope(walk->isolate);
  Local<Context> context = walk->context;
  Local<Array> names;
  if (!object
           ->GetPropertyNames(context, KeyCollectionMode::kIncludePrototypes,
                              static_cast<PropertyFilter>(v8::ONLY_ENUMERABLE |
                                                          v8::SKIP_SYMBOLS),
                              IndexFilter::kIncludeIndices,
                              KeyConversionMode::kConvertToString)
           .ToLocal(&names)) {
    return false;
  }
  const uint32_t length = names->Length();
  CborEncoder pairs;
  if (!Written(walk, cbor_encoder_create_map(encoder, &pairs, length)))
    return false;
  for (uint32_t i = 0; i < length; i++) {
    Local<Value> name;
    Local<String> key;
    Local<Value> property;
    if (!names->Get(context, i).ToLocal(&name) ||
        !name->ToString(context).ToLocal(&key) ||
        !object->Get(context, key).ToLocal(&property)) {
      return false;
    }
    if (!EncodeString(walk, &pairs, key) ||
        !beginEncode(property, &pairs, walk))
      return false;
  }
  walk->open.pop_back();
  return Written(walk, cbor_encoder_close_container(encoder, &pairs));
}

}  // namespace

// Appends the CBOR item for `value` to `encoder`. Returns false with an
// exception pending; the walk stops at the first failure.
bool beginEncode(Local<Value> value, CborEncoder* encoder, EncodeWalk* walk) {
  if (value->IsNull()) return Written(walk, cbor_encode_null(encoder));
  if (value->IsUndefined())
    return Written(walk, cbor_encode_undefined(encoder));
  if (value->IsNumber()) {
    return Written(walk,
                   cbor_encode_double(encoder, value.As<Number>()->Value()));
  }
  if (value->IsBoolean()) {
    return Written(walk, cbor_encode_boolean(encoder, value->IsTrue()));
  }
  if (value->IsString()) return EncodeString(walk, encoder, value.As<String>());
  if (value->IsArray()) return EncodeArray(walk, encoder, value.As<Array>());
  if (value->IsObject()) return EncodeObject(walk, encoder, value.As<Object>());
  addon::ThrowTypeError(walk->isolate, addon::kUnsupportedTypeMessage);
  return false;
}

MaybeLocal<ArrayBuffer> encodeToArrayBuffer(Local<Context> context,
                                            Local<Value> value) {
  Isolate* isolate = context->GetIsolate();
  EncodeWalk walk{isolate, context, Output(), {}};
  CborEncoder root;
  cbor_encoder_init_writer(&root, WriteBytes, &walk.out);
  if (!beginEncode(value, &root, &walk)) return MaybeLocal<ArrayBuffer>();

  Output& out = walk.out;
  // Give back what the doubling over-reserved before the engine owns it.
  if (out.capacity - out.size > 64 + out.size / 8) {
    if (void* fitted = std::realloc(out.data.get(), out.size)) {
      out.data.release();
      out.data.reset(static_cast<uint8_t*>(fitted));
    }
  }
  std::unique_ptr<BackingStore> store = ArrayBuffer::NewBackingStore(
      out.data.get(), out.size, FreeBytes, nullptr);
  out.data.release();
  return ArrayBuffer::New(isolate, std::move(store));
}
