// JavaScript value -> CBOR bytes: the output buffer, heads, strings and
// keys, the containers C++ walks, refusals and the results.
//
// A walk writes into one buffer of its own, grown as it goes: heads,
// numbers and strings directly, the codec's tags, bigints, byte strings
// and simple values through tinycbor's writer. A large result takes the
// buffer as its backing store; a small one gets a copy, and the buffer
// serves the next call.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cbor/deterministic.h"
#include "cbor/float.h"
#include "cbor/head.h"
#include "cbor/utf8.h"
#include "encode/items.h"
#include "encode/kinds.h"
#include "encode/results.h"
#include "encode/walk.h"
#include "encode/walker.h"
#include "engine/compat.h"
#include "engine/errors.h"
#include "engine/limits.h"
#include "engine/messages.h"
#include "engine/names.h"
#include "engine/stack.h"
#include "engine/state.h"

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

bool Grow(Output* out, size_t extra) {
  const size_t needed = out->size + extra;
  if (needed < out->size) return false;
  // Doubled as the walk goes, but what one large string needs at once is
  // taken as it is.
  size_t capacity = out->capacity > SIZE_MAX / 2 ? needed : 2 * out->capacity;
  capacity = std::max({capacity, needed, size_t{256}});
  void* grown = std::realloc(out->data.get(), capacity);
  if (grown == nullptr) return false;
  out->data.release();
  out->data.reset(static_cast<uint8_t*>(grown));
  out->capacity = capacity;
  return true;
}

inline bool Reserve(Output* out, size_t extra) {
  return out->capacity - out->size >= extra || Grow(out, extra);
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

// Results up to compat::kCopiedResultBytes are copied, into a buffer of
// their own or, for the codec's, into a pool; a larger one takes the walk's
// buffer as its backing store. A walk keeps its buffer for the next call
// while it is no larger than kKeptOutput, which copied results fit.
constexpr size_t kCopiedResult = addon::compat::kCopiedResultBytes;
constexpr size_t kKeptOutput = std::max<size_t>(64 * 1024, kCopiedResult);
// A pool, as Node's Buffer has it: shared only by results under half its
// size, so that one kept result keeps at most a pool alive. A new one is
// made when the next result does not fit; each result starts on an 8-byte
// boundary.
constexpr size_t kPoolSize = 8 * 1024;
// Without pools, a result up to this size is made by the walker on the
// engine's own heap (a typed array this short keeps its bytes there until
// its buffer is asked for), far cheaper than a buffer of its own.
constexpr size_t kOnHeapResult = 64;

// Room for `size` bytes in a pool of the engine's that nobody has detached,
// at *at: a new pool, marked untransferable and given our detach key, when
// the current one is full or detached. Empty with an exception pending.
bool PoolRoom(Isolate* isolate, addon::ModuleState* state, size_t size,
              size_t* at) {
  *at = (state->poolUsed + 7) & ~size_t{7};
  if (state->poolStore != nullptr && *at + size <= kPoolSize &&
      !state->pool.Get(isolate)->WasDetached()) {
    return true;
  }
  Local<Context> context = isolate->GetCurrentContext();
  Local<ArrayBuffer> pool = ArrayBuffer::New(isolate, kPoolSize);
  Local<Value> argv[] = {pool};
  if (state->markUntransferable.Get(isolate)
          ->Call(context, v8::Undefined(isolate), 1, argv)
          .IsEmpty() ||
      state->shared.Get(isolate)
          ->CreateDataProperty(context, addon::Name(isolate, "pool"), pool)
          .IsNothing()) {
    return false;
  }
  pool->SetDetachKey(state->detachKey.Get(isolate));
  state->pool.Reset(isolate, pool);
  state->poolStore = pool->GetBackingStore();
  state->poolUsed = 0;
  *at = 0;
  return true;
}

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

// Appended piece by piece: g++ 12 warns falsely (-Wrestrict) about a
// one-character literal plus a temporary string in C++20.
std::string IndexSegment(size_t index) {
  std::string segment = "[";
  segment += std::to_string(index);
  segment += ']';
  return segment;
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

bool Reserve(EncodeWalk* walk, size_t length) {
  return ::Reserve(&walk->out, length) || Written(walk, CborErrorOutOfMemory);
}

uint8_t* SpareRoom(EncodeWalk* walk, size_t length) {
  if (length > SIZE_MAX - cbor::kMaxHead ||
      !Reserve(walk, cbor::kMaxHead + length)) {
    if (length > SIZE_MAX - cbor::kMaxHead) Written(walk, CborErrorOutOfMemory);
    return nullptr;
  }
  return walk->out.data.get() + walk->out.size + cbor::kMaxHead;
}

bool WriteHead(EncodeWalk* walk, cbor::Major major, uint64_t count) {
  if (!Reserve(walk, cbor::kMaxHead)) return false;
  Output& out = walk->out;
  out.size =
      cbor::PutHead(out.data.get() + out.size, major, count) - out.data.get();
  return true;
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
  if (walk->depthBase + walk->open.size() + walk->tags >= kMaxDepth) {
    return Refuse(walk, EncodeFailure::kTooDeep);
  }
  if (!HasStackRoom(walk->isolate, walk->stackFloor)) return false;
  if (walk->open.size() >= kScannedOpen) {
    const int hash = container->GetIdentityHash();
    walk->deepOpen.emplace(hash, walk->open.size());
    walk->deepHashes.push_back(hash);
  }
  walk->open.push_back(container);
  walk->replacements = 0;  // the replacement being written nests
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
  if (walk->depthBase + walk->open.size() + walk->tags >= kMaxDepth) {
    return Refuse(walk, EncodeFailure::kTooDeep);
  }
  walk->tags++;
  walk->replacements = 0;
  return true;
}

// Writes the UTF-8 form of `text` cbor::kMaxHead bytes ahead of the write
// position, where its head will not reach it. Every character is kept, U+0000
// included; lone surrogates become U+FFFD.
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
    compat::WriteOneByte(walk->isolate, text, spare,
                         static_cast<uint32_t>(units));
    if (cbor::IsAscii(spare, units)) {
      *length = units;
      return true;
    }
  }
  *length = compat::WriteUtf8(walk->isolate, text, *bytes, room);
  return true;
}

// Text of as many UTF-8 bytes as UTF-16 units (ASCII, and every text that
// has no character beyond U+007F) gets its head first and its bytes right
// behind it; other text is moved behind its head once its length is known.
bool EncodeString(EncodeWalk* walk, Local<String> text) {
  const size_t units = static_cast<size_t>(text->Length());
  const size_t guess = cbor::HeadLength(units);
  const bool oneByte = text->IsOneByte();
  Output& out = walk->out;
  if (oneByte) {
    if (!Reserve(walk, cbor::kMaxHead + units)) return false;
    uint8_t* at = out.data.get() + out.size;
    compat::WriteOneByte(walk->isolate, text, at + guess,
                         static_cast<uint32_t>(units));
    if (cbor::IsAscii(at + guess, units)) {
      out.size += cbor::PutHead(at, cbor::kText, units) - at + units;
      return true;
    }
  }
  // A UTF-16 unit takes at most 3 UTF-8 bytes, a Latin-1 one at most 2.
  const size_t room = units * (oneByte ? 2 : 3);
  if (!Reserve(walk, cbor::kMaxHead + room)) return false;
  uint8_t* at = out.data.get() + out.size;
  char* bytes = reinterpret_cast<char*>(at + guess);
  const size_t length = compat::WriteUtf8(walk->isolate, text, bytes, room);
  const size_t head = cbor::HeadLength(length);
  if (head != guess) std::memmove(at + head, bytes, length);
  cbor::PutHead(at, cbor::kText, length);
  out.size += head + length;
  return true;
}

// Short keys are looked up by the string itself (internalized keys are one
// string per text) and their UTF-8 is reused.
bool EncodeKey(EncodeWalk* walk, Local<String> key, bool* mayRepeat) {
  std::vector<KeyEntry>& table = walk->state->encodeKeys;
  if (table.empty()) table.resize(kKeyEntries);
  const uint32_t hash = static_cast<uint32_t>(key->GetIdentityHash());
  KeyEntry& entry = table[hash & (kKeyEntries - 1)];
  Output& out = walk->out;
  if (entry.key == key) {
    *mayRepeat = entry.mayRepeat;
    if (!Reserve(walk, cbor::kMaxHead + entry.length)) return false;
    uint8_t* at =
        cbor::PutHead(out.data.get() + out.size, cbor::kText, entry.length);
    std::memcpy(at, entry.bytes, entry.length);
    out.size = at + entry.length - out.data.get();
    return true;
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
  uint8_t* at = cbor::PutHead(out.data.get() + out.size, cbor::kText, length);
  std::memmove(at, bytes, length);
  out.size = at + length - out.data.get();
  return true;
}

bool NeedsForm(const uint8_t* bytes, size_t size) {
  const uint8_t major = cbor::MajorOf(bytes[0]);
  return major >= cbor::kArray && major <= cbor::kTag &&
         !cbor::IsDeterministic(bytes, bytes + size);
}

bool KeysDistinct(EncodeWalk* walk, std::vector<KeySpan>& keys) {
  if (keys.size() < 2) return true;
  const uint8_t* data = walk->out.data.get();
  struct View {
    const uint8_t* bytes;
    size_t size;
  };
  std::vector<View> views(keys.size());
  // Reserved whole, so that no form moves once made.
  std::vector<std::string> forms;
  for (size_t i = 0; i < keys.size(); i++) {
    views[i] = {data + keys[i].start, keys[i].end - keys[i].start};
    if (!NeedsForm(views[i].bytes, views[i].size)) continue;
    if (forms.empty()) forms.reserve(keys.size());
    forms.emplace_back();
    if (cbor::AppendDeterministic(
            views[i].bytes, views[i].bytes + views[i].size, &forms.back())) {
      views[i] = {reinterpret_cast<const uint8_t*>(forms.back().data()),
                  forms.back().size()};
    }
  }
  auto less = [](const View& a, const View& b) {
    if (a.size != b.size) return a.size < b.size;
    return std::memcmp(a.bytes, b.bytes, a.size) < 0;
  };
  std::sort(views.begin(), views.end(), less);
  for (size_t i = 1; i < views.size(); i++) {
    if (!less(views[i - 1], views[i])) return false;
  }
  return true;
}

}  // namespace addon

namespace {

// What typeof would call a value with no encoding, for the codec's message.
const char* KindOf(Local<Value> value) {
  if (value->IsSymbol()) return "a symbol";
  if (value->IsBigInt()) return "a bigint";
  if (value->IsFunction()) return "a function";
  return "a value of this kind";
}

bool PutByte(EncodeWalk* walk, uint8_t byte) {
  if (!addon::Reserve(walk, 1)) return false;
  walk->out.data.get()[walk->out.size++] = byte;
  return true;
}

}  // namespace

// Only the codec's walk meets values in C++: plain objects and arrays go
// back to the walker.
bool beginEncode(Local<Value> value, CborEncoder* encoder, EncodeWalk* walk) {
  if (value->IsNumber()) {
    return addon::EncodeNumber(walk, value.As<Number>()->Value());
  }
  if (value->IsString()) return addon::EncodeString(walk, value.As<String>());
  if (value->IsNull()) return PutByte(walk, cbor::kNull);
  if (value->IsUndefined()) return PutByte(walk, cbor::kUndefined);
  if (value->IsBoolean())
    return PutByte(walk, value->IsTrue() ? cbor::kTrue : cbor::kFalse);
  if (value->IsBigInt()) {
    return addon::EncodeBigInt(walk, encoder, value.As<v8::BigInt>());
  }
  if (value->IsObject()) {
    switch (addon::EncodeSpecialObject(walk, encoder, value.As<Object>())) {
      case addon::Handled::kDone:
        return true;
      case addon::Handled::kFailed:
      // Only for the walker's classify, which C++ is not.
      case addon::Handled::kEntries:
      case addon::Handled::kTagged:
        return false;
      case addon::Handled::kNotMine:
        return addon::WalkFromCpp(walk, value);
    }
  }
  return addon::Refuse(walk, EncodeFailure::kUnsupported, KindOf(value));
}

namespace {

// An element of a long array (see EncodeLongArray): for encode(), as its
// walker writes the JSON-shaped kinds; for the codec, as every value C++
// meets.
bool EncodeElement(EncodeWalk* walk, Local<Value> value) {
  if (walk->codec != nullptr) return beginEncode(value, &walk->writer, walk);
  if (value->IsNumber()) {
    if (!addon::Reserve(walk, cbor::kMaxHead)) return false;
    Output& out = walk->out;
    uint8_t* at = out.data.get() + out.size;
    out.size += cbor::PutDouble(at, value.As<Number>()->Value()) - at;
    return true;
  }
  if (value->IsString()) return addon::EncodeString(walk, value.As<String>());
  if (value->IsNull()) return PutByte(walk, cbor::kNull);
  if (value->IsUndefined()) return PutByte(walk, cbor::kUndefined);
  if (value->IsBoolean())
    return PutByte(walk, value->IsTrue() ? cbor::kTrue : cbor::kFalse);
  if (value->IsObject()) return addon::WalkFromCpp(walk, value);
  return addon::Refuse(walk, EncodeFailure::kUnsupported);
}

// `count` undefined elements, the holes of a run, at memory speed.
bool PutHoles(EncodeWalk* walk, size_t count) {
  if (!addon::Reserve(walk, count)) return false;
  std::memset(walk->out.data.get() + walk->out.size, cbor::kUndefined, count);
  walk->out.size += count;
  return true;
}

// The indices that hold elements of `array`, in ascending order, then its
// names ("length" and any others), as *present and kDone, when most of its
// indices are holes that read undefined: none of its prototypes is a proxy
// or holds an element. A few indices spread over the array are looked at
// first, so that a dense one costs nothing more. kNotMine for an array the
// walker reads; kFailed with an exception pending.
addon::Handled Holes(EncodeWalk* walk, Local<v8::Array> array,
                     Local<v8::Array>* present) {
  using addon::Handled;
  const Local<Context> context = walk->context;
  const uint32_t length = array->Length();
  constexpr uint32_t kProbes = 16;
  uint32_t held = 0;
  for (uint32_t i = 0; i < kProbes; i++) {
    const uint32_t index =
        static_cast<uint32_t>((uint64_t{2} * i + 1) * length / (2 * kProbes));
    bool has;
    if (!array->HasRealIndexedProperty(context, index).To(&has)) {
      return Handled::kFailed;
    }
    held += has;
  }
  if (held >= kProbes / 2) return Handled::kNotMine;
  // What a hole reads: nothing, unless a prototype has elements (or a proxy
  // among them may give some). An object's own keys start with its
  // elements' indices, as numbers, in ascending order.
  Local<v8::Array> own;
  for (Local<Value> prototype = addon::compat::GetPrototype(array);
       prototype->IsObject();
       prototype = addon::compat::GetPrototype(prototype.As<Object>())) {
    if (prototype->IsProxy()) return Handled::kNotMine;
    Local<Value> first;
    if (!prototype.As<Object>()
             ->GetOwnPropertyNames(context, v8::SKIP_SYMBOLS)
             .ToLocal(&own) ||
        (own->Length() != 0 && !own->Get(context, 0).ToLocal(&first))) {
      return Handled::kFailed;
    }
    if (own->Length() != 0 && first->IsNumber()) return Handled::kNotMine;
  }
  if (!array->GetOwnPropertyNames(context, v8::SKIP_SYMBOLS).ToLocal(&own)) {
    return Handled::kFailed;
  }
  if (uint64_t{own->Length()} >= uint64_t{length} / 2 + 1) {
    return Handled::kNotMine;
  }
  *present = own;
  return Handled::kDone;
}

}  // namespace

namespace addon {

// Which indices hold elements is taken when the walk gets to the array, as
// an object's names are taken before its values are read; each element is
// then read as the walk reaches it.
Handled EncodeLongArray(EncodeWalk* walk, Local<v8::Array> array) {
  const uint64_t length = array->Length();
  if (walk->out.size + cbor::HeadLength(length) + length >
      LongestResult(walk)) {
    Refuse(walk, EncodeFailure::kTooLong);
    return Handled::kFailed;
  }
  v8::HandleScope scope(walk->isolate);
  Local<v8::Array> present;
  const Handled holes = Holes(walk, array, &present);
  if (holes != Handled::kDone) return holes;
  if (!Enter(walk, array) || !WriteHead(walk, cbor::kArray, length)) {
    return Handled::kFailed;
  }
  uint64_t next = 0;  // the first index not yet written
  const uint32_t count = present->Length();
  for (uint32_t i = 0; i < count; i++) {
    v8::HandleScope element(walk->isolate);
    Local<Value> key;
    Local<Value> value;
    if (!present->Get(walk->context, i).ToLocal(&key)) return Handled::kFailed;
    if (!key->IsNumber()) break;  // the names after the indices
    const uint64_t index = static_cast<uint64_t>(key.As<Number>()->Value());
    if (index >= length) break;
    if (!PutHoles(walk, index - next) ||
        !array->Get(walk->context, static_cast<uint32_t>(index))
             .ToLocal(&value)) {
      return Handled::kFailed;
    }
    if (!EncodeElement(walk, value)) {
      if (walk->failure != EncodeFailure::kNone) At(walk, IndexSegment(index));
      return Handled::kFailed;
    }
    next = index + 1;
  }
  if (!PutHoles(walk, length - next)) return Handled::kFailed;
  Leave(walk);
  return Handled::kDone;
}

}  // namespace addon

namespace {

std::string TooLongMessage(const EncodeWalk& walk) {
  return std::string(addon::kTooLongMessage) + " (" +
         std::to_string(addon::LongestResult(&walk)) + " bytes)";
}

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
    case EncodeFailure::kEncoderThrew:
      return addon::kEncoderThrewMessage + walk.className +
             addon::kHookThrewEnd + path;
    case EncodeFailure::kTooLong:
      return TooLongMessage(walk) + " at " + path;
    case EncodeFailure::kNone:
      break;
  }
  return path;
}

}  // namespace

namespace addon {

// The path is a property too. encode() keeps its fixed messages.
void ThrowFailure(const EncodeWalk& walk) {
  Isolate* isolate = walk.isolate;
  std::string path = walk.root;
  for (auto it = walk.path.rbegin(); it != walk.path.rend(); ++it) path += *it;
  std::string message;
  if (walk.codec != nullptr) {
    message = CodecMessage(walk, path);
  } else if (walk.failure == EncodeFailure::kCircular) {
    message = kCircularMessage;
  } else if (walk.failure == EncodeFailure::kTooDeep) {
    message = kTooDeepMessage;
  } else if (walk.failure == EncodeFailure::kTooLong) {
    message = TooLongMessage(walk);
  } else {
    message = kUnsupportedTypeMessage;
  }
  Local<String> messageString;
  Local<String> pathString;
  // Making a string fails, with nothing thrown, only past the engine's
  // longest: a path through keys of hundreds of millions of characters. The
  // error then names the root alone, rather than going unthrown.
  if (message.size() > String::kMaxLength || path.size() > String::kMaxLength) {
    path = walk.root;
    message = walk.codec != nullptr ? CodecMessage(walk, path) : message;
  }
  if (!String::NewFromUtf8(isolate, message.data(), v8::NewStringType::kNormal,
                           static_cast<int>(message.size()))
           .ToLocal(&messageString) ||
      !String::NewFromUtf8(isolate, path.data(), v8::NewStringType::kNormal,
                           static_cast<int>(path.size()))
           .ToLocal(&pathString)) {
    return;
  }
  const bool range = walk.failure == EncodeFailure::kTooDeep ||
                     walk.failure == EncodeFailure::kTooLong ||
                     walk.failure == EncodeFailure::kTagNumber ||
                     walk.failure == EncodeFailure::kSimpleValue;
  const bool hook = walk.failure == EncodeFailure::kEncoderThrew;
  Local<Object> error = (hook    ? v8::Exception::Error(messageString)
                         : range ? v8::Exception::RangeError(messageString)
                                 : v8::Exception::TypeError(messageString))
                            .As<Object>();
  if (error
          ->CreateDataProperty(walk.context,
                               String::NewFromUtf8Literal(isolate, "path"),
                               pathString)
          .IsNothing()) {
    return;
  }
  // As `new Error(message, { cause })` has it: not enumerable.
  if (hook &&
      error
          ->DefineOwnProperty(walk.context,
                              String::NewFromUtf8Literal(isolate, "cause"),
                              walk.cause.Get(isolate), v8::DontEnum)
          .IsNothing()) {
    return;
  }
  isolate->ThrowException(error);
}

MaybeLocal<Value> Result(EncodeWalk* walk) {
  Isolate* isolate = walk->isolate;
  ModuleState* state = walk->state;
  Output& out = walk->out;
  if (out.size > LongestResult(walk)) {
    Refuse(walk, EncodeFailure::kTooLong);
    walk->context = isolate->GetCurrentContext();
    ThrowFailure(*walk);
    return MaybeLocal<Value>();
  }
  const bool codec = walk->codec != nullptr;
  const bool view = codec && !state->viewsInWalker;
  if (codec && state->pooling && out.size < kPoolSize / 2) {
    size_t at;
    if (!PoolRoom(isolate, state, out.size, &at)) return MaybeLocal<Value>();
    std::memcpy(static_cast<uint8_t*>(state->poolStore->Data()) + at,
                out.data.get(), out.size);
    state->poolUsed = at + out.size;
    if (view)
      return v8::Uint8Array::New(state->pool.Get(isolate), at, out.size);
    state->tapeMeta[kMetaLength] = static_cast<int32_t>(out.size);
    return v8::Integer::NewFromUnsigned(isolate, static_cast<uint32_t>(at));
  }
  if (codec && !view && out.size <= kOnHeapResult) {
    std::memcpy(state->tapeKinds, out.data.get(), out.size);
    state->tapeMeta[kMetaLength] = static_cast<int32_t>(out.size);
    return v8::Integer::New(isolate, -1);
  }
  if (out.size <= kCopiedResult) {
    Local<ArrayBuffer> buffer = compat::NewFilledBuffer(isolate, out.size);
    std::memcpy(buffer->Data(), out.data.get(), out.size);
    if (view) return v8::Uint8Array::New(buffer, 0, out.size);
    return buffer;
  }
  // Give back what the doubling over-reserved before the engine owns it.
  if (out.capacity - out.size > 64 + out.size / 8) {
    if (void* fitted = std::realloc(out.data.get(), out.size)) {
      out.data.release();
      out.data.reset(static_cast<uint8_t*>(fitted));
    }
  }
  const size_t size = out.size;
  std::unique_ptr<BackingStore> store =
      ArrayBuffer::NewBackingStore(out.data.get(), size, FreeBytes, nullptr);
  out.data.release();
  out.size = 0;
  out.capacity = 0;
  Local<ArrayBuffer> buffer = ArrayBuffer::New(isolate, std::move(store));
  if (view) return v8::Uint8Array::New(buffer, 0, size);
  return buffer;
}

// Results may share a pool only where no transfer, clone or detachment of
// one can touch another. Node marks its own pool untransferable; from the
// release of Node 24 whose markAsUntransferable also sets a detach key, the
// engine refuses every detachment of a marked buffer: a transfer by
// postMessage or structuredClone throws a DataCloneError, and
// ArrayBuffer.prototype.transfer, transferToFixedLength and the web
// streams' transfers a TypeError. Before it (Node 20, 22, early 24), the
// streams and transfer() detach a marked buffer, and a detach key of ours
// would make those abort the process. So a marked probe is transferred:
// where that is refused, results share pools; else each has bytes of its
// own. `transfer` is ArrayBuffer.prototype.transfer, from a context no user
// code has seen, or undefined where the engine has none.
bool InitPools(Local<Context> context, Local<Value> module,
               Local<Value> transfer, ModuleState* state) {
  Isolate* isolate = Isolate::GetCurrent();
  state->pooling = false;
  if (!transfer->IsFunction() || !module->IsObject()) return true;
  v8::TryCatch caught(isolate);
  Local<Value> require;
  Local<Value> threads;
  Local<Value> mark;
  Local<Value> name = Name(isolate, "node:worker_threads");
  if (!module.As<Object>()
           ->Get(context, Name(isolate, "require"))
           .ToLocal(&require) ||
      !require->IsFunction() ||
      !require.As<Function>()
           ->Call(context, module, 1, &name)
           .ToLocal(&threads) ||
      !threads->IsObject() ||
      !threads.As<Object>()
           ->Get(context, Name(isolate, "markAsUntransferable"))
           .ToLocal(&mark) ||
      !mark->IsFunction()) {
    // Without it, results have bytes of their own.
    if (caught.HasTerminated()) caught.ReThrow();
    return !caught.HasTerminated();
  }
  Local<Value> probe = ArrayBuffer::New(isolate, 8);
  const bool refused =
      !mark.As<Function>()
           ->Call(context, v8::Undefined(isolate), 1, &probe)
           .IsEmpty() &&
      transfer.As<Function>()->Call(context, probe, 0, nullptr).IsEmpty() &&
      !caught.HasTerminated() && !probe.As<ArrayBuffer>()->WasDetached();
  if (caught.HasTerminated()) {
    caught.ReThrow();
    return false;
  }
  state->pooling = refused;
  if (refused) {
    state->markUntransferable.Reset(isolate, mark.As<Function>());
    state->detachKey.Reset(isolate, Object::New(isolate));
  }
  return true;
}

void InitWriter(EncodeWalk* walk) {
  cbor_encoder_init_writer(&walk->writer, WriteBytes, &walk->out);
}

// Keeps the buffer for the next walk while it is small.
void ResetWalk(EncodeWalk* walk) {
  Output& out = walk->out;
  out.size = 0;
  if (out.capacity > kKeptOutput) {
    out.data.reset();
    out.capacity = 0;
  }
  walk->codec = nullptr;
  walk->open.clear();
  if (!walk->deepHashes.empty()) {
    walk->deepOpen.clear();
    walk->deepHashes.clear();
  }
  walk->depthBase = 0;
  walk->fromWalker = false;
  walk->handedOpen = 0;
  walk->handedTags.clear();
  walk->tags = 0;
  walk->failure = EncodeFailure::kNone;
  walk->what = nullptr;
  walk->reason.clear();
  walk->path.clear();
  walk->root = "value";
  walk->pairs.clear();
  walk->reorders.clear();
  walk->repeats.clear();
  walk->cause.Reset();
  walk->className.clear();
  walk->replacements = 0;
}

}  // namespace addon
