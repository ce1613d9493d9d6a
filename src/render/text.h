// What the renderings write alike: numbers as JavaScript writes them, and
// indentation.
#ifndef CBOR_NATIVE_RENDER_TEXT_H_
#define CBOR_NATIVE_RENDER_TEXT_H_

#include <cstddef>

namespace addon {

// As JavaScript writes numbers, except that -0 keeps its sign: the text
// into out[0, kNumberChars), returning its length (no terminator).
inline constexpr size_t kNumberChars = 32;
size_t NumberChars(double value, char* out);

// The renderings indent two spaces a level down to this depth, and no
// further: a line's length, and so the whole rendering's, stays in
// proportion to the bytes it shows, however deep they are.
inline constexpr size_t kIndentLevels = 64;
inline size_t Indent(size_t depth) {
  return 2 * (depth < kIndentLevels ? depth : kIndentLevels);
}

}  // namespace addon

#endif  // CBOR_NATIVE_RENDER_TEXT_H_
