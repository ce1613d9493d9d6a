// CBOR heads (RFC 8949 section 3): an item's initial byte and the argument
// that follows it, read from bytes and written into them. Every walk over
// CBOR bytes reads its heads here, and the encoder writes them here.
#ifndef CBOR_NATIVE_CBOR_HEAD_H_
#define CBOR_NATIVE_CBOR_HEAD_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "arguments are swapped from big-endian on a little-endian host");

namespace cbor {

// The major types: the initial byte's top three bits.
enum Major : uint8_t {
  kUnsigned = 0,
  kNegative = 1,
  kBytes = 2,
  kText = 3,
  kArray = 4,
  kMap = 5,
  kTag = 6,
  kSimple = 7,  // simple values, floats and the break
};

// Additional information, the low five bits: below 24 the argument itself;
// 24 to 27 an argument of 1, 2, 4 or 8 bytes after the initial byte; 28 to 30
// reserved (not well-formed); 31 an indefinite length, or with major type 7
// the break.
constexpr uint8_t kArgument8 = 24;
constexpr uint8_t kArgument16 = 25;
constexpr uint8_t kArgument32 = 26;
constexpr uint8_t kArgument64 = 27;
constexpr uint8_t kIndefinite = 31;

// Initial bytes of major type 7.
constexpr uint8_t kFalse = 0xf4;
constexpr uint8_t kTrue = 0xf5;
constexpr uint8_t kNull = 0xf6;
constexpr uint8_t kUndefined = 0xf7;
constexpr uint8_t kSimple8 = 0xf8;  // a simple value in the next byte
constexpr uint8_t kHalf = 0xf9;
constexpr uint8_t kSingle = 0xfa;
constexpr uint8_t kDouble = 0xfb;
constexpr uint8_t kBreak = 0xff;

// The longest head: the initial byte and an 8-byte argument.
constexpr size_t kMaxHead = 9;

constexpr uint8_t MajorOf(uint8_t initial) { return initial >> 5; }
constexpr uint8_t InfoOf(uint8_t initial) { return initial & 0x1f; }
constexpr uint8_t Initial(Major major, uint8_t info) {
  return static_cast<uint8_t>(major << 5 | info);
}

// The bytes of a head with this initial byte: 1, 2, 3, 5 or 9; 1 for
// additional information 28 to 31, which has no argument bytes.
constexpr size_t HeadSize(uint8_t initial) {
  const uint8_t info = InfoOf(initial);
  return info < 24 || info > 27 ? 1 : 1 + (size_t{1} << (info - 24));
}

// The big-endian number in p[0, size), size 1, 2, 4 or 8.
inline uint64_t BigEndian(const uint8_t* p, size_t size) {
  switch (size) {
    case 1:
      return p[0];
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return __builtin_bswap16(v);
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return __builtin_bswap32(v);
    }
    default: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return __builtin_bswap64(v);
    }
  }
}

// The argument of the head at `at`, all HeadSize(at[0]) bytes of which are
// there: the additional information itself below 24, 0 from 28 on.
inline uint64_t ArgumentAt(const uint8_t* at) {
  const uint8_t info = InfoOf(at[0]);
  if (info < 24) return info;
  if (info > 27) return 0;
  return BigEndian(at + 1, size_t{1} << (info - 24));
}

struct Head {
  uint8_t major;
  uint8_t info;
  uint8_t size;       // bytes of the head, HeadSize(initial byte)
  uint64_t argument;  // as ArgumentAt: a value, count, length, tag or bits
};

namespace internal {

template <bool kDefinite>
inline bool ReadHead(const uint8_t* at, const uint8_t* end, Head* head) {
  if (at == end) return false;
  const uint8_t initial = *at;
  head->major = MajorOf(initial);
  head->info = InfoOf(initial);
  if (head->info < 24) {
    head->argument = head->info;
    head->size = 1;
    return true;
  }
  if (head->info > 27) {
    if (kDefinite) return false;
    head->argument = 0;
    head->size = 1;
    return true;
  }
  const size_t bytes = size_t{1} << (head->info - 24);
  if (static_cast<size_t>(end - at) <= bytes) return false;
  head->argument = BigEndian(at + 1, bytes);
  head->size = static_cast<uint8_t>(1 + bytes);
  return true;
}

}  // namespace internal

// The head at [at, end): false when there is none (at == end) or the input
// ends inside its argument. Reserved additional information (28 to 30) and
// indefinite lengths are read, with argument 0: what they mean is the
// reader's to say.
inline bool ReadHead(const uint8_t* at, const uint8_t* end, Head* head) {
  return internal::ReadHead<false>(at, end, head);
}

// The same for a head with an argument (additional information up to 27):
// also false for 28 to 31, what a reader that takes definite items only
// leaves to another.
inline bool ReadDefiniteHead(const uint8_t* at, const uint8_t* end,
                             Head* head) {
  return internal::ReadHead<true>(at, end, head);
}

// The length of the shortest head for `argument`: 1, 2, 3, 5 or 9.
constexpr size_t HeadLength(uint64_t argument) {
  return argument < 24            ? 1
         : argument <= 0xff       ? 2
         : argument <= 0xffff     ? 3
         : argument <= 0xffffffff ? 5
                                  : 9;
}

// Writes the shortest head of `major` and `argument` at `at`, returning
// where it ends; room for kMaxHead bytes is the caller's.
inline uint8_t* PutHead(uint8_t* at, Major major, uint64_t argument) {
  const uint8_t initial = static_cast<uint8_t>(major << 5);
  if (argument < 24) {
    *at = static_cast<uint8_t>(initial | argument);
    return at + 1;
  }
  if (argument <= 0xff) {
    at[0] = initial | kArgument8;
    at[1] = static_cast<uint8_t>(argument);
    return at + 2;
  }
  if (argument <= 0xffff) {
    at[0] = initial | kArgument16;
    const uint16_t bits = __builtin_bswap16(static_cast<uint16_t>(argument));
    std::memcpy(at + 1, &bits, 2);
    return at + 3;
  }
  if (argument <= 0xffffffff) {
    at[0] = initial | kArgument32;
    const uint32_t bits = __builtin_bswap32(static_cast<uint32_t>(argument));
    std::memcpy(at + 1, &bits, 4);
    return at + 5;
  }
  at[0] = initial | kArgument64;
  const uint64_t bits = __builtin_bswap64(argument);
  std::memcpy(at + 1, &bits, 8);
  return at + 9;
}

}  // namespace cbor

#endif  // CBOR_NATIVE_CBOR_HEAD_H_
