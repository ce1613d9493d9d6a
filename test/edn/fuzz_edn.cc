// Fuzzing the diagnostic notation (src/edn/): the first byte of an input
// picks what the rest is.
//   CBOR: every well-formed item is written, compact and indented, and the
//     text must read back as the item's own bytes, byte for byte.
//   EDN or JSON text: the parser must not crash, hang or leak; what it
//     reads must be well-formed CBOR, which the writer writes as text that
//     reads back as the same bytes, and whose deterministic encoding is
//     well-formed and its own.
// A property that fails aborts, with the input.
//
// With clang's libFuzzer (scripts/fuzz-edn.js) LLVMFuzzerTestOneInput is the
// target. Built with -DEDN_FUZZ_DRIVER it has a driver of its own for the
// suite (test/edn.test.js): seeded, random CBOR and random edits of EDN
// and JSON texts, `fuzz_edn <seed> <cases>`.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "edn/deterministic.h"
#include "edn/parser.h"
#include "edn/writer.h"

namespace {

void Fail(const char* what, const uint8_t* data, size_t size) {
  std::fprintf(stderr, "fuzz_edn: %s; the input (hex):\n", what);
  for (size_t i = 0; i < size; i++) std::fprintf(stderr, "%02x", data[i]);
  std::fprintf(stderr, "\n");
  std::abort();
}

bool Write(const uint8_t* cbor, size_t size, bool pretty, size_t* offset,
           edn::Buffer* text, edn::Refusal* refusal) {
  edn::Writer writer(edn::Style{pretty}, text, nullptr);
  return writer.Item(cbor, size, offset, refusal) == edn::Status::kOk;
}

// The item's text reads back as its bytes.
void RoundTrip(const uint8_t* item, size_t size, bool pretty,
               const uint8_t* input, size_t length) {
  edn::Buffer text, back;
  edn::Refusal refusal{};
  size_t offset = 0;
  if (!Write(item, size, pretty, &offset, &text, &refusal) || offset != size) {
    Fail("a well-formed item was refused", input, length);
  }
  edn::SyntaxError error{};
  if (edn::Parse(text.data(), text.size(), edn::Syntax::kEdn, &back, &error) !=
      edn::Parsed::kOk) {
    std::fprintf(stderr, "fuzz_edn: %.*s\n%s\n", static_cast<int>(text.size()),
                 reinterpret_cast<const char*>(text.data()), error.message);
    Fail("the writer's text does not read back", input, length);
  }
  if (back.size() != size || std::memcmp(back.data(), item, size) != 0) {
    std::fprintf(stderr, "fuzz_edn: %.*s\n", static_cast<int>(text.size()),
                 reinterpret_cast<const char*>(text.data()));
    Fail("the writer's text reads back as other bytes", input, length);
  }
}

void Cbor(const uint8_t* data, size_t size, bool pretty) {
  for (size_t offset = 0; offset < size;) {
    size_t start = offset, end;
    edn::Refusal refusal{};
    edn::Array<edn::Level> levels;
    if (edn::CheckItem(data, size, offset, edn::kMaxDepth, &levels, &end,
                       &refusal) != edn::Status::kOk) {
      return;
    }
    RoundTrip(data + start, end - start, pretty, data, size);
    offset = end;
  }
}

void Text(const uint8_t* data, size_t size, edn::Syntax syntax) {
  edn::Buffer cbor;
  edn::SyntaxError error{};
  const edn::Parsed parsed = edn::Parse(data, size, syntax, &cbor, &error);
  if (parsed != edn::Parsed::kOk) {
    if (parsed == edn::Parsed::kSyntaxError &&
        (error.offset > size || error.message[0] == 0)) {
      Fail("a syntax error with no place or message", data, size);
    }
    return;
  }
  for (size_t offset = 0; offset < cbor.size();) {
    size_t end;
    edn::Refusal refusal{};
    edn::Array<edn::Level> levels;
    if (edn::CheckItem(cbor.data(), cbor.size(), offset, edn::kMaxDepth,
                       &levels, &end, &refusal) != edn::Status::kOk) {
      std::fprintf(stderr, "fuzz_edn: %s at %zu\n", refusal.reason,
                   refusal.offset);
      Fail("the parser wrote CBOR that is not well-formed", data, size);
    }
    RoundTrip(cbor.data() + offset, end - offset, false, data, size);
    offset = end;
  }
  edn::Buffer once, twice;
  edn::Refusal refusal{};
  if (edn::Deterministic(cbor.data(), cbor.size(), &once, &refusal) !=
      edn::Status::kOk) {
    return;  // a key twice
  }
  if (edn::Deterministic(once.data(), once.size(), &twice, &refusal) !=
          edn::Status::kOk ||
      once.size() != twice.size() ||
      (once.size() > 0 &&
       std::memcmp(once.data(), twice.data(), once.size()) != 0)) {
    Fail("a deterministic encoding is not its own", data, size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* rest = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 4) {
    case 0:
      Cbor(rest, n, false);
      break;
    case 1:
      Cbor(rest, n, true);
      break;
    case 2:
      Text(rest, n, edn::Syntax::kEdn);
      break;
    default:
      Text(rest, n, edn::Syntax::kJson);
      break;
  }
  return 0;
}

#ifdef EDN_FUZZ_DRIVER

namespace {

uint64_t state;

uint64_t Random() {
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  return state ^ (state >> 29);
}
size_t Below(size_t n) { return static_cast<size_t>(Random() % n); }

// Bytes that are mostly heads: of every major type, every additional
// information, arguments small and large.
std::string RandomCbor() {
  std::string out;
  const size_t items = 1 + Below(24);
  for (size_t i = 0; i < items; i++) {
    const uint8_t major = static_cast<uint8_t>(Below(8));
    uint8_t info;
    switch (Below(6)) {
      case 0:
        info = static_cast<uint8_t>(Below(32));
        break;
      case 1:
        info = 31;
        break;
      case 2:
        info = static_cast<uint8_t>(24 + Below(4));
        break;
      default:
        info = static_cast<uint8_t>(Below(6));
    }
    if (Below(8) == 0) {
      out += static_cast<char>(0xff);
      continue;
    }
    out += static_cast<char>(major << 5 | info);
    if (info >= 24 && info <= 27) {
      const size_t bytes = size_t{1} << (info - 24);
      for (size_t k = 0; k < bytes; k++) {
        out += static_cast<char>(k + 1 == bytes  ? Below(8)
                                 : Below(2) == 0 ? 0
                                                 : Random());
      }
    }
    if ((major == 2 || major == 3) && info < 24) {
      for (size_t k = 0; k < info; k++) out += static_cast<char>(Random());
    }
  }
  return out;
}

// Texts to edit: each kind of thing the notation has.
const char* const kSeeds[] = {
    "[1, [2, 3], [_ 4, 5]]",
    "{_ \"a\": 1, \"b\": [_ 2, 3]}",
    "(_ h'0102', h'030405') (_ \"strea\", \"ming\")",
    "24(<<{1: 2, \"x\": [1.5_3, NaN_2, -Infinity]}>>)",
    "\"a\" + h'ff' + \"b\" 'x' \"c\"",
    "h'48 65 /c/ 6c # x\n 6c 6f' b64'SGVsbG8=' b32'MFRGG===' h32'C5H66'",
    "0x1.8p-3_1 0o17 0b101 -0x10000000000000001 987654321098765432310",
    "1_0 [_0 ] {_1 } \"\"_ ''_ simple(32) undefined float'7e01'",
    "[\"\\u00fc\\ud800\\udd51\\u{1F600}\\n\\t\" \"\\\\\"]",
    "/ comment / 1, 2 # end\n 3,",
    "{\"json\": [1e400, 9007199254740993, {\"10\": 1, \"9\": 2}]}",
    "1(2(3(<<4>>)))",
};

const char kAlphabet[] = "[]{}()<>,:'\"_+-./#\\ \n0123456789abcdefxpeIN";

std::string EditedText() {
  std::string text = kSeeds[Below(sizeof kSeeds / sizeof kSeeds[0])];
  for (size_t edits = 1 + Below(4); edits > 0; edits--) {
    const size_t at = text.empty() ? 0 : Below(text.size() + 1);
    switch (Below(4)) {
      case 0:
        if (!text.empty() && at < text.size()) text.erase(at, 1 + Below(3));
        break;
      case 1:
        text.insert(at, 1, kAlphabet[Below(sizeof kAlphabet - 1)]);
        break;
      case 2:
        if (at < text.size()) text[at] = kAlphabet[Below(sizeof kAlphabet - 1)];
        break;
      default:
        text.insert(at, 1, static_cast<char>(Random()));
    }
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  state = argc > 1 ? std::strtoull(argv[1], nullptr, 0) : 1;
  const long cases = argc > 2 ? std::strtol(argv[2], nullptr, 0) : 100000;
  std::string input;
  for (long i = 0; i < cases; i++) {
    const size_t mode = Below(4);
    input.assign(1, static_cast<char>(mode));
    input += mode < 2 ? RandomCbor() : EditedText();
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()),
                           input.size());
  }
  std::printf("%ld cases\n", cases);
  return 0;
}

#endif  // EDN_FUZZ_DRIVER
