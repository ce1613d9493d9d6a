#include "decode/objects.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cbor/deterministic.h"
#include "decode/walk.h"
#include "engine/compat.h"
#include "engine/messages.h"
#include "engine/names.h"
#include "engine/state.h"

using v8::Context;
using v8::Isolate;
using v8::Local;
using v8::MaybeLocal;
using v8::Object;
using v8::String;
using v8::Value;

namespace addon {

namespace {

// Maps with up to this many keys check for a repeated key by scanning; larger
// ones get a hash table.
constexpr size_t kScanLimit = 16;

// Maps with at most kMaxShapeKeys distinct keys, none longer than
// kMaxShapeKeyBytes, get a shape (see BuildObject). The shape table holds at
// most kMaxShapes of them per environment, with kMaxShapeKeysHeld keys in
// all: a compiled shape costs about 200 bytes a key, so the table holds a
// few MB at most, whatever decode is given.
constexpr size_t kMaxShapes = 2048;
constexpr size_t kMaxShapeKeysHeld = 8192;

// The engine keeps an object of more properties than this in dictionary
// mode however it is made.
constexpr size_t kMaxFastProperties = 1020;

void Insert(DecodeWalk* walk, const MapKeys& map, size_t position) {
  size_t* slots = walk->slots.data() + map.slotBase;
  size_t i = walk->keys[map.keyBase + position].hash & map.mask;
  while (slots[i] != 0) i = (i + 1) & map.mask;
  slots[i] = position + 1;
}

// Rebuilds the table at a quarter load or less; it grows again past half
// load. Nested maps have dropped their tables by now, so ours is on top.
void Rehash(DecodeWalk* walk, MapKeys* map) {
  const size_t count = walk->keys.size() - map->keyBase;
  size_t size = 64;
  while (size < 4 * count) size *= 2;
  walk->slots.resize(map->slotBase);
  walk->slots.resize(map->slotBase + size, 0);
  map->mask = size - 1;
  for (size_t position = 0; position < count; position++)
    Insert(walk, *map, position);
}

uint32_t ShapeHash(const SeenKey* keys, size_t count) {
  uint32_t hash = static_cast<uint32_t>(count);
  for (size_t i = 0; i < count; i++) {
    hash = (hash ^ keys[i].hash) * 0x9E3779B1u;
  }
  return hash;
}

// The shape with exactly these keys, in this order; otherwise null, with
// *free set to the table slot where it would go (null when the table is
// full).
Shape* FindShape(DecodeWalk* walk, const SeenKey* keys, size_t count,
                 uint32_t hash, uint32_t** free) {
  addon::ModuleState* state = walk->state;
  *free = nullptr;
  if (state->shapeSlots.empty()) state->shapeSlots.resize(2 * kMaxShapes, 0);
  const size_t mask = state->shapeSlots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    uint32_t& slot = state->shapeSlots[i];
    if (slot == 0) {
      if (state->shapes.size() < kMaxShapes) *free = &slot;
      return nullptr;
    }
    Shape& shape = state->shapes[slot - 1];
    if (shape.hash != hash || shape.keys.size() != count) continue;
    size_t k = 0;
    while (k < count && shape.keys[k] == keys[k].key) k++;
    if (k == count) return &shape;
  }
}

// Compiles `shape.make`: (v0, ..., vn) => an object with own data properties
// k0: v0, ..., kn: vn, and `shape.makeFrom`: (v, o) => the same object of
// v[o], ..., v[o + n], from the source src/js/decode_shape.js writes for the
// count and the shape's index, with the keys bound as arguments of an
// enclosing function: never text from the input. The objects have hidden
// classes of their own (see that file).
//
// Out of line, as BuildObject: inlined, their locals would grow the frame of
// every nesting level of a decode.
[[gnu::noinline]] void CompileShape(DecodeWalk* walk, Shape* shape,
                                    size_t index) {
  Isolate* isolate = walk->isolate;
  Local<Context> context = walk->context;
  // A shape that fails to compile is simply built the slow way.
  v8::TryCatch failed(isolate);
  std::vector<Local<Value>> arguments{
      addon::compat::GetPrototype(Object::New(isolate))};
  for (const v8::Global<String>& global : shape->keys) {
    arguments.push_back(global.Get(isolate));
  }
  Local<Value> sourceOf[] = {
      v8::Number::New(isolate, static_cast<double>(shape->keys.size())),
      v8::Number::New(isolate, static_cast<double>(index))};
  Local<Value> code;
  Local<v8::Script> script;
  Local<Value> factory;
  Local<Value> made;
  Local<Value> make;
  Local<Value> makeFrom;
  // The pair is an array literal of ours: reading its elements runs nothing.
  if (walk->state->shapeSource.Get(isolate)
          ->Call(context, v8::Undefined(isolate), 2, sourceOf)
          .ToLocal(&code) &&
      code->IsString() &&
      v8::Script::Compile(context, code.As<String>()).ToLocal(&script) &&
      script->Run(context).ToLocal(&factory) && factory->IsFunction() &&
      factory.As<v8::Function>()
          ->Call(context, v8::Undefined(isolate),
                 static_cast<int>(arguments.size()), arguments.data())
          .ToLocal(&made) &&
      made->IsArray() && made.As<v8::Array>()->Get(context, 0).ToLocal(&make) &&
      made.As<v8::Array>()->Get(context, 1).ToLocal(&makeFrom) &&
      make->IsFunction() && makeFrom->IsFunction()) {
    shape->make.Reset(isolate, make.As<v8::Function>());
    shape->makeFrom.Reset(isolate, makeFrom.As<v8::Function>());
  }
}

}  // namespace

// True, and the key recorded, when `key` was not yet set on the map: a
// repeated key keeps its first value, found without rescanning the map.
bool FirstOccurrence(DecodeWalk* walk, MapKeys* map, Local<String> key,
                     uint32_t hash) {
  std::vector<SeenKey>& keys = walk->keys;
  if (map->mask == 0) {
    for (size_t k = map->keyBase; k < keys.size(); k++) {
      if (keys[k].hash == hash && keys[k].key == key) return false;
    }
  } else {
    const size_t* slots = walk->slots.data() + map->slotBase;
    for (size_t i = hash & map->mask; slots[i] != 0; i = (i + 1) & map->mask) {
      const SeenKey& seen = keys[map->keyBase + slots[i] - 1];
      if (seen.hash == hash && seen.key == key) return false;
    }
  }
  keys.push_back({key, hash});
  const size_t count = keys.size() - map->keyBase;
  if (map->mask == 0 ? count > kScanLimit : 2 * count > map->mask + 1) {
    Rehash(walk, map);
  } else if (map->mask != 0) {
    Insert(walk, *map, count - 1);
  }
  return true;
}

bool DropRepeats(DecodeWalk* walk, size_t keyBase, size_t valueBase) {
  std::vector<SeenKey>& keys = walk->keys;
  std::vector<Local<Value>>& values = walk->elements;
  const size_t count = keys.size() - keyBase;
  size_t kept = 0;
  for (size_t i = 0; i < count; i++) {
    const SeenKey key = keys[keyBase + i];
    size_t k = 0;
    while (k < kept && !(keys[keyBase + k].hash == key.hash &&
                         keys[keyBase + k].key == key.key)) {
      k++;
    }
    if (k < kept) continue;  // a repeat: the first value stays
    keys[keyBase + kept] = key;
    values[valueBase + kept] = values[valueBase + i];
    kept++;
  }
  keys.resize(keyBase + kept);
  values.resize(valueBase + kept);
  return kept < count;
}

// The object of the pairs walk->keys[keyBase, end) and walk->elements
// [valueBase, end). A key sequence seen before is built by its shape's
// function in one call, a dictionary in one call too; others property by
// property.
[[gnu::noinline]] MaybeLocal<Object> BuildObject(
    DecodeWalk* walk, size_t keyBase, size_t valueBase, bool shapeable,
    size_t digitKeys, bool mayRepeat) {
  const size_t count = walk->keys.size() - keyBase;
  if (shapeable && count > 0 && count <= kMaxShapeKeys) {
    const Shape* shape = CompiledShape(walk, keyBase, valueBase, mayRepeat);
    if (shape != nullptr) {
      Local<Value> made;
      if (!shape->make.Get(walk->isolate)
               ->Call(walk->context, v8::Undefined(walk->isolate),
                      static_cast<int>(count),
                      walk->elements.data() + valueBase)
               .ToLocal(&made)) {
        walk->engineThrew = true;
        return {};
      }
      return made.As<Object>();
    }
  } else if (mayRepeat) {
    DropRepeats(walk, keyBase, valueBase);
  }
  return PlainObject(walk, keyBase, valueBase, digitKeys);
}

const Shape* CompiledShape(DecodeWalk* walk, size_t keyBase, size_t valueBase,
                           bool mayRepeat) {
  const SeenKey* keys = walk->keys.data() + keyBase;
  size_t count = walk->keys.size() - keyBase;
  uint32_t hash = ShapeHash(keys, count);
  uint32_t* free;
  Shape* shape = FindShape(walk, keys, count, hash, &free);
  // The keys of a shape are distinct: others are looked at now.
  if (shape == nullptr && mayRepeat && DropRepeats(walk, keyBase, valueBase)) {
    count = walk->keys.size() - keyBase;
    hash = ShapeHash(keys, count);
    shape = FindShape(walk, keys, count, hash, &free);
  }
  ModuleState* state = walk->state;
  if (shape != nullptr && !shape->tried) {
    shape->tried = true;
    CompileShape(walk, shape, shape - state->shapes.data());
    ShapeCounts& counts = state->shapeCounts;
    (shape->make.IsEmpty() ? counts.failed : counts.compiled)++;
  }
  if (shape != nullptr) {
    state->shapesFound++;
    return shape->make.IsEmpty() ? nullptr : shape;
  }
  if (free != nullptr && state->shapeKeysHeld + count <= kMaxShapeKeysHeld) {
    // Met for the first time: compiled only if it comes back.
    Shape added{hash, {}, {}, {}, false};
    state->shapeCounts.met++;
    for (size_t i = 0; i < count; i++) {
      added.keys.emplace_back(walk->isolate, keys[i].key);
    }
    state->shapes.push_back(std::move(added));
    state->shapeKeysHeld += count;
    *free = static_cast<uint32_t>(state->shapes.size());
  } else {
    state->shapesMissed++;
  }
  return nullptr;
}

MaybeLocal<Object> PlainObject(DecodeWalk* walk, size_t keyBase,
                               size_t valueBase, size_t digitKeys) {
  const SeenKey* keys = walk->keys.data() + keyBase;
  Local<Value>* values = walk->elements.data() + valueBase;
  const size_t count = walk->keys.size() - keyBase;
  if (count > kMaxFastProperties && walk->digitKeys == digitKeys) {
    // A dictionary whichever way it is made: made in one call. Its names
    // become own data properties, "__proto__" too, as CreateDataProperty
    // makes them. (Index keys would become a dictionary of elements, where
    // one by one they are fast elements: maps with a key that may be one
    // are made the other way.)
    std::vector<Local<v8::Name>> names(count);
    for (size_t i = 0; i < count; i++) names[i] = keys[i].key;
    return Object::New(walk->isolate,
                       compat::GetPrototype(Object::New(walk->isolate)),
                       names.data(), values, count);
  }
  Local<Object> object = Object::New(walk->isolate);
  for (size_t i = 0; i < count; i++) {
    if (!Done(walk, object->CreateDataProperty(walk->context, keys[i].key,
                                               values[i]))) {
      return {};
    }
  }
  return object;
}

// Shapes met once and never again would hold the table for good, so a full
// table starts afresh, between walks, once the walks since the last check
// have met more maps it had no room for than maps it knew.
void ForgetStaleShapes(addon::ModuleState* state) {
  if (state->shapesMissed > state->shapesFound &&
      state->shapesMissed >= kMaxShapes / 8) {
    state->shapes.clear();
    std::fill(state->shapeSlots.begin(), state->shapeSlots.end(), 0);
    state->shapeKeysHeld = 0;
  }
  state->shapesFound = state->shapesMissed = 0;
}

// Each key's bytes are compared only with keys of the same length, and
// hashed never (a key nested in keys would be hashed again at every level).
// A key already in deterministic form, as nearly every key is, is its own
// form: only the others are formed anew, into one buffer.
void MarkRepeatedItems(std::vector<ObjectKey>* items,
                       std::vector<bool>* repeated) {
  if (items->size() < 2) return;
  struct Formed {
    size_t item;
    size_t offset;
    size_t size;
  };
  std::string formed;
  std::vector<Formed> made;
  for (size_t i = 0; i < items->size(); i++) {
    const ObjectKey& item = (*items)[i];
    if (cbor::IsDeterministic(item.start, item.end)) continue;
    const size_t offset = formed.size();
    // A decoded item is always well-formed; were it not, its bytes stand.
    if (!cbor::AppendDeterministic(item.start, item.end, &formed)) {
      formed.resize(offset);
      continue;
    }
    made.push_back({i, offset, formed.size() - offset});
  }
  const uint8_t* base = reinterpret_cast<const uint8_t*>(formed.data());
  for (const Formed& form : made) {
    (*items)[form.item].start = base + form.offset;
    (*items)[form.item].end = base + form.offset + form.size;
  }
  std::sort(items->begin(), items->end());
  for (size_t k = 1; k < items->size(); k++) {
    if ((*items)[k - 1].SameBytes((*items)[k])) {
      (*repeated)[(*items)[k].pair] = true;
    }
  }
}

MaybeLocal<Value> BuildMap(DecodeWalk* walk, size_t keyBase, size_t valueBase,
                           size_t pairBase, std::vector<ObjectKey>* objectKeys,
                           const std::vector<const uint8_t*>* keyStarts) {
  Local<Context> context = walk->context;
  Local<v8::Map> map = v8::Map::New(walk->isolate);
  const size_t read = walk->keys.size() - keyBase;
  for (size_t i = 0; i < read; i++) {
    if (map->Set(context, walk->keys[keyBase + i].key,
                 walk->elements[valueBase + i])
            .IsEmpty()) {
      return EngineThrew(walk);
    }
  }
  // Decoded objects are never equal as keys: a repeat of one is found by its
  // deterministic encoding, once the map is read (see MarkRepeatedItems).
  // Other keys are found as the Map finds them.
  std::vector<Local<Value>>& pairs = walk->elements;
  const size_t count = (pairs.size() - pairBase) / 2;
  std::vector<bool> repeated(count, false);
  MarkRepeatedItems(objectKeys, &repeated);
  for (size_t i = 0; i < count; i++) {
    const Local<Value> key = pairs[pairBase + 2 * i];
    bool first = !repeated[i];
    if (first && !key->IsObject()) {
      bool present;
      if (!map->Has(context, key).To(&present)) return EngineThrew(walk);
      first = !present;
    }
    if (!first && keyStarts != nullptr) {
      return Refuse(walk, (*keyStarts)[i], kRepeatedKeyReason);
    }
    if (first &&
        map->Set(context, key, pairs[pairBase + 2 * i + 1]).IsEmpty()) {
      return EngineThrew(walk);
    }
  }
  pairs.resize(pairBase);
  return map;
}

}  // namespace addon
