// encode's walker: the compiled JavaScript that walks plain objects and
// arrays onto tapes (src/js/encode_walker.js), and the add-on's side of it.
#ifndef CBOR_NATIVE_ENCODE_WALKER_H_
#define CBOR_NATIVE_ENCODE_WALKER_H_

#include <node.h>

#include <cstdint>

#include "encode/walk.h"
#include "engine/codec.h"
#include "engine/state.h"

namespace addon {

// What the walker and the tape's writer tell each other, in the meta tape.
enum MetaSlot {
  kMetaKinds,    // items on the kinds tape
  kMetaNumbers,  // numbers on the numbers tape
  kMetaMode,     // 0 for encode(), 1 for the codec, 2 for a sorted codec;
                 // 4 more for a sequence of items
  kMetaHits,     // names the walk found numbered
  kMetaLength,   // the length of a result given as a number
  kMetaReset,    // set when the walks in progress were abandoned
  kMetaCodec,    // the codec's id (see NewCodecEncode), -1 for encode()
  kMetaSlots,
};
// Hands a plain object or an array that C++ met to the walker.
bool WalkFromCpp(EncodeWalk* walk, v8::Local<v8::Value> value);
// Compiles the walker and makes its tapes; `encode` is encode() itself.
bool InitEncoding(v8::Local<v8::Context> context, v8::Local<v8::Value> module,
                  ModuleState* state, v8::Local<v8::Function>* encode);
// The encode, or encodeSequence, of `codec`, whose data object it holds: a
// new function each time. Gives the codec its id.
v8::MaybeLocal<v8::Function> NewCodecEncode(v8::Local<v8::Context> context,
                                            Codec* codec,
                                            v8::Local<v8::Object> data,
                                            bool sequence);
// Frees a codec's id, once it is collected.
void ForgetCodecId(Codec* codec);
// What the walks keep between calls goes with the environment.
void FreeEncoding(ModuleState* state);

}  // namespace addon

#endif  // CBOR_NATIVE_ENCODE_WALKER_H_
