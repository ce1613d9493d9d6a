// The command's JSON (cbor-native json): every item as JSON, following
// RFC 8949 section 6.1 with the codec's reading of integers, dates and
// bignums. It refuses nothing well-formed, where the codec refuses some:
// text that is not UTF-8, tags around content of the wrong type, repeated
// keys and nesting at any depth all give JSON. Its own walks keep their
// place in explicit stacks, so depth costs memory, not the thread's stack.
#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cbor/float.h"
#include "cbor/head.h"
#include "cbor/utf8.h"
#include "engine/compat.h"
#include "engine/errors.h"
#include "render/growable.h"
#include "render/render.h"
#include "render/text.h"

using v8::Isolate;
using v8::Local;

namespace addon {

namespace {

// The engine's longest bigint is 2^30 bits; longer bignums are written as
// RFC 8949 section 6.1 itself writes them, in base64url.
constexpr size_t kMaxBignumBytes = size_t{1} << 27;
// Output is handed on in pieces of about this size, and long strings are
// converted this many bytes at a time (a multiple of 3, for base64).
constexpr size_t kPiece = 48 * 1024;
// The years RFC 3339 writes: 0000-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
constexpr int64_t kFirstSecond = -62167219200;
constexpr int64_t kEndSecond = 253402300800;

using cbor::Head;

// An open container of a walk.
enum LevelFlags : uint8_t {
  kMap = 1,
  kIndefinite = 2,
  kValueNext = 4,  // a map's key is done, its value comes next
  kWrote = 8,      // an element or pair has been written
  kTag = 16,       // the diagnostic notation's tag: one item, then ")"
};
struct Level {
  uint64_t left;  // elements or pairs to come (definite lengths)
  uint8_t flags;
  uint8_t hint;  // the encoding hint (tag 21, 22, 23) its byte strings take
};

// Walks the item at *pos to its end, checking that it is well-formed, and
// refuses as the other renderings do (their reasons, their offsets);
// CborErrorOutOfMemory when `levels` cannot grow.
CborError WalkItem(const uint8_t* data, size_t length, size_t* pos,
                   Growable<Level>* levels, Refusal* refusal) {
  auto refuse = [&](CborError error, size_t at) {
    *refusal = ParseRefusal(error, data, length, data + at);
    return error;
  };
  levels->clear();
  size_t p = *pos;
  bool tagged = false;  // a tag's head was read: its item comes next
  for (;;) {
    Head h;
    if (!cbor::ReadHead(data + p, data + length, &h)) {
      return refuse(CborErrorUnexpectedEOF, p);
    }
    if (h.info >= 28 && h.info <= 30) return refuse(CborErrorIllegalNumber, p);
    if (h.major == 7 && h.info == 31) {
      if (tagged || levels->empty() ||
          (levels->back().flags & (kIndefinite | kValueNext)) != kIndefinite) {
        return refuse(CborErrorUnexpectedBreak, p);
      }
      p++;
      levels->pop_back();
    } else if (h.info == 31 && (h.major < 2 || h.major == 6)) {
      return refuse(CborErrorIllegalNumber, p);
    } else if (h.major == 6) {
      p += h.size;
      tagged = true;
      continue;
    } else if (h.major == 4 || h.major == 5) {
      p += h.size;
      tagged = false;
      const uint8_t map = h.major == 5 ? kMap : 0;
      if (h.info == 31) {
        if (!levels->push_back(
                {0, static_cast<uint8_t>(map | kIndefinite), 0})) {
          return CborErrorOutOfMemory;
        }
        continue;
      }
      if (h.argument > 0) {
        if (!levels->push_back({h.argument, map, 0}))
          return CborErrorOutOfMemory;
        continue;
      }
    } else if (h.major == 2 || h.major == 3) {
      if (h.info != 31) {
        p += h.size;
        if (h.argument > length - p)
          return refuse(CborErrorUnexpectedEOF, length);
        p += h.argument;
      } else {
        // Definite chunks of the same type, then a break; a chunk's type
        // is checked before its head is read.
        for (p++;;) {
          if (p == length) return refuse(CborErrorUnexpectedEOF, p);
          const uint8_t info = cbor::InfoOf(data[p]);
          if (data[p] == cbor::kBreak) break;
          if (info >= 28 && info <= 30) {
            return refuse(CborErrorIllegalNumber, p);
          }
          if (cbor::MajorOf(data[p]) != h.major || info == 31) {
            return refuse(CborErrorIllegalType, p);
          }
          Head chunk;
          if (!cbor::ReadHead(data + p, data + length, &chunk)) {
            return refuse(CborErrorUnexpectedEOF, p);
          }
          p += chunk.size;
          if (chunk.argument > length - p) {
            return refuse(CborErrorUnexpectedEOF, length);
          }
          p += chunk.argument;
        }
        p++;
      }
    } else {
      if (h.major == 7 && h.info == 24 && h.argument < 32) {
        return refuse(CborErrorIllegalSimpleType, p);
      }
      p += h.size;
    }
    // An item ended at p: so do the definite containers it was the last of.
    tagged = false;
    for (;;) {
      if (levels->empty()) {
        *pos = p;
        return CborNoError;
      }
      Level& level = levels->back();
      // A map's key is half a pair.
      if (level.flags & kMap && (level.flags ^= kValueNext) & kValueNext) break;
      if (level.flags & kIndefinite || --level.left > 0) break;
      levels->pop_back();
    }
  }
}

// The content of a JSON string for text (no quotes): JSON.stringify's
// escapes, UTF-8 as it is, U+FFFD for what is not UTF-8.
void AppendEscaped(Chars* out, const uint8_t* p, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;  // where the run not yet appended starts
  for (size_t i = 0; i < size;) {
    const uint8_t c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      i++;
      continue;
    }
    bool valid = false;
    const size_t n = c < 0x80 ? 1 : cbor::Utf8Part(p + i, size - i, &valid);
    if (valid) {
      i += n;
      continue;
    }
    out->append(reinterpret_cast<const char*>(p + plain), i - plain);
    i += n;
    plain = i;
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (c >= 0x80) {
          out->append("\xef\xbf\xbd");
        } else {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
        }
    }
  }
  out->append(reinterpret_cast<const char*>(p + plain), size - plain);
}

// Lower case in diagnostic notation; upper case under tag 23, as RFC 8949's
// section 3.4.5.2 converts it to JSON.
void AppendHex(Chars* out, const uint8_t* p, size_t size, bool upper = false) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (size_t i = 0; i < size; i++) {
    out->push_back(hex[p[i] >> 4]);
    out->push_back(hex[p[i] & 15]);
  }
}

// Base64 (RFC 4648) over bytes that may come in several pieces: up to two
// bytes wait for the next piece. base64url has no padding.
class Base64 {
 public:
  explicit Base64(bool url) : url_(url) {}

  void Add(Chars* out, const uint8_t* p, size_t size) {
    size_t i = 0;
    while (waiting_ > 0 && waiting_ < 3 && i < size)
      bytes_[waiting_++] = p[i++];
    if (waiting_ == 3) {
      Group(out, bytes_, 3);
      waiting_ = 0;
    }
    for (; i + 3 <= size; i += 3) Group(out, p + i, 3);
    while (i < size) bytes_[waiting_++] = p[i++];
  }

  void Finish(Chars* out) {
    if (waiting_ > 0) Group(out, bytes_, waiting_);
    waiting_ = 0;
  }

 private:
  // Three bytes as four characters; fewer as two or three, then padding.
  void Group(Chars* out, const uint8_t* p, size_t n) {
    static constexpr char kUrl[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    static constexpr char kPlain[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* alphabet = url_ ? kUrl : kPlain;
    const uint32_t bits = uint32_t{p[0]} << 16 |
                          (n > 1 ? uint32_t{p[1]} << 8 : 0) |
                          (n > 2 ? uint32_t{p[2]} : 0);
    for (size_t k = 0; k < 4; k++) {
      if (k <= n) {
        out->push_back(alphabet[(bits >> (18 - 6 * k)) & 63]);
      } else if (!url_) {
        out->push_back('=');
      }
    }
  }

  bool url_;
  uint8_t bytes_[3] = {0, 0, 0};  // waiting for the next piece
  size_t waiting_ = 0;
};

void AppendUnsigned(Chars* out, uint64_t value) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out->append(digits, static_cast<size_t>(end - digits));
}

// -1 - value, which for the largest value is -2^64.
void AppendNegative(Chars* out, uint64_t value) {
  if (value == UINT64_MAX) {
    out->append("-18446744073709551616");
  } else {
    out->push_back('-');
    AppendUnsigned(out, value + 1);
  }
}

bool IsNumber(const Head& h) {
  return h.major < 2 || (h.major == 7 && h.info >= 25 && h.info <= 27);
}

// RFC 3339 UTC text, in quotes, of `seconds` since the epoch and the digits
// of a fraction of a second.
void AppendDate(Chars* out, int64_t seconds, std::string_view fraction) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) rest += 86400, days--;
  // The civil date of a day count (proleptic Gregorian), after Howard
  // Hinnant's days-to-civil.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t dayOfEra = z - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear =
      dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shifted = (5 * dayOfYear + 2) / 153;  // March is 0
  const int day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  const int month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
  const int year = static_cast<int>(yearOfEra + era * 400 + (month <= 2));
  char text[32];
  const int n = std::snprintf(
      text, sizeof text, "\"%04d-%02d-%02dT%02d:%02d:%02d", year, month, day,
      static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
      static_cast<int>(rest % 60));
  out->append(text, static_cast<size_t>(n));
  if (!fraction.empty()) {
    out->push_back('.');
    out->append(fraction);
  }
  out->append("Z\"");
}

// A tag 1 time as a date, when the number lies within RFC 3339's years; a
// fraction of a second keeps the digits the number has (the shortest that
// read back as the same double).
bool AppendEpochDate(Chars* out, const Head& number) {
  if (number.major == 0) {
    if (number.argument >= static_cast<uint64_t>(kEndSecond)) return false;
    AppendDate(out, static_cast<int64_t>(number.argument), {});
    return true;
  }
  if (number.major == 1) {
    if (number.argument >= static_cast<uint64_t>(-kFirstSecond)) return false;
    AppendDate(out, -1 - static_cast<int64_t>(number.argument), {});
    return true;
  }
  const double value = cbor::FloatValue(number.info, number.argument);
  if (!(value >= kFirstSecond && value < kEndSecond)) return false;
  // The shortest digits, fixed: the smallest double needs some 330.
  char text[400];
  char* end = std::to_chars(text, text + sizeof text, std::fabs(value),
                            std::chars_format::fixed)
                  .ptr;
  char* point = std::find(text, end, '.');
  int64_t seconds = 0;
  for (char* c = text; c < point; c++) seconds = seconds * 10 + (*c - '0');
  char* fraction = point == end ? end : point + 1;
  if (value < 0 && fraction != end) {
    // Before the epoch: the second before, and 1 - the fraction, digit by
    // digit (the last digit is never 0).
    seconds++;
    for (char* c = fraction; c < end; c++) {
      *c = static_cast<char>('0' + ('9' - *c));
    }
    end[-1]++;
  }
  AppendDate(out, value < 0 ? -seconds : seconds,
             std::string_view(fraction, static_cast<size_t>(end - fraction)));
  return true;
}

// SipHash-1-3 (Aumasson and Bernstein) of a key's text, under a key drawn
// afresh for each rendering: keys that collide in a map's table cannot be
// chosen without it, so every map takes time in proportion to its pairs,
// whatever its keys. (Words are read in the machine's byte order: the hash
// only has to be unpredictable, not the same everywhere.)
class KeyHash {
 public:
  KeyHash() {
    uint64_t key[2];
    if (getrandom(key, sizeof key, GRND_NONBLOCK) != sizeof key) {
      // The system has no entropy yet: the clock and an address then.
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      key[0] = static_cast<uint64_t>(now.tv_sec) << 32 ^
               static_cast<uint64_t>(now.tv_nsec);
      key[1] = reinterpret_cast<uintptr_t>(this) ^ key[0] << 17;
    }
    k0_ = key[0];
    k1_ = key[1];
  }

  uint64_t operator()(const Chars& text) const {
    const char* p = text.data();
    const size_t n = text.size();
    uint64_t v0 = k0_ ^ 0x736f6d6570736575, v1 = k1_ ^ 0x646f72616e646f6d;
    uint64_t v2 = k0_ ^ 0x6c7967656e657261, v3 = k1_ ^ 0x7465646279746573;
    auto round = [&] {
      v0 += v1, v1 = Rotate(v1, 13), v1 ^= v0, v0 = Rotate(v0, 32);
      v2 += v3, v3 = Rotate(v3, 16), v3 ^= v2;
      v0 += v3, v3 = Rotate(v3, 21), v3 ^= v0;
      v2 += v1, v1 = Rotate(v1, 17), v1 ^= v2, v2 = Rotate(v2, 32);
    };
    const size_t whole = n & ~size_t{7};
    for (size_t i = 0; i < whole; i += 8) {
      uint64_t m;
      std::memcpy(&m, p + i, sizeof m);
      v3 ^= m;
      round();
      v0 ^= m;
    }
    uint64_t last = static_cast<uint64_t>(n) << 56;
    for (size_t i = whole; i < n; i++) {
      last |= uint64_t{static_cast<uint8_t>(p[i])} << (8 * (i - whole));
    }
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round(), round(), round();
    return v0 ^ v1 ^ v2 ^ v3;
  }

 private:
  static uint64_t Rotate(uint64_t x, int bits) {
    return x << bits | x >> (64 - bits);
  }
  uint64_t k0_, k1_;
};

// Writes one item after another as JSON text, trusting them to be
// well-formed (WalkItem has checked them). What it holds grows with the
// input but never throws: when memory runs out it stops, writes nothing
// more, and reports CborErrorOutOfMemory.
class JsonWriter {
 public:
  JsonWriter(Isolate* isolate, const uint8_t* data, size_t length, bool pretty,
             FILE* out)
      : isolate_(isolate),
        data_(data),
        length_(length),
        pretty_(pretty),
        out_(out),
        offsetBits_(64 - __builtin_clzll(length | 1)),
        buffer_(&outOfMemory_),
        levels_(&outOfMemory_),
        keys_(&outOfMemory_),
        key_(&outOfMemory_),
        other_(&outOfMemory_),
        notation_(&outOfMemory_),
        joined_(&outOfMemory_),
        number_(&outOfMemory_),
        words_(&outOfMemory_),
        scratch_(&outOfMemory_) {}
  ~JsonWriter() {
    for (size_t i = 0; i < keys_.size(); i++) std::free(keys_[i].table);
  }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // Writes the item at *pos and a newline, and moves *pos past it; false
  // when the output or memory failed (see status()).
  bool Item(size_t* pos);
  // Writes out what is left; false when the output or memory failed.
  bool Finish() { return Flush(); }
  CborError status() const { return status_; }

 private:
  // The keys a map being written has had, to find repeated ones: the first
  // inline, from the second on all in an open-addressing table. A slot holds
  // a key's offset + 1 (0 is a free slot) in its low offsetBits_ bits, and
  // the low bits of its hash above them. Those place the key in any table
  // an input shorter than 4 GiB can need (a map of it has fewer than 2^(b-1)
  // keys, b = offsetBits_, so a table never passes 2^b slots), so a table
  // grows without making its keys again; they also spare most comparisons,
  // for which a key's text is made again from its offset.
  struct Keys {
    uint64_t hash;
    size_t offset;
    size_t count;
    uint64_t* table;  // malloc'd: `allocated` slots, the first `size` in use
    size_t size;
    size_t allocated;
  };

  // False once the output or memory has failed: the walk stops there.
  bool Ok() {
    if (outOfMemory_ && status_ == CborNoError) status_ = CborErrorOutOfMemory;
    return status_ == CborNoError;
  }
  bool Flush() {
    if (Ok() && !buffer_.empty() &&
        std::fwrite(buffer_.data(), 1, buffer_.size(), out_) !=
            buffer_.size()) {
      status_ = CborErrorIO;
    }
    buffer_.clear();
    return Ok();
  }
  void MaybeFlush() {
    if (buffer_.size() >= kPiece) Flush();
  }
  // Text that may be long (a key, a bignum's digits): written as it is, not
  // copied into the buffer, beyond a piece's size.
  void Put(const Chars& text) {
    if (text.size() < kPiece) {
      buffer_.append(text.data(), text.size());
    } else if (Flush() &&
               std::fwrite(text.data(), 1, text.size(), out_) != text.size()) {
      status_ = CborErrorIO;
    }
  }

  // The head at `at`, which WalkItem has checked is all there.
  Head HeadAt(size_t at) const {
    Head h{};
    cbor::ReadHead(data_ + at, data_ + length_, &h);
    return h;
  }
  // Calls each(bytes, size) for the content of the string at p, one chunk
  // at a time; returns the string's end.
  template <typename Each>
  size_t Chunks(size_t p, Each each) const {
    const Head h = HeadAt(p);
    if (h.info != 31) {
      each(data_ + p + h.size, static_cast<size_t>(h.argument));
      return p + h.size + h.argument;
    }
    for (p++; data_[p] != cbor::kBreak;) {
      const Head chunk = HeadAt(p);
      each(data_ + p + chunk.size, static_cast<size_t>(chunk.argument));
      p += chunk.size + chunk.argument;
    }
    return p + 1;
  }

  // Before an element or a key: the comma, and in pretty output the line.
  void Separate() {
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (level.flags & kValueNext) return;
    if (level.flags & kWrote) buffer_.push_back(',');
    level.flags |= kWrote;
    if (pretty_) {
      buffer_.push_back('\n');
      buffer_.append(Indent(levels_.size()), ' ');
    }
  }
  // Opens the container of head h; when there is no memory for it, nothing
  // is opened and the walk stops at its next check.
  void Open(const Head& h, uint8_t hint) {
    const bool map = h.major == 5;
    buffer_.push_back(map ? '{' : '[');
    if (h.info != 31 && h.argument == 0) {
      buffer_.push_back(map ? '}' : ']');
      return;
    }
    if (map && maps_ == keys_.size() && !keys_.push_back(Keys())) return;
    const uint8_t flags = (map ? kMap : 0) | (h.info == 31 ? kIndefinite : 0);
    // A map counts its pairs here: keys are written apart from the walk.
    if (!levels_.push_back({h.argument, flags, hint}) || !map) return;
    Keys& keys = keys_[maps_++];
    keys.count = 0;
    keys.size = 0;
    // A large map's table is not kept for the small ones after it.
    if (keys.allocated > 4096) {
      std::free(keys.table);
      keys.table = nullptr;
      keys.allocated = 0;
    }
  }
  void Close() {
    const Level& level = levels_.back();
    const bool map = level.flags & kMap;
    if (pretty_ && (level.flags & kWrote)) {
      buffer_.push_back('\n');
      buffer_.append(Indent(levels_.size() - 1), ' ');
    }
    buffer_.push_back(map ? '}' : ']');
    if (map) maps_--;
    levels_.pop_back();
    MaybeFlush();
  }
  // An item ended: so do the definite containers it was the last of. True
  // when the top item is done.
  bool Ended() {
    for (;;) {
      if (levels_.empty()) return true;
      Level& level = levels_.back();
      if (level.flags & kMap) level.flags ^= kValueNext;
      if (level.flags & kIndefinite || --level.left > 0) return false;
      Close();
    }
  }

  size_t Text(size_t p);
  size_t Bytes(size_t p, uint8_t hint);
  size_t Bignum(size_t p, bool negative, bool* digits);
  size_t Key(size_t p, Chars* out);
  size_t Diagnostic(size_t p, Chars* out);
  bool Repeated(const Chars& key, size_t offset);
  bool SameKey(size_t offset, const Chars& key);
  bool Resize(Keys* keys, size_t size);
  // A slot of the table: a key's offset and the low bits of its hash.
  uint64_t Slot(uint64_t hash, size_t offset) const {
    return hash << offsetBits_ | (offset + 1);
  }

  Isolate* isolate_;
  const uint8_t* data_;
  size_t length_;
  bool pretty_;
  FILE* out_;
  const int offsetBits_;  // of a slot: enough for any offset + 1
  CborError status_ = CborNoError;
  bool outOfMemory_ = false;  // set by any of the storage below
  KeyHash hash_;
  Chars buffer_;  // output not yet written: about kPiece at most
  Growable<Level> levels_;
  Growable<Keys> keys_;  // one per map in levels_, in order, and kept after
  size_t maps_ = 0;      // open maps: those of keys_ in use
  // Scratch: keys, the notation of one, a bignum's bytes and its text and
  // words, the levels of a skip or a notation.
  Chars key_, other_, notation_, joined_, number_;
  Growable<uint64_t> words_;
  Growable<Level> scratch_;
};

bool JsonWriter::Item(size_t* pos) {
  size_t p = *pos;
  uint8_t hint = 0;  // of the tags before the item
  for (;;) {
    // Every step writes a bounded amount (a key or a bignum is written
    // apart), so the buffer stays near a piece however the input nests.
    if (!Ok()) return false;
    MaybeFlush();
    if (!levels_.empty()) {
      Level& level = levels_.back();
      if (data_[p] == cbor::kBreak) {
        p++;
        Close();
        if (Ended()) break;
        continue;
      }
      if ((level.flags & (kMap | kValueNext)) == kMap) {
        // A key: written unless the map had it already, when its pair is
        // passed over, so the first of them counts as the codec's decode does.
        const size_t end = Key(p, &key_);
        if (Repeated(key_, p)) {
          Refusal unused;
          p = end;
          WalkItem(data_, length_, &p, &scratch_, &unused);
          level.flags |= kValueNext;
        } else {
          Separate();
          Put(key_);
          buffer_.append(pretty_ ? ": " : ":");
          level.flags |= kValueNext;
          p = end;
          continue;
        }
        if (Ended()) break;
        continue;
      }
    }
    const Head h = HeadAt(p);
    if (h.major == 6) {
      const size_t content = p + h.size;
      const Head c = HeadAt(content);
      if (h.argument >= 21 && h.argument <= 23) {
        hint = static_cast<uint8_t>(h.argument);
      } else if (h.argument == 1 && IsNumber(c)) {
        key_.clear();
        if (AppendEpochDate(&key_, c)) {
          Separate();
          buffer_.append(key_.data(), key_.size());
          p = content + c.size;
          if (Ended()) break;
          continue;
        }
      } else if ((h.argument == 2 || h.argument == 3) && c.major == 2) {
        Separate();
        bool digits;
        p = Bignum(content, h.argument == 3, &digits);
        if (!digits) buffer_.push_back('"');
        Put(number_);
        if (!digits) buffer_.push_back('"');
        if (Ended()) break;
        continue;
      }
      p = content;  // any other tag: its content
      continue;
    }
    if (hint == 0 && !levels_.empty()) hint = levels_.back().hint;
    Separate();
    switch (h.major) {
      case 0:
        AppendUnsigned(&buffer_, h.argument);
        p += h.size;
        break;
      case 1:
        AppendNegative(&buffer_, h.argument);
        p += h.size;
        break;
      case 2:
        p = Bytes(p, hint);
        break;
      case 3:
        p = Text(p);
        break;
      case 4:
      case 5: {
        const size_t before = levels_.size();
        Open(h, hint);
        p += h.size;
        hint = 0;
        if (levels_.size() > before) continue;
        break;
      }
      default:
        if (h.info >= 25 && h.info <= 27) {
          const double value = cbor::FloatValue(h.info, h.argument);
          char number[kNumberChars];
          if (std::isfinite(value)) {
            buffer_.append(number, NumberChars(value, number));
          } else {
            buffer_.append("null");
          }
        } else if (h.info == 20 || h.info == 21) {
          buffer_.append(h.info == 20 ? "false" : "true");
        } else {
          buffer_.append("null");  // null, undefined, other simple values
        }
        p += h.size;
    }
    hint = 0;
    if (Ended()) break;
  }
  buffer_.push_back('\n');
  MaybeFlush();
  *pos = p;
  return Ok();
}

size_t JsonWriter::Text(size_t p) {
  buffer_.push_back('"');
  const size_t end = Chunks(p, [this](const uint8_t* bytes, size_t size) {
    while (size > 0) {
      // Cut before a byte that starts a character (or is no part of one),
      // so that no character is split.
      size_t n = size;
      if (n > kPiece) {
        n = kPiece;
        for (size_t k = 0; k < 3 && (bytes[n] & 0xc0) == 0x80; k++) n--;
      }
      AppendEscaped(&buffer_, bytes, n);
      MaybeFlush();
      bytes += n;
      size -= n;
    }
  });
  buffer_.push_back('"');
  return end;
}

// base64url without padding; under tag 22 base64, under tag 23 hex in upper
// case.
size_t JsonWriter::Bytes(size_t p, uint8_t hint) {
  buffer_.push_back('"');
  Base64 base64(hint != 22);
  const size_t end = Chunks(p, [&](const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; i += kPiece) {
      const size_t n = size - i < kPiece ? size - i : kPiece;
      if (hint == 23) {
        AppendHex(&buffer_, bytes + i, n, true);
      } else {
        base64.Add(&buffer_, bytes + i, n);
      }
      MaybeFlush();
    }
  });
  base64.Finish(&buffer_);
  buffer_.push_back('"');
  return end;
}

// The digits of a bignum in number_: n for tag 2, -1 - n for tag 3, n the
// big-endian bytes of the byte string at p; or, beyond the engine's longest
// bigint (*digits false), base64url as RFC 8949 writes every bignum, after
// "~" for tag 3. Returns the string's end.
size_t JsonWriter::Bignum(size_t p, bool negative, bool* digits) {
  number_.clear();
  *digits = true;
  // A definite string is read in place, chunks are joined.
  const Head h = HeadAt(p);
  const uint8_t* content = data_ + p + h.size;
  size_t length = h.argument;
  size_t end = p + h.size + h.argument;
  if (h.info == 31) {
    joined_.clear();
    end = Chunks(p, [this](const uint8_t* bytes, size_t size) {
      joined_.append(reinterpret_cast<const char*>(bytes), size);
    });
    content = reinterpret_cast<const uint8_t*>(joined_.data());
    length = joined_.size();
  }
  const uint8_t* bytes = content;
  size_t size = length;
  while (size > 0 && bytes[0] == 0) bytes++, size--;
  if (size <= 8) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; i++) value = value << 8 | bytes[i];
    if (negative) {
      AppendNegative(&number_, value);
    } else {
      AppendUnsigned(&number_, value);
    }
    return end;
  }
  if (size <= kMaxBignumBytes) {
    // The engine's bigint writes the digits: its division is better than
    // quadratic, which matters from some kilobytes on.
    words_.clear();
    if (!words_.append(size / 8 + 1, 0)) return end;
    uint64_t* words = words_.data();
    for (size_t i = 0; i < size; i++) {
      words[i / 8] |= uint64_t{bytes[size - 1 - i]} << (8 * (i % 8));
    }
    if (negative) {
      for (size_t i = 0; i < words_.size(); i++) {
        if (++words[i] != 0) break;
      }
    }
    v8::HandleScope scope(isolate_);
    v8::TryCatch failed(isolate_);
    Local<v8::Context> context = isolate_->GetCurrentContext();
    Local<v8::BigInt> big;
    Local<v8::String> text;
    if (v8::BigInt::NewFromWords(context, negative ? 1 : 0,
                                 static_cast<int>(words_.size()), words)
            .ToLocal(&big) &&
        big->ToString(context).ToLocal(&text)) {
      // Digits and a sign, one byte each, into storage of our own.
      const uint32_t n = static_cast<uint32_t>(text->Length());
      char* digits = number_.Extend(n);
      if (digits != nullptr) {
        compat::WriteOneByte(isolate_, text, reinterpret_cast<uint8_t*>(digits),
                             n);
      }
      return end;
    }
  }
  *digits = false;
  if (negative) number_.push_back('~');
  Base64 base64(true);
  base64.Add(&number_, content, length);
  base64.Finish(&number_);
  return end;
}

// A map key as a JSON string, quoted: text as it is, an integer (a bignum
// too) as its digits, anything else as its diagnostic notation.
size_t JsonWriter::Key(size_t p, Chars* out) {
  out->clear();
  out->push_back('"');
  const Head h = HeadAt(p);
  size_t end;
  if (h.major == 3) {
    end = Chunks(p, [out](const uint8_t* bytes, size_t size) {
      AppendEscaped(out, bytes, size);
    });
  } else if (h.major == 0) {
    AppendUnsigned(out, h.argument);
    end = p + h.size;
  } else if (h.major == 1) {
    AppendNegative(out, h.argument);
    end = p + h.size;
  } else if (h.major == 6 && (h.argument == 2 || h.argument == 3) &&
             HeadAt(p + h.size).major == 2) {
    bool digits;
    end = Bignum(p + h.size, h.argument == 3, &digits);
    out->append(number_.data(), number_.size());
  } else {
    notation_.clear();
    end = Diagnostic(p, &notation_);
    AppendEscaped(out, reinterpret_cast<const uint8_t*>(notation_.data()),
                  notation_.size());
  }
  out->push_back('"');
  return end;
}

// RFC 8949 diagnostic notation of the item at p: 1, -1, 1.5, 1.0, NaN,
// h'0102', "text" (escaped as JSON), [1, 2], {1: 2}, [_ 1], (_ h'01'),
// 32("x"), simple(16), undefined. Returns its end, or where it stopped
// without memory for its levels.
size_t JsonWriter::Diagnostic(size_t p, Chars* out) {
  Growable<Level>& levels = scratch_;
  levels.clear();
  for (;;) {
    if (!levels.empty()) {
      Level& level = levels.back();
      if (data_[p] == cbor::kBreak) {
        p++;
        out->push_back(level.flags & kMap ? '}' : ']');
        levels.pop_back();
        goto ended;
      }
      if (level.flags & kValueNext) {
        out->append(": ");
      } else if (level.flags & kWrote) {
        out->append(", ");
      }
      level.flags |= kWrote;
    }
    {
      const Head h = HeadAt(p);
      switch (h.major) {
        case 0:
          AppendUnsigned(out, h.argument);
          p += h.size;
          break;
        case 1:
          AppendNegative(out, h.argument);
          p += h.size;
          break;
        case 2:
        case 3: {
          const bool text = h.major == 3;
          if (h.info == 31) out->append("(_ ");
          bool first = true;
          p = Chunks(p, [&](const uint8_t* bytes, size_t size) {
            if (!first) out->append(", ");
            first = false;
            out->append(text ? "\"" : "h'");
            if (text) {
              AppendEscaped(out, bytes, size);
            } else {
              AppendHex(out, bytes, size);
            }
            out->push_back(text ? '"' : '\'');
          });
          if (h.info == 31) {
            if (first) {
              out->truncate(out->size() - 3);
              out->append(text ? "\"\"_" : "''_");
            } else {
              out->push_back(')');
            }
          }
          break;
        }
        case 4:
        case 5: {
          const bool map = h.major == 5;
          out->append(map ? "{" : "[");
          p += h.size;
          if (h.info == 31) {
            out->append("_ ");
            if (!levels.push_back(
                    {0, static_cast<uint8_t>((map ? kMap : 0) | kIndefinite),
                     0})) {
              return p;
            }
            continue;
          }
          if (h.argument > 0) {
            if (!levels.push_back(
                    {h.argument, static_cast<uint8_t>(map ? kMap : 0), 0})) {
              return p;
            }
            continue;
          }
          out->push_back(map ? '}' : ']');
          break;
        }
        case 6:
          AppendUnsigned(out, h.argument);
          out->push_back('(');
          p += h.size;
          if (!levels.push_back({1, kTag, 0})) return p;
          continue;
        default:
          p += h.size;
          if (h.info >= 25 && h.info <= 27) {
            char text[kNumberChars];
            const std::string_view number(
                text, NumberChars(cbor::FloatValue(h.info, h.argument), text));
            out->append(number);
            if (number.find_first_of(".eNI") == std::string_view::npos) {
              out->append(".0");
            }
          } else if (h.info >= 20 && h.info <= 23) {
            static constexpr const char* kNames[] = {"false", "true", "null",
                                                     "undefined"};
            out->append(kNames[h.info - 20]);
          } else {
            out->append("simple(");
            AppendUnsigned(out, h.argument);
            out->push_back(')');
          }
      }
    }
  ended:
    for (;;) {
      if (levels.empty()) return p;
      Level& level = levels.back();
      if (level.flags & kTag) {
        out->push_back(')');
        levels.pop_back();
        continue;
      }
      if (level.flags & kMap && (level.flags ^= kValueNext) & kValueNext) break;
      if (level.flags & kIndefinite || --level.left > 0) break;
      out->push_back(level.flags & kMap ? '}' : ']');
      levels.pop_back();
    }
  }
}

// Whether the map has had the key (the JSON text of the key at `offset`)
// already; if not, it has now. On a failure (no memory) the key counts as
// new and the walk stops at its next check.
bool JsonWriter::Repeated(const Chars& key, size_t offset) {
  Keys& keys = keys_[maps_ - 1];
  const uint64_t hash = hash_(key);
  if (keys.count == 0) {
    keys.hash = hash;
    keys.offset = offset;
    keys.count = 1;
    return false;
  }
  if (keys.count == 1) {
    // The table is made for a second key, not for the first again.
    if (hash == keys.hash && SameKey(keys.offset, key)) return true;
    if (!Resize(&keys, 16)) return false;
  } else {
    const uint64_t bits = Slot(hash, 0) >> offsetBits_;
    const size_t mask = keys.size - 1;
    for (size_t i = hash & mask; keys.table[i] != 0; i = (i + 1) & mask) {
      const uint64_t slot = keys.table[i];
      if (slot >> offsetBits_ == bits &&
          SameKey((slot & ((uint64_t{1} << offsetBits_) - 1)) - 1, key)) {
        return true;
      }
    }
    // At most three quarters full, so that a probe soon meets a free slot.
    if (4 * (keys.count + 1) > 3 * keys.size && !Resize(&keys, 2 * keys.size)) {
      return false;
    }
  }
  const size_t mask = keys.size - 1;
  size_t i = hash & mask;
  while (keys.table[i] != 0) i = (i + 1) & mask;
  keys.table[i] = Slot(hash, offset);
  keys.count++;
  return false;
}

bool JsonWriter::SameKey(size_t offset, const Chars& key) {
  Key(offset, &other_);
  return other_.size() == key.size() &&
         std::memcmp(other_.data(), key.data(), key.size()) == 0;
}

// Gives the map a table of `size` slots (a power of two) holding the keys
// it has had: the first, when it has no table yet, or those of its table.
bool JsonWriter::Resize(Keys* keys, size_t size) {
  uint64_t* old = keys->size > 0 ? keys->table : nullptr;
  uint64_t* table = keys->table;
  if (old != nullptr || keys->allocated < size) {
    table = static_cast<uint64_t*>(std::calloc(size, sizeof(uint64_t)));
    if (table == nullptr) {
      outOfMemory_ = true;
      return false;
    }
  } else {
    std::memset(table, 0, size * sizeof(uint64_t));
  }
  // A slot keeps the hash's low 64 - offsetBits_ bits: they place it in any
  // table of up to 2^(64 - offsetBits_) slots. Only a larger one (of an
  // input of 4 GiB or more) needs the whole hash, from the key made again.
  const bool placed = size <= uint64_t{1} << (64 - offsetBits_);
  auto place = [&](uint64_t slot) {
    uint64_t hash = slot >> offsetBits_;
    if (!placed) {
      Key((slot & ((uint64_t{1} << offsetBits_) - 1)) - 1, &other_);
      hash = hash_(other_);
    }
    size_t i = hash & (size - 1);
    while (table[i] != 0) i = (i + 1) & (size - 1);
    table[i] = slot;
  };
  if (old == nullptr) {
    place(Slot(keys->hash, keys->offset));
  } else {
    for (size_t i = 0; i < keys->size; i++) {
      if (old[i] != 0) place(old[i]);
    }
  }
  if (table != keys->table) {
    std::free(keys->table);
    keys->table = table;
    keys->allocated = size;
  }
  keys->size = size;
  return true;
}

}  // namespace

CborError RenderJson(Isolate* isolate, const uint8_t* data, size_t length,
                     bool pretty, FILE* out, Refusal* refusal) {
  if (out == nullptr) {
    bool outOfMemory = false;
    Growable<Level> levels(&outOfMemory);
    size_t pos = 0;
    do {
      const CborError error = WalkItem(data, length, &pos, &levels, refusal);
      if (error != CborNoError) return error;
    } while (pos < length);
    return CborNoError;
  }
  JsonWriter writer(isolate, data, length, pretty, out);
  for (size_t pos = 0; pos < length;) {
    if (!writer.Item(&pos)) return writer.status();
  }
  writer.Finish();
  return writer.status();
}

}  // namespace addon
