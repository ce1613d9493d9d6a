// What the codec's decode reads beyond the JSON-shaped kinds: integers as
// bigints, byte strings, half floats, simple values, tags and what their
// hooks give, Maps.
#ifndef CBOR_NATIVE_DECODE_KINDS_H_
#define CBOR_NATIVE_DECODE_KINDS_H_

#include <node.h>
#include <tinycbor/cbor.h>

#include <cstddef>
#include <cstdint>

#include "decode/walk.h"

namespace addon {

// The codec's readings of the item at `it` where decode() refuses it or reads
// it otherwise, each leaving `it` past the item.
v8::MaybeLocal<v8::Value> DecodeInteger(CborValue* it, DecodeWalk* walk);
// The codec's integer n, or -1 - n: a number up to 2^53 - 1 in magnitude,
// else a bigint.
v8::MaybeLocal<v8::Value> NewInteger(DecodeWalk* walk, bool negative,
                                     uint64_t n);
v8::MaybeLocal<v8::Value> DecodeHalfFloat(CborValue* it, DecodeWalk* walk);
v8::MaybeLocal<v8::Value> DecodeByteString(CborValue* it, DecodeWalk* walk);
v8::MaybeLocal<v8::Value> DecodeTag(CborValue* it, DecodeWalk* walk);
v8::MaybeLocal<v8::Value> DecodeSimple(CborValue* it, DecodeWalk* walk);
// The map at `it` as a Map, `pairs` of its key-value pairs already read (text
// keys in walk->keys from keyBase, values in walk->elements from valueBase)
// and `child` on the next key; `order` holds the last key read.
v8::MaybeLocal<v8::Value> FinishAsMap(CborValue* it, CborValue* child,
                                      DecodeWalk* walk, size_t keyBase,
                                      size_t valueBase, KeyOrder* order);
// The map at `it` as a Map, whatever its keys (tag 259).
v8::MaybeLocal<v8::Value> DecodeMapAsMap(CborValue* it, DecodeWalk* walk);
// Tag hooks and URLs (codec_hooks.cc), `it` on the tag's content and
// `at` on the tag. The content decoded by the codec's rules, handed to
// hook number `hook`; its result takes the tag's place.
v8::MaybeLocal<v8::Value> DecodeWithHook(CborValue* it, DecodeWalk* walk,
                                         const uint8_t* at, uint64_t tag,
                                         int hook);
// Tag 32 around text: a URL when the engine's href of it is the text itself,
// else a Tagged.
v8::MaybeLocal<v8::Value> DecodeUrl(CborValue* it, DecodeWalk* walk);
v8::MaybeLocal<v8::Value> NewTagged(DecodeWalk* walk, uint64_t tag,
                                    v8::Local<v8::Value> value);
// Throws the error for a tag hook that threw: walk.cause, where it was met.
void ThrowHookFailure(const DecodeWalk& walk);

}  // namespace addon

#endif  // CBOR_NATIVE_DECODE_KINDS_H_
