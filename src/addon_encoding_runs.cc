// encode's reads of containers, run in JavaScript and handed back in runs.
//
// Read from here, every element or property costs an engine call and every
// double a heap number. The readers read a container's names and values in
// compiled JavaScript, where a for-in loop and property reads are cheap,
// onto a tape of the walk's current level: numbers unboxed, kinds as bytes,
// names as numbers the walk keeps the UTF-8 of.
#include <algorithm>

#include "addon.h"

using v8::Array;
using v8::ArrayBuffer;
using v8::BackingStore;
using v8::Context;
using v8::Function;
using v8::HandleScope;
using v8::Isolate;
using v8::Local;
using v8::Object;
using v8::String;
using v8::Value;

namespace addon {

namespace {

// What the readers put in a tape's kinds, per value, and what each takes
// from the tape's two streams, numbers and vals.
enum Kind : uint8_t {
  kNumber,  // a number
  kString,  // a val
  kObject,  // a val: an object or a function
  kFalse,
  kTrue,
  kNull,
  kUndefined,
  kOther,        // a val: a symbol or a bigint
  kNumberArray,  // an array of numbers: its length L, L again, L numbers
  // An array read up to its first element that is not a number: its length,
  // the count k of numbers read, k numbers; and the array and element k as
  // two vals.
  kPartArray,
};

// How many names the walk numbers, and how long they may be (in UTF-16
// units, at most three UTF-8 bytes each); beyond, names are read each time.
// Together they bound what the numbering keeps across calls: about 2 MB.
constexpr uint32_t kMaxKeyIds = 8192;
constexpr int kNumberedNameUnits = 48;

// The readers run a container's reads in JavaScript, where a for-in loop and
// property reads are cheap and numbers stay unboxed, and hand back runs of
// values. A run ends after its first object (or symbol or bigint): the walk
// goes into it before anything after it is read, so every getter runs once,
// in order, and none after the value that stops the walk. An array reader
// also reads the elements of an array found in its run, up to the first
// that is not a number, as the walk would read them next: only a real array
// (not a proxy), not one of the containers being walked, and within the
// nesting bound. The tapes were made with every slot an own element, so the
// readers' stores never reach a setter.
constexpr char kReaderSource[] = R"((function (mayRead) {
  'use strict';
  // The element that ended the last readNumbers, until it is on the tape:
  // kept no longer, as it may be anything of the value.
  var stopped;
  // The elements of a, while they are numbers, at numbers[at + 2 ...], after
  // a's length and the count read; returns where the numbers end.
  function readNumbers(a, numbers, at) {
    var n = a.length, k = 0, nc = at + 2, e;
    for (; k < n; k++) {
      e = a[k];
      if (typeof e !== 'number') break;
      numbers[nc++] = e;
    }
    numbers[at] = n;
    numbers[at + 1] = k;
    stopped = e;
    return nc;
  }
  // Elements [from, to) of a until a run ends; returns how many were read.
  // room: the numbers stream's length.
  function readArray(a, from, to, vals, numbers, kinds, room) {
    var i = from, j = 0, nc = 0, vc = 0;
    while (i < to) {
      var v = a[i++];
      switch (typeof v) {
        case 'number': numbers[nc++] = v; kinds[j++] = 0; continue;
        case 'string': vals[vc++] = v; kinds[j++] = 1; continue;
        case 'boolean': kinds[j++] = v ? 4 : 3; continue;
        case 'undefined': kinds[j++] = 6; continue;
        case 'object':
          if (v === null) { kinds[j++] = 5; continue; }
          if (mayRead(v) && nc + 2 + v.length + (to - i) <= room) {
            var end = readNumbers(v, numbers, nc);
            if (end - nc - 2 === numbers[nc]) {
              nc = end;
              kinds[j++] = 8;
              continue;
            }
            nc = end;
            vals[vc++] = v;
            vals[vc++] = stopped;
            stopped = undefined;
            kinds[j++] = 9;
            return j;
          }
          vals[vc++] = v; kinds[j++] = 2; return j;
        case 'function': vals[vc++] = v; kinds[j++] = 2; return j;
        default: vals[vc++] = v; kinds[j++] = 7; return j;
      }
    }
    return j;
  }
  // Values of names [from, n) until a run ends; returns how many were read.
  function readMore(o, from, n, keys, vals, numbers, kinds, room) {
    var i = from, nc = 0, vc = 0;
    while (i < n) {
      if (!readValue(o[keys[i]], i++)) break;
    }
    return i - from;
    // Puts v in the tape as value i; false when the run ends with it.
    function readValue(v, i) {
      switch (typeof v) {
        case 'number': numbers[nc++] = v; kinds[i] = 0; return true;
        case 'string': vals[vc++] = v; kinds[i] = 1; return true;
        case 'boolean': kinds[i] = v ? 4 : 3; return true;
        case 'undefined': kinds[i] = 6; return true;
        case 'object':
          if (v === null) { kinds[i] = 5; return true; }
          if (mayRead(v) && nc + 2 + v.length + (n - i) <= room) {
            var end = readNumbers(v, numbers, nc);
            if (end - nc - 2 === numbers[nc]) {
              nc = end;
              kinds[i] = 8;
              return true;
            }
            nc = end;
            vals[vc++] = v;
            vals[vc++] = stopped;
            stopped = undefined;
            kinds[i] = 9;
            return false;
          }
          vals[vc++] = v; kinds[i] = 2; return false;
        case 'function': vals[vc++] = v; kinds[i] = 2; return false;
        default: vals[vc++] = v; kinds[i] = 7; return false;
      }
    }
  }
  // Every name a for-in loop visits first, then a run of their values: a
  // getter that adds or deletes properties changes nothing about the names.
  // Leaves the count of names in meta[0] and returns the run's length;
  // -count, before any value is read, when the tape is too short.
  function readObject(o, keys, ids, vals, numbers, kinds, capacity, room,
                      meta, numbered) {
    var n = 0;
    for (var k in o) {
      if (n < capacity) {
        keys[n] = k;
        var id = numbered[k];  // the number the walk gave the name, if any
        ids[n] = id === undefined ? -1 : id;
      }
      n++;
    }
    if (n > capacity) return -n;
    var read = readMore(o, 0, n, keys, vals, numbers, kinds, room);
    meta[0] = n;
    return read;
  }
  return [readArray, readObject, readMore];
}))";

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

// A tape's numbers stream has room for arrays of numbers read on the way.
constexpr size_t kNumbersPerSlot = 4;
// Objects with more names than this are read name by name (see
// EncodeObjectInRuns): tapes of such length would be arrays longer than the
// engine makes from a list, and memory kept for one call.
constexpr size_t kMaxFrameSlots = size_t{1} << 16;
// What the tapes keep between calls: the slots of all levels together.
constexpr size_t kKeptFrameSlots = size_t{1} << 14;
// Strings longer than this are not left in a tape after a walk.
constexpr int kKeptStringUnits = 64;

// The arrays of a tape that hold values, `capacity` slots each.
void NewValueTapes(Isolate* isolate, ReadFrame* frame, size_t capacity) {
  std::vector<Local<Value>> slotsInit(2 * capacity, v8::Undefined(isolate));
  frame->vals.Reset(isolate,
                    Array::New(isolate, slotsInit.data(), slotsInit.size()));
  frame->keys.Reset(isolate, Array::New(isolate, slotsInit.data(), capacity));
}

// The tape of the walk's current nesting level, with at least `slots`
// slots; null with a RangeError pending when memory runs out.
ReadFrame* Frame(EncodeWalk* walk, size_t slots) {
  ModuleState* state = walk->state;
  const size_t index = walk->frameBase + walk->open.size() - 1;
  if (state->frames.size() <= index) state->frames.resize(index + 1);
  ReadFrame& frame = state->frames[index];
  Isolate* isolate = walk->isolate;
  if (frame.capacity < slots) {
    size_t capacity = std::max<size_t>(16, 2 * size_t{frame.capacity});
    while (capacity < slots) capacity *= 2;
    if (capacity > kMaxFrameSlots) {
      Written(walk, CborErrorOutOfMemory);
      return nullptr;
    }
    Local<v8::Float64Array> numbers;
    Local<v8::Uint8Array> kinds;
    Local<v8::Int32Array> ids;
    double* numbersData;
    uint8_t* kindsData;
    int32_t* idsData;
    if (!NewTape(isolate, kNumbersPerSlot * capacity, &numbers, &numbersData) ||
        !NewTape(isolate, capacity, &kinds, &kindsData) ||
        !NewTape(isolate, capacity, &ids, &idsData)) {
      Written(walk, CborErrorOutOfMemory);
      return nullptr;
    }
    NewValueTapes(isolate, &frame, capacity);
    frame.idsArray.Reset(isolate, ids);
    frame.ids = idsData;
    frame.numbersArray.Reset(isolate, numbers);
    frame.kindsArray.Reset(isolate, kinds);
    frame.numbers = numbersData;
    frame.kinds = kindsData;
    state->frameSlots += capacity - frame.capacity;
    frame.capacity = static_cast<uint32_t>(capacity);
  } else if (frame.vals.IsEmpty()) {  // dropped after a walk (ReleaseFrames)
    NewValueTapes(isolate, &frame, frame.capacity);
  }
  state->framesInUse = std::max(state->framesInUse, index + 1);
  return &frame;
}

// Runs a reader; false with its exception pending (a getter threw).
bool Read(EncodeWalk* walk, const v8::Global<v8::Function>& reader,
          Local<Value>* argv, int argc, int32_t* count) {
  Local<Value> result;
  if (!reader.Get(walk->isolate)
           ->Call(walk->context, v8::Undefined(walk->isolate), argc, argv)
           .ToLocal(&result)) {
    return false;
  }
  *count = result.As<v8::Int32>()->Value();
  return true;
}

// Where the walk is in a tape's two streams.
struct Cursor {
  size_t number = 0;
  uint32_t val = 0;
};

bool EncodeNumberOf(EncodeWalk* walk, CborEncoder* encoder, double number) {
  return walk->codec != nullptr
             ? EncodeNumber(walk, encoder, number)
             : Written(walk, cbor_encode_double(encoder, number));
}

// An array the reader read as far as its first element that is not a number.
bool EncodeReadArray(EncodeWalk* walk, CborEncoder* encoder, Local<Array> vals,
                     ReadFrame& frame, Cursor* at, bool whole) {
  const double* numbers = frame.numbers + at->number;
  const uint32_t length = static_cast<uint32_t>(numbers[0]);
  const uint32_t read = static_cast<uint32_t>(numbers[1]);
  at->number += 2 + read;
  CborEncoder items;
  if (whole) {
    if (!Written(walk, cbor_encoder_create_array(encoder, &items, length)))
      return false;
    for (uint32_t k = 0; k < read; k++) {
      if (!EncodeNumberOf(walk, &items, numbers[2 + k])) return false;
    }
    return Written(walk, cbor_encoder_close_container(encoder, &items));
  }
  Local<Value> array;
  Local<Value> stop;
  if (!vals->Get(walk->context, at->val).ToLocal(&array) ||
      !vals->Get(walk->context, at->val + 1).ToLocal(&stop)) {
    return false;
  }
  at->val += 2;
  frame.pins = true;
  if (!Enter(walk, array.As<Object>())) return false;
  HandleScope scope(walk->isolate);
  if (!Written(walk, cbor_encoder_create_array(encoder, &items, length)))
    return false;
  for (uint32_t k = 0; k < read; k++) {
    if (!EncodeNumberOf(walk, &items, numbers[2 + k])) return false;
  }
  if (!beginEncode(stop, &items, walk)) {
    return At(walk, IndexSegment(read));
  }
  if (!EncodeElements(walk, &items, array.As<Array>(), length, read + 1)) {
    return false;
  }
  Leave(walk);
  return Written(walk, cbor_encoder_close_container(encoder, &items));
}

// Writes the value of a tape's slot `i`, taking what it needs from the
// streams at `at`.
bool EncodeSlot(EncodeWalk* walk, CborEncoder* encoder, Local<Array> vals,
                ReadFrame& frame, uint32_t i, Cursor* at) {
  switch (frame.kinds[i]) {
    case kNumber:
      return EncodeNumberOf(walk, encoder, frame.numbers[at->number++]);
    case kFalse:
      return Written(walk, cbor_encode_boolean(encoder, false));
    case kTrue:
      return Written(walk, cbor_encode_boolean(encoder, true));
    case kNull:
      return Written(walk, cbor_encode_null(encoder));
    case kUndefined:
      return Written(walk, cbor_encode_undefined(encoder));
    case kNumberArray:
    case kPartArray:
      return EncodeReadArray(walk, encoder, vals, frame, at,
                             frame.kinds[i] == kNumberArray);
    default: {
      Local<Value> value;
      if (!vals->Get(walk->context, at->val++).ToLocal(&value)) return false;
      if (frame.kinds[i] == kString) {
        Local<String> text = value.As<String>();
        if (text->Length() > kKeptStringUnits) frame.pins = true;
        return EncodeString(walk, encoder, text);
      }
      frame.pins = true;
      return beginEncode(value, encoder, walk);
    }
  }
}

// A reader's call costs about as much as reading an element from here, so
// only longer arrays are read in runs; a run that ended at its first
// element (an array of objects) makes the walk read the next element itself.
constexpr uint32_t kReadArraysFrom = 16;
constexpr uint32_t kArrayRun = 4096;

}  // namespace

// Elements [i, length) of `array`, in runs when it is long.
bool EncodeElements(EncodeWalk* walk, CborEncoder* items, Local<Array> array,
                    uint32_t length, uint32_t i) {
  Isolate* isolate = walk->isolate;
  ReadFrame* frame = nullptr;
  Local<Array> vals;
  bool inRuns = length - i >= kReadArraysFrom;
  while (i < length) {
    if (!inRuns) {
      Local<Value> element;
      if (!array->Get(walk->context, i).ToLocal(&element)) return false;
      if (!beginEncode(element, items, walk)) {
        return At(walk, IndexSegment(i));
      }
      i++;
      inRuns = length - i >= kReadArraysFrom && !element->IsObject();
      continue;
    }
    const uint32_t span = std::min(length - i, kArrayRun);
    if (frame == nullptr || frame->capacity < span) {
      if ((frame = Frame(walk, span)) == nullptr) return false;
      vals = frame->vals.Get(isolate);
    }
    Local<Value> argv[] = {array,
                           v8::Integer::NewFromUnsigned(isolate, i),
                           v8::Integer::NewFromUnsigned(isolate, i + span),
                           vals,
                           frame->numbersArray.Get(isolate),
                           frame->kindsArray.Get(isolate),
                           v8::Integer::NewFromUnsigned(
                               isolate, kNumbersPerSlot * frame->capacity)};
    int32_t read;
    if (!Read(walk, walk->state->readArray, argv, 7, &read)) return false;
    Cursor at;
    for (int32_t j = 0; j < read; j++) {
      if (!EncodeSlot(walk, items, vals, *frame, j, &at)) {
        return At(walk, IndexSegment(i + j));
      }
    }
    inRuns = !(read == 1 && frame->kinds[0] == kObject);
    i += read;
  }
  return true;
}

bool EncodeObjectInRuns(EncodeWalk* walk, CborEncoder* encoder,
                        Local<Object> object) {
  Isolate* isolate = walk->isolate;
  Local<Context> context = walk->context;
  ModuleState* state = walk->state;
  const bool sorted =
      walk->codec != nullptr && (walk->codec->flags & kDeterministic);
  const size_t base = walk->pairs.size();
  CborEncoder pairs;
  ReadFrame* frame;
  Local<Array> keys;
  Local<Array> vals;
  int32_t read;
  size_t slots = 16;
  for (;;) {
    if ((frame = Frame(walk, slots)) == nullptr) return false;
    keys = frame->keys.Get(isolate);
    vals = frame->vals.Get(isolate);
    Local<Value> argv[] = {
        object,
        keys,
        frame->idsArray.Get(isolate),
        vals,
        frame->numbersArray.Get(isolate),
        frame->kindsArray.Get(isolate),
        v8::Integer::NewFromUnsigned(isolate, frame->capacity),
        v8::Integer::NewFromUnsigned(isolate,
                                     kNumbersPerSlot * frame->capacity),
        state->metaArray.Get(isolate),
        state->numbered.Get(isolate)};
    if (!Read(walk, state->readObject, argv, 10, &read)) return false;
    if (read >= 0) break;
    slots = static_cast<uint32_t>(-read);
    if (slots > kMaxFrameSlots) return EncodeByNames(walk, encoder, object);
  }
  const uint32_t length = static_cast<uint32_t>(state->meta[0]);
  Cursor at;
  // Number the names met for the first time, for the reader to find them
  // by; the walk keeps their UTF-8. Long names are not worth keeping across
  // calls: they are read each time.
  std::vector<NumberedName>& known = state->keyBytes;
  Local<Object> numbered;
  for (uint32_t i = 0; i < length && known.size() < kMaxKeyIds; i++) {
    if (frame->ids[i] >= 0) continue;
    Local<Value> name;
    if (!keys->Get(context, i).ToLocal(&name)) return false;
    if (name.As<String>()->Length() > kNumberedNameUnits) continue;
    char* bytes;
    size_t size;
    if (!WriteText(walk, name.As<String>(), &bytes, &size)) return false;
    const int32_t id = static_cast<int32_t>(known.size());
    if (numbered.IsEmpty()) numbered = state->numbered.Get(isolate);
    if (numbered
            ->CreateDataProperty(context, name.As<String>(),
                                 v8::Integer::New(isolate, id))
            .IsNothing()) {
      return false;
    }
    known.push_back({std::string(bytes, size), MayRepeat(bytes, size)});
    frame->ids[i] = id;
  }
  uint32_t unnumbered = 0;
  // Keys whose UTF-8 took U+FFFD for a lone surrogate can come out the same
  // for different names; the codec refuses such a map, as sorting it would.
  const bool checkRepeats = walk->codec != nullptr && !sorted;
  std::vector<KeySpan> mayRepeat;
  if (!Written(walk, cbor_encoder_create_map(encoder, &pairs, length)))
    return false;
  for (uint32_t i = 0; i < length; i++) {
    const int32_t id = frame->ids[i];
    const size_t keyStart = walk->out.size;
    if (sorted) walk->pairs.push_back(keyStart);
    bool replaced;
    if (id >= 0) {
      if (!Written(walk, cbor_encode_text_string(&pairs, known[id].bytes.data(),
                                                 known[id].bytes.size()))) {
        return false;
      }
      replaced = known[id].mayRepeat;
    } else {  // long, or beyond the numbered names: read each time
      Local<Value> name;
      if (!keys->Get(context, i).ToLocal(&name) ||
          !EncodeKey(walk, &pairs, name.As<String>(), &replaced)) {
        return false;
      }
      if (name.As<String>()->Length() <= kNumberedNameUnits) {
        unnumbered++;
      } else {
        frame->pins = true;
      }
    }
    if (checkRepeats && replaced) {
      mayRepeat.push_back({keyStart, walk->out.size});
    }
    if (sorted) walk->pairs.push_back(walk->out.size);
    if (read == 0) {  // the run ended: the next one starts here
      at = Cursor();
      Local<Value> argv[] = {object,
                             v8::Integer::NewFromUnsigned(isolate, i),
                             v8::Integer::NewFromUnsigned(isolate, length),
                             keys,
                             vals,
                             frame->numbersArray.Get(isolate),
                             frame->kindsArray.Get(isolate),
                             v8::Integer::NewFromUnsigned(
                                 isolate, kNumbersPerSlot * frame->capacity)};
      if (!Read(walk, state->readMore, argv, 8, &read)) return false;
    }
    read--;
    if (!EncodeSlot(walk, &pairs, vals, *frame, i, &at)) {
      Local<Value> name;
      if (!keys->Get(context, i).ToLocal(&name)) return false;
      return At(walk, KeySegment(isolate, name.As<String>()));
    }
  }
  if (!KeysDistinct(walk, mayRepeat)) {
    return Refuse(walk, EncodeFailure::kDuplicateKey);
  }
  state->namesNumbered += length - unnumbered;
  state->namesUnnumbered += unnumbered;
  if (sorted) {
    walk->pairs.push_back(walk->out.size);
    if (!SortPairs(walk, base, true)) return false;
    walk->pairs.resize(base);
  }
  return Written(walk, cbor_encoder_close_container(encoder, &pairs));
}

// Whether a reader may read the elements of `value`, met in a run, itself:
// only a real array (a proxy's traps run as for any object), not one the
// innermost walk is in (that is a cycle) and within the nesting bound; the
// walk would read it next, in the same way. JavaScript cannot tell a proxy
// without running its traps.
void MayRead(const v8::FunctionCallbackInfo<Value>& info) {
  ModuleState* state =
      static_cast<ModuleState*>(info.Data().As<v8::External>()->Value());
  const EncodeWalk* walk = state->walk;
  info.GetReturnValue().Set(walk != nullptr && info[0]->IsArray() &&
                            walk->open.size() + walk->tags < kMaxDepth &&
                            !IsOpen(walk, info[0]));
}

void ReleaseFrames(ModuleState* state, size_t from) {
  for (size_t i = from; i < state->framesInUse; i++) {
    ReadFrame& frame = state->frames[i];
    if (!frame.pins) continue;
    frame.vals.Reset();
    frame.keys.Reset();
    frame.pins = false;
  }
  if (from > 0 || state->frameSlots <= kKeptFrameSlots) return;
  // Over what the tapes may keep: the first levels keep theirs.
  size_t kept = 0;
  for (ReadFrame& frame : state->frames) {
    if (kept + frame.capacity <= kKeptFrameSlots) {
      kept += frame.capacity;
      continue;
    }
    frame = ReadFrame();
  }
  state->frameSlots = kept;
}

// name -> its number, without a prototype: the reader's lookups never leave
// it, and the walk's stores never meet a setter.
void NumberNamesAfresh(Isolate* isolate, ModuleState* state) {
  state->keyBytes.clear();
  state->numbered.Reset(
      isolate, Object::New(isolate, v8::Null(isolate), nullptr, nullptr, 0));
}

bool InitEncoding(Local<Context> context, ModuleState* state) {
  Isolate* isolate = context->GetIsolate();
  Local<String> source;
  Local<v8::Script> script;
  Local<Value> factory;
  Local<Function> mayRead;
  Local<Value> readers;
  if (!String::NewFromUtf8(isolate, kReaderSource).ToLocal(&source) ||
      !v8::Script::Compile(context, source).ToLocal(&script) ||
      !script->Run(context).ToLocal(&factory) || !factory->IsFunction() ||
      !Function::New(context, MayRead, v8::External::New(isolate, state), 1,
                     v8::ConstructorBehavior::kThrow)
           .ToLocal(&mayRead)) {
    return false;
  }
  Local<Value> argv[] = {mayRead};
  if (!factory.As<Function>()
           ->Call(context, v8::Undefined(isolate), 1, argv)
           .ToLocal(&readers) ||
      !readers->IsArray()) {
    return false;
  }
  NumberNamesAfresh(isolate, state);
  v8::Global<Function>* keep[] = {&state->readArray, &state->readObject,
                                  &state->readMore};
  for (uint32_t i = 0; i < 3; i++) {
    Local<Value> reader;
    if (!readers.As<Array>()->Get(context, i).ToLocal(&reader) ||
        !reader->IsFunction()) {
      return false;
    }
    keep[i]->Reset(isolate, reader.As<Function>());
  }
  Local<v8::Int32Array> meta;
  if (!NewTape(isolate, 1, &meta, &state->meta)) return false;
  state->metaArray.Reset(isolate, meta);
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

}  // namespace addon
