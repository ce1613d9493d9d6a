// Byte strings made in runs by compiled JavaScript.
//
// Through the API, each byte string costs an ArrayBuffer of its own: a
// backing store allocated, tracked and freed on the sweeper thread, several
// times what the bytes cost. JavaScript's `new Uint8Array(n)` of up to 64
// bytes is on the engine's heap instead, as cheap as any small object. So
// when the reader meets a byte string, it reads ahead through the input's
// heads for the byte strings that follow, in the order the walk will meet
// them, copies their bytes to memory of ours, and one call makes them all:
// the short ones on the heap, the longer ones (where the engine refuses to
// detach a buffer) as views of one 8 KiB ArrayBuffer of the run's, filled
// here and never zeroed, marked untransferable as Node marks its Buffer
// pool. None is a view of the input, and none shares memory with another
// call's.
#include "decode/bytes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "cbor/head.h"
#include "engine/errors.h"
#include "engine/messages.h"
#include "engine/script.h"
#include "engine/state.h"

using v8::Array;
using v8::Isolate;
using v8::Local;
using v8::MaybeLocal;
using v8::Value;

namespace addon {

namespace {

// As the builder's kOnHeap.
constexpr size_t kOnHeap = kOnHeapBytes;
// A run holds at most this many byte strings, with this many bytes in short
// ones and in long ones.
constexpr size_t kRunItems = 1024;
constexpr size_t kRunSmall = kRunItems * kOnHeap;
constexpr size_t kRunArena = 8 * 1024;

// The memory the builder reads the short byte strings and the run's ops
// from, made on first use.
bool Tapes(Isolate* isolate, ModuleState* state) {
  if (state->bytesSmall != nullptr) return true;
  void* small = std::malloc(kRunSmall);
  void* ops = std::malloc(2 * kRunItems * sizeof(int32_t));
  if (small == nullptr || ops == nullptr) {
    std::free(small);
    std::free(ops);
    return false;
  }
  auto release = [](void* data, size_t, void*) { std::free(data); };
  std::unique_ptr<v8::BackingStore> smallStore =
      v8::ArrayBuffer::NewBackingStore(small, kRunSmall, release, nullptr);
  std::unique_ptr<v8::BackingStore> opsStore = v8::ArrayBuffer::NewBackingStore(
      ops, 2 * kRunItems * sizeof(int32_t), release, nullptr);
  state->bytesSmallTape.Reset(
      isolate,
      v8::Uint8Array::New(v8::ArrayBuffer::New(isolate, std::move(smallStore)),
                          0, kRunSmall));
  state->bytesOpsTape.Reset(
      isolate,
      v8::Int32Array::New(v8::ArrayBuffer::New(isolate, std::move(opsStore)), 0,
                          2 * kRunItems));
  state->bytesSmall = static_cast<uint8_t*>(small);
  state->bytesOps = static_cast<int32_t*>(ops);
  return true;
}

// The byte strings from `at` on, as far as the heads can be read without
// judging them: definite heads only, which tinycbor's path reads the same
// way if they are well formed. A byte string that is a tag's content is
// left out (its tag reads it), as is any too long for a run; the run ends
// at the first head it cannot step over, or when it is full.
void ReadAhead(DecodeWalk* walk, const uint8_t* at, size_t* small,
               size_t* arena) {
  const uint8_t* end = walk->end;
  std::vector<MadeBytes>& run = walk->madeBytes;
  bool tagged = false;
  *small = 0;
  *arena = 0;
  while (run.size() < kRunItems) {
    cbor::Head head;
    if (!cbor::ReadDefiniteHead(at, end, &head)) break;
    const uint8_t* after = at + head.size;
    if (head.major == cbor::kBytes || head.major == cbor::kText) {
      if (head.argument > static_cast<size_t>(end - after)) break;
      const size_t length = static_cast<size_t>(head.argument);
      if (head.major == cbor::kBytes && !tagged &&
          MadeInRuns(walk->state, length)) {
        size_t* used = length <= kOnHeap ? small : arena;
        if (*used + length > (length <= kOnHeap ? kRunSmall : kRunArena)) {
          break;
        }
        run.push_back({static_cast<size_t>(at - walk->start), length, *used});
        *used += length;
      }
      after += length;
    }
    tagged = head.major == cbor::kTag;
    at = after;
  }
}

// Makes the run walk->madeBytes holds, the first of them at `at`.
bool MakeRun(DecodeWalk* walk, const uint8_t* at) {
  Isolate* isolate = walk->isolate;
  ModuleState* state = walk->state;
  ForgetMadeBytes(walk);
  size_t small;
  size_t arenaBytes;
  ReadAhead(walk, at, &small, &arenaBytes);
  const size_t count = walk->madeBytes.size();
  Local<Value> arena = v8::Undefined(isolate);
  uint8_t* arenaData = nullptr;
  if (arenaBytes > 0) {
    arenaData = static_cast<uint8_t*>(std::malloc(arenaBytes));
    if (arenaData == nullptr) {
      ThrowRangeError(isolate, kDecodeOutOfMemoryMessage);
      walk->engineThrew = true;
      return false;
    }
    std::unique_ptr<v8::BackingStore> store = v8::ArrayBuffer::NewBackingStore(
        arenaData, arenaBytes,
        [](void* data, size_t, void*) { std::free(data); }, nullptr);
    Local<v8::ArrayBuffer> buffer =
        v8::ArrayBuffer::New(isolate, std::move(store));
    Local<Value> argv[] = {buffer};
    if (state->markUntransferable.Get(isolate)
            ->Call(walk->context, v8::Undefined(isolate), 1, argv)
            .IsEmpty()) {
      ForgetMadeBytes(walk);
      walk->engineThrew = true;
      return false;
    }
    buffer->SetDetachKey(state->detachKey.Get(isolate));
    arena = buffer;
  }
  int32_t* ops = state->bytesOps;
  for (size_t i = 0; i < count; i++) {
    const MadeBytes& made = walk->madeBytes[i];
    const uint8_t* head = walk->start + made.at;
    const uint8_t* bytes = head + cbor::HeadSize(*head);
    uint8_t* to =
        (made.length <= kOnHeap ? state->bytesSmall : arenaData) + made.place;
    if (made.length > 0) std::memcpy(to, bytes, made.length);
    ops[2 * i] = static_cast<int32_t>(made.length);
    ops[2 * i + 1] = static_cast<int32_t>(made.place);
  }
  Local<Value> out = v8::Undefined(isolate);
  if (count > 1) {
    // Zeros the builder replaces: no element of it is a hole, so no setter
    // of Array.prototype is met.
    std::vector<Local<Value>> zeros(count, v8::Integer::New(isolate, 0));
    out = Array::New(isolate, zeros.data(), count);
  }
  Local<Value> argv[] = {
      state->bytesSmallTape.Get(isolate), state->bytesOpsTape.Get(isolate),
      v8::Integer::New(isolate, static_cast<int32_t>(count)), arena, out};
  Local<Value> built;
  if (!state->bytesBuild.Get(isolate)
           ->Call(walk->context, v8::Undefined(isolate), 5, argv)
           .ToLocal(&built)) {
    ForgetMadeBytes(walk);
    walk->engineThrew = true;
    return false;
  }
  walk->madeValues.Reset(isolate, built);
  return true;
}

}  // namespace

MaybeLocal<Value> MakeBytes(DecodeWalk* walk, const uint8_t* at, size_t length,
                            bool* declined) {
  ModuleState* state = walk->state;
  *declined = false;
  if (state->bytesBuild.IsEmpty() || !Tapes(walk->isolate, state)) {
    *declined = true;
    return {};
  }
  const size_t offset = static_cast<size_t>(at - walk->start);
  std::vector<MadeBytes>& run = walk->madeBytes;
  // The walk meets byte strings in the order of the input; those of the run
  // it passes by (a tag's, a hook's) are dropped.
  while (walk->nextMadeBytes < run.size() &&
         run[walk->nextMadeBytes].at < offset) {
    walk->nextMadeBytes++;
  }
  if (walk->nextMadeBytes == run.size() ||
      run[walk->nextMadeBytes].at != offset ||
      run[walk->nextMadeBytes].length != length) {
    if (!MakeRun(walk, at)) return {};
    if (run.empty() || run[0].at != offset) {  // cannot be: it reads `at`
      *declined = true;
      return {};
    }
  }
  const size_t index = walk->nextMadeBytes++;
  Local<Value> values = walk->madeValues.Get(walk->isolate);
  if (run.size() == 1) return values;
  MaybeLocal<Value> value =
      values.As<v8::Object>()->Get(walk->context, static_cast<uint32_t>(index));
  if (value.IsEmpty()) walk->engineThrew = true;
  return value;
}

bool InitBytes(Local<v8::Context> context, ModuleState* state) {
  Isolate* isolate = Isolate::GetCurrent();
  if (state->uint8Array.IsEmpty()) return true;  // made through the API
  v8::Global<v8::Function> factory;
  if (!CompileFunction(context, js::kDecodeBytes, &factory)) return false;
  Local<Value> argv[] = {state->uint8Array.Get(isolate)};
  Local<Value> built;
  if (!factory.Get(isolate)
           ->Call(context, v8::Undefined(isolate), 1, argv)
           .ToLocal(&built) ||
      !built->IsFunction()) {
    return false;
  }
  state->bytesBuild.Reset(isolate, built.As<v8::Function>());
  return true;
}

}  // namespace addon
