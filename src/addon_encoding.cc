// JavaScript value -> CBOR bytes.
//
// tinycbor writes every item through a writer callback into one growable
// buffer owned by the call; when the walk succeeds that buffer becomes the
// result ArrayBuffer's backing store, so nothing is copied and nothing is
// shared between calls or threads.
#include <algorithm>
#include <cctype>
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

namespace addon {

// tinycbor only fails here when the writer could not grow the buffer.
bool Written(EncodeWalk* walk, CborError err) {
  if (err == CborNoError) return true;
  ThrowRangeError(walk->isolate, kOutOfMemoryMessage);
  return false;
}

bool Refuse(EncodeWalk* walk, EncodeFailure failure, const char* what) {
  walk->failure = failure;
  walk->what = what;
  return false;
}

bool At(EncodeWalk* walk, std::string segment) {
  if (walk->failure != EncodeFailure::kNone) {
    walk->path.push_back(std::move(segment));
  }
  return false;
}

std::string IndexSegment(size_t index) {
  return "[" + std::to_string(index) + "]";
}

std::string KeySegment(Isolate* isolate, Local<String> key) {
  String::Utf8Value utf8(isolate, key);
  const std::string name(*utf8 != nullptr ? *utf8 : "", utf8.length());
  bool identifier = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name) {
    identifier =
        identifier && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '_' || c == '$');
  }
  if (identifier) return "." + name;
  std::string quoted = "[\"";
  for (char c : name) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      quoted += "\\u00";
      quoted += kHex[(c >> 4) & 0xf];
      quoted += kHex[c & 0xf];
    } else {
      quoted += c;
    }
  }
  return quoted + "\"]";
}

uint8_t* SpareRoom(EncodeWalk* walk, size_t length) {
  if (length > SIZE_MAX - kMaxHead || !Reserve(&walk->out, kMaxHead + length)) {
    Written(walk, CborErrorOutOfMemory);
    return nullptr;
  }
  return walk->out.data.get() + walk->out.size + kMaxHead;
}

namespace {

// Open containers up to this depth are scanned; deeper ones are found by
// their identity hash.
constexpr size_t kScannedOpen = 32;

}  // namespace

bool IsOpen(const EncodeWalk* walk, Local<Value> object) {
  const size_t scanned = std::min(walk->open.size(), kScannedOpen);
  for (size_t i = 0; i < scanned; i++) {
    if (walk->open[i] == object) return true;
  }
  if (walk->open.size() <= kScannedOpen) return false;
  const auto found =
      walk->deepOpen.equal_range(object.As<Object>()->GetIdentityHash());
  for (auto it = found.first; it != found.second; ++it) {
    if (walk->open[it->second] == object) return true;
  }
  return false;
}

bool Enter(EncodeWalk* walk, Local<Object> container) {
  if (IsOpen(walk, container)) return Refuse(walk, EncodeFailure::kCircular);
  if (walk->open.size() + walk->tags >= kMaxDepth) {
    return Refuse(walk, EncodeFailure::kTooDeep);
  }
  if (!HasStackRoom(walk->isolate, walk->stackFloor)) return false;
  if (walk->open.size() >= kScannedOpen) {
    const int hash = container->GetIdentityHash();
    walk->deepOpen.emplace(hash, walk->open.size());
    walk->deepHashes.push_back(hash);
  }
  walk->open.push_back(container);
  return true;
}

void Leave(EncodeWalk* walk) {
  walk->open.pop_back();
  if (walk->open.size() < kScannedOpen) return;
  const auto found = walk->deepOpen.equal_range(walk->deepHashes.back());
  for (auto it = found.first; it != found.second; ++it) {
    if (it->second == walk->open.size()) {
      walk->deepOpen.erase(it);
      break;
    }
  }
  walk->deepHashes.pop_back();
}

bool EnterTag(EncodeWalk* walk) {
  if (walk->open.size() + walk->tags >= kMaxDepth) {
    return Refuse(walk, EncodeFailure::kTooDeep);
  }
  walk->tags++;
  return true;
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
  uint8_t* spare = SpareRoom(walk, room);
  if (spare == nullptr) return false;
  *bytes = reinterpret_cast<char*>(spare);
  if (oneByte) {
    // Mostly ASCII, whose Latin-1 bytes are already its UTF-8.
    text->WriteOneByte(walk->isolate, spare, 0, static_cast<int>(units),
                       String::NO_NULL_TERMINATION);
    if (IsAscii(spare, units)) {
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
bool EncodeKey(EncodeWalk* walk, CborEncoder* encoder, Local<String> key,
               bool* mayRepeat) {
  std::vector<KeyEntry>& table = walk->state->encodeKeys;
  if (table.empty()) table.resize(kKeyEntries);
  const uint32_t hash = static_cast<uint32_t>(key->GetIdentityHash());
  KeyEntry& entry = table[hash & (kKeyEntries - 1)];
  if (entry.key == key) {
    *mayRepeat = entry.mayRepeat;
    return Written(walk,
                   cbor_encode_text_string(encoder, entry.bytes, entry.length));
  }
  char* bytes;
  size_t length;
  if (!WriteText(walk, key, &bytes, &length)) return false;
  *mayRepeat = MayRepeat(bytes, length);
  if (length <= kKeyBytes) {
    entry.key.Reset(walk->isolate, key);
    entry.length = static_cast<uint8_t>(length);
    entry.mayRepeat = *mayRepeat;
    std::memcpy(entry.bytes, bytes, length);
  }
  return Written(walk, cbor_encode_text_string(encoder, bytes, length));
}

bool KeysDistinct(EncodeWalk* walk, std::vector<KeySpan>& keys) {
  if (keys.size() < 2) return true;
  const uint8_t* data = walk->out.data.get();
  auto less = [data](const KeySpan& a, const KeySpan& b) {
    const size_t lengthA = a.end - a.start, lengthB = b.end - b.start;
    if (lengthA != lengthB) return lengthA < lengthB;
    return std::memcmp(data + a.start, data + b.start, lengthA) < 0;
  };
  std::sort(keys.begin(), keys.end(), less);
  for (size_t i = 1; i < keys.size(); i++) {
    if (!less(keys[i - 1], keys[i])) return false;
  }
  return true;
}

}  // namespace addon

namespace {

using addon::At;
using addon::Written;

bool EncodeArray(EncodeWalk* walk, CborEncoder* encoder, Local<Array> array) {
  if (!addon::Enter(walk, array)) return false;
  HandleScope scope(walk->isolate);
  const uint32_t length = array->Length();
  CborEncoder items;
  if (!Written(walk, cbor_encoder_create_array(encoder, &items, length)) ||
      !addon::EncodeElements(walk, &items, array, length, 0)) {
    return false;
  }
  addon::Leave(walk);
  return Written(walk, cbor_encoder_close_container(encoder, &items));
}

// The names a for-in loop visits: a proxy's traps run exactly as a for-in
// loop runs them.
bool ForInNames(EncodeWalk* walk, Local<Object> object, Local<Array>* names) {
  Local<Value> argv[] = {object};
  Local<Value> found;
  if (!walk->forInKeys
           ->Call(walk->context, v8::Undefined(walk->isolate), 1, argv)
           .ToLocal(&found)) {
    return false;
  }
  *names = found.As<Array>();
  return true;
}

}  // namespace

// A proxy's traps run as a for-in loop and property reads run them, in that
// order.
bool addon::EncodeByNames(EncodeWalk* walk, CborEncoder* encoder,
                          Local<Object> object) {
  Isolate* isolate = walk->isolate;
  Local<Context> context = walk->context;
  Local<Array> names;
  if (!ForInNames(walk, object, &names)) return false;
  const uint32_t length = names->Length();
  const bool sorted =
      walk->codec != nullptr && (walk->codec->flags & addon::kDeterministic);
  const size_t base = walk->pairs.size();
  // As for other objects: keys that took U+FFFD may repeat.
  const bool checkRepeats = walk->codec != nullptr && !sorted;
  std::vector<addon::KeySpan> mayRepeat;
  CborEncoder pairs;
  if (!Written(walk, cbor_encoder_create_map(encoder, &pairs, length)))
    return false;
  for (uint32_t i = 0; i < length; i++) {
    Local<Value> name;
    Local<Value> property;
    if (!names->Get(context, i).ToLocal(&name)) return false;
    Local<String> key = name.As<String>();
    if (!object->Get(context, key).ToLocal(&property)) return false;
    const size_t keyStart = walk->out.size;
    if (sorted) walk->pairs.push_back(keyStart);
    bool replaced;
    if (!addon::EncodeKey(walk, &pairs, key, &replaced)) return false;
    if (checkRepeats && replaced) {
      mayRepeat.push_back({keyStart, walk->out.size});
    }
    if (sorted) walk->pairs.push_back(walk->out.size);
    if (!beginEncode(property, &pairs, walk)) {
      return At(walk, addon::KeySegment(isolate, key));
    }
  }
  if (!addon::KeysDistinct(walk, mayRepeat)) {
    return addon::Refuse(walk, EncodeFailure::kDuplicateKey);
  }
  if (sorted) {
    walk->pairs.push_back(walk->out.size);
    if (!addon::SortPairs(walk, base, true)) return false;
    walk->pairs.resize(base);
  }
  return Written(walk, cbor_encoder_close_container(encoder, &pairs));
}

namespace {

// One pair per name a for-in loop visits, inherited ones included, as text
// (integer-like names too: a map key must be text).
bool EncodeObject(EncodeWalk* walk, CborEncoder* encoder,
                  Local<Object> object) {
  if (!addon::Enter(walk, object)) return false;
  HandleScope scope(walk->isolate);
  if (!(object->IsProxy() ? addon::EncodeByNames(walk, encoder, object)
                          : addon::EncodeObjectInRuns(walk, encoder, object))) {
    return false;
  }
  addon::Leave(walk);
  return true;
}

// What typeof would call a value with no encoding, for the codec's message.
const char* KindOf(Local<Value> value) {
  if (value->IsSymbol()) return "a symbol";
  if (value->IsBigInt()) return "a bigint";
  if (value->IsFunction()) return "a function";
  return "a value of this kind";
}

}  // namespace

// Appends the CBOR item for `value` to `encoder`. Returns false when the walk
// stops at the first failure: an exception pending, or walk->failure set.
bool beginEncode(Local<Value> value, CborEncoder* encoder, EncodeWalk* walk) {
  if (value->IsNull()) return Written(walk, cbor_encode_null(encoder));
  if (value->IsUndefined())
    return Written(walk, cbor_encode_undefined(encoder));
  if (value->IsNumber()) {
    const double number = value.As<Number>()->Value();
    if (walk->codec != nullptr) {
      return addon::EncodeNumber(walk, encoder, number);
    }
    return Written(walk, cbor_encode_double(encoder, number));
  }
  if (value->IsBoolean()) {
    return Written(walk, cbor_encode_boolean(encoder, value->IsTrue()));
  }
  if (value->IsString()) {
    return addon::EncodeString(walk, encoder, value.As<String>());
  }
  if (value->IsArray()) return EncodeArray(walk, encoder, value.As<Array>());
  if (walk->codec != nullptr) {
    if (value->IsBigInt()) {
      return addon::EncodeBigInt(walk, encoder, value.As<v8::BigInt>());
    }
    if (value->IsObject()) {
      switch (addon::EncodeSpecialObject(walk, encoder, value.As<Object>())) {
        case addon::Handled::kDone:
          return true;
        case addon::Handled::kFailed:
          return false;
        case addon::Handled::kNotMine:
          return EncodeObject(walk, encoder, value.As<Object>());
      }
    }
    return addon::Refuse(walk, EncodeFailure::kUnsupported, KindOf(value));
  }
  if (value->IsObject()) return EncodeObject(walk, encoder, value.As<Object>());
  return addon::Refuse(walk, EncodeFailure::kUnsupported, KindOf(value));
}

namespace {

// The codec's message for a failure, which ends in where it was met.
std::string CodecMessage(const EncodeWalk& walk, const std::string& path) {
  switch (walk.failure) {
    case EncodeFailure::kUnsupported:
      return std::string("Cannot encode ") + walk.what + " at " + path;
    case EncodeFailure::kCircular:
      return std::string(addon::kCircularMessage) + " at " + path;
    case EncodeFailure::kTooDeep:
      return std::string(addon::kTooDeepMessage) + " at " + path;
    case EncodeFailure::kTagNumber:
      return std::string(addon::kTagNumberMessage) + " at " + path;
    case EncodeFailure::kSimpleValue:
      return std::string(addon::kSimpleValueMessage) + " at " + path;
    case EncodeFailure::kDuplicateKey:
      return "Two keys of the map at " + path + " have the same encoding";
    case EncodeFailure::kDuplicateElement:
      return "Two elements of the set at " + path + " have the same encoding";
    case EncodeFailure::kTagContent: {
      std::string message = walk.reason + " at " + path;
      message[0] = static_cast<char>(std::toupper(message[0]));
      return message;
    }
    case EncodeFailure::kNone:
      break;
  }
  return path;
}

// Throws the walk's own failure, now that the path to it is known, with the
// path as a property too. encode() keeps its fixed messages.
void ThrowFailure(const EncodeWalk& walk) {
  Isolate* isolate = walk.isolate;
  std::string path = walk.root;
  for (auto it = walk.path.rbegin(); it != walk.path.rend(); ++it) path += *it;
  std::string message;
  if (walk.codec != nullptr) {
    message = CodecMessage(walk, path);
  } else if (walk.failure == EncodeFailure::kCircular) {
    message = addon::kCircularMessage;
  } else if (walk.failure == EncodeFailure::kTooDeep) {
    message = addon::kTooDeepMessage;
  } else {
    message = addon::kUnsupportedTypeMessage;
  }
  Local<String> messageString;
  Local<String> pathString;
  if (!String::NewFromUtf8(isolate, message.data(), v8::NewStringType::kNormal,
                           static_cast<int>(message.size()))
           .ToLocal(&messageString) ||
      !String::NewFromUtf8(isolate, path.data(), v8::NewStringType::kNormal,
                           static_cast<int>(path.size()))
           .ToLocal(&pathString)) {
    return;
  }
  const bool range = walk.failure == EncodeFailure::kTooDeep ||
                     walk.failure == EncodeFailure::kTagNumber ||
                     walk.failure == EncodeFailure::kSimpleValue;
  Local<Object> error = (range ? v8::Exception::RangeError(messageString)
                               : v8::Exception::TypeError(messageString))
                            .As<Object>();
  if (error
          ->CreateDataProperty(walk.context,
                               String::NewFromUtf8Literal(isolate, "path"),
                               pathString)
          .IsNothing()) {
    return;
  }
  isolate->ThrowException(error);
}

}  // namespace

namespace {

// The walk of encode and encodeSequence: `value`, or when `values` is given
// each of its elements in turn, into one buffer.
MaybeLocal<ArrayBuffer> EncodeItems(Local<Context> context,
                                    addon::ModuleState* state,
                                    const addon::Codec* codec,
                                    Local<Value> value, Local<Array> values) {
  Isolate* isolate = context->GetIsolate();
  EncodeWalk walk;
  walk.isolate = isolate;
  walk.context = context;
  walk.forInKeys = state->forInKeys.Get(isolate);
  walk.state = state;
  walk.codec = codec;
  walk.frameBase = state->framesInUse;
  walk.stackFloor = addon::StackFloor();
  // Checked at a moment no walk is using the numbering.
  if (walk.frameBase == 0 && addon::NameNumberingStale(state)) {
    addon::NumberNamesAfresh(isolate, state);
  }
  // Whatever the outcome, this walk's frames are free again afterwards.
  struct Release {
    addon::ModuleState* state;
    size_t base;
    EncodeWalk* outer;
    ~Release() {
      addon::ReleaseFrames(state, base);
      state->framesInUse = base;
      state->walk = outer;
    }
  } release{state, walk.frameBase, state->walk};
  state->walk = &walk;
  CborEncoder root;
  cbor_encoder_init_writer(&root, WriteBytes, &walk.out);
  bool written = true;
  if (values.IsEmpty()) {
    written = beginEncode(value, &root, &walk);
  } else {
    walk.root = "values";
    // The length is read again each time, as a for-of loop over the array
    // would: reading an element may change it.
    for (uint32_t i = 0; written && i < values->Length(); i++) {
      Local<Value> item;
      if (!values->Get(context, i).ToLocal(&item)) return {};
      written = beginEncode(item, &root, &walk) ||
                addon::At(&walk, addon::IndexSegment(i));
    }
  }
  if (!written || !addon::PutInOrder(&walk, 0, walk.out.size, 0)) {
    if (walk.failure != EncodeFailure::kNone) ThrowFailure(walk);
    return MaybeLocal<ArrayBuffer>();
  }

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

}  // namespace

MaybeLocal<ArrayBuffer> encodeToArrayBuffer(Local<Context> context,
                                            addon::ModuleState* state,
                                            const addon::Codec* codec,
                                            Local<Value> value) {
  return EncodeItems(context, state, codec, value, Local<Array>());
}

MaybeLocal<ArrayBuffer> encodeSequenceToArrayBuffer(Local<Context> context,
                                                    addon::ModuleState* state,
                                                    const addon::Codec* codec,
                                                    Local<Array> values) {
  return EncodeItems(context, state, codec, Local<Value>(), values);
}
