'use strict';
// Decode reads what it can straight from the bytes and hands every other item
// back to tinycbor's path, which then steps on from where that item ends.
// Each item of the table below is one the direct reader hands back, put at
// every place a container has: the value must be the one tinycbor's path
// alone gives (tinycborOnly), and a refusal must name the same byte.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { decode, createCodec, Simple } = require('..');

const binding = require(
  process.env.CBOR_NATIVE_BINARY
    ? path.resolve(process.env.CBOR_NATIVE_BINARY)
    : path.join(__dirname, '..', 'build', 'Release', 'CBOR.node'),
);
const codec = createCodec();
const asMaps = createCodec({ useMaps: true });
const hex = (s) => Buffer.from(s.replace(/\s+/g, ''), 'hex');

// Items the direct reader does not take. `value` is what decode() gives,
// `codec` what the codec gives (when it differs); a refusal is
// { reason, at }, `at` counted from the item's first byte, and `reason` a
// function of the bytes left after the item's head when it names them.
const ITEMS = [
  { name: 'indefinite text', hex: '7f 6161 6162 ff', value: 'ab' },
  { name: 'indefinite array', hex: '9f 01 02 ff', value: [1, 2] },
  { name: 'indefinite map', hex: 'bf 6161 01 ff', value: { a: 1 } },
  { name: 'tag 1', hex: 'c1 1a514b67b0', value: { reason: 'tags are not supported', at: 0 }, codec: new Date(1363896240000) },
  { name: 'byte string', hex: '42 0102', value: { reason: 'byte strings are not supported', at: 0 }, codec: new Uint8Array([1, 2]) },
  { name: 'half float', hex: 'f9 3e00', value: { reason: 'half-precision floats are not supported', at: 0 }, codec: 1.5 },
  { name: 'simple value 16', hex: 'f0', value: { reason: 'simple value 16 is not supported', at: 0 }, codec: new Simple(16) },
  { name: 'integer beyond 2^53', hex: '1b 0020000000000001', value: 2 ** 53, codec: 2n ** 53n + 1n },
  { name: 'tag around an array', hex: 'd9 0102 82 01 02', value: { reason: 'tags are not supported', at: 0 }, codec: new Set([1, 2]) },
  {
    name: 'map with a key that is not text',
    hex: 'a2 6161 01 02 03',
    value: { reason: 'map key is not a text string', at: 4 },
    codec: new Map([['a', 1], [2, 3]]),
  },
  { name: 'text that is not UTF-8', hex: '62 c328', value: '\ufffd(', codec: { reason: 'text string is not valid UTF-8', at: 0 } },
  {
    name: 'a key that is not UTF-8',
    hex: 'a1 62c328 01',
    value: { '\ufffd(': 1 },
    codec: { reason: 'text string is not valid UTF-8', at: 1 },
  },
  {
    name: 'a key that is not UTF-8, then a bad head',
    hex: 'a1 62c328 1c',
    value: { reason: 'unexpected additional information 28', at: 4 },
  },
  // Refused by tinycbor itself: the direct reader never judges them.
  { name: 'reserved additional information', hex: '1c', value: { reason: 'unexpected additional information 28', at: 0 } },
  { name: 'break where an item belongs', hex: 'ff', value: { reason: 'unexpected break', at: 0 } },
  {
    name: 'array longer than the input',
    hex: '9a 7fffffff 01',
    value: { reason: (left) => `array of 2147483647 items does not fit in the remaining ${left} bytes`, at: 0 },
  },
];

// Where the item goes: [name, hex before, hex after, value around it]. The
// containers are definite unless said, so the direct reader reads them.
const PLACES = [
  ['alone', '', '', (v) => v],
  ['first of an array', '83', '02 03', (v) => [v, 2, 3]],
  ['amid an array', '83 01', '03', (v) => [1, v, 3]],
  ['last of an array', '83 01 02', '', (v) => [1, 2, v]],
  ['last of an array, more after it', '82 82 01', '03', (v) => [[1, v], 3]],
  ['last of the last array', '82 01 82 01', '', (v) => [1, [1, v]]],
  ['first value of a map', 'a2 6161', '6162 02', (v) => ({ a: v, b: 2 })],
  ['last value of a map', 'a2 6161 01 6162', '', (v) => ({ a: 1, b: v })],
  ['last value of a map in an array', '82 a1 6161', '03', (v) => [{ a: v }, 3]],
  ['last of an array in an indefinite array', '9f 82 01', '03 ff', (v) => [[1, v], 3]],
  ['last of an array in an indefinite map', 'bf 6161 82 01', '6162 03 ff', (v) => ({ a: [1, v], b: 3 })],
  ['amid 70 numbers', '98 46' + '01'.repeat(35), '01'.repeat(34), (v) => [...Array(35).fill(1), v, ...Array(34).fill(1)]],
  // What the item's own refusal and a bad head after it come to depends on
  // which tinycbor meets first: only the comparison says.
  ['before a bad head', '83', '1c 00', null],
  ['before a bad head, in a map', 'a2 6161', '1c 00', null],
  ['last of 70 numbers in arrays', '82 98 45' + 'fa3f800000'.repeat(68), '01', (v) => [[...Array(68).fill(1), v], 1]],
];

function expected(item, read, wrap, bytes, at) {
  const own = read !== decode && 'codec' in item ? item.codec : item.value;
  if (own === null || typeof own !== 'object' || !('reason' in own) || !('at' in own)) return { value: wrap(own) };
  const headEnd = at + hex(item.hex).length - (item.name === 'array longer than the input' ? 1 : 0);
  const reason = typeof own.reason === 'function' ? own.reason(bytes.length - headEnd) : own.reason;
  return { refused: reason, offset: at + own.at };
}

function outcome(read, bytes) {
  try {
    return { value: read(bytes) };
  } catch (err) {
    if (!(err instanceof TypeError) || err.offset === undefined) throw err;
    return { refused: err.reason, offset: err.offset };
  }
}

test('every item the direct reader hands back reads as tinycbor reads it, wherever it stands', () => {
  for (const item of ITEMS) {
    for (const [place, before, after, wrap] of PLACES) {
      const bytes = hex(before + item.hex + after);
      for (const [name, read] of [['decode', decode], ['codec', codec.decode]]) {
        const label = `${item.name}, ${place}, ${name}: ${bytes.toString('hex')}`;
        const got = outcome(read, bytes);
        assert.deepStrictEqual(got, binding.tinycborOnly(() => outcome(read, bytes)), `${label}: not as tinycbor's path`);
        if (wrap) assert.deepStrictEqual(got, expected(item, read, wrap, bytes, hex(before).length), label);
      }
    }
  }
});

test('maps that turn into Maps part way, and maps read as Maps, step on past their end', () => {
  const cases = [
    // [name, hex, what the codec gives]
    ['a key that is not text, first', 'a2 01 02 6161 03', new Map([[1, 2], ['a', 3]])],
    ['a key that is not text, last', 'a2 6161 01 f5 02', new Map([['a', 1], [true, 2]])],
    ['an array as the last key, then more', '82 a2 6161 01 8101 02 03', [new Map([['a', 1], [[1], 2]]), 3]],
    ['in the last place of an indefinite map', 'bf 6161 a1 01 02 ff', { a: new Map([[1, 2]]) }],
    ['a repeated key, then a key that is not text', 'a3 6161 01 6161 02 00 03', new Map([['a', 1], [0, 3]])],
  ];
  for (const [name, h, want] of cases) {
    const bytes = hex(h);
    assert.deepStrictEqual(codec.decode(bytes), want, name);
    assert.deepStrictEqual(binding.tinycborOnly(() => codec.decode(bytes)), want, name);
    const maps = asMaps.decode(bytes);
    assert.deepStrictEqual(maps, binding.tinycborOnly(() => asMaps.decode(bytes)), name);
  }
});

// The codec's integers at the bounds where a number becomes a bigint, which
// the direct reader makes itself: alone, in arrays beside numbers, and as
// a Map's keys and values.
test('integers beyond 2^53 read as bigints on both paths, at every bound', () => {
  const BOUNDS = [
    ['the largest safe integer, a number', 2 ** 53 - 1],
    ['2^53, the first bigint', 2n ** 53n],
    ['the smallest safe integer, a number', -(2 ** 53 - 1)],
    ['-2^53, the first negative bigint', -(2n ** 53n)],
    ['2^63 - 1, the largest int64', 2n ** 63n - 1n],
    ['2^63', 2n ** 63n],
    ['-2^63, the smallest int64', -(2n ** 63n)],
    ['-2^63 - 1, two words wide', -(2n ** 63n) - 1n],
    ['2^64 - 1, the largest head', 2n ** 64n - 1n],
    ['-2^64, the smallest head', -(2n ** 64n)],
  ];
  for (const [name, n] of BOUNDS) {
    for (const value of [n, [1, n, 2.5, n], new Map([[n, n], [1, [n]]])]) {
      const bytes = codec.encode(value);
      const direct = codec.decode(bytes);
      assert.deepStrictEqual(direct, value, name);
      assert.deepStrictEqual(binding.tinycborOnly(() => codec.decode(bytes)), direct, name);
    }
  }
});
