// The diagnostic notation (src/edn/) on its own: what the writer writes for
// each kind of item and head, what the parser reads (every notation the
// references give, JSON in its own mode), the refusals of each with where
// they are, the nesting bound both ways, and items at random written and
// read back to the same bytes. test/edn.test.js builds and runs it (under
// the sanitizers in `npm run test:sanitize`). Each table row names the
// boundary it probes; a failure prints the row and what differed, and the
// exit status is the number of failures.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../support/check.h"
#include "edn/bignum.h"
#include "edn/deterministic.h"
#include "edn/parser.h"
#include "edn/writer.h"

namespace {

using test_support::Check;
using test_support::checks;
using test_support::failures;
using test_support::Hex;

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time up to the terminator, so a lone last digit is dropped. std::stoi
// throws on a pair that holds no hexadecimal digit but skips leading blank space, so " 1" would
// read as 1 and shift the pairs after it. Rows with spaces must go through Sequence instead.
Bytes FromHex(const char* hex) {
  Bytes bytes;
  // hex[i + 1] is looked at after hex[i] is known not to be the terminator, so the loop does not
  // read past the end of the string, for an empty one either.
  for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
    bytes.push_back(
        static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  return bytes;
}

// An overload beside the pointer and length form from test_support. The using declaration above
// puts both in this namespace; without it this function would hide the other, and its own body
// would not compile.
std::string Hex(const Bytes& bytes) { return Hex(bytes.data(), bytes.size()); }

// The writer's notation of every item in `cbor`, each line ending with a
// newline; or "refused at N: reason".
std::string Write(const Bytes& cbor, bool pretty = false) {
  // The writer gets no sink, so the whole notation stays in this buffer and is copied to a string
  // at the end. Empty input gives an empty string, without a newline.
  edn::Buffer out;
  edn::Writer writer(edn::Style{pretty}, &out, nullptr);
  size_t offset = 0;
  // Item moves offset past the item it wrote, and that alone ends the loop. The same writer serves
  // the whole sequence, as a caller with several items would use it.
  while (offset < cbor.size()) {
    edn::Refusal refusal{};
    const edn::Status status =
        writer.Item(cbor.data(), cbor.size(), &offset, &refusal);
    if (status == edn::Status::kRefused) {
      // The notation of items already written is dropped here: for the bytes 01 18 the result is
      // the refusal at offset 2, with no trace of the 1 before it. That lets the refusal tests
      // compare the whole string.
      return "refused at " + std::to_string(refusal.offset) + ": " +
             refusal.reason;
    }
    // A status other than kOk or kRefused becomes text that matches no expected notation, so the
    // row fails and shows the number.
    if (status != edn::Status::kOk)
      return "status " + std::to_string(int(status));
  }
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

struct Read {
  bool ok;
  Bytes bytes;
  size_t line, column;
  std::string message;
};

// Runs the parser on a text and turns the result into values that outlive its buffers. The length
// is passed along with the pointer, so a text may hold bytes of any value; the default syntax is
// the diagnostic notation, and TestJson asks for JSON.
Read Parse(const std::string& text, edn::Syntax syntax = edn::Syntax::kEdn) {
  edn::Buffer out;
  edn::SyntaxError error{};
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  const edn::Parsed parsed =
      edn::Parse(data, text.size(), syntax, &out, &error);
  // The initialisers follow the order of the fields in Read: ok, bytes, line, column, message.
  // Changing that order means changing this line too.
  Read read{parsed == edn::Parsed::kOk, {}, 0, 0, {}};
  if (read.ok) {
    read.bytes.assign(out.data(), out.data() + out.size());
  } else if (parsed == edn::Parsed::kSyntaxError) {
    // The parser reports a byte offset. Locate needs the same text again to turn it into a line
    // and a column, both counted from 1, where a column is a character: in the text ["üü" ]] the
    // stray bracket is byte 10 but column 8.
    edn::Locate(data, text.size(), error.offset, &read.line, &read.column);
    read.message = error.message;
  } else {
    // Reached for an outcome that is neither success nor a syntax error. There is no position to
    // report, so line and column stay 0.
    read.message = "no memory";
  }
  return read;
}

// A small generator of its own, so that every run probes the same items.
uint64_t Next(uint64_t* state) {
  *state = *state * 6364136223846793005ull + 1442695040888963407ull;
  // The low bits of a multiplier and increment modulo 2^64 repeat quickly; the lowest one just
  // alternates. Callers reduce the result with %, which leans on the low bits, so higher bits are
  // folded down into them first.
  return *state ^ (*state >> 29);
}

// ---- written ---------------------------------------------------------------

struct WrittenRow {
  // Shown in the failure message, so it has to tell one row from the others.
  const char* boundary;
  // Goes to FromHex as it is, so it must be an even number of digits with no spaces, unlike the
  // hex of the tables read through Sequence.
  const char* hex;
  const char* edn;  // as the writer writes it; it reads back as hex
};

// Rows are checked both ways, so the notation must be exactly what the writer chooses and not just
// something that reads the same. A suffix records a head longer than needed: _0, _1, _2 and _3
// stand for 1, 2, 4 and 8 bytes of argument. The bytes 19 00 ff carry 255 in two bytes where one
// would do, hence 255_1. Tag 3 holds -1 - n, so nine 0xff bytes, n = 2^72 - 1, give -2^72.
const WrittenRow kWritten[] = {
    // Integers and their heads.
    {"0", "00", "0"},
    {"23, the largest in the initial byte", "17", "23"},
    {"24 in one byte", "1818", "24"},
    {"23 in one byte: not the shortest", "1817", "23_0"},
    {"0 in eight bytes", "1b0000000000000000", "0_3"},
    {"255 in two bytes", "1900ff", "255_1"},
    {"65535 in four bytes", "1a0000ffff", "65535_2"},
    {"2^32 - 1 in eight bytes", "1b00000000ffffffff", "4294967295_3"},
    {"the largest unsigned", "1bffffffffffffffff", "18446744073709551615"},
    {"-1", "20", "-1"},
    {"-24, the last in the initial byte", "37", "-24"},
    {"-25", "3818", "-25"},
    {"-1 in two bytes", "390000", "-1_1"},
    {"-2^64, the last negative", "3bffffffffffffffff", "-18446744073709551616"},
    // Bignums: decimal where the integer reads back as them.
    {"2^64, a bignum", "c249010000000000000000", "18446744073709551616"},
    {"-2^64 - 1", "c349010000000000000000", "-18446744073709551617"},
    {"a tag 3 of nine 0xff bytes: the carry makes ten",
     "c349ffffffffffffffffff", "-4722366482869645213696"},
    {"a bignum with a leading zero byte stays a tag",
     "c24a00010000000000000000", "2(h'00010000000000000000')"},
    {"a bignum of 8 bytes stays a tag: an integer holds it",
     "c2480100000000000000", "2(h'0100000000000000')"},
    {"a bignum whose tag head is long stays a tag", "d80249010000000000000000",
     "2_0(h'010000000000000000')"},
    {"a bignum whose byte string head is long stays a tag",
     "c25809010000000000000000", "2(h'010000000000000000'_0)"},
    {"a bignum in chunks stays a tag", "c25f49010000000000000000ff",
     "2((_ h'010000000000000000'))"},
    // Floats at each width.
    {"0.0", "f90000", "0.0"},
    {"-0.0", "f98000", "-0.0"},
    {"1.5, a half", "f93e00", "1.5"},
    {"the smallest half: the double's shortest digits", "f90001",
     "5.960464477539063e-8"},
    {"0.00006103515625, written without an exponent", "f90400",
     "0.00006103515625"},
    {"65504.0, the largest half", "f97bff", "65504.0"},
    {"100000.0, a single", "fa47c35000", "100000.0"},
    {"single 1.1, preferred: its double's digits", "fa3f8ccccd",
     "1.100000023841858"},
    {"3.4028234663852886e+38", "fa7f7fffff", "3.4028234663852886e+38"},
    {"1.1, a double", "fb3ff199999999999a", "1.1"},
    {"1.0e+300", "fb7e37e43c8800759c", "1.0e+300"},
    {"1e21, the first with an exponent", "fb444b1ae4d6e2ef50", "1.0e+21"},
    {"1e20, the last without", "fb4415af1d78b58c40", "100000000000000000000.0"},
    {"1e-7, the first small one with an exponent", "fb3e7ad7f29abcaf48",
     "1.0e-7"},
    {"the smallest double", "fb0000000000000001", "5.0e-324"},
    {"1.5 as a single: not the shortest", "fa3fc00000", "1.5_2"},
    {"1.5 as a double", "fb3ff8000000000000", "1.5_3"},
    {"-0.0 as a single", "fa80000000", "-0.0_2"},
    {"100000.0 as a double", "fb40f86a0000000000", "100000.0_3"},
    {"a single that a half holds: its single digits", "fa3e000000", "0.125_2"},
    {"Infinity", "f97c00", "Infinity"},
    {"-Infinity", "f9fc00", "-Infinity"},
    {"Infinity as a single", "fa7f800000", "Infinity_2"},
    {"-Infinity as a double", "fbfff0000000000000", "-Infinity_3"},
    {"NaN", "f97e00", "NaN"},
    {"the quiet NaN of a single", "fa7fc00000", "NaN_2"},
    {"the quiet NaN of a double", "fb7ff8000000000000", "NaN_3"},
    {"a half NaN with a payload: its bits", "f97e01", "float'7e01'"},
    {"a negative half NaN", "f9fe00", "float'fe00'"},
    {"a signalling half NaN", "f97c01", "float'7c01'"},
    {"a single NaN with a payload", "fa7fc00001", "float'7fc00001'"},
    {"a double NaN with a payload", "fb7ff8000000000001",
     "float'7ff8000000000001'"},
    {"a double NaN whose payload a half holds", "fb7ffc000000000000",
     "float'7ffc000000000000'"},
    // Simple values.
    {"false", "f4", "false"},
    {"true", "f5", "true"},
    {"null", "f6", "null"},
    {"undefined", "f7", "undefined"},
    {"simple(0)", "e0", "simple(0)"},
    {"simple(19), the last in the initial byte below false", "f3",
     "simple(19)"},
    {"simple(32), the first in two bytes", "f820", "simple(32)"},
    {"simple(255)", "f8ff", "simple(255)"},
    // Byte strings.
    {"h''", "40", "h''"},
    {"bytes", "4401020304", "h'01020304'"},
    {"an empty byte string in one byte", "5800", "h''_0"},
    {"bytes with a two-byte head", "59000101", "h'01'_1"},
    {"bytes in chunks", "5f42010243030405ff", "(_ h'0102', h'030405')"},
    {"an empty indefinite byte string", "5fff", "''_"},
    {"an indefinite byte string of one empty chunk", "5f40ff", "(_ h'')"},
    {"a chunk with a long head", "5f580101ff", "(_ h'01'_0)"},
    // Text.
    {"empty text", "60", "\"\""},
    {"text", "6449455446", "\"IETF\""},
    {"a quote and a backslash", "62225c", "\"\\\"\\\\\""},
    {"controls: named, and \\u00XX", "650a0d09011f",
     "\"\\n\\r\\t\\u0001\\u001f\""},
    {"backspace and form feed", "62080c", "\"\\b\\f\""},
    {"DEL and '/' as they are", "627f2f", "\"\x7f/\""},
    {"beyond ASCII as it is", "62c3bc", "\"\xc3\xbc\""},
    {"four bytes of UTF-8", "64f0908591", "\"\xf0\x90\x85\x91\""},
    {"text with a long head", "780161", "\"a\"_0"},
    {"text in chunks", "7f657374726561646d696e67ff", "(_ \"strea\", \"ming\")"},
    {"an empty indefinite text", "7fff", "\"\"_"},
    {"text that is not UTF-8: a byte string joined to it", "6361ff62",
     "\"a\" + h'ff' + \"b\""},
    {"text that starts with what is not UTF-8", "62ff61",
     "\"\" + h'ff' + \"a\""},
    {"text that ends with what is not UTF-8", "6261c3", "\"a\" + h'c3'"},
    {"an encoded surrogate is not UTF-8", "63eda080", "\"\" + h'eda080'"},
    {"a cut sequence, then text", "63e0a061", "\"\" + h'e0a0' + \"a\""},
    {"text not UTF-8 with a long head: the indicator last", "7801ff",
     "\"\" + h'ff'_0"},
    {"a chunk not UTF-8", "7f61ff6161ff", "(_ \"\" + h'ff', \"a\")"},
    // Arrays and maps.
    {"[]", "80", "[]"},
    {"[1, 2, 3]", "83010203", "[1, 2, 3]"},
    {"an empty array in one byte", "9800", "[_0 ]"},
    {"an array with a two-byte count", "99000201f4", "[_1 1, false]"},
    {"[_ ]", "9fff", "[_ ]"},
    {"nested, indefinite inside", "9f018202039f0405ffff",
     "[_ 1, [2, 3], [_ 4, 5]]"},
    {"{}", "a0", "{}"},
    {"{_ }", "bfff", "{_ }"},
    {"a map", "a26161016162820203", "{\"a\": 1, \"b\": [2, 3]}"},
    {"integer keys", "a201020304", "{1: 2, 3: 4}"},
    {"an indefinite map", "bf6346756ef563416d7421ff",
     "{_ \"Fun\": true, \"Amt\": -2}"},
    {"a map with an eight-byte count", "bb000000000000000100f6",
     "{_3 0: null}"},
    {"a repeated key is written as it is", "a2616101616102",
     "{\"a\": 1, \"a\": 2}"},
    // Tags.
    {"a tag", "c11a514b67b0", "1(1363896240)"},
    {"a tag around a float", "c1fb41d452d9ec200000", "1(1363896240.5)"},
    {"a tag with a two-byte head", "d9000100", "1_1(0)"},
    {"the largest tag", "dbffffffffffffffff00", "18446744073709551615(0)"},
    {"tags around tags", "c1c2c300", "1(2(3(0)))"},
    // Embedded CBOR.
    {"tag 24 around one item", "d818456449455446", "24(<<\"IETF\">>)"},
    {"tag 24 around nested embedded CBOR", "d81844d8184101",
     "24(<<24(<<1>>)>>)"},
    {"tag 24 around an empty byte string", "d81840", "24(h'')"},
    {"tag 24 around two items: a byte string", "d818420102", "24(h'0102')"},
    {"tag 24 around an ill-formed item", "d818411c", "24(h'1c')"},
    {"tag 24 around a cut item", "d8184182", "24(h'82')"},
    {"tag 24 with a long byte string head", "d818580101", "24(h'01'_0)"},
    {"tag 24 around chunks", "d8185f4101ff", "24((_ h'01'))"},
    {"tag 24 with a long tag head: still embedded", "d9001841f6",
     "24_1(<<null>>)"},
    {"tag 24 around text", "d8186161", "24(\"a\")"},
    {"embedded CBOR in a map", "a1d8184101d8184102", "{24(<<1>>): 24(<<2>>)}"},
};

// Checks the writer and the parser against the same row, but apart from each other.
void TestWritten() {
  for (const WrittenRow& row : kWritten) {
    const Bytes cbor = FromHex(row.hex);
    const std::string written = Write(cbor);
    // The writer ends an item with a newline that the table leaves out, so it is added here.
    Check(written == std::string(row.edn) + "\n",
          std::string("write: ") + row.boundary + ": " + written);
    // Reads the notation of the table and not what was just written, so a fault in the writer does
    // not also show up as one in the parser.
    const Read read = Parse(row.edn);
    // The bytes must be identical, not merely equal in value: 1817 and 17 are both 23, and the
    // parser has to keep the long head that 23_0 asks for.
    Check(read.ok && read.bytes == cbor,
          std::string("read back: ") + row.boundary + ": " +
              (read.ok ? Hex(read.bytes) : read.message));
  }
}

// ---- pretty ----------------------------------------------------------------

struct PrettyRow {
  const char* boundary;
  const char* hex;
  const char* edn;
};

// A level of array, map or chunked string adds two spaces, while a tag and << >> add none: in the
// last row the 1 inside 24(<<[ ... ]>>) is indented by two spaces only, for the one array around
// it. The input 82 80 9f ff is an array of two empty arrays, which stay closed on their own line.
const PrettyRow kPretty[] = {
    {"a scalar", "01", "1"},
    {"empty containers stay on their line", "82809fff", "[\n  [],\n  [_ ]\n]"},
    {"a map in a map", "a1616182a10102f6",
     "{\n  \"a\": [\n    {\n      1: 2\n    },\n    null\n  ]\n}"},
    {"indefinite and long heads", "bf61619801f4ff",
     "{_\n  \"a\": [_0\n    false\n  ]\n}"},
    {"chunks, a line each", "5f4101420203ff", "(_\n  h'01',\n  h'0203'\n)"},
    {"a tag and embedded CBOR inline", "d818428101", "24(<<[\n  1\n]>>)"},
};

// Like TestWritten, but with the pretty style on. The line breaks must be mere blank space to the
// parser, so the laid out text has to give back the same bytes, long heads and indefinite lengths
// included.
void TestPretty() {
  for (const PrettyRow& row : kPretty) {
    const Bytes cbor = FromHex(row.hex);
    const std::string written = Write(cbor, true);
    Check(written == std::string(row.edn) + "\n",
          std::string("pretty: ") + row.boundary + ": " + written);
    const Read read = Parse(row.edn);
    Check(read.ok && read.bytes == cbor,
          std::string("pretty reads back: ") + row.boundary);
  }
  // Deeper than 64 levels the indentation stays at 128 spaces.
  Bytes deep(100, 0x81);
  // The innermost value: 100 arrays of one element each need an item at the bottom to be complete.
  deep.push_back(0x00);
  const std::string written = Write(deep, true);
  // Two spaces for each of 64 levels make 128. The first search wants a line that opens an array
  // at exactly that depth, the second makes sure that no run of 129 spaces exists, so that the 36
  // levels below do not go on widening the text.
  Check(written.find(std::string("\n") + std::string(128, ' ') + "[") !=
                std::string::npos &&
            written.find(std::string(129, ' ')) == std::string::npos,
        "pretty: indentation stops at 64 levels");
  // Here the writer's own output is read, since no table row holds it. Levels that share an
  // indentation must still come back as separate ones.
  const Read read = Parse(written);
  Check(read.ok && read.bytes == deep, "pretty: 100 levels read back");
}

// ---- read ------------------------------------------------------------------

struct ReadRow {
  // Names the row in the failure message.
  const char* boundary;
  const char* edn;
  // Spaces may stand anywhere in it, also within an item, since Sequence takes them out before the
  // digits are paired.
  const char* hex;  // a sequence of items
};

// Checked in one direction, from text to bytes, because many of these texts are not what the
// writer would produce. The rounding rows show why a decimal cannot pass through a double on its
// way to a half. 1.00048828125 is 1 + 2^-11, midway between the halves 3c00 and 3c01, and goes to
// the even 3c00. With a 1 in the 21st decimal place it must become 3c01, yet a double would
// already have lost that digit.
const ReadRow kRead[] = {
    // Numbers in every base and form.
    {"4711", "4711", "191267"},
    {"hexadecimal", "0x1267", "191267"},
    {"hexadecimal in capitals", "0X1267 0xABcd", "191267 19abcd"},
    {"octal", "0o11147", "191267"},
    {"binary", "0b1001001100111", "191267"},
    {"leading zeros", "000 001 +0001", "00 01 01"},
    {"-0 is the integer 0", "-0", "00"},
    {"negative hexadecimal", "-0x10", "2f"},
    {"2^64 - 1 in hexadecimal", "0xffffffffffffffff", "1bffffffffffffffff"},
    {"2^64 in hexadecimal: a bignum", "0x10000000000000000",
     "c249010000000000000000"},
    {"a bignum in octal", "0o2000000000000000000000", "c249010000000000000000"},
    {"a bignum in binary",
     "0b10000000000000000000000000000000000000000000000000000000000000000",
     "c249010000000000000000"},
    {"-2^64 - 1 in hexadecimal", "-0x10000000000000001",
     "c349010000000000000000"},
    {"-2^64 in hexadecimal: the last negative integer", "-0x10000000000000000",
     "3bffffffffffffffff"},
    {"a bignum's leading zeros do not count", "000018446744073709551616",
     "c249010000000000000000"},
    {"RFC's 987654321098765432310", "987654321098765432310",
     "c249358a750438f380f5f6"},
    {"1.5 three ways", "1.5 0x1.8p0 0x18p-4", "f93e00 f93e00 f93e00"},
    {"a point with no digits after it", "3.", "f94200"},
    {"a point with no digits before it", ".5", "f93800"},
    {"an exponent makes a float", "1e5 1E5", "fa47c35000 fa47c35000"},
    {"an exponent with a sign", "1e+2 25e-2", "f95640 f93400"},
    {"a decimal float is rounded to a double", "0.1", "fb3fb999999999999a"},
    {"beyond a double's precision", "1.00000000000000000000000001", "f93c00"},
    {"below the smallest double: zero", "1e-400 -1e-400", "f90000 f98000"},
    {"the smallest double", "4.9e-324", "fb0000000000000001"},
    {"-Infinity", "-Infinity", "f9fc00"},
    {"a hexadecimal float with a negative exponent", "-0x1p-2", "f9b400"},
    {"a hexadecimal float with only a fraction", "0x.8p1", "f93c00"},
    // Encoding indicators.
    {"_i", "1_i", "01"},
    {"_3 on an integer", "1_3", "1b0000000000000001"},
    {"_1 on a decimal: rounded to a half", "1.1_1", "f93c66"},
    {"_1 halfway: to the even half", "1.00048828125_1", "f93c00"},
    {"_1 just past halfway, in the text only", "1.000488281250000000001_1",
     "f93c01"},
    {"_1 just below halfway, in the text only", "1.000488281249999999999_1",
     "f93c00"},
    {"_1 halfway up: to the even half", "1.00146484375_1", "f93c02"},
    {"_1 past halfway in a hexadecimal float", "0x1.0020000000000000001p0_1",
     "f93c01"},
    {"_1 rounding to the smallest half", "3e-8_1", "f90001"},
    {"_1 below half the smallest half: zero", "2e-8_1", "f90000"},
    {"_2 on a decimal: rounded to a single", "1.1_2", "fa3f8ccccd"},
    {"_2 on a hexadecimal float", "0x1.000001p0_2", "fa3f800000"},
    {"_3 on Infinity", "Infinity_3", "fb7ff0000000000000"},
    {"NaN_1", "NaN_1", "f97e00"},
    {"a tag with _0", "1_0(1)", "d80101"},
    {"an array with _i", "[_i 1]", "8101"},
    {"a map with _2", "{_2 1: 2}", "ba000000010102"},
    {"text with _i", "\"a\"_i", "6161"},
    {"bytes with _3", "h'01'_3", "5b000000000000000101"},
    {"embedded CBOR with _0", "<<1>>_0", "580101"},
    {"a chunk with _1", "(_ 'a'_1)", "5f59000161ff"},
    // Strings.
    {"single quotes: bytes of UTF-8", "'hello', '\xc3\xbc'",
     "4568656c6c6f 42c3bc"},
    {"a double quote in single ones", "'\"'", "4122"},
    {"a single quote in double ones", "\"'\"", "6127"},
    {"escapes in single quotes", "'\\'\\n'", "42270a"},
    {"JSON's escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "68225c2f080c0a0d09"},
    {"\\u of four digits", "\"\\u00fc\\u6C34\"", "65c3bce6b0b4"},
    {"\\u of a surrogate pair", "\"\\ud800\\udd51\"", "64f0908591"},
    {"\\u{...}", "\"\\u{6f}\\u{1F073}\\u{0}\"", "666ff09f81b300"},
    {"\\u{...} with leading zeros", "\"\\u{000041}\"", "6141"},
    {"a line break in a string is taken", "\"a\nb\"", "63610a62"},
    {"a carriage return in a string is not", "\"a\r\nb\"", "63610a62"},
    {"h'' in capitals and spaced", "h'4 86 56C 6c6f\n 20776 f726c64'",
     "4b48656c6c6f20776f726c64"},
    {"h'' with comments", "h'68 65 6c /doubled l!/ 6c 6f # hello\n 20'",
     "4668656c6c6f20"},
    {"h'' with a comment at its end", "h'01 # the end'", "4101"},
    {"b64'' of both alphabets", "[b64'+/8=', b64'-_8']", "82 42fbff 42fbff"},
    {"b64'' with blank space", "b64'SGVs\n bG8'", "4548656c6c6f"},
    {"b64'' padded", "[b64'QQ==', b64'QUI=']", "82 4141 424142"},
    {"b32''", "b32'MFRGG==='", "43616263"},
    {"b32'' in lower case", "b32'mfrgg'", "43616263"},
    {"h32''", "h32'C5H66'", "43616263"},
    {"empty prefixed strings", "[h'', b64'', b32'', h32'']", "84 40 40 40 40"},
    {"float'' of each width",
     "float'3c00' float'3f800000' float'3ff0000000000000'",
     "f93c00 fa3f800000 fb3ff0000000000000"},
    {"concatenated text", "\"Hello \" + \"world\"", "6b48656c6c6f20776f726c64"},
    {"text with bytes in it", "\"Hello\" + h'20' + \"world\"",
     "6b48656c6c6f20776f726c64"},
    {"empty texts around bytes", "\"\" + h'48656c6c6f20776f726c64' + \"\"",
     "6b48656c6c6f20776f726c64"},
    {"concatenated bytes", "'Hello ' + 'world'", "4b48656c6c6f20776f726c64"},
    {"bytes of every kind", "'' + h'48656c6c6f20776f726c64' + '' + b64''",
     "4b48656c6c6f20776f726c64"},
    {"side by side, as RFC 8610 G.4", "[\"Hello \" \"world\"]",
     "816b48656c6c6f20776f726c64"},
    {"side by side across lines inside brackets", "[h'01'\n  h'02']",
     "81420102"},
    {"side by side on one line at the top level", "\"a\" 'b'", "626162"},
    {"on lines of their own at the top level: two items", "\"a\"\n\"b\"",
     "6161 6162"},
    {"joined with a comment between", "\"a\" /and/ + /then/ \"b\"", "626162"},
    {"embedded CBOR", "<<1>>, <<1, 2>>, <<\"hello\", null>>, <<>>",
     "4101 420102 4765 68656c6c6f f6 40"},
    {"embedded CBOR joined to bytes", "<<1>> + h'02' + <<[3]>>", "4401028103"},
    {"embedded CBOR holding long heads",
     "<<[0,1,2,3,4,5,6,7,8,9,10,11,12,13,"
     "14,15,16,17,18,19,20,21,22,23,24]>>",
     "581c9819000102030405060708090a0b0c0d0e0f10111213141516171818"},
    {"embedded CBOR in embedded CBOR", "<<<<1>>>>", "424101"},
    {"a chunked string of embedded CBOR", "(_ <<1>>, h'02')", "5f41014102ff"},
    {"chunks joined within a chunk", "(_ \"a\" + \"b\", \"c\")",
     "7f62616261 63ff"},
    // Arrays, maps, sequences.
    {"commas are optional", "[1, 2 3,]", "83010203"},
    {"a trailing comma in a map", "{1: 2, 3: 4,}", "a201020304"},
    {"no commas in a map", "{1: 2 3: 4}", "a201020304"},
    {"a sequence", "1, 2, 3", "01 02 03"},
    {"a sequence with no commas", "1 [2] {3: 4}", "01 8102 a10304"},
    {"a sequence with a trailing comma", "1,", "01"},
    {"an empty text: no items", "", ""},
    {"only comments: no items", "/ a / # b\n", ""},
    {"24 items: a head of two bytes",
     "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,"
     "17,18,19,20,21,22,23]",
     "9818000102030405060708090a0b0c0d0e0f1011121314151617"},
    {"any item as a key", "{[1]: {2: 3}, h'': 1.5}", "a28101a1020340f93e00"},
    {"simple() of any base", "simple(0x14) simple(0b10100) simple(20)",
     "f4 f4 f4"},
    {"simple(23)", "simple(23)", "f7"},
    {"a tag on a container", "55799([])", "d9d9f780"},
    {"blank space of every kind", " \t\r\n[ 1 ,\t2 ] ", "820102"},
    {"RFC's example with comments",
     "{\n /kty/ 1 : 4, # Symmetric\n /alg/ 3 : 5, # HMAC 256-256\n  /k/ -1 : "
     "h'6684523ab17337f173500e5728c628547cb37df\n             "
     "e68449c65f885d1b73b49eae1'\n}",
     "a301040305205820"
     "6684523ab17337f173500e5728c628547cb37dfe68449c65f885d1b73b49eae1"},
};

// Hex with spaces between items, as the rows write it, to bytes.
Bytes Sequence(const char* hex) {
  // Collects the digits without the spaces first, since FromHex pairs them by position.
  std::string joined;
  for (const char* c = hex; *c != 0; c++) {
    // Only the space character is dropped; a line break or a tab would go on to FromHex and spoil
    // a pair.
    if (*c != ' ') joined += *c;
  }
  return FromHex(joined.c_str());
}

// Compares the bytes of the whole sequence at once, so an item too many or too few shows as a
// difference.
void TestRead() {
  for (const ReadRow& row : kRead) {
    const Read read = Parse(row.edn);
    const Bytes expected = Sequence(row.hex);
    // ok is checked as well as the bytes: for the rows that expect no items, a refusal would leave
    // bytes empty too and look like a success.
    Check(read.ok && read.bytes == expected,
          std::string("read: ") + row.boundary + ": " +
              (read.ok ? Hex(read.bytes) : read.message));
  }
}

// ---- refused text ----------------------------------------------------------

struct RefusedTextRow {
  // Names the row in the failure message, here and in the JSON table inside TestJson.
  const char* boundary;
  // Null in the one row whose text is too long to write out; TestRefusedText builds that text
  // itself. The JSON rows have no such step and need a real string.
  const char* text;
  // Counted from 1, with columns in characters. The position is where the reader of the text
  // should look, which is not always where parsing stopped: for a string that is never closed it
  // is the opening quote.
  size_t line, column;
  const char* message;  // the start of it
};

const RefusedTextRow kRefusedText[] = {
    {"nothing after '['", "[", 1, 2,
     "expected an item or ']', found the end of the text"},
    {"a stray ']'", "]", 1, 1, "expected an item, found ']'"},
    {"a stray ',' at the start", ", 1", 1, 1, "expected an item, found ','"},
    {"two commas", "[1,,2]", 1, 4, "expected an item or ']', found ','"},
    {"a key without ':'", "{1 2}", 1, 4,
     "expected ':' after the map key, found '2'"},
    {"a key without a value", "{1:}", 1, 4, "expected a value, found '}'"},
    {"the line and column of a later line", "[1,\n  2,\n  ]]", 3, 4,
     "expected an item, found ']'"},
    {"columns count characters, not bytes", "[\"\xc3\xbc\xc3\xbc\" ]]", 1, 8,
     "expected an item, found ']'"},
    {"a string not closed", "[\"abc", 1, 2,
     "the string that starts here has no closing '\"'"},
    {"a comment not closed", "1 / a", 1, 3,
     "the comment that starts here has no closing '/'"},
    {"a tab in a string", "\"a\tb\"", 1, 3,
     "expected a character of the string (a tab is written \\t), found a tab"},
    {"a control character in a string", "\"\x01\"", 1, 2,
     "expected a character of the string"},
    {"a byte that is not UTF-8 in a string", "\"a\xff\"", 1, 3,
     "expected UTF-8 text in the string, found byte 0xFF, which is not UTF-8"},
    {"an encoded surrogate in a string", "\"\xed\xa0\x80\"", 1, 2,
     "expected UTF-8 text in the string, found a lone surrogate (U+D800)"},
    {"an encoded surrogate elsewhere", "[\xed\xbf\xbf]", 1, 2,
     "expected an item or ']', found a lone surrogate (U+DFFF)"},
    {"a byte that is not UTF-8 in a comment", "/ \xc3 /", 1, 3,
     "expected UTF-8 text in the comment"},
    {"a character that starts nothing", "\xc3\xa9", 1, 1,
     "expected an item, found '\xc3\xa9' (U+00E9)"},
    {"an unknown escape", "\"\\x\"", 1, 3, "expected an escape"},
    {"a lone high surrogate", "\"\\ud800\"", 1, 8,
     "expected \\uDC00 to \\uDFFF after the high surrogate"},
    {"a lone low surrogate", "\"\\udc00\"", 1, 2,
     "this low surrogate has no high surrogate before it"},
    {"a code point beyond U+10FFFF", "\"\\u{110000}\"", 1, 5,
     "expected a code point up to 10FFFF"},
    {"\\u with three digits", "\"\\u123\"", 1, 4,
     "expected four hexadecimal digits after \\u"},
    {"an odd number of hex digits", "h'010'", 1, 5,
     "this hexadecimal digit has no second one"},
    {"not a hex digit", "h'0g'", 1, 4,
     "expected a hexadecimal digit, found 'g'"},
    {"an ellipsis in h''", "h'01...02'", 1, 5, "an ellipsis stands for bytes"},
    {"b64'' with bits past its last byte", "b64'QR'", 1, 6,
     "the last character holds bits beyond the last byte"},
    {"b64'' of one character too many", "b64'QUJDR'", 1, 9,
     "the characters end with a group too short"},
    {"b64'' padded short", "b64'QQ='", 1, 7, "the padding does not fill"},
    {"b32'' of a bad length", "b32'MFR'", 1, 7,
     "the characters end with a group too short"},
    {"not a base64 character", "b64'a.b'", 1, 6,
     "expected a base64 character, found '.'"},
    {"an unknown prefix", "dt'1969-07-21T02:56:16Z'", 1, 1,
     "unknown prefix 'dt'"},
    {"float'' of six digits", "float'7e0000'", 1, 7,
     "a float's bits are 4, 8 or 16"},
    {"an unknown word", "nil", 1, 1, "unknown word 'nil'"},
    {"an unknown indicator", "1_4", 1, 2, "unknown encoding indicator '_4'"},
    {"an indicator that does not fit", "256_0", 1, 4,
     "integer 256 does not fit _0"},
    {"_i on 24", "24_i", 1, 3, "integer 24 does not fit _i"},
    {"an array longer than its indicator",
     "[_i 0,1,2,3,4,5,6,7,8,9,10,11,12,13,"
     "14,15,16,17,18,19,20,21,22,23]",
     1, 2, "an array of 24 items does not fit _i"},
    {"a string longer than its indicator", "'aaaaaaaaaaaaaaaaaaaaaaaa'_i", 1,
     27, "a string of 24 bytes does not fit _i"},
    {"_0 on a float", "1.5_0", 1, 4, "a float takes the encoding indicator _1"},
    {"an indicator on a bignum", "18446744073709551616_3", 1, 21,
     "an integer beyond 64 bits is a bignum"},
    {"'_' on text that is not empty", "\"a\"_", 1, 4,
     "'_' marks an empty string of indefinite length"},
    {"an indicator before '+'", "\"a\"_0 + \"b\"", 1, 4,
     "an encoding indicator goes after the last string"},
    {"an indicator after ']'", "[1]_0", 1, 4,
     "an encoding indicator stands right after"},
    {"text after bytes", "'a' + \"b\"", 1, 7,
     "a byte string cannot go on with a text string"},
    {"'+' before no string", "\"a\" + 1", 1, 7,
     "expected a string after '+', found '1'"},
    {"(_ ) with no chunk", "(_ )", 1, 1, "(_ ) has no chunk"},
    {"a chunk of the other type", "(_ 'a', \"b\")", 1, 9,
     "a chunk of this (_ ...) must be a byte string"},
    {"'(' that is no chunked string", "1 (2)", 1, 3,
     "expected an item, found '('"},
    {"a tag without its item", "1()", 1, 3,
     "expected the tagged item, found ')'"},
    {"a tag not closed", "1(2", 1, 4, "expected ')' after the tagged item"},
    {"a tag number beyond 64 bits", "18446744073709551616(0)", 1, 1,
     "a tag number is at most 18446744073709551615"},
    {"simple(24)", "simple(24)", 1, 8, "simple(24) is not well-formed"},
    {"simple(31)", "simple(31)", 1, 8, "simple(31) is not well-formed"},
    {"simple(256)", "simple(256)", 1, 8, "a simple value is at most 255"},
    {"simple() of a float", "simple(1.0)", 1, 8,
     "expected an integer from 0 to 255"},
    {"a number run into a word", "12abc", 1, 3,
     "expected the end of the number, found 'a'"},
    {"two points", "1.2.3", 1, 4, "expected the end of the number, found '.'"},
    {"a hexadecimal float without 'p'", "0x1.8", 1, 6, "expected 'p'"},
    {"an exponent without digits", "1e+", 1, 4,
     "expected a digit of the exponent"},
    {"beyond a double's range", "1e309", 1, 1,
     "the number is beyond a binary64's range"},
    {"beyond a single's range", "3.5e38_2", 1, 1,
     "the number is beyond a binary32's range"},
    {"beyond a half's range", "65520.0_1", 1, 1,
     "the number is beyond a binary16's range"},
    {"+Infinity", "+Infinity", 1, 2, "expected a digit, found 'I'"},
    {"an ellipsis", "[1, ...]", 1, 5, "an ellipsis (...) stands for items"},
    {"a single '<'", "<1>", 1, 1, "expected an item, found '<'"},
    {"embedded CBOR not closed", "<<1", 1, 4,
     "expected an item or '>>', found the end of the text"},
    {"a decimal integer of 10,001 digits", nullptr, 1, 1,
     "a decimal integer of more than 10000 digits"},
};

// Checks the place and the start of the message together, so that a text refused for another
// reason, or at another place, fails the row.
void TestRefusedText() {
  for (const RefusedTextRow& row : kRefusedText) {
    // The row without a text becomes a 1 and 10000 zeros, 10001 digits in all, one past the limit
    // that its message names. The null has to be caught before a std::string is made, since
    // building one from a null pointer is undefined.
    std::string text =
        row.text != nullptr ? row.text : "1" + std::string(10000, '0');
    const Read read = Parse(text);
    const std::string name = std::string("refused: ") + row.boundary;
    // The message is compared over the length of the expected part, which may therefore end early.
    // When the text was read after all, ok makes the check fail, and the output shows 0:0 with an
    // empty message.
    Check(
        !read.ok && read.line == row.line && read.column == row.column &&
            read.message.compare(0, std::strlen(row.message), row.message) == 0,
        name + ": " + std::to_string(read.line) + ":" +
            std::to_string(read.column) + " " + read.message);
  }
}

// ---- refused CBOR ----------------------------------------------------------

struct RefusedCborRow {
  // Names the row in the failure message.
  const char* boundary;
  const char* hex;
  // Counts bytes from the start of the whole input, not of the item. For input cut short it is the
  // length of the input, where the next byte should have been; for a bad head it is the head's
  // first byte.
  size_t offset;
  // The full reason, not just its start as in the text tables.
  const char* reason;
};

// The reasons and offsets the other renderings give.
const RefusedCborRow kRefusedCbor[] = {
    {"no bytes after a head", "18", 1, "unexpected end of data"},
    {"an array cut short", "8301", 2, "unexpected end of data"},
    {"a string longer than the input", "4401", 2, "unexpected end of data"},
    {"reserved additional information", "8301021c", 3,
     "unexpected additional information 28"},
    {"reserved, as a float's", "fd", 0, "unexpected additional information 29"},
    {"a break alone", "ff", 0, "unexpected break"},
    {"a break after a tag", "9fc1ff", 2, "unexpected break"},
    {"a break in place of a map's value", "bf01ff", 2, "unexpected break"},
    {"a break in a definite array", "81ff", 1, "unexpected break"},
    {"an indefinite unsigned", "1f", 0,
     "indefinite length is not allowed for major type 0"},
    {"an indefinite tag", "df", 0,
     "indefinite length is not allowed for major type 6"},
    {"a two-byte simple below 32", "f818", 0,
     "simple value 24 is not well-formed in two bytes"},
    {"a chunk of the other type", "5f6100ff", 1,
     "a chunk of an indefinite-length string is not a definite string of the "
     "same type"},
    {"a chunk that is indefinite", "5f5fffff", 1,
     "a chunk of an indefinite-length string is not a definite string of the "
     "same type"},
    {"an indefinite tag in place of a chunk", "7f6161df", 3,
     "indefinite length is not allowed for major type 6"},
    {"an indefinite unsigned in place of a chunk", "5f1f", 1,
     "indefinite length is not allowed for major type 0"},
    {"a chunked string cut short", "5f41", 2, "unexpected end of data"},
    {"an array count past 32 bits", "9affffffff", 0,
     "array or map count too large"},
    {"a map count past 31 bits", "ba80000000", 0,
     "array or map count too large"},
    {"the second item refused, the first written", "0118", 2,
     "unexpected end of data"},
};

// Runs the writer alone, since it is the writer that finds out whether the bytes are well-formed.
void TestRefusedCbor() {
  for (const RefusedCborRow& row : kRefusedCbor) {
    const std::string written = Write(FromHex(row.hex));
    // Rebuilds the exact string that Write returns for a refusal. A change of wording there has to
    // be made here and in TestNesting as well.
    const std::string expected =
        "refused at " + std::to_string(row.offset) + ": " + row.reason;
    Check(written == expected,
          std::string("refused CBOR: ") + row.boundary + ": " + written);
  }
}

// ---- nesting ---------------------------------------------------------------

void TestNesting() {
  // Each opener is the bytes of one level: an array of one, a map of one pair with its key 1
  // already given, or tag 1. None holds a zero byte, so std::strlen gives the size of a level,
  // which is 1, 2 and 1.
  for (const char* open : {"\x81", "\xa1\x01", "\xc1"}) {
    const std::string kind = open[0] == '\x81'   ? "arrays"
                             : open[0] == '\xa1' ? "maps"
                                                 : "tags";
    // The last depth that fits and the first that does not, so that a bound off by one fails on
    // one side or the other.
    for (size_t levels : {edn::kMaxDepth, edn::kMaxDepth + 1}) {
      Bytes cbor;
      for (size_t i = 0; i < levels; i++) {
        // Appends the opener once per level. Nothing has to close them in the bytes, as the counts
        // are definite.
        cbor.insert(cbor.end(), open, open + std::strlen(open));
      }
      // The 0 in the middle is not a level of its own: 1023 containers around it are still
      // accepted.
      cbor.push_back(0x00);
      const std::string written = Write(cbor);
      const bool within = levels <= edn::kMaxDepth;
      // Past the bound the refusal points at the head of the first level too many. For 1024 maps
      // of two bytes a level that is 1023 * 2 = 2046.
      Check(within ? written.compare(0, 8, "refused ") != 0
                   : written ==
                         "refused at " +
                             std::to_string((levels - 1) * std::strlen(open)) +
                             ": nested deeper than 1023 levels",
            "nesting: " + std::to_string(levels) + " " + kind + " written");
      // The same nesting again as text, built by hand because the writer gives none past the
      // bound. The map's opener spells out the key 1, so that the bytes expected from the parser
      // are those of cbor.
      std::string text;
      for (size_t i = 0; i < levels; i++) {
        text += open[0] == '\x81' ? "[" : open[0] == '\xa1' ? "{1: " : "1(";
      }
      text += "0";
      for (size_t i = 0; i < levels; i++) {
        text += open[0] == '\x81' ? "]" : open[0] == '\xa1' ? "}" : ")";
      }
      const Read read = Parse(text);
      // Within the bound the text must give the bytes of cbor. Past it the column is that of the
      // first opener too many, and an opener is 1, 4 or 2 characters wide: for 1024 maps the
      // column is 1 + 1023 * 4 = 4093. For a tag that is its number, not its parenthesis.
      Check(
          within
              ? read.ok && read.bytes == cbor
              : !read.ok && read.message == "nested deeper than 1023 levels" &&
                    read.column == 1 + (levels - 1) * (open[0] == '\xa1'   ? 4
                                                       : open[0] == '\xc1' ? 2
                                                                           : 1),
          "nesting: " + std::to_string(levels) + " " + kind +
              " read: " + read.message);
    }
  }
  // Embedded CBOR is a level: tag 24 and its item, then 1021 more fit.
  Bytes inner;
  // With the tag and the embedding these 1021 arrays make 1023 levels, just within the bound.
  for (int i = 0; i < 1021; i++) inner.push_back(0x81);
  inner.push_back(0x00);
  // The head of tag 24, then 0x59 for a byte string with a two-byte length, high byte first. inner
  // holds 1021 heads and a 0, so the length is 1022, written 03 fe; the two casts keep one byte
  // each.
  Bytes fits = {0xd8, 0x18, 0x59, static_cast<uint8_t>(inner.size() >> 8),
                static_cast<uint8_t>(inner.size())};
  fits.insert(fits.end(), inner.begin(), inner.end());
  const std::string written = Write(fits);
  // The double angle bracket shows that the writer opened the byte string and rendered the items
  // inside it.
  Check(written.compare(0, 6, "24(<<[") == 0, "nesting: 1023 levels embedded");
  Check(Parse(written).bytes == fits, "nesting: 1023 levels embedded read");
  // One more array around the same bytes makes 1024 levels.
  Bytes deeper = {0x81};
  deeper.insert(deeper.end(), fits.begin(), fits.end());
  const std::string bytes = Write(deeper);
  // The writer does not refuse here: a byte string is valid whatever it holds, so its content
  // falls back to h'' notation. That takes the nested arrays out of the count, which is why the
  // text reads back below.
  Check(bytes.compare(0, 9, "[24(h'818") == 0,
        "nesting: an embedding past the bound is written as bytes");
  Check(Parse(bytes).bytes == deeper, "nesting: and read back");
  // A million levels of text: refused, not a crash.
  const Read million = Parse(std::string(1000000, '['));
  // Column 1024 is the first bracket past the bound, so the parser gave up there. Recursing once
  // for each of the million brackets could exhaust the stack.
  Check(!million.ok && million.column == 1024, "nesting: a million '['");
}

// ---- JSON ------------------------------------------------------------------

struct JsonRow {
  // Names the row in the failure message.
  const char* boundary;
  // Read with the JSON syntax. Members follow the order of a JavaScript object, which puts keys
  // that are array indices first, ascending, and the others as they came: b, 10, 9 come out as 9,
  // 10, b. A repeated key keeps its first place and takes the last value.
  const char* json;
  // The expected items, passed through Sequence, so a space may stand anywhere. A number with a
  // point or an exponent becomes an integer when its value is a safe integer, as 1e2 does with 18
  // 64; 9007199254740992.0 lies just beyond those and stays a float.
  const char* hex;
};

// What JSON.parse and then the codec's encode make of each, but for the
// integers beyond the safe ones, which are exact.
const JsonRow kJson[] = {
    {"an integer", "1", "01"},
    {"1.0 is the integer 1", "1.0", "01"},
    {"1e2 is the integer 100", "1e2", "1864"},
    {"-0 is a float", "-0", "f98000"},
    {"-0.0 too", "-0.0", "f98000"},
    {"0.5 a half", "0.5", "f93800"},
    {"0.1 a double", "0.1", "fb3fb999999999999a"},
    {"the largest safe integer", "9007199254740991", "1b001fffffffffffff"},
    {"the smallest safe integer", "-9007199254740991", "3b001ffffffffffffe"},
    {"2^53, beyond the safe integers: exact", "9007199254740992",
     "1b0020000000000000"},
    {"2^53 + 1: exact", "9007199254740993", "1b0020000000000001"},
    {"2^64 - 1: exact", "18446744073709551615", "1bffffffffffffffff"},
    {"2^64: a bignum", "18446744073709551616", "c249010000000000000000"},
    {"-2^64 - 1: a bignum", "-18446744073709551617", "c349010000000000000000"},
    {"2^53 as a float stays a float", "9007199254740992.0", "fa5a000000"},
    {"an exponent beyond a double: Infinity", "1e400", "f97c00"},
    {"below the smallest double: 0", "1e-400", "00"},
    {"and -0", "-1e-400", "f98000"},
    {"a sequence, one per line", "1\n[2]\n{\"a\":3}", "01 8102 a1616103"},
    {"texts run together", "{}{}[]\"a\"\"b\"", "a0 a0 80 6161 6162"},
    {"no texts", " \n", ""},
    {"keys: indices first, in order", "{\"b\":1,\"10\":2,\"9\":3}",
     "a3613903623130026162 01"},
    {"a repeated key: first place, last value", "{\"a\":1,\"b\":2,\"a\":3}",
     "a2616103616202"},
    {"4294967294 is an index; 4294967295 and 01 are not",
     "{\"x\":0,\"4294967295\":1,\"01\":2,\"4294967294\":3}",
     "a46a3432393439363732393403 6178 00 6a3432393439363732393501 623031 02"},
    {"__proto__ is a key like any", "{\"__proto__\":1}",
     "a1695f5f70726f746f5f5f01"},
    {"maps in maps in arrays", "[{\"b\":1,\"a\":{\"2\":0,\"1\":0}}]",
     "81a2616201616 1a2613100613200"},
    {"a lone surrogate escape becomes U+FFFD", "\"\\ud800x\"", "64efbfbd78"},
    {"a pair of surrogate escapes", "\"\\ud83d\\ude00\"", "64f09f9880"},
    {"bytes that are not UTF-8 become U+FFFD", "\"a\xff\xc3\"",
     "6761efbfbdefbfbd"},
    {"an encoded surrogate: three U+FFFD", "\"\xed\xa0\x80\"",
     "69efbfbdefbfbdefbfbd"},
    {"JSON's escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000\"",
     "69225c2f080c0a0d0900"},
};

// Has the accepted texts first, from kJson, and then the refused ones from a table of its own.
void TestJson() {
  for (const JsonRow& row : kJson) {
    const Read read = Parse(row.json, edn::Syntax::kJson);
    const Bytes expected = Sequence(row.hex);
    Check(read.ok && read.bytes == expected,
          std::string("JSON: ") + row.boundary + ": " +
              (read.ok ? Hex(read.bytes) : read.message));
  }
  const RefusedTextRow refused[] = {
      {"a leading zero", "01", 1, 2, "expected '.', 'e' or the end"},
      {"a point with no digit after it", "1.", 1, 3, "expected a digit after"},
      {"a point with no digit before it", ".5", 1, 1, "expected a JSON value"},
      {"a plus sign", "+1", 1, 1, "expected a JSON value, found '+'"},
      {"single quotes", "'a'", 1, 1, "expected a JSON value, found \"'\""},
      {"a trailing comma", "[1,]", 1, 4, "expected a value, found ']'"},
      {"a key that is not a string", "{1:2}", 1, 2,
       "expected a string key, found '1'"},
      {"commas are needed", "[1 2]", 1, 4, "expected ',' or ']', found '2'"},
      {"no comments", "1 /a/", 1, 3, "expected a JSON value, found '/'"},
      {"NaN", "NaN", 1, 1, "expected a JSON value"},
      {"a raw line break in a string", "\"a\nb\"", 1, 3,
       "expected a character of the string"},
      {"\\u{...}", "\"\\u{41}\"", 1, 4, "expected four hexadecimal digits"},
      {"no concatenation", "\"a\" + \"b\"", 1, 5, "expected a JSON value"},
      {"no indicators", "1_0", 1, 2, "expected the end of the number"},
      {"no tags", "1(2)", 1, 2, "expected a JSON value, found '('"},
      {"words run together", "truefalse", 1, 1,
       "expected a JSON value (true, false, null, a number, a string, [ or "
       "{), found 'truefalse'"},
  };
  for (const RefusedTextRow& row : refused) {
    const Read read = Parse(row.text, edn::Syntax::kJson);
    // The same comparison as in TestRefusedText: place and start of the message, with ok ruled out
    // first.
    Check(
        !read.ok && read.line == row.line && read.column == row.column &&
            read.message.compare(0, std::strlen(row.message), row.message) == 0,
        std::string("JSON refused: ") + row.boundary + ": " +
            std::to_string(read.line) + ":" + std::to_string(read.column) +
            " " + read.message);
  }
}

// ---- bignums ---------------------------------------------------------------

// Decimal to bytes and back for numbers of every length up to the bound,
// and the rows of RFC 8949's and the EDN draft's examples.
void TestBignums() {
  // Holds the plain magnitude, without sign or tag. The hex has no leading zero byte, as
  // DecimalToBytes must give the shortest form.
  struct Row {
    const char* decimal;
    const char* hex;
  };
  // Includes values on both sides of a change in length: 999999999 and 1000000000 differ in their
  // number of digits, and 4294967296, which is 2^32, is the first number of five bytes.
  const Row rows[] = {
      {"18446744073709551616", "010000000000000000"},
      {"987654321098765432310", "358a750438f380f5f6"},
      {"1000000000", "3b9aca00"},
      {"999999999", "3b9ac9ff"},
      {"4294967296", "0100000000"},
  };
  for (const Row& row : rows) {
    edn::Buffer bytes, decimal;
    // Takes a length and no terminator, as the parser would pass a stretch of a longer text.
    edn::DecimalToBytes(row.decimal, std::strlen(row.decimal), &bytes);
    // Compared as text, so a leading zero byte would show as a difference too.
    Check(Hex(bytes.data(), bytes.size()) == row.hex,
          std::string("DecimalToBytes: ") + row.decimal);
    const Bytes from = FromHex(row.hex);
    // The way back starts from the bytes of the table and not from the result above, so the two
    // directions are judged separately.
    edn::BytesToDecimal(from.data(), from.size(), &decimal);
    Check(std::string(reinterpret_cast<const char*>(decimal.data()),
                      decimal.size()) == row.decimal,
          std::string("BytesToDecimal: ") + row.decimal);
  }
  // A fixed start makes the random numbers the same on each run, so a failure can be repeated.
  uint64_t state = 2;
  bool all = true;
  // The step grows with the length: 1 to 8 one by one, then 10, 12, 14, 16, 19 and so on by about
  // an eighth. Small lengths are covered closely and the long ones, which cost the most to
  // convert, stay few. The loop below tests the bound itself.
  for (size_t n = 1; n <= edn::kMaxDecimalBytes; n += 1 + n / 8) {
    Bytes number(n);
    for (uint8_t& byte : number) byte = static_cast<uint8_t>(Next(&state));
    // A number that begins with a zero byte would come back one byte shorter and look wrong,
    // though its value was kept.
    if (number[0] == 0) number[0] = 1;
    edn::Buffer decimal, back;
    edn::BytesToDecimal(number.data(), n, &decimal);
    edn::DecimalToBytes(reinterpret_cast<const char*>(decimal.data()),
                        decimal.size(), &back);
    // Besides the round trip, the decimal must not begin with a 0. The way back would not notice
    // such a digit, since leading zeros do not change the value.
    if (Bytes(back.data(), back.data() + back.size()) != number ||
        decimal.data()[0] == '0') {
      all = false;
    }
  }
  Check(all, "bignums: bytes to decimal and back, 1 to 4096 bytes");
  // The longest bignum written in decimal reads back; one byte more is
  // written as a tag.
  for (size_t n : {edn::kMaxDecimalBytes, edn::kMaxDecimalBytes + 1}) {
    // Tag 2, then 0x59 and a length of two bytes: 4096 is 10 00 and 4097 is 10 01. Both need the
    // two-byte form, so neither head is longer than necessary.
    Bytes cbor = {0xc2, 0x59, static_cast<uint8_t>(n >> 8),
                  static_cast<uint8_t>(n)};
    // Bytes of 0xff make the largest number of this length and so the most digits. For 4096 bytes
    // that is 9865, which stays under the 10000 digits that the parser takes.
    cbor.insert(cbor.end(), n, 0xff);
    const std::string written = Write(cbor);
    // The tag notation begins with "2(". A decimal number may begin with 2 as well, but no
    // parenthesis can follow, so two characters are needed to tell them apart. The result must be
    // decimal exactly when n is within the bound.
    Check((written[0] != '2' || written[1] != '(') ==
              (n <= edn::kMaxDecimalBytes),
          "bignums: " + std::to_string(n) + " bytes in decimal or not");
    // Whichever form the writer chose has to give back the same bytes.
    Check(Parse(written).bytes == cbor,
          "bignums: " + std::to_string(n) + " bytes read back");
  }
}

// ---- round trips at random -------------------------------------------------

// Random well-formed items with every kind of head: long ones, indefinite
// lengths, chunks, tags (24 around items, bignums), floats of any bits,
// text that is not always UTF-8.
class Items {
 public:
  // The seed decides the whole series of items, so two objects with the same seed make the same
  // ones.
  explicit Items(uint64_t seed) : state_(seed) {}

  // Returns one complete item. The generator goes on from call to call, so successive calls give
  // different items.
  Bytes Make() {
    Bytes out;
    Item(&out, 0);
    return out;
  }

 private:
  uint64_t Random() { return Next(&state_); }
  // A value from 0 to n - 1. n must not be 0, as that would divide by zero.
  size_t Below(size_t n) { return static_cast<size_t>(Random() % n); }

  // A head of major and argument, shortest or at random a longer one.
  void Head(Bytes* out, uint8_t major, uint64_t argument) {
    // The width is a code, not a count of bytes: 0 puts the argument in the initial byte, and 1 to
    // 4 mean 1, 2, 4 and 8 bytes after it.
    size_t width = argument < 24            ? 0
                   : argument <= 0xff       ? 1
                   : argument <= 0xffff     ? 2
                   : argument <= 0xffffffff ? 3
                                            : 4;
    // About one head in five may be widened, by 0 up to 4 - width, so some of these still stay
    // shortest. At width 4 the call is Below(1), which is 0, so the code does not go past 4 and
    // Below does not get a 0. Widening is what gives the writer its _0 to _3 to record.
    if (Below(5) == 0) width += Below(5 - width);
    if (width == 0) {
      out->push_back(static_cast<uint8_t>(major << 5 | argument));
      return;
    }
    // Widths 1 to 4 become 1, 2, 4 and 8 bytes.
    const size_t bytes = size_t{1} << (width - 1);
    // 23 + width gives 24 to 27, the values that announce a longer argument. Major 0 with width 2
    // makes 25, the byte 0x19, followed by two bytes.
    out->push_back(static_cast<uint8_t>(major << 5 | (23 + width)));
    // Writes the highest byte first. i is unsigned, so it is compared before it is lowered: the
    // body sees bytes - 1 down to 0 and the loop ends without wrapping round.
    for (size_t i = bytes; i-- > 0;)
      out->push_back(static_cast<uint8_t>(argument >> (8 * i)));
  }

  uint64_t Argument() {
    // Drawing evenly from all 64-bit numbers would almost always give eight-byte heads. The cases
    // give small values, values up to 16 bits, values of any magnitude through a random shift of 0
    // to 63, and the last three before 2^64.
    switch (Below(4)) {
      case 0:
        return Below(24);
      case 1:
        return Below(0x10000);
      case 2:
        return Random() >> Below(64);
      default:
        return UINT64_MAX - Below(3);
    }
  }

  void String(Bytes* out, uint8_t major) {
    // Mostly 0 to 5 bytes, so that empty strings are common, and now and then up to 39, which
    // passes the 23 that fit in an initial byte.
    const size_t n = Below(4) == 0 ? Below(40) : Below(6);
    Head(out, major, n);
    for (size_t i = 0; i < n; i++) {
      // Picked to collide: the quote, backslash, newline and 0x01 need escapes, while c3 bc, ed a0
      // 80 and f0 90 are pieces of UTF-8 that by chance form whole characters, cut ones or an
      // encoded surrogate. With plain random bytes such runs would be rare.
      const uint8_t kinds[] = {'a',  '"',  '\\', '\n', 0x01, 0x7f, 0xc3,
                               0xbc, 0xff, 0xed, 0xa0, 0x80, 0xf0, 0x90};
      // One byte in three is fully random, the others come from the list.
      out->push_back(Below(3) == 0 ? static_cast<uint8_t>(Random())
                                   : kinds[Below(sizeof kinds)]);
    }
  }

  void Item(Bytes* out, int depth) {
    // Below depth 6 the choice is limited to the first six kinds, which hold no other item, so the
    // recursion ends. Kinds 0 to 5 must therefore stay the ones that do not call Item. The nesting
    // also stays far from the parser's bound of 1023.
    const size_t kind = depth > 6 ? Below(6) : Below(12);
    switch (kind) {
      case 0:
        Head(out, 0, Argument());
        return;
      case 1:
        Head(out, 1, Argument());
        return;
      case 2:
      case 3:
        String(out, kind == 2 ? 2 : 3);
        return;
      case 4: {  // floats of any bits, NaNs among them
        // 0, 1 and 2 stand for a half, a single and a double: initial bytes f9, fa and fb with 2,
        // 4 and 8 bytes of bits.
        const int width = static_cast<int>(Below(3));
        uint64_t bits = Random();
        // One time in three the exponent bits are all set, which makes the value a NaN, or an
        // infinity when the remaining bits happen to be 0. Random bits alone would seldom give
        // either for a double.
        if (Below(3) == 0)
          bits |= width == 0   ? 0x7c00
                  : width == 1 ? 0x7f800000
                               : 0x7ff0000000000000;
        out->push_back(static_cast<uint8_t>(0xf9 + width));
        // Starts at the highest byte of the width, 1, 3 or 7. The random bits above that are not
        // written.
        for (int i = (2 << width) - 1; i >= 0; i--)
          out->push_back(static_cast<uint8_t>(bits >> (8 * i)));
        return;
      }
      case 5: {
        const uint8_t simple = static_cast<uint8_t>(Below(256));
        // Values below 24 go in the initial byte and those from 32 up in a second one. 24 to 31
        // have no well-formed encoding, and the writer would refuse them, so null stands in.
        if (simple < 24) {
          out->push_back(static_cast<uint8_t>(0xe0 | simple));
        } else if (simple >= 32) {
          out->push_back(0xf8);
          out->push_back(simple);
        } else {
          out->push_back(0xf6);
        }
        return;
      }
      case 6:
      case 7: {  // arrays and maps, definite or not
        const bool map = kind == 7;
        // At most three elements, or three pairs, and 0 is among the choices, so empty containers
        // turn up too. The small count keeps the tree from growing too fast with depth.
        const size_t n = Below(4);
        const bool indefinite = Below(3) == 0;
        if (indefinite) {
          out->push_back(map ? 0xbf : 0x9f);
        } else {
          Head(out, map ? 5 : 4, n);
        }
        // A map takes two items for each pair. Its keys are arbitrary items and may repeat, which
        // the writer and the parser accept but the deterministic encoding refuses.
        for (size_t i = 0; i < (map ? 2 * n : n); i++) Item(out, depth + 1);
        // The break ends a container whose head gave no count; after a definite one it would be an
        // error.
        if (indefinite) out->push_back(0xff);
        return;
      }
      case 8: {  // strings in chunks
        const uint8_t major = Below(2) == 0 ? 2 : 3;
        // Additional information 31 marks an indefinite length: 5f for bytes and 7f for text.
        out->push_back(static_cast<uint8_t>(major << 5 | 31));
        // Zero to two chunks. String writes a definite head of the same major type, the one kind
        // of chunk that is well-formed here; the heads may still be long.
        for (size_t i = Below(3); i > 0; i--) String(out, major);
        out->push_back(0xff);
        return;
      }
      case 9: {  // tag 24 around an item, or around anything
        // Built apart first, because the length of the byte string has to be written before its
        // content.
        Bytes inner;
        if (Below(4) == 0) {
          String(&inner, 2);
        } else {
          Item(&inner, depth + 1);
        }
        // Both heads may come out longer than needed. A long tag head still lets the writer show
        // the content as an item, while a long string head makes it write h'' instead.
        Head(out, 6, 24);
        Head(out, 2, inner.size());
        out->insert(out->end(), inner.begin(), inner.end());
        return;
      }
      case 10: {  // bignums, preferred or not
        Head(out, 6, 2 + Below(2));
        // Half of them have 9 to 28 bytes, where decimal is possible, and half 0 to 11, among them
        // lengths that a plain integer could hold. As the bytes are random, some begin with a
        // zero; those must stay a tag for the bytes to come back.
        const size_t n = Below(2) == 0 ? 9 + Below(20) : Below(12);
        Head(out, 2, n);
        for (size_t i = 0; i < n; i++)
          out->push_back(static_cast<uint8_t>(Random()));
        return;
      }
      default:
        // The number may by chance be 2, 3 or 24 around an item that does not suit it, and the
        // writer has to cope with that as well.
        Head(out, 6, Argument());
        Item(out, depth + 1);
    }
  }

  // Advanced by each draw. One draw more or less anywhere in this class changes the items that
  // follow.
  uint64_t state_;
};

void TestRandomRoundTrips() {
  // A fixed seed, so a failure comes back on the next run with the same item.
  Items items(8949);
  // These count renderings and not items: one item can add two, one for each layout.
  size_t wrong = 0, refused = 0;
  // Keeps the first failure alone for the message, as thousands could follow from the same cause.
  std::string first;
  for (int i = 0; i < 20000; i++) {
    const Bytes cbor = items.Make();
    for (bool pretty : {false, true}) {
      const std::string written = Write(cbor, pretty);
      // The items are well-formed by construction, so a refusal is a failure in itself and is
      // counted. There is no notation to read back then.
      if (written.compare(0, 8, "refused ") == 0) {
        refused++;
        if (first.empty()) first = Hex(cbor) + " " + written;
        continue;
      }
      const Read read = Parse(written);
      if (!read.ok || read.bytes != cbor) {
        wrong++;
        if (first.empty()) {
          first = Hex(cbor) + " -> " + written + " -> " +
                  (read.ok ? Hex(read.bytes) : read.message);
        }
      }
    }
  }
  // Reports the 40000 round trips as one check, with first left empty when nothing went wrong.
  Check(wrong == 0 && refused == 0,
        "random items written and read back: " + std::to_string(wrong) +
            " differ, " + std::to_string(refused) + " refused; " + first);
}

// ---- deterministic ----------------------------------------------------------

struct DeterministicRow {
  const char* boundary;
  const char* edn;  // read, then rewritten
  // Compared after Sequence has removed the spaces, which set off keys and values for the eye.
  const char* hex;  // in RFC 8949's core deterministic encoding
};

// Keys are ordered by their encoded bytes and not by value or type: 10 is 0a, -1 is 20, "a" is 61
// 61, "b" is 61 62 and "aa" is 62 61 61, so they come out in that order. Tag 3 holds -1 - n, so
// with n = 1 it is -2, the single byte 21.
const DeterministicRow kDeterministic[] = {
    {"preferred already: unchanged", "[1, \"a\", {1: 2}]", "83 01 6161 a10102"},
    {"long heads made short", "[_1 1_3, \"a\"_0, 24_2(0)]",
     "83 01 6161 d81800"},
    {"indefinite lengths made definite", "[_ {_ 1: [_ ]}]", "81a10180"},
    {"chunks joined", "(_ 'a', h'', 'bc')", "43616263"},
    {"empty chunked strings", "[''_, \"\"_]", "824060"},
    {"floats in their shortest width", "[1.5_3, 100000.0_3, 0.0_2]",
     "83f93e00fa47c35000f90000"},
    {"every NaN the quiet half",
     "[NaN_3, float'7e01', float'7ff8000000000001']", "83f97e00f97e00f97e00"},
    {"keys in the order of their bytes",
     "{\"b\": 1, \"a\": 2, 10: 3, -1: 4, \"aa\": 5}",
     "a5 0a03 2004 616102 616201 62616105"},
    {"a shorter key first when one starts the other", "{h'0102': 1, h'01': 2}",
     "a2 410102 42010201"},
    {"keys compared once made deterministic", "{1_3: 1, 0: 2}", "a2 0002 0101"},
    {"maps in maps sorted each", "{2: {\"z\": 1, \"y\": 2}, 1: 0}",
     "a2 0100 02a2617902617a01"},
    {"a bignum that 64 bits hold is an integer",
     "[2(h'00ff'), 3(h'0000000000000001'), 2(h'')]", "83 18ff 21 00"},
    {"a bignum's leading zeros go", "2(h'00010000000000000000')",
     "c249010000000000000000"},
    {"a bignum in chunks", "2((_ h'01', h'0000000000000000'))",
     "c249010000000000000000"},
    {"a sequence, each item", "{2: 0, 1: 0}, [_ ]", "a201000200 80"},
    {"empty maps", "{} {_ } [{}]", "a0 a0 81a0"},
    {"tag 24's bytes stay as they are", "24(h'9f01ff')", "d818439f01ff"},
};

// Covers three things in turn: fixed rewrites, maps refused for a repeated key, and random items
// whose rewriting must be stable.
void TestDeterministic() {
  for (const DeterministicRow& row : kDeterministic) {
    const Read read = Parse(row.edn);
    edn::Buffer out;
    edn::Refusal refusal{};
    // A row whose text does not parse counts as refused here, so it fails instead of rewriting an
    // empty input.
    const edn::Status status =
        read.ok ? edn::Deterministic(read.bytes.data(), read.bytes.size(), &out,
                                     &refusal)
                : edn::Status::kRefused;
    Check(status == edn::Status::kOk &&
              Hex(out.data(), out.size()) == Hex(Sequence(row.hex)),
          std::string("deterministic: ") + row.boundary + ": " +
              Hex(out.data(), out.size()));
  }
  // Texts that the parser reads without complaint, as it keeps repeated keys; only the rewriting
  // turns them down.
  const struct {
    const char* boundary;
    const char* edn;
    // Where the second of the two equal keys begins in the bytes that were read, not in the
    // rewritten output. {1: 2, 1: 3} is a2 01 02 01 03, so the second key is at 3. With "a"_0 the
    // long head plays no part in the comparison, but the offset still points at it in the input.
    size_t offset;
  } repeated[] = {
      {"a key twice", "{1: 2, 1: 3}", 3},
      {"keys the same once made deterministic", "{\"a\": 1, \"a\"_0: 2}", 4},
      {"a key twice in an inner map", "[{_ h'': 0, h'': 1}]", 4},
  };
  for (const auto& row : repeated) {
    const Read read = Parse(row.edn);
    edn::Buffer out;
    edn::Refusal refusal{};
    const edn::Status status = edn::Deterministic(
        read.bytes.data(), read.bytes.size(), &out, &refusal);
    // The reason is searched after the status has shown that there was a refusal, and in part
    // only, so the rest of its wording may change.
    Check(status == edn::Status::kRefused && refusal.offset == row.offset &&
              std::strstr(refusal.reason, "this key twice") != nullptr,
          std::string("deterministic: ") + row.boundary + ": " +
              std::to_string(refusal.offset) + " " + refusal.reason);
  }
  // Random items: a deterministic encoding rewrites to itself.
  Items items(4221);
  // tried counts the items that could be rewritten at all, unstable those whose second rewriting
  // differed or was refused.
  size_t unstable = 0, tried = 0;
  for (int i = 0; i < 5000; i++) {
    const Bytes cbor = items.Make();
    edn::Buffer once, twice;
    edn::Refusal refusal{};
    if (edn::Deterministic(cbor.data(), cbor.size(), &once, &refusal) !=
        edn::Status::kOk) {
      continue;  // a repeated key
    }
    tried++;
    // A second pass must find nothing to change: a key left out of order or a head left long by
    // the first would show up here. This needs no expected bytes, so it works for arbitrary items.
    if (edn::Deterministic(once.data(), once.size(), &twice, &refusal) !=
            edn::Status::kOk ||
        Hex(once.data(), once.size()) != Hex(twice.data(), twice.size())) {
      unstable++;
    }
  }
  // The lower limit of 4000 keeps the check from passing with hardly an item tested, should the
  // rewriting begin to refuse too many of the 5000.
  Check(tried > 4000 && unstable == 0,
        "deterministic: random items, rewritten twice the same: " +
            std::to_string(unstable) + " of " + std::to_string(tried));
}

// ---- a sink ----------------------------------------------------------------

class Collect : public edn::Sink {
 public:
  // Takes the piece first and answers afterwards, so the piece that triggers the stop is still in
  // text. False tells the writer to stop; with stopAfter at 1 the very first call returns it.
  bool Write(const uint8_t* data, size_t size) override {
    text.append(reinterpret_cast<const char*>(data), size);
    writes++;
    return writes < stopAfter;
  }
  std::string text;
  int writes = 0;
  // The default is far above the number of pieces written in these tests, so such a sink does not
  // stop.
  int stopAfter = 1 << 30;
};

// With a sink the rendering comes in pieces, the same text in all; a
// refused item after good ones leaves the good ones written; a sink that
// stops stops the writer.
void TestSink() {
  // An array of two whose first element has a four-byte length, 00 03 00 00, which is 3 * 65536 =
  // 196608.
  Bytes cbor = {0x82, 0x5a, 0x00, 0x03, 0x00, 0x00};  // 196608 bytes, then 1
  cbor.insert(cbor.end(), 196608, 0xab);
  cbor.push_back(0x01);
  cbor.push_back(0x00);  // a second item
  cbor.push_back(0x18);  // a third, cut short
  edn::Buffer out;
  Collect sink;
  edn::Writer writer(edn::Style{}, &out, &sink);
  size_t offset = 0;
  edn::Refusal refusal{};
  // The three calls share one offset, and each begins where the last one ended. The order of these
  // lines is the order of the items.
  edn::Status first = writer.Item(cbor.data(), cbor.size(), &offset, &refusal);
  edn::Status second = writer.Item(cbor.data(), cbor.size(), &offset, &refusal);
  edn::Status third = writer.Item(cbor.data(), cbor.size(), &offset, &refusal);
  // Has to come before the text is compared, as the writer may still hold notation that it has not
  // yet passed to the sink.
  writer.Flush();
  // The last byte, 0x18, announces one more byte that is not there, so the refusal lies at the
  // very end of the input.
  Check(first == edn::Status::kOk && second == edn::Status::kOk &&
            third == edn::Status::kRefused && refusal.offset == cbor.size(),
        "sink: two items written, the third refused");
  // The expected text of the two good items, with nothing from the third. The string alone takes
  // 393216 digits, so it is built by a lambda called on the spot.
  const std::string whole = "[h'" + [] {
    std::string hex;
    for (int i = 0; i < 196608; i++) hex += "ab";
    return hex;
  }() + "', 1]\n0\n";
  Check(sink.text == whole, "sink: the pieces make the whole");
  // The total would be right even if it came in one write. This makes sure that the text goes out
  // while a long string is still being written and is not held back to its end.
  Check(sink.writes > 4, "sink: a long string comes in pieces");
  edn::Buffer stopped;
  Collect stopper;
  // Refuses at the first piece, which comes in the middle of the long string.
  stopper.stopAfter = 1;
  edn::Writer stopping(edn::Style{}, &stopped, &stopper);
  // Back to the start, since the earlier calls left offset at the end of the second item.
  offset = 0;
  // The stop has to come out of Item itself as a status of its own, distinct from a refusal.
  Check(stopping.Item(cbor.data(), cbor.size(), &offset, &refusal) ==
            edn::Status::kStopped,
        "sink: a sink that stops stops the writer");
}

}  // namespace

// The tests build their own inputs, buffers and generators and share just the counters from
// test_support, so their order affects nothing but the order of the output.
int main() {
  TestWritten();
  TestPretty();
  TestRead();
  TestRefusedText();
  TestRefusedCbor();
  TestNesting();
  TestJson();
  TestBignums();
  TestRandomRoundTrips();
  TestDeterministic();
  TestSink();
  std::printf("%d checks, %d failed\n", checks, failures);
  // The status is 1 for any number of failures, and the count is found in the printed line. A
  // count used as the status would be cut to eight bits on POSIX systems, where 256 failures would
  // look like 0.
  return failures > 0 ? 1 : 0;
}
