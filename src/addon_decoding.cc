// CBOR bytes -> JavaScript value.
#include "addon.h"

// Not exported yet: the decoder lands in its own change.
v8::MaybeLocal<v8::Value> decodeBytes(v8::Isolate* isolate, const uint8_t*,
                                      size_t) {
  addon::ThrowTypeError(isolate, addon::kInvalidBufferMessage);
  return v8::MaybeLocal<v8::Value>();
}
