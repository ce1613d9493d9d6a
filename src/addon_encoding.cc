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
using v8::Function;
using v8::HandleScope;
using v8::Isolate;
using v8::Local;
using v8::MaybeLocal;
using v8::Number;
using v8::Object;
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

// Most writes are a head or a double, a few bytes long, where a call to
// memmove costs more than the copy. Every load comes before every store, so
// overlapping ranges are safe.
void CopySmall(uint8_t* to, const uint8_t* from, size_t length) {
  if (length >= 8) {
    uint64_t first, last;
    std::memcpy(&first, from, 8);
    std::memcpy(&last, from + length - 8, 8);
    std::memcpy(to, &first, 8);
    std::memcpy(to + length - 8, &last, 8);
  } else if (length >= 4) {
    uint32_t first, last;
    std::memcpy(&first, from, 4);
    std::memcpy(&last, from + length - 4, 4);
    std::memcpy(to, &first, 4);
    std::memcpy(to + length - 4, &last, 4);
  } else if (length > 0) {
    const uint8_t a = from[0], b = from[length / 2], c = from[length - 1];
    to[0] = a;
    to[length / 2] = b;
    to[length - 1] = c;
  }
}

CborError WriteBytes(void* token, const void* bytes, size_t length,
                     CborEncoderAppendType) {
  Output* out = static_cast<Output*>(token);
  if (!Reserve(out, length)) return CborErrorOutOfMemory;
  uint8_t* to = out->data.get() + out->size;
  const uint8_t* from = static_cast<const uint8_t*>(bytes);
  // The ranges may overlap: a string's bytes can already sit in our own
  // spare room, just behind the place its head went (see WriteText).
  if (length <= 16) {
    CopySmall(to, from, length);
  } else {
    std::memmove(to, from, length);
  }
  out->size += length;
  return CborNoError;
}

void FreeBytes(void* data, size_t, void*) { std::free(data); }

}  // namespace

struct EncodeWalk {
  Isolate* isolate;
  Local<Context> context;
  Local<Function> forInKeys;
  addon::ModuleState* state;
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

// Writes the UTF-8 form of `text` kMaxHead bytes ahead of the write position,
// where its head will not reach it. Every character is kept, U+0000 included;
// lone surrogates become U+FFFD.
bool WriteText(EncodeWalk* walk, Local<String> text, char** bytes,
               size_t* length) {
  const size_t units = static_cast<size_t>(text->Length());
  const bool oneByte = text->IsOneByte();
  // A UTF-16 unit takes at most 3 UTF-8 bytes, a Latin-1 one at most 2.
  const size_t room = units * (oneByte ? 2 : 3);
  if (!Reserve(&walk->out, kMaxHead + room)) {
    return Written(walk, CborErrorOutOfMemory);
  }
  *bytes =
      reinterpret_cast<char*>(walk->out.data.get() + walk->out.size + kMaxHead);
  if (oneByte) {
    // Mostly ASCII, whose Latin-1 bytes are already its UTF-8.
    uint8_t* raw = reinterpret_cast<uint8_t*>(*bytes);
    text->WriteOneByte(walk->isolate, raw, 0, static_cast<int>(units),
                       String::NO_NULL_TERMINATION);
    if (addon::IsAscii(raw, units)) {
      *length = units;
      return true;
    }
  }
  *length = text->WriteUtf8(
      walk->isolate, *bytes, static_cast<int>(room), nullptr,
      String::NO_NULL_TERMINATION | String::REPLACE_INVALID_UTF8);
  return true;
}

// tinycbor writes the head, then moves the bytes down behind it.
bool EncodeString(EncodeWalk* walk, CborEncoder* encoder, Local<String> text) {
  char* bytes;
  size_t length;
  return WriteText(walk, text, &bytes, &length) &&
         Written(walk, cbor_encode_text_string(encoder, bytes, length));
}

// Short keys are looked up by the string itself (internalized keys are one
// string per text) and their UTF-8 is reused.
bool EncodeKey(EncodeWalk* walk, CborEncoder* encoder, Local<String> key) {
  std::vector<addon::KeyEntry>& table = walk->state->encodeKeys;
  if (table.empty()) table.resize(addon::kKeyEntries);
  const uint32_t hash = static_cast<uint32_t>(key->GetIdentityHash());
  addon::KeyEntry& entry = table[hash & (addon::kKeyEntries - 1)];
  if (entry.key == key) {
    return Written(walk,
                   cbor_encode_text_string(encoder, entry.bytes, entry.length));
  }
  char* bytes;
  size_t length;
  if (!WriteText(walk, key, &bytes, &length)) return false;
  if (length <= addon::kKeyBytes) {
    entry.key.Reset(walk->isolate, key);
    entry.length = static_cast<uint8_t>(length);
    std::memcpy(entry.bytes, bytes, length);
  }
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
  if (!addon::HasStackRoom(walk->isolate)) return false;
  walk->open.push_back(container);
  return true;
}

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

// One pair per name a for-in loop visits, inherited ones included, as text
// (integer-like names too: a map key must be text).
bool EncodeObject(EncodeWalk* walk, CborEncoder* encoder,
                  Local<Object> object) {
  if (!Enter(walk, object)) return false;
  HandleScope scope(walk->isolate);
  Local<Context> context = walk->context;
  Local<Value> argv[] = {object};
  Local<Value> found;
  if (!walk->forInKeys->Call(context, v8::Undefined(walk->isolate), 1, argv)
           .ToLocal(&found)) {
    return false;
  }
  Local<Array> names = found.As<Array>();
  const uint32_t length = names->Length();
  CborEncoder pairs;
  if (!Written(walk, cbor_encoder_create_map(encoder, &pairs, length)))
    return false;
  for (uint32_t i = 0; i < length; i++) {
    Local<Value> name;
    Local<String> key;
    Local<Value> property;
    if (!names->Get(context, i).ToLocal(&name)) return false;
    // for-in names are strings already; ToString only guards the type.
    if (name->IsString()) {
      key = name.As<String>();
    } else if (!name->ToString(context).ToLocal(&key)) {
      return false;
    }
    if (!object->Get(context, key).ToLocal(&property)) return false;
    if (!EncodeKey(walk, &pairs, key) || !beginEncode(property, &pairs, walk))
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
                                            addon::ModuleState* state,
                                            Local<Value> value) {
  Isolate* isolate = context->GetIsolate();
  EncodeWalk walk{isolate, context,  state->forInKeys.Get(isolate),
                  state,   Output(), {}};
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
