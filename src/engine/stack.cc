#include "engine/stack.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include "cbor_native_js.h"
#include "engine/errors.h"
#include "engine/messages.h"
#include "engine/script.h"

#ifdef __GLIBC__
// The top of the main thread's stack as the program started, from the C
// library (no header declares it).
extern "C" void* __libc_stack_end;
#endif

using v8::Context;
using v8::Function;
using v8::FunctionCallbackInfo;
using v8::HandleScope;
using v8::Isolate;
using v8::Local;
using v8::Value;

namespace addon {

namespace {

// What a walk keeps free at the end of the thread's stack: its own next level
// and the engine calls made from there.
constexpr uintptr_t kStackReserve = 128 * 1024;

// What a walk keeps free above the engine's stack limit. The engine calls made
// from its deepest level must still succeed (a function compiled on its
// first call wants 40 KiB), and from Node 24 on the engine aborts the
// process when it collects garbage more than 40 KiB below its limit.
constexpr uintptr_t kEngineReserve = 64 * 1024;

// The lowest address of the main thread's stack when the C library cannot
// say (it reads /proc, which a container may lack): the kernel lets that
// stack reach the limit's size below the top of its mapping, which lies just
// above the program's arguments and environment, and those take at most a
// quarter of the limit. 0 when the limit is unbounded or this is another
// thread.
uintptr_t MainStackLowFromLimit() {
#ifdef __GLIBC__
  rlimit limit;
  if (getpid() != static_cast<pid_t>(syscall(SYS_gettid)) ||
      getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return 0;
  }
  const uintptr_t top = reinterpret_cast<uintptr_t>(__libc_stack_end);
  const uintptr_t reach = limit.rlim_cur - limit.rlim_cur / 4;
  return top > reach ? top - reach : 0;
#else
  return 0;
#endif
}

// The lowest address of the calling thread's stack (x86-64 stacks grow
// down), 0 when unknown; asked for once per thread, since for the main thread
// the C library reads /proc to answer.
uintptr_t StackLow() {
  thread_local const uintptr_t low = [] {
    uintptr_t found = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* address;
      size_t size;
      if (pthread_attr_getstack(&attr, &address, &size) == 0) {
        found = reinterpret_cast<uintptr_t>(address);
      }
      pthread_attr_destroy(&attr);
    }
    return found != 0 ? found : MainStackLowFromLimit();
  }();
  return low;
}

// Where the engine stops JavaScript on this thread, 0 until found or when
// the thread's own stack ends first. By default it sits far above the
// thread's end: 984 KiB below the top of the main thread's 8 MiB
// (--stack-size), 192 KiB above a worker's end. A `ulimit -s` under 984 KiB,
// or a --stack-size beyond the limit, puts it below the end instead.
thread_local uintptr_t engineLimit = 0;
thread_local bool probed = false;
thread_local bool threadEndMet = false;

void MarkEngineLimit(const FunctionCallbackInfo<Value>&) {
  if (threadEndMet) return;
  const uintptr_t frame =
      reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (engineLimit == 0 || frame < engineLimit) engineLimit = frame;
}

// Stops the probe where the walks' floor would be, above the thread's own
// end: below the engine's limit the engine would never refuse, and the
// recursion would run off the stack.
void CheckThreadRoom(const FunctionCallbackInfo<Value>& info) {
  const uintptr_t low = StackLow();
  if (low == 0 || reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) >
                      low + kStackReserve) {
    return;
  }
  threadEndMet = true;
  info.GetIsolate()->ThrowException(v8::Undefined(info.GetIsolate()));
}

}  // namespace

bool FindEngineStackLimit(Local<Context> context) {
  if (probed) return true;  // another environment on this thread
  Isolate* isolate = Isolate::GetCurrent();
  HandleScope scope(isolate);
  // The probe (src/js/stack_probe.js) recurses until the engine refuses, or
  // until CheckThreadRoom finds the thread's end, and calls MarkEngineLimit
  // from the deepest level that still can.
  Local<Value> probe;
  Local<Value> calls[2];
  if (!RunScript(context, js::kStackProbe).ToLocal(&probe) ||
      !probe->IsFunction() ||
      !Function::New(context, CheckThreadRoom).ToLocal(&calls[0]) ||
      !Function::New(context, MarkEngineLimit).ToLocal(&calls[1]) ||
      probe.As<Function>()
          ->Call(context, v8::Undefined(isolate), 2, calls)
          .IsEmpty()) {
    return false;
  }
  probed = true;
  return true;
}

uintptr_t StackFloor() {
  const uintptr_t low = StackLow();
  uintptr_t floor = low == 0 ? 0 : low + kStackReserve;
  // From 24 on, the engine's own work must stay near its limit: below it by
  // more than 40 KiB a garbage collection aborts the process ("Check failed:
  // isolate_->IsOnCentralStack()"). On every line, the walks' calls into the
  // engine fail there.
  if (engineLimit != 0 && engineLimit + kEngineReserve > floor) {
    floor = engineLimit + kEngineReserve;
  }
  return floor;
}

bool ThrowStackError(Isolate* isolate) {
  ThrowRangeError(isolate, kStackMessage);
  return false;
}

}  // namespace addon
