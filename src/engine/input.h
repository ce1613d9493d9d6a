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

}  // namespace addon

#endif  // CBOR_NATIVE_ENGINE_INPUT_H_
