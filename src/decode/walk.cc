/*
 * Ends a decode walk's steps in one of three ways: a value, a refusal of the input, or an engine
 * exception. Both failures go back as an empty handle, and the walk's flags tell them apart. A
 * refusal is recorded only while neither flag is set, so the first one stands while the nesting
 * levels unwind, whereas an engine failure sets its flag in either case.
 */
#include "decode/walk.h"

#include <string>
#include <utility>

#include "decode/objects.h"
#include "engine/codec.h"
#include "engine/errors.h"

using v8::Array;
using v8::Local;
using v8::Maybe;
using v8::MaybeLocal;
using v8::Object;
using v8::Value;

namespace addon {

MaybeLocal<Value> Refuse(DecodeWalk* walk, const uint8_t* at,
                         std::string reason) {
  if (!walk->refused && !walk->engineThrew) {
    walk->refused = true;
    walk->refusal.reason = std::move(reason);
    // An offset can equal the input's length: a position outside the input is reported as its end,
    // 5 for an input of 5 bytes.
    walk->refusal.offset = at >= walk->start && at <= walk->end
                               ? static_cast<size_t>(at - walk->start)
                               : static_cast<size_t>(walk->end - walk->start);
  }
  return {};
}

MaybeLocal<Value> RefuseParse(DecodeWalk* walk, CborError error,
                              const CborValue* at) {
  if (!walk->refused && !walk->engineThrew) {
    walk->refused = true;
    walk->refusal = ParseRefusal(
        error, walk->start, static_cast<size_t>(walk->end - walk->start),
        at != nullptr ? cbor_value_get_next_byte(at) : nullptr);
  }
  return {};
}

MaybeLocal<Value> EngineThrew(DecodeWalk* walk) {
  walk->engineThrew = true;
  return {};
}

// An engine call on an object of our own fails only with an exception
// pending, which is kept.
bool Done(DecodeWalk* walk, Maybe<bool> result) {
  bool done;
  if (!result.To(&done)) {
    walk->engineThrew = true;
    return false;
  }
  return done;
}

std::string UnfitReason(size_t count, bool isMap, size_t left) {
  return (isMap ? "map of " : "array of ") + std::to_string(count) +
         (isMap ? " pairs" : " items") + " does not fit in the remaining " +
         std::to_string(left) + " bytes";
}

MaybeLocal<Array> NewArray(DecodeWalk* walk, const uint8_t* at,
                           Local<Value>* first, size_t length) {
  if (length <= kMaxListedArray) {
    return Array::New(walk->isolate, first, length);
  }
  // Checked before the loop below, whose 32-bit index would otherwise wrap and not reach length.
  if (length > UINT32_MAX) {
    Refuse(walk, at, "array is longer than the engine's longest array");
    return {};
  }
  Local<Array> array = Array::New(walk->isolate);
  for (uint32_t i = 0; i < length; i++) {
    if (!Done(walk, array->CreateDataProperty(walk->context, i, first[i])))
      return {};
  }
  return array;
}

void UseCodec(DecodeWalk* walk, const Codec* codec, Local<Object> hooks) {
  walk->maxDepth = codec->maxDepth;
  walk->strict = codec->flags & kStrictFlags;
  if (!codec->tagHooks.empty()) walk->hooks = hooks;
}

DecodeInProgress::DecodeInProgress(ModuleState* state) : state_(state) {
  // Between walks: no shape is in use.
  if (state->decodesInProgress == 0) ForgetStaleShapes(state);
  // Counted after the test above, so a walk does not see itself, while one started inside another
  // finds the count above 0 and leaves the shapes alone.
  state->decodesInProgress++;
}

}  // namespace addon
