#include "decode/strings.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cbor/utf8.h"
#include "decode/objects.h"
#include "decode/walk.h"
#include "engine/errors.h"
#include "engine/messages.h"
#include "engine/state.h"

using v8::Isolate;
using v8::Local;
using v8::MaybeLocal;
using v8::NewStringType;
using v8::String;

namespace addon {

namespace {

// Text of up to this many bytes beyond ASCII is transcoded here.
constexpr size_t kTranscoded = 16384;

constexpr char kNotUtf8[] = "text string is not valid UTF-8";

// Text of more UTF-8 bytes than the engine's longest string may still fit
// it in UTF-16 units, which are what the engine counts: such text is
// transcoded here, where the engine would refuse its byte count.
MaybeLocal<String> NewLongString(DecodeWalk* walk, const uint8_t* at,
                                 const char* bytes, size_t length,
                                 NewStringType type) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(bytes);
  size_t units = 0;
  cbor::Utf8ToUtf16(s, length, [&units](uint16_t) { units++; });
  if (units > static_cast<size_t>(String::kMaxLength)) {
    Refuse(walk, at, kStringTooLong);
    return {};
  }
  std::unique_ptr<uint16_t, decltype(&std::free)> text(
      static_cast<uint16_t*>(std::malloc(units * sizeof(uint16_t))),
      &std::free);
  if (text == nullptr) {
    addon::ThrowRangeError(walk->isolate, addon::kDecodeOutOfMemoryMessage);
    walk->engineThrew = true;
    return {};
  }
  uint16_t* next = text.get();
  cbor::Utf8ToUtf16(s, length, [&next](uint16_t unit) { *next++ = unit; });
  return String::NewFromTwoByte(walk->isolate, text.get(), type,
                                static_cast<int>(units));
}

uint32_t HashBytes(const char* bytes, size_t length) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < length; i++) {
    hash = (hash ^ static_cast<uint8_t>(bytes[i])) * 16777619u;
  }
  return hash;
}

}  // namespace

// The engine reads UTF-8 twice, to measure and then to write; text up to
// kTranscoded bytes is read here once instead, into units kept for the
// next call, and made as the engine would make it: one byte a character
// when every character fits one.
MaybeLocal<String> MakeString(DecodeWalk* walk, const char* bytes,
                              size_t length, NewStringType type, bool ascii,
                              bool* wellFormed) {
  *wellFormed = true;
  if (ascii) {
    return String::NewFromOneByte(walk->isolate,
                                  reinterpret_cast<const uint8_t*>(bytes), type,
                                  static_cast<int>(length));
  }
  if (length > kTranscoded) {
    if (walk->codec != nullptr && !cbor::IsUtf8(bytes, length)) {
      *wellFormed = false;
      return {};
    }
    return String::NewFromUtf8(walk->isolate, bytes, type,
                               static_cast<int>(length));
  }
  std::vector<uint16_t>& units = walk->state->units;
  if (units.empty()) units.resize(kTranscoded);  // a unit a byte at most
  uint16_t* next = units.data();
  uint16_t all = 0;
  if (!cbor::Utf8ToUtf16(reinterpret_cast<const uint8_t*>(bytes), length,
                         [&next, &all](uint16_t unit) {
                           *next++ = unit;
                           all |= unit;
                         }) &&
      walk->codec != nullptr) {
    *wellFormed = false;
    return {};
  }
  const int count = static_cast<int>(next - units.data());
  if (all > 0xff) {
    return String::NewFromTwoByte(walk->isolate, units.data(), type, count);
  }
  // Narrowed in place: each byte lands on a unit already read.
  uint8_t* narrow = reinterpret_cast<uint8_t*>(units.data());
  for (int i = 0; i < count; i++) narrow[i] = static_cast<uint8_t>(units[i]);
  return String::NewFromOneByte(walk->isolate, narrow, type, count);
}

// Explicit lengths keep every byte, U+0000 included. decode() turns invalid
// UTF-8 into U+FFFD through the engine's reader; the codec refuses it.
MaybeLocal<String> NewString(DecodeWalk* walk, const uint8_t* at,
                             const char* bytes, size_t length,
                             NewStringType type) {
  const bool ascii = cbor::IsAscii(bytes, length);
  MaybeLocal<String> made;
  bool wellFormed = true;
  if (length > static_cast<size_t>(String::kMaxLength)) {
    if (walk->codec != nullptr && !ascii && !cbor::IsUtf8(bytes, length)) {
      wellFormed = false;
    } else if (ascii) {  // a unit a byte
      Refuse(walk, at, kStringTooLong);
      return {};
    } else {
      made = NewLongString(walk, at, bytes, length, type);
    }
  } else {
    made = MakeString(walk, bytes, length, type, ascii, &wellFormed);
  }
  if (!wellFormed) {
    Refuse(walk, at, kNotUtf8);
    return {};
  }
  // The engine gives nothing, and throws nothing, for a string longer than
  // it holds.
  if (made.IsEmpty() && !walk->refused && !walk->engineThrew) {
    Refuse(walk, at, kStringTooLong);
  }
  return made;
}

bool KeyOf(DecodeWalk* walk, const uint8_t* at, const char* bytes,
           size_t length, Local<String>* key, uint32_t* hash, bool* shapeable,
           bool remember) {
  if (length > kMaxShapeKeyBytes) *shapeable = false;
  if (length > 0 && static_cast<unsigned>(bytes[0] - '0') < 10) {
    walk->digitKeys++;
  }
  KeyEntry* entry = nullptr;
  if (length <= kKeyBytes) {
    if (walk->codec != nullptr && !cbor::IsAscii(bytes, length) &&
        !cbor::IsUtf8(bytes, length)) {
      return Refuse(walk, at, kNotUtf8), false;
    }
    std::vector<KeyEntry>& table = walk->state->decodeKeys;
    if (table.empty()) table.resize(kKeyEntries);
    entry = &table[HashBytes(bytes, length) & (kKeyEntries - 1)];
    if (entry->length == length && !entry->key.IsEmpty() &&
        std::memcmp(entry->bytes, bytes, length) == 0) {
      *key = entry->key.Get(walk->isolate);
      *hash = entry->hash;
      return true;
    }
  }
  if (!NewString(walk, at, bytes, length, NewStringType::kInternalized)
           .ToLocal(key)) {
    return false;
  }
  *hash = static_cast<uint32_t>((*key)->GetIdentityHash());
  if (entry != nullptr && remember) {
    entry->key.Reset(walk->isolate, *key);
    entry->hash = *hash;
    entry->length = static_cast<uint8_t>(length);
    std::memcpy(entry->bytes, bytes, length);
  }
  return true;
}

}  // namespace addon
