// The item-by-item path through tinycbor's parser, in the parts its other
// readers share: containers entered and left, strings read, numbers.
#ifndef CBOR_NATIVE_DECODE_ITEMS_H_
#define CBOR_NATIVE_DECODE_ITEMS_H_

#include <node.h>
#include <tinycbor/cbor.h>

#include <cstddef>
#include <cstdint>

#include "decode/walk.h"

namespace addon {

// Container entry shared by the decoders: the depth bound, the stack check,
// and the declared count against the bytes left.
bool Enter(CborValue* it, CborValue* child, size_t* count, DecodeWalk* walk);
bool Leave(CborValue* it, CborValue* child, DecodeWalk* walk);
// The bytes of the string at `it`, chunks joined; leaves `it` past it.
bool ReadString(CborValue* it, DecodeWalk* walk, const char** bytes,
                size_t* length);

// The number an integer or float item gives as a number; false for any other
// item.
bool NumberOf(const CborValue* it, double* value);

}  // namespace addon

#endif  // CBOR_NATIVE_DECODE_ITEMS_H_
