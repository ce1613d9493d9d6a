'use strict';
// The codec reads what other CBOR implementations write: the bytes other
// libraries for Node wrote by default (recorded in fixtures/peers.js) and
// the examples of RFC 8949 Appendix A.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createCodec, Tagged, Simple } = require('..');
const peers = require('./fixtures/peers.js');

const { encode, decode } = createCodec();
const bytes = (hex) => Buffer.from(hex.replace(/\s+/g, ''), 'hex');

// What the data model carries of a value, for comparing a decoded value with
// the one a peer encoded: bigints within 2^53 - 1 and numbers are one thing,
// a Buffer is a Uint8Array, and a Map whose keys are all text is an object
// unless a peer tagged it as a Map (tag 259).
function carried(value) {
  if (typeof value === 'bigint' && value >= -(2n ** 53n - 1n) && value <= 2n ** 53n - 1n) {
    return Number(value);
  }
  if (Buffer.isBuffer(value)) return new Uint8Array(value);
  if (Array.isArray(value)) return value.map(carried);
  if (value instanceof Map) {
    const entries = [...value].map(([k, v]) => [carried(k), carried(v)]);
    if (entries.every(([k]) => typeof k === 'string')) return Object.fromEntries(entries);
    return new Map(entries);
  }
  if (value instanceof Set) return new Set([...value].map(carried));
  if (value instanceof Tagged) return new Tagged(value.tag, carried(value.value));
  if (value !== null && typeof value === 'object' && Object.getPrototypeOf(value) === Object.prototype) {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, carried(v)]));
  }
  return value;
}

test('what other CBOR libraries for Node write decodes to the value they were given', () => {
  let checked = 0;
  for (const row of peers) {
    for (const [peer, hex] of Object.entries(row.hex)) {
      if (hex === null || (row.lost && peer in row.lost)) continue;
      const where = `${row.name}, as ${peer} writes it (${hex})`;
      let decoded;
      assert.doesNotThrow(() => {
        decoded = decode(bytes(hex));
      }, where);
      assert.deepStrictEqual(carried(decoded), carried(row.value()), where);
      checked++;
    }
  }
  // Every peer's bytes for the rows that probe the cases that used to be refused.
  assert.ok(checked > 200, `${checked} encodings checked`);
});

// RFC 8949 Appendix A: every example decodes; those in preferred
// serialization encode back to the same bytes.
const REFUSED = Symbol('refused');
const APPENDIX_A = [
  // [hex, value, encodes back to the same bytes]
  ['00', 0, true],
  ['01', 1, true],
  ['0a', 10, true],
  ['17', 23, true],
  ['1818', 24, true],
  ['1819', 25, true],
  ['1864', 100, true],
  ['1903e8', 1000, true],
  ['1a000f4240', 1000000, true],
  ['1b000000e8d4a51000', 1000000000000, true],
  ['1bffffffffffffffff', 18446744073709551615n, true],
  ['c249010000000000000000', 18446744073709551616n, true],
  ['3bffffffffffffffff', -18446744073709551616n, true],
  ['c349010000000000000000', -18446744073709551617n, true],
  ['20', -1, true],
  ['29', -10, true],
  ['3863', -100, true],
  ['3903e7', -1000, true],
  ['f90000', 0, false], // a float zero is the integer 0 in JavaScript
  ['f98000', -0, true],
  ['f93c00', 1, false],
  ['fb3ff199999999999a', 1.1, true],
  ['f93e00', 1.5, true],
  ['f97bff', 65504, false],
  ['fa47c35000', 100000, false],
  ['fa7f7fffff', 3.4028234663852886e38, true],
  ['fb7e37e43c8800759c', 1e300, true],
  ['f90001', 5.960464477539063e-8, true],
  ['f90400', 0.00006103515625, true],
  ['f9c400', -4, false],
  ['fbc010666666666666', -4.1, true],
  ['f97c00', Infinity, true],
  ['f97e00', NaN, true],
  ['f9fc00', -Infinity, true],
  ['fa7f800000', Infinity, false],
  ['fa7fc00000', NaN, false],
  ['faff800000', -Infinity, false],
  ['fb7ff0000000000000', Infinity, false],
  ['fb7ff8000000000000', NaN, false],
  ['fbfff0000000000000', -Infinity, false],
  ['f4', false, true],
  ['f5', true, true],
  ['f6', null, true],
  ['f7', undefined, true],
  ['f0', new Simple(16), true],
  ['f818', REFUSED, false], // RFC 8949 makes a two-byte simple value below 32 not well-formed
  ['f8ff', new Simple(255), true],
  ['c074323031332d30332d32315432303a30343a30305a', new Date('2013-03-21T20:04:00Z'), false], // written as tag 1
  ['c11a514b67b0', new Date(1363896240000), true],
  ['c1fb41d452d9ec200000', new Date(1363896240500), true],
  ['d74401020304', new Tagged(23, new Uint8Array([1, 2, 3, 4])), true],
  ['d818456449455446', new Tagged(24, new Uint8Array([0x64, 0x49, 0x45, 0x54, 0x46])), true],
  // Text that is not its own href stays text, so it comes back byte for byte.
  ['d82076687474703a2f2f7777772e6578616d706c652e636f6d', new Tagged(32, 'http://www.example.com'), true],
  ['40', new Uint8Array(0), true],
  ['4401020304', new Uint8Array([1, 2, 3, 4]), true],
  ['60', '', true],
  ['6161', 'a', true],
  ['6449455446', 'IETF', true],
  ['62225c', '"\\', true],
  ['62c3bc', '\u00fc', true],
  ['63e6b0b4', '\u6c34', true],
  ['64f0908591', '\ud800\udd51', true],
  ['80', [], true],
  ['83010203', [1, 2, 3], true],
  ['8301820203820405', [1, [2, 3], [4, 5]], true],
  ['98190102030405060708090a0b0c0d0e0f101112131415161718181819', Array.from({ length: 25 }, (_, i) => i + 1), true],
  ['a0', {}, true],
  ['a201020304', new Map([[1, 2], [3, 4]]), true],
  ['a26161016162820203', { a: 1, b: [2, 3] }, true],
  ['826161a161626163', ['a', { b: 'c' }], true],
  ['a56161614161626142616361436164614461656145', { a: 'A', b: 'B', c: 'C', d: 'D', e: 'E' }, true],
  ['5f42010243030405ff', new Uint8Array([1, 2, 3, 4, 5]), false], // indefinite lengths are written definite
  ['7f657374726561646d696e67ff', 'streaming', false],
  ['9fff', [], false],
  ['9f018202039f0405ffff', [1, [2, 3], [4, 5]], false],
  ['9f01820203820405ff', [1, [2, 3], [4, 5]], false],
  ['83018202039f0405ff', [1, [2, 3], [4, 5]], false],
  ['83019f0203ff820405', [1, [2, 3], [4, 5]], false],
  ['9f0102030405060708090a0b0c0d0e0f101112131415161718181819ff', Array.from({ length: 25 }, (_, i) => i + 1), false],
  ['bf61610161629f0203ffff', { a: 1, b: [2, 3] }, false],
  ['826161bf61626163ff', ['a', { b: 'c' }], false],
  ['bf6346756ef563416d7421ff', { Fun: true, Amt: -2 }, false],
];

test('RFC 8949 Appendix A decodes whole; preferred encodings come back byte for byte', () => {
  assert.equal(APPENDIX_A.length, 82);
  for (const [hex, value, same] of APPENDIX_A) {
    if (value === REFUSED) {
      assert.throws(() => decode(bytes(hex)), { name: 'TypeError', offset: 0 }, hex);
      continue;
    }
    assert.deepStrictEqual(decode(bytes(hex)), value, hex);
    if (same) assert.equal(Buffer.from(encode(value)).toString('hex'), hex, `${hex} encoded back`);
  }
});

// Where other implementations and RFC 8949's text differed from what the
// codec did: each case with the outcome the RFC asks for. `back` says the
// value read writes back the same bytes.
test('where the RFC is exact, the codec is: URLs, repeated keys and elements, tag 32, bignums', () => {
  const url = (text) => 'd820' + Buffer.from(encode(text)).toString('hex');
  const rows = [
    // [case, options, input, { value, back } or { offset, reason }]
    ["Appendix A's URL, whose href would add '/'", {}, url('http://www.example.com'), { value: new Tagged(32, 'http://www.example.com'), back: true }],
    ["a URL whose href would escape '}'", {}, url('http://[2001:db8::1]:8080/}'), { value: new Tagged(32, 'http://[2001:db8::1]:8080/}'), back: true }],
    ['a URL that is its own href', {}, url('http://www.example.com/'), { value: new URL('http://www.example.com/'), back: true }],
    ["h'01' in chunks and whole, as keys", { rejectDuplicateKeys: true }, 'a25f4101fff54101f4', { offset: 6, reason: 'map key repeats an earlier key' }],
    ['[1] with a one-byte and a two-byte length, as keys', { rejectDuplicateKeys: true }, 'a28101f5980101f4', { offset: 4, reason: 'map key repeats an earlier key' }],
    ['an empty indefinite map and an empty map, as keys', { rejectDuplicateKeys: true }, 'a2bfff01a002', { offset: 4, reason: 'map key repeats an earlier key' }],
    ['a Set with 1 twice, under rejectDuplicateKeys', { rejectDuplicateKeys: true }, 'd90102820101', { offset: 5, reason: 'set element repeats an earlier element' }],
    ['a Set with 1 twice, without it: dropped', {}, 'd90102820101', { value: new Set([1]), back: false }],
    ['tag 32 around 0', {}, 'd82000', { offset: 0, reason: 'tag 32 content is not a text string' }],
    ['1 as a bignum, under requireDeterministic', { requireDeterministic: true }, 'c24101', { offset: 0, reason: 'bignum fits in 64 bits' }],
    ['1 as a bignum with a leading zero byte', { requireDeterministic: true }, 'c2420001', { offset: 0, reason: 'bignum has a leading zero byte' }],
  ];
  for (const [name, options, hex, outcome] of rows) {
    const codec = createCodec(options);
    if ('reason' in outcome) {
      assert.throws(() => codec.decode(bytes(hex)), { name: 'TypeError', offset: outcome.offset, reason: outcome.reason }, name);
      continue;
    }
    const value = codec.decode(bytes(hex));
    assert.deepStrictEqual(value, outcome.value, name);
    assert.equal(Buffer.from(codec.encode(value)).toString('hex') === hex, outcome.back, name);
  }
  // A log cut short: the refusal says where the broken item began.
  const log = createCodec().encodeSequence(Array.from({ length: 1000 }, (_, id) => ({ id, note: 'n'.repeat(30 + (id % 10)) })));
  const cut = log.subarray(0, log.length - 20);
  assert.throws(() => createCodec().decodeSequence(cut), (e) => {
    assert.deepStrictEqual([e.offset, e.reason], [cut.length, 'unexpected end of data']);
    assert.equal(createCodec().decodeSequence(cut.subarray(0, e.itemOffset)).length, 999);
    return true;
  });
});
