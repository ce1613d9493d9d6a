// What the codec's encode writes beyond the JSON-shaped kinds: numbers in
// their shortest form, bigints, typed arrays, Maps, Sets, Dates, tags and
// simple values, sorted maps, and what its encoders and URLs give.
#ifndef CBOR_NATIVE_ENCODE_KINDS_H_
#define CBOR_NATIVE_ENCODE_KINDS_H_

#include <node.h>
#include <tinycbor/cbor.h>

#include <cstddef>
#include <cstdint>

#include "encode/walk.h"

namespace addon {

// A tag number: an integer from 0 to 2^64 - 1, as a number or a bigint.
bool TagNumber(v8::Local<v8::Value> tag, uint64_t* number);
// The codec's number: an integer head for a safe integer, else the shortest
// float that holds it exactly.
bool EncodeNumber(EncodeWalk* walk, double number);
// An integer head when the bigint fits 64 bits, else a bignum tag.
bool EncodeBigInt(EncodeWalk* walk, CborEncoder* encoder,
                  v8::Local<v8::BigInt> value);
// An object of the codec's other kinds (an encoder's class, a typed array or
// buffer, a Map, Set, Date, boxed primitive, Tagged, Simple or URL), or one
// it refuses; kNotMine for one it writes as a map of its properties.
Handled EncodeSpecialObject(EncodeWalk* walk, CborEncoder* encoder,
                            v8::Local<v8::Object> object);
// The end of a Map, or of a Tagged, that EncodeSpecialObject handed to the
// walker, once it has written their content (the Map's pairs each after a
// mark of where its key and its value start). False with the refusal
// recorded: two keys alike, or content its tag does not take.
bool CloseEntries(EncodeWalk* walk, size_t count);
bool CloseTagged(EncodeWalk* walk);
// The path segment of such a Map's key (or, `value`, of its value) at
// `index`, as the walk unwinds from a refusal in it.
void AtEntry(EncodeWalk* walk, v8::Local<v8::Value> key, size_t index,
             bool value);
// Encoders and URLs (codec_hooks.cc). `prototype` is the object's
// prototype: an encoder is looked up only when it is neither
// Object.prototype nor null.
Handled EncodeWithEncoder(EncodeWalk* walk, CborEncoder* encoder,
                          v8::Local<v8::Object> object,
                          v8::Local<v8::Value> prototype);
// A URL (exactly, not a subclass): tag 32 around its href.
bool IsUrl(EncodeWalk* walk, v8::Local<v8::Value> prototype);
bool EncodeUrl(EncodeWalk* walk, CborEncoder* encoder,
               v8::Local<v8::Object> url);
// The pairs of one map, recorded in walk->pairs from `base` on as the output
// offsets of each key and of its value, then the end of the last value:
// sorts them by their keys' bytes (with `reorder` false, only checks them),
// recording the order in walk->reorders for PutInOrder. False, with
// walk->failure set to `repeated`, when two keys encode the same.
bool SortPairs(EncodeWalk* walk, size_t base, bool reorder,
               EncodeFailure repeated = EncodeFailure::kDuplicateKey);
// Puts out[from, to) in order: the maps walk->reorders holds from
// `firstMap` on, which all lie there.
bool PutInOrder(EncodeWalk* walk, size_t from, size_t to, size_t firstMap);

}  // namespace addon

#endif  // CBOR_NATIVE_ENCODE_KINDS_H_
