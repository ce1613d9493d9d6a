// The bytes a call is given: its one argument, an ArrayBuffer or a view on
// one, held for the call when a hook may take it away.
#ifndef CBOR_NATIVE_ENGINE_INPUT_H_
#define CBOR_NATIVE_ENGINE_INPUT_H_

#include <node.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine/codec.h"

namespace addon {

// True for exactly one argument (an explicit undefined counts); otherwise
// false with a TypeError pending.
bool HasOneArgument(const v8::FunctionCallbackInfo<v8::Value>& info);

// The bytes of the one argument of a reader (decode, toText, toJson); false,
// with a TypeError pending, when it is not an ArrayBuffer or a view on one.
bool GetInputBytes(const v8::FunctionCallbackInfo<v8::Value>& info,
                   const uint8_t** data, size_t* length);

// A decode's input, which a tag hook may detach, transfer or resize: its
// backing store is held, which keeps its memory through a detach or a
// transfer, and a resizable one, whose pages a shrink gives back, is copied.
class HeldInput {
 public:
  // Makes *data point at memory that stays; false, with a RangeError
  // pending, when the copy cannot be made.
  bool Hold(v8::Isolate* isolate, v8::Local<v8::Value> input,
            const uint8_t** data, size_t length);

  // When `input` is a small view on the engine's heap (never shared memory,
  // and with no ArrayBuffer of its own yet), copies its bytes here and makes
  // *data point at them: the engine may move them while the call runs, and
  // asking for its buffer would move them off the heap, which costs more
  // than the copy. False, touching nothing, for any other input.
  bool CopyOnHeap(v8::Local<v8::Value> input, const uint8_t** data,
                  size_t* length);

 private:
  // JavaScript keeps views of up to 64 bytes on its heap.
  uint8_t small_[64];
  std::shared_ptr<v8::BackingStore> store_;
  std::unique_ptr<uint8_t, decltype(&std::free)> copy_{nullptr, &std::free};
};

// The bytes of a codec reader's first argument, held as HeldInput holds them
// when the codec has tag hooks; false, with an exception pending, when it is
// missing or no bytes.
bool GetCodecInput(const v8::FunctionCallbackInfo<v8::Value>& info,
                   const Codec* codec, HeldInput* held, const uint8_t** data,
                   size_t* length);
// The same for a call that reads its input only while it runs: a small view
// on the engine's heap is copied (see HeldInput::CopyOnHeap).
bool GetCodecInputCopied(const v8::FunctionCallbackInfo<v8::Value>& info,
                         const Codec* codec, HeldInput* held,
                         const uint8_t** data, size_t* length);

}  // namespace addon

#endif  // CBOR_NATIVE_ENGINE_INPUT_H_
