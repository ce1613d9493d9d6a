// What the module's sources share: the entry points, the converters, the
// renderings and the error messages.
#ifndef CBOR_NATIVE_ADDON_H_
#define CBOR_NATIVE_ADDON_H_

#include <node.h>
#include <sys/types.h>
#include <tinycbor/cbor.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace addon {

// Containers nested deeper than this are refused in both directions. It sits
// below tinycbor's own recursion limit (1024) so that anything we write can
// also be skipped and rendered by tinycbor, and keeps the C++ recursion well
// inside a worker thread's default stack.
constexpr unsigned kMaxDepth = 1000;

// Every message the module raises, in one place.
inline constexpr char kArgumentCountMessage[] =
    "This method requires one argument";
inline constexpr char kUnsupportedTypeMessage[] =
    "Argument types include Strings, Numbers, Booleans, Arrays, Objects, "
    "Nulls, Undefineds";
inline constexpr char kInvalidBufferMessage[] = "Invalid ArrayBuffer passed in";
inline constexpr char kBufferKindMessage[] =
    "Argument must be an ArrayBuffer, a Buffer, a typed array or a DataView";
inline constexpr char kCircularMessage[] =
    "Converting circular structure to CBOR";
inline constexpr char kTooDeepMessage[] =
    "Value is nested deeper than 1000 levels";
inline constexpr char kStackMessage[] = "Maximum call stack size exceeded";
inline constexpr char kOutOfMemoryMessage[] =
    "Not enough memory for the CBOR encoding";
inline constexpr char kJsonKeyMessage[] =
    "JSON needs text map keys: the CBOR item has a map key that is not a text "
    "string";
inline constexpr char kRenderOutOfMemoryMessage[] =
    "Not enough memory for the rendering";
inline constexpr char kRenderTooLongMessage[] =
    "The rendering is longer than the longest string the engine can hold";
inline constexpr char kRenderArgumentsMessage[] =
    "render(input, kind, write) needs kind 'diag', 'comment' or 'json' and a "
    "write function";

// What the module keeps per environment (each worker thread has its own),
// released when that environment shuts down.
// A key sequence that decoded maps have had, and once it has come back, the
// function that builds an object with those keys from its values in one call.
struct Shape {
  uint32_t hash;
  std::vector<v8::Global<v8::String>> keys;
  v8::Global<v8::Function> make;
};

// A short key string and its UTF-8 bytes. Keys repeat within an input and
// from one call to the next, so both directions keep them across calls:
// encode finds an entry by the string, decode by the bytes.
constexpr size_t kKeyBytes = 51;
struct KeyEntry {
  v8::Global<v8::String> key;
  uint32_t hash;  // decode: the engine's hash of `key`
  uint8_t length;
  char bytes[kKeyBytes];
};
constexpr size_t kKeyEntries = 1024;  // per table, a power of two

struct ModuleState {
  // (o) => the names a for-in loop over o visits, as strings, in its order.
  v8::Global<v8::Function> forInKeys;
  // Direct-mapped, allocated on first use, never resized: an entry is
  // overwritten by the next key that maps to it.
  std::vector<KeyEntry> encodeKeys;
  std::vector<KeyEntry> decodeKeys;
  // Shapes met by decode, found through an open-addressing table of their
  // indices plus one (0 is a free slot); both bounded.
  std::vector<Shape> shapes;
  std::vector<uint32_t> shapeSlots;
};

// True when every byte is below 0x80: ASCII text is its own Latin-1 and
// UTF-8, which lets both directions skip transcoding.
inline bool IsAscii(const void* data, size_t length) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    high |= word;
  }
  for (; i < length; i++) high |= bytes[i];
  return (high & 0x8080808080808080ull) == 0;
}

void ThrowTypeError(v8::Isolate* isolate, const char* message);
void ThrowRangeError(v8::Isolate* isolate, const char* message);

// Why a CBOR input was refused, and where: the byte offset of the refused
// item, or of the missing byte when the input ends too soon.
struct Refusal {
  std::string reason;  // short, lower case: "unexpected end of data"
  size_t offset = 0;
};

// The refusal for a tinycbor parse error met by an iterator at `at`, one of
// data[0, length] (tinycbor reports an end of data wherever it notices it).
Refusal ParseRefusal(CborError error, const uint8_t* data, size_t length,
                     const uint8_t* at);

// Throws a TypeError for refused input carrying `offset` and `reason`
// properties. The message is `message` when given (the four original
// functions keep theirs), else "Invalid CBOR at byte <offset>: <reason>".
void ThrowRefusal(v8::Isolate* isolate, const char* message,
                  const Refusal& refusal);

// False, with a RangeError pending, when the calling thread's stack is too
// near its end for one more level of a recursive walk. The depth bound alone
// does not keep the walks safe: a call from deep JavaScript recursion starts
// them near the end, where the engine checks only its own calls.
bool HasStackRoom(v8::Isolate* isolate);

void Encode(const v8::FunctionCallbackInfo<v8::Value>& info);
void Decode(const v8::FunctionCallbackInfo<v8::Value>& info);
void Text(const v8::FunctionCallbackInfo<v8::Value>& info);
void JSON(const v8::FunctionCallbackInfo<v8::Value>& info);
void Diagnose(const v8::FunctionCallbackInfo<v8::Value>& info);
void Comment(const v8::FunctionCallbackInfo<v8::Value>& info);
// render(input, kind, write), for the command-line tool: checks every item of
// input, then hands the rendering to write(chunk) in Uint8Array pieces, so
// that it may be longer than any string. A chunk is valid until write()
// returns: the next one reuses its memory.
void Render(const v8::FunctionCallbackInfo<v8::Value>& info);

// True for exactly one argument (an explicit undefined counts); otherwise
// false with a TypeError pending.
bool HasOneArgument(const v8::FunctionCallbackInfo<v8::Value>& info);

// The bytes of the one argument of a reader (decode, toText, toJson); false,
// with a TypeError pending, when it is not an ArrayBuffer or a view on one.
bool GetInputBytes(const v8::FunctionCallbackInfo<v8::Value>& info,
                   const uint8_t** data, size_t* length);

// What a rendering writes for each item.
enum class Notation {
  kDiagnostic,  // tinycbor's diagnostic notation (toText, diagnose)
  kJson,        // tinycbor's JSON, no flags (toJson)
  kComment,     // annotated hex, one line per head (comment)
};

// Renders the items of data[0, length) to `out`, each in diagnostic notation
// or JSON followed by a newline, or as comment lines: only the first item
// when `firstOnly` (the dumps), else each item of the sequence in turn. With a
// null `out` it only checks the items, refusing exactly what rendering them
// would refuse. Returns CborNoError; CborErrorIO or CborErrorOutOfMemory when
// `out` or the renderer failed to write; any other error means the input is
// refused, and *refusal says why and where: malformed, cut short or empty
// input, nesting beyond tinycbor's bound, a text string that is not UTF-8
// (diagnostic notation), or CborErrorJsonObjectKeyNotString for a map key JSON
// cannot hold.
CborError RenderItems(Notation notation, const uint8_t* data, size_t length,
                      bool firstOnly, FILE* out, Refusal* refusal);

// True when RenderItems failed on the input rather than on writing.
inline bool IsRefusal(CborError error) {
  return error != CborNoError && error != CborErrorIO &&
         error != CborErrorOutOfMemory;
}

// A stdio stream that keeps what is written to it in memory, up to `limit`
// bytes; realloc grows the buffer, so it is never copied whole.
class MemoryOutput {
 public:
  explicit MemoryOutput(size_t limit = SIZE_MAX);
  ~MemoryOutput();
  MemoryOutput(const MemoryOutput&) = delete;
  MemoryOutput& operator=(const MemoryOutput&) = delete;

  FILE* file() const { return file_; }  // null when it could not be opened
  // Flushes and closes the stream; false when a write failed.
  bool Close();
  bool over_limit() const { return overLimit_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  // Hands the buffer (malloc'd) to the caller.
  char* Release();

 private:
  static ssize_t Write(void* cookie, const char* data, size_t size);
  FILE* file_ = nullptr;
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t limit_;
  bool failed_ = false;
  bool overLimit_ = false;
};

void init(v8::Local<v8::Object> exports, v8::Local<v8::Value> module,
          v8::Local<v8::Context> context, void* priv);

}  // namespace addon

// The state of one encode call (output buffer, open containers).
struct EncodeWalk;

// Appends the CBOR item for `value`; false with an exception pending.
bool beginEncode(v8::Local<v8::Value> value, CborEncoder* encoder,
                 EncodeWalk* walk);

// Returns a fresh ArrayBuffer holding the CBOR encoding of `value`. Empty when
// an exception is pending: an unsupported, circular or too deeply nested value,
// or one whose property reads threw.
v8::MaybeLocal<v8::ArrayBuffer> encodeToArrayBuffer(
    v8::Local<v8::Context> context, addon::ModuleState* state,
    v8::Local<v8::Value> value);

// The state of one decode call (end of the input, depth, scratch stacks).
struct DecodeWalk;

// Builds the value of the item at `item` and leaves `item` just past it.
// Empty, with nothing thrown, for an item outside the supported set or
// malformed data: decodeBytes raises one error for the whole call.
v8::MaybeLocal<v8::Value> beginDecode(CborValue* item, DecodeWalk* walk);

// Builds the JavaScript value of the first CBOR item in data[0, length).
// Empty, with a TypeError pending, for anything outside the supported set.
v8::MaybeLocal<v8::Value> decodeBytes(v8::Isolate* isolate,
                                      addon::ModuleState* state,
                                      const uint8_t* data, size_t length);

#endif  // CBOR_NATIVE_ADDON_H_
