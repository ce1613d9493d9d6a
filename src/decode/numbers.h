// Arrays of numbers, and an array's objects of known shapes, built in one
// call by compiled JavaScript.
#ifndef CBOR_NATIVE_DECODE_NUMBERS_H_
#define CBOR_NATIVE_DECODE_NUMBERS_H_

#include <node.h>
#include <tinycbor/cbor.h>

#include <cstddef>
#include <vector>

#include "decode/walk.h"

namespace addon {

// The array at `it` when it holds only numbers and definite-length arrays of
// them, kBatchFrom numbers at least (fewer cost less item by item); else
// empty, with `notNumbers` set and `it` where it was, or a refusal.
constexpr size_t kBatchFrom = 64;
// Arrays up to this long are array literals in the builder.
constexpr size_t kLiteralArrays = 8;
// Whether a read program of `numbers` is worth the builder's call: many
// numbers, or a few with one the API would box (not a small integer), which
// the builder's literals keep unboxed, as JavaScript makes them.
bool WorthBuilding(const std::vector<double>& numbers);
v8::MaybeLocal<v8::Value> DecodeNumbers(CborValue* it, DecodeWalk* walk,
                                        bool* notNumbers);
// The value of the program in state->program and state->programNumbers.
v8::MaybeLocal<v8::Value> BuildNumbers(DecodeWalk* walk);
// Sets array[ops[2j]] to builders[j](vals, ops[2j + 1]) for each of the
// `count` pairs in state->program: the objects of an array's maps, built by
// their shapes' makeFrom in one call. The array's own elements are
// replaced, so no setter is met.
v8::MaybeLocal<v8::Value> FillObjects(DecodeWalk* walk,
                                      v8::Local<v8::Array> array,
                                      v8::Local<v8::Array> builders,
                                      v8::Local<v8::Array> vals, size_t count);

}  // namespace addon

#endif  // CBOR_NATIVE_DECODE_NUMBERS_H_
