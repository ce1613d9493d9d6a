/*
 * Finds the bytes behind a call's first argument and, where needed, keeps them valid while the
 * call runs. GetInputBytes only points into the caller's memory; GetCodecInput adds a hold when
 * the codec has tag hooks, and GetCodecInputCopied first tries a small copy. Pointers into a copy
 * last only as long as the HeldInput that owns it.
 */
#include "engine/input.h"

#include <cstring>

#include "engine/errors.h"
#include "engine/messages.h"

using v8::FunctionCallbackInfo;
using v8::Isolate;
using v8::Local;
using v8::Value;

namespace addon {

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
    // Buffer() is typed as an ArrayBuffer even for shared memory, so the kind is asked of the
    // plain value; a shared one falls through to the TypeError.
    if (!Local<Value>(buffer)->IsSharedArrayBuffer()) {
      *data = static_cast<const uint8_t*>(buffer->Data()) + view->ByteOffset();
      *length = view->ByteLength();
      return true;
    }
  }
  ThrowTypeError(info.GetIsolate(), kBufferKindMessage);
  return false;
}

bool HeldInput::Hold(Isolate* isolate, Local<Value> input, const uint8_t** data,
                     size_t length) {
  store_ = input->IsArrayBuffer()
               ? input.As<v8::ArrayBuffer>()->GetBackingStore()
               : input.As<v8::ArrayBufferView>()->Buffer()->GetBackingStore();
  // For a buffer of fixed length, the reference in `store_` is enough and *data stays as it is.
  if (!store_->IsResizableByUserJavaScript()) return true;
  // malloc(0) may return null, which would look like a failure, so an empty input asks for one
  // byte.
  copy_.reset(static_cast<uint8_t*>(std::malloc(length > 0 ? length : 1)));
  if (copy_ == nullptr) {
    ThrowRangeError(isolate, kDecodeOutOfMemoryMessage);
    return false;
  }
  if (length > 0) std::memcpy(copy_.get(), *data, length);
  *data = copy_.get();
  return true;
}

bool GetCodecInput(const v8::FunctionCallbackInfo<Value>& info,
                   const Codec* codec, HeldInput* held, const uint8_t** data,
                   size_t* length) {
  Isolate* isolate = info.GetIsolate();
  if (info.Length() < 1) {
    ThrowTypeError(isolate, kMissingBytesMessage);
    return false;
  }
  // The order matters: Hold may copy from *data, which GetInputBytes has to set first.
  return GetInputBytes(info, data, length) &&
         (codec->tagHooks.empty() ||
          held->Hold(isolate, info[0], data, *length));
}

bool HeldInput::CopyOnHeap(Local<Value> input, const uint8_t** data,
                           size_t* length) {
  if (!input->IsArrayBufferView()) return false;
  Local<v8::ArrayBufferView> view = input.As<v8::ArrayBufferView>();
  // This comes before anything that calls Buffer(), which would give the view a buffer.
  if (view->HasBuffer()) return false;
  const size_t size = view->ByteLength();
  if (size > sizeof small_) return false;
  *length = view->CopyContents(small_, size);
  *data = small_;
  return true;
}

bool GetCodecInputCopied(const v8::FunctionCallbackInfo<Value>& info,
                         const Codec* codec, HeldInput* held,
                         const uint8_t** data, size_t* length) {
  // A missing argument skips the copy and gets its TypeError from GetCodecInput. A copied input
  // needs no Hold, since its bytes already lie in `held`.
  return (info.Length() >= 1 && held->CopyOnHeap(info[0], data, length)) ||
         GetCodecInput(info, codec, held, data, length);
}

}  // namespace addon
