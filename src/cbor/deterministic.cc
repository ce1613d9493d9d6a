/*
 * Two recursive walks over one encoded item, each returning the position past it, or null to
 * refuse it. Check only reads, and stops at the first head, float or key that breaks the form.
 * Append rewrites the item, holding content back in temporaries where its length, count or order
 * is known only at the end. Both count depth from 0 at the outermost item and order keys with
 * Before. The public functions also require the walk to finish exactly at `end`, so trailing bytes
 * are refused.
 */
#include "cbor/deterministic.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "cbor/float.h"
#include "cbor/head.h"

namespace cbor {

namespace {

// Bytewise, a shorter key before every longer one it begins.
bool Before(const uint8_t* a, size_t aSize, const uint8_t* b, size_t bSize) {
  const int order = std::memcmp(a, b, std::min(aSize, bSize));
  return order != 0 ? order < 0 : aSize < bSize;
}

size_t Left(const uint8_t* at, const uint8_t* end) {
  return static_cast<size_t>(end - at);
}

// One past the item at `at` when it is well-formed and deterministic, else
// null.
const uint8_t* Check(const uint8_t* at, const uint8_t* end, unsigned depth) {
  Head head;
  // Indefinite lengths and reserved additional information are not read.
  if (depth > kMaxDeterministicDepth || !ReadDefiniteHead(at, end, &head)) {
    return nullptr;
  }
  // Major type 7 is exempt because a float's argument is a bit pattern: 0.0 as f9 00 00 has
  // argument 0 yet needs all three bytes. Elsewhere 18 05 fails, as 5 fits in one byte.
  if (head.major != kSimple && head.size != HeadLength(head.argument)) {
    return nullptr;
  }
  at += head.size;
  switch (head.major) {
    case kBytes:
    case kText:
      // Compared with the bytes left, not by advancing `at` first, which a huge length could carry
      // past the buffer.
      return head.argument <= Left(at, end) ? at + head.argument : nullptr;
    case kArray:
      for (uint64_t i = 0; i < head.argument && at != nullptr; i++) {
        at = Check(at, end, depth + 1);
      }
      return at;
    case kMap: {
      const uint8_t* last = nullptr;
      size_t lastSize = 0;
      for (uint64_t i = 0; i < head.argument; i++) {
        const uint8_t* key = at;
        if ((at = Check(at, end, depth + 1)) == nullptr) return nullptr;
        const size_t keySize = static_cast<size_t>(at - key);
        // Strictly ascending, so a repeated key fails too. The raw bytes can be compared because
        // Check has just accepted the key as deterministic.
        if (last != nullptr && !Before(last, lastSize, key, keySize)) {
          return nullptr;
        }
        last = key;
        lastSize = keySize;
        if ((at = Check(at, end, depth + 1)) == nullptr) return nullptr;
      }
      return at;
    }
    case kTag:
      return Check(at, end, depth + 1);
    case kSimple:
      if (head.info >= kArgument16) {
        return IsShortestFloat(head.info, head.argument) ? at : nullptr;
      }
      return head.info == kArgument8 && head.argument < 32 ? nullptr : at;
    default:
      return at;
  }
}

void AppendHead(std::string* out, Major major, uint64_t argument) {
  uint8_t head[kMaxHead];
  const uint8_t* end = PutHead(head, major, argument);
  out->append(reinterpret_cast<const char*>(head),
              static_cast<size_t>(end - head));
}

// The narrowest float that holds the value of the float head with additional
// information `info` and argument `bits` exactly. A NaN narrows while the
// bits the narrower width lacks are zero, keeping its payload, as
// IsShortestFloat has it.
void AppendFloat(std::string* out, uint8_t info, uint64_t bits) {
  uint8_t head[kMaxHead];
  const double value = FloatValue(info, bits);
  // NaNs skip PutFloat, which writes each of them as 7e00 and would lose the payload.
  if (!std::isnan(value)) {
    const uint8_t* end = PutFloat(head, value);
    out->append(reinterpret_cast<const char*>(head),
                static_cast<size_t>(end - head));
    return;
  }
  // Both steps can apply in turn: 7ff8000000000000 becomes 7fc00000, then 7e00. Only zero bits are
  // dropped, so the fraction stays nonzero and the result cannot turn into an infinity.
  if (info == kArgument64 && (bits & 0x1fffffff) == 0) {
    info = kArgument32;
    bits = (bits >> 63) << 31 | 0x7f800000 | (bits & 0xfffffffffffff) >> 29;
  }
  if (info == kArgument32 && (bits & 0x1fff) == 0) {
    info = kArgument16;
    bits = (bits >> 31 & 1) << 15 | 0x7c00 | (bits & 0x7fffff) >> 13;
  }
  // info is 25, 26 or 27 here: two, four or eight bytes of argument.
  const size_t size = info == kArgument16 ? 2 : info == kArgument32 ? 4 : 8;
  head[0] = Initial(kSimple, info);
  for (size_t i = 0; i < size; i++) {
    // Most significant byte first: four bytes are shifted by 24, 16, 8 and 0.
    head[1 + i] = static_cast<uint8_t>(bits >> (8 * (size - 1 - i)));
  }
  out->append(reinterpret_cast<const char*>(head), 1 + size);
}

// At a container's next item: true at its break, which it steps past.
bool AtBreak(const uint8_t** at) {
  // Reads a byte unconditionally, so callers rule out `at == end` first.
  if (**at != kBreak) return false;
  ++*at;
  return true;
}

const uint8_t* Append(const uint8_t* at, const uint8_t* end, unsigned depth,
                      std::string* out) {
  Head head;
  if (depth > kMaxDeterministicDepth || !ReadHead(at, end, &head) ||
      (head.info > kArgument64 && head.info < kIndefinite)) {
    return nullptr;
  }
  at += head.size;
  const Major major = static_cast<Major>(head.major);
  const bool indefinite = head.info == kIndefinite;
  switch (major) {
    case kBytes:
    case kText: {
      if (!indefinite) {
        if (head.argument > Left(at, end)) return nullptr;
        AppendHead(out, major, head.argument);
        out->append(reinterpret_cast<const char*>(at), head.argument);
        return at + head.argument;
      }
      // Chunks, each a definite string of the same type, then the break.
      std::string joined;
      // The chunks are gathered first because the head needs their total length; 5f 41 01 41 02 ff
      // becomes 42 01 02, and 5f ff becomes 40.
      for (;;) {
        if (at == end) return nullptr;
        if (AtBreak(&at)) break;
        Head chunk;
        if (!ReadDefiniteHead(at, end, &chunk) || chunk.major != major) {
          return nullptr;
        }
        at += chunk.size;
        if (chunk.argument > Left(at, end)) return nullptr;
        joined.append(reinterpret_cast<const char*>(at), chunk.argument);
        at += chunk.argument;
      }
      AppendHead(out, major, joined.size());
      out->append(joined);
      return at;
    }
    case kArray: {
      if (!indefinite) {
        // The count is already known, so head and items go straight to `out`, where they stay if a
        // later item is refused.
        AppendHead(out, kArray, head.argument);
        for (uint64_t i = 0; i < head.argument && at != nullptr; i++) {
          at = Append(at, end, depth + 1, out);
        }
        return at;
      }
      std::string items;
      uint64_t count = 0;
      // The break leaves before the increment, so only items are counted: 9f 01 02 ff becomes 82
      // 01 02.
      for (;; count++) {
        if (at == end) return nullptr;
        if (AtBreak(&at)) break;
        if ((at = Append(at, end, depth + 1, &items)) == nullptr)
          return nullptr;
      }
      AppendHead(out, kArray, count);
      out->append(items);
      return at;
    }
    case kMap: {
      std::vector<std::pair<std::string, std::string>> pairs;
      for (uint64_t i = 0; indefinite || i < head.argument; i++) {
        if (at == end) return nullptr;
        // A break is accepted only where a key would start; in place of a value it reaches Append,
        // which refuses it.
        if (indefinite && AtBreak(&at)) break;
        pairs.emplace_back();
        if ((at = Append(at, end, depth + 1, &pairs.back().first)) == nullptr ||
            (at = Append(at, end, depth + 1, &pairs.back().second)) ==
                nullptr) {
          return nullptr;
        }
      }
      // Sorts by the rewritten keys, so 18 01 and 01 compare equal. Equal keys are all kept, in
      // input order, although Check refuses such a map.
      std::stable_sort(
          pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
            return Before(reinterpret_cast<const uint8_t*>(a.first.data()),
                          a.first.size(),
                          reinterpret_cast<const uint8_t*>(b.first.data()),
                          b.first.size());
          });
      AppendHead(out, kMap, pairs.size());
      for (const auto& [key, value] : pairs) {
        out->append(key);
        out->append(value);
      }
      return at;
    }
    case kSimple:
      if (indefinite) return nullptr;  // a break out of place
      if (head.info >= kArgument16) {
        AppendFloat(out, head.info, head.argument);
        return at;
      }
      if (head.info == kArgument8 && head.argument < 32) return nullptr;
      // `at` is already past the head, hence the step back. It is copied unchanged, since a value
      // below 24 takes one byte and one from 32 up needs two.
      out->append(reinterpret_cast<const char*>(at - head.size), head.size);
      return at;
    default:  // integers and tags
      if (indefinite) return nullptr;
      AppendHead(out, major, head.argument);
      // A tag's content counts as one level deeper, so a long chain of tags meets the depth limit
      // too.
      return major == kTag ? Append(at, end, depth + 1, out) : at;
  }
}

}  // namespace

bool IsDeterministic(const uint8_t* at, const uint8_t* end) {
  const uint8_t* past = Check(at, end, 0);
  return past != nullptr && past == end;
}

bool AppendDeterministic(const uint8_t* at, const uint8_t* end,
                         std::string* out) {
  const uint8_t* past = Append(at, end, 0, out);
  return past != nullptr && past == end;
}

}  // namespace cbor
