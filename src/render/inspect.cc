// The renderings: tinycbor's diagnostic notation and JSON (the dumps and
// diagnose), the annotated hex of comment, and the walk over tinycbor's
// parser that finds where a refused input fails.
#include <tinycbor/cborjson.h>

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "cbor/float.h"
#include "cbor/head.h"
#include "cbor/utf8.h"
#include "edn/buffer.h"
#include "edn/writer.h"
#include "engine/errors.h"
#include "engine/input.h"
#include "engine/messages.h"
#include "render/growable.h"
#include "render/output.h"
#include "render/render.h"
#include "render/text.h"

using v8::ArrayBuffer;
using v8::Context;
using v8::Function;
using v8::FunctionCallbackInfo;
using v8::HandleScope;
using v8::Isolate;
using v8::Local;
using v8::String;
using v8::Value;

namespace addon {

namespace {

// tinycbor's validator refuses an array, map or tag nested below this many
// enclosing arrays, maps and tags (string chunks do not count).
constexpr size_t kRenderMaxLevels = 1023;
constexpr char kTooDeepReason[] = "nested deeper than 1023 levels";
constexpr char kJsonKeyReason[] = "map key is not a text string";

// Strings longer than this are wrapped, this many bytes a line.
constexpr size_t kLineBytes = 16;

// The length of the UTF-8 sequence at p[0, size), 0 when it is not one.
size_t Utf8Sequence(const uint8_t* p, size_t size) {
  bool valid;
  const size_t n = cbor::Utf8Part(p, size, &valid);
  return valid ? n : 0;
}

// What a walk reports: one head (an item's, a string chunk's or a break) at
// data[offset, offset + head), followed by `content` bytes of a string.
class Visitor {
 public:
  virtual ~Visitor() = default;
  // False when the visitor could not go on (its output failed).
  virtual bool Visit(size_t depth, size_t offset, size_t head,
                     size_t content) = 0;
};

// What a walk refuses beyond what the parser refuses.
struct Checks {
  bool utf8 = false;      // diagnostic notation: text strings must be UTF-8
  bool jsonKeys = false;  // JSON: map keys must be (untagged) text strings
};

// What the notation's renderer refuses that the parser accepts.
Checks ChecksFor(Notation notation) {
  Checks checks;
  checks.utf8 = notation == Notation::kDiagnostic;
  checks.jsonKeys = notation == Notation::kJson;
  return checks;
}

// Walks one item with tinycbor's parser, depth first in byte order, keeping
// the offset of every head itself: tinycbor reports errors but not where.
class Walker {
 public:
  Walker(const uint8_t* data, size_t length, Checks checks, Visitor* visitor,
         Refusal* refusal)
      : data_(data),
        length_(length),
        checks_(checks),
        visitor_(visitor),
        refusal_(refusal) {}

  // Walks the item at `start` and sets *end just past it. CborNoError,
  // CborErrorIO when the visitor failed, CborErrorOutOfMemory, or the error
  // with *refusal set.
  CborError Walk(size_t start, size_t* end);

 private:
  struct Frame {
    CborValue items;
    bool map;
    bool indefinite;
    uint64_t done = 0;  // items completed in this container
    size_t tags = 0;    // tags before its current item
  };

  CborError Refuse(CborError error, size_t offset) {
    *refusal_ = ParseRefusal(error, data_, length_, data_ + offset);
    return error;
  }
  CborError Refuse(CborError error, const char* reason, size_t offset) {
    *refusal_ = {reason, offset};
    return error;
  }
  bool Visit(size_t depth, size_t offset, size_t head, size_t content) {
    return visitor_ == nullptr || visitor_->Visit(depth, offset, head, content);
  }
  CborError WalkString(CborValue* it, size_t depth, bool text);

  const uint8_t* data_;
  size_t length_;
  Checks checks_;
  Visitor* visitor_;
  Refusal* refusal_;
  size_t pos_ = 0;  // where the parser stands
};

CborError Walker::Walk(size_t start, size_t* end) {
  CborParser parser;
  CborValue top;
  pos_ = start;
  CborError error =
      cbor_parser_init(data_ + start, length_ - start, 0, &parser, &top);
  if (error != CborNoError) return Refuse(error, pos_);
  bool outOfMemory = false;
  Growable<Frame> frames(&outOfMemory);
  size_t topTags = 0;
  size_t depth = 0;  // enclosing arrays, maps and tags
  for (;;) {
    CborValue* it = frames.empty() ? &top : &frames.back().items;
    size_t& tags = frames.empty() ? topTags : frames.back().tags;
    const size_t at = pos_;
    const size_t head = cbor::HeadSize(data_[at]);
    const CborType type = cbor_value_get_type(it);
    if (checks_.jsonKeys && tags == 0 && !frames.empty() && frames.back().map &&
        frames.back().done % 2 == 0 && type != CborTextStringType) {
      return Refuse(CborErrorJsonObjectKeyNotString, kJsonKeyReason, at);
    }
    if ((type == CborTagType || type == CborArrayType || type == CborMapType) &&
        depth >= kRenderMaxLevels) {
      return Refuse(CborErrorNestingTooDeep, kTooDeepReason, at);
    }
    bool completed = true;
    switch (type) {
      case CborTagType:
        if (!Visit(depth, at, head, 0)) return CborErrorIO;
        pos_ = at + head;
        error = cbor_value_advance_fixed(it);
        if (error != CborNoError) return Refuse(error, pos_);
        tags++;
        depth++;
        continue;  // the tagged item, read by the same iterator
      case CborArrayType:
      case CborMapType: {
        if (!Visit(depth, at, head, 0)) return CborErrorIO;
        pos_ = at + head;
        Frame frame;
        frame.map = type == CborMapType;
        frame.indefinite = !cbor_value_is_length_known(it);
        error = cbor_value_enter_container(it, &frame.items);
        // Too large a count is the container's fault, the rest its first
        // item's.
        if (error != CborNoError) {
          return Refuse(error, error == CborErrorDataTooLarge ? at : pos_);
        }
        if (!frames.push_back(frame)) return CborErrorOutOfMemory;
        depth++;
        completed = false;
        break;
      }
      case CborByteStringType:
      case CborTextStringType:
        error = WalkString(it, depth, type == CborTextStringType);
        if (error != CborNoError) return error;
        break;
      default:
        if (!Visit(depth, at, head, 0)) return CborErrorIO;
        pos_ = at + head;
        error = cbor_value_advance_fixed(it);
        if (error != CborNoError) return Refuse(error, pos_);
        break;
    }
    // Close what ends here: the tags before a completed item, and each
    // container whose last item that was.
    for (;;) {
      if (completed) {
        if (frames.empty()) {
          *end = pos_;
          return CborNoError;
        }
        Frame& frame = frames.back();
        depth -= frame.tags;
        frame.tags = 0;
        frame.done++;
      }
      Frame& frame = frames.back();
      if (!cbor_value_at_end(&frame.items)) break;
      if (frame.indefinite) {
        if (!Visit(depth, pos_, 1, 0)) return CborErrorIO;
        pos_++;
      }
      CborValue* parent =
          frames.size() > 1 ? &frames[frames.size() - 2].items : &top;
      error = cbor_value_leave_container(parent, &frame.items);
      frames.pop_back();
      depth--;
      if (error != CborNoError) return Refuse(error, pos_);
      completed = true;
    }
  }
}

// A definite string is one chunk whose head is the item's; an indefinite one
// is its head, definite chunks one level deeper, and a break.
CborError Walker::WalkString(CborValue* it, size_t depth, bool text) {
  const size_t at = pos_;
  const bool chunked = !cbor_value_is_length_known(it);
  if (chunked) {
    if (!Visit(depth, at, 1, 0)) return CborErrorIO;
    pos_ = at + 1;
  }
  CborError error = cbor_value_begin_string_iteration(it);
  if (error != CborNoError) return Refuse(error, pos_);
  for (;;) {
    size_t size;
    error = cbor_value_get_string_chunk_size(it, &size);
    if (error == CborErrorNoMoreStringChunks) break;
    if (error != CborNoError) return Refuse(error, pos_);
    const void* chunk;
    error = _cbor_value_get_string_chunk(it, &chunk, &size, it);
    if (error != CborNoError) return Refuse(error, pos_);
    const uint8_t* content = static_cast<const uint8_t*>(chunk);
    const size_t head = static_cast<size_t>(content - (data_ + pos_));
    if (text && checks_.utf8 && !cbor::IsAscii(content, size) &&
        !cbor::IsUtf8(content, size)) {
      return Refuse(CborErrorInvalidUtf8TextString, pos_);
    }
    if (!Visit(chunked ? depth + 1 : depth, pos_, head, size)) {
      return CborErrorIO;
    }
    pos_ += head + size;
  }
  if (chunked) {
    if (!Visit(depth + 1, pos_, 1, 0)) return CborErrorIO;
    pos_++;
  }
  error = cbor_value_finish_string_iteration(it);
  if (error != CborNoError) return Refuse(error, pos_);
  return CborNoError;
}

// Where an item that tinycbor refused with `error` fails: the walk finds it;
// should it pass where tinycbor did not, the item itself is named.
Refusal Locate(const uint8_t* data, size_t length, size_t offset,
               CborError error, Checks checks) {
  Refusal refusal;
  size_t end;
  if (!IsRefusal(
          Walker(data, length, checks, nullptr, &refusal).Walk(offset, &end))) {
    refusal = ParseRefusal(error, data, length, data + offset);
  }
  return refusal;
}

// -0 in diagnostic notation. tinycbor writes a float with an integral value
// as "%s%" PRIu64 ".%s" (sign, magnitude, width suffix), taking the sign
// from `value < 0`, so -0 loses it. Its zeros reach the stream callback in
// byte order; at the first, a walk of the item lists their signs.
constexpr char kWholeFloatFormat[] = "%s%" PRIu64 ".%s";

class ZeroSigns : public Visitor {
 public:
  explicit ZeroSigns(const uint8_t* data) : negative(&failed), data_(data) {}
  bool Visit(size_t, size_t offset, size_t, size_t) override {
    const uint8_t* p = data_ + offset;
    if (p[0] < cbor::kHalf || p[0] > cbor::kDouble) return true;
    const double value =
        cbor::FloatValue(cbor::InfoOf(p[0]), cbor::ArgumentAt(p));
    return value != 0 || negative.push_back(std::signbit(value));
  }
  bool failed = false;         // no memory for the list
  Growable<uint8_t> negative;  // for each zero float, in byte order

 private:
  const uint8_t* data_;
};

// The item being rendered, and the signs of its zeros once they are needed.
struct TextStream {
  TextStream(FILE* out, const uint8_t* data, size_t length, size_t offset)
      : out(out), data(data), length(length), offset(offset), signs(data) {}
  FILE* out;
  const uint8_t* data;
  size_t length;
  size_t offset;
  ZeroSigns signs;
  bool listed = false;  // signs holds them
  size_t zeros = 0;
};

CborError StreamText(void* token, const char* format, ...) {
  TextStream* stream = static_cast<TextStream*>(token);
  va_list args;
  va_start(args, format);
  int written;
  if (std::strcmp(format, kWholeFloatFormat) == 0) {
    const char* sign = va_arg(args, const char*);
    const uint64_t whole = va_arg(args, uint64_t);
    const char* suffix = va_arg(args, const char*);
    if (whole == 0) {
      if (!stream->listed) {
        stream->listed = true;
        Refusal unused;
        size_t end;
        // The item has been checked: the walk can only run out of memory.
        if (Walker(stream->data, stream->length, Checks(), &stream->signs,
                   &unused)
                .Walk(stream->offset, &end) != CborNoError) {
          va_end(args);
          return CborErrorOutOfMemory;
        }
      }
      const Growable<uint8_t>& negative = stream->signs.negative;
      const size_t n = stream->zeros++;
      if (n < negative.size() && negative[n]) sign = "-";
    }
    written = std::fprintf(stream->out, kWholeFloatFormat, sign, whole, suffix);
  } else {
    written = std::vfprintf(stream->out, format, args);
  }
  va_end(args);
  return written < 0 ? CborErrorIO : CborNoError;
}

// JSON-style escapes, \xHH for a byte outside any UTF-8 sequence; other
// characters as they are.
void AppendQuoted(Chars* out, const uint8_t* p, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t i = 0; i < size;) {
    const uint8_t c = p[i];
    const size_t n = Utf8Sequence(p + i, size - i);
    if (n > 1) {
      out->append(reinterpret_cast<const char*>(p + i), n);
      i += n;
      continue;
    }
    i++;
    switch (c) {
      case '"':
        out->append("\\\"");
        continue;
      case '\\':
        out->append("\\\\");
        continue;
      case '\n':
        out->append("\\n");
        continue;
      case '\r':
        out->append("\\r");
        continue;
      case '\t':
        out->append("\\t");
        continue;
    }
    if (n == 0) {
      out->append("\\x");
    } else if (c < 0x20 || c == 0x7f) {
      out->append("\\u00");
    } else {
      out->push_back(static_cast<char>(c));
      continue;
    }
    out->push_back(kHex[c >> 4]);
    out->push_back(kHex[c & 15]);
  }
  out->push_back('"');
}

// What the tags of the IANA registry that the codec gives meaning to, and a
// few others in common use, stand for; null for the rest.
const char* TagName(uint64_t tag) {
  // RFC 8746's typed arrays, tags 64 to 87.
  static constexpr const char* kTypedArrays[] = {
      "uint8 typed array",
      "uint16 big-endian typed array",
      "uint32 big-endian typed array",
      "uint64 big-endian typed array",
      "uint8 clamped typed array",
      "uint16 little-endian typed array",
      "uint32 little-endian typed array",
      "uint64 little-endian typed array",
      "sint8 typed array",
      "sint16 big-endian typed array",
      "sint32 big-endian typed array",
      "sint64 big-endian typed array",
      "reserved typed array tag",  // 76 would be sint8 little-endian: 72
      "sint16 little-endian typed array",
      "sint32 little-endian typed array",
      "sint64 little-endian typed array",
      "binary16 big-endian typed array",
      "binary32 big-endian typed array",
      "binary64 big-endian typed array",
      "binary128 big-endian typed array",
      "binary16 little-endian typed array",
      "binary32 little-endian typed array",
      "binary64 little-endian typed array",
      "binary128 little-endian typed array",
  };
  if (tag >= 64 && tag <= 87) return kTypedArrays[tag - 64];
  switch (tag) {
    case 0:
      return "standard date/time string";
    case 1:
      return "epoch date/time";
    case 2:
      return "unsigned bignum";
    case 3:
      return "negative bignum";
    case 4:
      return "decimal fraction";
    case 5:
      return "bigfloat";
    case 21:
      return "expected conversion to base64url";
    case 22:
      return "expected conversion to base64";
    case 23:
      return "expected conversion to base16";
    case 24:
      return "encoded CBOR data item";
    case 32:
      return "URI";
    case 33:
      return "base64url text";
    case 34:
      return "base64 text";
    case 35:
      return "regular expression";
    case 36:
      return "MIME message";
    case 37:
      return "binary UUID";
    case 258:
      return "set";
    case 259:
      return "map with key-value operations";
    case 55799:
      return "self-described CBOR";
  }
  return nullptr;
}

// Embedded items are commented this many levels deep at most: each level
// repeats the bytes of those inside it.
constexpr size_t kMaxEmbedded = 16;

// The annotated hex dump: one line per head, its bytes in hex indented two
// spaces per level, then "  # " and what they are. A definite byte string
// right after tag 24 that holds exactly one well-formed item is followed by
// that item's comment, one level deeper, on lines that begin with "# " and
// so list no input bytes of their own.
class CommentWriter : public Visitor {
 public:
  CommentWriter(const uint8_t* data, FILE* out, std::string_view prefix = {},
                size_t embedded = 0)
      : data_(data),
        out_(out),
        prefix_(&failed_),
        embedded_(embedded),
        line_(&failed_) {
    prefix_.append(prefix);
  }

  bool Visit(size_t depth, size_t offset, size_t head,
             size_t content) override {
    const uint8_t* p = data_ + offset;
    const uint8_t major = cbor::MajorOf(p[0]);
    const uint8_t info = cbor::InfoOf(p[0]);
    const bool isString = major == cbor::kBytes || major == cbor::kText;
    const bool inlined = content <= kLineBytes;
    const bool embeds = depth == embedDepth_ && major == cbor::kBytes &&
                        info != cbor::kIndefinite;
    embedDepth_ =
        major == cbor::kTag && cbor::ArgumentAt(p) == 24 ? depth + 1 : SIZE_MAX;
    line_.clear();
    line_.append(prefix_.data(), prefix_.size());
    line_.append(Indent(depth), ' ');
    AppendHex(p, 1);
    if (head > 1) {
      line_.push_back(' ');
      AppendHex(p + 1, head - 1);
    }
    if (content > 0 && inlined) {
      line_.push_back(' ');
      AppendHex(p + head, content);
    }
    line_.append("  # ");
    Describe(p);
    if (major == cbor::kText && info != cbor::kIndefinite && inlined) {
      line_.push_back(' ');
      AppendQuoted(&line_, p + head, content);
    }
    line_.push_back('\n');
    if (!Flush()) return false;
    if (isString && !inlined && !Wrap(p + head, content, depth, major == 3)) {
      return false;
    }
    return !embeds || Embed(p + head, content, depth + 1);
  }

 private:
  // A long string's content, kLineBytes a line one level deeper.
  bool Wrap(const uint8_t* bytes, size_t content, size_t depth, bool text) {
    // Text lines end where a character starts, when one does.
    for (size_t i = 0; i < content;) {
      size_t n = content - i < kLineBytes ? content - i : kLineBytes;
      if (text && i + n < content) {
        size_t cut = n;
        while (cut > 0 && (bytes[i + cut] & 0xc0) == 0x80) cut--;
        if (cut > 0) n = cut;
      }
      line_.clear();
      line_.append(prefix_.data(), prefix_.size());
      line_.append(Indent(depth + 1), ' ');
      AppendHex(bytes + i, n);
      if (text) {
        line_.append("  # ");
        AppendQuoted(&line_, bytes + i, n);
      }
      line_.push_back('\n');
      if (!Flush()) return false;
      i += n;
    }
    return true;
  }

  // Tag 24's byte string: the comment of the item it holds, when it holds
  // exactly one well-formed item; nothing else.
  bool Embed(const uint8_t* bytes, size_t size, size_t depth) {
    if (size == 0 || embedded_ == kMaxEmbedded) return true;
    CborParser parser;
    CborValue item;
    if (cbor_parser_init(bytes, size, 0, &parser, &item) != CborNoError ||
        cbor_value_validate(&item, CborValidateBasic) != CborNoError) {
      return true;
    }
    Refusal unused;
    size_t end;
    const CborError checked =
        Walker(bytes, size, Checks(), nullptr, &unused).Walk(0, &end);
    if (checked == CborErrorOutOfMemory) return false;
    if (checked != CborNoError || end != size) return true;
    Chars prefix(&failed_);
    prefix.append(prefix_.data(), prefix_.size());
    prefix.append(Indent(depth), ' ');
    prefix.append("# ");
    if (failed_) return false;
    CommentWriter inner(bytes, out_, {prefix.data(), prefix.size()},
                        embedded_ + 1);
    // Checked as the outer item was: only the output or memory can fail.
    return Walker(bytes, size, Checks(), &inner, &unused).Walk(0, &end) ==
           CborNoError;
  }
  void AppendHex(const uint8_t* p, size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < size; i++) {
      line_.push_back(kHex[p[i] >> 4]);
      line_.push_back(kHex[p[i] & 15]);
    }
  }

  void Describe(const uint8_t* p) {
    const uint8_t major = cbor::MajorOf(p[0]);
    const uint8_t info = cbor::InfoOf(p[0]);
    const uint64_t argument = cbor::ArgumentAt(p);
    static constexpr const char* kNames[] = {
        "unsigned", "negative", "bytes", "text", "array", "map", "tag", ""};
    if (major == 7) {
      switch (info) {
        case 20:
          line_.append("false");
          return;
        case 21:
          line_.append("true");
          return;
        case 22:
          line_.append("null");
          return;
        case 23:
          line_.append("undefined");
          return;
        case 25:
        case 26:
        case 27: {
          char number[kNumberChars];
          line_.append("float ");
          line_.append(number,
                       NumberChars(cbor::FloatValue(info, argument), number));
          if (info < 27) line_.append(info == 25 ? " (half)" : " (single)");
          return;
        }
        case 31:
          line_.append("break");
          return;
        default:
          line_.append("simple(");
          AppendDecimal(argument);
          line_.push_back(')');
          return;
      }
    }
    line_.append(kNames[major]);
    if (info == 31) {
      line_.append("(*)");
    } else if (major == 1) {
      // -1 - argument, which for the largest argument is -2^64.
      line_.append("(-");
      if (argument == UINT64_MAX) {
        line_.append("18446744073709551616");
      } else {
        AppendDecimal(argument + 1);
      }
      line_.push_back(')');
    } else {
      line_.push_back('(');
      AppendDecimal(argument);
      line_.push_back(')');
      const char* name = major == 6 ? TagName(argument) : nullptr;
      if (name != nullptr) {
        line_.append(": ");
        line_.append(name);
      }
    }
  }
  void AppendDecimal(uint64_t value) {
    char digits[24];
    line_.append(
        digits,
        std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
  }

  // False when the line could not be made (no memory) or written.
  bool Flush() {
    return !failed_ &&
           std::fwrite(line_.data(), 1, line_.size(), out_) == line_.size();
  }

  const uint8_t* data_;
  FILE* out_;
  bool failed_ = false;           // no memory for a line
  Chars prefix_;                  // before every line: "# " for each embedding
  size_t embedded_;               // embeddings around this item
  size_t embedDepth_ = SIZE_MAX;  // where tag 24's item would be
  Chars line_;
};

// Renders the item at `item` (checked) in diagnostic notation or JSON;
// *refusal is set for what the renderer refuses.
CborError RenderTinycbor(Notation notation, const uint8_t* data, size_t length,
                         size_t offset, CborValue* item, FILE* out,
                         Refusal* refusal) {
  CborError error;
  if (notation == Notation::kJson) {
    error = cbor_value_to_json_advance(out, item, 0);
  } else {
    TextStream stream(out, data, length, offset);
    error = cbor_value_to_pretty_stream(StreamText, &stream, item,
                                        CborPrettyDefaultFlags);
  }
  if (IsRefusal(error)) {
    *refusal = Locate(data, length, offset, error, ChecksFor(notation));
  }
  return error;
}

}  // namespace

CborError RenderItems(Notation notation, const uint8_t* data, size_t length,
                      bool firstOnly, FILE* out, Refusal* refusal) {
  size_t offset = 0;
  do {
    CborParser parser;
    CborValue item;
    // The parser's verdict first: the renderers trust what they are given.
    // The full validation, not cbor_value_validate_basic: that one steps
    // over a tag's head only, and the JSON renderer leaks the text it
    // escaped when it then meets the end of the data inside the tagged item.
    CborError error =
        cbor_parser_init(data + offset, length - offset, 0, &parser, &item);
    if (error == CborNoError) {
      error = cbor_value_validate(&item, CborValidateBasic);
    }
    if (error != CborNoError) {
      *refusal = Locate(data, length, offset, error, Checks());
      return error;
    }
    size_t end = 0;
    if (notation == Notation::kComment || out == nullptr) {
      // Comment is the walk; a check, the walk with the renderer's checks.
      CommentWriter writer(data, out);
      Walker walker(
          data, length, ChecksFor(notation),
          notation == Notation::kComment && out != nullptr ? &writer : nullptr,
          refusal);
      error = walker.Walk(offset, &end);
    } else {
      error =
          RenderTinycbor(notation, data, length, offset, &item, out, refusal);
      end = static_cast<size_t>(cbor_value_get_next_byte(&item) - data);
    }
    if (error != CborNoError) return error;
    // A comment is lines already; the notations end each item with one.
    if (out != nullptr && notation != Notation::kComment &&
        std::fputc('\n', out) == EOF) {
      return CborErrorIO;
    }
    offset = end;
  } while (!firstOnly && offset < length);
  return CborNoError;
}

namespace {

// A malloc'd ASCII rendering handed to the engine without a copy.
class OwnedOneByte : public String::ExternalOneByteStringResource {
 public:
  OwnedOneByte(char* data, size_t size) : data_(data), size_(size) {}
  ~OwnedOneByte() override { std::free(data_); }
  const char* data() const override { return data_; }
  size_t length() const override { return size_; }

 private:
  char* data_;
  size_t size_;
};

// Throws for a failed rendering: a refusal with `message` (null for the
// "Invalid CBOR at byte N: reason" wording), or a RangeError.
void ThrowRenderError(Isolate* isolate, CborError error, const Refusal& refusal,
                      const char* message, bool overLimit) {
  if (overLimit) return ThrowRangeError(isolate, kRenderTooLongMessage);
  if (!IsRefusal(error)) {
    return ThrowRangeError(isolate, kRenderOutOfMemoryMessage);
  }
  if (error == CborErrorJsonObjectKeyNotString ||
      error == CborErrorJsonObjectKeyIsAggregate) {
    message = kJsonKeyMessage;
  }
  ThrowRefusal(isolate, message, refusal);
}

// The string of a rendering in malloc'd memory, which it takes: a large
// ASCII one is handed to the engine as it is, without a copy.
bool RenderingString(Isolate* isolate, char* bytes, size_t size,
                     Local<String>* result) {
  std::unique_ptr<char, decltype(&std::free)> owned(bytes, &std::free);
  if (!cbor::IsAscii(bytes, size)) {
    return String::NewFromUtf8(isolate, bytes, v8::NewStringType::kNormal,
                               static_cast<int>(size))
        .ToLocal(result);
  }
  if (size < 64 * 1024) {
    return String::NewFromOneByte(
               isolate, reinterpret_cast<const uint8_t*>(bytes),
               v8::NewStringType::kNormal, static_cast<int>(size))
        .ToLocal(result);
  }
  std::unique_ptr<OwnedOneByte> resource(new (std::nothrow)
                                             OwnedOneByte(bytes, size));
  if (!resource) return false;
  owned.release();  // the resource's
  if (!String::NewExternalOneByte(isolate, resource.get()).ToLocal(result)) {
    return false;
  }
  resource.release();  // the engine's now
  return true;
}

// diagnose and comment: every item rendered in memory, returned as one
// string, or a refusal and nothing.
void RenderToString(const FunctionCallbackInfo<Value>& info,
                    Notation notation) {
  const uint8_t* data;
  size_t length;
  if (!HasOneArgument(info) || !GetInputBytes(info, &data, &length)) return;
  Isolate* isolate = info.GetIsolate();
  // Bounded in bytes: diagnostic notation is ASCII, and in a comment only
  // the quoted text can be anything else. Past the bound nothing more is
  // kept in memory for a string the engine could not make.
  const size_t maxLength = static_cast<size_t>(String::kMaxLength);
  MemoryOutput output(maxLength);
  if (output.file() == nullptr) {
    return ThrowRangeError(isolate, kRenderOutOfMemoryMessage);
  }
  Refusal refusal;
  CborError error =
      RenderItems(notation, data, length, false, output.file(), &refusal);
  if (!output.Close() && error == CborNoError) error = CborErrorIO;
  if (error != CborNoError) {
    return ThrowRenderError(isolate, error, refusal, nullptr,
                            output.over_limit());
  }
  Local<String> result;
  const size_t size = output.size();
  if (!RenderingString(isolate, output.Release(), size, &result)) {
    return ThrowRangeError(isolate, kRenderTooLongMessage);
  }
  info.GetReturnValue().Set(result);
}

// The writer's refusal as the other renderings throw theirs.
Refusal FromEdn(const edn::Refusal& refusal) {
  Refusal converted;
  converted.reason = refusal.reason;
  converted.offset = refusal.offset;
  return converted;
}

// The tool's output: chunks of up to 1 MiB, handed to write() as views on
// one reused buffer; each is valid until write() returns. Should write()
// detach the buffer, the next chunk gets a new one.
class ChunkOutput {
 public:
  static constexpr size_t kChunk = 1 << 20;

  ChunkOutput(Isolate* isolate, Local<Function> write)
      : isolate_(isolate), write_(write) {
    if (NewChunk()) file_ = OpenWriteStream(this, &ChunkOutput::Write);
  }
  ~ChunkOutput() {
    if (file_ != nullptr) std::fclose(file_);
  }
  ChunkOutput(const ChunkOutput&) = delete;
  ChunkOutput& operator=(const ChunkOutput&) = delete;

  FILE* file() const { return file_; }
  bool threw() const { return threw_; }

  // Writes out what is left; false when a write failed.
  bool Close() {
    FILE* file = file_;
    file_ = nullptr;
    return file != nullptr && std::fclose(file) == 0 && Flush();
  }

 private:
  // A buffer over memory of our own, which stays ours (through `store_`)
  // whatever write() does with the buffer.
  bool NewChunk() {
    void* bytes = std::malloc(kChunk);
    if (bytes == nullptr) return false;
    std::shared_ptr<v8::BackingStore> store = ArrayBuffer::NewBackingStore(
        bytes, kChunk, [](void* data, size_t, void*) { std::free(data); },
        nullptr);
    if (store_) std::memcpy(bytes, store_->Data(), used_);
    store_ = store;
    chunk_.Reset(isolate_, ArrayBuffer::New(isolate_, store_));
    return true;
  }

  static ssize_t Write(void* cookie, const char* data, size_t size) {
    ChunkOutput* self = static_cast<ChunkOutput*>(cookie);
    for (size_t left = size; left > 0;) {
      if (self->used_ == kChunk && !self->Flush()) return 0;
      const size_t n =
          left < kChunk - self->used_ ? left : kChunk - self->used_;
      std::memcpy(static_cast<char*>(self->store_->Data()) + self->used_, data,
                  n);
      self->used_ += n;
      data += n;
      left -= n;
    }
    return static_cast<ssize_t>(size);
  }

  bool Flush() {
    if (threw_) return false;
    if (used_ == 0) return true;
    HandleScope scope(isolate_);
    if (chunk_.Get(isolate_)->WasDetached() && !NewChunk()) return false;
    Local<Context> context = isolate_->GetCurrentContext();
    Local<Value> view = v8::Uint8Array::New(chunk_.Get(isolate_), 0, used_);
    used_ = 0;
    if (write_->Call(context, v8::Undefined(isolate_), 1, &view).IsEmpty()) {
      threw_ = true;
      return false;
    }
    return true;
  }

  Isolate* isolate_;
  Local<Function> write_;
  v8::Global<ArrayBuffer> chunk_;
  std::shared_ptr<v8::BackingStore> store_;
  FILE* file_ = nullptr;
  size_t used_ = 0;
  bool threw_ = false;
};

}  // namespace

// Whether a check's refusal is of an item the input ends inside, which more
// input might complete.
bool CutShort(size_t offset, const char* reason, size_t length) {
  return offset == length && std::strcmp(reason, "unexpected end of data") == 0;
}

// A writer's sink over a stdio stream.
class FileSink : public edn::Sink {
 public:
  explicit FileSink(FILE* file) : file_(file) {}
  bool Write(const uint8_t* data, size_t size) override {
    return std::fwrite(data, 1, size, file_) == size;
  }

 private:
  FILE* file_;
};

// The command's diagnostic notation: each item written as soon as it is
// checked, so that on damaged input the good items before it are out.
CborError RenderEdnItems(const uint8_t* data, size_t length, bool pretty,
                         FILE* out, size_t* used, Refusal* refusal) {
  edn::Style style;
  style.pretty = pretty;
  edn::Buffer buffer;
  FileSink sink(out);
  edn::Writer writer(style, &buffer, &sink);
  edn::Refusal refused;
  size_t offset = 0;
  edn::Status status;
  do {
    status = writer.Item(data, length, &offset, &refused);
  } while (status == edn::Status::kOk && offset < length);
  if (used != nullptr && (offset == length ||
                          (status == edn::Status::kRefused &&
                           CutShort(refused.offset, refused.reason, length)))) {
    status = edn::Status::kOk;  // the rest may come with more input
  }
  if (used != nullptr) *used = offset;
  if (!writer.Flush() && status == edn::Status::kOk) {
    status = edn::Status::kStopped;
  }
  switch (status) {
    case edn::Status::kOk:
      return CborNoError;
    case edn::Status::kRefused:
      *refusal = FromEdn(refused);
      return CborErrorIllegalType;  // any refusal: the reason says which
    case edn::Status::kStopped:
      return CborErrorIO;
    case edn::Status::kNoMemory:
      break;
  }
  return CborErrorOutOfMemory;
}

// The command's other renderings (tinycbor's notation, comment, and with a
// null `notation` its JSON), an item at a time: each checked as its
// rendering checks it and then written, so that on damaged input the good
// items before it are out. Where an item ends is the diagnostic writer's
// check's to say (edn::CheckItem), with no nesting bound of its own: the
// rendering's check refuses what it cannot nest.
CborError RenderEachItem(Isolate* isolate, const Notation* notation,
                         bool pretty, const uint8_t* data, size_t length,
                         FILE* out, size_t* used, Refusal* refusal) {
  auto render = [&](const uint8_t* item, size_t size, FILE* to) {
    return notation == nullptr
               ? RenderJson(isolate, item, size, pretty, to, refusal)
               : RenderItems(*notation, item, size, false, to, refusal);
  };
  edn::Array<edn::Level> levels;
  size_t offset = 0;
  if (used != nullptr) *used = 0;
  do {
    if (used != nullptr && offset == length) break;
    size_t end = length;
    edn::Refusal refused;
    const edn::Status walked =
        edn::CheckItem(data, length, offset, SIZE_MAX, &levels, &end, &refused);
    if (walked == edn::Status::kNoMemory) return CborErrorOutOfMemory;
    // Cut short where the input ends: the rest may come with more input.
    if (used != nullptr && walked == edn::Status::kRefused &&
        CutShort(refused.offset, refused.reason, length)) {
      break;
    }
    // A refused item is refused by the rendering's own check, in its words.
    const size_t size = walked == edn::Status::kOk ? end : length;
    CborError error = render(data + offset, size - offset, nullptr);
    if (error == CborNoError && walked != edn::Status::kOk) {
      *refusal = FromEdn(refused);
      return CborErrorIllegalType;
    }
    if (error != CborNoError) {
      refusal->offset += offset;
      return error;
    }
    error = render(data + offset, end - offset, out);
    if (error != CborNoError) return error;
    offset = end;
    if (used != nullptr) *used = offset;
  } while (offset < length);
  return CborNoError;
}

void Diagnose(const FunctionCallbackInfo<Value>& info) {
  RenderToString(info, Notation::kDiagnostic);
}

void Comment(const FunctionCallbackInfo<Value>& info) {
  RenderToString(info, Notation::kComment);
}

void DiagnoseEdn(const FunctionCallbackInfo<Value>& info) {
  const uint8_t* data;
  size_t length;
  if (!GetInputBytes(info, &data, &length)) return;
  Isolate* isolate = info.GetIsolate();
  edn::Style style;
  style.pretty = info[1]->IsTrue();
  // Bounded in bytes, as the other renderings are: text beyond ASCII takes
  // more bytes than the string's units.
  edn::Buffer out;
  out.set_limit(static_cast<size_t>(String::kMaxLength));
  edn::Writer writer(style, &out, nullptr);
  edn::Refusal refusal;
  size_t offset = 0;
  do {
    const edn::Status status = writer.Item(data, length, &offset, &refusal);
    if (status == edn::Status::kRefused) {
      return ThrowRefusal(isolate, nullptr, FromEdn(refusal));
    }
    if (status != edn::Status::kOk) {
      return ThrowRangeError(isolate, out.over_limit()
                                          ? kRenderTooLongMessage
                                          : kRenderOutOfMemoryMessage);
    }
  } while (offset < length);
  Local<String> result;
  const size_t size = out.size();
  if (!RenderingString(isolate, reinterpret_cast<char*>(out.Release()), size,
                       &result)) {
    return ThrowRangeError(isolate, kRenderTooLongMessage);
  }
  info.GetReturnValue().Set(result);
}

void Render(const FunctionCallbackInfo<Value>& info) {
  Isolate* isolate = info.GetIsolate();
  const uint8_t* data;
  size_t length;
  if (!GetInputBytes(info, &data, &length)) return;
  // A kind is a short name: a long string is refused before it is copied.
  if (info.Length() < 3 || info.Length() > 4 || !info[1]->IsString() ||
      info[1].As<String>()->Length() > 16 || !info[2]->IsFunction()) {
    return ThrowTypeError(isolate, kRenderArgumentsMessage);
  }
  // With a fourth argument true, an item cut short at the end of the input
  // is left for more input: render returns the bytes it took.
  const bool partial = info.Length() == 4 && info[3]->IsTrue();
  size_t used = length;
  // The input stays readable whatever write() does to its buffer: holding
  // the backing store keeps it through a detach, but a resizable buffer
  // gives the pages it shrinks from back to the system, so its bytes are
  // copied first.
  std::shared_ptr<v8::BackingStore> input =
      info[0]->IsArrayBuffer()
          ? info[0].As<ArrayBuffer>()->GetBackingStore()
          : info[0].As<v8::ArrayBufferView>()->Buffer()->GetBackingStore();
  std::unique_ptr<uint8_t, decltype(&std::free)> copy(nullptr, &std::free);
  if (input->IsResizableByUserJavaScript()) {
    copy.reset(static_cast<uint8_t*>(std::malloc(length > 0 ? length : 1)));
    if (copy == nullptr) {
      return ThrowRangeError(isolate, kRenderOutOfMemoryMessage);
    }
    if (length > 0) std::memcpy(copy.get(), data, length);
    data = copy.get();
  }
  String::Utf8Value kind(isolate, info[1]);
  Notation notation = Notation::kDiagnostic;
  // The command's JSON is its own walk, not tinycbor's (toJson's), and its
  // diagnostic notation the one that reads back (edn/) unless it asks for
  // tinycbor's.
  bool json = false, edn = false, pretty = false;
  if (std::strcmp(*kind, "diag") == 0) {
    notation = Notation::kDiagnostic;
  } else if (std::strcmp(*kind, "comment") == 0) {
    notation = Notation::kComment;
  } else if (std::strcmp(*kind, "json") == 0 ||
             std::strcmp(*kind, "pretty-json") == 0) {
    json = true;
    pretty = (*kind)[0] == 'p';
  } else if (std::strcmp(*kind, "edn") == 0 ||
             std::strcmp(*kind, "pretty-edn") == 0) {
    edn = true;
    pretty = (*kind)[0] == 'p';
  } else {
    return ThrowTypeError(isolate, kRenderArgumentsMessage);
  }
  ChunkOutput output(isolate, info[2].As<Function>());
  if (output.file() == nullptr) {
    return ThrowRangeError(isolate, kRenderOutOfMemoryMessage);
  }
  Refusal refusal;
  size_t* taken = partial ? &used : nullptr;
  const CborError error =
      edn ? RenderEdnItems(data, length, pretty, output.file(), taken, &refusal)
          : RenderEachItem(isolate, json ? nullptr : &notation, pretty, data,
                           length, output.file(), taken, &refusal);
  // The items before a refused one are written out before the refusal.
  const bool closed = output.Close();
  if (output.threw()) return;  // write()'s exception goes on
  if (error != CborNoError) {
    return ThrowRenderError(isolate, error, refusal, nullptr, false);
  }
  if (!closed) {
    return ThrowRenderError(isolate, CborErrorIO, refusal, nullptr, false);
  }
  if (partial) {
    info.GetReturnValue().Set(static_cast<double>(used));
  }
}

}  // namespace addon
