// Module registration, the export table and the call conventions shared by
// every exported function.
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "addon.h"
#include "engine/script.h"

#ifdef __GLIBC__
// The top of the main thread's stack as the program started, from the C
// library (no header declares it).
extern "C" void* __libc_stack_end;
#endif

using v8::ConstructorBehavior;
using v8::Context;
using v8::Exception;
using v8::Function;
using v8::FunctionCallback;
using v8::FunctionCallbackInfo;
using v8::FunctionTemplate;
using v8::HandleScope;
using v8::Isolate;
using v8::Local;
using v8::MaybeLocal;
using v8::Object;
using v8::String;
using v8::Value;

namespace addon {

void ThrowTypeError(Isolate* isolate, const char* message) {
  isolate->ThrowException(Exception::TypeError(
      String::NewFromUtf8(isolate, message).ToLocalChecked()));
}

void ThrowRangeError(Isolate* isolate, const char* message) {
  isolate->ThrowException(Exception::RangeError(
      String::NewFromUtf8(isolate, message).ToLocalChecked()));
}

Refusal ParseRefusal(CborError error, const uint8_t* data, size_t length,
                     const uint8_t* at) {
  size_t offset = at != nullptr && at >= data && at <= data + length
                      ? static_cast<size_t>(at - data)
                      : length;
  // Past the end there is no head: it reads as a break would.
  const int head = offset < length ? data[offset] : -1;
  const uint8_t initial = static_cast<uint8_t>(head);
  switch (error) {
    case CborErrorUnexpectedEOF:
    case CborErrorAdvancePastEOF:
      return {"unexpected end of data", length, true};
    case CborErrorUnexpectedBreak:
      return {"unexpected break", offset};
    case CborErrorIllegalNumber:  // 1c-1e, 1f and the like
    case CborErrorUnknownType:    // fc-fe
    case CborErrorIllegalType: {  // a bad chunk of an indefinite string
      const int info = cbor::InfoOf(initial);
      const int major = cbor::MajorOf(initial);
      if (head >= 0 && info >= 28 && info <= 30) {
        return {"unexpected additional information " + std::to_string(info),
                offset};
      }
      // Indefinite lengths exist for major types 2 to 5 only, and a break
      // alone is major type 7's.
      if (head >= 0 && info == 31 && (major < 2 || major == 6)) {
        return {"indefinite length is not allowed for major type " +
                    std::to_string(major),
                offset};
      }
      if (head == cbor::kBreak) return {"unexpected break", offset};
      if (error != CborErrorIllegalType && info != 31) {
        return {"not well-formed", offset};
      }
      return {
          "a chunk of an indefinite-length string is not a definite "
          "string of the same type",
          offset};
    }
    case CborErrorIllegalSimpleType:
      return {"simple value " +
                  std::to_string(offset + 1 < length ? data[offset + 1] : 0) +
                  " is not well-formed in two bytes",
              offset};
    case CborErrorDataTooLarge:  // tinycbor counts items in 32 bits
      return {head >= 0 && (cbor::MajorOf(initial) == cbor::kArray ||
                            cbor::MajorOf(initial) == cbor::kMap)
                  ? "array or map count too large"
                  : "length too large",
              offset};
    case CborErrorNestingTooDeep:
      return {"nested too deeply", offset};
    case CborErrorInvalidUtf8TextString:
      return {"text string is not valid UTF-8", offset};
    case CborErrorOutOfMemory:
      return {"out of memory", offset};
    default:
      return {cbor_error_string(error), offset};
  }
}

MaybeLocal<Object> NewRefusal(Isolate* isolate, const char* message,
                              const Refusal& refusal) {
  std::string text = message != nullptr ? std::string(message)
                                        : "Invalid CBOR at byte " +
                                              std::to_string(refusal.offset) +
                                              ": " + refusal.reason;
  Local<Context> context = isolate->GetCurrentContext();
  Local<String> messageString;
  Local<String> reason;
  if (!String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal,
                           static_cast<int>(text.size()))
           .ToLocal(&messageString) ||
      !String::NewFromUtf8(isolate, refusal.reason.data(),
                           v8::NewStringType::kNormal,
                           static_cast<int>(refusal.reason.size()))
           .ToLocal(&reason)) {
    return {};
  }
  Local<Object> error = Exception::TypeError(messageString).As<Object>();
  // Own data properties: no setter on Error.prototype runs.
  if (error
          ->CreateDataProperty(
              context, String::NewFromUtf8Literal(isolate, "offset"),
              v8::Number::New(isolate, static_cast<double>(refusal.offset)))
          .IsNothing() ||
      error
          ->CreateDataProperty(
              context, String::NewFromUtf8Literal(isolate, "reason"), reason)
          .IsNothing()) {
    return {};
  }
  return error;
}

void ThrowRefusal(Isolate* isolate, const char* message,
                  const Refusal& refusal) {
  Local<Object> error;
  if (NewRefusal(isolate, message, refusal).ToLocal(&error)) {
    isolate->ThrowException(error);
  }
}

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

// Exactly one argument; an explicit undefined counts.
bool HasOneArgument(const FunctionCallbackInfo<Value>& info) {
  if (info.Length() == 1) return true;
  ThrowTypeError(info.GetIsolate(), kArgumentCountMessage);
  return false;
}

// The readers take an ArrayBuffer or any view on one (Buffer, typed array,
// DataView), reading exactly the view's bytes, in place. Shared memory is
// refused: another thread could change the bytes while they are parsed.
bool GetInputBytes(const FunctionCallbackInfo<Value>& info,
                   const uint8_t** data, size_t* length) {
  Local<Value> arg = info[0];
  if (arg->IsArrayBuffer()) {
    Local<v8::ArrayBuffer> buffer = arg.As<v8::ArrayBuffer>();
    *data = static_cast<const uint8_t*>(buffer->Data());
    *length = buffer->ByteLength();
    return true;
  }
  if (arg->IsArrayBufferView()) {
    Local<v8::ArrayBufferView> view = arg.As<v8::ArrayBufferView>();
    Local<v8::ArrayBuffer> buffer = view->Buffer();
    if (!Local<Value>(buffer)->IsSharedArrayBuffer()) {
      *data = static_cast<const uint8_t*>(buffer->Data()) + view->ByteOffset();
      *length = view->ByteLength();
      return true;
    }
  }
  ThrowTypeError(info.GetIsolate(), kBufferKindMessage);
  return false;
}

namespace {

struct Export {
  const char* name;
  FunctionCallback entry;
};

}  // namespace

void Decode(const FunctionCallbackInfo<Value>& info) {
  const uint8_t* data;
  size_t length;
  if (!HasOneArgument(info) || !GetInputBytes(info, &data, &length)) return;
  Local<Value> result;
  ModuleState* state = compat::ExternalPointer<ModuleState>(info.Data());
  if (decodeBytes(info.GetIsolate(), state, nullptr, data, length)
          .ToLocal(&result)) {
    info.GetReturnValue().Set(result);
  }
}

void FreeState(void* data) {
  ModuleState* state = static_cast<ModuleState*>(data);
  FreeCodecs(state);
  FreeEncoding(state);
  delete state;
}

namespace {

// One of the two dump files and the notation written to it.
struct Dump {
  const char* path;
  Notation notation;
};

constexpr Dump kTextDump = {"./CBORtoTEXT.txt", Notation::kDiagnostic};
constexpr Dump kJsonDump = {"./CBORtoJSON.json", Notation::kJson};

// Appends data[0, size) to `path` in one write(2): with O_APPEND the kernel
// places each write at the end of the file as a unit, so lines from several
// processes appending at once never interleave. Returns 0 or an errno, with
// the failing call in *syscall.
int AppendToFile(const char* path, const char* data, size_t size,
                 const char** syscall) {
  int fd;
  do {
    fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *syscall = "open";
    return errno;
  }
  int error = 0;
  // More than one write only for a short write (a full disk, a rendering
  // beyond the kernel's per-call limit).
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      error = written < 0 ? errno : EIO;
      *syscall = "write";
      break;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  // Linux releases the descriptor even when close reports EINTR.
  if (close(fd) != 0 && error == 0 && errno != EINTR) {
    error = errno;
    *syscall = "close";
  }
  return error;
}

// toText and toJson: check the whole first item, render it, and only then
// append it to the dump file, so a failed call leaves the file as it was.
void AppendDump(const FunctionCallbackInfo<Value>& info, const Dump& dump) {
  const uint8_t* data;
  size_t length;
  if (!HasOneArgument(info) || !GetInputBytes(info, &data, &length)) return;
  Isolate* isolate = info.GetIsolate();

  // Rendered in memory first, so the file only ever sees a complete line:
  // the renderers stop midway on data they cannot render.
  MemoryOutput rendering;
  if (rendering.file() == nullptr) {
    return ThrowRangeError(isolate, kRenderOutOfMemoryMessage);
  }
  Refusal refusal;
  CborError status = RenderItems(dump.notation, data, length, true,
                                 rendering.file(), &refusal);
  if (!rendering.Close() && status == CborNoError) status = CborErrorIO;
  switch (status) {
    case CborNoError:
      break;
    case CborErrorJsonObjectKeyNotString:
    case CborErrorJsonObjectKeyIsAggregate:
      return ThrowRefusal(isolate, kJsonKeyMessage, refusal);
    case CborErrorOutOfMemory:
    case CborErrorIO:
      return ThrowRangeError(isolate, kRenderOutOfMemoryMessage);
    default:  // malformed or cut short, too deep, text that is not UTF-8
      return ThrowRefusal(isolate, kInvalidBufferMessage, refusal);
  }

  const char* syscall = nullptr;
  int error =
      AppendToFile(dump.path, rendering.data(), rendering.size(), &syscall);
  if (error != 0) {
    // The shape of Node's own fs errors: code, errno, syscall and path.
    isolate->ThrowException(
        node::UVException(isolate, -error, syscall, nullptr, dump.path));
  }
}

}  // namespace

void Text(const FunctionCallbackInfo<Value>& info) {
  AppendDump(info, kTextDump);
}

void JSON(const FunctionCallbackInfo<Value>& info) {
  AppendDump(info, kJsonDump);
}

// { met, compiled, failed }: decode's shapes so far in this environment, for
// the tests (not part of the API).
void ShapeCountsOf(const FunctionCallbackInfo<Value>& info) {
  Isolate* isolate = info.GetIsolate();
  const ShapeCounts& counts =
      compat::ExternalPointer<ModuleState>(info.Data())->shapeCounts;
  Local<v8::Name> names[] = {String::NewFromUtf8Literal(isolate, "met"),
                             String::NewFromUtf8Literal(isolate, "compiled"),
                             String::NewFromUtf8Literal(isolate, "failed")};
  Local<Value> values[] = {v8::Number::New(isolate, counts.met),
                           v8::Number::New(isolate, counts.compiled),
                           v8::Number::New(isolate, counts.failed)};
  info.GetReturnValue().Set(
      Object::New(isolate, compat::GetPrototype(v8::Object::New(isolate)),
                  names, values, 3));
}

void TinycborOnly(const FunctionCallbackInfo<Value>& info) {
  Isolate* isolate = info.GetIsolate();
  if (!info[0]->IsFunction()) {
    return ThrowTypeError(isolate, kTinycborOnlyMessage);
  }
  ModuleState* state = compat::ExternalPointer<ModuleState>(info.Data());
  const bool was = state->tinycborOnly;
  state->tinycborOnly = true;
  Local<Value> result;
  const bool returned = info[0]
                            .As<Function>()
                            ->Call(isolate->GetCurrentContext(),
                                   v8::Undefined(isolate), 0, nullptr)
                            .ToLocal(&result);
  state->tinycborOnly = was;
  if (returned) info.GetReturnValue().Set(result);
}

void StackLeft(const FunctionCallbackInfo<Value>& info) {
  const ModuleState* state = compat::ExternalPointer<ModuleState>(info.Data());
  const uintptr_t frame =
      reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  info.GetReturnValue().Set(static_cast<double>(frame) -
                            static_cast<double>(state->stackFloor));
}

void init(Local<Object> exports, Local<Value> module, Local<Context> context) {
  // encode is the walker's (addon_encoding_walk.cc), compiled JavaScript.
  static constexpr Export kExports[] = {
      {"encode", nullptr},
      {"decode", Decode},
      {"toText", Text},
      {"toJson", JSON},
      {"diagnose", Diagnose},
      {"comment", Comment},
      {"render", Render},
      {"shapeCounts", ShapeCountsOf},
      {"tinycborOnly", TinycborOnly},
      {"stackLeft", StackLeft},
  };
  Isolate* isolate = Isolate::GetCurrent();
  HandleScope scope(isolate);
  ModuleState* state = new ModuleState();
  node::AddEnvironmentCleanupHook(isolate, FreeState, state);
  Local<Function> encode;
  if (!FindEngineStackLimit(context) ||
      !InitEncoding(context, module, state, &encode) ||
      !InitDecoding(context, state)) {
    return;
  }
  Local<v8::External> data = compat::NewExternal(isolate, state);
  for (const Export& row : kExports) {
    HandleScope rowScope(isolate);
    Local<Function> function = encode;
    Local<String> name;
    if ((row.entry != nullptr &&
         !FunctionTemplate::New(isolate, row.entry, data,
                                v8::Local<v8::Signature>(), 0,
                                ConstructorBehavior::kThrow)
              ->GetFunction(context)
              .ToLocal(&function)) ||
        !String::NewFromUtf8(isolate, row.name).ToLocal(&name)) {
      return;
    }
    if (row.entry != nullptr) function->SetName(name);
    if (exports->Set(context, name, function).IsNothing()) return;
  }
  InitCodec(context, exports, state);
}

}  // namespace addon

// Found by its symbol on every load, in the main thread and in each worker:
// the shared object is never unloaded, so a static registration would run
// only for the first environment that loads it, and a second worker would
// fail with "Module did not self-register". It keeps no process-wide
// mutable state.
extern "C" NODE_MODULE_EXPORT void NODE_MODULE_INITIALIZER(
    Local<Object> exports, Local<Value> module, Local<Context> context) {
  addon::init(exports, module, context);
}
