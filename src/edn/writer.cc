#include "edn/writer.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "cbor/decimal.h"
#include "cbor/float.h"
#include "cbor/head.h"
#include "cbor/utf8.h"
#include "edn/bignum.h"

namespace edn {

namespace {

// A check's level flags.
enum LevelFlags : uint8_t {
  kMap = 1,
  kIndefinite = 2,
  kValueNext = 4,  // a map's key is done, its value comes next
  kTagged = 8,     // a tag: one item
};

// A rendering's frames.
enum FrameKind : uint8_t { kArrayFrame, kMapFrame, kTagFrame, kEmbedFrame };

// Handed to the sink from this size on.
constexpr size_t kChunk = 64 * 1024;
// Strings are written this many bytes at a time, so that a long one is
// handed on in pieces.
constexpr size_t kPiece = 16 * 1024;
// Embedded CBOR shown as such this deep at most, as comment() shows it:
// each embedding checks the bytes inside it once more.
constexpr size_t kMaxEmbedded = 16;
// The deepest indentation: 64 levels, two spaces each, as the JSON and
// comment renderings keep it, so that the output stays in proportion.
constexpr size_t kMaxIndent = 64;

constexpr char kHexDigits[] = "0123456789abcdef";

Status Refuse(Refusal* refusal, size_t offset, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

Status Refuse(Refusal* refusal, size_t offset, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(refusal->reason, sizeof refusal->reason, format, arguments);
  va_end(arguments);
  refusal->offset = offset;
  return Status::kRefused;
}

// The length of the shortest head for the argument: 1, 2, 3, 5 or 9.
bool IsShortestHead(const cbor::Head& head) {
  return head.info < 24 || head.size == cbor::HeadLength(head.argument);
}

void Put(Buffer* out, char c) { out->Push(static_cast<uint8_t>(c)); }

// "_0" to "_3" for a head longer than it needs.
void Indicator(Buffer* out, const cbor::Head& head) {
  if (IsShortestHead(head)) return;
  const char text[2] = {'_', static_cast<char>('0' + head.info - 24)};
  Append(out, text, 2);
}

void Decimal(Buffer* out, uint64_t value) {
  char text[24];
  Append(out, text,
         static_cast<size_t>(
             std::to_chars(text, text + sizeof text, value).ptr - text));
}

// As JavaScript writes a number, but always with a point, as RFC 8949's
// examples are: 1.0, 100000.0, 1.5, 0.00006103515625, 1.0e+300,
// 5.960464477539063e-8.
void Number(Buffer* out, const cbor::Decimal& d, bool negative) {
  char text[48];
  char* p = text;
  if (negative) *p++ = '-';
  const int n = d.exponent + 1;  // where the point goes
  const int k = d.count;
  if (n > 0 && n <= 21) {
    if (k <= n) {
      std::memcpy(p, d.digits, k);
      p += k;
      std::memset(p, '0', n - k);
      p += n - k;
      *p++ = '.';
      *p++ = '0';
    } else {
      std::memcpy(p, d.digits, n);
      p += n;
      *p++ = '.';
      std::memcpy(p, d.digits + n, k - n);
      p += k - n;
    }
  } else if (n > -6 && n <= 0) {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', -n);
    p += -n;
    std::memcpy(p, d.digits, k);
    p += k;
  } else {
    *p++ = d.digits[0];
    *p++ = '.';
    if (k > 1) {
      std::memcpy(p, d.digits + 1, k - 1);
      p += k - 1;
    } else {
      *p++ = '0';
    }
    *p++ = 'e';
    *p++ = d.exponent < 0 ? '-' : '+';
    p = std::to_chars(p, text + sizeof text,
                      d.exponent < 0 ? -d.exponent : d.exponent)
            .ptr;
  }
  Append(out, text, static_cast<size_t>(p - text));
}

// A float's value in the form a read without an indicator gives back: the
// shortest decimal of its double, whatever its width.
void Double(Buffer* out, double value) {
  if (std::isinf(value)) {
    if (value < 0) {
      Append(out, "-Infinity");
    } else {
      Append(out, "Infinity");
    }
  } else if (value == 0) {
    if (std::signbit(value)) {
      Append(out, "-0.0");
    } else {
      Append(out, "0.0");
    }
  } else {
    Number(out, cbor::ShortestDecimal(value), std::signbit(value));
  }
}

// A binary32 that a binary16 holds: the shortest decimal at its own width,
// which a read marked _2 takes as a binary32.
void Single(Buffer* out, float value) {
  if (std::isinf(value) || value == 0) {
    Double(out, value);
  } else {
    Number(out, cbor::ShortestDecimal(value), std::signbit(value));
  }
}

// A float's bits, for what no number writes: a NaN other than the quiet
// one of each width.
void Bits(Buffer* out, uint64_t bits, int digits) {
  Append(out, "float'");
  char text[16];
  for (int i = 0; i < digits; i++) {
    text[i] = kHexDigits[(bits >> (4 * (digits - 1 - i))) & 15];
  }
  Append(out, text, static_cast<size_t>(digits));
  Put(out, '\'');
}

void Float(Buffer* out, const cbor::Head& head) {
  const double value = cbor::FloatValue(head.info, head.argument);
  if (head.info == cbor::kArgument16) {
    if (std::isnan(value)) {
      if (head.argument == 0x7e00) {
        Append(out, "NaN");
      } else {
        Bits(out, head.argument, 4);
      }
    } else {
      Double(out, value);  // no narrower width
    }
  } else if (head.info == cbor::kArgument32) {
    if (std::isnan(value)) {
      if (head.argument == 0x7fc00000) {
        Append(out, "NaN_2");
      } else {
        Bits(out, head.argument, 8);
      }
    } else if (cbor::IsShortestFloat(head.info, head.argument)) {
      Double(out, value);
    } else {
      Single(out, static_cast<float>(value));
      Append(out, "_2");
    }
  } else {
    if (std::isnan(value)) {
      if (head.argument == 0x7ff8000000000000) {
        Append(out, "NaN_3");
      } else {
        Bits(out, head.argument, 16);
      }
    } else {
      Double(out, value);
      if (!cbor::IsShortestFloat(head.info, head.argument)) {
        Append(out, "_3");
      }
    }
  }
}

// The escapes of JSON: quote, backslash, the named controls, \u00XX for
// the others; everything else as it is.
constexpr uint8_t kPlain = 0;
constexpr uint8_t EscapeOf(uint8_t c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return c < 0x20 ? 'u' : kPlain;
  }
}

struct EscapeTable {
  uint8_t escape[256];
  constexpr EscapeTable() : escape() {
    for (int c = 0; c < 256; c++) escape[c] = EscapeOf(static_cast<uint8_t>(c));
  }
};
constexpr EscapeTable kEscapes;

void Escape(Buffer* out, uint8_t c) {
  const uint8_t escape = kEscapes.escape[c];
  if (escape == 'u') {
    const char text[6] = {
        '\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
    Append(out, text, 6);
  } else {
    const char text[2] = {'\\', static_cast<char>(escape)};
    Append(out, text, 2);
  }
}

// Text that is UTF-8, escaped.
void EscapedText(Buffer* out, const uint8_t* s, size_t n) {
  const uint8_t* end = s + n;
  while (s < end) {
    const uint8_t* run = s;
    while (s < end && kEscapes.escape[*s] == kPlain) s++;
    out->Append(run, static_cast<size_t>(s - run));
    if (s < end) Escape(out, *s++);
  }
}

void Hex(Buffer* out, const uint8_t* s, size_t n) {
  uint8_t* at = out->Reserve(2 * n);
  if (at == nullptr) return;
  for (size_t i = 0; i < n; i++) {
    at[2 * i] = static_cast<uint8_t>(kHexDigits[s[i] >> 4]);
    at[2 * i + 1] = static_cast<uint8_t>(kHexDigits[s[i] & 15]);
  }
  out->Advance(2 * n);
}

}  // namespace

Status CheckItem(const uint8_t* data, size_t length, size_t offset,
                 size_t depth, Array<Level>* levels, size_t* end,
                 Refusal* refusal) {
  levels->Clear();
  size_t p = offset;
  for (;;) {
    cbor::Head h;
    if (!cbor::ReadHead(data + p, data + length, &h)) {
      return Refuse(refusal, length, "unexpected end of data");
    }
    if (h.info >= 28 && h.info <= 30) {
      return Refuse(refusal, p, "unexpected additional information %d", h.info);
    }
    if (h.major == cbor::kSimple && h.info == cbor::kIndefinite) {
      if (levels->empty() ||
          (levels->back().flags & (kIndefinite | kValueNext | kTagged)) !=
              kIndefinite) {
        return Refuse(refusal, p, "unexpected break");
      }
      p++;
      levels->Pop();
    } else if (h.info == cbor::kIndefinite &&
               (h.major < cbor::kBytes || h.major == cbor::kTag)) {
      return Refuse(refusal, p,
                    "indefinite length is not allowed for major type %d",
                    h.major);
    } else if (h.major == cbor::kTag || h.major == cbor::kArray ||
               h.major == cbor::kMap) {
      if (levels->size() >= depth) {
        return Refuse(refusal, p, "nested deeper than %zu levels", depth);
      }
      const bool map = h.major == cbor::kMap;
      // tinycbor's counts: 32 bits of items, a map's keys and values both.
      if (h.major != cbor::kTag && h.info != cbor::kIndefinite &&
          h.argument >= (map ? 0x80000000u : 0xffffffffu)) {
        return Refuse(refusal, p, "array or map count too large");
      }
      p += h.size;
      Level level;
      if (h.major == cbor::kTag) {
        level = {1, kTagged};
      } else if (h.info == cbor::kIndefinite) {
        level = {0, static_cast<uint8_t>(kIndefinite | (map ? kMap : 0))};
      } else {
        level = {map ? 2 * h.argument : h.argument,
                 static_cast<uint8_t>(map ? kMap : 0)};
      }
      if (level.left > 0 || level.flags & kIndefinite) {
        if (!levels->Push(level)) return Status::kNoMemory;
        continue;
      }
    } else if (h.major == cbor::kBytes || h.major == cbor::kText) {
      if (h.info != cbor::kIndefinite) {
        p += h.size;
        if (h.argument > length - p) {
          return Refuse(refusal, length, "unexpected end of data");
        }
        p += h.argument;
      } else {
        // Definite chunks of the same type, then a break; a chunk's type
        // is looked at before its head is read.
        for (p++;;) {
          if (p == length) {
            return Refuse(refusal, length, "unexpected end of data");
          }
          if (data[p] == cbor::kBreak) break;
          const uint8_t info = cbor::InfoOf(data[p]);
          if (info >= 28 && info <= 30) {
            return Refuse(refusal, p, "unexpected additional information %d",
                          info);
          }
          const uint8_t major = cbor::MajorOf(data[p]);
          // An indefinite head no item may have is refused as that first,
          // as it is outside a string.
          if (info == cbor::kIndefinite &&
              (major < cbor::kBytes || major == cbor::kTag)) {
            return Refuse(refusal, p,
                          "indefinite length is not allowed for major type %d",
                          major);
          }
          cbor::Head chunk;
          if (major != h.major || info == cbor::kIndefinite) {
            return Refuse(refusal, p,
                          "a chunk of an indefinite-length string is not a "
                          "definite string of the same type");
          }
          if (!cbor::ReadHead(data + p, data + length, &chunk)) {
            return Refuse(refusal, length, "unexpected end of data");
          }
          p += chunk.size;
          if (chunk.argument > length - p) {
            return Refuse(refusal, length, "unexpected end of data");
          }
          p += chunk.argument;
        }
        p++;
      }
    } else {
      if (h.major == cbor::kSimple && h.info == cbor::kArgument8 &&
          h.argument < 32) {
        return Refuse(refusal, p,
                      "simple value %d is not well-formed in two bytes",
                      static_cast<int>(h.argument));
      }
      p += h.size;
    }
    // An item ended at p: so do the tags and definite containers it was the
    // last of.
    for (;;) {
      if (levels->empty()) {
        *end = p;
        return Status::kOk;
      }
      Level& level = levels->back();
      if (level.flags & kTagged) {
        levels->Pop();
        continue;
      }
      if (level.flags & kMap) level.flags ^= kValueNext;
      if (level.flags & kIndefinite || --level.left > 0) break;
      levels->Pop();
    }
  }
}

Status Writer::Item(const uint8_t* data, size_t length, size_t* offset,
                    Refusal* refusal) {
  size_t end;
  const Status checked =
      CheckItem(data, length, *offset, kMaxDepth, &levels_, &end, refusal);
  if (checked != Status::kOk) return checked;
  data_ = data;
  length_ = length;
  const Status rendered = Render(*offset, &end);
  if (rendered != Status::kOk) return rendered;
  Put(out_, '\n');
  *offset = end;
  if (!Drain()) return stopped_ ? Status::kStopped : Status::kNoMemory;
  return Status::kOk;
}

bool Writer::Flush() {
  if (out_->failed()) return false;
  if (sink_ == nullptr || out_->empty()) return true;
  if (!sink_->Write(out_->data(), out_->size())) {
    stopped_ = true;
    return false;
  }
  out_->Clear();
  return true;
}

// Hands a full buffer on; false when memory ran out or the sink stopped.
bool Writer::Drain() {
  if (out_->failed() || stopped_) return false;
  return sink_ == nullptr || out_->size() < kChunk || Flush();
}

// The head at p, of an item that was checked.
cbor::Head Writer::HeadAt(size_t p) const {
  cbor::Head h{};
  cbor::ReadHead(data_ + p, data_ + length_, &h);
  return h;
}

void Writer::NewLine(size_t level) {
  const size_t spaces = 2 * (level < kMaxIndent ? level : kMaxIndent);
  uint8_t* at = out_->Reserve(1 + spaces);
  if (at == nullptr) return;
  at[0] = '\n';
  std::memset(at + 1, ' ', spaces);
  out_->Advance(1 + spaces);
}

// The item at `start`, checked, in notation; *end is where it ends.
Status Writer::Render(size_t start, size_t* end) {
  frames_.Clear();
  indent_ = 0;
  embedded_ = 0;
  size_t p = start;
  for (;;) {
    const cbor::Head h = HeadAt(p);
    Began began = Began::kWhole;
    switch (h.major) {
      case cbor::kUnsigned:
        Decimal(out_, h.argument);
        Indicator(out_, h);
        p += h.size;
        break;
      case cbor::kNegative:
        Put(out_, '-');
        if (h.argument == UINT64_MAX) {
          Append(out_, "18446744073709551616");
        } else {
          Decimal(out_, h.argument + 1);
        }
        Indicator(out_, h);
        p += h.size;
        break;
      case cbor::kBytes:
      case cbor::kText:
        p = String(p);
        break;
      case cbor::kArray:
      case cbor::kMap:
        began = Open(&p, h.major == cbor::kMap);
        break;
      case cbor::kTag:
        began = Tag(&p);
        break;
      default:
        Simple(p);
        p += h.size;
        break;
    }
    if (began == Began::kNoMemory) return Status::kNoMemory;
    if (began == Began::kWhole && !Next(&p)) {
      if (out_->failed()) return Status::kNoMemory;
      *end = p;
      return Status::kOk;
    }
    if (!Drain()) return stopped_ ? Status::kStopped : Status::kNoMemory;
  }
}

// After an item that ended at *p: closes what it was the last item of and
// writes the separator before the next one. False when the rendering is
// done (the outermost item ended).
bool Writer::Next(size_t* p) {
  for (;;) {
    if (frames_.empty()) return false;
    Frame& frame = frames_.back();
    if (frame.kind == kTagFrame) {
      Put(out_, ')');
      frames_.Pop();
      continue;
    }
    if (frame.kind == kEmbedFrame) {
      Append(out_, ">>");
      frames_.Pop();
      embedded_--;
      continue;
    }
    const bool map = frame.kind == kMapFrame;
    if (map) frame.flags ^= kValueNext;
    const bool ended = frame.flags & kIndefinite ? data_[*p] == cbor::kBreak
                                                 : --frame.left == 0;
    if (!ended) {
      if (map && frame.flags & kValueNext) {
        Append(out_, ": ");
      } else if (style_.pretty) {
        Put(out_, ',');
        NewLine(indent_);
      } else {
        Append(out_, ", ");
      }
      return true;
    }
    if (frame.flags & kIndefinite) ++*p;
    indent_--;
    if (style_.pretty) NewLine(indent_);
    Put(out_, map ? '}' : ']');
    frames_.Pop();
  }
}

// The head of an array or map at *p: an empty one is written whole; else
// a frame is pushed and *p moves to its first item.
Writer::Began Writer::Open(size_t* p, bool map) {
  const cbor::Head h = HeadAt(*p);
  Put(out_, map ? '{' : '[');
  const bool indefinite = h.info == cbor::kIndefinite;
  const bool marked = indefinite || !IsShortestHead(h);
  if (indefinite) {
    Put(out_, '_');
  } else {
    Indicator(out_, h);
  }
  *p += h.size;
  if (indefinite ? data_[*p] == cbor::kBreak : h.argument == 0) {
    if (marked) Put(out_, ' ');
    Put(out_, map ? '}' : ']');
    if (indefinite) ++*p;
    return Began::kWhole;
  }
  const Frame frame{map ? 2 * h.argument : h.argument, 0,
                    map ? kMapFrame : kArrayFrame,
                    static_cast<uint8_t>(indefinite ? kIndefinite : 0)};
  if (!frames_.Push(frame)) return Began::kNoMemory;
  indent_++;
  if (style_.pretty) {
    NewLine(indent_);
  } else if (marked) {
    Put(out_, ' ');
  }
  return Began::kOpened;
}

// Whether the tag 24 at p shows its byte string as embedded CBOR, <<...>>:
// a definite byte string with a head of its shortest form, holding exactly
// one well-formed item that reads back within the nesting bound. Anything
// else is written as the byte string it is, so that it reads back whole.
bool Writer::Embeds(size_t p, size_t* content, size_t* end) {
  const cbor::Head tag = HeadAt(p);
  const cbor::Head bytes = HeadAt(p + tag.size);
  if (tag.argument != 24 || bytes.major != cbor::kBytes ||
      bytes.info == cbor::kIndefinite || !IsShortestHead(bytes) ||
      bytes.argument == 0 || embedded_ >= kMaxEmbedded ||
      frames_.size() + 2 > kMaxDepth) {
    return false;
  }
  *content = p + tag.size + bytes.size;
  *end = *content + bytes.argument;
  size_t itemEnd;
  Refusal ignored;
  return CheckItem(data_, *end, *content, kMaxDepth - frames_.size() - 2,
                   &levels_, &itemEnd, &ignored) == Status::kOk &&
         itemEnd == *end;
}

// The tag at *p. A bignum that its decimal integer reads back as (tag 2
// or 3 in their shortest heads around a byte string of 9 to 4096 bytes
// with no leading zero, which no 64-bit integer holds) is written whole.
// Otherwise the tag's number and "(" are written and a frame pushed, and
// *p moves to the tagged item; for embedded CBOR, after "<<" and a frame
// for it, to the item inside.
Writer::Began Writer::Tag(size_t* p) {
  const cbor::Head h = HeadAt(*p);
  const cbor::Head bytes = HeadAt(*p + h.size);
  const uint8_t initial = data_[*p];
  const uint8_t* magnitude = data_ + *p + h.size + bytes.size;
  if ((initial == 0xc2 || initial == 0xc3) && bytes.major == cbor::kBytes &&
      bytes.info != cbor::kIndefinite && IsShortestHead(bytes) &&
      bytes.argument > 8 && bytes.argument <= kMaxDecimalBytes &&
      magnitude[0] != 0) {
    const size_t n = bytes.argument;
    if (initial == 0xc2) {
      BytesToDecimal(magnitude, n, out_);
    } else {
      // -1 - n: the digits of n + 1, with a carry into a new first byte
      // when every byte is 0xff.
      Buffer plusOne;
      uint8_t* sum = plusOne.Reserve(n + 1);
      if (sum == nullptr) return Began::kNoMemory;
      sum[0] = 0;
      std::memcpy(sum + 1, magnitude, n);
      for (size_t i = n; sum[i]++ == 0xff; i--) {
      }
      Put(out_, '-');
      BytesToDecimal(sum[0] != 0 ? sum : sum + 1, sum[0] != 0 ? n + 1 : n,
                     out_);
    }
    *p += h.size + bytes.size + n;
    return out_->failed() ? Began::kNoMemory : Began::kWhole;
  }
  Decimal(out_, h.argument);
  Indicator(out_, h);
  Put(out_, '(');
  size_t content, end;
  const bool embeds = Embeds(*p, &content, &end);
  if (!frames_.Push(Frame{1, 0, kTagFrame, 0})) return Began::kNoMemory;
  *p += h.size;
  if (embeds) {
    Append(out_, "<<");
    if (!frames_.Push(Frame{1, end, kEmbedFrame, 0})) return Began::kNoMemory;
    embedded_++;
    *p = content;
  }
  return Began::kOpened;
}

// A string at p, definite or in chunks; returns where it ends.
size_t Writer::String(size_t p) {
  const cbor::Head h = HeadAt(p);
  if (h.info != cbor::kIndefinite) return Chunk(p);
  p++;
  if (data_[p] == cbor::kBreak) {
    Append(out_, h.major == cbor::kText ? "\"\"_" : "''_");
    return p + 1;
  }
  Append(out_, "(_");
  indent_++;
  for (bool first = true; data_[p] != cbor::kBreak; first = false) {
    if (!first) Put(out_, ',');
    if (style_.pretty) {
      NewLine(indent_);
    } else {
      Put(out_, ' ');
    }
    p = Chunk(p);
  }
  indent_--;
  if (style_.pretty) NewLine(indent_);
  Put(out_, ')');
  return p + 1;
}

// A definite string at p with its indicator; returns where it ends.
size_t Writer::Chunk(size_t p) {
  const cbor::Head h = HeadAt(p);
  const uint8_t* s = data_ + p + h.size;
  if (h.major == cbor::kText) {
    Text(s, h.argument);
  } else {
    Bytes(s, h.argument);
  }
  Indicator(out_, h);
  return p + h.size + h.argument;
}

void Writer::Bytes(const uint8_t* s, size_t n) {
  Append(out_, "h'");
  for (size_t i = 0; i < n; i += kPiece) {
    Hex(out_, s + i, n - i < kPiece ? n - i : kPiece);
    if (!Drain()) return;
  }
  Put(out_, '\'');
}

// Text in double quotes. Where it is not UTF-8, the text is the
// concatenation of its UTF-8 runs and byte strings of what is not UTF-8,
// after an empty text when it starts so: "a" + h'ff' + "b", "" + h'c3'.
void Writer::Text(const uint8_t* s, size_t n) {
  Put(out_, '"');
  if (cbor::IsUtf8(s, n)) {
    for (size_t i = 0; i < n;) {
      size_t piece = n - i < kPiece ? n - i : kPiece;
      // A piece ends where a character starts.
      while (i + piece < n && (s[i + piece] & 0xc0) == 0x80) piece--;
      EscapedText(out_, s + i, piece);
      i += piece;
      if (!Drain()) return;
    }
    Put(out_, '"');
    return;
  }
  bool inText = true;
  for (size_t i = 0; i < n;) {
    bool valid;
    const size_t part = cbor::Utf8Part(s + i, n - i, &valid);
    if (valid != inText) {
      if (inText) {
        Append(out_, "\" + h'");
      } else {
        Append(out_, "' + \"");
      }
      inText = valid;
    }
    if (valid) {
      EscapedText(out_, s + i, part);
    } else {
      Hex(out_, s + i, part);
    }
    i += part;
    if (!Drain()) return;
  }
  Put(out_, inText ? '"' : '\'');
}

void Writer::Simple(size_t p) {
  const cbor::Head h = HeadAt(p);
  if (h.info >= cbor::kArgument16) {
    Float(out_, h);
    return;
  }
  switch (data_[p]) {
    case cbor::kFalse:
      Append(out_, "false");
      return;
    case cbor::kTrue:
      Append(out_, "true");
      return;
    case cbor::kNull:
      Append(out_, "null");
      return;
    case cbor::kUndefined:
      Append(out_, "undefined");
      return;
    default:
      Append(out_, "simple(");
      Decimal(out_, h.argument);
      Put(out_, ')');
  }
}

}  // namespace edn
