/*
 * Rewrites a sequence of CBOR items recursively, straight into the output buffer. Item dispatches
 * on the head, and it and the method for each kind return the input position after the item, or 0
 * to stop, which no item's end can be. Where a container's head has to wait for its count, room is
 * held and Place closes the gap; a map's pairs are first written in input order, then rearranged
 * by Sort. The input must be well-formed already, since heads and breaks are followed without
 * checks.
 */
#include "edn/deterministic.h"

#include <algorithm>
#include <cstdio>

#include "cbor/float.h"
#include "cbor/head.h"

namespace edn {

namespace {

// A pair of a map as written: where its key and value are in the output,
// and where its key was in the input.
struct Pair {
  // Offsets, not pointers: the output may move when it grows. The value starts at keyEnd.
  size_t key;
  size_t keyEnd;
  size_t valueEnd;
  size_t source;
};

class Canonical {
 public:
  Canonical(const uint8_t* data, size_t length, Buffer* out, Refusal* refusal)
      : data_(data), length_(length), out_(out), refusal_(refusal) {}

  // Writes the item at p and returns its end; 0 when it stopped (status_).
  size_t Item(size_t p, size_t depth);
  Status status() const { return status_; }

 private:
  // The result of ReadHead is not looked at, which relies on p being at a well-formed head.
  cbor::Head HeadAt(size_t p) const {
    cbor::Head h{};
    cbor::ReadHead(data_ + p, data_ + length_, &h);
    return h;
  }
  // A failed write is not reported here: the buffer keeps it as a flag, which Item tests on entry
  // and Deterministic at the end.
  void PutHead(cbor::Major major, uint64_t argument) {
    uint8_t head[cbor::kMaxHead];
    out_->Append(
        head, static_cast<size_t>(cbor::PutHead(head, major, argument) - head));
  }
  size_t String(size_t p, const cbor::Head& h);
  size_t Array(size_t p, const cbor::Head& h, size_t depth);
  size_t Map(size_t p, const cbor::Head& h, size_t depth);
  size_t Tag(size_t p, const cbor::Head& h, size_t depth);
  void Place(size_t at, cbor::Major major, uint64_t argument);
  bool Sort(size_t first, size_t region);
  size_t Stop(Status status) {
    status_ = status;
    return 0;
  }
  size_t TooDeep(size_t p) {
    std::snprintf(refusal_->reason, sizeof refusal_->reason,
                  "nested deeper than %zu levels", kMaxDepth);
    refusal_->offset = p;
    return Stop(Status::kRefused);
  }

  const uint8_t* data_;
  size_t length_;
  Buffer* out_;
  Refusal* refusal_;
  // Qualified because plain Array names the method in this class.
  edn::Array<Pair> pairs_;  // the maps' open, a stack
  // Shared by Tag and Sort; both clear it first and are done with it before another item is read,
  // so nesting does not disturb it.
  Buffer scratch_;
  Status status_ = Status::kOk;
};

// Room held for a head whose argument is not known yet: the longest.
constexpr size_t kHeld = cbor::kMaxHead;

// The head of a container whose room was held at `at`, its items after:
// they move down to meet it.
void Canonical::Place(size_t at, cbor::Major major, uint64_t argument) {
  uint8_t head[cbor::kMaxHead];
  const size_t n =
      static_cast<size_t>(cbor::PutHead(head, major, argument) - head);
  uint8_t* base = out_->data() + at;
  // Takes everything up to the end of the output as the container's items, so Place has to run
  // before anything is written after them.
  const size_t content = out_->size() - at - kHeld;
  // The two ranges can overlap, hence memmove.
  std::memmove(base + n, base + kHeld, content);
  std::memcpy(base, head, n);
  out_->Truncate(at + n + content);
}

size_t Canonical::Item(size_t p, size_t depth) {
  // Stops a long input soon after memory runs out instead of walking the rest of it.
  if (out_->failed()) return Stop(Status::kNoMemory);
  const cbor::Head h = HeadAt(p);
  switch (h.major) {
    case cbor::kUnsigned:
    case cbor::kNegative:
      PutHead(static_cast<cbor::Major>(h.major), h.argument);
      return p + h.size;
    case cbor::kBytes:
    case cbor::kText:
      return String(p, h);
    // depth counts the arrays, maps and tags around an item, so an item at the top has 0 and a
    // container passes its own level down.
    case cbor::kArray:
      return Array(p, h, depth + 1);
    case cbor::kMap:
      return Map(p, h, depth + 1);
    case cbor::kTag:
      return Tag(p, h, depth + 1);
    default:
      break;
  }
  // Major type 7 from here on. A break does not get this far: the loops over indefinite lengths
  // test for it before calling Item.
  if (h.info >= cbor::kArgument16 && h.info <= cbor::kArgument64) {
    uint8_t* at = out_->Reserve(cbor::kMaxHead);
    if (at == nullptr) return Stop(Status::kNoMemory);
    out_->Advance(static_cast<size_t>(
        cbor::PutFloat(at, cbor::FloatValue(h.info, h.argument)) - at));
  } else if (h.info < cbor::kArgument8) {
    // The value sits in the head byte itself, as in f5 for true.
    out_->Push(data_[p]);
  } else {
    out_->Append(data_ + p, 2);  // f8 and a value of 32 or more
  }
  return p + h.size;
}

// A string, its chunks joined.
size_t Canonical::String(size_t p, const cbor::Head& h) {
  const cbor::Major major = static_cast<cbor::Major>(h.major);
  if (h.info != cbor::kIndefinite) {
    PutHead(major, h.argument);
    out_->Append(data_ + p + h.size, h.argument);
    return p + h.size + h.argument;
  }
  uint64_t total = 0;
  size_t q = p + 1;
  // The total must be known before the head is written, so the chunks are walked twice: 7f 61 61
  // 62 62 63 ff adds 1 and 2 and becomes 63 61 62 63. Chunks are stepped over whole, so an ff
  // inside one is not taken for the break.
  for (; data_[q] != cbor::kBreak; q += HeadAt(q).size + HeadAt(q).argument) {
    total += HeadAt(q).argument;
  }
  PutHead(major, total);
  for (q = p + 1; data_[q] != cbor::kBreak;) {
    const cbor::Head chunk = HeadAt(q);
    out_->Append(data_ + q + chunk.size, chunk.argument);
    q += chunk.size + chunk.argument;
  }
  return q + 1;
}

size_t Canonical::Array(size_t p, const cbor::Head& h, size_t depth) {
  if (depth > kMaxDepth) return TooDeep(p);
  size_t q = p + h.size;
  if (h.info != cbor::kIndefinite) {
    // The count stays the same however the items are rewritten, so the head can go first.
    PutHead(cbor::kArray, h.argument);
    for (uint64_t i = 0; i < h.argument; i++) {
      q = Item(q, depth);
      if (q == 0) return 0;
    }
    return q;
  }
  const size_t at = out_->size();
  if (out_->Reserve(kHeld) == nullptr) return Stop(Status::kNoMemory);
  // These bytes hold nothing meaningful until Place overwrites them.
  out_->Advance(kHeld);
  uint64_t count = 0;
  for (; data_[q] != cbor::kBreak; count++) {
    q = Item(q, depth);
    if (q == 0) return 0;
  }
  Place(at, cbor::kArray, count);
  return q + 1;
}

size_t Canonical::Map(size_t p, const cbor::Head& h, size_t depth) {
  if (depth > kMaxDepth) return TooDeep(p);
  const bool indefinite = h.info == cbor::kIndefinite;
  const size_t at = out_->size();
  if (out_->Reserve(kHeld) == nullptr) return Stop(Status::kNoMemory);
  out_->Advance(kHeld);
  const size_t first = pairs_.size();
  size_t q = p + h.size;
  for (uint64_t i = 0; indefinite ? data_[q] != cbor::kBreak : i < h.argument;
       i++) {
    Pair pair{out_->size(), 0, 0, q};
    q = Item(q, depth);
    if (q == 0) return 0;
    pair.keyEnd = out_->size();
    q = Item(q, depth);
    if (q == 0) return 0;
    pair.valueEnd = out_->size();
    // Pushed only once the value is written: maps nested in the key or value push their own pairs
    // and truncate them again, so this map's pairs stay together from first on.
    if (!pairs_.Push(pair)) return Stop(Status::kNoMemory);
  }
  if (indefinite) q++;
  const uint64_t count = pairs_.size() - first;
  // Before Place, which shifts the bytes that the pairs' offsets refer to.
  if (!Sort(first, at + kHeld)) return 0;
  pairs_.Truncate(first);
  Place(at, cbor::kMap, count);
  return q;
}

// The pairs from `first` on, written from `region` on, in the order of
// their keys' bytes; a key twice is refused.
bool Canonical::Sort(size_t first, size_t region) {
  if (first == pairs_.size()) return true;  // an empty map
  Pair* begin = pairs_.data() + first;
  Pair* end = pairs_.data() + pairs_.size();
  // Stays valid throughout, as nothing here grows the output.
  const uint8_t* bytes = out_->data();
  const auto less = [bytes](const Pair& a, const Pair& b) {
    // Where one key is a prefix of the other, the shorter comes first. The keys 5, 300, -2 and "b"
    // sort as 05, 19 01 2c, 21, 61 62.
    const size_t n = a.keyEnd - a.key, m = b.keyEnd - b.key;
    const int order = std::memcmp(bytes + a.key, bytes + b.key, n < m ? n : m);
    return order != 0 ? order < 0 : n < m;
  };
  if (std::is_sorted(begin, end, less)) {
    // Sorted already, so a repeated key is next to itself.
  } else {
    std::stable_sort(begin, end, less);
  }
  for (Pair* pair = begin; pair + 1 < end; pair++) {
    // Neighbours in sorted order that are not less are equal. Keys are compared as rewritten, so
    // 01 and 18 01, one integer in two widths, count as the same key.
    if (!less(pair[0], pair[1])) {
      const size_t source = std::max(pair[0].source, pair[1].source);
      std::snprintf(refusal_->reason, sizeof refusal_->reason,
                    "a map has this key twice, which no deterministic "
                    "encoding holds");
      refusal_->offset = source;
      status_ = Status::kRefused;
      return false;
    }
  }
  bool moved = false;
  for (Pair* pair = begin; pair < end && !moved; pair++) {
    // Pairs that each start where the one before ends are still in input order, and nothing needs
    // to move.
    moved = pair > begin && pair[-1].valueEnd != pair->key;
  }
  if (!moved && begin->key == region) return true;
  // Through a copy of the region, each pair put back in its place.
  scratch_.Clear();
  const size_t size = out_->size() - region;
  if (!scratch_.Append(out_->data() + region, size)) {
    status_ = Status::kNoMemory;
    return false;
  }
  uint8_t* to = out_->data() + region;
  for (Pair* pair = begin; pair < end; pair++) {
    const size_t n = pair->valueEnd - pair->key;
    // An offset into the output less region is the offset into the copy. With region 20 and pairs
    // at 20 to 24 and 24 to 27 in swapped order, the second is copied from 4 to the front, then
    // the first from 0.
    std::memcpy(to, scratch_.data() + (pair->key - region), n);
    to += n;
  }
  return true;
}

// A bignum of its magnitude without leading zeros, as an integer where 64
// bits hold it; any other tag in its shortest head.
size_t Canonical::Tag(size_t p, const cbor::Head& h, size_t depth) {
  if (depth > kMaxDepth) return TooDeep(p);
  const size_t content = p + h.size;
  const cbor::Head bytes = HeadAt(content);
  // Only tags 2 and 3 around a byte string are bignums; other content is rewritten as an ordinary
  // item.
  if ((h.argument != 2 && h.argument != 3) || bytes.major != cbor::kBytes) {
    PutHead(cbor::kTag, h.argument);
    return Item(content, depth);
  }
  scratch_.Clear();
  size_t end;
  if (bytes.info != cbor::kIndefinite) {
    scratch_.Append(data_ + content + bytes.size, bytes.argument);
    end = content + bytes.size + bytes.argument;
  } else {
    size_t q = content + 1;
    while (data_[q] != cbor::kBreak) {
      const cbor::Head chunk = HeadAt(q);
      scratch_.Append(data_ + q + chunk.size, chunk.argument);
      q += chunk.size + chunk.argument;
    }
    end = q + 1;
  }
  // Covers the appends above, whose results were not looked at.
  if (scratch_.failed()) return Stop(Status::kNoMemory);
  size_t zeros = 0;
  while (zeros < scratch_.size() && scratch_[zeros] == 0) zeros++;
  const size_t n = scratch_.size() - zeros;
  // Tag 3 holds n for the value -1 - n, just as a negative integer's head does, so the magnitude
  // carries over: c2 42 01 00 becomes 19 01 00, and c3 41 05 becomes 25. With no bytes left the
  // value is 0.
  if (n <= 8) {
    uint64_t value = 0;
    for (size_t i = zeros; i < scratch_.size(); i++) {
      value = value << 8 | scratch_[i];
    }
    PutHead(h.argument == 2 ? cbor::kUnsigned : cbor::kNegative, value);
    return end;
  }
  PutHead(cbor::kTag, h.argument);
  PutHead(cbor::kBytes, n);
  out_->Append(scratch_.data() + zeros, n);
  return end;
}

}  // namespace

Status Deterministic(const uint8_t* data, size_t length, Buffer* out,
                     Refusal* refusal) {
  Canonical canonical(data, length, out, refusal);
  for (size_t p = 0; p < length;) {
    p = canonical.Item(p, 0);
    if (p == 0) return canonical.status();
  }
  // Catches a write that failed in the last item, after which no further Item call tests the flag.
  // When stopped early, the output keeps what was written so far.
  return out->failed() ? Status::kNoMemory : Status::kOk;
}

}  // namespace edn
