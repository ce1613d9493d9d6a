// The module's entry points: registration and the export table, decode, the
// dumps (toText and toJson), and the functions the tests call.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "addon_codec.h"
#include "decode/decode.h"
#include "decode/walk.h"  // the decode stacks a ModuleState keeps
#include "encode/walk.h"  // the encode walks a ModuleState keeps
#include "encode/walker.h"
#include "engine/compat.h"
#include "engine/errors.h"
#include "engine/input.h"
#include "engine/messages.h"
#include "engine/names.h"
#include "engine/stack.h"
#include "engine/state.h"
#include "render/output.h"
#include "render/render.h"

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

namespace {

struct Export {
  const char* name;
  FunctionCallback entry;
};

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

}  // namespace

void init(Local<Object> exports, Local<Value> module, Local<Context> context) {
  // encode is the walker's (encode/walker.cc), compiled JavaScript.
  static constexpr Export kExports[] = {
      {"encode", nullptr},
      {"decode", Decode},
      {"toText", Text},
      {"toJson", JSON},
      {"diagnose", Diagnose},
      {"diagnoseEdn", DiagnoseEdn},
      {"parseDiagnostic", ParseDiagnostic},
      {"encodeText", EncodeText},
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
