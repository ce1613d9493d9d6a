// The direct reader: the items decode meets most, read straight from the
// bytes.
#ifndef CBOR_NATIVE_DECODE_DIRECT_H_
#define CBOR_NATIVE_DECODE_DIRECT_H_

#include <node.h>
#include <tinycbor/cbor.h>

#include <cstdint>

#include "decode/walk.h"

namespace addon {

// The direct reader (direct.cc): beginDecode for the definite array or map
// at `item`; or, for a top-level item at *at, leaving *at past it (an item of
// a sequence, or the only one), without a tinycbor iterator.
v8::MaybeLocal<v8::Value> DecodeDirect(CborValue* item, DecodeWalk* walk);
v8::MaybeLocal<v8::Value> DecodeDirect(const uint8_t** at, DecodeWalk* walk);

}  // namespace addon

#endif  // CBOR_NATIVE_DECODE_DIRECT_H_
