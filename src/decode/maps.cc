// Maps made by compiled JavaScript.
//
// Map::Set through the API costs several times what `set` costs in
// JavaScript, so a Map of up to kPairsInCall pairs is made by one call of
// src/js/decode_map.js with its keys and values as arguments. That builder
// is compiled in a context of its own, so its set and has are the engine's,
// whatever user code has done to Map.prototype before or after the package
// loaded.
#include "decode/maps.h"

#include <vector>

#include "engine/script.h"
#include "engine/state.h"

using v8::Context;
using v8::Isolate;
using v8::Local;
using v8::MaybeLocal;
using v8::Value;

namespace addon {

namespace {

// More arguments than this would take much of the stack.
constexpr size_t kPairsInCall = 64;

// The builder, made on first use.
bool MapBuilder(Isolate* isolate, ModuleState* state) {
  if (!state->mapBuild.IsEmpty()) return true;
  if (state->mapBuildFailed) return false;
  state->mapBuildFailed = true;
  // Its failure only means the API makes the Maps.
  v8::TryCatch caught(isolate);
  Local<Context> fresh = Context::New(isolate);
  if (fresh.IsEmpty()) return false;
  Context::Scope scope(fresh);
  Local<Value> built;
  if (!RunScript(fresh, js::kDecodeMap).ToLocal(&built) ||
      !built->IsFunction()) {
    if (caught.HasTerminated()) caught.ReThrow();
    return false;
  }
  state->mapBuild.Reset(isolate, built.As<v8::Function>());
  state->mapBuildFailed = false;
  return true;
}

}  // namespace

MaybeLocal<Value> BuildMapInOneCall(DecodeWalk* walk, size_t keyBase,
                                    size_t valueBase, size_t pairBase,
                                    bool* declined) {
  Isolate* isolate = walk->isolate;
  std::vector<Local<Value>>& elements = walk->elements;
  const size_t read = walk->keys.size() - keyBase;
  const size_t pairs = read + (elements.size() - pairBase) / 2;
  *declined = pairs > kPairsInCall || !MapBuilder(isolate, walk->state);
  if (*declined) return {};
  Local<Value> argv[1 + 2 * kPairsInCall];
  argv[0] = v8::Map::New(isolate);
  Local<Value>* next = argv + 1;
  for (size_t i = 0; i < read; i++) {
    *next++ = walk->keys[keyBase + i].key;
    *next++ = elements[valueBase + i];
  }
  for (size_t i = pairBase; i < elements.size(); i++) *next++ = elements[i];
  elements.resize(pairBase);
  MaybeLocal<Value> map = walk->state->mapBuild.Get(isolate)->Call(
      walk->context, v8::Undefined(isolate), static_cast<int>(next - argv),
      argv);
  if (map.IsEmpty()) walk->engineThrew = true;
  return map;
}

}  // namespace addon
