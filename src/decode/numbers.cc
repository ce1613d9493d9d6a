// Arrays of numbers, and arrays of such arrays, decoded in one call; and the
// objects of an array's maps, built in one call.
//
// Made through the engine's API, every number in an array is a heap number
// and every array an engine call. A subtree made only of numbers and
// definite-length arrays is instead read by tinycbor into a build program,
// its numbers into one Float64Array, and built by one compiled helper, where
// the arrays come out with unboxed double elements, as JSON.parse makes them.
#include "decode/numbers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "decode/items.h"
#include "decode/strict.h"
#include "decode/walk.h"
#include "engine/compat.h"
#include "engine/errors.h"
#include "engine/messages.h"
#include "engine/state.h"

using v8::Array;
using v8::Isolate;
using v8::Local;
using v8::MaybeLocal;
using v8::Value;

namespace addon {

namespace {

// Arrays up to kLiteralArrays long are array literals in the helper. Longer
// ones the helper fills element by element, which meets no setter when neither
// Array.prototype nor Object.prototype has an indexed property and no proxy
// is in between (checked once per call); otherwise they are made here,
// filled with zeros, and the helper overwrites the zeros, which reach no
// setter either but leaves every number boxed.

// The builder is src/js/decode_numbers.js (js::kDecodeNumbers), its program
// in prefix order, one op per item: -1 is a number, the next one in the
// numbers; -2 - k an array of the next k numbers; k >= 0 an array of the k
// items that follow.

}  // namespace

namespace {

struct Program {
  std::vector<int32_t>* ops;
  std::vector<double>* numbers;
};

enum class Emitted { kDone, kNotNumbers, kFailed };

// Whether an element stored past an array's end can meet a setter: not when
// Array.prototype has no indexed property (any would give it a length),
// inherits straight from Object.prototype, and that has none either.
bool PrototypesClean(DecodeWalk* walk) {
  Isolate* isolate = walk->isolate;
  Local<v8::Object> arrays =
      compat::GetPrototype(Array::New(isolate)).As<v8::Object>();
  Local<Value> objects = compat::GetPrototype(v8::Object::New(isolate));
  if (!arrays->IsArray() || arrays.As<Array>()->Length() != 0 ||
      compat::GetPrototype(arrays) != objects) {
    return false;
  }
  Local<Array> names;
  if (!objects.As<v8::Object>()
           ->GetPropertyNames(walk->context, v8::KeyCollectionMode::kOwnOnly,
                              v8::ALL_PROPERTIES,
                              v8::IndexFilter::kIncludeIndices,
                              v8::KeyConversionMode::kKeepNumbers)
           .ToLocal(&names)) {
    return false;
  }
  // Indices come first.
  Local<Value> first;
  return names->Length() == 0 ||
         (names->Get(walk->context, 0).ToLocal(&first) && !first->IsNumber());
}

// One number, as the walk would give it; kNotNumbers for an item the walk
// gives as anything else (or refuses).
Emitted EmitNumber(CborValue* it, DecodeWalk* walk, Program* program) {
  constexpr uint64_t kMaxSafe = (uint64_t{1} << 53) - 1;
  if (walk->strict && !CheckHead(it, walk)) return Emitted::kFailed;
  if (walk->codec != nullptr) {
    // The codec gives integers beyond 2^53 - 1 as bigints.
    uint64_t n;
    if (cbor_value_is_integer(it) &&
        (cbor_value_get_raw_integer(it, &n),
         n >= kMaxSafe + !cbor_value_is_negative_integer(it))) {
      return Emitted::kNotNumbers;
    }
  } else if (cbor_value_is_half_float(it)) {
    return Emitted::kNotNumbers;  // decode() refuses them
  }
  double value;
  if (!NumberOf(it, &value)) return Emitted::kNotNumbers;
  program->numbers->push_back(value);
  program->ops->push_back(-1);
  const CborError err = cbor_value_advance_fixed(it);
  if (err != CborNoError) return RefuseParse(walk, err, it), Emitted::kFailed;
  return Emitted::kDone;
}

// The program of the array at `it`, while it holds only numbers and
// definite-length arrays of them.
Emitted Emit(CborValue* it, DecodeWalk* walk, Program* program) {
  if (!cbor_value_is_length_known(it)) return Emitted::kNotNumbers;
  if (walk->strict && !CheckHead(it, walk)) return Emitted::kFailed;
  CborValue child;
  size_t count;
  if (!Enter(it, &child, &count, walk)) return Emitted::kFailed;
  const size_t head = program->ops->size();
  program->ops->push_back(0);
  bool flat = true;
  while (!cbor_value_at_end(&child)) {
    Emitted emitted;
    if (cbor_value_is_array(&child)) {
      flat = false;
      emitted = Emit(&child, walk, program);
    } else {
      emitted = EmitNumber(&child, walk, program);
    }
    if (emitted != Emitted::kDone) return emitted;
  }
  if (!Leave(it, &child, walk)) return Emitted::kFailed;
  if (flat) {  // its numbers need no op each
    program->ops->resize(head + 1);
    (*program->ops)[head] = -2 - static_cast<int32_t>(count);
  } else {
    (*program->ops)[head] = static_cast<int32_t>(count);
  }
  return Emitted::kDone;
}

// A typed array over memory of our own, at least `count` long, holding
// `items`.
template <typename Tape, typename T>
bool Fill(Isolate* isolate, v8::Global<Tape>* tape, T** data, size_t* capacity,
          const std::vector<T>& items) {
  if (*capacity < items.size()) {
    size_t grown = std::max<size_t>(1024, 2 * *capacity);
    while (grown < items.size()) grown *= 2;
    void* memory = std::malloc(grown * sizeof(T));
    if (memory == nullptr) return false;
    std::unique_ptr<v8::BackingStore> store = v8::ArrayBuffer::NewBackingStore(
        memory, grown * sizeof(T),
        [](void* memory, size_t, void*) { std::free(memory); }, nullptr);
    tape->Reset(
        isolate,
        Tape::New(v8::ArrayBuffer::New(isolate, std::move(store)), 0, grown));
    *data = static_cast<T*>(memory);
    *capacity = grown;
  }
  std::memcpy(*data, items.data(), items.size() * sizeof(T));
  return true;
}

// The arrays the builder fills over zeros, when the prototypes are not
// clean: the longer ones, in program order.
Local<Array> ZeroFilled(Isolate* isolate, const std::vector<int32_t>& ops) {
  std::vector<Local<Value>> made;
  std::vector<Local<Value>> zeros;
  const Local<Value> zero = v8::Integer::New(isolate, 0);
  for (const int32_t op : ops) {
    const int64_t length = op >= 0 ? op : op == -1 ? 0 : -2 - int64_t{op};
    if (length <= static_cast<int64_t>(kLiteralArrays)) continue;
    zeros.assign(static_cast<size_t>(length), zero);
    made.push_back(Array::New(isolate, zeros.data(), zeros.size()));
  }
  return Array::New(isolate, made.data(), made.size());
}

}  // namespace

bool WorthBuilding(const std::vector<double>& numbers) {
  if (numbers.size() >= kBatchFrom) return true;
  for (const double number : numbers) {
    // Through the API, an integer of 31 bits is a small integer, any other
    // number a heap number.
    if (!(number >= -1073741824.0 && number <= 1073741823.0) ||
        number != static_cast<double>(static_cast<int32_t>(number)) ||
        (number == 0 && std::signbit(number))) {
      return true;
    }
  }
  return false;
}

MaybeLocal<Value> DecodeNumbers(CborValue* it, DecodeWalk* walk,
                                bool* notNumbers) {
  ModuleState* state = walk->state;
  *notNumbers = false;
  // Read as a program first: an array that turns out to hold anything else,
  // or too few numbers to pay for the call, is read again item by item.
  const CborValue start = *it;
  const unsigned depth = walk->depth;
  const size_t unfit = walk->unfit != nullptr ? walk->unfit->size() : 0;
  state->program.clear();
  state->programNumbers.clear();
  Program program{&state->program, &state->programNumbers};
  const Emitted emitted = Emit(it, walk, &program);
  if (emitted == Emitted::kFailed) return {};
  // Beyond the engine's fixed-array limit the tapes, and the arrays made
  // over zeros, could not be made at all: such arrays go item by item.
  if (emitted == Emitted::kNotNumbers ||
      !WorthBuilding(state->programNumbers) ||
      state->programNumbers.size() > kMaxListedArray ||
      state->program.size() > kMaxListedArray) {
    *it = start;
    walk->depth = depth;
    // The item walk notes the same containers again.
    if (walk->unfit != nullptr) walk->unfit->resize(unfit);
    *notNumbers = true;
    return {};
  }
  return BuildNumbers(walk);
}

MaybeLocal<Value> BuildNumbers(DecodeWalk* walk) {
  Isolate* isolate = walk->isolate;
  ModuleState* state = walk->state;
  if (!Fill(isolate, &state->buildOps, &state->ops, &state->opsCapacity,
            state->program) ||
      !Fill(isolate, &state->buildNumbers, &state->numbers,
            &state->numbersCapacity, state->programNumbers)) {
    ThrowRangeError(isolate, kDecodeOutOfMemoryMessage);
    return EngineThrew(walk);
  }
  v8::EscapableHandleScope scope(isolate);
  // Literals meet no setter: only a program with a longer array needs the
  // prototypes looked at.
  const bool literals =
      std::all_of(state->program.begin(), state->program.end(), [](int32_t op) {
        return op <= static_cast<int32_t>(kLiteralArrays) &&
               op >= -2 - static_cast<int32_t>(kLiteralArrays);
      });
  const bool clean = literals || PrototypesClean(walk);
  Local<Value> argv[] = {
      state->buildOps.Get(isolate), state->buildNumbers.Get(isolate),
      literals ? v8::Undefined(isolate).As<Value>()
      : clean  ? Array::New(isolate).As<Value>()
               : ZeroFilled(isolate, state->program).As<Value>(),
      v8::Boolean::New(isolate, clean)};
  Local<Value> built;
  if (!state->build.Get(isolate)
           ->Call(walk->context, v8::Undefined(isolate), 4, argv)
           .ToLocal(&built)) {
    return EngineThrew(walk);
  }
  return scope.Escape(built);
}

MaybeLocal<Value> FillObjects(DecodeWalk* walk, Local<Array> array,
                              Local<Array> builders, Local<Array> vals,
                              size_t count) {
  Isolate* isolate = walk->isolate;
  ModuleState* state = walk->state;
  if (!Fill(isolate, &state->buildOps, &state->ops, &state->opsCapacity,
            state->program)) {
    ThrowRangeError(isolate, kDecodeOutOfMemoryMessage);
    return EngineThrew(walk);
  }
  Local<Value> argv[] = {array, state->buildOps.Get(isolate), builders, vals,
                         v8::Number::New(isolate, static_cast<double>(count))};
  Local<Value> filled;
  if (!state->fill.Get(isolate)
           ->Call(walk->context, v8::Undefined(isolate), 5, argv)
           .ToLocal(&filled)) {
    return EngineThrew(walk);
  }
  return filled;
}

}  // namespace addon
