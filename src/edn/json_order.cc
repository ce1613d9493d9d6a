#include "edn/json_order.h"

#include <algorithm>

#include "cbor/head.h"

namespace edn {

namespace {

// A pair of a map, where its key starts and ends and where its value ends
// (its value starts where its key ends).
struct Entry {
  size_t key;
  size_t keyEnd;
  size_t valueEnd;
};

struct Map {
  size_t pos;    // its head
  size_t first;  // its first entry
  size_t count;
};

// A pair as it is written: the entry whose key (the first of its kind)
// and whose value (the last) are taken.
struct Pair {
  size_t key;
  size_t value;
  uint64_t index;  // the key's value as an array index, or kNotIndex
};

constexpr uint64_t kNotIndex = UINT64_MAX;

// The key as an array index ("0", or digits with no leading zero, up to
// 4294967294, which JavaScript orders first), or kNotIndex.
uint64_t IndexOf(const uint8_t* key) {
  cbor::Head h{};
  cbor::ReadHead(key, key + cbor::kMaxHead, &h);
  const uint8_t* s = key + h.size;
  const size_t n = h.argument;
  if (n == 0 || n > 10 || (s[0] == '0' && n > 1)) return kNotIndex;
  uint64_t value = 0;
  for (size_t i = 0; i < n; i++) {
    if (s[i] < '0' || s[i] > '9') return kNotIndex;
    value = value * 10 + (s[i] - '0');
  }
  return value <= 4294967294u ? value : kNotIndex;
}

uint64_t Hash(const uint8_t* p, size_t n) {
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < n; i++) hash = (hash ^ p[i]) * 1099511628211ull;
  return hash;
}

class Orderer {
 public:
  explicit Orderer(const Buffer& in) : data_(in.data()), size_(in.size()) {}

  bool Index();
  bool Needed();
  bool Write(Buffer* out);
  bool failed() const { return failed_; }

 private:
  struct Open {
    bool map;
    uint64_t left;  // items to come; a map's keys and values both
    size_t map_;    // the map's index
    size_t entry;   // its next entry
  };
  struct Emitting {
    bool map;
    uint64_t left;  // an array's elements to come
    size_t next;    // an array's next element
    size_t end;     // a map's end
    size_t pairs;   // a map's first pair in pairs_
    size_t count;   // and how many
    size_t done;    // pairs written
  };

  size_t ScalarEnd(size_t p) const;
  bool Order(const Map& map);
  size_t FindMap(size_t pos) const;

  const uint8_t* data_;
  size_t size_;
  Array<Entry> entries_;
  Array<Map> maps_;
  Array<Open> open_;
  Array<Pair> pairs_;
  Array<size_t> slots_;  // a map's hash table of keys: pairs_ index + 1
  bool failed_ = false;
};

// Where an item that is not an array or map, at p, ends.
size_t Orderer::ScalarEnd(size_t p) const {
  cbor::Head h{};
  cbor::ReadHead(data_ + p, data_ + size_, &h);
  if (h.major == cbor::kTag) return ScalarEnd(p + h.size);
  if (h.major == cbor::kBytes || h.major == cbor::kText) {
    return p + h.size + h.argument;
  }
  return p + h.size;
}

// Every map and its pairs, in the order of the bytes.
bool Orderer::Index() {
  for (size_t p = 0; p < size_;) {
    cbor::Head h{};
    cbor::ReadHead(data_ + p, data_ + size_, &h);
    if (!open_.empty()) {
      Open& top = open_.back();
      if (top.map && top.left % 2 == 0) entries_[top.entry].key = p;
    }
    size_t end = 0;
    if (h.major == cbor::kArray && h.argument > 0) {
      if (!open_.Push(Open{false, h.argument, 0, 0})) return false;
      p += h.size;
      continue;
    }
    if (h.major == cbor::kMap) {
      const size_t first = entries_.size();
      if (!maps_.Push(Map{p, first, h.argument}) ||
          entries_.Reserve(h.argument) == nullptr) {
        return false;
      }
      entries_.Advance(h.argument);
      if (h.argument > 0) {
        if (!open_.Push(Open{true, 2 * h.argument, maps_.size() - 1, first})) {
          return false;
        }
        p += h.size;
        continue;
      }
      end = p + h.size;
    } else if (h.major == cbor::kArray) {
      end = p + h.size;
    } else {
      end = ScalarEnd(p);
    }
    // An item ended: so do the containers it was the last of.
    p = end;
    while (!open_.empty()) {
      Open& top = open_.back();
      if (top.map) {
        if (top.left % 2 == 0) {
          entries_[top.entry].keyEnd = p;
        } else {
          entries_[top.entry++].valueEnd = p;
        }
      }
      if (--top.left > 0) break;
      open_.Pop();
    }
  }
  return true;
}

// The pairs the map is written with, appended to pairs_: each key once,
// where it first came, with its last value; array indices first, in
// order. The hash table is kept small for small maps: most are.
bool Orderer::Order(const Map& map) {
  const size_t base = pairs_.size();
  size_t slots = 16;
  while (slots < 2 * map.count) slots *= 2;
  const bool hashed = map.count > 8;
  if (hashed) {
    slots_.Clear();
    size_t* table = slots_.Reserve(slots);
    if (table == nullptr) return false;
    std::fill(table, table + slots, size_t{0});
    slots_.Advance(slots);
  }
  for (size_t i = map.first; i < map.first + map.count; i++) {
    const Entry& entry = entries_[i];
    const uint8_t* key = data_ + entry.key;
    const size_t n = entry.keyEnd - entry.key;
    size_t found = SIZE_MAX;
    if (hashed) {
      size_t slot = Hash(key, n) & (slots - 1);
      for (; slots_[slot] != 0; slot = (slot + 1) & (slots - 1)) {
        const Entry& other = entries_[pairs_[slots_[slot] - 1].key];
        if (other.keyEnd - other.key == n &&
            std::memcmp(data_ + other.key, key, n) == 0) {
          found = slots_[slot] - 1;
          break;
        }
      }
      if (found == SIZE_MAX) slots_[slot] = pairs_.size() + 1;
    } else {
      for (size_t k = base; k < pairs_.size(); k++) {
        const Entry& other = entries_[pairs_[k].key];
        if (other.keyEnd - other.key == n &&
            std::memcmp(data_ + other.key, key, n) == 0) {
          found = k;
          break;
        }
      }
    }
    if (found != SIZE_MAX) {
      pairs_[found].value = i;
    } else if (!pairs_.Push(Pair{i, i, IndexOf(key)})) {
      return false;
    }
  }
  // Indices first, by value; the others keep their order.
  std::stable_sort(
      pairs_.data() + base, pairs_.data() + pairs_.size(),
      [](const Pair& a, const Pair& b) { return a.index < b.index; });
  return true;
}

// Whether any map is written otherwise than it stands.
bool Orderer::Needed() {
  for (size_t m = 0; m < maps_.size(); m++) {
    const Map& map = maps_[m];
    if (map.count < 2) continue;
    pairs_.Clear();
    if (!Order(map)) {
      failed_ = true;
      return false;
    }
    if (pairs_.size() != map.count) return true;
    for (size_t k = 0; k < pairs_.size(); k++) {
      if (pairs_[k].key != map.first + k) return true;
    }
  }
  pairs_.Clear();
  return false;
}

size_t Orderer::FindMap(size_t pos) const {
  size_t low = 0, high = maps_.size();
  while (high - low > 1) {
    const size_t middle = (low + high) / 2;
    if (maps_[middle].pos <= pos) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return low;
}

// The sequence again, each map with its pairs as Order gives them.
bool Orderer::Write(Buffer* out) {
  Array<Emitting> stack;
  for (size_t p = 0; p < size_;) {
    size_t q = p;
    for (;;) {
      // The item at q: copied whole, or opened.
      cbor::Head h{};
      cbor::ReadHead(data_ + q, data_ + size_, &h);
      size_t end;
      if (h.major == cbor::kArray && h.argument > 0) {
        out->Append(data_ + q, h.size);
        if (!stack.Push(Emitting{false, h.argument, q + h.size, 0, 0, 0, 0})) {
          return false;
        }
        q += h.size;
        continue;
      }
      if (h.major == cbor::kMap && h.argument > 0) {
        const Map& map = maps_[FindMap(q)];
        const size_t pairs = pairs_.size();
        if (!Order(map)) return false;
        const size_t count = pairs_.size() - pairs;
        uint8_t head[cbor::kMaxHead];
        out->Append(head, static_cast<size_t>(
                              cbor::PutHead(head, cbor::kMap, count) - head));
        const Entry& key = entries_[pairs_[pairs].key];
        out->Append(data_ + key.key, key.keyEnd - key.key);
        if (!stack.Push(Emitting{true, 0, 0,
                                 entries_[map.first + map.count - 1].valueEnd,
                                 pairs, count, 0})) {
          return false;
        }
        q = entries_[pairs_[pairs].value].keyEnd;
        continue;
      }
      end = h.major == cbor::kArray || h.major == cbor::kMap ? q + h.size
                                                             : ScalarEnd(q);
      if (h.major != cbor::kArray && h.major != cbor::kMap) {
        out->Append(data_ + q, end - q);
      } else {
        out->Append(data_ + q, h.size);
      }
      // Closes what the item was the last of; finds the next item.
      bool next = false;
      while (!stack.empty() && !next) {
        Emitting& top = stack.back();
        if (!top.map) {
          top.next = end;
          if (--top.left > 0) {
            q = end;
            next = true;
          } else {
            stack.Pop();
          }
          continue;
        }
        if (++top.done < top.count) {
          const Pair& pair = pairs_[top.pairs + top.done];
          const Entry& key = entries_[pair.key];
          out->Append(data_ + key.key, key.keyEnd - key.key);
          q = entries_[pair.value].keyEnd;
          next = true;
        } else {
          end = top.end;
          pairs_.Truncate(top.pairs);
          stack.Pop();
        }
      }
      if (!next) {
        p = end;
        break;
      }
    }
  }
  return !out->failed() && !stack.failed();
}

}  // namespace

bool JsOrder(Buffer* cbor) {
  Orderer orderer(*cbor);
  if (!orderer.Index()) return false;
  if (!orderer.Needed()) return !orderer.failed();
  Buffer out;
  if (out.Reserve(cbor->size()) == nullptr || !orderer.Write(&out)) {
    return false;
  }
  cbor->Clear();
  return cbor->Append(out.data(), out.size());
}

}  // namespace edn
