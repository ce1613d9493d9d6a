// createCodec() and the Tagged and Simple classes (addon_codec.cc).
#ifndef CBOR_NATIVE_ADDON_CODEC_H_
#define CBOR_NATIVE_ADDON_CODEC_H_

#include <node.h>

#include "engine/state.h"

namespace addon {

// Adds createCodec, Tagged and Simple to `exports`.
bool InitCodec(v8::Local<v8::Context> context, v8::Local<v8::Object> exports,
               ModuleState* state);
// Frees the codecs still alive when the environment shuts down.
void FreeCodecs(ModuleState* state);

}  // namespace addon

#endif  // CBOR_NATIVE_ADDON_CODEC_H_
