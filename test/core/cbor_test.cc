// The engine-free core (src/cbor/) on its own: heads at every width and cut
// at the input's end, UTF-8 at the edges of its rules, floats at the edges
// of each width, rounding to binary16, and shortest decimals.
// test/core.test.js builds and runs it (under the sanitizers in `npm run
// test:sanitize`). Each table row names the boundary it probes; a failure
// prints the row and what differed, and the exit status is the number of
// failures.
#include <cfloat>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "../support/check.h"
#include "cbor/decimal.h"
#include "cbor/deterministic.h"
#include "cbor/float.h"
#include "cbor/head.h"
#include "cbor/utf8.h"

namespace {

using test_support::Check;
using test_support::checks;
using test_support::failures;
using test_support::Hex;

// Literal table rows, exhaustive loops and seeded pseudo-random loops feed the cbor functions, and
// the outcomes go through Check, whose tallies main prints at the end. What is expected comes from
// a row, from a second computation made here (Encode, HalfByDefinition), or from reading back what
// was just written. The largest loops call Check for a failing value or keep a flag, then report
// once after the loop, so the printed count is far below the number of values probed. The tests
// share nothing but the tallies and start their generators from fixed seeds, so none depends on
// another having run first.
std::string Number(uint64_t n) { return std::to_string(n); }

// Lower-case hex without prefix or leading zeros, used to name a failing value. A uint64_t takes
// at most 16 digits, so the 24-character buffer leaves room for the terminator.
std::string HexNumber(uint64_t n) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIx64, n);
  return text;
}

uint64_t BitsOf(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The overload is chosen by the argument's type alone, so a caller that wants binary32 bits must
// hold a float or cast to one first; a double silently gives the 64-bit pattern instead.
uint32_t BitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The inverse of BitsOf(double): every 64-bit pattern is accepted, so random bits may come out as
// an infinity, a NaN or a subnormal, and callers must allow for those.
double DoubleOf(uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The same double, a NaN being any NaN.
bool Same(double a, double b) {
  // Comparing bits for everything but NaN makes 0.0 and -0.0 differ, so a lost sign of zero counts
  // as a failure; with == it would pass unseen.
  return (std::isnan(a) && std::isnan(b)) || BitsOf(a) == BitsOf(b);
}

// A small generator of its own, so that every run probes the same values.
uint64_t Next(uint64_t* state) {
  *state = *state * 6364136223846793005ull + 1442695040888963407ull;
  // The low bits of a multiplicative generator modulo 2^64 repeat after short periods, so the high
  // bits are folded down into them. The state itself stays unfolded, and callers that take only
  // the low 32 bits or a small remainder rely on this step.
  return *state ^ (*state >> 29);
}

// ---- heads ----------------------------------------------------------------

struct HeadRow {
  // Goes into the text of each check made for the row, so it must tell the rows apart on its own.
  const char* boundary;
  std::vector<uint8_t> bytes;
  bool read;      // ReadHead's answer
  bool definite;  // ReadDefiniteHead's
  // This and the fields below it are compared only where ReadHead succeeds; the zeros in the rows
  // that are refused are fillers.
  uint8_t major;
  uint8_t info;
  // For additional information 28 to 31 the expected argument is 0, since no argument bytes follow
  // the initial byte.
  uint64_t argument;
  // The whole head's length, initial byte included: 1, 2, 3, 5 or 9.
  uint8_t size;
};

// The initial byte holds the major type in its top three bits and the additional information in
// the low five. 0x59 is 010 11001, so major 2 and info 25: two argument bytes follow, most
// significant first, and 01 00 gives 256 with a size of 3. Rows with read true and definite false
// are those with info 28 to 31, which ReadHead reports and ReadDefiniteHead refuses.
const HeadRow kHeads[] = {
    {"no bytes at all", {}, false, false, 0, 0, 0, 0},
    {"argument 0 in the initial byte", {0x00}, true, true, 0, 0, 0, 1},
    {"argument 23, the largest in the initial byte",
     {0x17},
     true,
     true,
     0,
     23,
     23,
     1},
    {"argument 24, the smallest of one byte",
     {0x18, 0x18},
     true,
     true,
     0,
     24,
     24,
     2},
    {"a one-byte argument at its largest",
     {0x38, 0xff},
     true,
     true,
     1,
     24,
     255,
     2},
    {"a one-byte argument cut at the input's end",
     {0x18},
     false,
     false,
     0,
     0,
     0,
     0},
    {"a two-byte argument, 256", {0x59, 0x01, 0x00}, true, true, 2, 25, 256, 3},
    {"a two-byte argument at its largest",
     {0x79, 0xff, 0xff},
     true,
     true,
     3,
     25,
     65535,
     3},
    {"a two-byte argument cut after one byte",
     {0x19, 0x01},
     false,
     false,
     0,
     0,
     0,
     0},
    {"a four-byte argument, 65536",
     {0x9a, 0x00, 0x01, 0x00, 0x00},
     true,
     true,
     4,
     26,
     65536,
     5},
    {"a four-byte argument at its largest",
     {0xba, 0xff, 0xff, 0xff, 0xff},
     true,
     true,
     5,
     26,
     0xffffffff,
     5},
    {"a four-byte argument cut after three bytes",
     {0x1a, 0x01, 0x02, 0x03},
     false,
     false,
     0,
     0,
     0,
     0},
    {"an eight-byte argument, 2^32",
     {0xdb, 0, 0, 0, 1, 0, 0, 0, 0},
     true,
     true,
     6,
     27,
     uint64_t{1} << 32,
     9},
    {"an eight-byte argument at its largest",
     {0x1b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
     true,
     true,
     0,
     27,
     UINT64_MAX,
     9},
    {"an eight-byte argument, its bytes in order",
     {0x1b, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
     true,
     true,
     0,
     27,
     0x0102030405060708,
     9},
    {"an eight-byte argument cut after seven bytes",
     {0x1b, 1, 2, 3, 4, 5, 6, 7},
     false,
     false,
     0,
     0,
     0,
     0},
    {"a head reads none of the bytes after it",
     {0x19, 0x12, 0x34, 0x56},
     true,
     true,
     0,
     25,
     0x1234,
     3},
    {"reserved additional information 28", {0x1c}, true, false, 0, 28, 0, 1},
    {"reserved additional information 29", {0x3d}, true, false, 1, 29, 0, 1},
    {"reserved additional information 30", {0x5e}, true, false, 2, 30, 0, 1},
    {"an indefinite length", {0x9f, 0x01}, true, false, 4, 31, 0, 1},
    {"the break", {0xff}, true, false, 7, 31, 0, 1},
    {"a half float's bits", {0xf9, 0x3c, 0x00}, true, true, 7, 25, 0x3c00, 3},
};

void TestHeadRows() {
  for (const HeadRow& row : kHeads) {
    const std::string name = std::string("head: ") + row.boundary;
    // For the row without bytes, at equals end and may be null, so at[0] must not be touched until
    // ReadHead has said that a head is there.
    const uint8_t* at = row.bytes.data();
    const uint8_t* end = at + row.bytes.size();
    // Zeroed so that the failure text below never prints indeterminate fields.
    cbor::Head head{};
    Check(cbor::ReadHead(at, end, &head) == row.read, name + ": ReadHead");
    if (row.read) {
      Check(head.major == row.major && head.info == row.info &&
                head.argument == row.argument && head.size == row.size,
            name + ": read major " + Number(head.major) + " info " +
                Number(head.info) + " argument " + Number(head.argument) +
                " size " + Number(head.size));
      Check(
          cbor::MajorOf(at[0]) == row.major && cbor::InfoOf(at[0]) == row.info,
          name + ": MajorOf, InfoOf");
      // HeadSize sees just the initial byte and ArgumentAt gets no end pointer, so neither can
      // notice a cut. They are called only inside this branch, once ReadHead has shown that the
      // whole head lies in the row's bytes.
      Check(cbor::HeadSize(at[0]) == row.size, name + ": HeadSize");
      Check(cbor::ArgumentAt(at) == row.argument, name + ": ArgumentAt");
    }
    // A head of its own, so that values left by ReadHead cannot make ReadDefiniteHead's answer
    // look right.
    cbor::Head definite{};
    const bool read = cbor::ReadDefiniteHead(at, end, &definite);
    Check(read == row.definite, name + ": ReadDefiniteHead");
    if (read) {
      Check(definite.argument == row.argument && definite.size == row.size,
            name + ": ReadDefiniteHead's head");
    }
  }
}

// Every initial byte, with its argument all there and cut at each length
// short of it.
void TestEveryInitialByte() {
  // Indexed by info - 24: additional information 24, 25, 26 and 27 announce 1, 2, 4 and 8 argument
  // bytes.
  static constexpr uint8_t kArgumentBytes[] = {1, 2, 4, 8};
  for (unsigned initial = 0; initial < 256; initial++) {
    const uint8_t info = initial & 0x1f;
    // The expected size is worked out here rather than taken from the codec. For 0x59, info is 25,
    // so the size is 1 + 2 = 3; for 0x17 or 0xff no argument follows and the size is 1.
    const size_t size = info >= 24 && info <= 27
                            ? size_t{1} + kArgumentBytes[info - 24]
                            : size_t{1};
    // Nine bytes hold the longest head. The fillers are there for every initial byte, so a read
    // that looks past its end pointer finds plausible data and wrongly succeeds, which the cuts
    // below would show.
    uint8_t bytes[9] = {static_cast<uint8_t>(initial),
                        0xa1,
                        0xa2,
                        0xa3,
                        0xa4,
                        0xa5,
                        0xa6,
                        0xa7,
                        0xa8};
    const std::string name = "head: initial byte " + Hex(bytes, 1);
    cbor::Head head{};
    Check(cbor::HeadSize(bytes[0]) == size, name + ": HeadSize");
    Check(cbor::ReadHead(bytes, bytes + size, &head) && head.size == size,
          name + ": read when whole");
    // The sizes alone do not separate 28 to 31 from the small arguments, since all are one byte
    // long; only the definite read refuses them, and this holds for every major type.
    Check(cbor::ReadDefiniteHead(bytes, bytes + size, &head) == (info <= 27),
          name + ": read as definite when whole");
    // Cut 0 is empty input, the only cut a one-byte head has. A nine-byte head is tried with 0 to
    // 8 bytes, and both readers must refuse each.
    for (size_t cut = 0; cut < size; cut++) {
      Check(!cbor::ReadHead(bytes, bytes + cut, &head) &&
                !cbor::ReadDefiniteHead(bytes, bytes + cut, &head),
            name + ": cut after " + Number(cut) + " bytes");
    }
  }
}

// One argument with the shortest head that holds it. The major type is not part of the row,
// because the length depends on the argument alone and every major is tried with each row.
struct WriteRow {
  const char* boundary;
  uint64_t argument;
  uint8_t info;  // of the shortest head
  // In bytes, the initial byte included; both PutHead and HeadLength must agree with it.
  size_t length;
};

// The rows come in pairs on either side of each step in length, so a comparison that is off by one
// shows: 23 fits in one byte and 24 takes two, 255 takes two and 256 three, 65535 three and 65536
// five, 2^32 - 1 five and 2^32 nine.
const WriteRow kWrites[] = {
    {"0", 0, 0, 1},
    {"23, the last in the initial byte", 23, 23, 1},
    {"24, the first of one byte", 24, 24, 2},
    {"255, the last of one byte", 255, 24, 2},
    {"256, the first of two bytes", 256, 25, 3},
    {"65535, the last of two bytes", 65535, 25, 3},
    {"65536, the first of four bytes", 65536, 26, 5},
    {"2^32 - 1, the last of four bytes", 0xffffffff, 26, 5},
    {"2^32, the first of eight bytes", uint64_t{1} << 32, 27, 9},
    {"2^64 - 1, the last of eight bytes", UINT64_MAX, 27, 9},
};

void TestWriteRows() {
  for (const WriteRow& row : kWrites) {
    for (uint8_t major = 0; major < 8; major++) {
      const std::string name = std::string("PutHead: argument ") +
                               row.boundary + ", major " + Number(major);
      // One byte more than the longest head, so that bytes[length] is still inside the array when
      // the head takes all nine.
      uint8_t bytes[cbor::kMaxHead + 1];
      // The fill marks what has not been written. After a three-byte head, bytes[3] must still be
      // 0xee.
      std::memset(bytes, 0xee, sizeof bytes);
      // PutHead returns the position just past the head, which serves both as the measured length
      // and as the end of input for the read back.
      const uint8_t* end =
          cbor::PutHead(bytes, static_cast<cbor::Major>(major), row.argument);
      const size_t length = static_cast<size_t>(end - bytes);
      Check(length == row.length && cbor::HeadLength(row.argument) == length,
            name + ": length " + Number(length));
      Check(bytes[length] == 0xee, name + ": writes nothing past its end");
      cbor::Head head{};
      // Passing the returned end, not the end of the array, makes a head that claims more bytes
      // than were written fail here as cut short.
      Check(cbor::ReadHead(bytes, end, &head) && head.major == major &&
                head.info == row.info && head.argument == row.argument &&
                head.size == length,
            name + ": reads back as " + Hex(bytes, length));
    }
  }
}

// ---- UTF-8 ----------------------------------------------------------------

struct Part {
  // How many bytes one call of Utf8Part took: a whole character, or a malformed run that is
  // replaced as a unit.
  size_t length;
  bool valid;
};

// One byte sequence with the answers of three functions that must agree. The lengths in parts add
// up to the number of bytes, and each invalid part matches exactly one kBad in utf16.
struct Utf8Row {
  const char* boundary;
  std::vector<uint8_t> bytes;
  // Expected both from IsUtf8 and as the return value of Utf8ToUtf16, which goes on converting
  // after a malformed part.
  bool wellFormed;
  std::vector<Part> parts;      // Utf8Part, one call after another
  std::vector<uint16_t> utf16;  // Utf8ToUtf16
};

// U+FFFD, the replacement character, which stands once for each malformed part, not once for each
// byte.
constexpr uint16_t kBad = 0xfffd;

// A malformed part is the longest start of a character that could still have gone on. In E2 82 41
// the first two bytes could, so they are one part and give one U+FFFD, and 41 follows as itself.
// In E0 9F BF the second byte is already impossible after E0, so each byte is its own part and
// gives three. A surrogate pair is worked out from the code point less 0x10000: F3 BF BF BF is
// U+FFFFF, leaving 0xEFFFF, whose upper ten bits 0x3BF give DBBF and lower ten bits 0x3FF give
// DFFF.
const Utf8Row kUtf8[] = {
    {"no bytes", {}, true, {}, {}},
    {"ASCII up to 7F",
     {0x61, 0x7f},
     true,
     {{1, true}, {1, true}},
     {0x61, 0x7f}},
    {"U+0080, the first of two bytes", {0xc2, 0x80}, true, {{2, true}}, {0x80}},
    {"U+07FF, the last of two bytes", {0xdf, 0xbf}, true, {{2, true}}, {0x7ff}},
    {"C0 80, an overlong U+0000",
     {0xc0, 0x80},
     false,
     {{1, false}, {1, false}},
     {kBad, kBad}},
    {"C1 BF, an overlong U+007F",
     {0xc1, 0xbf},
     false,
     {{1, false}, {1, false}},
     {kBad, kBad}},
    {"U+0800, the first of three bytes",
     {0xe0, 0xa0, 0x80},
     true,
     {{3, true}},
     {0x800}},
    {"E0 9F BF, an overlong U+07FF",
     {0xe0, 0x9f, 0xbf},
     false,
     {{1, false}, {1, false}, {1, false}},
     {kBad, kBad, kBad}},
    {"U+D7FF, the last before the surrogates",
     {0xed, 0x9f, 0xbf},
     true,
     {{3, true}},
     {0xd7ff}},
    {"ED A0 80, the surrogate U+D800",
     {0xed, 0xa0, 0x80},
     false,
     {{1, false}, {1, false}, {1, false}},
     {kBad, kBad, kBad}},
    {"ED BF BF, the surrogate U+DFFF",
     {0xed, 0xbf, 0xbf},
     false,
     {{1, false}, {1, false}, {1, false}},
     {kBad, kBad, kBad}},
    {"U+E000, the first after the surrogates",
     {0xee, 0x80, 0x80},
     true,
     {{3, true}},
     {0xe000}},
    {"U+FFFF, the last of three bytes",
     {0xef, 0xbf, 0xbf},
     true,
     {{3, true}},
     {0xffff}},
    {"F0 8F BF BF, an overlong U+FFFF",
     {0xf0, 0x8f, 0xbf, 0xbf},
     false,
     {{1, false}, {1, false}, {1, false}, {1, false}},
     {kBad, kBad, kBad, kBad}},
    {"U+10000, the first of four bytes",
     {0xf0, 0x90, 0x80, 0x80},
     true,
     {{4, true}},
     {0xd800, 0xdc00}},
    {"U+10FFFF, the last code point",
     {0xf4, 0x8f, 0xbf, 0xbf},
     true,
     {{4, true}},
     {0xdbff, 0xdfff}},
    {"F4 90 80 80, beyond U+10FFFF",
     {0xf4, 0x90, 0x80, 0x80},
     false,
     {{1, false}, {1, false}, {1, false}, {1, false}},
     {kBad, kBad, kBad, kBad}},
    {"F5 80 80 80, a first byte beyond U+10FFFF",
     {0xf5, 0x80, 0x80, 0x80},
     false,
     {{1, false}, {1, false}, {1, false}, {1, false}},
     {kBad, kBad, kBad, kBad}},
    {"FF, a byte of no character", {0xff}, false, {{1, false}}, {kBad}},
    {"80, a continuation byte alone", {0x80}, false, {{1, false}}, {kBad}},
    {"C2, two bytes cut at the input's end",
     {0xc2},
     false,
     {{1, false}},
     {kBad}},
    {"E2 82, three bytes cut at the input's end",
     {0xe2, 0x82},
     false,
     {{2, false}},
     {kBad}},
    {"F0 9F 98, four bytes cut at the input's end",
     {0xf0, 0x9f, 0x98},
     false,
     {{3, false}},
     {kBad}},
    {"E2 82 41, three bytes cut by ASCII",
     {0xe2, 0x82, 0x41},
     false,
     {{2, false}, {1, true}},
     {kBad, 0x41}},
    {"C2 80 41, two bytes with more after them (read at once)",
     {0xc2, 0x80, 0x41},
     true,
     {{2, true}, {1, true}},
     {0x80, 0x41}},
    {"E1 80 80 41, three bytes with more after them (read at once)",
     {0xe1, 0x80, 0x80, 0x41},
     true,
     {{3, true}, {1, true}},
     {0x1000, 0x41}},
    {"F0 90 80 80 41, U+10000 with more after it (read at once)",
     {0xf0, 0x90, 0x80, 0x80, 0x41},
     true,
     {{4, true}, {1, true}},
     {0xd800, 0xdc00, 0x41}},
    {"F3 BF BF BF 41, the last of F1 to F3 with more after it (read at once)",
     {0xf3, 0xbf, 0xbf, 0xbf, 0x41},
     true,
     {{4, true}, {1, true}},
     {0xdbbf, 0xdfff, 0x41}},
    {"F4 8F BF BF 41, U+10FFFF with more after it (read at once)",
     {0xf4, 0x8f, 0xbf, 0xbf, 0x41},
     true,
     {{4, true}, {1, true}},
     {0xdbff, 0xdfff, 0x41}},
    {"F0 8F BF BF 41, an overlong U+FFFF with more after it",
     {0xf0, 0x8f, 0xbf, 0xbf, 0x41},
     false,
     {{1, false}, {1, false}, {1, false}, {1, false}, {1, true}},
     {kBad, kBad, kBad, kBad, 0x41}},
    {"F4 90 80 80 41, beyond U+10FFFF with more after it",
     {0xf4, 0x90, 0x80, 0x80, 0x41},
     false,
     {{1, false}, {1, false}, {1, false}, {1, false}, {1, true}},
     {kBad, kBad, kBad, kBad, 0x41}},
    {"F1 80 80 41, four bytes cut by ASCII",
     {0xf1, 0x80, 0x80, 0x41},
     false,
     {{3, false}, {1, true}},
     {kBad, 0x41}},
    {"F1 80 80 80 80, four bytes and a continuation byte alone",
     {0xf1, 0x80, 0x80, 0x80, 0x80},
     false,
     {{4, true}, {1, false}},
     {0xd8c0, 0xdc00, kBad}},
    {"E1 80 C2 80, three bytes cut by the first of two",
     {0xe1, 0x80, 0xc2, 0x80},
     false,
     {{2, false}, {2, true}},
     {kBad, 0x80}},
    {"Unicode's example of maximal subparts (Table 3-8)",
     {0x61, 0xf1, 0x80, 0x80, 0xe1, 0x80, 0xc2, 0x62, 0x80, 0x63, 0x80, 0xbf,
      0x64},
     false,
     {{1, true},
      {3, false},
      {2, false},
      {1, false},
      {1, true},
      {1, false},
      {1, true},
      {1, false},
      {1, false},
      {1, true}},
     {0x61, kBad, kBad, kBad, 0x62, kBad, 0x63, kBad, kBad, 0x64}},
};

// Walks the bytes as a decoder would, each call starting where the part before it ended. Empty
// input gives no parts, and Utf8Part is then not called.
std::vector<Part> PartsOf(const std::vector<uint8_t>& bytes) {
  std::vector<Part> parts;
  for (size_t i = 0; i < bytes.size();) {
    bool valid;
    // The remaining length is passed, not the whole, so that a character cut at the end of the
    // input is seen as cut.
    const size_t n = cbor::Utf8Part(bytes.data() + i, bytes.size() - i, &valid);
    parts.push_back({n, valid});
    // The loop ends only because every part is at least one byte long; a Utf8Part that returned 0
    // would keep it here for ever.
    i += n;
  }
  return parts;
}

// Collects the units that Utf8ToUtf16 hands to its callback one at a time, and gives its verdict
// through wellFormed, which is written on every call.
std::vector<uint16_t> Utf16Of(const std::vector<uint8_t>& bytes,
                              bool* wellFormed) {
  std::vector<uint16_t> units;
  *wellFormed = cbor::Utf8ToUtf16(bytes.data(), bytes.size(),
                                  [&units](uint16_t u) { units.push_back(u); });
  return units;
}

// The sizes are compared first, which also keeps b[i] within bounds in the loop.
bool SameParts(const std::vector<Part>& a, const std::vector<Part>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].length != b[i].length || a[i].valid != b[i].valid) return false;
  }
  return true;
}

void TestUtf8Rows() {
  for (const Utf8Row& row : kUtf8) {
    const std::string name = std::string("UTF-8: ") + row.boundary;
    Check(cbor::IsUtf8(row.bytes.data(), row.bytes.size()) == row.wellFormed,
          name + ": IsUtf8");
    Check(SameParts(PartsOf(row.bytes), row.parts), name + ": Utf8Part");
    bool wellFormed;
    // The order of the operands matters: Utf16Of sets wellFormed, and && guarantees that it has
    // run before the right side reads it. Swapped, the comparison would read an uninitialised
    // bool.
    Check(Utf16Of(row.bytes, &wellFormed) == row.utf16 &&
              wellFormed == row.wellFormed,
          name + ": Utf8ToUtf16");
  }
}

// A code point's UTF-8, surrogates included, as the encoding's formula
// writes it, into bytes[0, 4); returns its length.
size_t Encode(uint32_t code, uint8_t* bytes) {
  if (code < 0x80) {
    bytes[0] = static_cast<uint8_t>(code);
    return 1;
  }
  // Two bytes carry 11 bits, three carry 16 and four carry 21, hence the limits 0x800 and 0x10000.
  // Nothing is checked above that: the caller must stay within U+10FFFF.
  const size_t length = code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
  // Indexed by the length; the entries for 0 and 1 are fillers, as single bytes have returned
  // already.
  static constexpr uint8_t kFirst[] = {0, 0, 0xc0, 0xe0, 0xf0};
  // Filled from the last byte forwards, six bits at a time, until what is left of the code belongs
  // to the first byte. U+20AC has three bytes: 0x2C gives AC and leaves 0x82, whose low six bits
  // 0x02 give 82 and leave 2, and 0xE0 | 2 is E2, so the result is E2 82 AC.
  for (size_t i = length - 1; i > 0; i--, code >>= 6) {
    bytes[i] = static_cast<uint8_t>(0x80 | (code & 0x3f));
  }
  bytes[0] = static_cast<uint8_t>(kFirst[length] | code);
  return length;
}

// bytes[0, length) as one part of `length` bytes, `valid` or not, and as
// the UTF-16 units[0, count).
bool OnePart(const uint8_t* bytes, size_t length, bool valid,
             const uint16_t* units, size_t count) {
  bool partValid;
  // Utf8Part is called first because it sets partValid, which the next operand reads. Requiring
  // the full length as its answer is what shows that the bytes are one part and not several.
  if (cbor::Utf8Part(bytes, length, &partValid) != length ||
      partValid != valid || cbor::IsUtf8(bytes, length) != valid) {
    return false;
  }
  // A single part gives two units at most. The room for four and the count that goes on past it
  // let surplus output be noticed without writing outside the array.
  uint16_t got[4];
  size_t n = 0;
  const bool wellFormed = cbor::Utf8ToUtf16(bytes, length, [&](uint16_t u) {
    if (n < 4) got[n] = u;
    n++;
  });
  // Comparing n with count before memcmp keeps the comparison to units that were really stored;
  // count must therefore be at most 4.
  return wellFormed == valid && n == count &&
         std::memcmp(got, units, count * sizeof(uint16_t)) == 0;
}

// Every code point, whole and cut short at each byte: surrogates are the
// only ones refused whole (three parts, three U+FFFD), and every one cut
// short is one part, one U+FFFD.
void TestEveryCodePoint() {
  int wrong = 0;
  for (uint32_t code = 0; code <= 0x10ffff; code++) {
    uint8_t bytes[4];
    const size_t length = Encode(code, bytes);
    // Three replacements, the most needed here: a refused surrogate is compared with all of them,
    // a cut character with just the first.
    const uint16_t bad[] = {kBad, kBad, kBad};
    bool ok;
    // A surrogate encodes as ED followed by a byte from A0 to BF, which no character allows after
    // ED. So ED is a malformed part by itself, and the two continuation bytes are one each.
    if (code >= 0xd800 && code <= 0xdfff) {
      uint16_t units[3];
      size_t n = 0;
      bool valid;
      ok = !cbor::IsUtf8(bytes, length) &&
           cbor::Utf8Part(bytes, length, &valid) == 1 && !valid &&
           !cbor::Utf8ToUtf16(bytes, length,
                              [&](uint16_t u) {
                                if (n < 3) units[n] = u;
                                n++;
                              }) &&
           n == 3 && std::memcmp(units, bad, sizeof bad) == 0;
    } else {
      // For a code below 0x10000 this wraps round, which is defined for unsigned numbers, and the
      // pair made from it is then not used.
      const uint32_t above = code - 0x10000;
      // The upper ten of the twenty bits go to the high surrogate and the lower ten to the low
      // one. U+10FFFF leaves 0xFFFFF, so the pair is DBFF DFFF.
      const uint16_t pair[] = {static_cast<uint16_t>(0xd800 + (above >> 10)),
                               static_cast<uint16_t>(0xdc00 + (above & 0x3ff))};
      const uint16_t single[] = {static_cast<uint16_t>(code)};
      ok = code >= 0x10000 ? OnePart(bytes, length, true, pair, 2)
                           : OnePart(bytes, length, true, single, 1);
      // The cuts are made only for codes that are not surrogates: ED A0 on its own would be two
      // parts, not one. An ASCII code has one byte, so the loop does not run for it.
      for (size_t cut = 1; cut < length; cut++) {
        ok = ok && OnePart(bytes, cut, false, bad, 1);
      }
    }
    // The failures are all counted, but only the first 20 are named, so a broken decoder does not
    // print a million lines. The count goes up only when ok is false, since && stops before it
    // otherwise.
    if (!ok && wrong++ < 20) {
      Check(false, "UTF-8: code point " + HexNumber(code));
    }
  }
  Check(wrong == 0, "UTF-8: every code point, " + Number(wrong) + " wrong");
}

// The word-at-a-time scan, a byte above 7F at each place of each length.
void TestIsAscii() {
  // Lengths 0 to 24 give every remainder modulo 8 with none, one and two full eight-byte words
  // before it, so a byte is probed both inside words and in the tail.
  for (size_t length = 0; length <= 24; length++) {
    // 0x7f is the largest ASCII byte and 0x80 the smallest above it, so the two differ in the top
    // bit, which is all the scan may go by.
    std::vector<uint8_t> bytes(length, 0x7f);
    Check(cbor::IsAscii(bytes.data(), length),
          "IsAscii: " + Number(length) + " ASCII bytes");
    for (size_t i = 0; i < length; i++) {
      bytes[i] = 0x80;
      Check(!cbor::IsAscii(bytes.data(), length),
            "IsAscii: 80 at " + Number(i) + " of " + Number(length));
      // Put back so that the next round again has exactly one byte above 7F; otherwise an earlier
      // one would hide a place the scan misses.
      bytes[i] = 0x7f;
    }
  }
}

// ---- floats ---------------------------------------------------------------

// A binary16's value by the format's definition, through ldexp.
double HalfByDefinition(uint16_t half) {
  // Five bits of exponent lie below the sign bit and above ten bits of fraction.
  const int exponent = (half >> 10) & 0x1f;
  const int fraction = half & 0x3ff;
  double value;
  if (exponent == 0) {
    // Exponent 0 has no implicit leading 1: the fraction counts steps of 2^-24, which covers zero
    // and the subnormals. 0x0001 is 2^-24.
    value = std::ldexp(fraction, -24);
  } else if (exponent == 31) {
    value = fraction == 0 ? INFINITY : NAN;
  } else {
    // 1024 is the implicit leading 1, and 25 is the bias 15 plus the ten fraction bits. For 0x3c00
    // the exponent is 15 and the fraction 0, so the value is 1024 * 2^-10 = 1.
    value = std::ldexp(1024 + fraction, exponent - 25);
  }
  // Negating also turns 0.0 into -0.0, as 0x8000 requires; Same would report the difference.
  return half & 0x8000 ? -value : value;
}

// Every binary16 both ways; and binary32s around each and at random, which
// HalfOf takes exactly when they are one of those values.
void TestHalves() {
  std::unordered_set<uint32_t> halves;  // the binary32 bits of each
  // The counter is wider than the half it makes, because a uint16_t would wrap to 0 and never
  // reach 0x10000.
  for (uint32_t bits = 0; bits < 0x10000; bits++) {
    const uint16_t half = static_cast<uint16_t>(bits);
    const double value = cbor::HalfToDouble(half);
    const std::string name = "half " + HexNumber(bits);
    if (!Same(value, HalfByDefinition(half))) {
      Check(false, name + ": HalfToDouble");
    }
    // NaNs go no further: they stay out of the set, and probe expects HalfOf to refuse every one
    // of them.
    if (std::isnan(value)) continue;
    // Each half's value is exactly a binary32's, so the cast loses nothing. The set holds bits and
    // not floats, so that 0 and -0 are two entries.
    halves.insert(BitsOf(static_cast<float>(value)));
    uint16_t back = 0;
    if (!cbor::HalfOf(static_cast<float>(value), &back) || back != half) {
      Check(false, name + ": HalfOf");
    }
  }
  // All but the 2046 NaNs, -0 apart from 0.
  Check(halves.size() == 0x10000 - 2046, "HalfOf: distinct halves");
  // Asks HalfOf about one binary32 pattern and holds its answer against membership in the set, so
  // the set must be complete before the first call. Where HalfOf says yes, the half it gives must
  // also have the same value.
  auto probe = [&](uint32_t bits) {
    float single;
    std::memcpy(&single, &bits, sizeof single);
    uint16_t half;
    const bool held = cbor::HalfOf(single, &half);
    const bool expected = !std::isnan(single) && halves.count(bits) > 0;
    // The half is looked at only when held is true, as it has no value before HalfOf writes one.
    // The single widens to a double exactly, so Same compares the true values.
    if (held != expected || (held && !Same(cbor::HalfToDouble(half), single))) {
      Check(false, "HalfOf: single " + HexNumber(bits));
    }
  };
  for (uint32_t bits : halves) {
    // Neighbours in bits are the nearest binary32s on either side, those that a careless test of
    // the dropped bits would let through. At the ends the step leaves the numbers: below 0 it
    // wraps to 0xffffffff and above infinity it gives 0x7f800001, both NaNs, which must be
    // refused.
    probe(bits + 1);
    probe(bits - 1);
  }
  uint64_t state = 26;
  // The cast keeps the low 32 bits, so any pattern may come up, infinities and NaNs included.
  for (int i = 0; i < 1000000; i++) probe(static_cast<uint32_t>(Next(&state)));
  Check(true, "HalfOf: singles around every half and at random");
}

// Serves both PutFloat and PutNumber; which of them a row is meant for depends on the table it
// stands in.
struct FloatRow {
  const char* boundary;
  double value;
  // The complete item in lower-case hex without spaces, since it is compared directly with what
  // Hex gives.
  const char* encoded;  // what PutFloat writes
};

// RFC 8949 Appendix A's floats, then the edges of each width.
const FloatRow kFloats[] = {
    {"0.0, a half", 0.0, "f90000"},
    {"-0.0 keeps its sign", -0.0, "f98000"},
    {"1.0", 1.0, "f93c00"},
    {"1.1, which only a double holds", 1.1, "fb3ff199999999999a"},
    {"1.5", 1.5, "f93e00"},
    {"65504.0, the largest half", 65504.0, "f97bff"},
    {"100000.0, a single beyond a half's range", 100000.0, "fa47c35000"},
    {"3.4028234663852886e+38, the largest single", 3.4028234663852886e+38,
     "fa7f7fffff"},
    {"1.0e+300, beyond a single's range", 1.0e+300, "fb7e37e43c8800759c"},
    {"5.960464477539063e-8, the smallest half", 5.960464477539063e-8, "f90001"},
    {"0.00006103515625, the smallest normal half", 0.00006103515625, "f90400"},
    {"-4.0", -4.0, "f9c400"},
    {"-4.1", -4.1, "fbc010666666666666"},
    {"Infinity", INFINITY, "f97c00"},
    {"NaN", NAN, "f97e00"},
    {"-Infinity", -INFINITY, "f9fc00"},
    {"65520, past the largest half", 65520.0, "fa477ff000"},
    {"2^-25, below the smallest half", 0x1p-25, "fa33000000"},
    {"2^-149, the smallest single", 0x1p-149, "fa00000001"},
    {"2^-150, below the smallest single", 0x1p-150, "fb3690000000000000"},
    {"twice the largest single", 2 * static_cast<double>(FLT_MAX),
     "fb47ffffffe0000000"},
    {"1 + 2^-10, a half's last fraction bit", 1 + 0x1p-10, "f93c01"},
    {"1 + 2^-11, a bit past a half's", 1 + 0x1p-11, "fa3f801000"},
    {"1 + 2^-23, a single's last fraction bit", 1 + 0x1p-23, "fa3f800001"},
    {"1 + 2^-24, a bit past a single's", 1 + 0x1p-24, "fb3ff0000010000000"},
};

// What PutNumber writes: safe integers as integers, the rest as PutFloat.
const FloatRow kNumbers[] = {
    {"0", 0.0, "00"},
    {"-0 is a float", -0.0, "f98000"},
    {"23", 23.0, "17"},
    {"24", 24.0, "1818"},
    {"-1", -1.0, "20"},
    {"-24", -24.0, "37"},
    {"-25", -25.0, "3818"},
    {"2^53 - 1, the largest safe integer", 9007199254740991.0,
     "1b001fffffffffffff"},
    {"-(2^53 - 1), the smallest safe integer", -9007199254740991.0,
     "3b001ffffffffffffe"},
    {"2^53, past the safe integers", 9007199254740992.0, "fa5a000000"},
    {"-2^53", -9007199254740992.0, "fada000000"},
    {"2^64", 18446744073709551616.0, "fa5f800000"},
    {"0.5", 0.5, "f93800"},
    {"1.1, the double path", 1.1, "fb3ff199999999999a"},
    {"NaN", NAN, "f97e00"},
};

void TestFloatRows() {
  for (const FloatRow& row : kFloats) {
    const std::string name = std::string("PutFloat: ") + row.boundary;
    uint8_t bytes[cbor::kMaxHead];
    const size_t length =
        static_cast<size_t>(cbor::PutFloat(bytes, row.value) - bytes);
    Check(Hex(bytes, length) == row.encoded, name + ": " + Hex(bytes, length));
    // A float is itself a head of major type 7, with its bits as the argument, so ReadHead reads
    // all of it: f93c00 gives info 25 and argument 0x3c00, which FloatValue turns into 1.0.
    cbor::Head head{};
    Check(cbor::ReadHead(bytes, bytes + length, &head) && head.major == 7 &&
              Same(cbor::FloatValue(head.info, head.argument), row.value),
          name + ": reads back");
    Check(std::isnan(row.value) ||
              cbor::IsShortestFloat(head.info, head.argument),
          name + ": is the shortest form");
  }
  // Only the bytes are compared here, because an integer does not read back through FloatValue. A
  // negative n is major type 1 with the argument -1 - n: for -25 that is 24, which needs a byte of
  // its own, hence 3818. Past the safe integers the value goes by PutFloat's rules, so 2^53 is the
  // single 5a000000.
  for (const FloatRow& row : kNumbers) {
    uint8_t bytes[cbor::kMaxHead];
    const size_t length =
        static_cast<size_t>(cbor::PutNumber(bytes, row.value) - bytes);
    Check(
        Hex(bytes, length) == row.encoded,
        std::string("PutNumber: ") + row.boundary + ": " + Hex(bytes, length));
  }
  uint8_t bytes[cbor::kMaxHead];
  // PutDouble keeps the full width even where a shorter form would do: 1.5 takes nine bytes here,
  // while PutFloat gives f93e00. DoubleAt takes the address of the initial byte, not of the bits
  // after it.
  cbor::PutDouble(bytes, 1.5);
  Check(Hex(bytes, 9) == "fb3ff8000000000000" && cbor::DoubleAt(bytes) == 1.5,
        "PutDouble and DoubleAt: 1.5");
}

// Holds raw bits at the width that info names, not a double, so that a NaN's payload reaches
// IsShortestFloat exactly as written.
struct ShortestRow {
  const char* boundary;
  // 25, 26 and 27 stand for half, single and double, as in the head.
  uint8_t info;
  uint64_t bits;
  bool shortest;
};

// For a NaN the question is whether the payload survives the loss of its low bits. A single drops
// 13 bits to become a half: 0x2000 is bit 13 and stays, so the single is too long, while 0x1000 is
// bit 12 and would be lost, so the single is needed. From double to single 29 bits go, which puts
// the same boundary between 0x20000000 and 0x10000000.
const ShortestRow kShortest[] = {
    {"a half is never longer than it needs", 25, 0x3c00, true},
    {"single 1.5, which a half holds", 26, 0x3fc00000, false},
    {"single 65504, the largest half", 26, 0x477fe000, false},
    {"single 65520, past the largest half", 26, 0x477ff000, true},
    {"single 100000", 26, 0x47c35000, true},
    {"single infinity", 26, 0x7f800000, false},
    {"single quiet NaN, whose payload a half holds", 26, 0x7fc00000, false},
    {"single NaN payload in a half's lowest bit", 26, 0x7fc02000, false},
    {"single NaN payload below a half's bits", 26, 0x7fc01000, true},
    {"double 1.1", 27, 0x3ff199999999999a, true},
    {"double 1.5, which a half holds", 27, 0x3ff8000000000000, false},
    {"double 100000, which a single holds", 27, 0x40f86a0000000000, false},
    {"double 2^-149, the smallest single", 27, 0x36a0000000000000, false},
    {"double 2^-150, below the smallest single", 27, 0x3690000000000000, true},
    {"double 1e300, beyond a single's range", 27, 0x7e37e43c8800759c, true},
    {"double infinity", 27, 0x7ff0000000000000, false},
    {"double quiet NaN, whose payload a single holds", 27, 0x7ff8000000000000,
     false},
    {"double NaN payload in a single's lowest bit", 27, 0x7ff8000020000000,
     false},
    {"double NaN payload below a single's bits", 27, 0x7ff8000010000000, true},
};

void TestShortestRows() {
  for (const ShortestRow& row : kShortest) {
    Check(cbor::IsShortestFloat(row.info, row.bits) == row.shortest,
          std::string("IsShortestFloat: ") + row.boundary);
  }
}

// Doubles at random, and numbers with few significant bits: each written
// back whole, in the width a read of it takes as its shortest.
void TestFloatRoundTrips() {
  uint64_t state = 8949;
  for (int i = 0; i < 500000; i++) {
    const uint64_t random = Next(&state);
    // Random patterns rarely fit a shorter width, so the odd rounds make values that do: random >>
    // 50 is 14 bits, less 8192 gives -8192 to 8191, and ldexp scales that by 2^-40 to 2^39.
    // Fourteen bits always fit a single and sometimes a half, so each width gets its share.
    const double value =
        i % 2 == 0 ? DoubleOf(random)
                   : std::ldexp(static_cast<double>(random >> 50) - 8192,
                                static_cast<int>(random % 80) - 40);
    uint8_t bytes[cbor::kMaxHead];
    const size_t length =
        static_cast<size_t>(cbor::PutFloat(bytes, value) - bytes);
    cbor::Head head{};
    // The head read back must span all that was written, so a wrong length is caught as well as a
    // wrong value.
    const bool back = cbor::ReadHead(bytes, bytes + length, &head) &&
                      head.size == length &&
                      Same(cbor::FloatValue(head.info, head.argument), value);
    // The nine-byte form of the same value: it is put to IsShortestFloat below and also names the
    // value in a failure.
    uint8_t wide[cbor::kMaxHead];
    cbor::PutDouble(wide, value);
    // Checks the width from both sides. What PutFloat chose must count as shortest, and the
    // nine-byte form must count as shortest exactly when PutFloat used nine bytes: for 1.5 it
    // wrote three, so the double has to be called too long. NaNs are excused, as PutFloat need not
    // keep their payloads.
    const bool shortest =
        std::isnan(value) ||
        (cbor::IsShortestFloat(head.info, head.argument) &&
         cbor::IsShortestFloat(cbor::kArgument64, cbor::ArgumentAt(wide)) ==
             (length == 9));
    if (!back || !shortest) {
      Check(back, "PutFloat: " + Hex(wide, 9) + " reads back");
      Check(shortest, "PutFloat: " + Hex(wide, 9) + " is the shortest");
    }
  }
  Check(true, "PutFloat: doubles at random");
}

// ---- nearest binary16 --------------------------------------------------

struct NearestRow {
  const char* boundary;
  double value;
  // The exact bits expected, so the sign of a zero and the one quiet NaN of each sign are part of
  // the answer.
  uint16_t half;
};

// Halves just above 1 are 2^-10 apart, so 1 + 2^-11 lies midway between 0x3c00 and 0x3c01 and goes
// to the even 0x3c00, while 1 + 3 * 2^-11 lies between 0x3c01 and 0x3c02 and goes up. The rows
// with 2^-52 or 2^-60 added need a single rounding: passing through a float first would drop that
// last bit, make a tie of it, and round to even instead of up.
const NearestRow kNearest[] = {
    {"1 + 2^-11, halfway to the next half: the even one", 1 + 0x1p-11, 0x3c00},
    {"1 + 3 * 2^-11, halfway: up to the even one", 1 + 3 * 0x1p-11, 0x3c02},
    {"just above halfway rounds up", 1 + 0x1p-11 + 0x1p-52, 0x3c01},
    {"just below halfway rounds down", 1 + 0x1p-11 - 0x1p-52, 0x3c00},
    {"65504, the largest half", 65504.0, 0x7bff},
    {"65519.99, below halfway to 65536", 65519.99, 0x7bff},
    {"65520, halfway: the even one is past the largest", 65520.0, 0x7c00},
    {"1e300, far past the largest", 1e300, 0x7c00},
    {"-1e300 keeps its sign", -1e300, 0xfc00},
    {"2^-24, the smallest subnormal", 0x1p-24, 0x0001},
    {"2^-25, halfway to the smallest: zero is even", 0x1p-25, 0x0000},
    {"just above 2^-25 rounds up", 0x1p-25 + 0x1p-60, 0x0001},
    {"3 * 2^-25, halfway: up to the even one", 3 * 0x1p-25, 0x0002},
    {"2^-26 rounds to zero", 0x1p-26, 0x0000},
    {"-2^-26 to negative zero", -0x1p-26, 0x8000},
    {"a double's subnormal to zero", 0x1p-1074, 0x0000},
    {"2^-14 - 2^-25, halfway up to the smallest normal", 0x1p-14 - 0x1p-25,
     0x0400},
    {"Infinity", INFINITY, 0x7c00},
    {"-Infinity", -INFINITY, 0xfc00},
    {"NaN, the quiet one", NAN, 0x7e00},
    {"-NaN keeps its sign", -NAN, 0xfe00},
};

// Every half back to itself (NaNs to the quiet NaN of their sign), the
// rows, and the midpoint between each pair of neighbours, which goes to the
// even one, with the doubles just either side going to the nearer.
void TestHalfNearest() {
  for (const NearestRow& row : kNearest) {
    const uint16_t half = cbor::HalfNearest(row.value);
    Check(half == row.half,
          std::string("HalfNearest: ") + row.boundary + ": " + HexNumber(half));
  }
  // Both flags only ever go from true to false, so one bad value is enough to fail; the report
  // does not say which value it was.
  bool every = true, midpoints = true;
  for (uint32_t bits = 0; bits < 0x10000; bits++) {
    const uint16_t half = static_cast<uint16_t>(bits);
    const double value = cbor::HalfToDouble(half);
    // A NaN loses its payload and keeps its sign: 0x7c01 is expected back as 0x7e00, and 0xfc01 as
    // 0xfe00.
    const uint16_t expected =
        std::isnan(value) ? static_cast<uint16_t>((half & 0x8000) | 0x7e00)
                          : half;
    if (cbor::HalfNearest(value) != expected) every = false;
    if ((half & 0x7fff) >= 0x7bff) continue;  // no finite neighbour above
    // Adding 1 to the bits gives the next half away from zero, for either sign. It also holds
    // where the fraction carries into the exponent, as from 0x03ff to 0x0400.
    const double next = cbor::HalfToDouble(static_cast<uint16_t>(half + 1));
    const double middle = (value + next) / 2;  // exact: few bits
    // Even means that the lowest bit is 0, and of two neighbours exactly one has that.
    const uint16_t even = (half & 1) == 0 ? half : half + 1;
    // The steps are taken towards zero and away from it, not down and up, so one test serves both
    // signs: middle * 2 has the sign of middle and lies further out. Nearer to zero the answer
    // must be half, further out half + 1.
    if (cbor::HalfNearest(middle) != even ||
        cbor::HalfNearest(std::nextafter(middle, 0.0)) != half ||
        cbor::HalfNearest(std::nextafter(middle, middle * 2)) != half + 1) {
      midpoints = false;
    }
  }
  Check(every, "HalfNearest: every half to itself");
  Check(midpoints, "HalfNearest: every midpoint to the even neighbour");
}

// ---- shortest decimals -------------------------------------------------

struct DecimalRow {
  const char* boundary;
  double value;
  // Chooses the overload of ShortestDecimal. The width matters because fewer digits identify a
  // value among singles: the single nearest 1.1 is "11" at its own width, but "1100000023841858"
  // as a double.
  bool single;  // the value is a binary32's, read at that width
  // The magnitude's digits only, without a sign or a decimal point.
  const char* digits;
  int exponent;
};

const DecimalRow kDecimals[] = {
    {"1", 1.0, false, "1", 0},
    {"1.1, whose double has 17 digits more", 1.1, false, "11", 0},
    {"100000", 100000.0, false, "1", 5},
    {"1e300", 1e300, false, "1", 300},
    {"-4.1: the magnitude's digits", -4.1, false, "41", 0},
    {"2^-24, the smallest half, as a double", 0x1p-24, false,
     "5960464477539063", -8},
    {"the largest double", DBL_MAX, false, "17976931348623157", 308},
    {"the smallest double", 0x1p-1074, false, "5", -324},
    {"the smallest normal double", DBL_MIN, false, "22250738585072014", -308},
    {"0.1", 0.1, false, "1", -1},
    {"single 1.1, read as a double", static_cast<double>(1.1f), false,
     "1100000023841858", 0},
    {"single 1.1 at its width", static_cast<double>(1.1f), true, "11", 0},
    {"the largest single at its width", FLT_MAX, true, "34028235", 38},
    {"the largest single, read as a double", FLT_MAX, false,
     "34028234663852886", 38},
    {"the smallest single at its width", 0x1p-149, true, "1", -45},
    {"single 16777216, 2^24", 16777216.0, true, "16777216", 7},
};

// The digits as a decimal, read back at the width they were made for.
template <typename Float>
Float ReadDecimal(const cbor::Decimal& decimal) {
  // The count bounds the digits; nothing here relies on a terminator after them.
  std::string text(decimal.digits, decimal.count);
  // The digits are written as a whole number, so the exponent is moved to the last digit: "41"
  // with exponent 0 becomes 41e-1, which is 4.1.
  text += "e" + std::to_string(decimal.exponent - decimal.count + 1);
  // from_chars leaves the value alone when the number is out of range, so such a decimal reads as
  // 0. That can never equal the nonzero values IsShortest is given, as when the largest double's
  // digits are rounded up.
  Float value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Whether `decimal` reads back as `value`, and no decimal of one digit
// fewer does: the digits with the last one dropped, and with it rounded up.
template <typename Float>
bool IsShortest(const cbor::Decimal& decimal, Float value) {
  // The digits carry no sign, so the value must be positive: a negative one would never compare
  // equal.
  if (ReadDecimal<Float>(decimal) != value) return false;
  if (decimal.count == 1) return true;
  // Works on a copy, whose digits the rounding below overwrites.
  cbor::Decimal shorter = decimal;
  shorter.count--;
  // First the shortened digits as they are, the nearest decimal below with one digit fewer.
  if (ReadDecimal<Float>(shorter) == value) return false;
  // Rounded up: the carry may run to the front (999 -> 1000, one digit).
  int i = shorter.count - 1;
  while (i >= 0 && shorter.digits[i] == '9') shorter.digits[i--] = '0';
  if (i < 0) {
    // Every digit was a 9 and has become 0. From 9996 with exponent 3 the shortened 999 turns into
    // 1 with exponent 4, that is 10000.
    shorter.digits[0] = '1';
    shorter.count = 1;
    shorter.exponent++;
  } else {
    // The 9s after this digit are already 0, so 1298, shortened to 129, becomes 130.
    shorter.digits[i]++;
  }
  // These two are the closest shorter decimals on either side of the value. The decimals that read
  // back as one value form an unbroken range around it, so if neither of the two lies in it, no
  // other of that length or shorter does.
  return ReadDecimal<Float>(shorter) != value;
}

void TestShortestDecimals() {
  for (const DecimalRow& row : kDecimals) {
    // The cast picks the float overload and is exact, because rows marked single hold a binary32's
    // value.
    const cbor::Decimal decimal =
        row.single ? cbor::ShortestDecimal(static_cast<float>(row.value))
                   : cbor::ShortestDecimal(row.value);
    const std::string digits(decimal.digits, decimal.count);
    Check(digits == row.digits && decimal.exponent == row.exponent,
          std::string("ShortestDecimal: ") + row.boundary + ": " + digits +
              "e" + std::to_string(decimal.exponent));
  }
  uint64_t state = 754;
  bool doubles = true, singles = true;
  for (int i = 0; i < 200000; i++) {
    const uint64_t random = Next(&state);
    // ShortestDecimal gives the digits of the magnitude, so the sign is removed for IsShortest to
    // compare like with like.
    const double wide = std::fabs(DoubleOf(random));
    // Infinities and NaNs have no digits to read back, and zero is left out because ReadDecimal
    // also gives 0 for a failed read.
    if (std::isfinite(wide) && wide != 0 &&
        !IsShortest(cbor::ShortestDecimal(wide), wide)) {
      doubles = false;
    }
    float narrow;
    // Clearing the top bit makes the single non-negative, which does for it what fabs does for the
    // double.
    const uint32_t word = static_cast<uint32_t>(random) & 0x7fffffff;
    std::memcpy(&narrow, &word, sizeof narrow);
    if (std::isfinite(narrow) && narrow != 0 &&
        !IsShortest(cbor::ShortestDecimal(narrow), narrow)) {
      singles = false;
    }
  }
  Check(doubles, "ShortestDecimal: doubles at random read back, none shorter");
  Check(singles, "ShortestDecimal: singles at random read back, none shorter");
}

}  // namespace

// ---- deterministic encodings ----------------------------------------------

std::vector<uint8_t> Unhex(const char* hex) {
  std::string digits;
  for (const char* p = hex; *p != '\0'; p++) {
    if (*p != ' ') digits += *p;
  }
  std::vector<uint8_t> bytes;
  // Written as i + 1 < size and not i < size - 1, which would wrap round for the empty row. A
  // digit left without a partner is not used.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(
        static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

struct DeterministicRow {
  const char* boundary;
  const char* item;           // hex, spaces allowed
  // Null and an empty string are different things here: null says that the item must be refused.
  const char* deterministic;  // its deterministic encoding; null: refused
};

// One row may need several rules at once. In "nested all the way" the tag stays d818, the
// indefinite array of one item becomes 81 and the map of one pair a1, the chunked key becomes the
// plain string 41 00, and the single 1.5 becomes the half f93e00. Keys are put in order after they
// have been rewritten themselves: 1802 becomes 02 and then sorts after 01.
const DeterministicRow kDeterministic[] = {
    {"an integer in its shortest head", "17", "17"},
    {"23 in a one-byte argument", "1817", "17"},
    {"255 in two bytes", "1900ff", "18ff"},
    {"2^32 - 1 in eight", "1b00000000ffffffff", "1affffffff"},
    {"-1 in a one-byte argument", "3800", "20"},
    {"a tag number in a longer head", "d900 20 6161", "d820 6161"},
    {"a length in a longer head", "5800", "40"},
    {"byte string chunks joined", "5f 4101 4102 ff", "42 0102"},
    {"no chunks at all", "5f ff", "40"},
    {"text chunks joined", "7f 6161 60 6162 ff", "62 6162"},
    {"an indefinite array", "9f 01 1802 ff", "82 01 02"},
    {"an empty indefinite array", "9f ff", "80"},
    {"an array in a two-byte count", "980101", "8101"},
    {"an empty indefinite map", "bf ff", "a0"},
    {"map keys sorted", "a2 02 00 01 00", "a2 01 00 02 00"},
    {"a shorter key first", "a2 6161 00 00 00", "a2 00 00 6161 00"},
    {"keys sorted by their own deterministic form", "a2 1802 00 01 00",
     "a2 01 00 02 00"},
    {"an indefinite map in an array", "81 bf 6161 01 ff", "81 a1 6161 01"},
    {"1.5 as a single", "fa3fc00000", "f93e00"},
    {"1.5 as a double", "fb3ff8000000000000", "f93e00"},
    {"100000.5 as a double", "fb40f86a0800000000", "fa47c35040"},
    {"0.1 stays a double", "fb3fb999999999999a", "fb3fb999999999999a"},
    {"an integral float stays a float", "fa3f800000", "f93c00"},
    {"-0 as a double", "fb8000000000000000", "f98000"},
    {"NaN as a double", "fb7ff8000000000000", "f97e00"},
    {"NaN with a payload a single holds", "fb7ff8000020000000", "fa7fc00001"},
    {"NaN with a payload only a double holds", "fb7ff8000000000001",
     "fb7ff8000000000001"},
    {"a simple value of two bytes", "f820", "f820"},
    {"nested all the way", "d818 9f bf 5f 41 00 ff fa3fc00000 ff ff",
     "d818 81 a1 41 00 f93e00"},
    {"no bytes", "", nullptr},
    {"cut short", "82 01", nullptr},
    {"bytes after the item", "01 01", nullptr},
    {"a break out of place", "ff", nullptr},
    {"a chunk of another type", "5f 6161 ff", nullptr},
    {"an indefinite chunk", "5f 5f ff ff", nullptr},
    {"reserved additional information", "1c", nullptr},
    {"an indefinite integer", "1f", nullptr},
    {"an indefinite tag", "df 00", nullptr},
    {"a one-byte simple value below 32", "f818", nullptr},
    {"a map without a value", "bf 01 ff", nullptr},
    {"a string past the end", "42 01", nullptr},
};

void TestDeterministicRows() {
  for (const DeterministicRow& row : kDeterministic) {
    const std::string name = std::string("deterministic: ") + row.boundary;
    const std::vector<uint8_t> item = Unhex(row.item);
    const uint8_t* at = item.data();
    const uint8_t* end = at + item.size();
    // Starts empty for each row, because AppendDeterministic adds to what is there and the
    // comparison below takes the whole string.
    std::string out;
    const bool made = cbor::AppendDeterministic(at, end, &out);
    Check(made == (row.deterministic != nullptr), name + ": refused or not");
    // For a refused item only the answers are checked, not what may have been left in out, and
    // IsDeterministic must say no as well.
    if (row.deterministic == nullptr) {
      Check(!cbor::IsDeterministic(at, end), name + ": IsDeterministic");
      continue;
    }
    const std::vector<uint8_t> expected = Unhex(row.deterministic);
    // Equal sizes are required before memcmp, which keeps it inside both buffers.
    Check(out.size() == expected.size() &&
              std::memcmp(out.data(), expected.data(), out.size()) == 0,
          name + ": gave " +
              Hex(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    // Already deterministic exactly when the form changes nothing; the form
    // is its own.
    Check(cbor::IsDeterministic(at, end) == (expected == item),
          name + ": IsDeterministic");
    // The expected form is tested on its own, so IsDeterministic must accept it even where the
    // item was written differently.
    const uint8_t* formed = expected.data();
    Check(cbor::IsDeterministic(formed, formed + expected.size()),
          name + ": the form is deterministic");
  }
  // Nesting deeper than a decoder reads is refused, not followed.
  std::vector<uint8_t> deep(cbor::kMaxDeterministicDepth + 2, 0x81);
  // The integer completes the innermost of the one-item arrays (0x81), so the item is well formed
  // and only its depth can be the reason for refusing it.
  deep.push_back(0x00);
  std::string out;
  Check(
      !cbor::AppendDeterministic(deep.data(), deep.data() + deep.size(), &out),
      "deterministic: deeper than kMaxDeterministicDepth, made");
  Check(!cbor::IsDeterministic(deep.data(), deep.data() + deep.size()),
        "deterministic: deeper than kMaxDeterministicDepth, checked");
  // Taking away the two outermost arrays leaves exactly kMaxDeterministicDepth of them around the
  // integer, which is still within the limit and must be accepted.
  deep.erase(deep.begin(), deep.begin() + 2);
  Check(cbor::IsDeterministic(deep.data(), deep.data() + deep.size()),
        "deterministic: kMaxDeterministicDepth deep");
}

int main() {
  TestHeadRows();
  TestEveryInitialByte();
  TestWriteRows();
  TestUtf8Rows();
  TestEveryCodePoint();
  TestIsAscii();
  TestHalves();
  TestFloatRows();
  TestShortestRows();
  TestFloatRoundTrips();
  TestHalfNearest();
  TestShortestDecimals();
  TestDeterministicRows();
  std::printf("%d checks, %d failed\n", checks, failures);
  // The status is 1 however many checks failed. The number itself would not do, since a POSIX exit
  // status keeps only eight bits and 256 failures would look like success.
  return failures > 0 ? 1 : 0;
}
