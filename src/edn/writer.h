// CBOR to diagnostic notation (RFC 8949 section 8, the extensions of
// RFC 8610 Appendix G, and those of the EDN draft): every well-formed item,
// written so that the parser (edn/parser.h) reads back the same bytes.
// Encoding indicators say what preferred serialization would not have
// written; text that is not UTF-8, NaN payloads and the like get forms that
// still read back (see the README's "Diagnostic notation").
#ifndef CBOR_NATIVE_EDN_WRITER_H_
#define CBOR_NATIVE_EDN_WRITER_H_

#include <cstddef>
#include <cstdint>

#include "cbor/head.h"
#include "edn/buffer.h"

namespace edn {

// tinycbor's bound, which the other renderings share: an array, map or tag
// nested below 1023 others is refused. The parser keeps to it too, counting
// embedded CBOR (<<...>>) as a level, so whatever is written reads back.
constexpr size_t kMaxDepth = 1023;

// A refusal of ill-formed input: why, and the offset of the refused head
// (the input's length when the input ends too soon), as the renderings say.
struct Refusal {
  char reason[96];
  size_t offset;
};

enum class Status {
  kOk,
  kRefused,   // the input is not well-formed: see the Refusal
  kNoMemory,  // the rendering could not grow
  kStopped,   // the sink took no more
};

// Where a rendering too long to hold goes, in pieces.
class Sink {
 public:
  virtual ~Sink() = default;
  // False to stop the rendering (the output failed).
  virtual bool Write(const uint8_t* data, size_t size) = 0;
};

struct Style {
  bool pretty = false;  // one item or pair a line, two spaces a level
};

// An open array, map or tag of a check.
struct Level {
  uint64_t left;  // items to come (a map's keys and values both count)
  uint8_t flags;
};

// Writes items one after another into *out. With a sink, *out is handed to
// it whenever it holds 64 KiB or more; without one the whole rendering
// stays in *out, for the caller to take.
class Writer {
 public:
  Writer(const Style& style, Buffer* out, Sink* sink)
      : style_(style), out_(out), sink_(sink) {}

  // Checks the item at data[*offset, length) and, when it is well-formed,
  // appends its notation and a newline, moving *offset past it. Nothing of
  // a refused item is written.
  Status Item(const uint8_t* data, size_t length, size_t* offset,
              Refusal* refusal);

  // Hands what *out holds to the sink (when there is one).
  bool Flush();

 private:
  struct Frame {
    uint64_t left;  // items to come, for a definite array or map
    size_t end;     // where embedded CBOR ends
    uint8_t kind;
    uint8_t flags;
  };

  // What an item's head began: the item whole, or a frame whose items
  // come next.
  enum class Began { kWhole, kOpened, kNoMemory };

  Status Render(size_t start, size_t* end);
  Began Open(size_t* p, bool map);
  Began Tag(size_t* p);
  bool Next(size_t* p);
  bool Embeds(size_t p, size_t* content, size_t* end);
  size_t String(size_t p);
  size_t Chunk(size_t p);
  void Text(const uint8_t* s, size_t n);
  void Bytes(const uint8_t* s, size_t n);
  void Simple(size_t p);
  cbor::Head HeadAt(size_t p) const;
  void NewLine(size_t level);
  bool Drain();

  Style style_;
  const uint8_t* data_ = nullptr;  // the input
  size_t length_ = 0;
  Buffer* out_;
  Sink* sink_;
  Array<Level> levels_;  // a check's
  Array<Frame> frames_;  // the rendering's
  size_t indent_ = 0;    // arrays, maps and chunked strings open
  size_t embedded_ = 0;  // embedded CBOR open
  bool stopped_ = false;
};

// Whether data[offset, length) starts with a well-formed item nested at
// most `depth` levels: kOk with *end past it, else kRefused with the
// reason, or kNoMemory. `levels` is the room for the check's levels.
Status CheckItem(const uint8_t* data, size_t length, size_t offset,
                 size_t depth, Array<Level>* levels, size_t* end,
                 Refusal* refusal);

}  // namespace edn

#endif  // CBOR_NATIVE_EDN_WRITER_H_
