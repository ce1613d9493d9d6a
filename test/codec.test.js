'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const path = require('node:path');
const cbor = require('..');

const { createCodec, Tagged, Simple } = cbor;
const { encode, decode, decodeSequence } = createCodec();
const sorted = createCodec({ deterministic: true });

const bytes = (hex) => Buffer.from(hex.replace(/\s+/g, ''), 'hex');
const hex = (value, codec = { encode }) => Buffer.from(codec.encode(value)).toString('hex');
// A text string's item, in hex.
const text = (s) => {
  const utf8 = Buffer.from(s);
  if (utf8.length > 255) throw new Error('only short texts');
  const head = utf8.length < 24 ? [0x60 + utf8.length] : [0x78, utf8.length];
  return Buffer.from(head).toString('hex') + utf8.toString('hex');
};

test('values encode to their CBOR bytes', () => {
  const cases = [
    // integers: major type 0 or 1, shortest head
    ['0', 0, '00'],
    ['23: in the initial byte', 23, '17'],
    ['24: one-byte head', 24, '1818'],
    ['256: two-byte head', 256, '190100'],
    ['2^32: eight-byte head', 2 ** 32, '1b0000000100000000'],
    ['2^53 - 1: largest safe integer', 2 ** 53 - 1, '1b001fffffffffffff'],
    ['-1', -1, '20'],
    ['-1000', -1000, '3903e7'],
    ['-(2^53 - 1)', -(2 ** 53 - 1), '3b001ffffffffffffe'],
    // other numbers: shortest exact float
    ['1.5 fits a half', 1.5, 'f93e00'],
    ['-65.625 fits a half', -65.625, 'f9d41a'],
    ['0.5 fits a half', 0.5, 'f93800'],
    ['2^-24: smallest half subnormal', 2 ** -24, 'f90001'],
    ['2^-14: smallest half normal', 2 ** -14, 'f90400'],
    ['2^-25 needs a single', 2 ** -25, 'fa33000000'],
    ['100000.5 fits a single', 100000.5, 'fa47c35040'],
    ['0.1 needs a double', 0.1, 'fb3fb999999999999a'],
    ['-0', -0, 'f98000'],
    ['NaN', NaN, 'f97e00'],
    ['a NaN with low fraction bits set', new Float64Array(new BigUint64Array([0x7ff8000000000001n]).buffer)[0], 'f97e00'],
    ['Infinity', Infinity, 'f97c00'],
    ['-Infinity', -Infinity, 'f9fc00'],
    ['2^53: an integer, but not safe', 2 ** 53, 'fa5a000000'],
    ['2^53 + 2', 2 ** 53 + 2, 'fb4340000000000001'],
    ['largest double', Number.MAX_VALUE, 'fb7fefffffffffffff'],
    ['smallest double subnormal', 5e-324, 'fb0000000000000001'],
    // bigints
    ['5n', 5n, '05'],
    ['-5n', -5n, '24'],
    ['2^64 - 1', 2n ** 64n - 1n, '1bffffffffffffffff'],
    ['-(2^64)', -(2n ** 64n), '3bffffffffffffffff'],
    ['2^64: tag 2', 2n ** 64n, 'c249010000000000000000'],
    ['-(2^64) - 1: tag 3', -(2n ** 64n) - 1n, 'c349010000000000000000'],
    ['2^100', 2n ** 100n, 'c24d10000000000000000000000000'],
    ['boxed bigint', Object(7n), '07'],
    // strings, booleans, null, undefined as encode() has them
    ['text', 'a\u00fc\u6c34', '66' + '61c3bce6b0b4'],
    ['lone surrogate', '\ud800', '63efbfbd'],
    ['false', false, 'f4'],
    ['null', null, 'f6'],
    ['undefined', undefined, 'f7'],
    ['boxed number', Object(1.5), 'f93e00'],
    ['boxed string', Object('a'), '6161'],
    ['boxed boolean', Object(true), 'f5'],
    // byte strings and typed arrays
    ['Buffer', Buffer.from([1, 2, 3, 4]), '4401020304'],
    ['Uint8Array', new Uint8Array([1, 2]), '420102'],
    ['empty Uint8Array', new Uint8Array(0), '40'],
    ['a view shows only its own bytes', new Uint8Array([9, 1, 2, 9]).subarray(1, 3), '420102'],
    ['ArrayBuffer', new Uint8Array([5]).buffer, '4105'],
    ['DataView', new DataView(new Uint8Array([7, 8]).buffer), '420708'],
    ['Uint8ClampedArray: tag 68', new Uint8ClampedArray([1]), 'd8444101'],
    ['Uint16Array: tag 69', new Uint16Array([1]), 'd845420100'],
    ['Uint32Array: tag 70', new Uint32Array([1]), 'd8464401000000'],
    ['BigUint64Array: tag 71', new BigUint64Array([1n]), 'd847480100000000000000'],
    ['Int8Array: tag 72', new Int8Array([-1]), 'd84841ff'],
    ['Int16Array: tag 77', new Int16Array([-2]), 'd84d42feff'],
    ['Int32Array: tag 78', new Int32Array([-1]), 'd84e44ffffffff'],
    ['BigInt64Array: tag 79', new BigInt64Array([-1n]), 'd84f48ffffffffffffffff'],
    ['Float32Array: tag 85', new Float32Array([1.5]), 'd855440000c03f'],
    ['Float64Array: tag 86', new Float64Array([1.5]), 'd85648000000000000f83f'],
    // containers
    ['array', [1, [2]], '820181' + '02'],
    ['hole', [, 1], '82f701'],
    ['object, insertion order', { b: 1, a: 2 }, 'a2616201616102'],
    ['Map, keys of any type', new Map([[1, 2], [3, 4]]), 'a201020304'],
    ['Map with text and array keys', new Map([['a', 1], [[1], 2]]), 'a261610181' + '0102'],
    ['Set: tag 258', new Set([1, 2]), 'd90102820102'],
    // dates: tag 1 around seconds
    ['whole seconds', new Date(1363896240000), 'c11a514b67b0'],
    ['milliseconds', new Date(1363896240500), 'c1fb41d452d9ec200000'],
    ['before 1970', new Date(-1000), 'c120'],
    ['invalid Date', new Date(NaN), 'c1f97e00'],
    // tags and simple values
    ['Tagged', new Tagged(32, 'http://www.example.com'), 'd82076' + Buffer.from('http://www.example.com').toString('hex')],
    ['Tagged with a bigint tag', new Tagged(2n ** 64n - 1n, 0), 'dbffffffffffffffff00'],
    ['Tagged of a Tagged', new Tagged(1000, new Tagged(5, null)), 'd903e8c5f6'],
    ['Simple 16', new Simple(16), 'f0'],
    ['Simple 255', new Simple(255), 'f8ff'],
    ['Simple 32: smallest two-byte', new Simple(32), 'f820'],
  ];
  for (const [name, value, expected] of cases) {
    assert.equal(hex(value), expected, name);
  }
});

test('CBOR items decode to their JavaScript values', () => {
  const cases = [
    // integers: numbers within 2^53 - 1, bigints beyond, whatever the head
    ['non-shortest head', '1b0000000000000005', 5],
    ['2^53 - 1', '1b001fffffffffffff', 2 ** 53 - 1],
    ['2^53', '1b0020000000000000', 9007199254740992n],
    ['2^64 - 1', '1bffffffffffffffff', 18446744073709551615n],
    ['-(2^53 - 1)', '3b001ffffffffffffe', -(2 ** 53 - 1)],
    ['-(2^53)', '3b001fffffffffffff', -9007199254740992n],
    ['-(2^63) - 1', '3b8000000000000000', -9223372036854775809n],
    ['-(2^64)', '3bffffffffffffffff', -18446744073709551616n],
    // floats of every width
    ['half 1.5', 'f93e00', 1.5],
    ['half -0', 'f98000', -0],
    ['half subnormal', 'f90001', 2 ** -24],
    ['half largest', 'f97bff', 65504],
    ['half Infinity', 'f97c00', Infinity],
    ['half NaN', 'f97e00', NaN],
    ['single', 'fa47c35040', 100000.5],
    ['double', 'fb3fb999999999999a', 0.1],
    // byte strings: a Uint8Array of their own
    ['byte string', '4401020304', new Uint8Array([1, 2, 3, 4])],
    ['empty byte string', '40', new Uint8Array(0)],
    ['chunked byte string', '5f42010243030405ff', new Uint8Array([1, 2, 3, 4, 5])],
    ['text', '6449455446', 'IETF'],
    // maps: objects while every key is text, Maps otherwise
    ['text keys', 'a26161016162820203', { a: 1, b: [2, 3] }],
    ['empty map', 'a0', {}],
    ['__proto__ stays an own key', 'a1695f5f70726f746f5f5f01', JSON.parse('{"__proto__": 1}')],
    ['integer keys', 'a201020304', new Map([[1, 2], [3, 4]])],
    ['a non-text key after text keys', 'a2616101 0203', new Map([['a', 1], [2, 3]])],
    ['COSE key', 'a4 0102 0326 2001 21 4101', new Map([[1, 2], [3, -7], [-1, 1], [-2, new Uint8Array([1])]])],
    ['repeated key keeps its first value', 'a3 0101 0102 0203', new Map([[1, 1], [2, 3]])],
    ['repeated text key after the switch', 'a3 6161 01 02 03 6161 05', new Map([['a', 1], [2, 3]])],
    ['1 and 1.0 are one key', 'a2 01 01 f93c00 02', new Map([[1, 1]])],
    ['repeated array key, by its bytes', 'a2 8101 01 8101 02', new Map([[[1], 1]])],
    ['indefinite map with a byte-string key', 'bf 4101 f5 ff', new Map([[new Uint8Array([1]), true]])],
    // tags with a JavaScript type
    ['tag 0: RFC 3339 text', 'c074323031332d30332d32315432303a30343a30305a', new Date('2013-03-21T20:04:00Z')],
    ['tag 0 with fraction and offset', 'c0' + text('2013-03-21T21:04:00.25+01:00'), new Date('2013-03-21T20:04:00.250Z')],
    ['tag 1: integer', 'c11a514b67b0', new Date(1363896240000)],
    ['tag 1: float', 'c1fb41d452d9ec200000', new Date(1363896240500)],
    ['tag 1: half', 'c1f93e00', new Date(1500)],
    ['tag 1: negative', 'c120', new Date(-1000)],
    ['tag 2', 'c24105', 5n],
    ['tag 2, 2^64', 'c249010000000000000000', 18446744073709551616n],
    ['tag 2, leading zero bytes', 'c243000001', 1n],
    ['tag 3', 'c349010000000000000000', -18446744073709551617n],
    ['tag 3, empty', 'c340', -1n],
    ['tag 64: uint8', 'd8404101', new Uint8Array([1])],
    ['tag 65: uint16 big-endian', 'd841420102', new Uint16Array([0x0102])],
    ['tag 69: uint16 little-endian', 'd845420201', new Uint16Array([0x0102])],
    ['tag 68: uint8 clamped', 'd8444101', new Uint8ClampedArray([1])],
    ['tag 74: sint32 big-endian', 'd84a44fffffffe', new Int32Array([-2])],
    ['tag 75: sint64 big-endian', 'd84b48fffffffffffffffe', new BigInt64Array([-2n])],
    ['tag 67: uint64 big-endian', 'd843480000000000000001', new BigUint64Array([1n])],
    ['tag 81: float32 big-endian', 'd851443fc00000', new Float32Array([1.5])],
    ['tag 86: float64 little-endian', 'd85648000000000000f83f', new Float64Array([1.5])],
    ['tag 80: float16, no typed array', 'd850423e00', new Tagged(80, new Uint8Array([0x3e, 0]))],
    ['tag 258: Set', 'd90102820102', new Set([1, 2])],
    ['tag 259: Map, text keys too', 'd90103a1616101', new Map([['a', 1]])],
    ['tag 259 around {}', 'd90103a0', new Map()],
    ['tag 55799: self-described, dropped', 'd9d9f7a0', {}],
    // other tags and simple values
    ['tag 32', 'd8206161', new Tagged(32, 'a')],
    ['tag 2^64 - 1', 'dbffffffffffffffff00', new Tagged(18446744073709551615n, 0)],
    ['nested tags', 'd903e8c5f6', new Tagged(1000, new Tagged(5, null))],
    ['simple 16', 'f0', new Simple(16)],
    ['simple 255', 'f8ff', new Simple(255)],
    ['false, true, null, undefined', '84f4f5f6f7', [false, true, null, undefined]],
  ];
  for (const [name, input, expected] of cases) {
    assert.deepStrictEqual(decode(bytes(input)), expected, name);
  }
});

test('every half float decodes to the number it stands for, alone and in a batch of numbers', () => {
  const value = (h) => {
    const sign = h & 0x8000 ? -1 : 1;
    const exponent = (h >> 10) & 0x1f;
    const fraction = h & 0x3ff;
    if (exponent === 31) return fraction ? NaN : sign * Infinity;
    return sign * (exponent ? 2 ** (exponent - 15) * (1 + fraction / 1024) : 2 ** -14 * (fraction / 1024));
  };
  const head = Buffer.from([0x9a, 0x00, 0x01, 0x00, 0x00]);
  const items = Buffer.alloc(3 * 65536);
  for (let h = 0; h < 65536; h++) {
    items.set([0xf9, h >> 8, h & 0xff], 3 * h);
    const one = decode(items.subarray(3 * h, 3 * h + 3));
    if (!Object.is(one, value(h))) assert.fail(`f9${h.toString(16).padStart(4, '0')} gave ${one}, not ${value(h)}`);
  }
  const batch = decode(Buffer.concat([head, items]));
  batch.forEach((v, h) => Object.is(v, value(h)) || assert.fail(`in a batch, half ${h.toString(16)} gave ${v}`));
  assert.equal(batch.length, 65536);
});

test('a decoded byte string owns its bytes', () => {
  const input = bytes('820142aabb');
  const [, out] = decode(input);
  assert.notEqual(out.buffer, input.buffer);
  assert.equal(out.byteOffset, 0);
  assert.equal(out.buffer.byteLength, 2);
  input[3] = 0;
  assert.deepEqual(out, new Uint8Array([0xaa, 0xbb]));
});

// Every refusal names its cause and the byte it is at.
test('refused input: a TypeError with reason and offset', () => {
  const cases = [
    // [name, input, offset, reason]
    ['empty input', '', 0, 'unexpected end of data'],
    ['bytes after the item', '0102', 1, 'unexpected data after the item'],
    ['head cut short', '1901', 2, 'unexpected end of data'],
    ['array element missing', '8201', 0, 'array of 2 items does not fit in the remaining 1 bytes'],
    ['indefinite array not closed', '9f01', 2, 'unexpected end of data'],
    ['lone break', 'ff', 0, 'unexpected break'],
    ['break after a definite array', '8101ff', 2, 'unexpected data after the item'],
    ['f818', 'f818', 0, 'simple value 24 is not well-formed in two bytes'],
    ['count the input cannot hold', '9afffffffe01', 0, 'array of 4294967294 items does not fit in the remaining 1 bytes'],
    ['count beyond 32 bits', '9bffffffffffffffff', 0, 'array or map count too large'],
    ['invalid UTF-8 text', '62c328', 0, 'text string is not valid UTF-8'],
    // Refused from the declared length, whether its bytes have all come or not.
    ['text declared past three bytes a unit', '7a5fffffb9 61', 0, "text string is longer than the engine's longest string"],
    ['text declared at three bytes a unit, cut short', '7a5fffffb8 61', 6, 'unexpected end of data'],
    ['text key longer than the engine holds', 'a1 7b0000000100000000', 1, "text string is longer than the engine's longest string"],
    ['a chunk longer than the engine holds', '7f 6161 7a60000000', 0, "text string is longer than the engine's longest string"],
    ['bytes beyond the longest typed array of every line (2^53; 2^32 + 1 is refused on Node 20 only)', '5b0020000000000000 00', 0, "byte string is longer than the engine's longest typed array"],
    ['invalid UTF-8 in a key', 'a16180f5', 1, 'text string is not valid UTF-8'],
    ['surrogate in UTF-8', '63eda080', 0, 'text string is not valid UTF-8'],
    ['text chunk splitting a character', '7f 61c3 61a9 ff', 1, 'a chunk of an indefinite-length text string is not valid UTF-8'],
    ['key chunk splitting a character', 'a1 7f 6161 61c3 61a9 ff 00', 4, 'a chunk of an indefinite-length text string is not valid UTF-8'],
    ['tag 0 around a number', 'c001', 0, 'tag 0 content is not a text string'],
    ['tag 0 not a date-time', 'c06161', 0, 'tag 0 content is not an RFC 3339 date-time'],
    ['tag 1 around text', '82 00 c16161', 2, 'tag 1 content is not a number'],
    ['tag 1 beyond Date', 'c11b0000100000000000', 0, 'tag 1 time is outside the range of Date'],
    ['tag 2 around an array', 'c280', 0, 'tag 2 content is not a byte string'],
    ['tag 70 of 5 bytes', 'd8464501020304 05', 0, 'tag 70 content of 5 bytes is not a whole number of 4-byte elements'],
    ['tag 258 around a map', 'd90102a0', 0, 'tag 258 content is not an array'],
    ['tag 259 around an array', 'd9010380', 0, 'tag 259 content is not a map'],
  ];
  for (const [name, input, offset, reason] of cases) {
    assert.throws(() => decode(bytes(input)), (e) => {
      assert.ok(e instanceof TypeError, name);
      assert.equal(e.offset, offset, name);
      assert.equal(e.reason, reason, name);
      assert.equal(e.message, `Invalid CBOR at byte ${offset}: ${reason}`, name);
      return true;
    });
  }
});

test('nesting is bounded at 1000 levels, tags included', () => {
  const deep = (n, open) => Buffer.concat([Buffer.alloc(n, open), Buffer.from([0])]);
  assert.equal(decode(deep(1000, 0x81)).flat(Infinity)[0], 0);
  for (const open of [0x81, 0xc6]) {
    assert.throws(() => decode(deep(1001, open)), { offset: 1000, reason: 'nested deeper than 1000 levels' });
    assert.throws(() => decode(deep(1_000_000, open)), { offset: 1000 });
  }
});

test('encode counts the tags it writes as decode does, so what it writes reads back', () => {
  const nest = (leaf, levels) => {
    let value = leaf;
    for (let i = 0; i < levels; i++) value = [value];
    return value;
  };
  const sets = (levels) => {
    let value = 0;
    for (let i = 0; i < levels; i++) value = new Set([value]);
    return value;
  };
  // [name, value at the bound, the same one level deeper]: each tag a level.
  const cases = [
    ['Date (tag 1)', nest(new Date(0), 999), nest(new Date(0), 1000)],
    ['typed array (tag 85)', nest(new Float32Array([1]), 999), nest(new Float32Array([1]), 1000)],
    ['bignum (tag 2)', nest(2n ** 64n, 999), nest(2n ** 64n, 1000)],
    ['Set (tag 258 and its array)', sets(500), sets(501)],
    ['Tagged', nest(new Tagged(7, 0), 999), nest(new Tagged(7, 0), 1000)],
  ];
  for (const [name, atBound, deeper] of cases) {
    for (const codec of [{ encode, decode }, sorted]) {
      const bytes = codec.encode(atBound);
      assert.deepStrictEqual(codec.decode(bytes), atBound, name);
      assert.throws(() => codec.encode(deeper), { name: 'RangeError', message: /^Value is nested deeper than 1000 levels at / }, name);
    }
  }
});

test('decodeSequence reads every item of an RFC 8742 sequence', () => {
  assert.deepStrictEqual(decodeSequence(bytes('')), []);
  assert.deepStrictEqual(decodeSequence(bytes('01 a0 f93e00 8102')), [1, {}, 1.5, [2]]);
  assert.deepStrictEqual(decodeSequence(encode('x')), ['x']);
  // A bad item anywhere refuses the whole sequence, at its offset.
  assert.throws(() => decodeSequence(bytes('01 02 1901')), { offset: 4, reason: 'unexpected end of data' });
  assert.throws(() => decodeSequence(bytes('01 ff')), { offset: 1, reason: 'unexpected break' });
});

test('encode refuses what has no sound encoding and says where', () => {
  const cases = [
    ['symbol', { a: [1, { b: Symbol('x') }] }, TypeError, 'Cannot encode a symbol at value.a[1].b', 'value.a[1].b'],
    ['function', [() => 1], TypeError, 'Cannot encode a function at value[0]', 'value[0]'],
    ['Error', { err: new Error('x') }, TypeError, 'Cannot encode an Error at value.err', 'value.err'],
    ['Promise', Promise.resolve(), TypeError, 'Cannot encode a Promise at value', 'value'],
    ['WeakMap', { 'a key': new WeakMap() }, TypeError, 'Cannot encode a WeakMap at value["a key"]', 'value["a key"]'],
    ['RegExp', /x/, TypeError, 'Cannot encode a RegExp at value', 'value'],
    ['in a Map value', new Map([['k', Symbol()]]), TypeError, 'Cannot encode a symbol at value.get("k")', 'value.get("k")'],
    ['in a Map value, number key', new Map([[7, Symbol()]]), TypeError, 'Cannot encode a symbol at value.get(7)', 'value.get(7)'],
    ['in a Map key', new Map([[Symbol(), 1]]), TypeError, 'Cannot encode a symbol at value.keys()[0]', 'value.keys()[0]'],
    // A Map with an object among its values, which the walker writes.
    ['under an object in a Map value', new Map([['k', { a: [Symbol()] }]]), TypeError, 'Cannot encode a symbol at value.get("k").a[0]', 'value.get("k").a[0]'],
    ['in a Map value after an object value', new Map([['o', {}], [7, Symbol()]]), TypeError, 'Cannot encode a symbol at value.get(7)', 'value.get(7)'],
    ['in a Map value under a bigint key, after an object value', new Map([['o', {}], [1n, Symbol()]]), TypeError, 'Cannot encode a symbol at value.values()[1]', 'value.values()[1]'],
    ['in a Map key after an object value', new Map([['o', []], [Symbol(), 1]]), TypeError, 'Cannot encode a symbol at value.keys()[1]', 'value.keys()[1]'],
    ['in a Set', new Set([1, Symbol()]), TypeError, 'Cannot encode a symbol at value.values()[1]', 'value.values()[1]'],
    ['in a Tagged', new Tagged(5, [Symbol()]), TypeError, 'Cannot encode a symbol at value.value[0]', 'value.value[0]'],
    ['in a Tagged in a Map value', new Map([[1, new Tagged(5, { a: Symbol() })]]), TypeError, 'Cannot encode a symbol at value.get(1).value.a', 'value.get(1).value.a'],
    ['Tagged whose tag was changed', Object.assign(new Tagged(1, 0), { tag: -1 }), RangeError, /A tag number must be .* at value.tag$/, 'value.tag'],
    ['Simple whose value was changed', { s: Object.assign(new Simple(1), { value: 24 }) }, RangeError, /A simple value must be .* at value.s.value$/, 'value.s.value'],
    ['1 and 1n are the same key', { m: new Map([[1, 'a'], [1n, 'b']]) }, TypeError, 'Two keys of the map at value.m have the same encoding', 'value.m'],
    ['two empty objects as keys', new Map([[{}, 1], [{}, 2]]), TypeError, 'Two keys of the map at value have the same encoding', 'value'],
    ['1 and 1n as keys of objects', [new Map([[1, {}], [1n, [0]]])], TypeError, 'Two keys of the map at value[0] have the same encoding', 'value[0]'],
    // Lone surrogates become U+FFFD: these names would give a map decode cannot hold.
    ['two lone surrogates', { o: { '\ud800': 1, '\ud801': 2 } }, TypeError, 'Two keys of the map at value.o have the same encoding', 'value.o'],
    ['a lone surrogate and U+FFFD', { a: 0, '\udc00': 1, '\ufffd': 2 }, TypeError, 'Two keys of the map at value have the same encoding', 'value'],
    ['lone surrogates in a proxy', new Proxy({ '\ud800': 1, '\ud801': 2 }, {}), TypeError, 'Two keys of the map at value have the same encoding', 'value'],
    // Keys and elements decode takes for one data item: their own maps'
    // keys in another order.
    ['two Maps of the same pairs in another order, as keys', new Map([[new Map([[1, 2], [3, 4]]), 'a'], [new Map([[3, 4], [1, 2]]), 'b']]), TypeError, 'Two keys of the map at value have the same encoding', 'value'],
    ['such objects inside array keys', { m: new Map([[[{ a: 1, b: 2 }], 1], [[{ b: 2, a: 1 }], 2]]) }, TypeError, 'Two keys of the map at value.m have the same encoding', 'value.m'],
    ['such objects in a Set', new Set([{ a: 1, b: 2 }, { b: 2, a: 1 }]), TypeError, 'Two elements of the set at value have the same encoding', 'value'],
    ['such objects in Tagged elements of a Set', new Set([new Tagged(1000, { a: 1, b: 2 }), new Tagged(1000, { b: 2, a: 1 })]), TypeError, 'Two elements of the set at value have the same encoding', 'value'],
    // A Set whose elements would come back fewer.
    ['1 and 1n in a Set', { s: new Set([1, 1n]) }, TypeError, 'Two elements of the set at value.s have the same encoding', 'value.s'],
    ['a lone surrogate and U+FFFD in a Set', new Set(['\ud800', '\ufffd']), TypeError, 'Two elements of the set at value have the same encoding', 'value'],
    ['a string and its box in a Set', new Set(['a', Object('a')]), TypeError, 'Two elements of the set at value have the same encoding', 'value'],
    // A Tagged that decode would refuse for its tag.
    ['tag 0 around a number', new Tagged(0, 5), TypeError, 'Tag 0 content is not a text string at value', 'value'],
    ['tag 0 not a date-time', { t: new Tagged(0, 'x') }, TypeError, 'Tag 0 content is not an RFC 3339 date-time at value.t', 'value.t'],
    ['tag 1 around text', [new Tagged(1, 'x')], TypeError, 'Tag 1 content is not a number at value[0]', 'value[0]'],
    ['tag 1 beyond Date', new Tagged(1, 1e300), TypeError, 'Tag 1 time is outside the range of Date at value', 'value'],
    ['tag 1 around a bignum', new Tagged(1, 2n ** 64n), TypeError, 'Tag 1 content is not a number at value', 'value'],
    ['tag 2 around text', new Tagged(2, 'x'), TypeError, 'Tag 2 content is not a byte string at value', 'value'],
    ['tag 3 around a typed array', new Tagged(3, new Uint16Array(1)), TypeError, 'Tag 3 content is not a byte string at value', 'value'],
    ['tag 70 of 6 bytes', new Tagged(70, new Uint8Array(6)), TypeError, 'Tag 70 content of 6 bytes is not a whole number of 4-byte elements at value', 'value'],
    ['tag 258 around an object', new Tagged(258, {}), TypeError, 'Tag 258 content is not an array at value', 'value'],
    ['tag 1 around an object', { t: new Tagged(1, { n: 1 }) }, TypeError, 'Tag 1 content is not a number at value.t', 'value.t'],
    ['tag 0 around a Map', new Tagged(0, new Map([[1, []]])), TypeError, 'Tag 0 content is not a text string at value', 'value'],
    ['tag 259 around an array', new Tagged(259, [1]), TypeError, 'Tag 259 content is not a map at value', 'value'],
  ];
  for (const [name, value, type, message, where] of cases) {
    assert.throws(() => encode(value), (e) => {
      assert.ok(e instanceof type, name);
      if (typeof message === 'string') assert.equal(e.message, message, name);
      else assert.match(e.message, message, name);
      assert.equal(e.path, where, name);
      return true;
    });
  }
  const self = { list: [] };
  self.list.push({ back: self });
  assert.throws(() => encode(self), {
    name: 'TypeError',
    message: 'Converting circular structure to CBOR at value.list[0].back',
    path: 'value.list[0].back',
  });
  const map = new Map();
  map.set('me', map);
  assert.throws(() => encode(map), { path: 'value.get("me")' });
  // Met again inside what C++ writes (a Set's elements, a Map with an object
  // key), where the walker has it open.
  const cycles = [
    ['a Map in a Set in its value', (m) => m.set('s', new Set([m])), 'value.get("s").values()[0]'],
    ['a Map in a Map with an object key', (m) => m.set('k', new Map([[{}, m]])), 'value.get("k").values()[0]'],
    ['a Map under a Tagged in a Set', (m) => m.set(1, new Set([new Tagged(6, m)])), 'value.get(1).values()[0].value'],
  ];
  for (const [name, close, where] of cycles) {
    const m = close(new Map([[0, []]]));
    assert.throws(() => encode(m), { message: `Converting circular structure to CBOR at ${where}`, path: where }, name);
  }
  const tagged = new Tagged(6, null);
  tagged.value = { set: new Set([tagged]) };
  assert.throws(() => encode(tagged), { path: 'value.value.set.values()[0]' });
});

test("Maps and Tagged the walker goes on with write the bytes C++ writes", () => {
  // A Set's elements are written by C++ alone: the same value inside one
  // must give the same bytes after the Set's tag and head.
  const cases = [
    ['a Map with an object value', new Map([[2, { b: 1, a: [0.5] }], [1, 'x']])],
    ['a Map with keys of every primitive kind', new Map([['z', []], [-1, [1]], [10, {}], [2n ** 64n, [2]], [true, {}], [null, [null]], [undefined, {}], [1.5, [new Uint8Array([7])]]])],
    ['a Map with a Map value', new Map([[3, new Map([[1, { x: 1 }]])]])],
    ['a Map of 40 object values', new Map(Array.from({ length: 40 }, (_, i) => [40 - i, { i }]))],
    ['a Tagged around an object', new Tagged(40000, { k: [1, 'two'] })],
    ['a Tagged around a Map', new Tagged(40001, new Map([[1, {}]]))],
    ['a Tagged around an array of Tagged', new Tagged(6, [new Tagged(7, {}), new Tagged(8, 'x')])],
  ];
  for (const codec of [{ encode, decode }, sorted]) {
    for (const [name, value] of cases) {
      const alone = codec.encode(value);
      const inSet = codec.encode(new Set([value]));
      assert.deepEqual(Buffer.from(inSet.subarray(4)).toString('hex'), Buffer.from(alone).toString('hex'), name);
      assert.deepStrictEqual(codec.decode(alone), value, name);
    }
  }
});

test('encode() keeps its messages and gains the path', () => {
  assert.throws(() => cbor.encode({ items: [{ id: 1 }, { id: 2n }] }), {
    name: 'TypeError',
    message: 'Argument types include Strings, Numbers, Booleans, Arrays, Objects, Nulls, Undefineds',
    path: 'value.items[1].id',
  });
  const self = {};
  self['x y'] = self;
  assert.throws(() => cbor.encode(self), {
    message: 'Converting circular structure to CBOR',
    path: 'value["x y"]',
  });
});

test('the walk stops at the first refused value', () => {
  let read = false;
  const value = new Map([
    ['a', Symbol()],
    ['b', { get c() { read = true; return 1; } }],
  ]);
  assert.throws(() => encode(value), TypeError);
  assert.equal(read, false);
});

test('an exception met inside a Map, a Set or a Tagged reaches the caller, whatever the keys', () => {
  const boom = new Error('boom');
  const throwing = () => ({ get a() { throw boom; } });
  const values = [
    ['a Map value under an integer key', () => new Map([[1, throwing()]])],
    ['a Map value under a float key', () => new Map([[1.5, throwing()]])],
    ['a Map value under a text key', () => new Map([['x', throwing()]])],
    ['a Map value under a bigint key', () => new Map([[2n ** 70n, throwing()]])],
    ['a Map value under a boolean key', () => new Map([[true, throwing()]])],
    ['a Map value under an object key', () => new Map([[{ k: 1 }, throwing()]])],
    ['a Map key', () => new Map([[throwing(), 1]])],
    ['a Map value in an array, the walk going on after it', () => [new Map([[7, [throwing()]]]), { after: [1] }]],
    ['a proxy trap in a Map value', () => new Map([[2, new Proxy({}, { ownKeys() { throw boom; } })]])],
    ['a Set element', () => new Set([1, throwing()])],
    ['a Tagged value', () => new Tagged(40000, [throwing()])],
  ];
  for (const codec of [{ encode }, sorted]) {
    for (const [name, make] of values) {
      assert.throws(() => codec.encode(make()), (e) => e === boom, name);
      // The next call starts afresh.
      assert.equal(hex(new Map([[1, { a: [2] }]]), codec), 'a101a1616181' + '02', name);
    }
  }
});

test('getters that encode while a Map, a Set or a Tagged is written', () => {
  const inner = () => decode(encode({ n: [1, 'x', new Map([[2, 3]])] }));
  const expected = { n: [1, 'x', new Map([[2, 3]])] };
  const tagged = new Tagged(40, null);
  Object.defineProperty(tagged, 'value', { get: inner, enumerable: true });
  const value = {
    before: 'b',
    m: new Map([['k', { get g() { return inner(); } }], [{ get key() { return inner(); } }, 1]]),
    s: new Set([{ get g() { return inner(); } }]),
    t: tagged,
    after: [0.5, 'a'],
  };
  for (const codec of [{ encode, decode }, sorted]) {
    const back = codec.decode(codec.encode(value));
    assert.deepStrictEqual(back.m.get('k'), { g: expected });
    assert.deepStrictEqual(back.s, new Set([{ g: expected }]));
    assert.deepStrictEqual(back.t, new Tagged(40, expected));
    assert.deepStrictEqual([back.before, back.after], ['b', [0.5, 'a']]);
  }
});

test('a proxy among the prototypes has its traps run as a for-in loop and reads run them', () => {
  const log = [];
  const trap = (name) => (...args) => (log.push(name), Reflect[name](...args));
  const handler = { ownKeys: trap('ownKeys'), getPrototypeOf: trap('getPrototypeOf'), get: trap('get'), getOwnPropertyDescriptor: trap('getOwnPropertyDescriptor') };
  const value = Object.assign(Object.create(new Proxy({ p: 1 }, handler)), { a: 2 });
  const names = [];
  for (const name in value) names.push(name);
  for (const name of names) value[name];
  const expected = log.splice(0);
  for (const codec of [cbor, { encode }, sorted]) {
    codec.encode(value);
    assert.deepEqual(log.splice(0), expected);
  }
});

test('decode(encode(v)) gives back v', () => {
  const values = [
    0, -0, 1, -1, 24, 2 ** 53 - 1, -(2 ** 53 - 1), 2 ** 53, 1.5, 0.1, 65504, 2 ** -24, NaN, Infinity, -Infinity, 5e-324,
    2n ** 53n, -(2n ** 53n), 2n ** 64n - 1n, -(2n ** 64n), 2n ** 64n, -(2n ** 64n) - 1n, 2n ** 1000n, -(3n ** 700n),
    '', 'a\u0000b', 'mixed \u00e9 \u6c34 \u{1F600}', 'x'.repeat(100_000),
    new Uint8Array([1, 2, 3]), new Uint8Array(0), new Uint8Array(70_000).fill(7),
    new Uint16Array([1, 65535]), new Int32Array([-1, 2 ** 31 - 1]), new Float32Array([1.5, NaN]), new Float64Array([0.1, -0]),
    new BigInt64Array([-(2n ** 63n)]), new BigUint64Array([2n ** 64n - 1n]), new Int8Array([-128]), new Int16Array([-1]),
    new Uint32Array([4294967295]), new Uint8ClampedArray([255]),
    [], [1, [2, [3]]], {}, { a: 1, b: { c: [null, undefined, true] } }, JSON.parse('{"__proto__": [1]}'),
    new Map([[1, 'one'], [-1, 'minus one'], [new Uint8Array([1]), 'bytes'], [2n ** 64n, 'big'], [true, null]]),
    new Map([[[1, 2], 'array key'], [new Map([[1, 2]]), 'map key']]),
    new Set([1, 'a', [2]]), new Set(),
    new Date(0), new Date(1363896240500), new Date(-62198755200000), new Date(8.64e15), new Date(-8.64e15),
    new URL('http://example.com/a?b#c'), new Tagged(32, 'not a URL'), new Tagged(32, 'http://x'),
    new Tagged(2n ** 64n - 1n, [new Tagged(100, {})]), new Tagged(24, new Uint8Array([1])),
    new Simple(0), new Simple(19), new Simple(32), new Simple(255),
    { list: Array.from({ length: 300 }, (_, i) => ({ id: i, at: new Date(i * 1000), raw: new Uint8Array([i & 255]) })) },
    // Numbers in bulk: half floats, and an integer the codec gives as a bigint.
    Array.from({ length: 100 }, (_, i) => [i + 0.5, -i]),
    [...Array.from({ length: 100 }, (_, i) => i * 1.5), 2n ** 60n],
  ];
  for (const value of values) {
    assert.deepStrictEqual(decode(encode(value)), value);
    assert.deepStrictEqual(sorted.decode(sorted.encode(value)), value);
  }
  const invalid = decode(encode(new Date(NaN)));
  assert.ok(invalid instanceof Date && Number.isNaN(invalid.getTime()));
  // Every millisecond a Date can hold comes back, however it was written.
  for (let i = 0; i < 2000; i++) {
    const ms = Math.round((Math.random() * 2 - 1) * (i % 2 ? 8.64e15 : 1e13));
    assert.equal(decode(encode(new Date(ms))).getTime(), ms, `Date ${ms}`);
  }
});

test('what the data model cannot carry comes back in its nearest form', () => {
  assert.deepStrictEqual(decode(encode(5n)), 5);
  assert.deepStrictEqual(decode(encode(Buffer.from([1]))), new Uint8Array([1]));
  assert.deepStrictEqual(decode(encode(new Map([['a', 1]]))), { a: 1 });
  assert.deepStrictEqual(decode(encode(new DataView(new ArrayBuffer(2)))), new Uint8Array(2));
  assert.deepStrictEqual(decode(encode(new Uint8Array([1]).buffer)), new Uint8Array([1]));
  assert.deepStrictEqual(decode(encode([, 1])), [undefined, 1]);
  assert.deepStrictEqual(decode(encode(Object(1))), 1);
});

test('deterministic: keys sorted by their encodings, whatever the insertion order', () => {
  assert.equal(hex({ b: 1, a: 2, aa: 3, '': 4 }, sorted), 'a4' + '6004' + '616102' + '616201' + '62616103');
  // 10 < 100 < -1 < "a": shorter heads first within a major type
  assert.equal(hex(new Map([['a', 4], [-1, 2], [100, 1], [10, 3]]), sorted), 'a4' + '0a03' + '186401' + '2002' + '616104');
  const a = { z: { y: 1, x: [{ q: 1, p: 2 }] }, m: new Map([[2, 'b'], [1, 'a']]) };
  const b = { m: new Map([[1, 'a'], [2, 'b']]), z: { x: [{ p: 2, q: 1 }], y: 1 } };
  assert.equal(hex(a, sorted), hex(b, sorted));
  assert.equal(hex(a, sorted), 'a2' + '616d' + 'a2' + '016161' + '026162' + '617a' + 'a2' + '6178' + '81a2' + '617002' + '617101' + '617901');
  // Keys that are maps are sorted by the bytes they have once their own keys
  // are in order: {b: 0, a: 1} sorts as {a: 1, b: 0}, before {a: 2, b: 0}.
  const keyed = new Map([[{ a: 2, b: 0 }, 'y'], [{ b: 0, a: 1 }, 'x']]);
  assert.equal(hex(keyed, sorted), 'a2' + 'a2616101616200' + '6178' + 'a2616102616200' + '6179');
  // Sorted maps nested in the values of sorted maps, many levels down.
  let deep = 'x';
  let expected = '6178';
  for (let i = 0; i < 50; i++) {
    deep = { b: deep, a: i };
    expected = 'a2' + '6161' + hex(i) + '6162' + expected;
  }
  assert.equal(hex(deep, sorted), expected);
  // Without the option, insertion order.
  assert.equal(hex({ b: 1, a: 2 }), 'a2616201616102');
});

test('deterministic: Set elements sorted by their encodings, whatever the insertion order', () => {
  const compact = (h) => h.replace(/\s+/g, '');
  assert.equal(hex(new Set([2, 'a', 1, -1]), sorted), compact('d90102 84 01 02 20 6161'));
  // Elements are compared once their own maps are in order.
  const a = new Set([{ b: 1, a: 2 }, new Set([3, 1]), [{ d: 0, c: 0 }]]);
  const b = new Set([[{ c: 0, d: 0 }], new Set([1, 3]), { a: 2, b: 1 }]);
  assert.equal(hex(a, sorted), hex(b, sorted));
  assert.equal(hex(a, sorted), compact('d90102 83 81a2616300616400 a2616102616201 d90102820103'));
  // Two elements of one encoding are refused, sorted or not.
  for (const codec of [sorted, { encode }]) {
    assert.throws(() => codec.encode({ s: new Set([{}, {}]) }), { message: 'Two elements of the set at value.s have the same encoding' });
  }
  assert.equal(hex(new Set([2, 1])), compact('d90102 82 02 01'));
});

test('useMaps: every map decodes as a Map', () => {
  const { decode: decodeMaps } = createCodec({ useMaps: true });
  assert.deepStrictEqual(decodeMaps(bytes('a2616101616280')), new Map([['a', 1], ['b', []]]));
  assert.deepStrictEqual(decodeMaps(bytes('a0')), new Map());
  assert.deepStrictEqual(decodeMaps(bytes('a1 6161 a1 6162 01')), new Map([['a', new Map([['b', 1]])]]));
  assert.deepStrictEqual(decodeMaps(encode(new Map([['x', 1]]))), new Map([['x', 1]]));
});

test('options are checked when the codec is made', () => {
  const bad = [
    [null, /must be an object/],
    [1, /must be an object/],
    [{ sort: true }, /Unknown createCodec option "sort"/],
    [{ deterministic: 1 }, /"deterministic" must be a boolean/],
    [{ useMaps: 'yes' }, /"useMaps" must be a boolean/],
  ];
  for (const [options, message] of bad) {
    assert.throws(() => createCodec(options), { name: 'TypeError', message });
  }
  let reads = 0;
  const options = { get deterministic() { reads++; return true; } };
  const codec = createCodec(options);
  codec.encode({ b: 1, a: 2 });
  codec.encode({});
  assert.equal(reads, 1);
  assert.deepEqual(Object.keys(createCodec({ deterministic: false, useMaps: undefined })), [
    'encode', 'decode', 'decodeSequence', 'decodeFirst', 'encodeSequence', 'decoder', 'decodeStream',
  ]);
});

test('the codec functions work detached and as callbacks', () => {
  const out = encode({ a: 1 });
  assert.ok(out instanceof Uint8Array);
  assert.equal(Buffer.from(out).toString('hex'), 'a1616101');
  assert.deepStrictEqual([encode(1), encode('a')].map(decode), [1, 'a']);
  assert.deepStrictEqual([encode(1)].map(decodeSequence), [[1]]);
  assert.deepStrictEqual([1, 2].map(encode).map((b) => Buffer.from(b).toString('hex')), ['01', '02']);
  assert.throws(() => encode(), { name: 'TypeError', message: 'Missing argument: the value to encode' });
  assert.throws(() => decode(), { name: 'TypeError', message: 'Missing argument: the CBOR bytes to decode' });
  assert.throws(() => decodeSequence(), { name: 'TypeError', message: 'Missing argument: the CBOR bytes to decode' });
  assert.throws(() => decode('01'), { name: 'TypeError', message: /Argument must be an ArrayBuffer/ });
  assert.throws(() => decode(new Uint8Array(new SharedArrayBuffer(1))), { message: /Argument must be an ArrayBuffer/ });
  assert.throws(() => new encode(1), TypeError);
  assert.equal(encode.name, 'encode');
  assert.equal(decodeSequence.name, 'decodeSequence');
});

test('results keep their bytes, however many calls follow', () => {
  // Small results share 8 KiB buffers that later calls never write into
  // (where the engine lets nobody detach them), or have buffers of their
  // own; a large one has its buffer to itself.
  const values = Array.from({ length: 30_000 }, (_, i) => (i % 3 ? [i, `v${i}`] : { i }));
  const results = values.map((v) => encode(v));
  const large = encode('x'.repeat(5000));
  assert.deepStrictEqual(results.map((r) => decode(r)), values);
  const sharing = new Map();
  for (const r of results) {
    assert.ok(r.byteOffset + r.length <= r.buffer.byteLength);
    assert.ok(r.buffer.byteLength <= 8192);
    if (!sharing.has(r.buffer)) sharing.set(r.buffer, []);
    sharing.get(r.buffer).push([r.byteOffset, r.byteOffset + r.length]);
  }
  for (const spans of sharing.values()) {
    spans.sort((a, b) => a[0] - b[0]);
    for (let i = 1; i < spans.length; i++) assert.ok(spans[i - 1][1] <= spans[i][0], 'each result has bytes of its own');
  }
  // Shared buffers hold many results each; else each has its own.
  assert.ok(sharing.size < results.length / 50 || sharing.size === results.length, `${sharing.size} buffers`);
  assert.equal(large.byteOffset, 0);
  assert.equal(large.buffer.byteLength, large.length);
  assert.equal(decode(large), 'x'.repeat(5000));
});

test('Tagged and Simple check what they are given', () => {
  assert.deepEqual({ ...new Tagged(1, 'x') }, { tag: 1, value: 'x' });
  assert.deepEqual({ ...new Simple(16) }, { value: 16 });
  const invalid = [
    [() => new Tagged(-1, 0), RangeError],
    [() => new Tagged(1.5, 0), RangeError],
    [() => new Tagged(2 ** 64, 0), RangeError],
    [() => new Tagged(2n ** 64n, 0), RangeError],
    [() => new Tagged('1', 0), TypeError],
    [() => new Simple(20), RangeError],
    [() => new Simple(31), RangeError],
    [() => new Simple(256), RangeError],
    [() => new Simple(1n), TypeError],
    [() => Tagged(1, 0), TypeError],
    [() => Simple(1), TypeError],
  ];
  for (const [make, type] of invalid) assert.throws(make, type, make.toString());
  // Subclasses are still tags.
  class Uri extends Tagged {
    constructor(text) {
      super(32, text);
    }
  }
  assert.equal(hex(new Uri('a')), 'd8206161');
});

test('no setter, index setter, proxy or patched method on a prototype runs, in either direction', () => {
  // Strings, not arrays: an index setter on Array.prototype would swallow a
  // push onto an empty array.
  let calls = '';
  let recording = false;
  const note = (what) => {
    if (recording) calls += what + '; ';
  };
  const during = (call) => {
    recording = true;
    try {
      return call();
    } finally {
      recording = false;
    }
  };
  const saved = {
    arrayPrototype: Object.getPrototypeOf(Array.prototype),
    mapSet: Map.prototype.set,
    setAdd: Set.prototype.add,
  };
  const accessors = [
    [Array.prototype, '0'],
    [Object.prototype, 'a'],
    [Object.prototype, 'tag'],
  ];
  for (const [target, key] of accessors) {
    Object.defineProperty(target, key, { set: () => note(`set ${key}`), configurable: true });
  }
  const trap = (name) => (target, key, ...rest) => (note(`${name} ${String(key)}`), Reflect[name](target, key, ...rest));
  Object.setPrototypeOf(
    Array.prototype,
    new Proxy(Object.prototype, {
      get: trap('get'),
      set: trap('set'),
      has: trap('has'),
      defineProperty: trap('defineProperty'),
      getOwnPropertyDescriptor: trap('getOwnPropertyDescriptor'),
    }),
  );
  Map.prototype.set = function (...args) {
    note('Map.prototype.set');
    return saved.mapSet.apply(this, args);
  };
  Set.prototype.add = function (...args) {
    note('Set.prototype.add');
    return saved.setAdd.apply(this, args);
  };
  // Long arrays too: read in runs on the way out, built in one call on the way in.
  const plain = [
    { a: 1 },
    [{ a: [2] }],
    [[0, 'x']],
    Array.from({ length: 40 }, (_, i) => (i % 3 ? i / 2 : { a: i })),
    Array.from({ length: 50 }, (_, i) => [i, i / 4, []]),
  ];
  const rich = [...plain, new Map([[1, { a: 3 }]]), new Set([[4]]), new Tagged(40, [{ a: 4 }]), new Simple(1)];
  const codecs = { cbor, codec: createCodec(), sorted, useMaps: createCodec({ useMaps: true }) };
  const results = {};
  try {
    for (const name of Object.keys(codecs)) {
      const value = name === 'cbor' || name === 'useMaps' ? plain : rich;
      results[name] = during(() => codecs[name].decode(during(() => codecs[name].encode(value))));
    }
  } finally {
    Object.setPrototypeOf(Array.prototype, saved.arrayPrototype);
    Map.prototype.set = saved.mapSet;
    Set.prototype.add = saved.setAdd;
    for (const [target, key] of accessors) delete target[key];
  }
  assert.equal(calls, '');
  assert.deepStrictEqual(results.cbor, plain);
  assert.deepStrictEqual(results.codec, rich);
  assert.deepStrictEqual(results.sorted, rich);
  assert.deepStrictEqual(results.useMaps[0], new Map([['a', 1]]));
});

test('the codec works in worker threads', async () => {
  const script = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { createCodec, Tagged } = require(workerData.index);
    const { encode, decode } = createCodec({ deterministic: true });
    const value = { n: workerData.n, at: new Date(5000), t: new Tagged(99, 1n), m: new Map([[2, 1], [1, 2]]) };
    const back = decode(encode(value));
    parentPort.postMessage([Buffer.from(encode(value)).toString('hex'), back.t instanceof Tagged, back.m.get(2)]);
  `;
  const index = path.join(__dirname, '..');
  const results = await Promise.all(
    [1, 2].map(
      (n) =>
        new Promise((resolve, reject) => {
          const w = new Worker(script, { eval: true, workerData: { index, n } });
          w.once('message', resolve);
          w.once('error', reject);
        }),
    ),
  );
  assert.deepEqual(
    results.map(([h]) => h),
    [1, 2].map((n) => 'a4' + '616d' + 'a2' + '0102' + '0201' + '616e0' + n + '6174' + 'd86301' + '626174' + 'c105'),
  );
  assert.deepEqual(results.map(([, tagged, m]) => [tagged, m]), [[true, 1], [true, 1]]);
});

// Views small enough to live on the engine's heap are read from a copy, with
// their buffer left where it is; larger ones and views of a buffer of their
// own are read in place: the same values and refusals either way.
test('codec decode reads views on the engine\'s heap as it reads any other', () => {
  const { encode: codecEncode, decode: codecDecode } = createCodec();
  const hooked = createCodec({ tags: { 1: (t) => ({ at: t }) } });
  const item = (n) => codecEncode(['x'.repeat(Math.max(0, n - 3))]); // n bytes long from n = 3
  const rows = [
    ['one byte, on the heap', () => Uint8Array.of(0x18, 100).subarray(0, 2).slice(), 100],
    ['a pair of doubles, on the heap', () => new Uint8Array(codecEncode([1.5, 2.5])), [1.5, 2.5]],
    ['64 bytes, the heap\'s largest view', () => new Uint8Array(item(64)), ['x'.repeat(61)]],
    ['65 bytes, off the heap', () => new Uint8Array(item(65)), ['x'.repeat(62)]],
    ['an Int16Array, on the heap', () => new Int16Array(new Uint8Array([0x81, 1]).buffer.slice(0)), [1]],
    ['a DataView of its own buffer', () => new DataView(Uint8Array.of(0x82, 1, 2).buffer), [1, 2]],
    ['a tag hook\'s item, on the heap', () => Uint8Array.of(0xc1, 0x07), { at: 7 }],
  ];
  for (const [row, make, expected] of rows) {
    const read = row.startsWith('a tag hook') ? hooked.decode : codecDecode;
    const view = make();
    const before = Buffer.from(view.buffer, view.byteOffset, view.byteLength).toString('hex');
    assert.deepStrictEqual(read(view), expected, row);
    assert.equal(Buffer.from(view.buffer, view.byteOffset, view.byteLength).toString('hex'), before, `${row}: input changed`);
  }
  // Trailing data and a cut-short item are refused at the same offsets.
  for (const [row, bytes, offset] of [['trailing data', [0x01, 0x02], 1], ['cut short', [0x82, 0x01], 0]]) {
    assert.throws(() => codecDecode(Uint8Array.from(bytes)), (err) => err instanceof TypeError && err.offset === offset, row);
  }
});
