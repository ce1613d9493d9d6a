'use strict';
// Strict decoding: maxDepth, rejectDuplicateKeys, rejectIndefinite and
// requireDeterministic, each refusal with its reason and the offending
// item's offset.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createCodec, Tagged } = require('..');

const bytes = (hex) => Buffer.from(hex.replace(/\s+/g, ''), 'hex');
const lenient = createCodec();

// Each row: [name, input, offset, reason]; offset null when it decodes.
function check(codec, rows) {
  for (const [name, input, offset, reason] of rows) {
    if (offset === null) {
      assert.deepStrictEqual(codec.decode(bytes(input)), lenient.decode(bytes(input)), name);
      continue;
    }
    assert.throws(() => codec.decode(bytes(input)), (e) => {
      assert.ok(e instanceof TypeError, name);
      assert.equal(e.reason, reason, name);
      assert.equal(e.offset, offset, name);
      assert.equal(e.message, `Invalid CBOR at byte ${offset}: ${reason}`, name);
      return true;
    });
  }
}

const nested = (levels, open, leaf = '00') => open.repeat(levels) + leaf;

test('maxDepth bounds arrays, maps and tags alike', () => {
  const three = createCodec({ maxDepth: 3 });
  const deeper = 'nested deeper than 3 levels';
  check(three, [
    ['3 arrays', nested(3, '81'), null, ''],
    ['4 arrays', nested(4, '81'), 3, deeper],
    ['4 maps', nested(4, 'a10f'), 6, deeper],
    ['tags count', '81 d864 81 c6 00', 4, deeper],
    ['a tag of its own', '818181 d864 00', 3, deeper],
    ['in a sequence of numbers', '81 81 81 98 40' + '01'.repeat(64), 3, deeper],
    ['a text key', '81 a1 6161 81 81 00', 5, deeper],
  ]);
  check(createCodec({ maxDepth: 1 }), [
    ['one level', '8101', null, ''],
    ['two', '818101', 1, 'nested deeper than 1 levels'],
  ]);
  check(createCodec({ maxDepth: 1000 }), [
    ['1000', nested(1000, '81'), null, ''],
    ['1001', nested(1001, '81'), 1000, 'nested deeper than 1000 levels'],
  ]);
  // decodeSequence too.
  assert.throws(() => three.decodeSequence(bytes('00 81818181 00')), { offset: 4, reason: deeper });
});

test('rejectDuplicateKeys: refused at the repeated key, in objects and Maps', () => {
  const repeated = 'map key repeats an earlier key';
  const rows = [
    ['text keys', 'a3 6161 01 6162 02 6161 03', 7, repeated],
    ['integer keys', 'a2 01 00 01 00', 3, repeated],
    ['1 and 1.0 decode to one key', 'a2 01 00 f93c00 00', 3, repeated],
    ['1 and 1n do not', 'a2 01 00 c24101 00', null, ''],
    ['array keys by their bytes', 'a2 8101 00 8101 00', 4, repeated],
    ['arrays of other bytes', 'a2 8101 00 81f93c00 00', null, ''],
    ['a text key after the switch to a Map', 'a3 6161 01 02 03 6161 05', 6, repeated],
    ['nested', '81 a1 6178 a2 00 00 00 00', 7, repeated],
    ['distinct keys', 'a3 6161 01 6162 02 00 03', null, ''],
    ['tag 259', 'd90103 a2 6161 01 6161 02', 7, repeated],
  ];
  check(createCodec({ rejectDuplicateKeys: true }), [
    ...rows,
    // An object's repeated key is met before its value is read; a Map's
    // keys are compared once the map is read.
    ['a repeated key before a bad value', 'a2 6161 01 6161 62c328', 4, repeated],
  ]);
  check(createCodec({ rejectDuplicateKeys: true, useMaps: true }), rows);
  // Without it, the first value is kept.
  assert.deepStrictEqual(lenient.decode(bytes('a2 6161 01 6161 02')), { a: 1 });
});

test('rejectDuplicateKeys: two keys are one when they are the same data item, however each is written', () => {
  const repeated = 'map key repeats an earlier key';
  const rows = [
    // [name, input, offset of the repeat, or null: two keys]
    ["h'01' in chunks and whole", 'a2 5f4101ff f5 4101 f4', 6],
    ['[1] with a one-byte and a two-byte length', 'a2 8101 f5 980101 f4', 4],
    ['an empty indefinite map and an empty map', 'a2 bfff 01 a0 02', 4],
    ['[1] with its 1 in a longer head', 'a2 8101 00 811801 00', 4],
    ['[1.5] as a half and as a single', 'a2 81f93e00 01 81fa3fc00000 02', 6],
    ['[NaN] as a half and as a double', 'a2 81f97e00 01 81fb7ff8000000000000 02', 6],
    ['a tag number in a longer head', 'a2 c100 00 d90001 00 00', 4],
    ['a nested map\'s keys in another order', 'a2 a2 0102 0304 00 a2 0304 0102 00', 7],
    ['text chunks in a nested key', 'a2 81 7f 6161 ff 00 81 6161 00', 7],
    ['an indefinite array in a tag', 'a2 d86481 01 00 d8649f01ff 00', 6],
    ['bytes and text of one content', 'a2 4161 00 81 6161 00', null],
    ['[1] and [1.0]', 'a2 8101 00 81f93c00 00', null],
    ['[NaN] with another payload', 'a2 81f97e00 01 81f97e01 02', null],
    ['a map with another value', 'a2 a10102 00 a10103 00', null],
  ];
  for (const options of [{ rejectDuplicateKeys: true }, { rejectDuplicateKeys: true, useMaps: true }]) {
    const codec = createCodec(options);
    for (const [name, input, offset] of rows) {
      if (offset === null) {
        assert.equal(codec.decode(bytes(input)).size, 2, name);
        continue;
      }
      assert.throws(() => codec.decode(bytes(input)), { name: 'TypeError', offset, reason: repeated }, name);
    }
  }
  // Without it, the first key and its value are kept, as for equal bytes.
  for (const [name, input, offset] of rows) {
    const map = lenient.decode(bytes(input));
    assert.equal(map.size, offset === null ? 2 : 1, name);
    assert.deepStrictEqual([...map.values()][0], lenient.decodeSequence(bytes(input).subarray(1))[1], name);
  }
});

test('a Set with a repeated element: dropped, or refused under rejectDuplicateKeys', () => {
  const reason = 'set element repeats an earlier element';
  const rows = [
    // [name, input, offset of the repeat or null, the Set without the option]
    ['1 twice (d90102820101)', 'd90102 82 01 01', 5, new Set([1])],
    ['1 and 1.0', 'd90102 82 01 f93c00', 5, new Set([1])],
    ['"a" in chunks and whole', 'd90102 82 7f6161ff 6161', 8, new Set(['a'])],
    ['two empty arrays', 'd90102 83 80 02 80', 6, new Set([[], 2])],
    ['an array definite and indefinite', 'd90102 82 8101 9f01ff', 6, new Set([[1]])],
    ['two byte strings, one in chunks', 'd90102 82 5f4101ff 4101', 8, new Set([new Uint8Array([1])])],
    ['in a map\'s value', 'a1 6161 d90102 82 01 01', 8, { a: new Set([1]) }],
    ['1 and 1n are two', 'd90102 82 01 c24101', null, new Set([1, 1n])],
    ['[1] and [1.0] are two', 'd90102 82 8101 81f93c00', null, new Set([[1], [1]])],
    ['empty', 'd90102 80', null, new Set()],
  ];
  const codec = createCodec({ rejectDuplicateKeys: true });
  for (const [name, input, offset, dropped] of rows) {
    assert.deepStrictEqual(lenient.decode(bytes(input)), dropped, name);
    if (offset === null) {
      assert.deepStrictEqual(codec.decode(bytes(input)), dropped, name);
    } else {
      assert.throws(() => codec.decode(bytes(input)), { name: 'TypeError', offset, reason }, name);
    }
  }
  // requireDeterministic implies it.
  assert.throws(() => createCodec({ requireDeterministic: true }).decode(bytes('d90102820101')), { offset: 5, reason });
});

test('rejectIndefinite: strings, arrays and maps of indefinite length', () => {
  const codec = createCodec({ rejectIndefinite: true });
  check(codec, [
    ['byte string', '5f 4101 ff', 0, 'byte string of indefinite length is not allowed'],
    ['text string', '82 00 7f 6161 ff', 2, 'text string of indefinite length is not allowed'],
    ['array', '9f ff', 0, 'array of indefinite length is not allowed'],
    ['map', 'a1 6161 bf ff', 3, 'map of indefinite length is not allowed'],
    ['a map key', 'a1 7f 6161 ff 00', 1, 'text string of indefinite length is not allowed'],
    ['tag content', 'c0 7f ff', 1, 'text string of indefinite length is not allowed'],
    ['definite', '82 4101 a1 6161 80', null, ''],
    ['non-shortest heads still pass', '1817', null, ''],
  ]);
});

test('requireDeterministic: shortest heads and floats, no indefinite lengths, keys in order', () => {
  const codec = createCodec({ requireDeterministic: true });
  const integer = 'integer is not in its shortest form';
  const length = 'length is not in its shortest form';
  const float = 'float is not in its shortest exact form';
  const order = 'map keys are not in bytewise order';
  check(codec, [
    // integers: each width from where the one below it ends
    ['23 in one byte', '1817', 0, integer],
    ['24 in one byte', '1818', null, ''],
    ['255 in two bytes', '1900ff', 0, integer],
    ['256 in two bytes', '190100', null, ''],
    ['65535 in four', '1a0000ffff', 0, integer],
    ['65536 in four', '1a00010000', null, ''],
    ['2^32 - 1 in eight', '1b00000000ffffffff', 0, integer],
    ['2^32 in eight', '1b0000000100000000', null, ''],
    ['-1 in one byte', '3800', 0, integer],
    ['-25 in one byte', '3818', null, ''],
    ['inside an array', '82 00 1800', 2, integer],
    ['inside a run of numbers', '98 40' + '01'.repeat(63) + '1801', 65, integer],
    // lengths and tag numbers
    ['byte string', '5800', 0, length],
    ['text string', '7801 61', 0, length],
    ['array', '9800', 0, length],
    ['map', 'b800', 0, length],
    ['a map key', 'a1 7801 61 00', 1, length],
    ['24 items', '9818' + '00'.repeat(24), null, ''],
    ['tag 5 in one byte', 'd805 00', 0, 'tag number is not in its shortest form'],
    ['tag 24 in one byte', 'd818 40', null, ''],
    ['the content of a built-in tag', 'c1 1800', 1, integer],
    // floats: the narrowest width that holds the value, NaN's payload too
    ['half', 'f93e00', null, ''],
    ['1.5 as a single', 'fa3fc00000', 0, float],
    ['-0 as a double', 'fb8000000000000000', 0, float],
    ['Infinity as a single', 'fa7f800000', 0, float],
    ['NaN as a single', 'fa7fc00000', 0, float],
    ['NaN with a payload a half holds', 'fa7fc02000', 0, float],
    ['NaN with a payload a half does not hold', 'fa7fc00001', null, ''],
    ['100000.5 as a single', 'fa47c35040', null, ''],
    ['100000.5 as a double', 'fb40f86a0800000000', 0, float],
    ['0.1 as a double', 'fb3fb999999999999a', null, ''],
    ['beyond a single\'s range', 'fb7fefffffffffffff', null, ''],
    ['2^-149, the smallest single', 'fb36a0000000000000', 0, float],
    ['an integral float stays a float', 'f93c00', null, ''],
    // no indefinite lengths
    ['indefinite array', '9f ff', 0, 'array of indefinite length is not allowed'],
    ['indefinite text', '7f ff', 0, 'text string of indefinite length is not allowed'],
    // map keys in bytewise order, shorter first
    ['"b" before "a"', 'a2 6162 00 6161 00', 4, order],
    ['"aa" before "b"', 'a2 626161 00 6162 00', 5, order],
    ['"b" before "aa"', 'a2 6162 00 626161 00', null, ''],
    ['10 before 100 before -1 before "a"', 'a4 0a 00 1864 00 20 00 6161 00', null, ''],
    ['-1 before 10', 'a2 20 00 0a 00', 3, order],
    ['an integer after text keys', 'a2 6161 00 01 00', 4, order],
    ['repeated', 'a2 6161 00 6161 00', 4, 'map key repeats an earlier key'],
    ['repeated after the switch', 'a3 01 00 02 00 02 00', 5, 'map key repeats an earlier key'],
    ['1 and 1.0 in order, one value', 'a2 01 00 f93c00 00', 3, 'map key repeats an earlier key'],
    ['nested maps each in order', 'a2 6161 a2 01 00 02 00 6162 a0', null, ''],
    ['a nested map out of order', 'a1 6161 a2 02 00 01 00', 6, order],
  ]);
});

test('requireDeterministic: a bignum only where no integer head holds the value, from its first nonzero byte', () => {
  const zero = 'bignum has a leading zero byte';
  const fits = 'bignum fits in 64 bits';
  check(createCodec({ requireDeterministic: true }), [
    ['1 as a bignum (c24101)', 'c24101', 0, fits],
    ['1 with a leading zero (c2420001)', 'c2420001', 0, zero],
    ['0 as no bytes', 'c240', 0, fits],
    ['2^64 - 1, eight bytes', 'c248ffffffffffffffff', 0, fits],
    ['2^64, nine bytes', 'c249010000000000000000', null, ''],
    ['2^64 with a leading zero', 'c24a00010000000000000000', 0, zero],
    ['-2^64, eight bytes (3bffffffffffffffff)', 'c348ffffffffffffffff', 0, fits],
    ['-2^64 - 1, nine bytes', 'c349010000000000000000', null, ''],
    ['-2^64 - 1 with a leading zero', 'c34a00010000000000000000', 0, zero],
    ['inside an array', '82 01 c24101', 2, fits],
  ]);
  // Without it each of them is the bigint of its value.
  assert.equal(lenient.decode(bytes('c2420001')), 1n);
  assert.equal(createCodec({ rejectDuplicateKeys: true, rejectIndefinite: true }).decode(bytes('c24101')), 1n);
});

test('every output of the deterministic codec passes requireDeterministic', () => {
  const sorted = createCodec({ deterministic: true });
  const strict = createCodec({ requireDeterministic: true });
  const values = [
    0, 23, 24, 255, 256, 65535, 65536, 2 ** 32 - 1, 2 ** 32, 2 ** 53 - 1, -1, -25, -(2 ** 53 - 1), 2n ** 64n - 1n, -(2n ** 64n), 2n ** 64n, -(2n ** 64n) - 1n, 2n ** 72n - 1n,
    1.5, -0, NaN, Infinity, -Infinity, 100000.5, 0.1, 65504, 2 ** -24, 5e-324, Number.MAX_VALUE, 2 ** -149, 2n ** 100n,
    'x'.repeat(23), 'x'.repeat(24), 'x'.repeat(256), new Uint8Array(300), new Float32Array([1.5, NaN]),
    { b: 1, a: 2, aa: 3, '': 4 }, new Map([['a', 4], [-1, 2], [100, 1], [10, 3], [[1], 0], [new Map([[2, 1], [1, 2]]), 5]]),
    new Set([3, 1, 2, { b: 1, a: 2 }]), new Date(1363896240500), new Tagged(1000, { z: [0.5], y: new Date(0) }),
    new URL('http://example.com/'), Array.from({ length: 100 }, (_, i) => [i * 1.5, -i, 2 ** i]),
  ];
  for (const value of values) {
    const out = sorted.encode(value);
    assert.deepStrictEqual(strict.decode(out), sorted.decode(out));
  }
});

test('the strict options hold for decodeFirst and the incremental decoder, wherever the input is cut', () => {
  const rows = [
    // [name, options, input, offset, reason]
    ['maxDepth', { maxDepth: 2 }, '00 818181 00', 3, 'nested deeper than 2 levels'],
    ['rejectDuplicateKeys', { rejectDuplicateKeys: true }, '00 a2 6161 01 6161 02', 5, 'map key repeats an earlier key'],
    ['rejectIndefinite', { rejectIndefinite: true }, '00 9f ff', 1, 'array of indefinite length is not allowed'],
    ['requireDeterministic', { requireDeterministic: true }, '00 82 01 1817', 3, 'integer is not in its shortest form'],
  ];
  for (const [name, options, hex, offset, reason] of rows) {
    const codec = createCodec(options);
    const input = bytes(hex);
    assert.throws(() => codec.decodeFirst(input.subarray(1)), { offset: offset - 1, reason }, name);
    for (let cut = 0; cut <= input.length; cut++) {
      const decoder = codec.decoder();
      assert.throws(
        () => {
          decoder.write(input.subarray(0, cut));
          decoder.write(input.subarray(cut));
          decoder.end();
        },
        { offset, reason },
        `${name}, cut at ${cut}`,
      );
    }
  }
  // The bound holds at once, before the item is whole, a head at a time too.
  const decoder = createCodec({ maxDepth: 2 }).decoder();
  assert.deepStrictEqual([decoder.write(bytes('81')), decoder.write(bytes('81'))], [[], []]);
  assert.throws(() => decoder.write(bytes('81')), { offset: 2, reason: 'nested deeper than 2 levels' });
});
