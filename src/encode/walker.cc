// encode's walk, driven by compiled JavaScript.
//
// Crossing from C++ into JavaScript costs several times what a call the
// other way does, and reading a property from C++ costs as much as a call.
// So JavaScript walks plain objects and arrays itself: it runs the for-in
// loops and the property reads, and puts numbers, literals, heads and the
// numbers of known names on two tapes of its own (kinds and numbers). It
// calls into the add-on for every string, every array (only the add-on can
// tell an array from a proxy of one), every object for the codec (which
// writes Maps, Dates, typed arrays, Tagged and the rest in C++), and every
// name met for the first time; each call first writes what the tapes hold,
// so the output stays in order. A call that C++ makes into the walker (a
// Map's value that is a plain object) comes back the same way.
#include "encode/walker.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cbor/float.h"
#include "cbor/head.h"
#include "cbor_native_js.h"
#include "encode/items.h"
#include "encode/kinds.h"
#include "encode/results.h"
#include "encode/walk.h"
#include "engine/codec.h"
#include "engine/compat.h"
#include "engine/errors.h"
#include "engine/messages.h"
#include "engine/names.h"
#include "engine/script.h"
#include "engine/stack.h"
#include "engine/state.h"

using v8::Array;
using v8::ArrayBuffer;
using v8::BackingStore;
using v8::Context;
using v8::Function;
using v8::FunctionCallbackInfo;
using v8::Isolate;
using v8::Local;
using v8::Object;
using v8::String;
using v8::Value;

namespace addon {

namespace {

// What the walker puts on the kinds tape, and what each takes from the
// numbers tape.
enum TapeKind : uint8_t {
  kTapeNumber,  // a number
  kTapeFalse,
  kTapeTrue,
  kTapeNull,
  kTapeUndefined,
  kTapeArray,  // an array's head: its length
  kTapeMap,    // a map's head: its count of pairs
  kTapeKey,    // a numbered name: its code (see NameCode)
  kTapeEnd,    // the end of a sorted map: its count of pairs
  kTapeMark,   // where a key or a value of a Map the walker writes starts
};

// What the walker is told of an object it meets.
enum Class : int32_t {
  kClassArray,    // an array it walks itself
  kClassObject,   // an object it walks as a map of its for-in names
  kClassWritten,  // written here (the codec's other kinds)
  kClassRefused,  // refused here: the walk stops
  kClassPlain,    // an ordinary object whose prototype is Object.prototype or
                  // null
  kClassEntries,  // a Map whose head is written: the walker writes the
                  // entries it is handed, then calls closeEntries
  kClassTagged,   // a Tagged whose tag is written: the walker writes the
                  // value it is handed, then calls closeTag
};

constexpr size_t kTapeSlots = 4096;

// How many names the walk numbers, and how long they may be (in UTF-16
// units, at most three UTF-8 bytes each); beyond, names are written each
// time. Together they bound what the numbering keeps across calls: about
// 1.2 MB.
constexpr size_t kMaxKeyIds = 8192;
constexpr int kNumberedNameUnits = 48;

// A numbered name's code, as the walker reads it from the numbering: its
// number, shifted, and in the low bit whether its UTF-8 may repeat another
// key's (see MayRepeat).
inline int32_t NameCode(size_t id, bool mayRepeat) {
  return static_cast<int32_t>(id << 1) | (mayRepeat ? 1 : 0);
}

// The walker is src/js/encode_walker.js (js::kEncodeWalker), compiled once
// per environment by InitEncoding.

// True for an object of the engine's ordinary kind (what object literals,
// Object.create and class instances make), which holds none of the codec's
// other kinds: no Map, Date, typed array, boxed primitive, Error, proxy or
// template instance is one. The API asks for one kind a call, some twenty
// calls for such an object; the engine's own inline checks read the kind so.
// InitEncoding checks it against the API's answers once.
bool IsOrdinaryObject(Local<Object> object) {
  using Internals = v8::internal::Internals;
  const v8::internal::Address address =
      v8::internal::ValueHelper::ValueAsAddress(*object);
  return Internals::GetInstanceType(address) == Internals::kJSObjectType;
}

ModuleState* StateOf(const FunctionCallbackInfo<Value>& info) {
  return compat::ExternalPointer<ModuleState>(info.Data());
}

// Starts a walk inside those in progress, in the mode the walker gave.
EncodeWalk* Start(ModuleState* state, Isolate* isolate) {
  const size_t index = state->walksInProgress;
  if (state->walks.size() <= index) {
    state->walks.push_back(std::make_unique<EncodeWalk>());
    EncodeWalk* made = state->walks.back().get();
    made->isolate = isolate;
    made->state = state;
    InitWriter(made);
  }
  EncodeWalk* walk = state->walks[index].get();
  const int32_t mode = state->tapeMeta[kMetaMode];
  walk->codec =
      (mode & 3) == 0 ? nullptr : state->codecIds[state->tapeMeta[kMetaCodec]];
  walk->root = mode >= 4 ? "values" : "value";
  walk->stackFloor = state->stackFloor;
  state->walksInProgress++;
  return walk;
}

// The innermost walk in progress; the walker's first call starts it.
EncodeWalk* Current(ModuleState* state, Isolate* isolate) {
  if (state->walksInProgress == 0) return Start(state, isolate);
  return state->walks[state->walksInProgress - 1].get();
}

// name -> its code, without a prototype: the walker's lookups never leave
// it, and our stores never meet a setter. The old numbering stays whole
// until the walker has the new one: its codes index keyBytes.
bool NumberNamesAfresh(Local<Context> context, ModuleState* state) {
  Isolate* isolate = Isolate::GetCurrent();
  Local<Object> numbered =
      Object::New(isolate, v8::Null(isolate), nullptr, nullptr, 0);
  if (state->shared.Get(isolate)
          ->CreateDataProperty(context, Name(isolate, "numbered"), numbered)
          .IsNothing()) {
    return false;
  }
  state->keyBytes.clear();
  state->numbered.Reset(isolate, numbered);
  return true;
}

// Names numbered once and never met again would fill the numbering for
// good, so a full numbering starts afresh, but only once the walks meet more
// names beyond it than in it: starting afresh whenever it is full would
// number the same names again on every call that meets more of them than it
// holds (one object of 10,000 names, encoded over and over).
bool NameNumberingStale(ModuleState* state) {
  const bool stale = state->keyBytes.size() >= kMaxKeyIds &&
                     state->namesUnnumbered > state->namesNumbered;
  state->namesNumbered = 0;
  state->namesUnnumbered = 0;
  return stale;
}

// Ends the innermost walk. Once none is in progress, the numbering may
// start afresh (no tape holds a number then), and walks kept for getters
// that called encode are dropped but one.
void End(ModuleState* state, Isolate* isolate) {
  ResetWalk(state->walks[--state->walksInProgress].get());
  if (state->walksInProgress > 0) return;
  if (state->walks.size() > 2) state->walks.resize(2);
  if (NameNumberingStale(state)) {
    NumberNamesAfresh(isolate->GetCurrentContext(), state);
  }
}

// The end of a sorted map of `count` pairs, whose offsets are the last in
// walk->pairs: its pairs are sorted.
bool SortMap(EncodeWalk* walk, size_t count) {
  walk->pairs.push_back(walk->out.size);
  const size_t base = walk->pairs.size() - 2 * count - 1;
  if (!SortPairs(walk, base, true)) return false;
  walk->pairs.resize(base);
  return true;
}

// Writes what the tapes hold. False with an exception pending (out of
// memory) or a refusal recorded.
bool WriteTape(ModuleState* state, EncodeWalk* walk) {
  const uint32_t count = static_cast<uint32_t>(state->tapeMeta[kMetaKinds]);
  if (count == 0) return true;
  state->tapeMeta[kMetaKinds] = 0;
  if (!Reserve(walk, size_t{count} * cbor::kMaxHead)) return false;
  const uint8_t* kind = state->tapeKinds;
  const double* number = state->tapeNumbers;
  const bool codec = walk->codec != nullptr;
  const bool sorted = codec && (walk->codec->flags & kDeterministic);
  Output& out = walk->out;
  uint8_t* at = out.data.get() + out.size;
  for (uint32_t i = 0; i < count; i++) {
    switch (kind[i]) {
      case kTapeNumber:
        at = codec ? cbor::PutNumber(at, *number++)
                   : cbor::PutDouble(at, *number++);
        break;
      case kTapeFalse:
        *at++ = cbor::kFalse;
        break;
      case kTapeTrue:
        *at++ = cbor::kTrue;
        break;
      case kTapeNull:
        *at++ = cbor::kNull;
        break;
      case kTapeUndefined:
        *at++ = cbor::kUndefined;
        break;
      case kTapeArray:
        at = cbor::PutHead(at, cbor::kArray, static_cast<uint64_t>(*number++));
        break;
      case kTapeMap:
        at = cbor::PutHead(at, cbor::kMap, static_cast<uint64_t>(*number++));
        break;
      case kTapeKey: {
        const int32_t code = static_cast<int32_t>(*number++);
        const std::string& bytes = state->keyBytes[code >> 1].bytes;
        size_t start = at - out.data.get();
        if (bytes.size() > cbor::kMaxHead) {
          out.size = start;
          if (!Reserve(walk,
                       bytes.size() + size_t{count - i} * cbor::kMaxHead)) {
            return false;
          }
          at = out.data.get() + start;
        }
        std::memcpy(at, bytes.data(), bytes.size());
        at += bytes.size();
        if (sorted) {
          walk->pairs.push_back(start);
          walk->pairs.push_back(start + bytes.size());
        } else if (codec && (code & 1)) {
          walk->repeats.push_back({start, start + bytes.size()});
        }
        break;
      }
      case kTapeEnd:
        out.size = at - out.data.get();
        if (!SortMap(walk, static_cast<size_t>(*number++))) return false;
        break;
      case kTapeMark:
        walk->pairs.push_back(at - out.data.get());
        break;
    }
  }
  out.size = at - out.data.get();
  return true;
}

// Each call below first writes the tapes, as far as the walker said.
void WriteTapeCall(const FunctionCallbackInfo<Value>& info) {
  ModuleState* state = StateOf(info);
  WriteTape(state, Current(state, info.GetIsolate()));
}

void WriteStringCall(const FunctionCallbackInfo<Value>& info) {
  ModuleState* state = StateOf(info);
  EncodeWalk* walk = Current(state, info.GetIsolate());
  if (WriteTape(state, walk)) EncodeString(walk, info[0].As<String>());
}

// A name not (yet) numbered: numbered now when there is room, and written.
// Returns its code, or for a name written each time just whether it may
// repeat.
void WriteNameCall(const FunctionCallbackInfo<Value>& info) {
  ModuleState* state = StateOf(info);
  Isolate* isolate = info.GetIsolate();
  EncodeWalk* walk = Current(state, isolate);
  if (!WriteTape(state, walk)) return;
  Local<String> name = info[0].As<String>();
  Output& out = walk->out;
  const size_t start = out.size;
  int32_t code;
  if (state->keyBytes.size() < kMaxKeyIds &&
      name->Length() <= kNumberedNameUnits) {
    char* bytes;
    size_t length;
    if (!WriteText(walk, name, &bytes, &length)) return;
    const bool mayRepeat = MayRepeat(bytes, length);
    code = NameCode(state->keyBytes.size(), mayRepeat);
    std::string encoded(cbor::HeadLength(length) + length, '\0');
    uint8_t* head = reinterpret_cast<uint8_t*>(&encoded[0]);
    std::memcpy(cbor::PutHead(head, cbor::kText, length), bytes, length);
    if (state->numbered.Get(isolate)
            ->CreateDataProperty(isolate->GetCurrentContext(), name,
                                 v8::Integer::New(isolate, code))
            .IsNothing()) {
      return;
    }
    std::memcpy(out.data.get() + start, encoded.data(), encoded.size());
    out.size += encoded.size();
    state->keyBytes.push_back({std::move(encoded), mayRepeat});
    state->namesNumbered++;
  } else {
    bool mayRepeat;
    if (!EncodeKey(walk, name, &mayRepeat)) return;
    code = mayRepeat ? 1 : 0;
    if (name->Length() <= kNumberedNameUnits) state->namesUnnumbered++;
  }
  if (walk->codec != nullptr && (walk->codec->flags & kDeterministic)) {
    walk->pairs.push_back(start);
    walk->pairs.push_back(out.size);
  } else if (walk->codec != nullptr && (code & 1)) {
    walk->repeats.push_back({start, out.size});
  }
  info.GetReturnValue().Set(code);
}

// classify(object, depth): an array, an object to walk as a map, or for the
// codec an object of another kind, written (or refused) here, as a long
// array of holes is (see EncodeLongArray).
void ClassifyCall(const FunctionCallbackInfo<Value>& info) {
  ModuleState* state = StateOf(info);
  Isolate* isolate = info.GetIsolate();
  EncodeWalk* walk = Current(state, isolate);
  if (!WriteTape(state, walk)) return;
  Local<Object> object = info[0].As<Object>();
  const bool array = object->IsArray();
  if (array && object.As<Array>()->Length() < kLongArray) {
    return info.GetReturnValue().Set(kClassArray);
  }
  if (!array && walk->codec == nullptr) {
    return info.GetReturnValue().Set(kClassObject);
  }
  if (!array && state->ordinaryKnown && IsOrdinaryObject(object)) {
    // Read without a trap: the object is no proxy.
    Local<Value> prototype = compat::GetPrototype(object);
    if (prototype->IsNull() ||
        prototype == state->objectPrototype.Get(isolate)) {
      return info.GetReturnValue().Set(kClassPlain);
    }
    // Class instances are of the ordinary kind too: the codec's encoders
    // and URL are theirs.
    if (walk->codec->encoderHashes.empty() &&
        !(prototype == state->urlPrototype.Get(isolate))) {
      return info.GetReturnValue().Set(kClassObject);
    }
  }
  // This call's context and depth for what C++ walks of the object; the
  // call that C++ may be making into the walker gets them back.
  const Local<Context> outerContext = walk->context;
  const unsigned outerBase = walk->depthBase;
  walk->context = isolate->GetCurrentContext();
  walk->depthBase = info[1].As<v8::Uint32>()->Value() -
                    static_cast<unsigned>(walk->open.size()) - walk->tags;
  walk->fromWalker = !array;
  const Handled handled =
      array ? EncodeLongArray(walk, object.As<Array>())
            : EncodeSpecialObject(walk, &walk->writer, object);
  walk->context = outerContext;
  walk->depthBase = outerBase;
  switch (handled) {
    case Handled::kDone:
      return info.GetReturnValue().Set(kClassWritten);
    case Handled::kNotMine:
      return info.GetReturnValue().Set(array ? kClassArray : kClassObject);
    case Handled::kEntries:
      return info.GetReturnValue().Set(kClassEntries);
    case Handled::kTagged:
      return info.GetReturnValue().Set(kClassTagged);
    case Handled::kFailed:
      // Else an exception is pending.
      if (walk->failure != EncodeFailure::kNone) {
        info.GetReturnValue().Set(kClassRefused);
      }
      return;
  }
}

// writeOther(value, depth): a bigint (the codec's) or a symbol.
void WriteOtherCall(const FunctionCallbackInfo<Value>& info) {
  ModuleState* state = StateOf(info);
  EncodeWalk* walk = Current(state, info.GetIsolate());
  if (!WriteTape(state, walk)) return;
  Local<Value> value = info[0];
  if (walk->codec != nullptr && value->IsBigInt()) {
    const unsigned outer = walk->depthBase;
    walk->depthBase = info[1].As<v8::Uint32>()->Value() -
                      static_cast<unsigned>(walk->open.size()) - walk->tags;
    const bool written =
        EncodeBigInt(walk, &walk->writer, value.As<v8::BigInt>());
    walk->depthBase = outer;
    if (written || walk->failure != EncodeFailure::kNone) {
      info.GetReturnValue().Set(written);
    }
    return;
  }
  Refuse(walk, EncodeFailure::kUnsupported,
         value->IsSymbol() ? "a symbol" : "a bigint");
  info.GetReturnValue().Set(false);
}

// room(): throws the engine's RangeError when the stack is too near its end
// for 32 more levels of the walker (well under the floor's reserve).
void StackRoomCall(const FunctionCallbackInfo<Value>& info) {
  HasStackRoom(info.GetIsolate(), StateOf(info)->stackFloor);
}

// refuse(1): a circular value; refuse(2): one nested too deep.
void RefuseCall(const FunctionCallbackInfo<Value>& info) {
  ModuleState* state = StateOf(info);
  EncodeWalk* walk = Current(state, info.GetIsolate());
  Refuse(walk, info[0].As<v8::Int32>()->Value() == 1 ? EncodeFailure::kCircular
                                                     : EncodeFailure::kTooDeep);
  info.GetReturnValue().Set(false);
}

// at(name) or at(index), as the walk unwinds from a refusal.
void AtCall(const FunctionCallbackInfo<Value>& info) {
  ModuleState* state = StateOf(info);
  Isolate* isolate = info.GetIsolate();
  EncodeWalk* walk = Current(state, isolate);
  At(walk, info[0]->IsString()
               ? KeySegment(isolate, info[0].As<String>())
               : IndexSegment(info[0].As<v8::Uint32>()->Value()));
}

// closeMap(count): the end of a map with `count` keys that may repeat
// (sorted, its end is on the tape), checked before the walk goes on. False
// when two are the same.
void CloseMapCall(const FunctionCallbackInfo<Value>& info) {
  ModuleState* state = StateOf(info);
  EncodeWalk* walk = Current(state, info.GetIsolate());
  bool written = WriteTape(state, walk);
  if (written && !(walk->codec->flags & kDeterministic)) {
    // Its keys that may repeat are the last spans: those of the maps in its
    // values went when they were closed.
    const size_t count = info[0].As<v8::Uint32>()->Value();
    std::vector<KeySpan> keys(walk->repeats.end() - count, walk->repeats.end());
    walk->repeats.resize(walk->repeats.size() - count);
    written =
        KeysDistinct(walk, keys) || Refuse(walk, EncodeFailure::kDuplicateKey);
  }
  if (written || walk->failure != EncodeFailure::kNone) {
    info.GetReturnValue().Set(written);
  }
}

// closeEntries(count), closeTag(): the end of a Map or a Tagged that
// classify handed back (see Handled). False when its keys repeat, or its
// content is not its tag's.
void CloseEntriesCall(const FunctionCallbackInfo<Value>& info) {
  ModuleState* state = StateOf(info);
  EncodeWalk* walk = Current(state, info.GetIsolate());
  const bool written = WriteTape(state, walk) &&
                       CloseEntries(walk, info[0].As<v8::Uint32>()->Value());
  if (written || walk->failure != EncodeFailure::kNone) {
    info.GetReturnValue().Set(written);
  }
}

void CloseTagCall(const FunctionCallbackInfo<Value>& info) {
  ModuleState* state = StateOf(info);
  EncodeWalk* walk = Current(state, info.GetIsolate());
  const bool written = WriteTape(state, walk) && CloseTagged(walk);
  if (written || walk->failure != EncodeFailure::kNone) {
    info.GetReturnValue().Set(written);
  }
}

// atEntry(key, index, value): as at(), for a key (or, `value` true, a value)
// of such a Map.
void AtEntryCall(const FunctionCallbackInfo<Value>& info) {
  ModuleState* state = StateOf(info);
  EncodeWalk* walk = Current(state, info.GetIsolate());
  AtEntry(walk, info[0], info[1].As<v8::Uint32>()->Value(), info[2]->IsTrue());
}

// Each of the three ends the walk, whatever happens.
void FinishCall(const FunctionCallbackInfo<Value>& info) {
  ModuleState* state = StateOf(info);
  Isolate* isolate = info.GetIsolate();
  EncodeWalk* walk = Current(state, isolate);
  state->namesNumbered += static_cast<size_t>(state->tapeMeta[kMetaHits]);
  if (WriteTape(state, walk) && walk->failure == EncodeFailure::kNone &&
      (walk->reorders.empty() || PutInOrder(walk, 0, walk->out.size, 0))) {
    Local<Value> result;
    if (Result(walk).ToLocal(&result)) info.GetReturnValue().Set(result);
  } else if (walk->failure != EncodeFailure::kNone) {
    walk->context = isolate->GetCurrentContext();
    ThrowFailure(*walk);
  }
  End(state, isolate);
}

void FailCall(const FunctionCallbackInfo<Value>& info) {
  ModuleState* state = StateOf(info);
  Isolate* isolate = info.GetIsolate();
  EncodeWalk* walk = Current(state, isolate);
  walk->context = isolate->GetCurrentContext();
  ThrowFailure(*walk);
  End(state, isolate);
}

// An exception ended the walk.
void AbandonCall(const FunctionCallbackInfo<Value>& info) {
  ModuleState* state = StateOf(info);
  if (state->walksInProgress > 0) End(state, info.GetIsolate());
}

void BeginCall(const FunctionCallbackInfo<Value>& info) {
  Start(StateOf(info), info.GetIsolate());
}

void ArgumentCountCall(const FunctionCallbackInfo<Value>& info) {
  ThrowTypeError(info.GetIsolate(), kArgumentCountMessage);
}

void MissingValueCall(const FunctionCallbackInfo<Value>& info) {
  ThrowTypeError(info.GetIsolate(), kMissingValueMessage);
}

// encodeSequence takes an array (index.js makes one of any other iterable).
void CheckSequenceCall(const FunctionCallbackInfo<Value>& info) {
  if (!info[0]->IsArray()) ThrowTypeError(info.GetIsolate(), kSequenceMessage);
}

// The states of this thread's environments. Once no JavaScript runs, no
// walk can be in progress: one that still is had its execution terminated
// (a vm timeout) before it could end, and is abandoned.
thread_local std::vector<ModuleState*> threadStates;

void AbandonStaleWalks(Isolate*) {
  for (ModuleState* state : threadStates) {
    if (state->walksInProgress == 0) continue;
    while (state->walksInProgress > 0) {
      ResetWalk(state->walks[--state->walksInProgress].get());
    }
    state->tapeMeta[kMetaReset] = 1;
  }
}

void FreeTape(void* data, size_t, void*) { std::free(data); }

// A typed array over memory of our own, whose address stays put.
template <typename Array, typename T>
bool NewTape(Isolate* isolate, size_t count, Local<Array>* array, T** data) {
  void* memory = std::calloc(count, sizeof(T));
  if (memory == nullptr) return false;
  std::unique_ptr<BackingStore> store = ArrayBuffer::NewBackingStore(
      memory, count * sizeof(T), FreeTape, nullptr);
  Local<ArrayBuffer> buffer = ArrayBuffer::New(isolate, std::move(store));
  *array = Array::New(buffer, 0, count);
  *data = static_cast<T*>(memory);
  return true;
}

}  // namespace

bool WalkFromCpp(EncodeWalk* walk, Local<Value> value) {
  Isolate* isolate = walk->isolate;
  const unsigned depth =
      walk->depthBase + static_cast<unsigned>(walk->open.size()) + walk->tags;
  Local<Value> argv[] = {value, v8::Integer::NewFromUnsigned(isolate, depth)};
  Local<Value> walked;
  if (!walk->state->nested.Get(isolate)
           ->Call(walk->context, v8::Undefined(isolate), 2, argv)
           .ToLocal(&walked)) {
    return false;
  }
  return walked->IsTrue();
}

// The built-ins the walker calls (src/js/encode_builtins.js), from a new
// context: whatever user code has done to this context's globals and
// prototypes, before the package loaded or since, those are the engine's
// own.
bool FreshBuiltins(Isolate* isolate, Local<Value>* builtins) {
  Local<Context> fresh = Context::New(isolate);
  if (fresh.IsEmpty()) return false;
  Context::Scope scope(fresh);
  return RunScript(fresh, js::kEncodeBuiltins).ToLocal(builtins);
}

// The value of `object`'s own data property `name`, read from its
// descriptor so that no getter runs; false when it has none, or an accessor.
bool OwnDataProperty(Local<Context> context, Local<Object> object,
                     const char* name, Local<Value>* value) {
  Isolate* isolate = Isolate::GetCurrent();
  Local<String> key;
  Local<Value> descriptor;
  if (!String::NewFromUtf8(isolate, name, v8::NewStringType::kInternalized)
           .ToLocal(&key) ||
      !object->GetOwnPropertyDescriptor(context, key).ToLocal(&descriptor) ||
      !descriptor->IsObject()) {
    return false;
  }
  Local<Object> fields = descriptor.As<Object>();
  Local<String> field = Name(isolate, "value");
  return fields->HasOwnProperty(context, field).FromMaybe(false) &&
         fields->Get(context, field).ToLocal(value);
}

// A function that is the engine's own Uint8Array of `context`: one of its
// built-ins (no script of its own, not bound, not a proxy), a constructor
// whose own prototype is that of the typed arrays the engine makes here.
bool IsResultConstructor(Local<Context> context, Local<Value> candidate,
                         Local<Value> prototype) {
  if (!candidate->IsFunction() || candidate->IsProxy() ||
      !candidate.As<Object>()->IsConstructor()) {
    return false;
  }
  Local<Function> function = candidate.As<Function>();
  Local<Value> own;
  return function->ScriptId() == v8::UnboundScript::kNoScriptId &&
         function->GetBoundFunction()->IsUndefined() &&
         OwnDataProperty(context, function, "prototype", &own) &&
         own == prototype;
}

// This context's Uint8Array, for the walker to make results with, as the
// global and the typed arrays' prototype name it, once it is checked to be
// the engine's own; else null, and the add-on makes them (see Result). Only
// own data properties are read: no getter runs.
bool ResultConstructor(Local<Context> context, Local<Value>* bytes) {
  Isolate* isolate = Isolate::GetCurrent();
  // What the reads throw (an interceptor's) only means the check failed.
  v8::TryCatch caught(isolate);
  Local<Value> prototype = compat::GetPrototype(
      v8::Uint8Array::New(ArrayBuffer::New(isolate, 0), 0, 0));
  Local<Value> candidate;
  *bytes = v8::Null(isolate);
  if (OwnDataProperty(context, context->Global(), "Uint8Array", &candidate) &&
      IsResultConstructor(context, candidate, prototype)) {
    *bytes = candidate;
  } else if (prototype->IsObject() &&
             OwnDataProperty(context, prototype.As<Object>(), "constructor",
                             &candidate) &&
             IsResultConstructor(context, candidate, prototype)) {
    *bytes = candidate;
  }
  if (caught.HasTerminated()) {
    caught.ReThrow();
    return false;
  }
  return true;
}

bool InitEncoding(Local<Context> context, Local<Value> module,
                  ModuleState* state, Local<Function>* encode) {
  Isolate* isolate = Isolate::GetCurrent();
  Local<v8::Uint8Array> kinds;
  Local<v8::Float64Array> numbers;
  Local<v8::Int32Array> meta;
  if (!NewTape(isolate, kTapeSlots, &kinds, &state->tapeKinds) ||
      !NewTape(isolate, kTapeSlots, &numbers, &state->tapeNumbers) ||
      !NewTape(isolate, kMetaSlots, &meta, &state->tapeMeta)) {
    return false;
  }
  state->kindsTape.Reset(isolate, kinds);
  state->numbersTape.Reset(isolate, numbers);
  state->metaTape.Reset(isolate, meta);
  // An ordinary object, whose own properties the walker reads fast; ours
  // are data properties, so no setter a prototype may have runs.
  Local<Object> shared = Object::New(isolate);
  state->shared.Reset(isolate, shared);
  if (shared
          ->CreateDataProperty(context, Name(isolate, "pool"),
                               v8::Undefined(isolate))
          .IsNothing() ||
      !NumberNamesAfresh(context, state)) {
    return false;
  }

  static constexpr v8::FunctionCallback kNatives[] = {
      WriteTapeCall,
      WriteStringCall,
      WriteNameCall,
      ClassifyCall,
      WriteOtherCall,
      RefuseCall,
      AtCall,
      CloseMapCall,
      FinishCall,
      FailCall,
      AbandonCall,
      BeginCall,
      ArgumentCountCall,
      MissingValueCall,
      CheckSequenceCall,
      StackRoomCall,
      CloseEntriesCall,
      CloseTagCall,
      AtEntryCall,
  };
  Local<v8::External> data = compat::NewExternal(isolate, state);
  Local<Value> natives[std::size(kNatives)];
  for (size_t i = 0; i < std::size(kNatives); i++) {
    Local<Function> native;
    if (!Function::New(context, kNatives[i], data, 0,
                       v8::ConstructorBehavior::kThrow)
             .ToLocal(&native)) {
      return false;
    }
    natives[i] = native;
  }
  Local<Value> factory;
  Local<Value> made;
  Local<Value> builtins;
  Local<Value> bytes;
  Local<Value> transfer;
  if (!FreshBuiltins(isolate, &builtins) || !builtins->IsArray() ||
      !builtins.As<Array>()->Get(context, 9).ToLocal(&transfer) ||
      !InitPools(context, module, transfer, state) ||
      !ResultConstructor(context, &bytes) ||
      !RunScript(context, js::kEncodeWalker).ToLocal(&factory) ||
      !factory->IsFunction()) {
    return false;
  }
  state->viewsInWalker = !bytes->IsNull();
  if (!bytes->IsNull()) state->uint8Array.Reset(isolate, bytes.As<Function>());
  Local<Value> argv[] = {Array::New(isolate, natives, std::size(kNatives)),
                         kinds,
                         numbers,
                         meta,
                         shared,
                         builtins,
                         bytes,
                         kinds->Buffer()};
  if (!factory.As<Function>()
           ->Call(context, v8::Undefined(isolate), std::size(argv), argv)
           .ToLocal(&made) ||
      !made->IsArray()) {
    return false;
  }
  Local<Value> parts[4];
  for (uint32_t i = 0; i < 4; i++) {
    if (!made.As<Array>()->Get(context, i).ToLocal(&parts[i]) ||
        (i < 3 ? !parts[i]->IsFunction() : !parts[i]->IsArray())) {
      return false;
    }
  }
  *encode = parts[0].As<Function>();
  state->codecEncode.Reset(isolate, parts[1].As<Function>());
  state->nested.Reset(isolate, parts[2].As<Function>());
  state->handed.Reset(isolate, parts[3].As<Array>());
  // The kind IsOrdinaryObject reads is used only when it answers as the API
  // does.
  Local<Value> samples[] = {
      Object::New(isolate),
      Array::New(isolate),
      v8::Map::New(isolate),
      v8::Date::New(context, 0).FromMaybe(Local<Value>()),
      v8::Proxy::New(context, Object::New(isolate), Object::New(isolate))
          .FromMaybe(Local<v8::Proxy>()),
      v8::Exception::Error(String::Empty(isolate))};
  state->ordinaryKnown = true;
  state->objectPrototype.Reset(isolate,
                               compat::GetPrototype(samples[0].As<Object>()));
  for (size_t i = 0; i < std::size(samples); i++) {
    if (samples[i].IsEmpty()) return false;
    const bool ordinary = IsOrdinaryObject(samples[i].As<Object>());
    state->ordinaryKnown = state->ordinaryKnown && ordinary == (i == 0);
  }
  state->isolate = isolate;
  state->stackFloor = StackFloor();
  if (threadStates.empty()) {
    isolate->AddCallCompletedCallback(AbandonStaleWalks);
  }
  threadStates.push_back(state);
  return true;
}

v8::MaybeLocal<Function> NewCodecEncode(Local<Context> context, Codec* codec,
                                        Local<Object> data, bool sequence) {
  Isolate* isolate = Isolate::GetCurrent();
  ModuleState* state = codec->state;
  if (codec->id < 0) {
    if (state->freeCodecIds.empty()) {
      codec->id = static_cast<int32_t>(state->codecIds.size());
      state->codecIds.push_back(codec);
    } else {
      codec->id = state->freeCodecIds.back();
      state->freeCodecIds.pop_back();
      state->codecIds[codec->id] = codec;
    }
  }
  Local<Value> argv[] = {
      v8::Boolean::New(isolate, (codec->flags & kDeterministic) != 0),
      v8::Boolean::New(isolate, sequence), v8::Integer::New(isolate, codec->id),
      data};
  Local<Value> made;
  if (!state->codecEncode.Get(isolate)
           ->Call(context, v8::Undefined(isolate), 4, argv)
           .ToLocal(&made)) {
    return v8::MaybeLocal<Function>();
  }
  return made.As<Function>();
}

void ForgetCodecId(Codec* codec) {
  if (codec->id < 0) return;
  codec->state->codecIds[codec->id] = nullptr;
  codec->state->freeCodecIds.push_back(codec->id);
  codec->id = -1;
}

void FreeEncoding(ModuleState* state) {
  auto found = std::find(threadStates.begin(), threadStates.end(), state);
  if (found == threadStates.end()) return;
  threadStates.erase(found);
  if (threadStates.empty()) {
    state->isolate->RemoveCallCompletedCallback(AbandonStaleWalks);
  }
}

}  // namespace addon
