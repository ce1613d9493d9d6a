// The stack floor: how near the end of its thread's stack a recursive walk
// may go.
#ifndef CBOR_NATIVE_ENGINE_STACK_H_
#define CBOR_NATIVE_ENGINE_STACK_H_

#include <node.h>

#include <cstdint>

namespace addon {

// False, with a RangeError pending, when the calling thread's stack is too
// near its end for one more level of a recursive walk. The depth bound alone
// does not keep the walks safe: a call from deep JavaScript recursion starts
// them near the end, where the engine checks only its own calls. The end is
// the engine's stack limit, which lies well above the thread's real end:
// FindEngineStackLimit finds it when the module loads on a thread. A walk
// asks for the floor once (0 when unknown); the frame address is compared,
// not a local's, since under AddressSanitizer locals may live off the stack.
bool FindEngineStackLimit(v8::Local<v8::Context> context);
uintptr_t StackFloor();
bool ThrowStackError(v8::Isolate* isolate);
inline bool HasStackRoom(v8::Isolate* isolate, uintptr_t floor) {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) > floor ||
         ThrowStackError(isolate);
}

}  // namespace addon

#endif  // CBOR_NATIVE_ENGINE_STACK_H_
