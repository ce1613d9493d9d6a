// What encode writes itself, for both walks: heads, strings and keys, the
// values C++ meets, long arrays.
#ifndef CBOR_NATIVE_ENCODE_ITEMS_H_
#define CBOR_NATIVE_ENCODE_ITEMS_H_

#include <node.h>
#include <tinycbor/cbor.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cbor/head.h"
#include "cbor/utf8.h"
#include "encode/walk.h"

// Appends the CBOR item for `value` met by C++ (in the codec: a Map's key
// or value, a Set's element, a Tagged's value); plain objects and arrays go
// to the walker. False when the walk stops, with an exception pending or
// walk->failure set.
bool beginEncode(v8::Local<v8::Value> value, CborEncoder* encoder,
                 EncodeWalk* walk);

namespace addon {

// A container's head, written where the walk is.
bool WriteHead(EncodeWalk* walk, cbor::Major major, uint64_t count);
// Arrays this long or longer are looked at before the walker reads them
// element by element (see EncodeLongArray).
constexpr uint32_t kLongArray = 65536;
// An array of kLongArray elements or more, met by either walk: refused at
// once when an encoding of a byte an element would not fit the longest
// result (see LongestResult); written here when most of its indices are
// holes, each run of them at once; else kNotMine, for the walker to read.
Handled EncodeLongArray(EncodeWalk* walk, v8::Local<v8::Array> array);
// The UTF-8 of `text`, written in the output's spare room (see SpareRoom);
// every character kept, lone surrogates as U+FFFD.
bool WriteText(EncodeWalk* walk, v8::Local<v8::String> text, char** bytes,
               size_t* length);
// A text string, head and UTF-8, written where the walk is.
bool EncodeString(EncodeWalk* walk, v8::Local<v8::String> text);
// A map key; *mayRepeat says whether its UTF-8 holds U+FFFD.
bool EncodeKey(EncodeWalk* walk, v8::Local<v8::String> key, bool* mayRepeat);
// True when UTF-8 holds U+FFFD, which a lone surrogate becomes: only two
// such keys of one map can have the same bytes though their names differ.
inline bool MayRepeat(const char* bytes, size_t length) {
  return !cbor::IsAscii(bytes, length) &&
         memmem(bytes, length, "\xef\xbf\xbd", 3) != nullptr;
}
// Whether a key's bytes differ from the deterministic form decode compares
// keys and Set elements by: only a container or a tag can, when a map in it
// has its keys in insertion order.
bool NeedsForm(const uint8_t* bytes, size_t size);
// False when two of `keys` are the same data item: the same bytes, or the
// same deterministic form (see NeedsForm).
bool KeysDistinct(EncodeWalk* walk, std::vector<KeySpan>& keys);
}  // namespace addon

#endif  // CBOR_NATIVE_ENCODE_ITEMS_H_
