// What the module's sources share: the entry points, the two walks and their
// state, the renderings and the error messages.
#ifndef CBOR_NATIVE_ADDON_H_
#define CBOR_NATIVE_ADDON_H_

#include <node.h>
#include <sys/types.h>
#include <tinycbor/cbor.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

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
inline constexpr char kRenderArgumentsMessage[] =
    "render(input, kind, write) needs kind 'diag', 'comment', 'json' or "
    "'pretty-json' and a write function";
inline constexpr char kSequenceMessage[] =
    "encodeSequence needs an iterable of values";
inline constexpr char kDecoderEndedMessage[] =
    "The decoder's input has already ended";
inline constexpr char kDecoderStoppedMessage[] =
    "The decoder stopped at an earlier error";
// Reasons for refusing a string the engine could not hold.
inline constexpr char kStringTooLong[] =
    "text string is longer than the engine's longest string";
inline constexpr char kBytesTooLong[] =
    "byte string is longer than the engine's longest typed array";
// The longest byte string a Uint8Array holds, and the most UTF-8 bytes of a
// text that may fit the engine's longest string (three bytes a UTF-16 unit
// at most; the text's units decide below that).
constexpr uint64_t kMaxTypedArrayBytes = v8::TypedArray::kMaxLength;
constexpr uint64_t kMaxTextBytes = 3 * uint64_t{v8::String::kMaxLength};

// What the module keeps per environment (each worker thread has its own),
// released when that environment shuts down.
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

// A name encode has numbered: its UTF-8, and whether that holds U+FFFD (see
// MayRepeat).
struct NumberedName {
  std::string bytes;
  bool mayRepeat;
};

// What createCodec() was asked for: each combination has one entry in
// ModuleState::codecs, which the codec's functions point at.
enum CodecFlags : unsigned {
  kDeterministic = 1,  // sorted map keys
  kUseMaps = 2,        // every map decodes as a Map
  kCodecVariants = 4,
};

struct ModuleState;
struct LiveDecoders;
struct Codec {
  ModuleState* state;
  unsigned flags;
};

// Whether the codec checks its input beyond what tinycbor checks (strict
// options): those checks live in tinycbor's path, so the direct reader
// steps aside for it. No option does yet.
inline bool IsStrict(const Codec* codec) {
  static_cast<void>(codec);
  return false;
}

// One nesting level's tape, where encode's reader hands back a run of an
// array's elements: numbers unboxed in `numbers`, the kind of every element
// in `kinds`, elements other than numbers and literals in `vals`. The typed
// arrays' memory is ours and never detached.
struct ReadFrame {
  v8::Global<v8::Array> vals;
  v8::Global<v8::Float64Array> numbersArray;
  v8::Global<v8::Uint8Array> kindsArray;
  double* numbers = nullptr;
  uint8_t* kinds = nullptr;
  // Objects: their for-in names, and each name's number in keyBytes, or
  // -1 for a name the walk reads from `keys`.
  v8::Global<v8::Array> keys;
  v8::Global<v8::Int32Array> idsArray;
  int32_t* ids = nullptr;
  uint32_t capacity = 0;
  // The walk left in `vals` or `keys` something of its value that may be
  // large (an object, a long string or name): both are dropped once the
  // walk is done, so that no call keeps what the last one was given.
  bool pins = false;
};

struct ModuleState {
  // (o) => the names a for-in loop over o visits, as strings, in its order.
  v8::Global<v8::Function> forInKeys;
  // encode's readers (addon_encoding_runs.cc) and their tapes, one per nesting
  // level of the walks in progress.
  v8::Global<v8::Function> readArray;
  v8::Global<v8::Function> readObject;
  v8::Global<v8::Function> readMore;
  v8::Global<v8::Int32Array> metaArray;
  int32_t* meta = nullptr;  // [0]: the last object's count of names
  // The innermost walk in progress, which the readers ask whether they may
  // read an array themselves.
  ::EncodeWalk* walk = nullptr;
  // decode's builder of arrays of numbers (addon_decoding_numbers.cc) and
  // its program's two tapes, grown as programs need.
  v8::Global<v8::Function> build;
  v8::Global<v8::Function> fill;  // of FillObjects
  v8::Global<v8::Int32Array> buildOps;
  v8::Global<v8::Float64Array> buildNumbers;
  int32_t* ops = nullptr;
  double* numbers = nullptr;
  size_t opsCapacity = 0;
  size_t numbersCapacity = 0;
  std::vector<int32_t> program;
  std::vector<double> programNumbers;
  // The names encode has numbered, for the object reader (name -> number)
  // and for the walk (number -> UTF-8).
  v8::Global<v8::Object> numbered;
  std::vector<NumberedName> keyBytes;
  // Names the walks since the last check found numbered (or numbered), and
  // names they read each time because the numbering was full.
  size_t namesNumbered = 0;
  size_t namesUnnumbered = 0;
  std::deque<ReadFrame> frames;  // a deque: frames stay put as it grows
  size_t framesInUse = 0;
  size_t frameSlots = 0;  // the capacity of all the frames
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
  // StackFloor() of the environment's thread, asked for once: a lookup of
  // thread-local storage costs a small call a few percent.
  uintptr_t stackFloor = 0;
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
  // The incremental decoders' objects, made on first use, and the decoders
  // not yet collected, freed with the environment (addon_stream.cc).
  v8::Global<v8::ObjectTemplate> decoders;
  LiveDecoders* liveDecoders = nullptr;
  Codec codecs[kCodecVariants];
};

// Whether a decode walk of `codec` (null for decode()) reads with the direct
// reader: not for a strict codec, nor while tinycborOnly() runs.
inline bool ReadsDirectly(const ModuleState* state, const Codec* codec) {
  return !state->tinycborOnly && !IsStrict(codec);
}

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

// The argument of the CBOR head at data[0, length): false when the head is
// not all there, or has none (additional information 28 to 31).
inline bool HeadArgument(const uint8_t* data, size_t length,
                         uint64_t* argument) {
  if (length == 0) return false;
  const unsigned info = data[0] & 0x1f;
  if (info < 24) {
    *argument = info;
    return true;
  }
  if (info > 27) return false;
  const size_t size = size_t{1} << (info - 24);
  if (length < 1 + size) return false;
  uint64_t value = 0;
  for (size_t i = 1; i <= size; i++) value = value << 8 | data[i];
  *argument = value;
  return true;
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
// them near the end, where the engine checks only its own calls. A walk
// asks for the floor once (0 when unknown); the frame address is compared,
// not a local's, since under AddressSanitizer locals may live off the stack.
uintptr_t StackFloor();
bool ThrowStackError(v8::Isolate* isolate);
inline bool HasStackRoom(v8::Isolate* isolate, uintptr_t floor) {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) > floor ||
         ThrowStackError(isolate);
}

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
// tinycborOnly(callback), for the tests: returns callback(), run with the
// direct reader switched off in this environment.
void TinycborOnly(const v8::FunctionCallbackInfo<v8::Value>& info);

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
// one per line, or with `pretty` indented two spaces as JSON.stringify(v,
// null, 2) does. With a null `out` it only checks that the items are
// well-formed, which is all it refuses, as RenderItems does (its reasons and
// offsets); else CborNoError or CborErrorIO when `out` failed. Bignums of
// more than 64 bits are written by the engine's bigint.
CborError RenderJson(v8::Isolate* isolate, const uint8_t* data, size_t length,
                     bool pretty, FILE* out, Refusal* refusal);

// As JavaScript writes numbers, except that -0 keeps its sign.
std::string NumberText(double value);

// The length of the UTF-8 character at p[0, size) (*valid), or else of the
// longest start of one there, at least one byte: what a decoder replaces
// with one U+FFFD.
size_t Utf8Part(const uint8_t* p, size_t size, bool* valid);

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

// The growing buffer tinycbor writes into; it becomes the result's backing
// store.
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
};

struct EncodeWalk {
  v8::Isolate* isolate = nullptr;
  v8::Local<v8::Context> context;
  v8::Local<v8::Function> forInKeys;
  addon::ModuleState* state = nullptr;
  // Null for encode(): numbers as doubles and only the JSON-shaped kinds.
  const addon::Codec* codec = nullptr;
  Output out;
  // The containers being walked, outermost first: the cycle check and the
  // depth bound. Those past the first kScannedOpen are also found by their
  // identity hash, so a deep walk does not scan them all for every
  // container it enters.
  std::vector<v8::Local<v8::Object>> open;
  std::unordered_multimap<int, size_t> deepOpen;  // hash -> index in open
  std::vector<int> deepHashes;                    // of open[kScannedOpen...]
  // Tags written around the value being walked (a Set's, a Date's, a typed
  // array's, a bignum's) that are no container of their own: they count
  // towards the depth bound as decode counts them.
  unsigned tags = 0;
  EncodeFailure failure = EncodeFailure::kNone;
  const char* what = nullptr;  // kUnsupported: "a symbol", "a function", ...
  std::string reason;          // kTagContent: "tag 1 content is not a number"
  // Where the failure was met, innermost segment first (".id", "[3]"), and
  // what the path starts with.
  std::vector<std::string> path;
  const char* root = "value";
  // Sorted maps: where the keys and values of the maps being written start,
  // and the maps written out of order, put in order once the walk is done.
  std::vector<size_t> pairs;
  std::vector<addon::Reorder> reorders;
  // The first of state->frames this walk uses: a walk started from a getter
  // of another takes the frames above the other's.
  size_t frameBase = 0;
  uintptr_t stackFloor = 0;  // see HasStackRoom
};

// Appends the CBOR item for `value`; false when the walk stops, with an
// exception pending or walk->failure set.
bool beginEncode(v8::Local<v8::Value> value, CborEncoder* encoder,
                 EncodeWalk* walk);

// Returns a fresh ArrayBuffer holding the CBOR encoding of `value`. Empty when
// an exception is pending: an unsupported, circular or too deeply nested value,
// or one whose property reads threw. `codec` is null for encode().
v8::MaybeLocal<v8::ArrayBuffer> encodeToArrayBuffer(
    v8::Local<v8::Context> context, addon::ModuleState* state,
    const addon::Codec* codec, v8::Local<v8::Value> value);
// The encodings of the elements of `values`, one after another (a CBOR
// sequence), in one fresh ArrayBuffer; a failure's path starts at values[i].
v8::MaybeLocal<v8::ArrayBuffer> encodeSequenceToArrayBuffer(
    v8::Local<v8::Context> context, addon::ModuleState* state,
    const addon::Codec* codec, v8::Local<v8::Array> values);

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
// `length` writable bytes ahead of the next head (room for its largest form),
// where an item's content can be put before tinycbor writes the head and
// moves the content behind it; null with a RangeError pending.
uint8_t* SpareRoom(EncodeWalk* walk, size_t length);

// The codec's kinds beyond the JSON-shaped ones (addon_codec_encoding.cc).
// A tag number: an integer from 0 to 2^64 - 1, as a number or a bigint.
bool TagNumber(v8::Local<v8::Value> tag, uint64_t* number);
bool EncodeNumber(EncodeWalk* walk, CborEncoder* encoder, double number);
bool EncodeBigInt(EncodeWalk* walk, CborEncoder* encoder,
                  v8::Local<v8::BigInt> value);
// kNotMine when `object` is encoded as a map of its properties.
enum class Handled { kDone, kFailed, kNotMine };
Handled EncodeSpecialObject(EncodeWalk* walk, CborEncoder* encoder,
                            v8::Local<v8::Object> object);
// The pairs of one map, recorded in walk->pairs from `base` on as the output
// offsets of each key and of its value, then the end of the last value:
// sorts them by their keys' bytes (with `reorder` false, only checks them),
// recording the order in walk->reorders for PutInOrder. False, with
// walk->failure set, when two keys encode the same.
bool SortPairs(EncodeWalk* walk, size_t base, bool reorder);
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
  unsigned depth = 0;        // containers and tags entered and not yet left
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
v8::MaybeLocal<v8::Value> decodeBytes(v8::Isolate* isolate,
                                      addon::ModuleState* state,
                                      const addon::Codec* codec,
                                      const uint8_t* data, size_t length,
                                      bool sequence = false);

namespace addon {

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
bool KeyOf(DecodeWalk* walk, const uint8_t* at, const char* bytes,
           size_t length, v8::Local<v8::String>* key, uint32_t* hash,
           bool* shapeable);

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
// and `child` on the next key.
v8::MaybeLocal<v8::Value> FinishAsMap(CborValue* it, CborValue* child,
                                      DecodeWalk* walk, size_t keyBase,
                                      size_t valueBase);
// The map at `it` as a Map, whatever its keys (tag 259).
v8::MaybeLocal<v8::Value> DecodeMapAsMap(CborValue* it, DecodeWalk* walk);
// Why the codec's decode would refuse `tag` around the item at content[0,
// length), which the encoder has just written; empty when it would not.
std::string TagContentRefusal(uint64_t tag, const uint8_t* content,
                              size_t length);
// True when the text is well-formed UTF-8, which the codec requires.
bool IsValidUtf8(const char* bytes, size_t length);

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
double HalfToDouble(uint16_t half);
// The number an integer or float item gives as a number; false for any other
// item.
bool NumberOf(const CborValue* it, double* value);

// The UTF-8 of `text`, written in the output's spare room (see SpareRoom);
// every character kept, lone surrogates as U+FFFD.
bool WriteText(EncodeWalk* walk, v8::Local<v8::String> text, char** bytes,
               size_t* length);
bool EncodeString(EncodeWalk* walk, CborEncoder* encoder,
                  v8::Local<v8::String> text);
// A map key; *mayRepeat says whether its UTF-8 holds U+FFFD.
bool EncodeKey(EncodeWalk* walk, CborEncoder* encoder,
               v8::Local<v8::String> key, bool* mayRepeat);
// True when UTF-8 holds U+FFFD, which a lone surrogate becomes: only two
// such keys of one map can have the same bytes though their names differ.
inline bool MayRepeat(const char* bytes, size_t length) {
  return !IsAscii(bytes, length) &&
         memmem(bytes, length, "\xef\xbf\xbd", 3) != nullptr;
}
// False when two of `keys` have the same bytes.
bool KeysDistinct(EncodeWalk* walk, std::vector<KeySpan>& keys);

// Arrays' elements [i, length) and objects' pairs, read in runs
// (addon_encoding_runs.cc); the container has been entered.
bool EncodeElements(EncodeWalk* walk, CborEncoder* items,
                    v8::Local<v8::Array> array, uint32_t length, uint32_t i);
bool EncodeObjectInRuns(EncodeWalk* walk, CborEncoder* encoder,
                        v8::Local<v8::Object> object);
// An object's pairs, its names read first as a for-in loop visits them and
// then its values one by one: for proxies, whose traps run as they would
// there, and for objects too large for the tapes.
bool EncodeByNames(EncodeWalk* walk, CborEncoder* encoder,
                   v8::Local<v8::Object> object);
// Once a walk is done: drops what its frames (from `from` on) hold of the
// value it was given, and when it was the outermost walk, trims the frames
// to what they may keep between calls.
void ReleaseFrames(ModuleState* state, size_t from);
// Compiles the readers; starts the names' numbering afresh, which the walk
// does between walks once it is full.
bool InitEncoding(v8::Local<v8::Context> context, ModuleState* state);
void NumberNamesAfresh(v8::Isolate* isolate, ModuleState* state);
bool NameNumberingStale(ModuleState* state);

// createCodec() and the Tagged and Simple classes (addon_codec.cc).
bool InitCodec(v8::Local<v8::Context> context, v8::Local<v8::Object> exports,
               ModuleState* state);
// The codec's functions for input that goes on (addon_stream.cc), their data
// the codec: decodeFirst(input) returns [value, rest], decoder() an
// incremental decoder.
void CodecDecodeFirst(const v8::FunctionCallbackInfo<v8::Value>& info);
void CodecDecoder(const v8::FunctionCallbackInfo<v8::Value>& info);

}  // namespace addon

#endif  // CBOR_NATIVE_ADDON_H_
