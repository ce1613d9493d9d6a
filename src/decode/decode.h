// Decoding: a whole input, and one item inside a walk.
#ifndef CBOR_NATIVE_DECODE_DECODE_H_
#define CBOR_NATIVE_DECODE_DECODE_H_

#include <node.h>
#include <tinycbor/cbor.h>

#include <cstddef>
#include <cstdint>

#include "decode/walk.h"
#include "engine/codec.h"
#include "engine/state.h"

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

// Compiles decode's scripts once per environment.
bool InitDecoding(v8::Local<v8::Context> context, ModuleState* state);

}  // namespace addon

#endif  // CBOR_NATIVE_DECODE_DECODE_H_
