// What the module's sources share: the entry points, the two walks and their
// state, the renderings and the error messages.
#ifndef CBOR_NATIVE_ADDON_H_
#define CBOR_NATIVE_ADDON_H_

#include <node.h>
#include <sys/types.h>
#include <tinycbor/cbor.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/compat.h"
#include "cbor/float.h"
#include "cbor/head.h"
#include "cbor/utf8.h"

struct EncodeWalk;
struct SeenKey;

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
// Followed by the longest buffer's size: " (4294967296 bytes)".
inline constexpr char kTooLongMessage[] =
    "The encoding is longer than the longest buffer the engine allows";
inline constexpr char kJsonKeyMessage[] =
    "JSON needs text map keys: the CBOR item has a map key that is not a text "
    "string";
inline constexpr char kRenderOutOfMemoryMessage[] =
    "Not enough memory for the rendering";
inline constexpr char kMissingValueMessage[] =
    "Missing argument: the value to encode";
inline constexpr char kMissingBytesMessage[] =
    "Missing argument: the CBOR bytes to decode";
inline constexpr char kTagNumberMessage[] =
    "A tag number must be an integer from 0 to 2^64 - 1 (a number or a "
    "bigint)";
inline constexpr char kSimpleValueMessage[] =
    "A simple value must be an integer from 0 to 19 or 32 to 255";
inline constexpr char kTaggedCallMessage[] =
    "Class constructor Tagged cannot be invoked without 'new'";
inline constexpr char kSimpleCallMessage[] =
    "Class constructor Simple cannot be invoked without 'new'";
inline constexpr char kDecodeOutOfMemoryMessage[] =
    "Not enough memory for the decoded value";
inline constexpr char kRenderTooLongMessage[] =
    "The rendering is longer than the longest string the engine can hold";
inline constexpr char kTinycborOnlyMessage[] =
    "tinycborOnly(callback) needs a function";
// A hook's exception is the `cause` of these, which say where it was met:
// "The encoder for Point threw at value.p", "The hook for tag 24 threw at
// byte 3".
inline constexpr char kEncoderThrewMessage[] = "The encoder for ";
inline constexpr char kTagHookThrewMessage[] = "The hook for tag ";
inline constexpr char kHookThrewEnd[] = " threw at ";
// What the strict options refuse, as the reasons of decode's refusals.
inline constexpr char kRepeatedKeyReason[] = "map key repeats an earlier key";
inline constexpr char kKeyOrderReason[] = "map keys are not in bytewise order";
inline constexpr char kIndefiniteReason[] =
    " of indefinite length is not allowed";
inline constexpr char kLongIntegerReason[] =
    "integer is not in its shortest form";
inline constexpr char kLongLengthReason[] =
    "length is not in its shortest form";
inline constexpr char kLongTagReason[] =
    "tag number is not in its shortest form";
inline constexpr char kLongFloatReason[] =
    "float is not in its shortest exact form";
inline constexpr char kRenderArgumentsMessage[] =
    "render(input, kind, write) needs kind 'diag', 'comment', 'json' or "
    "'pretty-json' and a write function";
inline constexpr char kSequenceMessage[] =
    "encodeSequence needs an iterable of values";
inline constexpr char kDecoderEndedMessage[] =
    "The decoder's input has already ended";
inline constexpr char kDecoderStoppedMessage[] =
    "The decoder stopped at an earlier error";
inline constexpr char kDecoderBusyMessage[] =
    "The decoder is decoding: a tag hook cannot write to it or end it";
// Reasons for refusing a string the engine could not hold.
inline constexpr char kStringTooLong[] =
    "text string is longer than the engine's longest string";
inline constexpr char kBytesTooLong[] =
    "byte string is longer than the engine's longest typed array";
// The longest byte string a Uint8Array holds (it differs between the Node
// lines), and the most UTF-8 bytes of a text that may fit the engine's longest
// string (three bytes a UTF-16 unit at most; the text's units decide below
// that).
constexpr uint64_t kMaxTypedArrayBytes = compat::kMaxTypedArrayBytes;
constexpr uint64_t kMaxArrayBufferBytes = compat::kMaxArrayBufferBytes;
constexpr uint64_t kMaxTextBytes = 3 * uint64_t{v8::String::kMaxLength};

// A key sequence that decoded maps have had, and once it has come back, the
// function that builds an object with those keys from its values in one call.
struct Shape {
  uint32_t hash;
  std::vector<v8::Global<v8::String>> keys;
  v8::Global<v8::Function> make;
  // The same, from (v, o): its values are v[o, o + keys.size()).
  v8::Global<v8::Function> makeFrom;
  // Compiled once: a shape whose builder failed to compile is built the slow
  // way from then on, and counted, rather than compiled again each time.
  bool tried = false;
};

// How decode's shapes fared, per environment: a builder that should compile
// and does not shows here, where it would only slow decode down unseen.
struct ShapeCounts {
  double met = 0;
  double compiled = 0;
  double failed = 0;
};

// A short key string and its UTF-8 bytes. Keys repeat within an input and
// from one call to the next, so both directions keep them across calls:
// encode finds an entry by the string, decode by the bytes.
constexpr size_t kKeyBytes = 51;
struct KeyEntry {
  v8::Global<v8::String> key;
  uint32_t hash;  // decode: the engine's hash of `key`
  uint8_t length;
  bool mayRepeat;  // encode: see MayRepeat
  char bytes[kKeyBytes];
};
constexpr size_t kKeyEntries = 1024;  // per table, a power of two

// A name encode has numbered: its key's bytes (head and UTF-8), and whether
// the UTF-8 holds U+FFFD (see MayRepeat).
struct NumberedName {
  std::string bytes;
  bool mayRepeat;
};

// What createCodec() was asked for.
enum CodecFlags : unsigned {
  kDeterministic = 1,          // sorted map keys and Set elements
  kUseMaps = 2,                // every map decodes as a Map
  kRejectDuplicateKeys = 4,    // decode refuses a repeated map key
  kRejectIndefinite = 8,       // decode refuses indefinite lengths
  kRequireDeterministic = 16,  // decode refuses what kDeterministic would
                               // not write (implies the two above)
  kCodecFlags = 32,
};
// The checks decode makes item by item on top of reading them: a reader that
// takes items straight from the bytes leaves a walk with any of them set to
// the item-by-item path.
constexpr unsigned kStrictFlags =
    kRejectDuplicateKeys | kRejectIndefinite | kRequireDeterministic;

// The internal fields of a codec's data object, which its three functions
// share: the Codec, and the hooks, which stay in the engine's heap so that a
// hook holding the codec is collected with it.
enum CodecField : int {
  kCodecPointer,       // an External of the Codec
  kTagFunctions,       // Array: the hook of Codec::tagHooks[i]
  kEncoderPrototypes,  // Array: the prototype of Codec::encoderHashes[i]
  kEncoderFunctions,   // Array: its encoder
  kEncoderNames,       // Array: its class's name, for messages
  kCodecFields,
};

struct ModuleState;
struct LiveDecoders;
struct Codec {
  ModuleState* state;
  unsigned flags;
  unsigned maxDepth;  // decode's bound on nesting, 1 to kMaxDepth
  // Tag numbers that have a hook, in ascending order.
  std::vector<uint64_t> tagHooks;
  // The identity hashes of the prototypes of classes that have an encoder.
  std::vector<int> encoderHashes;
  // Weak: the codec is freed once its functions' data object is collected,
  // or with the environment. The walker's encode functions hold it.
  v8::Global<v8::Object> data;
  // Where ModuleState::codecIds has it, for the walker to name it by.
  int32_t id = -1;
  // The index of `tag`'s hook, or -1.
  int TagHook(uint64_t tag) const {
    if (tagHooks.empty()) return -1;
    auto found = std::lower_bound(tagHooks.begin(), tagHooks.end(), tag);
    return found != tagHooks.end() && *found == tag
               ? static_cast<int>(found - tagHooks.begin())
               : -1;
  }
};

// What the module keeps per environment (each worker thread has its own),
// released when that environment shuts down.
struct ModuleState {
  // encode's walk (addon_encoding_walk.cc), which compiled JavaScript drives:
  // it puts the items of plain objects and arrays on the tapes and calls in
  // for strings, containers and new names. `nested` walks a value met in
  // C++ (a Map's, a Set's, a Tagged's); `shared` holds what the walker reads
  // of ours: the numbered names and the pool.
  v8::Isolate* isolate = nullptr;
  uintptr_t stackFloor = 0;               // this thread's, see HasStackRoom
  bool ordinaryKnown = false;             // see IsOrdinaryObject
  v8::Global<v8::Value> objectPrototype;  // this environment's
  v8::Global<v8::Function> nested;
  v8::Global<v8::Function> codecEncode;  // (deterministic) => a new encode
  v8::Global<v8::Object> shared;
  v8::Global<v8::Uint8Array> kindsTape;
  v8::Global<v8::Float64Array> numbersTape;
  v8::Global<v8::Int32Array> metaTape;
  uint8_t* tapeKinds = nullptr;
  double* tapeNumbers = nullptr;
  int32_t* tapeMeta = nullptr;
  // The walks in progress, innermost last (a getter may call encode again),
  // and beyond them those kept for later calls.
  std::vector<std::unique_ptr<::EncodeWalk>> walks;
  size_t walksInProgress = 0;
  // Whether the walker makes the codec's results (with this context's own
  // Uint8Array); else the add-on does (see Result).
  bool viewsInWalker = true;
  // createCodec()'s results under half a pool's size are views of a pool,
  // each over bytes of its own, which nothing writes again once they are
  // handed out; as Node's own Buffers share theirs, and only where the
  // engine refuses to detach a pool (see InitPools). Its backing store is
  // held, so its memory stays while the add-on may write into it, and a
  // detached pool is never written again.
  bool pooling = false;
  v8::Global<v8::ArrayBuffer> pool;
  std::shared_ptr<v8::BackingStore> poolStore;
  size_t poolUsed = 0;
  // node:worker_threads' markAsUntransferable, as the module found it, and
  // the detach key each pool gets.
  v8::Global<v8::Function> markUntransferable;
  v8::Global<v8::Value> detachKey;
  // decode's builder of arrays of numbers (addon_decoding_numbers.cc) and
  // its program's two tapes, grown as programs need.
  v8::Global<v8::Function> build;
  v8::Global<v8::Function> fill;  // of FillObjects
  // (count, index) => the source of a shape's builders (see CompileShape).
  v8::Global<v8::Function> shapeSource;
  v8::Global<v8::Int32Array> buildOps;
  v8::Global<v8::Float64Array> buildNumbers;
  int32_t* ops = nullptr;
  double* numbers = nullptr;
  size_t opsCapacity = 0;
  size_t numbersCapacity = 0;
  std::vector<int32_t> program;
  std::vector<double> programNumbers;
  // The names encode has numbered, for the walker (name -> number) and for
  // the tape's writer (number -> bytes).
  v8::Global<v8::Object> numbered;
  std::vector<NumberedName> keyBytes;
  // Names the walks since the last check found numbered (or numbered), and
  // names they wrote each time because the numbering was full.
  size_t namesNumbered = 0;
  size_t namesUnnumbered = 0;
  // Direct-mapped, allocated on first use, never resized: an entry is
  // overwritten by the next key that maps to it.
  std::vector<KeyEntry> encodeKeys;
  std::vector<KeyEntry> decodeKeys;
  // Shapes met by decode, found through an open-addressing table of their
  // indices plus one (0 is a free slot); both bounded.
  std::vector<Shape> shapes;
  std::vector<uint32_t> shapeSlots;
  ShapeCounts shapeCounts;
  size_t shapeKeysHeld = 0;  // by all the shapes
  // Since the last check: maps whose shape was found, and maps that would
  // have had one but for a full table.
  size_t shapesFound = 0;
  size_t shapesMissed = 0;
  size_t decodesInProgress = 0;  // decode walks started and not done
  // Where decode transcodes text (see MakeString), allocated on first use.
  std::vector<uint16_t> units;
  // The room of decode's stacks (see DecodeWalk), kept from one walk to the
  // next up to kKeptStack items each, and empty while a walk has it.
  std::vector<v8::Local<v8::Value>> spareElements;
  std::vector<::SeenKey> spareKeys;
  std::vector<size_t> spareSlots;
  // Set while tinycborOnly() runs its callback: decode then reads every
  // item through tinycbor, for the tests that compare the two paths.
  bool tinycborOnly = false;
  // The classes for tags and simple values without a type of their own.
  v8::Global<v8::FunctionTemplate> tagged;
  v8::Global<v8::FunctionTemplate> simple;
  // The codec functions' data objects, with kCodecFields internal fields,
  // and the codecs not yet collected.
  v8::Global<v8::ObjectTemplate> codecData;
  std::unordered_set<Codec*> codecs;
  // The codecs by the ids their encode functions give the walker, and the
  // ids free again.
  std::vector<Codec*> codecIds;
  std::vector<int32_t> freeCodecIds;
  // URL, tag 32 both ways: the class node:url exports, its static canParse
  // and its href getter, as the package found them when it loaded.
  v8::Global<v8::Object> urlPrototype;
  v8::Global<v8::Function> url;
  v8::Global<v8::Function> urlCanParse;
  v8::Global<v8::Function> urlHref;
  // The incremental decoders' objects, made on first use, and the decoders
  // not yet collected, freed with the environment (addon_stream.cc).
  v8::Global<v8::ObjectTemplate> decoders;
  LiveDecoders* liveDecoders = nullptr;
};

// Whether a decode walk of `codec` (null for decode()) reads with the direct
// reader: not with strict checks, which live in tinycbor's path, nor while
// tinycborOnly() runs.
inline bool ReadsDirectly(const ModuleState* state, const Codec* codec) {
  return !state->tinycborOnly &&
         (codec == nullptr || (codec->flags & kStrictFlags) == 0);
}

// A property name of our own, such as "tag".
template <size_t N>
v8::Local<v8::String> Name(v8::Isolate* isolate, const char (&name)[N]) {
  return v8::String::NewFromUtf8Literal(isolate, name,
                                        v8::NewStringType::kInternalized);
}

void ThrowTypeError(v8::Isolate* isolate, const char* message);
void ThrowRangeError(v8::Isolate* isolate, const char* message);

// Why a CBOR input was refused, and where: the byte offset of the refused
// item, or of the missing byte when the input ends too soon.
struct Refusal {
  std::string reason;  // short, lower case: "unexpected end of data"
  size_t offset = 0;
  // The input ended inside the item: more bytes might still complete it.
  bool endOfData = false;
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
// The error ThrowRefusal throws, not yet thrown.
v8::MaybeLocal<v8::Object> NewRefusal(v8::Isolate* isolate, const char* message,
                                      const Refusal& refusal);

// False, with a RangeError pending, when the calling thread's stack is too
// near its end for one more level of a recursive walk. The depth bound alone
// does not keep the walks safe: a call from deep JavaScript recursion starts
// them near the end, where the engine checks only its own calls. The end is
// the engine's stack limit, which lies well above the thread's real end:
// FindEngineStackLimit finds it when the module loads on a thread. A walk
// asks for the floor once (0 when unknown); the frame address is compared,
// not a local's, since under AddressSanitizer locals may live off the stack.
bool FindEngineStackLimit(v8::Local<v8::Context> context);
uintptr_t StackFloor();
bool ThrowStackError(v8::Isolate* isolate);
inline bool HasStackRoom(v8::Isolate* isolate, uintptr_t floor) {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) > floor ||
         ThrowStackError(isolate);
}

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
// tinycborOnly(callback), for the tests: returns callback(), run with the
// direct reader switched off in this environment.
void TinycborOnly(const v8::FunctionCallbackInfo<v8::Value>& info);
// stackLeft(), for the tests: the bytes of stack left above the walks' floor
// where it is called (from a hook deep in a walk, what the walk took).
void StackLeft(const v8::FunctionCallbackInfo<v8::Value>& info);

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

// The command's JSON (addon_json.cc): every item of data[0, length) as JSON,
// one per line, or with `pretty` indented two spaces a level as
// JSON.stringify(v, null, 2) does (down to kIndentLevels). With a null `out`
// it only checks that the items are well-formed, which is all it refuses, as
// RenderItems does (its reasons and offsets); else CborNoError, CborErrorIO
// when `out` failed, or CborErrorOutOfMemory. Bignums of more than 64 bits
// are written by the engine's bigint.
CborError RenderJson(v8::Isolate* isolate, const uint8_t* data, size_t length,
                     bool pretty, FILE* out, Refusal* refusal);

// As JavaScript writes numbers, except that -0 keeps its sign: the text
// into out[0, kNumberChars), returning its length (no terminator).
inline constexpr size_t kNumberChars = 32;
size_t NumberChars(double value, char* out);

// The renderings indent two spaces a level down to this depth, and no
// further: a line's length, and so the whole rendering's, stays in
// proportion to the bytes it shows, however deep they are.
inline constexpr size_t kIndentLevels = 64;
inline size_t Indent(size_t depth) {
  return 2 * (depth < kIndentLevels ? depth : kIndentLevels);
}

// Storage that grows with the input, for the renderings. Where a std::vector
// or std::string would throw std::bad_alloc through the engine, growth that
// cannot get memory adds nothing and sets *failed, a flag the walk checks
// where it can stop and report it. Items are trivially copyable: the
// storage is realloc'd.
template <typename T>
class Growable {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit Growable(bool* failed) : failed_(failed) {}
  ~Growable() { std::free(data_); }
  Growable(const Growable&) = delete;
  Growable& operator=(const Growable&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }

  // Room for `more` items after the last; false, and *failed, without it.
  bool Reserve(size_t more) {
    if (more <= capacity_ - size_) return true;
    size_t capacity = capacity_ < 16 ? 16 : capacity_;
    while (capacity - size_ < more) {
      if (capacity > SIZE_MAX / 2 / sizeof(T)) return Fail();
      capacity *= 2;
    }
    void* grown = std::realloc(data_, capacity * sizeof(T));
    if (grown == nullptr) return Fail();
    data_ = static_cast<T*>(grown);
    capacity_ = capacity;
    return true;
  }
  bool push_back(const T& item) {
    if (!Reserve(1)) return false;
    data_[size_++] = item;
    return true;
  }
  bool append(const T* items, size_t n) {
    if (n == 0) return true;
    if (!Reserve(n)) return false;
    std::memcpy(data_ + size_, items, n * sizeof(T));
    size_ += n;
    return true;
  }
  // `n` more items, not yet set; null, and *failed, without room for them.
  T* Extend(size_t n) {
    if (!Reserve(n)) return nullptr;
    size_ += n;
    return data_ + size_ - n;
  }
  bool append(size_t n, T item) {
    if (!Reserve(n)) return false;
    std::fill_n(data_ + size_, n, item);
    size_ += n;
    return true;
  }
  // Text, for Growable<char>.
  bool append(std::string_view text) {
    return append(text.data(), text.size());
  }
  void pop_back() { size_--; }
  void truncate(size_t size) { size_ = size; }
  void clear() { size_ = 0; }

 private:
  bool Fail() {
    *failed_ = true;
    return false;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool* failed_;
};
using Chars = Growable<char>;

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
          v8::Local<v8::Context> context);

}  // namespace addon

// ---- JavaScript value -> CBOR ----------------------------------------------

namespace addon {
// The output bytes of one key, or of one pair, [start, end).
struct KeySpan {
  size_t start;
  size_t end;
};
// A map whose pairs out[start, end) go in the order of `pairs`.
struct Reorder {
  size_t start;
  size_t end;
  std::vector<KeySpan> pairs;
};
}  // namespace addon

// The buffer a walk writes into, grown as it goes; a large result takes it
// as its backing store, a small one a copy.
struct Output {
  std::unique_ptr<uint8_t, decltype(&std::free)> data{nullptr, &std::free};
  size_t size = 0;
  size_t capacity = 0;
};

// A refusal of the encoder's own. It is thrown once the walk has unwound, so
// that the error can say where the value was met.
enum class EncodeFailure {
  kNone,
  kUnsupported,       // a value of a kind with no encoding
  kCircular,          // a container met again inside itself
  kTooDeep,           // more than kMaxDepth containers
  kTagNumber,         // a Tagged whose tag is no tag number
  kSimpleValue,       // a Simple whose value is no simple value
  kDuplicateKey,      // two keys of one map with the same encoding
  kDuplicateElement,  // two elements of one Set with the same encoding
  kTagContent,        // a Tagged whose value decode would refuse for its tag
  kEncoderThrew,      // an encoder hook threw: walk->cause
  kTooLong,           // more bytes than the longest buffer holds
};

// One call's walk. Its state outlives the calls into the add-on that the
// walker makes, so it holds no handles but those of C++ frames on the stack.
struct EncodeWalk {
  v8::Isolate* isolate = nullptr;
  // Set by each call into the add-on that may need it.
  v8::Local<v8::Context> context;
  addon::ModuleState* state = nullptr;
  // Null for encode(): numbers as doubles and only the JSON-shaped kinds.
  const addon::Codec* codec = nullptr;
  // tinycbor writes the codec's tags, bigints, byte strings and simple
  // values through this encoder into `out`, at out.size.
  CborEncoder writer;
  Output out;
  // The containers C++ is walking (a Map's, a Set's, a Tagged's), outermost
  // first: the cycle check and the depth bound for them. The walker keeps
  // those it walks itself. Those past the first kScannedOpen are also found
  // by their identity hash, so a deep walk does not scan them all for every
  // container it enters.
  std::vector<v8::Local<v8::Object>> open;
  std::unordered_multimap<int, size_t> deepOpen;  // hash -> index in open
  std::vector<int> deepHashes;                    // of open[kScannedOpen...]
  // Containers and tags around the value C++ is walking that the walker
  // entered: with open.size() and tags, the depth the bound is checked on.
  unsigned depthBase = 0;
  // Tags written around the value being walked (a Set's, a Date's, a typed
  // array's, a bignum's) that are no container of their own: they count
  // towards the depth bound as decode counts them.
  unsigned tags = 0;
  EncodeFailure failure = EncodeFailure::kNone;
  const char* what = nullptr;  // kUnsupported: "a symbol", "a function", ...
  std::string reason;          // kTagContent: "tag 1 content is not a number"
  // kEncoderThrew: what the hook threw, and its class's name.
  v8::Global<v8::Value> cause;
  std::string className;
  // Where the failure was met, innermost segment first (".id", "[3]"), and
  // what the path starts with.
  std::vector<std::string> path;
  const char* root = "value";
  // Sorted maps: where the keys and values of the maps being written start,
  // and the maps written out of order, put in order once the walk is done.
  std::vector<size_t> pairs;
  std::vector<addon::Reorder> reorders;
  // The keys that may repeat (see MayRepeat) of the codec's maps of plain
  // objects being written, unsorted.
  std::vector<addon::KeySpan> repeats;
  uintptr_t stackFloor = 0;  // see HasStackRoom
  // Encoders' replacements in a row, the last of which is being written:
  // a level each towards the depth bound until something is written that
  // nests (a container or a tag), so that a class replaced by itself is
  // refused as too deep.
  unsigned replacements = 0;
};

// Appends the CBOR item for `value` met by C++ (in the codec: a Map's key
// or value, a Set's element, a Tagged's value); plain objects and arrays go
// to the walker. False when the walk stops, with an exception pending or
// walk->failure set.
bool beginEncode(v8::Local<v8::Value> value, CborEncoder* encoder,
                 EncodeWalk* walk);

namespace addon {

// Used by both the JSON-shaped walk and the codec's extra kinds.
bool Written(EncodeWalk* walk, CborError err);
bool Refuse(EncodeWalk* walk, EncodeFailure failure,
            const char* what = nullptr);
// The cycle check, the depth bound and the stack check for a container.
bool Enter(EncodeWalk* walk, v8::Local<v8::Object> container);
void Leave(EncodeWalk* walk);
// True when `object` is one of the containers being walked.
bool IsOpen(const EncodeWalk* walk, v8::Local<v8::Value> object);
// The depth bound for a tag that is not a container of its own (a Set's, a
// Date's, a typed array's, a bignum's): decode counts every tag as a level.
bool EnterTag(EncodeWalk* walk);
inline void LeaveTag(EncodeWalk* walk) { walk->tags--; }
// Adds `segment` to the failure's path while the walk unwinds; returns false.
bool At(EncodeWalk* walk, std::string segment);
std::string IndexSegment(size_t index);
// ".name" for an identifier, else ["name"].
std::string KeySegment(v8::Isolate* isolate, v8::Local<v8::String> key);
// Room for `length` more bytes at out.size; false with a RangeError pending.
bool Reserve(EncodeWalk* walk, size_t length);
// The most bytes a result of the walk may have: the codec's are typed
// arrays (2^32 bytes at most on Node 20), encode()'s ArrayBuffers.
inline uint64_t LongestResult(const EncodeWalk* walk) {
  return walk->codec != nullptr ? kMaxTypedArrayBytes : kMaxArrayBufferBytes;
}
// `length` writable bytes ahead of the next head (room for its largest form),
// where an item's content can be put before its head is written and the
// content moved behind it; null with a RangeError pending.
uint8_t* SpareRoom(EncodeWalk* walk, size_t length);
// A container's head, written where the walk is.
bool WriteHead(EncodeWalk* walk, cbor::Major major, uint64_t count);

// The codec's kinds beyond the JSON-shaped ones (addon_codec_encoding.cc).
// A tag number: an integer from 0 to 2^64 - 1, as a number or a bigint.
bool TagNumber(v8::Local<v8::Value> tag, uint64_t* number);
bool EncodeNumber(EncodeWalk* walk, double number);
bool EncodeBigInt(EncodeWalk* walk, CborEncoder* encoder,
                  v8::Local<v8::BigInt> value);
// kNotMine when `object` is encoded as a map of its properties.
enum class Handled { kDone, kFailed, kNotMine };
// Arrays this long or longer are looked at before the walker reads them
// element by element (see EncodeLongArray).
constexpr uint32_t kLongArray = 65536;
// An array of kLongArray elements or more, met by either walk: refused at
// once when an encoding of a byte an element would not fit the longest
// result (see LongestResult); written here when most of its indices are
// holes, each run of them at once; else kNotMine, for the walker to read.
Handled EncodeLongArray(EncodeWalk* walk, v8::Local<v8::Array> array);
Handled EncodeSpecialObject(EncodeWalk* walk, CborEncoder* encoder,
                            v8::Local<v8::Object> object);
// Encoders and URLs (addon_codec_hooks.cc). `prototype` is the object's
// prototype: an encoder is looked up only when it is neither
// Object.prototype nor null.
Handled EncodeWithEncoder(EncodeWalk* walk, CborEncoder* encoder,
                          v8::Local<v8::Object> object,
                          v8::Local<v8::Value> prototype);
// A URL (exactly, not a subclass): tag 32 around its href.
bool IsUrl(EncodeWalk* walk, v8::Local<v8::Value> prototype);
bool EncodeUrl(EncodeWalk* walk, CborEncoder* encoder,
               v8::Local<v8::Object> url);
// The pairs of one map, recorded in walk->pairs from `base` on as the output
// offsets of each key and of its value, then the end of the last value:
// sorts them by their keys' bytes (with `reorder` false, only checks them),
// recording the order in walk->reorders for PutInOrder. False, with
// walk->failure set to `repeated`, when two keys encode the same.
bool SortPairs(EncodeWalk* walk, size_t base, bool reorder,
               EncodeFailure repeated = EncodeFailure::kDuplicateKey);
// Puts out[from, to) in order: the maps walk->reorders holds from
// `firstMap` on, which all lie there.
bool PutInOrder(EncodeWalk* walk, size_t from, size_t to, size_t firstMap);

}  // namespace addon

// ---- CBOR -> JavaScript value ----------------------------------------------

// A key already set on one of the maps being built. Keys are internalized:
// equal keys are the same string, so they compare by identity, and the hash
// is the engine's own, the same for every byte sequence giving that string.
struct SeenKey {
  v8::Local<v8::String> key;
  uint32_t hash;
};

namespace addon {

// A container whose declared count did not fit in the bytes there were, met
// while decoding input that may go on (see DecodeWalk::unfit). Offsets count
// from the walk's start.
struct Unfit {
  size_t at;        // the container's head
  size_t children;  // its first item
  size_t count;     // items, or pairs of a map
  bool isMap;
};

// Whether `count` items (pairs, of a map) fit in the `left` bytes after a
// container's head: each item takes a byte at least, a pair two.
inline bool Fits(size_t count, bool isMap, size_t left) {
  return count <= (isMap ? left / 2 : left);
}
// The reason for refusing a container that does not fit.
std::string UnfitReason(size_t count, bool isMap, size_t left);

}  // namespace addon

namespace addon {
// A map read by the direct reader whose object the array it is an element
// of builds with its others (see WithBatched): its values are left on the
// walk's elements stack in its place.
struct Batched {
  uint32_t slot;    // its index in the array
  uint32_t values;  // as many as its shape's keys
  uint32_t shape;   // in ModuleState::shapes
};
}  // namespace addon

struct DecodeWalk {
  v8::Isolate* isolate = nullptr;
  v8::Local<v8::Context> context;
  addon::ModuleState* state = nullptr;
  // Null for decode(): numbers, text, arrays and text-keyed maps only.
  const addon::Codec* codec = nullptr;
  const uint8_t* start = nullptr;  // the first input byte: offsets count here
  const uint8_t* end = nullptr;    // one past the last input byte
  unsigned depth = 0;  // containers and tags entered and not yet left
  unsigned maxDepth = addon::kMaxDepth;
  // The codec's kStrictFlags: 0 for a walk that only reads.
  unsigned strict = 0;
  // The codec's data object (see CodecField), when it has tag hooks.
  v8::Local<v8::Object> hooks;
  uintptr_t stackFloor = 0;  // see HasStackRoom
  // Whether definite arrays and maps go to the direct reader (see
  // ReadsDirectly).
  bool direct = false;
  // About how many handles the direct reader's small containers have left
  // in the innermost handle scope open (see ContainerScope).
  size_t looseHandles = 0;
  // Keys read so far that start with a digit: those that are array indices
  // become elements, not properties.
  size_t digitKeys = 0;
  // Set when an engine call failed with its own exception pending, which
  // then reaches the caller instead of ours.
  bool engineThrew = false;
  // A tag hook threw `cause` (engineThrew is set too, with nothing pending):
  // the caller gets an error of ours that says where.
  v8::Global<v8::Value> cause;
  uint64_t causeTag = 0;
  size_t causeOffset = 0;
  // The first refusal of the input: the one the caller is told about.
  bool refused = false;
  addon::Refusal refusal;
  // Stacks shared by the nesting levels, innermost container's part last:
  // elements of the arrays being built, keys of the maps being built, and
  // the hash tables of the large ones.
  std::vector<v8::Local<v8::Value>> elements;
  std::vector<SeenKey> keys;
  std::vector<size_t> slots;
  std::string joined;                   // a string that came in chunks
  std::vector<addon::Batched> batched;  // of the arrays being read
  // Set when more input may follow `end` (the incremental decoder): a
  // container whose count does not fit in the bytes so far is noted here,
  // not refused, and the walk goes on, so that a refusal that no more input
  // could avert is found at once.
  std::vector<addon::Unfit>* unfit = nullptr;
};

namespace addon {

// A codec's settings on a walk: its bound, its strict checks, and its tag
// hooks, from `data`, its functions' data object (see CodecField).
void UseCodec(DecodeWalk* walk, const Codec* codec, v8::Local<v8::Object> data);

// The Codec of a codec function's data object.
inline const Codec* CodecOf(v8::Local<v8::Object> data) {
  return compat::ExternalPointer<const Codec>(
      data->GetInternalField(kCodecPointer).As<v8::Value>());
}

// A decode's input, which a tag hook may detach, transfer or resize: its
// backing store is held, which keeps its memory through a detach or a
// transfer, and a resizable one, whose pages a shrink gives back, is copied.
class HeldInput {
 public:
  // Makes *data point at memory that stays; false, with a RangeError
  // pending, when the copy cannot be made.
  bool Hold(v8::Isolate* isolate, v8::Local<v8::Value> input,
            const uint8_t** data, size_t length);

 private:
  std::shared_ptr<v8::BackingStore> store_;
  std::unique_ptr<uint8_t, decltype(&std::free)> copy_{nullptr, &std::free};
};

// The bytes of a codec reader's first argument, held as HeldInput holds them
// when the codec has tag hooks; false, with an exception pending, when it is
// missing or no bytes.
bool GetCodecInput(const v8::FunctionCallbackInfo<v8::Value>& info,
                   const Codec* codec, HeldInput* held, const uint8_t** data,
                   size_t* length);

// Held by every decode walk while it runs: with none in progress, shapes
// left stale by earlier walks are forgotten first.
class DecodeInProgress {
 public:
  explicit DecodeInProgress(ModuleState* state);
  ~DecodeInProgress() { state_->decodesInProgress--; }
  DecodeInProgress(const DecodeInProgress&) = delete;
  DecodeInProgress& operator=(const DecodeInProgress&) = delete;

 private:
  ModuleState* state_;
};

}  // namespace addon

// Builds the value of the item at `item` and leaves `item` just past it, as
// tinycbor's own step over it would. Empty, with nothing thrown, for an item
// outside the supported set or malformed data (walk->refusal says which), or
// with walk->engineThrew set.
v8::MaybeLocal<v8::Value> beginDecode(CborValue* item, DecodeWalk* walk);

// Builds the JavaScript value of the first CBOR item in data[0, length); with
// a codec, of the only item, or (`sequence`) an array of every item. Empty,
// with a TypeError pending, for anything outside the supported set.
// `hooks` is the codec's data object (see CodecField). The input must stay
// where it is until the call returns, whatever a tag hook does.
v8::MaybeLocal<v8::Value> decodeBytes(
    v8::Isolate* isolate, addon::ModuleState* state, const addon::Codec* codec,
    const uint8_t* data, size_t length, bool sequence = false,
    v8::Local<v8::Object> hooks = v8::Local<v8::Object>());

namespace addon {

// The last key read of a map, for kRequireDeterministic: keys must come in
// ascending bytewise order.
struct KeyOrder {
  const uint8_t* start = nullptr;
  const uint8_t* end = nullptr;
};

// Why a container or tag one level deeper than `maxDepth` is refused.
inline std::string TooDeepReason(unsigned maxDepth) {
  return "nested deeper than " + std::to_string(maxDepth) + " levels";
}

// Records why and where the input is refused, unless something was already
// refused; returns an empty handle for the caller to pass on.
v8::MaybeLocal<v8::Value> Refuse(DecodeWalk* walk, const uint8_t* at,
                                 std::string reason);
v8::MaybeLocal<v8::Value> RefuseParse(DecodeWalk* walk, CborError error,
                                      const CborValue* at);
// An engine call that failed: its exception is the one the caller gets.
v8::MaybeLocal<v8::Value> EngineThrew(DecodeWalk* walk);
bool Done(DecodeWalk* walk, v8::Maybe<bool> result);

// Array::New with an element list, or anything else that makes a fixed
// array of a length taken from the input, aborts the process past the
// engine's fixed-array limit (about 2^27 elements): no exception, nothing to
// catch. Longer arrays are filled one element at a time.
constexpr size_t kMaxListedArray = size_t{1} << 26;
// The array of first[0, length); refused beyond the engine's longest array.
v8::MaybeLocal<v8::Array> NewArray(DecodeWalk* walk, const uint8_t* at,
                                   v8::Local<v8::Value>* first, size_t length);

// Container entry shared by the decoders: the depth bound, the stack check,
// and the declared count against the bytes left.
bool Enter(CborValue* it, CborValue* child, size_t* count, DecodeWalk* walk);
bool Leave(CborValue* it, CborValue* child, DecodeWalk* walk);
// The bytes of the string at `it`, chunks joined; leaves `it` past it.
bool ReadString(CborValue* it, DecodeWalk* walk, const char** bytes,
                size_t* length);

// beginDecode through tinycbor alone, for the item at `item`; containers'
// items go to beginDecode again.
v8::MaybeLocal<v8::Value> DecodeByTinycbor(CborValue* item, DecodeWalk* walk);
// The direct reader (addon_decoding_direct.cc): beginDecode for the definite
// array or map at `item`; or, for a top-level item at *at, leaving *at past
// it (an item of a sequence, or the only one), without a tinycbor iterator.
v8::MaybeLocal<v8::Value> DecodeDirect(CborValue* item, DecodeWalk* walk);
v8::MaybeLocal<v8::Value> DecodeDirect(const uint8_t** at, DecodeWalk* walk);

// The text at `at`, of bytes[0, length): refused when the codec meets
// invalid UTF-8 or it is longer than the engine's longest string.
v8::MaybeLocal<v8::String> NewString(DecodeWalk* walk, const uint8_t* at,
                                     const char* bytes, size_t length,
                                     v8::NewStringType type);
// The same, for text no longer than String::kMaxLength, refusing nothing:
// `ascii` says whether it is ASCII, and for the codec, when its UTF-8 is
// not well formed, nothing is made and *wellFormed is false.
v8::MaybeLocal<v8::String> MakeString(DecodeWalk* walk, const char* bytes,
                                      size_t length, v8::NewStringType type,
                                      bool ascii, bool* wellFormed);
// A map key at `it`, internalized, and its hash; *shapeable is cleared for
// a key too long for a shape. KeyOf is the same for the key at `at` whose
// bytes are bytes[0, length), already read.
bool DecodeKey(CborValue* it, DecodeWalk* walk, v8::Local<v8::String>* key,
               uint32_t* hash, bool* shapeable);
// A key missed is remembered for the next time unless `remember` is false
// (the keys of a map with more of them than the table holds).
bool KeyOf(DecodeWalk* walk, const uint8_t* at, const char* bytes,
           size_t length, v8::Local<v8::String>* key, uint32_t* hash,
           bool* shapeable, bool remember = true);

// The keys set so far on one map: walk->keys[keyBase, end), and, once there
// are more than a few, a hash table of their positions plus one (0 is an
// empty slot) at walk->slots[slotBase, slotBase + mask + 1).
struct MapKeys {
  size_t keyBase;
  size_t slotBase;
  size_t mask;  // 0 while the keys are scanned
};
bool FirstOccurrence(DecodeWalk* walk, MapKeys* map, v8::Local<v8::String> key,
                     uint32_t hash);
// The most keys a map has that gets a shape: an object built in one call
// by a compiled function, on hidden classes of its own.
constexpr size_t kMaxShapeKeys = 64;
// `digitKeys`: walk->digitKeys when the map's first key was read;
// `mayRepeat`: the keys were not checked for repeats (DropRepeats), which
// is needed only when no shape has them.
v8::MaybeLocal<v8::Object> BuildObject(DecodeWalk* walk, size_t keyBase,
                                       size_t valueBase, bool shapeable,
                                       size_t digitKeys, bool mayRepeat);
// The shape of the keys walk->keys[keyBase, end) (1 to kMaxShapeKeys of
// them) when it has compiled builders, else null, for a map about to be
// built: it counts how shapes fare, notes a shape met for the first time and
// compiles one met again. With `mayRepeat` the keys are looked at for
// repeats, dropped, when no shape has them.
const Shape* CompiledShape(DecodeWalk* walk, size_t keyBase, size_t valueBase,
                           bool mayRepeat);
// The object of those pairs, whose keys are distinct, property by property
// (or in one call past a fast object's properties).
v8::MaybeLocal<v8::Object> PlainObject(DecodeWalk* walk, size_t keyBase,
                                       size_t valueBase, size_t digitKeys);
// Drops the pairs of repeated keys of walk->keys[keyBase, end) and
// walk->elements[valueBase, end), keeping each key's first; true when there
// were any. Quadratic: for maps of up to a shape's keys.
bool DropRepeats(DecodeWalk* walk, size_t keyBase, size_t valueBase);

// Room for `count` more, growing geometrically so that nested containers
// reserving in turn never copy the stack over and over.
template <typename T>
void ReserveMore(std::vector<T>* stack, size_t count) {
  const size_t needed = stack->size() + count;
  if (needed > stack->capacity())
    stack->reserve(std::max(needed, 2 * stack->capacity()));
}

// The codec's kinds beyond the JSON-shaped ones (addon_codec_decoding.cc).
v8::MaybeLocal<v8::Value> DecodeInteger(CborValue* it, DecodeWalk* walk);
v8::MaybeLocal<v8::Value> DecodeHalfFloat(CborValue* it, DecodeWalk* walk);
v8::MaybeLocal<v8::Value> DecodeByteString(CborValue* it, DecodeWalk* walk);
v8::MaybeLocal<v8::Value> DecodeTag(CborValue* it, DecodeWalk* walk);
v8::MaybeLocal<v8::Value> DecodeSimple(CborValue* it, DecodeWalk* walk);
// The map at `it` as a Map, `pairs` of its key-value pairs already read (text
// keys in walk->keys from keyBase, values in walk->elements from valueBase)
// and `child` on the next key; `order` holds the last key read.
v8::MaybeLocal<v8::Value> FinishAsMap(CborValue* it, CborValue* child,
                                      DecodeWalk* walk, size_t keyBase,
                                      size_t valueBase, KeyOrder* order);
// A key of a Map that is a decoded object (an array, a map, a tag's value):
// the `pair`-th of the pairs after the text keys, and its bytes.
struct ObjectKey {
  size_t pair;
  const uint8_t* start;
  const uint8_t* end;
  size_t size() const { return static_cast<size_t>(end - start); }
  bool SameBytes(const ObjectKey& other) const {
    return size() == other.size() &&
           std::memcmp(start, other.start, size()) == 0;
  }
  bool operator<(const ObjectKey& other) const {
    if (size() != other.size()) return size() < other.size();
    const int order = std::memcmp(start, other.start, size());
    return order != 0 ? order < 0 : pair < other.pair;
  }
};
// The Map of a map read whole: its text keys read first in walk->keys from
// keyBase (values in walk->elements from valueBase), then the other pairs,
// key then value, in walk->elements from pairBase, those keys that are
// objects in objectKeys (sorted here). The first of repeated keys is kept;
// with keyStarts (where each of the other pairs' keys starts) a repeat is
// refused instead. The pairs are dropped from walk->elements.
v8::MaybeLocal<v8::Value> BuildMap(
    DecodeWalk* walk, size_t keyBase, size_t valueBase, size_t pairBase,
    std::vector<ObjectKey>* objectKeys,
    const std::vector<const uint8_t*>* keyStarts = nullptr);
// The map at `it` as a Map, whatever its keys (tag 259).
v8::MaybeLocal<v8::Value> DecodeMapAsMap(CborValue* it, DecodeWalk* walk);
// Tag hooks and URLs (addon_codec_hooks.cc), `it` on the tag's content and
// `at` on the tag. The content decoded by the codec's rules, handed to
// hook number `hook`; its result takes the tag's place.
v8::MaybeLocal<v8::Value> DecodeWithHook(CborValue* it, DecodeWalk* walk,
                                         const uint8_t* at, uint64_t tag,
                                         int hook);
// Tag 32: a URL, or a Tagged when the text is not one the engine accepts.
v8::MaybeLocal<v8::Value> DecodeUrl(CborValue* it, DecodeWalk* walk);
v8::MaybeLocal<v8::Value> NewTagged(DecodeWalk* walk, uint64_t tag,
                                    v8::Local<v8::Value> value);
// Throws the error for a tag hook that threw: walk.cause, where it was met.
void ThrowHookFailure(const DecodeWalk& walk);

// Strict decoding (addon_codec_strict.cc), for walks with walk->strict set.
// The head of the item at `it`: refused when indefinite (kRejectIndefinite),
// or with a longer argument or float than it needs (kRequireDeterministic).
bool CheckHead(const CborValue* it, DecodeWalk* walk);
// The key at input[start, end) after `order`; refused unless it is greater.
bool KeyInOrder(DecodeWalk* walk, KeyOrder* order, const uint8_t* start,
                const uint8_t* end);

// Why the codec's decode would refuse `tag` around the item at content[0,
// length), which the encoder has just written; empty when it would not.
std::string TagContentRefusal(const Codec* codec, uint64_t tag,
                              const uint8_t* content, size_t length);

// Arrays of numbers built in one call (addon_decoding_numbers.cc). The
// array at `it` when it holds only numbers and definite-length arrays of
// them, kBatchFrom numbers at least (fewer cost less item by item); else
// empty, with `notNumbers` set and `it` where it was, or a refusal.
constexpr size_t kBatchFrom = 64;
v8::MaybeLocal<v8::Value> DecodeNumbers(CborValue* it, DecodeWalk* walk,
                                        bool* notNumbers);
// The value of the program in state->program and state->programNumbers.
v8::MaybeLocal<v8::Value> BuildNumbers(DecodeWalk* walk);
// Sets array[ops[2j]] to builders[j](vals, ops[2j + 1]) for each of the
// `count` pairs in state->program: the objects of an array's maps, built by
// their shapes' makeFrom in one call. The array's own elements are
// replaced, so no setter is met.
v8::MaybeLocal<v8::Value> FillObjects(DecodeWalk* walk,
                                      v8::Local<v8::Array> array,
                                      v8::Local<v8::Array> builders,
                                      v8::Local<v8::Array> vals, size_t count);
bool InitDecoding(v8::Local<v8::Context> context, ModuleState* state);
// The number an integer or float item gives as a number; false for any other
// item.
bool NumberOf(const CborValue* it, double* value);

// The UTF-8 of `text`, written in the output's spare room (see SpareRoom);
// every character kept, lone surrogates as U+FFFD.
bool WriteText(EncodeWalk* walk, v8::Local<v8::String> text, char** bytes,
               size_t* length);
// A text string, head and UTF-8, written where the walk is.
bool EncodeString(EncodeWalk* walk, v8::Local<v8::String> text);
// A map key; *mayRepeat says whether its UTF-8 holds U+FFFD.
bool EncodeKey(EncodeWalk* walk, v8::Local<v8::String> key, bool* mayRepeat);
// True when UTF-8 holds U+FFFD, which a lone surrogate becomes: only two
// such keys of one map can have the same bytes though their names differ.
inline bool MayRepeat(const char* bytes, size_t length) {
  return !cbor::IsAscii(bytes, length) &&
         memmem(bytes, length, "\xef\xbf\xbd", 3) != nullptr;
}
// False when two of `keys` have the same bytes.
bool KeysDistinct(EncodeWalk* walk, std::vector<KeySpan>& keys);
// Throws the walk's own failure, now that the path to it is known.
void ThrowFailure(const EncodeWalk& walk);
// What the walker and the tape's writer tell each other, in the meta tape.
enum MetaSlot {
  kMetaKinds,    // items on the kinds tape
  kMetaNumbers,  // numbers on the numbers tape
  kMetaMode,     // 0 for encode(), 1 for the codec, 2 for a sorted codec;
                 // 4 more for a sequence of items
  kMetaHits,     // names the walk found numbered
  kMetaLength,   // the length of a result given as a number
  kMetaReset,    // set when the walks in progress were abandoned
  kMetaCodec,    // the codec's id (see NewCodecEncode), -1 for encode()
  kMetaSlots,
};
// Makes `walk` write through tinycbor into its buffer.
void InitWriter(EncodeWalk* walk);
// Readies a walk that is done, or abandoned, for the next call.
void ResetWalk(EncodeWalk* walk);
// Hands a plain object or an array that C++ met to the walker.
bool WalkFromCpp(EncodeWalk* walk, v8::Local<v8::Value> value);
// The result of a walk that is done, as the walker takes it (its length in
// the meta tape when it is a number): for the codec's small ones, a view's
// offset in the pool, or -1 for bytes of their own, copied onto the kinds
// tape; else an ArrayBuffer of its own (encode()'s always); or, when the
// walker does not make the codec's results, the Uint8Array. Empty with an
// exception pending.
v8::MaybeLocal<v8::Value> Result(EncodeWalk* walk);
// Decides, once per environment, whether the codec's small results share
// pools: only where the engine refuses to detach a buffer marked as Node
// marks its own pool, by every means it has. `module` is the add-on's own.
bool InitPools(v8::Local<v8::Context> context, v8::Local<v8::Value> module,
               v8::Local<v8::Value> transfer, ModuleState* state);
// Compiles the walker and makes its tapes; `encode` is encode() itself.
bool InitEncoding(v8::Local<v8::Context> context, v8::Local<v8::Value> module,
                  ModuleState* state, v8::Local<v8::Function>* encode);
// The encode, or encodeSequence, of `codec`, whose data object it holds: a
// new function each time. Gives the codec its id.
v8::MaybeLocal<v8::Function> NewCodecEncode(v8::Local<v8::Context> context,
                                            Codec* codec,
                                            v8::Local<v8::Object> data,
                                            bool sequence);
// Frees a codec's id, once it is collected.
void ForgetCodecId(Codec* codec);
// What the walks keep between calls goes with the environment.
void FreeEncoding(ModuleState* state);

// createCodec() and the Tagged and Simple classes (addon_codec.cc).
bool InitCodec(v8::Local<v8::Context> context, v8::Local<v8::Object> exports,
               ModuleState* state);
// Frees the codecs still alive when the environment shuts down.
void FreeCodecs(ModuleState* state);
// The codec's functions for input that goes on (addon_stream.cc), their data
// the codec's data object: decodeFirst(input) returns [value, rest],
// decoder() an incremental decoder.
void CodecDecodeFirst(const v8::FunctionCallbackInfo<v8::Value>& info);
void CodecDecoder(const v8::FunctionCallbackInfo<v8::Value>& info);

}  // namespace addon

#endif  // CBOR_NATIVE_ADDON_H_
