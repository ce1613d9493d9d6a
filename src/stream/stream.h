// Decoding input that goes on: decodeFirst and the incremental decoder.
#ifndef CBOR_NATIVE_STREAM_STREAM_H_
#define CBOR_NATIVE_STREAM_STREAM_H_

#include <node.h>

namespace addon {

// The codec's functions for input that goes on, whose data is the codec's
// data object: decodeFirst(input) returns [value, rest], decoder() an
// incremental decoder.
void CodecDecodeFirst(const v8::FunctionCallbackInfo<v8::Value>& info);
void CodecDecoder(const v8::FunctionCallbackInfo<v8::Value>& info);

}  // namespace addon

#endif  // CBOR_NATIVE_STREAM_STREAM_H_
