// The bounds every walk keeps to: nesting, and the longest buffers and
// strings the engine makes.
#ifndef CBOR_NATIVE_ENGINE_LIMITS_H_
#define CBOR_NATIVE_ENGINE_LIMITS_H_

#include <node.h>

#include <cstdint>

#include "engine/compat.h"

namespace addon {

// Containers nested deeper than this are refused in both directions. It sits
// below tinycbor's own recursion limit (1024) so that anything we write can
// also be skipped and rendered by tinycbor, and keeps the C++ recursion well
// inside a worker thread's default stack.
constexpr unsigned kMaxDepth = 1000;

// The longest byte string a Uint8Array holds (it differs between the Node
// lines), and the most UTF-8 bytes of a text that may fit the engine's longest
// string (three bytes a UTF-16 unit at most; the text's units decide below
// that).
constexpr uint64_t kMaxTypedArrayBytes = compat::kMaxTypedArrayBytes;
constexpr uint64_t kMaxArrayBufferBytes = compat::kMaxArrayBufferBytes;
constexpr uint64_t kMaxTextBytes = 3 * uint64_t{v8::String::kMaxLength};

}  // namespace addon

#endif  // CBOR_NATIVE_ENGINE_LIMITS_H_
