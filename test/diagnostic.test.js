'use strict';
// Diagnostic notation both ways through the API: diagnose(input, { notation:
// 'edn' }) and its indented form, and parseDiagnostic(text). What is written
// reads back to the same bytes; RFC 8949 Appendix A's notation reads as its
// hex; errors say the line, the column and what was expected.
const test = require('node:test');
const assert = require('node:assert/strict');
const cbor = require('..');
const { diagnose, parseDiagnostic } = cbor;

const APPENDIX_A = require('./fixtures/appendix_a.json');

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const bytes = (h) => new Uint8Array(Buffer.from(h.replace(/ /g, ''), 'hex'));
const edn = (h, pretty = false) => diagnose(bytes(h), { notation: 'edn', pretty });

// RFC 8949 Appendix A: the notation as the RFC writes it, and its hex. A
// third column is what the writer writes where it differs from the RFC's,
// and why: the row's name. The RFC writes the single and double Infinity
// and NaN without the indicator that their width needs, so that its notation
// reads as the preferred half: the fifth column.
const RFC = [
  ['0', '00'],
  ['1', '01'],
  ['10', '0a'],
  ['23', '17'],
  ['24', '1818'],
  ['25', '1819'],
  ['100', '1864'],
  ['1000', '1903e8'],
  ['1000000', '1a000f4240'],
  ['1000000000000', '1b000000e8d4a51000'],
  ['18446744073709551615', '1bffffffffffffffff'],
  ['18446744073709551616', 'c249010000000000000000'],
  ['-18446744073709551616', '3bffffffffffffffff'],
  ['-18446744073709551617', 'c349010000000000000000'],
  ['-1', '20'],
  ['-10', '29'],
  ['-100', '3863'],
  ['-1000', '3903e7'],
  ['0.0', 'f90000'],
  ['-0.0', 'f98000'],
  ['1.0', 'f93c00'],
  ['1.1', 'fb3ff199999999999a'],
  ['1.5', 'f93e00'],
  ['65504.0', 'f97bff'],
  ['100000.0', 'fa47c35000'],
  ['3.4028234663852886e+38', 'fa7f7fffff'],
  ['1.0e+300', 'fb7e37e43c8800759c'],
  ['5.960464477539063e-8', 'f90001'],
  ['0.00006103515625', 'f90400'],
  ['-4.0', 'f9c400'],
  ['-4.1', 'fbc010666666666666'],
  ['Infinity', 'f97c00'],
  ['NaN', 'f97e00'],
  ['-Infinity', 'f9fc00'],
  ['Infinity', 'fa7f800000', 'Infinity_2', 'a single that a half holds carries _2', 'f97c00'],
  ['NaN', 'fa7fc00000', 'NaN_2', 'a single NaN carries _2', 'f97e00'],
  ['-Infinity', 'faff800000', '-Infinity_2', 'a single -Infinity carries _2', 'f9fc00'],
  ['Infinity', 'fb7ff0000000000000', 'Infinity_3', 'a double that a half holds carries _3', 'f97c00'],
  ['NaN', 'fb7ff8000000000000', 'NaN_3', 'a double NaN carries _3', 'f97e00'],
  ['-Infinity', 'fbfff0000000000000', '-Infinity_3', 'a double -Infinity carries _3', 'f9fc00'],
  ['false', 'f4'],
  ['true', 'f5'],
  ['null', 'f6'],
  ['undefined', 'f7'],
  ['simple(16)', 'f0'],
  ['simple(255)', 'f8ff'],
  ['0("2013-03-21T20:04:00Z")', 'c074323031332d30332d32315432303a30343a30305a'],
  ['1(1363896240)', 'c11a514b67b0'],
  ['1(1363896240.5)', 'c1fb41d452d9ec200000'],
  ["23(h'01020304')", 'd74401020304'],
  ["24(h'6449455446')", 'd818456449455446', '24(<<"IETF">>)', 'tag 24 around well-formed CBOR shows it embedded'],
  ['32("http://www.example.com")', 'd82076687474703a2f2f7777772e6578616d706c652e636f6d'],
  ["h''", '40'],
  ["h'01020304'", '4401020304'],
  ['""', '60'],
  ['"a"', '6161'],
  ['"IETF"', '6449455446'],
  ['"\\"\\\\"', '62225c'],
  ['"\\u00fc"', '62c3bc', '"\u00fc"', 'text beyond ASCII stays as it is'],
  ['"\\u6c34"', '63e6b0b4', '"\u6c34"', 'a character of three bytes'],
  ['"\\ud800\\udd51"', '64f0908591', '"\u{10151}"', 'a surrogate pair is one character of four bytes'],
  ['[]', '80'],
  ['[1, 2, 3]', '83010203'],
  ['[1, [2, 3], [4, 5]]', '8301820203820405'],
  [
    '[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25]',
    '98190102030405060708090a0b0c0d0e0f101112131415161718181819',
  ],
  ['{}', 'a0'],
  ['{1: 2, 3: 4}', 'a201020304'],
  ['{"a": 1, "b": [2, 3]}', 'a26161016162820203'],
  ['["a", {"b": "c"}]', '826161a161626163'],
  ['{"a": "A", "b": "B", "c": "C", "d": "D", "e": "E"}', 'a56161614161626142616361436164614461656145'],
  ["(_ h'0102', h'030405')", '5f42010243030405ff'],
  ['(_ "strea", "ming")', '7f657374726561646d696e67ff'],
  ['[_ ]', '9fff'],
  ['[_ 1, [2, 3], [_ 4, 5]]', '9f018202039f0405ffff'],
  ['[_ 1, [2, 3], [4, 5]]', '9f01820203820405ff'],
  ['[1, [2, 3], [_ 4, 5]]', '83018202039f0405ff'],
  ['[1, [_ 2, 3], [4, 5]]', '83019f0203ff820405'],
  [
    '[_ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25]',
    '9f0102030405060708090a0b0c0d0e0f101112131415161718181819ff',
  ],
  ['{_ "a": 1, "b": [_ 2, 3]}', 'bf61610161629f0203ffff'],
  ['["a", {_ "b": "c"}]', '826161bf61626163ff'],
  ['{_ "Fun": true, "Amt": -2}', 'bf6346756ef563416d7421ff'],
];

test("RFC 8949 Appendix A: each row's notation parses to its hex, and its hex is written as the RFC writes it", () => {
  for (const [notation, h, written = notation, why = notation, preferred = h] of RFC) {
    assert.equal(hex(parseDiagnostic(notation)), preferred, `${why}: parsed`);
    assert.equal(edn(h), `${written}\n`, `${why}: written`);
    assert.equal(hex(parseDiagnostic(written)), h, `${why}: read back`);
  }
});

test("every item of the Appendix A fixture reads back byte for byte, one at a time and as one sequence", () => {
  const wellFormed = APPENDIX_A.filter(({ hex: h }) => h !== 'f818'); // not well-formed since RFC 8949
  for (const { hex: h } of wellFormed) assert.equal(hex(parseDiagnostic(edn(h))), h, h);
  const all = wellFormed.map(({ hex: h }) => h).join('');
  const text = edn(all);
  assert.equal(text.split('\n').length, wellFormed.length + 1);
  assert.equal(hex(parseDiagnostic(text)), all);
  assert.equal(hex(parseDiagnostic(edn(all, true))), all);
  assert.throws(() => edn('f818'), { name: 'TypeError', offset: 0, reason: 'simple value 24 is not well-formed in two bytes' });
});

// What the issue found printed otherwise, and items of the formats people
// write: hex, what is written, and the boundary or case.
const WRITTEN = [
  ['f93e00', '1.5', 'a half, without a suffix'],
  ['fb3fb999999999999a', '0.1', "0.1's shortest digits"],
  ['fa3dcccccd', '0.10000000149011612', "a single 0.1: its double's digits, which preferred serialization puts in a single"],
  ['fb3ff8000000000000', '1.5_3', 'a double that a half holds'],
  ['1817', '23_0', 'an integer in a head longer than it needs'],
  ['1b0000000000000000', '0_3', '0 in eight bytes'],
  ['5817' + '00'.repeat(23), `h'${'00'.repeat(23)}'_0`, "a byte string's long head"],
  ['d80100', '1_0(0)', "a tag's long head"],
  ['9800', '[_0 ]', "an empty array's long head"],
  ['b900010102', '{_1 1: 2}', "a map's long head"],
  ['5fff', "''_", 'an empty indefinite byte string'],
  ['7fff', '""_', 'an empty indefinite text string'],
  ['5f4101ff', "(_ h'01')", 'one chunk'],
  ['62c3bc', '"\u00fc"', 'text beyond ASCII stays as it is'],
  ['6a225c2f080c0a0d09007f', '"\\"\\\\/\\b\\f\\n\\r\\t\\u0000\x7f"', "JSON's escapes; DEL as it is, as JSON.stringify leaves it"],
  ['a40102200121412a22412b', "{1: 2, -1: 1, -2: h'2a', -3: h'2b'}", 'a COSE key: integer keys, byte strings'],
  ['d28443a10126a04401020304' + '42abcd', "18([h'a10126', {}, h'01020304', h'abcd'])", 'a COSE_Sign1: a tag around an array'],
  ['c249010000000000000000', '18446744073709551616', 'a bignum that reads back as its integer'],
  ['c24a00010000000000000000', "2(h'00010000000000000000')", 'a bignum with a leading zero stays a tag'],
  ['d8184100', '24(<<0>>)', 'embedded CBOR'],
  ['d81840', "24(h'')", 'tag 24 around nothing stays bytes'],
  ['d81842ff00', "24(h'ff00')", 'tag 24 around ill-formed CBOR stays bytes'],
  ['d8185801' + '00', "24(h'00'_0)", "tag 24 whose byte string's head is long stays bytes"],
  ['d818420001', "24(h'0001')", 'tag 24 around two items stays bytes'],
  ['f7', 'undefined', 'undefined'],
  ['e0', 'simple(0)', 'the first simple value'],
  ['f820', 'simple(32)', 'a simple value in two bytes'],
];

test('each kind of item is written in the notation that reads back', () => {
  for (const [h, text, name] of WRITTEN) {
    assert.equal(edn(h), `${text}\n`, name);
    assert.equal(hex(parseDiagnostic(text)), h, `${name}: read back`);
  }
});

test('the indented form: one item or pair a line, two spaces a level, and it reads back', () => {
  const h = 'a2616101616282029f03ff';
  assert.equal(edn(h, true), '{\n  "a": 1,\n  "b": [\n    2,\n    [_\n      3\n    ]\n  ]\n}\n');
  assert.equal(hex(parseDiagnostic(edn(h, true))), h);
  // Empty containers and scalars stay on their line; items stay one a line.
  assert.equal(edn('80a00102', true), '[]\n{}\n1\n2\n');
});

// What the parser reads beyond what the writer writes: text, hex, boundary.
const READ = [
  ['0x1F', '181f', 'hexadecimal, the first in two bytes'],
  ['-0x18', '37', 'a negative hexadecimal integer'],
  ['0o17', '0f', 'octal'],
  ['0b101', '05', 'binary'],
  ['0xffffffffffffffff', '1bffffffffffffffff', 'the largest 64-bit integer in hexadecimal'],
  ['0x10000000000000000', 'c249010000000000000000', '2^64 in hexadecimal: a bignum'],
  ['340282366920938463463374607431768211456', 'c2510100000000000000000000000000000000', '2^128, a bignum of 17 bytes'],
  ['-18446744073709551617', 'c349010000000000000000', '-2^64 - 1: a negative bignum'],
  ['0x1.8p1', 'f94200', 'a hexadecimal float, in a half'],
  ['-0x1p-2', 'f9b400', 'a negative hexadecimal float'],
  ['0x1.fffffffffffffp1023', 'fb7fefffffffffffff', 'the largest double in hexadecimal'],
  ['1e3', 'f963d0', 'an exponent without a point is a float'],
  ['1.5_2', 'fa3fc00000', 'a float given a width'],
  ['2_3(3)', 'db000000000000000203', "a tag's head given a width"],
  ["h' 01 02 /a comment/ 03 # to the end of the line\n 04'", '4401020304', 'whitespace and comments inside hex'],
  ["b64'-_8'", '42fbff', 'base64url'],
  ["b64'+/8='", '42fbff', 'base64 with padding'],
  ["b32'MFRGG'", '43616263', 'base32'],
  ["h32'C5H66'", '43616263', 'base32 with the extended hex alphabet'],
  ["'ab'", '426162', 'single-quoted bytes'],
  ["'ab' + h'63'", '43616263', 'concatenation with +'],
  ['"a" "b"', '626162', 'concatenation by juxtaposition'],
  ['"a" + \'b\'', '626162', 'text then bytes: text'],
  ['<<1, 2>>', '420102', 'embedded CBOR of two items'],
  ['<<>>', '40', 'embedded CBOR of nothing'],
  ['[1, 2,]', '820102', 'a comma after the last item'],
  ['[1 2]', '820102', 'no commas'],
  ['/ a comment / 1 # and another\n', '01', 'comments around an item'],
  ['1 2 [3]', '01 02 8103', 'several items: a sequence'],
  ['', '', 'no items: an empty sequence'],
  ["float'7e00'", 'f97e00', "a float's bits, a half"],
];

test('the parser reads every notation of the references: integers, floats, strings, embedded CBOR, comments', () => {
  for (const [text, h, name] of READ) assert.equal(hex(parseDiagnostic(text)), h.replace(/ /g, ''), name);
});

// Text, the line and column, the reason: each a boundary of the errors.
const SYNTAX = [
  ['[1, 2', 1, 6, "expected an item or ']', found the end of the text", 'the text ends inside an array'],
  ['{1: 2,\n 3}', 2, 3, "expected ':' after the map key, found '}'", 'a key without a value, on the second line'],
  ['[1,\n\n   ,]', 3, 4, "expected an item or ']', found ','", 'the third line'],
  ['["\u00fc\u00fc", ]]', 1, 9, "expected an item, found ']'", 'columns count characters, not UTF-16 units or bytes'],
  ['["\u{1F600}", ]]', 1, 8, "expected an item, found ']'", 'a character beyond the BMP is one column'],
  ["h'0g'", 1, 4, "expected a hexadecimal digit, found 'g'", 'a digit that is not hex'],
  ['1_4', 1, 2, "unknown encoding indicator '_4'", 'an indicator beyond _3'],
  ['nil', 1, 1, "unknown word 'nil'", 'a word the notation does not have'],
  ['"abc', 1, 1, 'the string that starts here has no closing \'"\'', 'a string not closed'],
  ['1 / a', 1, 3, "the comment that starts here has no closing '/'", 'a comment not closed'],
  ['"a\ud800"', 1, 3, 'expected UTF-8 text in the string, found a lone surrogate (U+D800)', 'a lone surrogate in the string'],
  ['\n\udc00', 2, 1, 'expected an item, found a lone surrogate (U+DC00)', 'a lone low surrogate, on its own line'],
  ['"\u{1F600}" \ud83d', 1, 5, 'expected an item, found a lone surrogate (U+D83D)', 'a lone high surrogate after a pair'],
];

test('a text that is not diagnostic notation: a SyntaxError with the line, the column and what was expected', () => {
  for (const [text, line, column, reason, name] of SYNTAX) {
    assert.throws(
      () => parseDiagnostic(text),
      (err) => {
        assert.ok(err instanceof SyntaxError, name);
        assert.deepEqual({ line: err.line, column: err.column }, { line, column }, name);
        assert.ok(err.reason.startsWith(reason), `${name}: ${err.reason}`);
        assert.equal(err.message, `Invalid diagnostic notation at line ${line}, column ${column}: ${err.reason}`, name);
        return true;
      },
      name,
    );
  }
});

test('nesting: as deep as the other renderings go, and no deeper, both ways', () => {
  const deep = (n) => '81'.repeat(n) + '00';
  assert.equal(hex(parseDiagnostic(edn(deep(1023)))), deep(1023));
  assert.throws(() => edn(deep(1024)), { name: 'TypeError', offset: 1023, reason: 'nested deeper than 1023 levels' });
  assert.throws(() => parseDiagnostic('['.repeat(1024) + ']'.repeat(1024)), (err) => err instanceof SyntaxError && err.line === 1);
  // A million levels is refused as quickly, without a crash.
  assert.throws(() => parseDiagnostic('['.repeat(1_000_000)), SyntaxError);
  assert.throws(() => parseDiagnostic('<<'.repeat(1_000_000)), SyntaxError);
});

test("diagnose's options and parseDiagnostic's argument are checked; the tinycbor notation is unchanged", () => {
  const input = bytes('83f93e00fb3ff199999999999a62c3bc');
  assert.equal(diagnose(input), '[1.5f16, 1.1000000000000001, "\\u00FC"]\n');
  assert.equal(diagnose(input, {}), diagnose(input));
  assert.equal(diagnose(input, undefined), diagnose(input));
  assert.equal(diagnose(input, { notation: 'tinycbor' }), diagnose(input));
  assert.equal(diagnose(input, { notation: 'edn' }), '[1.5, 1.1, "\u00fc"]\n');
  const rows = [
    // options, message
    [null, 'diagnose options must be an object'],
    ['edn', 'diagnose options must be an object'],
    [{ notation: 'EDN' }, `diagnose option "notation" must be 'tinycbor' or 'edn'`],
    [{ notation: 'edn', pretty: 1 }, 'diagnose option "pretty" must be a boolean'],
    [{ pretty: true }, `diagnose option "pretty" needs notation 'edn'`],
  ];
  for (const [options, message] of rows) {
    assert.throws(() => diagnose(input, options), { name: 'TypeError', message }, String(options));
  }
  // The input is checked as diagnose checks it.
  assert.throws(() => diagnose('00', { notation: 'edn' }), {
    name: 'TypeError',
    message: 'Argument must be an ArrayBuffer, a Buffer, a typed array or a DataView',
  });
  assert.throws(() => edn(''), { name: 'TypeError', offset: 0, reason: 'unexpected end of data' });
  assert.throws(() => edn('8201'), { name: 'TypeError', offset: 2, reason: 'unexpected end of data' });
  assert.throws(() => parseDiagnostic(), { name: 'TypeError', message: 'This method requires one argument' });
  assert.throws(() => parseDiagnostic('1', '2'), { name: 'TypeError', message: 'This method requires one argument' });
  assert.throws(() => parseDiagnostic(Buffer.from('1')), { name: 'TypeError', message: 'parseDiagnostic needs a string' });
  // The result is a Uint8Array of its own.
  const parsed = parseDiagnostic('[1]');
  assert.ok(parsed instanceof Uint8Array);
  assert.equal(parsed.byteLength, parsed.buffer.byteLength);
});

// The forms for bytes the notation has no form of its own for: hex, what is
// written, boundary. Each reads back to its bytes.
const FORMS = [
  ['f97e01', "float'7e01'", 'a half NaN with a payload: its bits'],
  ['f9fe00', "float'fe00'", 'a NaN with its sign bit set'],
  ['fa7fc00001', "float'7fc00001'", 'a single NaN with a payload'],
  ['fb7ff8000000000001', "float'7ff8000000000001'", "a double NaN with a payload, which NaN_3 would lose"],
  ['61ff', `"" + h'ff'`, 'text of one byte that is not UTF-8'],
  ['62c328', `"" + h'c3' + "("`, 'a cut character, then ASCII'],
  ['7f61ff6161ff', `(_ "" + h'ff', "a")`, 'a chunk that is not UTF-8'],
  ['6461c3bc62', '"a\u00fcb"', 'valid UTF-8 around a two-byte character is plain text'],
];

test('what the notation cannot write gets a form that reads back: NaN payloads, text that is not UTF-8', () => {
  for (const [h, text, name] of FORMS) {
    assert.equal(edn(h), `${text}\n`, name);
    assert.equal(hex(parseDiagnostic(text)), h, `${name}: read back`);
  }
});

// Seeded random items with every kind of head, through both functions: a
// small generator of its own, so that the rows stay the same from run to run.
test('random well-formed items read back byte for byte, plain and indented', () => {
  let state = 0x5eed2029;
  const next = (n) => {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    return (state >>> 8) % n;
  };
  const head = (major, n) => {
    const sizes = [1, 2, 4, 8];
    const needed = n < 24 ? 0 : n < 256 ? 1 : n < 65536 ? 2 : 4;
    // Sometimes a longer head than needed.
    const size = next(4) === 0 ? Math.max(needed, sizes[next(4)]) : needed;
    if (size === 0) return Buffer.from([(major << 5) | n]);
    const out = Buffer.alloc(1 + size);
    out[0] = (major << 5) | [24, 25, 26, 27][sizes.indexOf(size)];
    out.writeUIntBE(n, 1 + size - Math.min(size, 6), Math.min(size, 6));
    return out;
  };
  const item = (depth) => {
    const kind = depth > 4 ? next(5) : next(10);
    switch (kind) {
      case 0: return head(next(2), next(3) === 0 ? next(70000) : next(30));
      case 1: { const w = next(3); return Buffer.concat([Buffer.from([0xf9 + w]), Buffer.from(Array.from({ length: 8 }, () => next(256)))]).subarray(0, [3, 5, 9][w]); }
      case 2: { const b = Buffer.from(Array.from({ length: next(6) }, () => next(256))); return Buffer.concat([head(2, b.length), b]); }
      case 3: { const b = Buffer.from(Array.from({ length: next(6) }, () => (next(4) === 0 ? 0x80 + next(128) : 0x20 + next(90)))); return Buffer.concat([head(3, b.length), b]); }
      case 4: return Buffer.from([0xe0 + next(20)]);
      case 5: { const n = next(4); return Buffer.concat([head(4, n), ...Array.from({ length: n }, () => item(depth + 1))]); }
      case 6: { const n = next(3); return Buffer.concat([Buffer.from([0xbf]), ...Array.from({ length: 2 * n }, () => item(depth + 1)), Buffer.from([0xff])]); }
      case 7: { const n = next(3); return Buffer.concat([head(5, n), ...Array.from({ length: 2 * n }, () => item(depth + 1))]); }
      case 8: { const inner = item(depth + 1); return next(2) ? Buffer.concat([head(6, next(40)), inner]) : Buffer.concat([Buffer.from([0xd8, 0x18]), head(2, inner.length), inner]); }
      default: { const n = next(3); const chunks = Array.from({ length: n }, () => { const b = Buffer.from(Array.from({ length: next(4) }, () => 0x61 + next(3))); return Buffer.concat([head(2, b.length), b]); }); return Buffer.concat([Buffer.from([0x5f]), ...chunks, Buffer.from([0xff])]); }
    }
  };
  for (let i = 0; i < 3000; i++) {
    const input = Buffer.concat(Array.from({ length: 1 + next(3) }, () => item(0)));
    const h = input.toString('hex');
    assert.equal(hex(parseDiagnostic(edn(h))), h, `case ${i}: ${h}`);
    assert.equal(hex(parseDiagnostic(edn(h, true))), h, `case ${i}, indented: ${h}`);
  }
});

// Where a peer loses information, by row name, and how: the rows left out
// of the byte-for-byte checks, each checked to be still lost.
const PEERS = require('./fixtures/edn-peers.js');
const CBOR_EDN_LOSES = {
  'a 23-byte string with a one-byte head': "cbor-edn drops the _0 of h'…'_0 when the length fits the initial byte",
  'a double NaN with a payload': "cbor-edn reads float'…' as an application extension it does not know: tag 999",
  'a half NaN with a payload': 'the same',
  'a NaN with its sign bit set': 'the same',
};
const CBOR2_LOSES = {
  'a double NaN with a payload': 'cbor2 writes NaN_3, which reads as the NaN without the payload',
  'a half NaN with a payload': 'cbor2 writes NaN',
  'a NaN with its sign bit set': 'cbor2 writes NaN',
  'text that is not UTF-8': "cbor2's diagnose throws",
  'a chunk that is not UTF-8': "cbor2's diagnose throws",
};

test(`interop: cbor-edn ${PEERS.versions['cbor-edn']} reads our notation, and we read cbor2 ${PEERS.versions.cbor2}'s, to the same bytes`, () => {
  const names = new Set(PEERS.rows.map((row) => row.name));
  for (const name of [...Object.keys(CBOR_EDN_LOSES), ...Object.keys(CBOR2_LOSES)]) assert.ok(names.has(name), name);
  for (const { name, hex: h, edn: written, cborEdn, cbor2 } of PEERS.rows) {
    // The recording is of what we write now (else: node scripts/record-edn-peers.js).
    assert.equal(edn(h), `${written}\n`, `${name}: re-record the peers`);
    if (name in CBOR_EDN_LOSES) {
      assert.notEqual(cborEdn, h, `${name}: ${CBOR_EDN_LOSES[name]}`);
    } else {
      assert.equal(cborEdn, h, `${name}: cbor-edn`);
    }
    if (name in CBOR2_LOSES) {
      const read = typeof cbor2 === 'string' ? hex(parseDiagnostic(cbor2)) : cbor2;
      assert.notEqual(read, h, `${name}: ${CBOR2_LOSES[name]}`);
    } else {
      assert.equal(hex(parseDiagnostic(cbor2)), h, `${name}: cbor2's ${cbor2}`);
    }
  }
});
