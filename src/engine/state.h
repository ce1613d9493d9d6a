// What the module keeps per environment (each worker thread has its own):
// both walks' state across calls, the caches, the codecs, the classes.
#ifndef CBOR_NATIVE_ENGINE_STATE_H_
#define CBOR_NATIVE_ENGINE_STATE_H_

#include <node.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

// Defined by the walks that use them (encode/walk.h, decode/walk.h): a
// source that destroys a ModuleState includes those too.
struct EncodeWalk;
struct SeenKey;

namespace addon {

struct Codec;
struct LiveDecoders;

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

// What the module keeps per environment (each worker thread has its own),
// released when that environment shuts down.
struct ModuleState {
  // encode's walk (encode/walker.cc), which compiled JavaScript drives:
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
  // What a Map or a Tagged begun in C++ hands the walker (see Handled):
  // element 0, an array without a prototype, which the walker reads and
  // clears at once.
  v8::Global<v8::Array> handed;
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
  // decode's builder of arrays of numbers (decode/numbers.cc) and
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
  // This context's own Uint8Array, checked (see ResultConstructor in
  // encode/walker.cc); empty when it could not be.
  v8::Global<v8::Function> uint8Array;
  // decode's builder of byte strings (decode/bytes.cc), when uint8Array was
  // taken, and what it reads: the short byte strings' bytes and the ops.
  v8::Global<v8::Function> bytesBuild;
  v8::Global<v8::Uint8Array> bytesSmallTape;
  v8::Global<v8::Int32Array> bytesOpsTape;
  uint8_t* bytesSmall = nullptr;
  int32_t* bytesOps = nullptr;
  // decode's builder of Maps (decode/maps.cc), made on first use, and
  // whether making it failed.
  v8::Global<v8::Function> mapBuild;
  bool mapBuildFailed = false;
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
  // not yet collected, freed with the environment (stream/stream.cc).
  v8::Global<v8::ObjectTemplate> decoders;
  LiveDecoders* liveDecoders = nullptr;
};

}  // namespace addon

#endif  // CBOR_NATIVE_ENGINE_STATE_H_
