// The direct reader: the items decode meets most, read straight from the
// bytes.
#ifndef CBOR_NATIVE_DECODE_DIRECT_H_
#define CBOR_NATIVE_DECODE_DIRECT_H_

#include <node.h>
#include <tinycbor/cbor.h>

#include <cstdint>

#include "decode/walk.h"

namespace addon {

// decode's item-by-item path (addon_decoding.cc) sends the direct reader
// (direct.cc) the definite arrays and maps it meets, and the top-level items,
// and the reader sends back through `back` every item it does not take:
// each reaches the other only through this header, and neither names the
// other's functions.
struct TinycborPath {
  // The item at `item`, read through tinycbor's parser; a container's items
  // go to beginDecode again.
  v8::MaybeLocal<v8::Value> (*item)(CborValue* item, DecodeWalk* walk);
  // The map key at `it`, internalized, and its hash; *shapeable is cleared
  // for a key too long for a shape.
  bool (*key)(CborValue* it, DecodeWalk* walk, v8::Local<v8::String>* key,
              uint32_t* hash, bool* shapeable);
};

// beginDecode for the definite array or map at `item`; or, for a top-level
// item at *at, leaving *at past it (an item of a sequence, or the only one),
// without a tinycbor iterator.
v8::MaybeLocal<v8::Value> DecodeDirect(CborValue* item, DecodeWalk* walk,
                                       const TinycborPath& back);
v8::MaybeLocal<v8::Value> DecodeDirect(const uint8_t** at, DecodeWalk* walk,
                                       const TinycborPath& back);

}  // namespace addon

#endif  // CBOR_NATIVE_DECODE_DIRECT_H_
