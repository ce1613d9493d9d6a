// Maps made by compiled JavaScript, where the engine sets their keys fastest.
#ifndef CBOR_NATIVE_DECODE_MAPS_H_
#define CBOR_NATIVE_DECODE_MAPS_H_

#include <node.h>

#include <cstddef>

#include "decode/walk.h"

namespace addon {

// The Map BuildMap (objects.h) makes of a map read whole, with no key that
// is an object, made in one call; the pairs are dropped from walk->elements.
// Empty with *declined set, and nothing dropped, when the map has more
// pairs than a call takes or the builder could not be made: BuildMap makes
// it then.
v8::MaybeLocal<v8::Value> BuildMapInOneCall(DecodeWalk* walk, size_t keyBase,
                                            size_t valueBase, size_t pairBase,
                                            bool* declined);

}  // namespace addon

#endif  // CBOR_NATIVE_DECODE_MAPS_H_
