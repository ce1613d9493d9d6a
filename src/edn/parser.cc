#include "edn/parser.h"

#include <cstdarg>
#include <cstdio>

#include "cbor/head.h"
#include "cbor/utf8.h"
#include "edn/bignum.h"
#include "edn/json_order.h"
#include "edn/number.h"
#include "edn/strings.h"
#include "edn/writer.h"

namespace edn {

namespace {

// An array's, map's or string's head is written once its count or length
// is known, at its end. Until then it holds one byte; a head that needs
// more is kept here, and the bytes after it move up once, at the end, all
// in one pass.
struct Fixup {
  size_t pos;      // the byte held for it
  uint8_t length;  // 0: not needed after all
  uint8_t head[cbor::kMaxHead];
};

constexpr size_t kNoSlot = SIZE_MAX;

enum Kind : uint8_t { kArray, kMap, kTag, kEmbedded, kString, kStream };

struct Frame {
  Kind kind;
  Spec spec;
  bool text;        // a string or stream of text
  bool value;       // a map's key is done: its value comes next
  bool typed;       // a stream's first chunk has given its type
  bool chunk;       // a string that is a stream's chunk
  uint32_t pieces;  // a string's pieces so far
  size_t head;      // where its head, or the byte held for it, is
  size_t slot;      // its fixup, kNoSlot until it needs one
  uint64_t count;   // items, or pairs
  uint64_t extra;   // extra_ when it opened
  size_t at;        // where it opened in the text
  size_t specAt;    // where its indicator is in the text
};

// Characters of the text, each a bit set.
enum Class : uint8_t {
  kBlank = 1,      // what S skips in EDN (comments aside)
  kJsonBlank = 2,  // JSON's whitespace
  kWord = 4,       // letters, digits and '_'
  kPlainText = 8,  // in a string, taken as it is
};

struct Classes {
  uint8_t of[256];
  constexpr Classes() : of() {
    for (int c = 0; c < 256; c++) {
      uint8_t bits = 0;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        bits |= kBlank | kJsonBlank;
      }
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          (c >= '0' && c <= '9') || c == '_') {
        bits |= kWord;
      }
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\'' && c != '\\') {
        bits |= kPlainText;
      }
      of[c] = bits;
    }
  }
};
constexpr Classes kClasses;

bool Is(uint8_t c, Class bits) { return (kClasses.of[c] & bits) != 0; }

// The UTF-8 of a code point (not a surrogate, at most U+10FFFF).
size_t PutUtf8(uint8_t* at, uint32_t code) {
  if (code < 0x80) {
    at[0] = static_cast<uint8_t>(code);
    return 1;
  }
  if (code < 0x800) {
    at[0] = static_cast<uint8_t>(0xc0 | code >> 6);
    at[1] = static_cast<uint8_t>(0x80 | (code & 0x3f));
    return 2;
  }
  if (code < 0x10000) {
    at[0] = static_cast<uint8_t>(0xe0 | code >> 12);
    at[1] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3f));
    at[2] = static_cast<uint8_t>(0x80 | (code & 0x3f));
    return 3;
  }
  at[0] = static_cast<uint8_t>(0xf0 | code >> 18);
  at[1] = static_cast<uint8_t>(0x80 | ((code >> 12) & 0x3f));
  at[2] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3f));
  at[3] = static_cast<uint8_t>(0x80 | (code & 0x3f));
  return 4;
}

constexpr uint8_t kReplacement[] = {0xef, 0xbf, 0xbd};  // U+FFFD

// Whether any of the 8 bytes of `word` ends a plain run of a string: a
// control character, a quote, a backslash, or a byte beyond ASCII.
bool HasSpecial(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  const auto zero = [](uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  const uint64_t below = (word - 0x20 * kOnes) & ~word & kHigh;
  return ((word & kHigh) | below | zero(word ^ ('"' * kOnes)) |
          zero(word ^ ('\'' * kOnes)) | zero(word ^ ('\\' * kOnes))) != 0;
}

// The end of the run from p of what a string takes as it is: ASCII other
// than controls, quotes and backslashes, and well-formed UTF-8, 8 bytes at
// a time where it can.
const uint8_t* PlainRun(const uint8_t* p, const uint8_t* end) {
  for (;;) {
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (HasSpecial(word)) break;
      p += 8;
    }
    if (p == end) return p;
    const uint8_t c = *p;
    if (Is(c, kPlainText)) {
      p++;
      continue;
    }
    cbor::Utf8Lead lead;
    if (c < 0x80 || !cbor::LeadOf(c, &lead) || end - p <= lead.more ||
        p[1] < lead.low || p[1] > lead.high) {
      return p;
    }
    for (size_t k = 2; k <= lead.more; k++) {
      if ((p[k] & 0xc0) != 0x80) return p;
    }
    p += lead.more + 1;
  }
}

class Parser {
 public:
  Parser(const uint8_t* text, size_t length, Syntax syntax, Buffer* out,
         SyntaxError* error)
      : text_(text),
        end_(text + length),
        p_(text),
        syntax_(syntax),
        edn_(syntax == Syntax::kEdn),
        out_(out),
        error_(error) {}

  Parsed Run();

 private:
  bool Item();
  bool Value(bool* done);
  bool After(bool* done);
  bool Open(bool map, bool* done);
  bool Close();
  bool Number(bool* done);
  bool Word(bool* done);
  bool Simple();
  bool OpenString(bool chunk, bool* done);
  bool Pieces(bool resume, bool* done);
  bool EndString();
  bool Piece();
  bool QuotedPiece(uint8_t quote);
  bool Escape(uint8_t quote);
  bool Prefixed(size_t word);
  bool OpenStream(bool* done);
  bool NextPiece(bool* more);
  bool IsPieceStart(const uint8_t* at) const;
  size_t PrefixLength(const uint8_t* at) const;
  bool SkipBlank(bool* newline = nullptr);
  bool Comment(bool* newline);
  bool ReadSpec(Spec* spec, size_t* at);
  bool PutHead(cbor::Major major, uint64_t argument, Spec spec, size_t at,
               const char* what);
  bool PutInteger(const Integer& integer, Spec spec, size_t at);
  bool PutFloatSpec(const FloatBits& number, Spec spec, size_t at);
  bool Push(const Frame& frame);
  bool Nest(size_t at);
  bool PlaceHead(Frame* frame, cbor::Major major, uint64_t argument);
  bool Assemble();
  const char* Expected() const;
  bool Fail(const uint8_t* at, const char* expected);
  bool FailAt(size_t at, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  size_t Offset(const uint8_t* at) const {
    return static_cast<size_t>(at - text_);
  }
  bool More() const { return p_ < end_; }
  bool At(char c) const { return p_ < end_ && *p_ == c; }
  bool AtPair(char a, char b) const {
    return end_ - p_ >= 2 && p_[0] == a && p_[1] == b;
  }

  const uint8_t* text_;
  const uint8_t* end_;
  const uint8_t* p_;
  Syntax syntax_;
  bool edn_;
  Buffer* out_;
  SyntaxError* error_;
  bool failed_ = false;  // a syntax error was set
  Array<Frame> frames_;
  Array<Fixup> fixups_;
  uint64_t extra_ = 0;  // bytes the fixups so far add
  size_t depth_ = 0;    // arrays, maps, tags and embeddings open
};

// ---- errors ---------------------------------------------------------------

// What stands at `at`, for a message: 'x', a line break, the end of the
// text, U+00A0, or a byte that is not UTF-8.
void Describe(const uint8_t* at, const uint8_t* end, char* out, size_t size) {
  if (at == end) {
    std::snprintf(out, size, "the end of the text");
    return;
  }
  const uint8_t c = *at;
  switch (c) {
    case '\n':
      std::snprintf(out, size, "a line break");
      return;
    case '\r':
      std::snprintf(out, size, "a carriage return");
      return;
    case '\t':
      std::snprintf(out, size, "a tab");
      return;
    case ' ':
      std::snprintf(out, size, "a space");
      return;
    default:
      break;
  }
  if (c == '\'') {
    std::snprintf(out, size, "\"'\"");
    return;
  }
  if (c > 0x20 && c < 0x7f) {
    std::snprintf(out, size, "'%c'", c);
    return;
  }
  if (c < 0x80) {
    std::snprintf(out, size, "U+%04X", c);
    return;
  }
  bool valid;
  const size_t n = cbor::Utf8Part(at, static_cast<size_t>(end - at), &valid);
  // A surrogate's three bytes, as a JavaScript string's lone surrogate
  // comes out in UTF-8.
  if (!valid && c == 0xed && end - at >= 3 && at[1] >= 0xa0 && at[1] <= 0xbf &&
      (at[2] & 0xc0) == 0x80) {
    std::snprintf(out, size, "a lone surrogate (U+%04X), which is no character",
                  0xd000 | (at[1] & 0x3f) << 6 | (at[2] & 0x3f));
    return;
  }
  if (!valid) {
    std::snprintf(out, size, "byte 0x%02X, which is not UTF-8", c);
    return;
  }
  uint32_t code = c & (0x3f >> n);
  for (size_t i = 1; i < n; i++) code = code << 6 | (at[i] & 0x3f);
  std::snprintf(out, size, "'%.*s' (U+%04X)", static_cast<int>(n),
                reinterpret_cast<const char*>(at), code);
}

bool Parser::Fail(const uint8_t* at, const char* expected) {
  char found[64];
  Describe(at, end_, found, sizeof found);
  return FailAt(Offset(at), "expected %s, found %s", expected, found);
}

bool Parser::FailAt(size_t at, const char* format, ...) {
  if (!failed_) {
    failed_ = true;
    error_->offset = at;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(error_->message, sizeof error_->message, format, arguments);
    va_end(arguments);
  }
  return false;
}

// What the place where a value is wanted takes.
const char* Parser::Expected() const {
  if (frames_.empty()) return edn_ ? "an item" : "a JSON value";
  const Frame& frame = frames_[frames_.size() - 1];
  switch (frame.kind) {
    case kArray:
      return edn_ ? "an item or ']'" : "a value";
    case kMap:
      if (frame.value) return "a value";
      return edn_ ? "a key or '}'" : "a string key";
    case kTag:
      return "the tagged item";
    case kEmbedded:
      return "an item or '>>'";
    case kString:
      return "a string after '+'";
    case kStream:
      return "a string or ')'";
  }
  return "an item";
}

// ---- blank space ------------------------------------------------------------

bool Parser::SkipBlank(bool* newline) {
  for (;;) {
    while (p_ < end_ && Is(*p_, edn_ ? kBlank : kJsonBlank)) {
      if (*p_ == '\n' && newline != nullptr) *newline = true;
      p_++;
    }
    if (!edn_ || p_ == end_ || (*p_ != '/' && *p_ != '#')) return true;
    if (!Comment(newline)) return false;
  }
}

// A comment at p_: "/ ... /" or "# ..." to the end of its line. Its text
// must be UTF-8, as all of the text.
bool Parser::Comment(bool* newline) {
  const uint8_t* start = p_;
  const uint8_t close = *p_ == '/' ? '/' : '\n';
  for (p_++;; p_++) {
    if (p_ == end_) {
      if (close == '\n') return true;
      return FailAt(Offset(start),
                    "the comment that starts here has no closing '/'");
    }
    const uint8_t c = *p_;
    if (c == close) {
      p_++;
      if (close == '\n' && newline != nullptr) *newline = true;
      return true;
    }
    if (c == '\n' && newline != nullptr) *newline = true;
    if (c >= 0x80) {
      bool valid;
      const size_t n =
          cbor::Utf8Part(p_, static_cast<size_t>(end_ - p_), &valid);
      if (!valid) return Fail(p_, "UTF-8 text in the comment");
      p_ += n - 1;
    }
  }
}

// ---- encoding indicators ----------------------------------------------------

// An indicator right after a literal or bracket: _, _i, _0 to _3.
bool Parser::ReadSpec(Spec* spec, size_t* at) {
  *spec = kNoSpec;
  if (!edn_ || !At('_')) return true;
  *at = Offset(p_);
  const uint8_t* word = ++p_;
  while (p_ < end_ && Is(*p_, kWord)) p_++;
  const size_t n = static_cast<size_t>(p_ - word);
  if (n == 0) {
    *spec = kIndefiniteSpec;
  } else if (n == 1 && *word == 'i') {
    *spec = kImmediate;
  } else if (n == 1 && *word >= '0' && *word <= '3') {
    *spec = static_cast<Spec>(kWidth0 + (*word - '0'));
  } else {
    return FailAt(*at,
                  "unknown encoding indicator '_%.*s' (the indicators are _, "
                  "_i and _0 to _3)",
                  static_cast<int>(n < 20 ? n : 20),
                  reinterpret_cast<const char*>(word));
  }
  return true;
}

// Writes the head of `major` and `argument` in the form `spec` asks for
// (the shortest without one); a refusal at `at` when it does not fit.
bool Parser::PutHead(cbor::Major major, uint64_t argument, Spec spec, size_t at,
                     const char* what) {
  uint8_t head[cbor::kMaxHead];
  size_t length;
  if (!HeadFor(major, argument, spec, head, &length)) {
    return FailAt(at, "%s %llu does not fit %s", what,
                  static_cast<unsigned long long>(argument), SpecName(spec));
  }
  return out_->Append(head, length);
}

// ---- the walk
// -----------------------------------------------------------------

Parsed Parser::Run() {
  if (!SkipBlank()) return Parsed::kSyntaxError;
  while (More()) {
    if (!Item() || !SkipBlank()) break;
    if (edn_ && At(',')) {
      p_++;
      if (!SkipBlank()) break;
    }
  }
  if (out_->failed() || fixups_.failed() || frames_.failed()) {
    return Parsed::kNoMemory;
  }
  if (failed_) return Parsed::kSyntaxError;
  if (!Assemble()) return Parsed::kNoMemory;
  if (!edn_ && !JsOrder(out_)) return Parsed::kNoMemory;
  return Parsed::kOk;
}

// One item of the sequence at p_, with all it holds.
bool Parser::Item() {
  bool done = false;
  for (;;) {
    if (out_->failed()) return false;
    if (!done) {
      if (!Value(&done)) return false;
    } else if (frames_.empty()) {
      return true;
    } else if (!After(&done)) {
      return false;
    }
  }
}

// A value starting at p_ (blank space skipped): written whole (*done), or
// opened, its contents next.
bool Parser::Value(bool* done) {
  if (p_ == end_) return Fail(p_, Expected());
  const uint8_t c = *p_;
  if (!edn_ && !frames_.empty() && frames_.back().kind == kMap &&
      !frames_.back().value && c != '"') {
    return Fail(p_, Expected());
  }
  switch (c) {
    case '[':
    case '{':
      return Open(c == '{', done);
    case '"':
      return OpenString(false, done);
    case '\'':
    case '<':
      if (!edn_ || (c == '<' && !AtPair('<', '<'))) return Fail(p_, Expected());
      return OpenString(false, done);
    case '(':
      if (!edn_ || !AtPair('(', '_')) return Fail(p_, Expected());
      return OpenStream(done);
    default:
      break;
  }
  if (edn_ && end_ - p_ >= 3 && std::memcmp(p_, "...", 3) == 0) {
    return FailAt(Offset(p_),
                  "an ellipsis (...) stands for items left out, which have no "
                  "encoding");
  }
  if ((c >= '0' && c <= '9') || c == '-' || (edn_ && (c == '+' || c == '.'))) {
    return Number(done);
  }
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return Word(done);
  if (edn_ && c == '_') {
    return FailAt(Offset(p_),
                  "an encoding indicator stands right after the number or "
                  "string it is for, or after the '[' or '{' of an array or "
                  "map ([_ 1], [_0 1])");
  }
  return Fail(p_, Expected());
}

// After a value that ended at p_, in the frame on top: the separator and
// what comes next, or the frame's end.
bool Parser::After(bool* done) {
  Frame& frame = frames_.back();
  if (!SkipBlank()) return false;
  switch (frame.kind) {
    case kArray:
    case kMap: {
      const bool map = frame.kind == kMap;
      if (map && !frame.value) {
        if (!At(':')) return Fail(p_, "':' after the map key");
        p_++;
        frame.value = true;
        *done = false;
        return SkipBlank();
      }
      frame.count++;
      frame.value = false;
      const char close = map ? '}' : ']';
      *done = true;
      if (At(close)) return Close();
      if (At(',')) {
        p_++;
        if (!SkipBlank()) return false;
        if (edn_ && At(close)) return Close();
      } else if (!edn_) {
        return Fail(p_, map ? "',' or '}'" : "',' or ']'");
      }
      *done = false;
      return true;
    }
    case kTag:
      if (!At(')')) return Fail(p_, "')' after the tagged item");
      p_++;
      frames_.Pop();
      depth_--;
      *done = true;
      return true;
    case kEmbedded:
      if (At(',')) {
        p_++;
        if (!SkipBlank()) return false;
      }
      if (AtPair('>', '>')) {
        p_ += 2;
        frames_.Pop();
        depth_--;
        return Pieces(true, done);
      }
      *done = false;
      return true;
    case kStream:
      if (At(',')) {
        p_++;
        if (!SkipBlank()) return false;
      }
      if (At(')')) {
        p_++;
        out_->Push(cbor::kBreak);
        frames_.Pop();
        *done = true;
        return true;
      }
      if (!IsPieceStart(p_)) return Fail(p_, Expected());
      return OpenString(true, done);
    case kString:
      break;
  }
  return Fail(p_, Expected());
}

bool Parser::Push(const Frame& frame) {
  if (!frames_.Push(frame)) return false;
  return true;
}

// One level more of arrays, maps, tags and embedded CBOR, within the bound
// the writer keeps to.
bool Parser::Nest(size_t at) {
  if (depth_ >= kMaxDepth) {
    return FailAt(at, "nested deeper than %zu levels", kMaxDepth);
  }
  depth_++;
  return true;
}

// '[' or '{' at p_, with its indicator.
bool Parser::Open(bool map, bool* done) {
  const size_t at = Offset(p_);
  p_++;
  Frame frame{};
  frame.kind = map ? kMap : kArray;
  frame.at = at;
  frame.slot = kNoSlot;
  if (!ReadSpec(&frame.spec, &frame.specAt) || !Nest(at)) return false;
  frame.head = out_->size();
  const cbor::Major major = map ? cbor::kMap : cbor::kArray;
  if (frame.spec == kIndefiniteSpec) {
    out_->Push(cbor::Initial(major, cbor::kIndefinite));
  } else {
    // Held: the whole head for an indicator of a width, else one byte and
    // a fixup, which must come before those of what the container holds.
    const size_t held = frame.spec >= kWidth0 && frame.spec <= kWidth3
                            ? 1 + (size_t{1} << (frame.spec - kWidth0))
                            : 1;
    if (out_->Reserve(held) == nullptr) return false;
    out_->Advance(held);
    if (frame.spec == kNoSpec) {
      frame.slot = fixups_.size();
      if (!fixups_.Push(Fixup{frame.head, 0, {}})) return false;
    }
  }
  if (!Push(frame) || !SkipBlank()) return false;
  if (At(map ? '}' : ']')) {
    *done = true;
    return Close();
  }
  *done = false;
  return true;
}

// The closing bracket or brace at p_ of the frame on top.
bool Parser::Close() {
  Frame& frame = frames_.back();
  const bool map = frame.kind == kMap;
  p_++;
  if (frame.spec == kIndefiniteSpec) {
    out_->Push(cbor::kBreak);
  } else if (frame.spec != kNoSpec) {
    uint8_t head[cbor::kMaxHead];
    size_t length;
    if (!HeadFor(map ? cbor::kMap : cbor::kArray, frame.count, frame.spec, head,
                 &length)) {
      return FailAt(frame.specAt, "%s of %llu %s does not fit %s",
                    map ? "a map" : "an array",
                    static_cast<unsigned long long>(frame.count),
                    map ? "pairs" : "items", SpecName(frame.spec));
    }
    std::memcpy(out_->data() + frame.head, head, length);
  } else if (!PlaceHead(&frame, map ? cbor::kMap : cbor::kArray, frame.count)) {
    return false;
  }
  frames_.Pop();
  depth_--;
  return true;
}

// The shortest head of a container or string whose byte is held at
// frame->head: in that byte, or in its fixup when it needs more.
bool Parser::PlaceHead(Frame* frame, cbor::Major major, uint64_t argument) {
  uint8_t head[cbor::kMaxHead];
  const size_t length =
      static_cast<size_t>(cbor::PutHead(head, major, argument) - head);
  if (length == 1) {
    out_->data()[frame->head] = head[0];
    return true;
  }
  Fixup fixup{frame->head, static_cast<uint8_t>(length), {}};
  std::memcpy(fixup.head, head, length);
  extra_ += length - 1;
  if (frame->slot != kNoSlot) {
    fixups_[frame->slot] = fixup;
    return true;
  }
  return fixups_.Push(fixup);
}

// ---- numbers, words and tags ------------------------------------------------

bool Parser::Number(bool* done) {
  const uint8_t* start = p_;
  NumberLiteral literal;
  const char* expected = ScanNumber(&p_, end_, syntax_, &literal);
  if (expected != nullptr) return Fail(p_, expected);
  Spec spec = kNoSpec;
  size_t specAt = 0;
  if (!ReadSpec(&spec, &specAt)) return false;
  if (p_ < end_ && (Is(*p_, kWord) || *p_ == '.')) {
    return Fail(p_, "the end of the number");
  }
  // A tag: an unsigned decimal integer right before '('.
  if (edn_ && At('(') && literal.kind == NumberLiteral::kInteger &&
      !literal.negative && !literal.sign && literal.base == 10) {
    Integer tag;
    if (!IntegerOf(literal, &tag, out_)) return false;
    if (tag.big) {
      return FailAt(Offset(start),
                    "a tag number is at most 18446744073709551615");
    }
    if (!PutHead(cbor::kTag, tag.value, spec, specAt, "tag number") ||
        !Nest(Offset(start))) {
      return false;
    }
    p_++;
    Frame frame{};
    frame.kind = kTag;
    frame.slot = kNoSlot;
    frame.at = Offset(start);
    if (!Push(frame) || !SkipBlank()) return false;
    *done = false;
    return true;
  }
  *done = true;
  if (literal.kind == NumberLiteral::kInteger) {
    Integer integer;
    if (literal.digits > kMaxDecimalDigits && literal.base == 10) {
      return FailAt(Offset(start),
                    "a decimal integer of more than %zu digits: write it in "
                    "hexadecimal (0x...)",
                    kMaxDecimalDigits);
    }
    if (!IntegerOf(literal, &integer, out_)) return false;
    if (!edn_ && integer.safe) {
      return PutJsonNumber(literal, out_);
    }
    return PutInteger(integer, spec, specAt);
  }
  if (!edn_) return PutJsonNumber(literal, out_);
  FloatBits number;
  const char* problem = FloatOf(literal, spec, &number);
  if (problem != nullptr) return FailAt(Offset(start), "%s", problem);
  return PutFloatSpec(number, spec, specAt);
}

// An integer as a head of major type 0 or 1, or beyond 64 bits a bignum.
bool Parser::PutInteger(const Integer& integer, Spec spec, size_t at) {
  const cbor::Major major =
      integer.negative ? cbor::kNegative : cbor::kUnsigned;
  if (!integer.big) return PutHead(major, integer.value, spec, at, "integer");
  if (spec != kNoSpec) {
    return FailAt(at,
                  "an integer beyond 64 bits is a bignum, which takes no "
                  "encoding indicator (write its tag: 2(h'...'))");
  }
  const size_t n = integer.bytes.size();
  uint8_t head[2 * cbor::kMaxHead];
  uint8_t* p = cbor::PutHead(head, cbor::kTag, integer.negative ? 3 : 2);
  p = cbor::PutHead(p, cbor::kBytes, n);
  return out_->Append(head, static_cast<size_t>(p - head)) &&
         out_->Append(integer.bytes.data(), n);
}

bool Parser::PutFloatSpec(const FloatBits& number, Spec spec, size_t at) {
  if (spec == kIndefiniteSpec || spec == kImmediate || spec == kWidth0) {
    return FailAt(at,
                  "a float takes the encoding indicator _1, _2 or _3, not %s",
                  SpecName(spec));
  }
  uint8_t bytes[cbor::kMaxHead];
  return out_->Append(bytes, PutFloatBits(number, bytes));
}

// A word at p_: false, true, null, undefined, simple(n), Infinity, NaN, or
// the prefix of a string (h'', b64'', ...) or of a float's bits (float'').
bool Parser::Word(bool* done) {
  const uint8_t* start = p_;
  while (p_ < end_ && Is(*p_, kWord) && *p_ != '_') p_++;
  const size_t n = static_cast<size_t>(p_ - start);
  const auto is = [&](const char* word) {
    return std::strlen(word) == n && std::memcmp(start, word, n) == 0;
  };
  if (edn_ && At('\'')) {
    p_ = start;
    if (is("float")) {
      *done = true;
      if (!Prefixed(n)) return false;
      if (At('_')) {
        return FailAt(Offset(p_),
                      "float'' takes no encoding indicator: the number of its "
                      "digits gives its width");
      }
      return true;
    }
    if (PrefixLength(start) == 0) {
      return FailAt(Offset(start),
                    "unknown prefix '%.*s' (the prefixed strings read are "
                    "h'', b64'', b32'', h32'' and float'')",
                    static_cast<int>(n < 24 ? n : 24),
                    reinterpret_cast<const char*>(start));
    }
    return OpenString(false, done);
  }
  *done = true;
  if (edn_ && (is("Infinity") || is("NaN"))) {
    p_ = start;
    return Number(done);
  }
  uint8_t simple;
  if (is("false")) {
    simple = cbor::kFalse;
  } else if (is("true")) {
    simple = cbor::kTrue;
  } else if (is("null")) {
    simple = cbor::kNull;
  } else if (edn_ && is("undefined")) {
    simple = cbor::kUndefined;
  } else if (edn_ && is("simple") && At('(')) {
    return Simple();
  } else {
    if (!edn_) {
      return FailAt(Offset(start),
                    "expected a JSON value (true, false, null, a number, a "
                    "string, [ or {), found '%.*s'",
                    static_cast<int>(n < 24 ? n : 24),
                    reinterpret_cast<const char*>(start));
    }
    return FailAt(Offset(start),
                  "unknown word '%.*s' (expected an item: false, true, null, "
                  "undefined, simple(n), NaN, Infinity, a number, a string or "
                  "a prefixed string such as h'...')",
                  static_cast<int>(n < 24 ? n : 24),
                  reinterpret_cast<const char*>(start));
  }
  if (p_ < end_ && Is(*p_, kWord)) return Fail(p_, "the end of the word");
  return out_->Push(simple);
}

// "simple(" at p_ - 1 ... the value: 0 to 23 and 32 to 255.
bool Parser::Simple() {
  p_++;
  if (!SkipBlank()) return false;
  const uint8_t* at = p_;
  NumberLiteral literal;
  if (p_ == end_ || *p_ < '0' || *p_ > '9' ||
      ScanNumber(&p_, end_, syntax_, &literal) != nullptr ||
      literal.kind != NumberLiteral::kInteger) {
    p_ = at;
    return Fail(at, "an integer from 0 to 255, the simple value");
  }
  Integer value;
  if (!IntegerOf(literal, &value, out_)) return false;
  if (value.big || value.value > 255) {
    return FailAt(Offset(at), "a simple value is at most 255");
  }
  if (value.value >= 24 && value.value < 32) {
    return FailAt(Offset(at),
                  "simple(%d) is not well-formed: the simple values 24 to 31 "
                  "have no encoding",
                  static_cast<int>(value.value));
  }
  if (!SkipBlank()) return false;
  if (!At(')')) return Fail(p_, "')' after the simple value");
  p_++;
  if (value.value < 24) {
    return out_->Push(
        cbor::Initial(cbor::kSimple, static_cast<uint8_t>(value.value)));
  }
  const uint8_t bytes[2] = {cbor::kSimple8, static_cast<uint8_t>(value.value)};
  return out_->Append(bytes, 2);
}

// ---- strings ----------------------------------------------------------------

// The length of the string prefix at `at` (h, b64, b32, h32) when a quote
// follows it; 0 otherwise.
size_t Parser::PrefixLength(const uint8_t* at) const {
  static constexpr const char* kPrefixes[] = {"h", "b64", "b32", "h32"};
  for (const char* prefix : kPrefixes) {
    const size_t n = std::strlen(prefix);
    if (static_cast<size_t>(end_ - at) > n && std::memcmp(at, prefix, n) == 0 &&
        at[n] == '\'') {
      return n;
    }
  }
  return 0;
}

// Whether a string piece starts at `at`: a literal in quotes, a prefixed
// one, or embedded CBOR.
bool Parser::IsPieceStart(const uint8_t* at) const {
  if (at == end_) return false;
  if (*at == '"') return true;
  if (!edn_) return false;
  if (*at == '\'') return true;
  if (*at == '<') return end_ - at >= 2 && at[1] == '<';
  return PrefixLength(at) > 0;
}

// A string at p_: one piece, or pieces joined with '+' or side by side.
bool Parser::OpenString(bool chunk, bool* done) {
  Frame frame{};
  frame.kind = kString;
  frame.slot = kNoSlot;
  frame.chunk = chunk;
  frame.at = Offset(p_);
  frame.text = *p_ == '"';
  frame.head = out_->size();
  frame.extra = extra_;
  if (chunk) {
    Frame& stream = frames_.back();
    if (!stream.typed) {
      stream.typed = true;
      stream.text = frame.text;
      out_->data()[stream.head] = cbor::Initial(
          frame.text ? cbor::kText : cbor::kBytes, cbor::kIndefinite);
    } else if (stream.text != frame.text) {
      return FailAt(frame.at,
                    "a chunk of this (_ ...) must be a %s string, as its "
                    "first is",
                    stream.text ? "text" : "byte");
    }
  }
  if (!out_->Push(0) || !Push(frame)) return false;
  return Pieces(false, done);
}

// The pieces of the string on top, from p_; `resume` after embedded CBOR
// that just ended. *done once the string has ended; otherwise embedded
// CBOR has opened and its items come next.
bool Parser::Pieces(bool resume, bool* done) {
  for (;;) {
    Frame* frame = &frames_.back();
    if (!resume) {
      if (frame->pieces > 0 && *p_ == '"' && !frame->text) {
        return FailAt(Offset(p_),
                      "a byte string cannot go on with a text string");
      }
      frame->pieces++;
      if (AtPair('<', '<')) {
        const size_t at = Offset(p_);
        if (frame->slot == kNoSlot) {
          frame->slot = fixups_.size();
          if (!fixups_.Push(Fixup{frame->head, 0, {}})) return false;
        }
        p_ += 2;
        Frame embedded{};
        embedded.kind = kEmbedded;
        embedded.slot = kNoSlot;
        embedded.at = at;
        if (!Nest(at) || !Push(embedded) || !SkipBlank()) return false;
        if (!AtPair('>', '>')) {
          *done = false;
          return true;
        }
        p_ += 2;
        frames_.Pop();
        depth_--;
        frame = &frames_.back();
      } else if (!Piece()) {
        return false;
      }
    }
    resume = false;
    if (!ReadSpec(&frame->spec, &frame->specAt)) return false;
    bool more;
    if (!NextPiece(&more)) return false;
    if (!more) {
      *done = true;
      return EndString();
    }
    if (frame->spec != kNoSpec) {
      return FailAt(frame->specAt,
                    "an encoding indicator goes after the last string of a "
                    "concatenation");
    }
  }
}

// After a piece: whether another one follows, joined by '+' or, as RFC 8610
// G.4 writes them, side by side. At the top level, strings on lines of
// their own are items of the sequence (as the writer puts them), not one.
bool Parser::NextPiece(bool* more) {
  *more = false;
  if (!edn_) return true;
  bool newline = false;
  if (!SkipBlank(&newline)) return false;
  if (At('+')) {
    p_++;
    if (!SkipBlank()) return false;
    if (!IsPieceStart(p_)) return Fail(p_, "a string after '+'");
    *more = true;
    return true;
  }
  const bool topLevel = frames_.size() == 1;
  *more = IsPieceStart(p_) && !(topLevel && newline);
  return true;
}

// The string on top has ended: its head.
bool Parser::EndString() {
  Frame frame = frames_.back();
  frames_.Pop();
  const size_t length =
      out_->size() - frame.head - 1 + static_cast<size_t>(extra_ - frame.extra);
  const cbor::Major major = frame.text ? cbor::kText : cbor::kBytes;
  if (frame.spec == kIndefiniteSpec) {
    if (length != 0 || frame.pieces != 1 || frame.chunk) {
      return FailAt(frame.specAt,
                    "'_' marks an empty string of indefinite length (''_ or "
                    "\"\"_); chunks are written (_ h'01', h'02')");
    }
    out_->data()[frame.head] = cbor::Initial(major, cbor::kIndefinite);
    return out_->Push(cbor::kBreak);
  }
  if (frame.spec != kNoSpec) {
    uint8_t head[cbor::kMaxHead];
    size_t n;
    if (!HeadFor(major, length, frame.spec, head, &n)) {
      return FailAt(frame.specAt, "a string of %zu bytes does not fit %s",
                    length, SpecName(frame.spec));
    }
    if (n == 1) {
      out_->data()[frame.head] = head[0];
      return true;
    }
    Fixup fixup{frame.head, static_cast<uint8_t>(n), {}};
    std::memcpy(fixup.head, head, n);
    extra_ += n - 1;
    if (frame.slot != kNoSlot) {
      fixups_[frame.slot] = fixup;
      return true;
    }
    return fixups_.Push(fixup);
  }
  return PlaceHead(&frame, major, length);
}

// A literal piece at p_: "...", '...' or prefix'...'.
bool Parser::Piece() {
  if (*p_ == '"' || *p_ == '\'') return QuotedPiece(*p_);
  return Prefixed(PrefixLength(p_));
}

// Text in quotes: '"' for a text string, '\'' for a byte string of its
// UTF-8 (EDN). Line breaks are taken, carriage returns dropped.
bool Parser::QuotedPiece(uint8_t quote) {
  const uint8_t* start = p_++;
  for (;;) {
    const uint8_t* run = p_;
    p_ = PlainRun(p_, end_);
    if (p_ > run && !out_->Append(run, static_cast<size_t>(p_ - run))) {
      return false;
    }
    if (p_ == end_) {
      return FailAt(Offset(start),
                    "the string that starts here has no "
                    "closing %s",
                    quote == '"' ? "'\"'" : "\"'\"");
    }
    const uint8_t c = *p_;
    if (c == quote) {
      p_++;
      return true;
    }
    if (c == '\'' || c == '"') {  // the other quote
      out_->Push(c);
      p_++;
    } else if (c == '\\') {
      if (!Escape(quote)) return false;
    } else if (c >= 0x80) {
      bool valid;
      const size_t n =
          cbor::Utf8Part(p_, static_cast<size_t>(end_ - p_), &valid);
      if (valid) {
        out_->Append(p_, n);
      } else if (!edn_) {
        out_->Append(kReplacement, 3);  // as a decoder of the text makes it
      } else {
        return Fail(p_, "UTF-8 text in the string");
      }
      p_ += n;
    } else if (edn_ && c == '\n') {
      out_->Push(c);
      p_++;
    } else if (edn_ && c == '\r') {
      p_++;
    } else {
      return Fail(p_, c == '\t' ? "a character of the string (a tab is "
                                  "written \\t)"
                                : "a character of the string (a control "
                                  "character is written \\n, \\u0001, ...)");
    }
  }
}

// The escape at p_ in a string closed by `quote`.
bool Parser::Escape(uint8_t quote) {
  const uint8_t* start = p_++;
  if (p_ == end_) return Fail(p_, "an escape after '\\'");
  const uint8_t c = *p_++;
  uint8_t byte;
  switch (c) {
    case 'b':
      byte = '\b';
      break;
    case 'f':
      byte = '\f';
      break;
    case 'n':
      byte = '\n';
      break;
    case 'r':
      byte = '\r';
      break;
    case 't':
      byte = '\t';
      break;
    case '/':
    case '\\':
      byte = c;
      break;
    case 'u':
      break;
    default:
      if (c == quote) {
        byte = c;
        break;
      }
      p_ = start + 1;
      return Fail(p_, quote == '"' ? "an escape: \\\" \\\\ \\/ \\b \\f \\n \\r "
                                     "\\t or \\u"
                                   : "an escape: \\' \\\\ \\/ \\b \\f \\n \\r "
                                     "\\t or \\u");
  }
  if (c != 'u') return out_->Push(byte);
  uint32_t code;
  bool whole;
  const char* expected = ReadCodePoint(&p_, end_, edn_, &code, &whole);
  if (expected != nullptr) {
    if (whole) return FailAt(Offset(p_), "%s", expected);
    return Fail(p_, expected);
  }
  uint8_t utf8[4];
  return out_->Append(utf8, PutUtf8(utf8, code));
}

// A prefixed literal at p_ whose prefix is n letters long.
bool Parser::Prefixed(size_t n) {
  const uint8_t* start = p_;
  const uint8_t* content = p_ + n + 1;
  const uint8_t* close = content;
  while (close < end_ && *close != '\'') close++;
  if (close == end_) {
    return FailAt(Offset(start),
                  "the string that starts here has no closing \"'\"");
  }
  p_ = close + 1;
  const auto is = [&](const char* prefix) {
    return std::strlen(prefix) == n && std::memcmp(start, prefix, n) == 0;
  };
  Decoded decoded;
  if (is("h")) {
    decoded = DecodeHex(content, close, out_);
  } else if (is("b64")) {
    decoded = DecodeBase64(content, close, out_);
  } else if (is("b32") || is("h32")) {
    decoded = DecodeBase32(content, close, is("h32"), out_);
  } else {
    decoded = DecodeFloatBits(content, close, out_);
  }
  if (decoded.ok()) return !out_->failed();
  if (decoded.expected != nullptr) return Fail(decoded.at, decoded.expected);
  return FailAt(Offset(decoded.at), "%s", decoded.message);
}

// "(_" at p_: a string in chunks.
bool Parser::OpenStream(bool* done) {
  Frame frame{};
  frame.kind = kStream;
  frame.slot = kNoSlot;
  frame.at = Offset(p_);
  frame.head = out_->size();
  p_ += 2;
  if (!out_->Push(0) || !Push(frame) || !SkipBlank()) return false;
  if (!IsPieceStart(p_)) {
    if (At(')')) {
      return FailAt(frame.at,
                    "(_ ) has no chunk, so no type: an empty string of "
                    "indefinite length is ''_ or \"\"_");
    }
    return Fail(p_, "a string, the first chunk");
  }
  return OpenString(true, done);
}

// ---- the end
// ------------------------------------------------------------------

// Moves the bytes after each head that needed more than its byte up, from
// the end, so that each byte moves once.
bool Parser::Assemble() {
  if (extra_ == 0) return true;
  const size_t size = out_->size();
  if (out_->Reserve(extra_) == nullptr) return false;
  uint8_t* data = out_->data();
  size_t from = size;         // the end of what is still to move
  size_t to = size + extra_;  // where it ends once moved
  for (size_t i = fixups_.size(); i-- > 0;) {
    const Fixup& fixup = fixups_[i];
    if (fixup.length == 0) continue;
    const size_t moved = from - fixup.pos - 1;
    std::memmove(data + to - moved, data + fixup.pos + 1, moved);
    to -= moved + fixup.length;
    std::memcpy(data + to, fixup.head, fixup.length);
    from = fixup.pos;
  }
  out_->Advance(extra_);
  return true;
}

}  // namespace

Parsed Parse(const uint8_t* text, size_t length, Syntax syntax, Buffer* out,
             SyntaxError* error) {
  Parser parser(text, length, syntax, out, error);
  return parser.Run();
}

void Locate(const uint8_t* text, size_t length, size_t offset, size_t* line,
            size_t* column) {
  if (offset > length) offset = length;
  *line = 1;
  size_t start = 0;
  for (size_t i = 0; i < offset; i++) {
    if (text[i] == '\n') {
      ++*line;
      start = i + 1;
    }
  }
  *column = 1;
  for (size_t i = start; i < offset;) {
    bool valid;
    const size_t n = cbor::Utf8Part(text + i, length - i, &valid);
    i += valid ? n : 1;
    ++*column;
  }
}

}  // namespace edn
