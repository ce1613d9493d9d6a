// A finished walk's result, and the pools the codec's small results share.
#ifndef CBOR_NATIVE_ENCODE_RESULTS_H_
#define CBOR_NATIVE_ENCODE_RESULTS_H_

#include <node.h>

#include "encode/walk.h"
#include "engine/state.h"

namespace addon {

// The result of a walk that is done, as the walker takes it (its length in
// the meta tape when it is a number): for the codec's small ones, a view's
// offset in the pool, or -1 for bytes of their own, copied onto the kinds
// tape; else an ArrayBuffer of its own (encode()'s always); or, when the
// walker does not make the codec's results, the Uint8Array. Empty with an
// exception pending.
v8::MaybeLocal<v8::Value> Result(EncodeWalk* walk);
// Decides, once per environment, whether the codec's small results share
// pools: only where the engine refuses to detach a buffer marked as Node
// marks its own pool, by every means it has. `module` is the add-on's own.
bool InitPools(v8::Local<v8::Context> context, v8::Local<v8::Value> module,
               v8::Local<v8::Value> transfer, ModuleState* state);

}  // namespace addon

#endif  // CBOR_NATIVE_ENCODE_RESULTS_H_
