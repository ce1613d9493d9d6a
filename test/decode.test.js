'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const path = require('node:path');
const { encode, decode } = require('..');

const INVALID = { name: 'TypeError', message: 'Invalid ArrayBuffer passed in' };
const KIND = {
  name: 'TypeError',
  message: 'Argument must be an ArrayBuffer, a Buffer, a typed array or a DataView',
};
const COUNT = { name: 'TypeError', message: 'This method requires one argument' };
const THROWS = Symbol('throws');

const bytes = (hex) => Buffer.from(hex.replace(/\s+/g, ''), 'hex');
const fromHex = (hex) => decode(bytes(hex));

// CBOR heads and text strings, for inputs too long to write out in hex.
function head(major, n) {
  const m = major << 5;
  if (n < 24) return Buffer.from([m | n]);
  if (n < 0x100) return Buffer.from([m | 24, n]);
  if (n < 0x10000) return Buffer.from([m | 25, n >> 8, n & 0xff]);
  const b = Buffer.alloc(5);
  b[0] = m | 26;
  b.writeUInt32BE(n, 1);
  return b;
}
const text = (s) => Buffer.concat([head(3, Buffer.byteLength(s)), Buffer.from(s)]);
const map = (pairs) => Buffer.concat([head(5, pairs.length), ...pairs.flat()]);

function check(cases) {
  for (const [name, hex, expected] of cases) {
    if (expected === THROWS) {
      assert.throws(() => fromHex(hex), INVALID, `${name} (${hex})`);
    } else {
      assert.deepEqual(fromHex(hex), expected, `${name} (${hex})`);
    }
  }
}

test('CBOR items decode to their JavaScript values', () => {
  check([
    // simple values
    ['null', 'f6', null],
    ['undefined', 'f7', undefined],
    ['false', 'f4', false],
    ['true', 'f5', true],
    // integers, every head size
    ['0', '00', 0],
    ['23 in the initial byte', '17', 23],
    ['24 in one byte', '1818', 24],
    ['256 in two bytes', '190100', 256],
    ['2^32 - 1 in four bytes', '1affffffff', 2 ** 32 - 1],
    ['2^53 - 1 in eight bytes', '1b001fffffffffffff', 2 ** 53 - 1],
    ['-1', '20', -1],
    ['-100', '3863', -100],
    ['-2^53', '3b001fffffffffffff', -(2 ** 53)],
    // big integers keep their sign and are rounded once
    ['unsigned 2^63', '1b8000000000000000', 9223372036854775808],
    ['unsigned 2^64 - 1', '1bffffffffffffffff', 18446744073709551615],
    ['2^53 + 1 rounds to even', '1b0020000000000001', 2 ** 53],
    ['negative, argument 2^63', '3b8000000000000000', -9223372036854775809],
    ['negative, argument 2^64 - 1', '3bffffffffffffffff', -18446744073709551616],
    ['-1 - (2^54 + 2) rounded once, not twice', '3b0040000000000002', -(2 ** 54 + 4)],
    // floats
    ['single 1.5', 'fa3fc00000', 1.5],
    ['single 100000', 'fa47c35000', 100000],
    ['single max', 'fa7f7fffff', 3.4028234663852886e38],
    ['double 1.5', 'fb3ff8000000000000', 1.5],
    ['double -0', 'fb8000000000000000', -0],
    ['single NaN', 'fa7fc00000', NaN],
    ['double NaN', 'fb7ff8000000000000', NaN],
    ['single Infinity', 'fa7f800000', Infinity],
    ['double -Infinity', 'fbfff0000000000000', -Infinity],
    ['smallest subnormal', 'fb0000000000000001', 5e-324],
    // text strings keep every byte
    ['empty text', '60', ''],
    ['embedded NUL', '63610062', 'a\u0000b'],
    ['two-byte UTF-8', '62c3a9', 'é'],
    ['astral character', '64f0908591', '\u{10151}'],
    ['invalid UTF-8 becomes U+FFFD', '62ff61', '\ufffda'],
    ['Latin-1 range', '62c3bf', 'ÿ'],
    ['24 bytes, one-byte length', '7818' + '61'.repeat(24), 'a'.repeat(24)],
    ['256 bytes, two-byte length', '790100' + '62'.repeat(256), 'b'.repeat(256)],
    // chunked text
    ['indefinite text, no chunks', '7fff', ''],
    ['indefinite text, empty chunk', '7f60ff', ''],
    ['indefinite text, two chunks', '7f6161626263ff', 'abc'],
    ['UTF-8 split across chunks', '7f61c361a9ff', 'é'],
    // arrays
    ['empty array', '80', []],
    ['array', '8301820203820405', [1, [2, 3], [4, 5]]],
    ['empty array followed by a sibling', '828001', [[], 1]],
    ['indefinite array', '9f01820203ff', [1, [2, 3]]],
    ['empty indefinite array', '9fff', []],
    ['indefinite inside definite', '82 9f01ff 02', [[1], 2]],
    // maps
    ['empty map', 'a0', {}],
    ['map', 'a1616181 01', { a: [1] }],
    ['empty containers as values', 'a2 6161 a0 6162 80', { a: {}, b: [] }],
    ['integer-like key', 'a1613001', { 0: 1 }],
    ['key with a NUL is its own key', 'a2 626100 01 6161 02', { 'a\u0000': 1, a: 2 }],
    ['indefinite map', 'bf 6161 01 6162 9f02ff ff', { a: 1, b: [2] }],
    ['chunked key', 'a1 7f 6161 6162 ff 01', { ab: 1 }],
    // repeated keys: the first value wins
    ['repeated key', 'a2 6161 01 6161 02', { a: 1 }],
    ['repeated key, chunked the second time', 'a2 6161 01 7f6161ff 02', { a: 1 }],
    ['keys giving the same string', 'a2 61ff 01 61fe 02', { '\ufffd': 1 }],
    ['repeated key in an indefinite map', 'bf 6161 01 6161 02 ff', { a: 1 }],
    [
      'keys of an inner map do not count for the outer one',
      'a3 6161 a2 6161 01 6162 02 6161 03 6162 04',
      { a: { a: 1, b: 2 }, b: 4 },
    ],
    // only the first item counts
    ['trailing bytes', '0102', 1],
    ['trailing garbage', 'f6ffff1c', null],
  ]);
});

test('everything outside the supported set throws the one TypeError', () => {
  check([
    ['empty buffer', '', THROWS],
    // unsupported kinds, at the root and nested
    ['byte string', '40', THROWS],
    ['indefinite byte string', '5f4101ff', THROWS],
    ['tag', 'c100', THROWS],
    ['tagged text', 'c074323031332d30332d32315432303a30343a30305a', THROWS],
    ['half float', 'f93c00', THROWS],
    ['half NaN', 'f97e00', THROWS],
    ['simple value 0', 'e0', THROWS],
    ['simple value 19', 'f3', THROWS],
    ['simple value 32', 'f820', THROWS],
    ['simple value 255', 'f8ff', THROWS],
    ['byte string in an array', '820140', THROWS],
    ['tag in a map value', 'a1 6161 c100', THROWS],
    ['unsupported value of a repeated key', 'a2 6161 01 6161 40', THROWS],
    // malformed heads
    ['head cut short', '1901', THROWS],
    ['eight-byte head cut short', '1b00000000', THROWS],
    ['additional information 28', '1c', THROWS],
    ['additional information 29', '3d', THROWS],
    ['additional information 30', '9e', THROWS],
    ['indefinite integer', '1f', THROWS],
    ['indefinite negative integer', '3f', THROWS],
    ['indefinite tag', 'df00', THROWS],
    ['stray break', 'ff', THROWS],
    ['break inside a definite array', '81ff', THROWS],
    ['simple value 20 in two bytes', 'f814', THROWS],
    ['reserved float kinds', 'fc', THROWS],
    // truncated content
    ['array element missing', '81', THROWS],
    ['second element missing', '8201', THROWS],
    ['text cut short', '6261', THROWS],
    ['map value missing', 'a16161', THROWS],
    ['float cut short', 'fb3ff8', THROWS],
    // chunked text: only definite text chunks, and a break at the end
    ['byte-string chunk in text', '7f4161ff', THROWS],
    ['text chunk after a byte chunk', '7f61614162ff', THROWS],
    ['integer chunk in text', '7f01ff', THROWS],
    ['indefinite chunk in text', '7f7f6161ffff', THROWS],
    ['text break missing', '7f6161', THROWS],
    ['array break missing', '9f01', THROWS],
    ['map break missing', 'bf616101', THROWS],
    ['map break after a key', 'bf6161ff', THROWS],
    // map keys are text strings
    ['integer key', 'a10102', THROWS],
    ['byte-string key', 'a1410001', THROWS],
    ['array key', 'a18001', THROWS],
    ['null key', 'a1f601', THROWS],
    ['tagged text key', 'a1c0616101', THROWS],
    ['integer key in an indefinite map', 'bf0102ff', THROWS],
    // declared counts the remaining bytes cannot hold, refused before
    // anything is allocated for them (these would need gigabytes)
    ['array of 2^64 - 1 items', '9bffffffffffffffff', THROWS],
    ['array of 2^32 - 2 items', '9afffffffe', THROWS],
    ['array of 2^31 items, 4 bytes left', '9a80000000 00000000', THROWS],
    ['map of 2^64 - 1 pairs', 'bbffffffffffffffff', THROWS],
    ['map of 2^30 pairs', 'ba40000000 6161', THROWS],
    ['text of 2^64 - 1 bytes', '7bffffffffffffffff', THROWS],
    ['text of 2^32 - 1 bytes', '7affffffff616263', THROWS],
    ['text chunk of 2^64 - 1 bytes', '7f7bffffffffffffffff', THROWS],
    ['3 items, 2 bytes', '83 0102', THROWS],
    ['2 pairs, 3 bytes', 'a2 616101', THROWS],
  ]);
});

test('a declared count is checked against the bytes that follow it', () => {
  // 256 items in 256 bytes decode; 256 items in 255 bytes do not.
  const items = (n, present) => Buffer.concat([head(4, n), Buffer.alloc(present, 0xf6)]);
  assert.equal(decode(items(256, 256)).length, 256);
  assert.throws(() => decode(items(256, 255)), INVALID);
  // A map's pairs take at least two bytes each.
  const pairs = Buffer.concat([head(5, 3), text('a'), Buffer.from([1])]);
  assert.throws(() => decode(pairs), INVALID);
});

test('a valid encoding cut at any offset throws', () => {
  const value = {
    name: 'cut',
    list: [1, -2.5, 'é', null, true, [[]], {}, 'x'.repeat(30)],
    nested: { a: { b: [false, undefined] } },
  };
  const encodings = [
    Buffer.from(encode(value)),
    // integers of every width, a single float, chunked and indefinite items
    bytes(
      'bf 6161 88 00 1818 190100 1a00010000 1b0000000100000000 3863 fa3fc00000 f7' +
        '6162 7f 6161 6162 ff' +
        '6163 9f a1 6178 01 80 ff ff',
    ),
  ];
  assert.deepEqual(decode(encodings[0]), value);
  assert.deepEqual(decode(encodings[1]), {
    a: [0, 24, 256, 65536, 4294967296, -100, 1.5, undefined],
    b: 'ab',
    c: [{ x: 1 }, []],
  });
  for (const full of encodings) {
    for (let cut = 0; cut < full.length; cut++) {
      assert.throws(() => decode(full.subarray(0, cut)), INVALID, `cut at ${cut} of ${full.length}`);
    }
  }
});

test('decode(encode(v)) gives back v', () => {
  const deep = (n) => {
    let v = 'bottom';
    for (let i = 0; i < n; i++) v = i % 2 ? [v] : { k: v };
    return v;
  };
  const values = [
    null,
    undefined,
    true,
    0,
    -0,
    NaN,
    -Infinity,
    2 ** 53 + 2,
    5e-324,
    -1.7976931348623157e308,
    '',
    'a\u0000b',
    'mixed ascii, é, 水, \u{1F600}',
    'x'.repeat(300_000),
    [],
    {},
    [1, 'two', [3, [4]], { five: 5 }, null, undefined, false],
    { '': 'empty key', 'a\u0000b': 'NUL key', 'é': 'non-ASCII key', 0: 'index key' },
    { ['k'.repeat(150_000)]: 'a key longer than 100000 bytes' },
    JSON.parse('{"__proto__": {"x": 1}, "constructor": 2}'),
    Object.fromEntries(Array.from({ length: 1000 }, (_, i) => [`key${i}`, i % 3 ? i : [i]])),
    Array.from({ length: 10_000 }, (_, i) => ({ id: i, name: `n${i}`, tags: ['a', i] })),
    deep(1000),
  ];
  for (const value of values) {
    assert.deepEqual(decode(encode(value)), value);
  }
});

test('__proto__ becomes an own data property and no setter runs', () => {
  // A key sequence met again is built by its compiled shape rather than
  // property by property: both ways must give the same object.
  for (let round = 0; round < 3; round++) {
    const value = fromHex('a1 69 5f5f70726f746f5f5f a1 6178 01');
    assert.equal(Object.getPrototypeOf(value), Object.prototype);
    assert.deepEqual(Object.getOwnPropertyDescriptor(value, '__proto__'), {
      value: { x: 1 },
      writable: true,
      enumerable: true,
      configurable: true,
    });
    assert.equal(value.x, undefined);
    assert.equal({}.x, undefined);
    assert.deepEqual(value, JSON.parse('{"__proto__": {"x": 1}}'));

    let called = false;
    Object.defineProperty(Object.prototype, 'trap', {
      set() {
        called = true;
      },
      configurable: true,
    });
    try {
      const trapped = fromHex('a1 6474726170 01');
      assert.equal(called, false);
      assert.ok(Object.hasOwn(trapped, 'trap'));
      assert.equal(trapped.trap, 1);
    } finally {
      delete Object.prototype.trap;
    }
  }
});

test('maps of every size become objects of own data properties in their order', () => {
  const { createCodec } = require('..');
  const codec = createCodec();
  let called = 0;
  Object.defineProperty(Object.prototype, 'trap', { set: () => called++, configurable: true });
  try {
    // [row, named keys, index keys]: a shape takes up to 64 keys, and past
    // 1020 properties an object is a dictionary, made in one call unless
    // it has index keys.
    for (const [row, named, indices] of [
      ['a shape', 64, 0],
      ['one key past a shape', 65, 0],
      ['the most properties a fast object holds', 1020, 0],
      ['a dictionary', 1021, 0],
      ['a dictionary of 5000', 5000, 0],
      ['a dictionary with index keys', 1021, 3],
    ]) {
      const keys = ['__proto__', 'trap', ...Array.from({ length: named - 2 }, (_, i) => `key${i}`)];
      keys.splice(named >> 1, 0, ...Array.from({ length: indices }, (_, i) => String(7 * i)));
      const bytes = map(keys.map((k, i) => [text(k), head(0, i)]));
      const json = JSON.parse(`{${keys.map((k, i) => `${JSON.stringify(k)}:${i}`).join(',')}}`);
      for (const [name, read] of [['decode', decode], ['codec', codec.decode]]) {
        const value = read(bytes);
        assert.deepStrictEqual(value, json, `${row}, ${name}`);
        assert.deepStrictEqual(Object.keys(value), Object.keys(json), `${row}, ${name}: order`);
        assert.equal(Object.getPrototypeOf(value), Object.prototype, `${row}, ${name}`);
        assert.deepEqual(Object.getOwnPropertyDescriptor(value, 'trap'), {
          value: 1,
          writable: true,
          enumerable: true,
          configurable: true,
        });
      }
    }
  } finally {
    delete Object.prototype.trap;
  }
  assert.equal(called, 0, 'a setter on Object.prototype ran');
});

test('repeated keys keep their first value in maps of any size', () => {
  // 40 distinct keys, then all of them again: past the scanned size
  const keys = Array.from({ length: 40 }, (_, i) => `k${i}`);
  const pairs = [...keys.map((k, i) => [text(k), head(0, i)]), ...keys.map((k) => [text(k), head(0, 99)])];
  const expected = Object.fromEntries(keys.map((k, i) => [k, i]));
  assert.deepEqual(decode(map(pairs)), expected);
  // the same as an indefinite map, and nested inside a map that repeats
  // the inner keys itself
  const indefinite = Buffer.concat([Buffer.from([0xbf]), ...pairs.flat(), Buffer.from([0xff])]);
  assert.deepEqual(decode(indefinite), expected);
  const outer = map([
    [text('k0'), indefinite],
    ...keys.map((k) => [text(k), head(0, 7)]),
  ]);
  assert.deepEqual(decode(outer), { ...Object.fromEntries(keys.map((k) => [k, 7])), k0: expected });
  // Small maps look for repeats once they are read, when no shape has their
  // keys: a shape of the keys without the repeat is met first and compiled.
  for (const [row, pairs, want] of [
    ['repeat last', [['a', 1], ['b', 2], ['a', 3]], { a: 1, b: 2 }],
    ['repeat next', [['a', 1], ['a', 2], ['b', 3]], { a: 1, b: 3 }],
    ['all the same', [['a', 1], ['a', 2], ['a', 3]], { a: 1 }],
    ['63 keys, then the first again: 64 in all', [...Array.from({ length: 63 }, (_, i) => [`x${i}`, i]), ['x0', 99]]],
  ]) {
    const input = map(pairs.map(([k, v]) => [text(k), head(0, v)]));
    const first = want ?? Object.fromEntries(pairs.slice(0, -1));
    for (let round = 0; round < 3; round++) {
      assert.deepEqual(decode(map(Object.entries(first).map(([k, v]) => [text(k), head(0, v)]))), first, row);
      assert.deepEqual(decode(input), first, `${row}, round ${round}`);
    }
  }
});

function nestedArrays(depth) {
  return Buffer.concat([Buffer.alloc(depth, 0x81), Buffer.from([0x00])]);
}

test('nesting is bounded at 1000 levels, like encode', () => {
  let v = decode(nestedArrays(1000));
  for (let i = 0; i < 1000; i++) v = v[0];
  assert.equal(v, 0);
  assert.throws(() => decode(nestedArrays(1001)), INVALID);
  assert.throws(() => decode(nestedArrays(1_000_000)), INVALID);
  // maps and indefinite containers count the same
  const maps = (n) => Buffer.concat([...Array(n).fill(bytes('a16161')), Buffer.from([0xf6])]);
  assert.doesNotThrow(() => decode(maps(1000)));
  assert.throws(() => decode(maps(1001)), INVALID);
  assert.throws(() => decode(Buffer.alloc(1_000_000, 0x9f)), INVALID);
});

test('deep input throws in a worker thread too', async () => {
  const script = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { decode } = require(workerData.index);
    const deep = (n) => Buffer.concat([Buffer.alloc(n, 0x81), Buffer.from([0])]);
    let ok = decode(deep(1000));
    let error;
    try {
      decode(deep(1_000_000));
    } catch (e) {
      error = e.name + ': ' + e.message;
    }
    parentPort.postMessage({ ok: Array.isArray(ok), error });
  `;
  const result = await new Promise((resolve, reject) => {
    const w = new Worker(script, { eval: true, workerData: { index: path.join(__dirname, '..') } });
    w.once('message', resolve);
    w.once('error', reject);
  });
  assert.deepEqual(result, { ok: true, error: 'TypeError: Invalid ArrayBuffer passed in' });
});

// RFC 8949 Appendix A. Inside the supported set each decodes to its value;
// tags, byte strings, half floats, other simple values and non-text keys throw.
const APPENDIX_A = [
  ['00', 0],
  ['01', 1],
  ['0a', 10],
  ['17', 23],
  ['1818', 24],
  ['1819', 25],
  ['1864', 100],
  ['1903e8', 1000],
  ['1a000f4240', 1000000],
  ['1b000000e8d4a51000', 1000000000000],
  ['1bffffffffffffffff', 18446744073709551615],
  ['c249010000000000000000', THROWS],
  ['3bffffffffffffffff', -18446744073709551616],
  ['c349010000000000000000', THROWS],
  ['20', -1],
  ['29', -10],
  ['3863', -100],
  ['3903e7', -1000],
  ['f90000', THROWS],
  ['f98000', THROWS],
  ['f93c00', THROWS],
  ['fb3ff199999999999a', 1.1],
  ['f93e00', THROWS],
  ['f97bff', THROWS],
  ['fa47c35000', 100000],
  ['fa7f7fffff', 3.4028234663852886e38],
  ['fb7e37e43c8800759c', 1e300],
  ['f90001', THROWS],
  ['f90400', THROWS],
  ['f9c400', THROWS],
  ['fbc010666666666666', -4.1],
  ['f97c00', THROWS],
  ['f97e00', THROWS],
  ['f9fc00', THROWS],
  ['fa7f800000', Infinity],
  ['fa7fc00000', NaN],
  ['faff800000', -Infinity],
  ['fb7ff0000000000000', Infinity],
  ['fb7ff8000000000000', NaN],
  ['fbfff0000000000000', -Infinity],
  ['f4', false],
  ['f5', true],
  ['f6', null],
  ['f7', undefined],
  ['f0', THROWS],
  ['f818', THROWS],
  ['f8ff', THROWS],
  ['c074323031332d30332d32315432303a30343a30305a', THROWS],
  ['c11a514b67b0', THROWS],
  ['c1fb41d452d9ec200000', THROWS],
  ['d74401020304', THROWS],
  ['d818456449455446', THROWS],
  ['d82076687474703a2f2f7777772e6578616d706c652e636f6d', THROWS],
  ['40', THROWS],
  ['4401020304', THROWS],
  ['60', ''],
  ['6161', 'a'],
  ['6449455446', 'IETF'],
  ['62225c', '"\\'],
  ['62c3bc', '\u00fc'],
  ['63e6b0b4', '\u6c34'],
  ['64f0908591', '\ud800\udd51'],
  ['80', []],
  ['83010203', [1, 2, 3]],
  ['8301820203820405', [1, [2, 3], [4, 5]]],
  [
    '98190102030405060708090a0b0c0d0e0f101112131415161718181819',
    Array.from({ length: 25 }, (_, i) => i + 1),
  ],
  ['a0', {}],
  ['a201020304', THROWS],
  ['a26161016162820203', { a: 1, b: [2, 3] }],
  ['826161a161626163', ['a', { b: 'c' }]],
  ['a56161614161626142616361436164614461656145', { a: 'A', b: 'B', c: 'C', d: 'D', e: 'E' }],
  ['5f42010243030405ff', THROWS],
  ['7f657374726561646d696e67ff', 'streaming'],
  ['9fff', []],
  ['9f018202039f0405ffff', [1, [2, 3], [4, 5]]],
  ['9f01820203820405ff', [1, [2, 3], [4, 5]]],
  ['83018202039f0405ff', [1, [2, 3], [4, 5]]],
  ['83019f0203ff820405', [1, [2, 3], [4, 5]]],
  [
    '9f0102030405060708090a0b0c0d0e0f101112131415161718181819ff',
    Array.from({ length: 25 }, (_, i) => i + 1),
  ],
  ['bf61610161629f0203ffff', { a: 1, b: [2, 3] }],
  ['826161bf61626163ff', ['a', { b: 'c' }]],
  ['bf6346756ef563416d7421ff', { Fun: true, Amt: -2 }],
];

test('RFC 8949 Appendix A examples', () => {
  assert.equal(APPENDIX_A.length, 82);
  check(APPENDIX_A.map(([hex, expected]) => ['Appendix A', hex, expected]));
});

test('any ArrayBuffer or view is read, exactly its own bytes', () => {
  const backing = new Uint8Array([0xff, 0x62, 0x61, 0x62, 0xff]).buffer;
  const cases = [
    ['ArrayBuffer', new Uint8Array([0x61, 0x61]).buffer, 'a'],
    ['pooled Buffer (non-zero offset)', Buffer.from('6178', 'hex'), 'x'],
    ['Buffer slice', Buffer.from('00ff6162ff', 'hex').subarray(2, 4), 'b'],
    ['Uint8Array with offset', new Uint8Array(backing, 1, 3), 'ab'],
    ['Uint16Array', new Uint16Array(new Uint8Array([0x82, 0x01, 0x02, 0x00]).buffer), [1, 2]],
    ['DataView with offset', new DataView(backing, 1, 3), 'ab'],
  ];
  for (const [name, input, expected] of cases) {
    assert.deepEqual(decode(input), expected, name);
  }
  // The view's end is the data's end: the byte behind it is never read.
  assert.throws(() => decode(new Uint8Array(backing, 1, 2)), INVALID);
  assert.throws(() => decode(new DataView(backing, 0, 0)), INVALID);
  // A detached buffer has no bytes left.
  const detached = new ArrayBuffer(1);
  structuredClone(detached, { transfer: [detached] });
  assert.throws(() => decode(detached), INVALID);
});

test('shared memory and other kinds are refused with a message saying what is accepted', () => {
  const shared = new SharedArrayBuffer(1);
  new Uint8Array(shared)[0] = 0xf6;
  for (const input of [shared, new Uint8Array(shared), 'f6', 0xf6, null, undefined, [0xf6], {}]) {
    assert.throws(() => decode(input), KIND);
  }
});

test('decode takes exactly one argument', () => {
  const buf = bytes('f6');
  assert.throws(() => decode(), COUNT);
  assert.throws(() => decode(buf, undefined), COUNT);
  assert.throws(() => decode(buf, buf), COUNT);
  assert.throws(() => decode('not a buffer', 1), COUNT);
  assert.equal(decode(buf), null);
});

test('a refusal keeps its message and says where and why in offset and reason', () => {
  const rows = [
    // [name, input, offset, reason]
    ['empty input', '', 0, 'unexpected end of data'],
    ['head cut short', '1901', 2, 'unexpected end of data'],
    ['reserved additional information', '8301021c', 3, 'unexpected additional information 28'],
    ['indefinite integer', '1f', 0, 'indefinite length is not allowed for major type 0'],
    ['lone break', 'ff', 0, 'unexpected break'],
    ['f818', 'f818', 0, 'simple value 24 is not well-formed in two bytes'],
    ['array element missing', '8201', 0, 'array of 2 items does not fit in the remaining 1 bytes'],
    ['indefinite array not closed', '9f01', 2, 'unexpected end of data'],
    ['byte string', '820140', 2, 'byte strings are not supported'],
    ['tag', 'a16161c100', 3, 'tags are not supported'],
    ['half float', 'f93c00', 0, 'half-precision floats are not supported'],
    ['other simple value', '81e0', 1, 'simple value 0 is not supported'],
    ['integer key', 'a2616101 0203', 4, 'map key is not a text string'],
    ['byte chunk in text', '7f4161ff', 1, 'a chunk of an indefinite-length string is not a definite string of the same type'],
    ['nesting past 1000', '81'.repeat(1001) + '00', 1000, 'nested deeper than 1000 levels'],
  ];
  for (const [name, input, offset, reason] of rows) {
    assert.throws(() => fromHex(input), { ...INVALID, offset, reason }, name);
  }
});

test('arrays of numbers, however nested, decode to what an item-by-item decode gives', () => {
  const numbers = (n, f) => Array.from({ length: n }, (_, i) => f(i));
  const values = [
    numbers(100, (i) => i * 0.5 - 20),
    numbers(64, (i) => i), // just enough for one call
    numbers(63, (i) => -i), // just too few
    [numbers(40, (i) => i / 3), [], [[1.5, -0]], numbers(9, (i) => i), numbers(8, (i) => -i)],
    numbers(300, (i) => [i / 7, -i / 11]), // pairs, as coordinates come
    [[numbers(70, (i) => [i, [i + 0.25]])]],
    [NaN, Infinity, -Infinity, -0, 5e-324, 2 ** 53 + 2, ...numbers(80, (i) => 2 ** i)],
  ];
  for (const value of values) assert.deepStrictEqual(decode(encode(value)), value);
  // Integers of every width, single floats, indefinite arrays (read item by
  // item) and an item that is not a number at the end.
  const mixed = bytes('98 48' + '00 17 1818 190100 1a00010000 1b0000000100000000 20 3863 fa3fc00000 fb3ff8000000000000'.repeat(7) + '9f 01 ff 81 6161');
  const expected = [...Array(7).fill([0, 23, 24, 256, 65536, 4294967296, -1, -100, 1.5, 1.5]).flat(), [1], ['a']];
  assert.deepStrictEqual(decode(mixed), expected);
  // A cut-short or bad item is refused where the item-by-item decode refuses it.
  const full = Buffer.from(encode(numbers(100, (i) => [i, i + 0.5])));
  for (let cut = 0; cut < full.length; cut += 7) assert.throws(() => decode(full.subarray(0, cut)), INVALID);
  const last = full.length - 1;
  assert.throws(() => decode(full.subarray(0, last)), { ...INVALID, offset: last, reason: 'unexpected end of data' });
  const bad = Buffer.from(full);
  bad[full.length - 9] = 0x1c;
  assert.throws(() => decode(bad), { ...INVALID, offset: full.length - 9, reason: 'unexpected additional information 28' });
});

test('arrays of numbers come out as JSON.parse makes them: unboxed, packed, fast', () => {
  const { spawnSync } = require('node:child_process');
  const child = `
    const { encode, decode, createCodec } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const value = { ring: Array.from({ length: 300 }, (_, i) => [i / 7, -i / 3]), flat: Array.from({ length: 100 }, (_, i) => i + 0.5) };
    const unboxed = (a) => (%HasDoubleElements(a) || %HasSmiElements(a)) && !%HasHoleyElements(a);
    const check = (t) => unboxed(t.flat) && t.ring.every(unboxed) && %HasObjectElements(t.ring) && !%HasHoleyElements(t.ring);
    const codec = createCodec();
    const clean = [decode(encode(value)), codec.decode(codec.encode(value))].every(check);
    // With an index setter on Object.prototype the numbers are boxed, and no setter runs.
    let calls = 0;
    Object.defineProperty(Object.prototype, '50', { set() { calls++; }, configurable: true });
    const tree = decode(encode(value));
    console.log(JSON.stringify({ clean, calls, same: JSON.stringify(tree) === JSON.stringify(value) }));
  `;
  const run = spawnSync(process.execPath, ['--allow-natives-syntax', '-e', child], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(JSON.parse(run.stdout), { clean: true, calls: 0, same: true });
});
