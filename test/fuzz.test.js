'use strict';
// Seeded random testing. Every run with the same seed makes the same cases:
// a failure names its seed and case, and `FUZZ_SEED=<seed> npm test` replays
// it. Without FUZZ_SEED the seed is fixed, so the suite stays reproducible.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { inspect } = require('node:util');
const cbor = require('..');
const { encode, decode, toText, toJson, diagnose, comment, createCodec, Tagged, Simple } = cbor;

const SEED = fuzzSeed();
const INVALID = 'Invalid ArrayBuffer passed in';
const JSON_KEYS = 'JSON needs text map keys: the CBOR item has a map key that is not a text string';

function fuzzSeed() {
  const given = process.env.FUZZ_SEED;
  if (given === undefined || given === '') return 0x5eed2026;
  const seed = Number(given);
  if (!Number.isSafeInteger(seed)) throw new Error(`FUZZ_SEED must be an integer, not ${given}`);
  return seed >>> 0;
}

// mulberry32: a small, fast generator with a 32-bit state. Each test draws
// from its own stream, so adding cases to one test leaves the others' alone.
function random(salt) {
  let state = (SEED ^ salt) >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n) => Math.floor(next() * n);
  return {
    next,
    int,
    chance: (p) => next() < p,
    pick: (list) => list[int(list.length)],
    // From lo to hi inclusive, spread evenly over the orders of magnitude.
    size: (lo, hi) => lo + Math.floor(Math.exp(next() * Math.log(hi - lo + 1))) - 1,
  };
}

const where = (i, extra = '') => `FUZZ_SEED=${SEED} case ${i}${extra}`;

// ---- random JavaScript values ------------------------------------------

const NUMBERS = [
  0, -0, 1, -1, 0.5, -1.5, NaN, Infinity, -Infinity,
  Number.MAX_VALUE, -Number.MAX_VALUE, Number.MIN_VALUE, -Number.MIN_VALUE,
  2.2250738585072014e-308, // smallest normal
  2 ** 53, 2 ** 53 + 2, -(2 ** 53), 2 ** 63, 2 ** 64, -(2 ** 64), 1e300, 1e-300,
  0.1, 1 / 3, 255, 256, 65535, 65536, 2 ** 32, 3.4028234663852886e38,
];

function number(r) {
  switch (r.int(4)) {
    case 0:
      return r.pick(NUMBERS);
    case 1:
      return r.int(2 ** 31) - 2 ** 30;
    case 2: {
      // Any 64-bit pattern: subnormals, NaNs with payloads, huge and tiny.
      const view = new DataView(new ArrayBuffer(8));
      view.setUint32(0, r.int(2 ** 32));
      view.setUint32(4, r.int(2 ** 32));
      return view.getFloat64(0);
    }
    default:
      return (r.next() - 0.5) * 10 ** (r.int(40) - 20);
  }
}

// One UTF-16 piece of each kind a string can hold.
const CHARACTERS = [
  (r) => String.fromCharCode(0x20 + r.int(0x5f)), // printable ASCII
  (r) => String.fromCharCode(0x20 + r.int(0x5f)),
  (r) => String.fromCharCode(r.int(0x20)), // controls, NUL included
  () => '\u0000',
  (r) => String.fromCharCode(0x80 + r.int(0x80)), // Latin-1
  (r) => String.fromCharCode(0x100 + r.int(0xd700)), // BMP below the surrogates
  (r) => String.fromCharCode(0xe000 + r.int(0x2000)), // BMP above them
  (r) => String.fromCodePoint(0x10000 + r.int(0x100000)), // astral: a surrogate pair
  () => '\u{1F600}',
  (r) => String.fromCharCode(0xd800 + r.int(0x400)), // lone high surrogate
  (r) => String.fromCharCode(0xdc00 + r.int(0x400)), // lone low surrogate
  (r) => r.pick(['\ufffd', '\ufeff', '\uffff', '\u2028']),
];

function string(r, longest = 300) {
  const length = r.chance(0.005) ? r.size(1000, 70_000) : r.size(0, longest);
  if (length > 1000) {
    // Long strings are repeats, cheap to build and compare.
    const unit = Array.from({ length: 1 + r.int(4) }, () => r.pick(CHARACTERS)(r)).join('');
    return unit.repeat(Math.ceil(length / unit.length));
  }
  let s = '';
  for (let i = 0; i < length; i++) s += r.pick(CHARACTERS)(r);
  return s;
}

const KEYS = ['', '0', '1', '42', '4294967295', '-1', '01', '1.5', '__proto__', 'constructor', 'toString', 'a', 'length'];

function key(r) {
  return r.chance(0.3) ? r.pick(KEYS) : string(r, 12);
}

// An own, enumerable data property, even for "__proto__".
function define(object, name, value) {
  Object.defineProperty(object, name, { value, enumerable: true, writable: true, configurable: true });
}

function leaf(r) {
  switch (r.int(8)) {
    case 0:
      return r.pick([null, undefined, true, false]);
    case 1:
    case 2:
    case 3:
      return number(r);
    default:
      return string(r, r.chance(0.8) ? 16 : 300);
  }
}

// A value with at most budget.left containers and leaves below it.
function value(r, depth, budget) {
  budget.left--;
  if (depth <= 0 || budget.left <= 0 || r.chance(0.4)) return leaf(r);
  const length = r.size(0, depth > 8 ? 3 : 12);
  if (r.chance(0.5)) {
    const array = new Array(length); // unset indices stay holes
    for (let i = 0; i < length; i++) {
      if (r.chance(0.85)) array[i] = value(r, depth - 1, budget);
    }
    return array;
  }
  const object = {};
  for (let i = 0; i < length; i++) define(object, key(r), value(r, depth - 1, budget));
  return object;
}

// Rows of objects with the same keys in the same order, as records come.
function records(r, budget) {
  const keys = Array.from({ length: r.size(1, 12) }, () => key(r));
  return Array.from({ length: r.size(1, 30) }, () => {
    const object = {};
    for (const name of keys) define(object, name, value(r, 2, budget));
    return object;
  });
}

// Some values sit at the end of a chain a few dozen containers long.
function randomValue(r) {
  const budget = { left: r.size(1, 400) };
  let v = r.chance(0.2) ? records(r, budget) : value(r, r.size(1, 40), budget);
  if (r.chance(0.15)) {
    for (let i = r.size(10, 60); i > 0; i--) {
      if (r.chance(0.5)) v = [v];
      else {
        const object = {};
        define(object, key(r), v);
        v = object;
      }
    }
  }
  return v;
}

// What decode(encode(v)) must give: v itself, but for the documented losses:
// lone surrogates become U+FFFD and holes become undefined. Two keys that
// become equal that way keep the value of the first.
function roundTripped(v) {
  if (typeof v === 'string') return v.toWellFormed();
  if (Array.isArray(v)) return Array.from(v, roundTripped);
  if (v !== null && typeof v === 'object') {
    const out = {};
    for (const name in v) {
      const wellFormed = name.toWellFormed();
      if (!Object.hasOwn(out, wellFormed)) define(out, wellFormed, roundTripped(v[name]));
    }
    return out;
  }
  return v;
}

test('random values survive encode then decode', () => {
  const r = random(1);
  for (let i = 0; i < 3000; i++) {
    const v = randomValue(r);
    const bytes = encode(v);
    assert.deepStrictEqual(decode(bytes), roundTripped(v), where(i));
  }
});

// ---- hostile bytes -------------------------------------------------------

// Valid items of kinds encode never writes, for the mutations to start from.
const SEEDS = [
  '40', '43010203', '5f4101420203ff', '7f61616162ff', '9f0102ff', 'bf6161f5ff', 'bf ff', '9f ff',
  'c11a514b67b0', 'd8206161', 'c482212a', 'd9d9f780', 'c2490100000000000000', 'c0 74 323031332d30332d32315432303a30343a30305a',
  'f93c00', 'f97c00', 'f9fc00', 'f97e00', 'fa3fc00000', 'fa7f800000', 'e0', 'f0', 'f818', 'f8ff',
  '1b ffffffffffffffff', '3b ffffffffffffffff', '1b 8000000000000000', '3b 7fffffffffffffff',
  'a10102', 'a1820102f5', 'a14100f5', 'a1c16161f5', 'a2616101f5f6', 'a2 6161 01 6161 02',
  'a1 69 5f5f70726f746f5f5f a1 6178 01', '63 610062', '62 c328', '63 eda080', '64 f4908080', '61 ff',
  '7f 6161 4161 ff', '7f 6161 7f6161ff ff', '9f 9f 9f ff ff ff', 'bf 01 02 ff', 'bf 6161 ff',
  '8301 820203 820405', '98 19' + '01'.repeat(25),
].map((hex) => Buffer.from(hex.replace(/\s+/g, ''), 'hex'));

// Bytes that are heads with arguments the parser must check.
const INTERESTING = [
  0x00, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1f, 0x3b, 0x40, 0x5b, 0x5f, 0x60, 0x7b, 0x7f, 0x80,
  0x9b, 0x9f, 0xa0, 0xbb, 0xbf, 0xc0, 0xd8, 0xdb, 0xe0, 0xf4, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc,
  0xff,
];

function mutate(r, input) {
  let bytes = Buffer.from(input);
  for (let n = 1 + r.int(4); n > 0; n--) {
    const at = r.int(bytes.length + 1);
    switch (r.int(7)) {
      case 0: // flip a bit
        if (bytes.length > 0) bytes[at % bytes.length] ^= 1 << r.int(8);
        break;
      case 1: // overwrite a byte
        if (bytes.length > 0) bytes[at % bytes.length] = r.chance(0.5) ? r.pick(INTERESTING) : r.int(256);
        break;
      case 2: // insert bytes
        bytes = Buffer.concat([
          bytes.subarray(0, at),
          Buffer.from(Array.from({ length: 1 + r.int(3) }, () => (r.chance(0.5) ? r.pick(INTERESTING) : r.int(256)))),
          bytes.subarray(at),
        ]);
        break;
      case 3: // delete bytes
        bytes = Buffer.concat([bytes.subarray(0, at), bytes.subarray(at + 1 + r.int(4))]);
        break;
      case 4: // truncate
        bytes = bytes.subarray(0, at);
        break;
      case 5: {
        // repeat a slice
        const from = r.int(bytes.length + 1);
        const slice = bytes.subarray(from, from + 1 + r.int(8));
        bytes = Buffer.concat([bytes.subarray(0, at), slice, bytes.subarray(at)]);
        break;
      }
      default: // an 8-byte argument of all ones or all zeros
        bytes = Buffer.concat([bytes.subarray(0, at), Buffer.alloc(8, r.chance(0.5) ? 0xff : 0), bytes.subarray(at)]);
    }
  }
  return bytes;
}

// Containers nested around the bounds (1000 for decode, 1024 for tinycbor).
function deepInput(r) {
  const opener = () => r.pick(['81', '9f', 'a16161', 'bf6161', '820000', 'c1']);
  const depth = 990 + r.int(40);
  return Buffer.from(Array.from({ length: depth }, opener).join('') + '00', 'hex');
}

function hostileInput(r) {
  if (r.chance(0.01)) return r.chance(0.5) ? deepInput(r) : mutate(r, deepInput(r));
  switch (r.int(6)) {
    case 0: // pure noise
      return Buffer.from(Array.from({ length: r.size(0, 64) }, () => r.int(256)));
    case 1: // noise made of heads
      return Buffer.from(Array.from({ length: r.size(1, 64) }, () => (r.chance(0.6) ? r.pick(INTERESTING) : r.int(256))));
    case 2:
    case 3:
      return mutate(r, r.pick(SEEDS));
    default:
      return mutate(r, Buffer.from(encode(randomValue(r))));
  }
}

// The bytes as a fresh ArrayBuffer of exactly their size (so that a read
// past the end is caught under the sanitizers), or as a view inside a
// larger buffer whose bytes around it must not be read.
function asArgument(r, bytes) {
  if (r.chance(0.5)) return new Uint8Array(bytes).buffer;
  const before = r.int(16);
  const room = Buffer.alloc(before + bytes.length + 16, r.pick([0x00, 0xff, 0x81]));
  bytes.copy(room, before);
  return room.subarray(before, before + bytes.length);
}

function expectOnly(call, messages, label) {
  try {
    return { value: call() };
  } catch (err) {
    if (!(err instanceof TypeError) || !messages.includes(err.message)) {
      assert.fail(`${label}: unexpected ${err && err.constructor && err.constructor.name}: ${err && err.message}`);
    }
    return { error: err };
  }
}

test('decode returns a value or throws its TypeError on hostile bytes', (t) => {
  const r = random(2);
  let decoded = 0;
  const CASES = 12000;
  for (let i = 0; i < CASES; i++) {
    const bytes = hostileInput(r);
    const label = where(i, `: decode(${bytes.toString('hex')})`);
    const outcome = expectOnly(() => decode(asArgument(r, bytes)), [INVALID], label);
    if ('value' in outcome) {
      decoded++;
      // What decode builds is always a value encode takes back unchanged.
      assert.deepStrictEqual(decode(encode(outcome.value)), outcome.value, label);
    }
  }
  t.diagnostic(`${decoded} of ${CASES} inputs decoded`);
  assert.ok(decoded > CASES / 20, `only ${decoded} inputs decoded: the mutations are too harsh to test much`);
});

// A dump file and its size after the last call.
function dumpFile(name) {
  return { name, size: 0 };
}

// After a call: the file holds exactly what it held, plus one whole line
// when the call returned.
function checkDump(file, returned, label) {
  const size = fs.existsSync(file.name) ? fs.statSync(file.name).size : 0;
  if (!returned) {
    assert.equal(size, file.size, `${label}: a failed call changed ${file.name}`);
    return;
  }
  assert.ok(size > file.size, `${label}: nothing appended to ${file.name}`);
  const added = Buffer.alloc(size - file.size);
  const fd = fs.openSync(file.name, 'r');
  try {
    fs.readSync(fd, added, 0, added.length, file.size);
  } finally {
    fs.closeSync(fd);
  }
  assert.equal(added.indexOf(0x0a), added.length - 1, `${label}: not one whole line: ${JSON.stringify(added.toString())}`);
  file.size = size;
}

test('toText and toJson append one whole line or throw their TypeError, on hostile bytes', (t) => {
  const r = random(3);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cbor-fuzz-'));
  const previous = process.cwd();
  process.chdir(dir);
  try {
    const text = dumpFile('CBORtoTEXT.txt');
    const json = dumpFile('CBORtoJSON.json');
    let rendered = 0;
    let jsonRendered = 0;
    const CASES = 6000;
    for (let i = 0; i < CASES; i++) {
      const bytes = hostileInput(r);
      const hex = bytes.toString('hex');
      const label = where(i, `: toText(${hex})`);
      const textOutcome = expectOnly(() => toText(asArgument(r, bytes)), [INVALID], label);
      if ('value' in textOutcome) assert.equal(textOutcome.value, undefined, label);
      checkDump(text, 'value' in textOutcome, label);

      const jsonLabel = where(i, `: toJson(${hex})`);
      const jsonOutcome = expectOnly(() => toJson(asArgument(r, bytes)), [INVALID, JSON_KEYS], jsonLabel);
      if ('value' in jsonOutcome) assert.equal(jsonOutcome.value, undefined, jsonLabel);
      checkDump(json, 'value' in jsonOutcome, jsonLabel);
      if ('value' in textOutcome) rendered++;
      if ('value' in jsonOutcome) jsonRendered++;
    }
    t.diagnostic(`${rendered} of ${CASES} inputs rendered as text, ${jsonRendered} as JSON`);
    assert.ok(rendered > CASES / 20, `only ${rendered} inputs rendered`);
  } finally {
    process.chdir(previous);
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// ---- the codec -------------------------------------------------------------

const codec = createCodec();
const sorted = createCodec({ deterministic: true });

const TYPED_ARRAYS = [
  Uint8Array, Uint8ClampedArray, Int8Array, Uint16Array, Int16Array, Uint32Array, Int32Array,
  Float32Array, Float64Array, BigInt64Array, BigUint64Array,
];

// Now and then one at the edge of 64 bits, where integer heads end and
// bignums begin.
const EDGE_BIGINTS = [2n ** 64n - 1n, 2n ** 64n, 2n ** 64n + 1n, 2n ** 72n - 1n, 2n ** 72n];

function bigint(r) {
  if (r.chance(0.2)) return r.chance(0.5) ? -r.pick(EDGE_BIGINTS) : r.pick(EDGE_BIGINTS);
  const words = r.size(1, 20);
  let n = 0n;
  for (let i = 0; i < words; i++) n = (n << 32n) | BigInt(r.int(2 ** 32));
  return r.chance(0.5) ? -n : n;
}

function typedArray(r) {
  const Kind = r.pick(TYPED_ARRAYS);
  const bytes = Buffer.from(Array.from({ length: r.size(0, 16) * 8 }, () => r.int(256)));
  return new Kind(new Uint8Array(bytes).buffer);
}

function codecLeaf(r) {
  switch (r.int(12)) {
    case 0:
      return r.pick([null, undefined, true, false]);
    case 1:
    case 2:
      return number(r);
    case 3:
      return bigint(r);
    case 4:
      return string(r, 16);
    case 5:
      return typedArray(r);
    case 6:
      return new Uint8Array(Array.from({ length: r.size(0, 40) }, () => r.int(256)));
    case 7:
      return new Date(r.chance(0.05) ? NaN : Math.round((r.next() * 2 - 1) * 8.64e15 * (r.chance(0.5) ? 1 : 1e-3)));
    case 8:
      return new Simple(r.pick([0, 19, 32, 255, r.int(20)]));
    case 9: {
      // Tags with a type of their own are decoded as that type, so these are others.
      let tag = r.pick([4, 5, 24, 33, 100, 1000, 65535, 2 ** 32, 2 ** 53 - 1, 2n ** 64n - 1n]);
      if (r.chance(0.1)) return new URL(r.pick(['http://x.org/', 'https://a.b:8080/c?d=e#f', 'urn:isbn:0451450523', 'file:///tmp/x']));
      return new Tagged(tag, r.chance(0.5) ? string(r, 8) : number(r));
    }
    default:
      return string(r, 300);
  }
}

// A value of the whole data model. Map keys and Set elements get distinct
// encodings, object keys distinct well-formed text: the codec refuses the
// one and merges the other.
function codecValue(r, depth, budget) {
  budget.left--;
  if (depth <= 0 || budget.left <= 0 || r.chance(0.4)) return codecLeaf(r);
  const length = r.size(0, depth > 6 ? 3 : 10);
  switch (r.int(5)) {
    case 0:
      return Array.from({ length }, () => codecValue(r, depth - 1, budget));
    case 1: {
      const map = new Map();
      const seen = new Set();
      for (let i = 0; i < length; i++) {
        const k = r.chance(0.3) ? codecValue(r, 1, budget) : codecLeaf(r);
        const encoded = Buffer.from(sorted.encode(k)).toString('hex');
        if (!seen.has(encoded)) map.set(k, codecValue(r, depth - 1, budget));
        seen.add(encoded);
      }
      return map;
    }
    case 2: {
      // Elements with distinct encodings, as the codec requires of a Set.
      const set = new Set();
      const seen = new Set();
      for (let i = 0; i < length; i++) {
        const element = codecValue(r, depth - 1, budget);
        const encoded = Buffer.from(sorted.encode(element)).toString('hex');
        if (!seen.has(encoded)) set.add(element);
        seen.add(encoded);
      }
      return set;
    }
    case 3:
      return new Tagged(r.pick([6, 7, 40000]), codecValue(r, depth - 1, budget));
    default: {
      const object = {};
      for (let i = 0; i < length; i++) define(object, key(r).toWellFormed(), codecValue(r, depth - 1, budget));
      return object;
    }
  }
}

const hexOf = (bytes) => Buffer.from(bytes).toString('hex');

const strict = createCodec({ requireDeterministic: true });

test('random values of the whole data model survive the codec', () => {
  const r = random(6);
  for (let i = 0; i < 2000; i++) {
    const v = codecValue(r, r.size(1, 12), { left: r.size(1, 200) });
    // The bytes of what came back are the bytes of what went in: nothing
    // changed kind or value on the way.
    for (const c of [codec, sorted]) {
      const bytes = c.encode(v);
      assert.equal(hexOf(c.encode(c.decode(bytes))), hexOf(bytes), where(i));
    }
    // What the deterministic codec writes, requireDeterministic reads.
    const bytes = sorted.encode(v);
    assert.equal(hexOf(sorted.encode(strict.decode(bytes))), hexOf(bytes), where(i, ': requireDeterministic'));
  }
});

test('the codec decodes hostile bytes or refuses them with a reason and an offset', (t) => {
  const r = random(7);
  let decoded = 0;
  const CASES = 8000;
  for (let i = 0; i < CASES; i++) {
    const bytes = hostileInput(r);
    const label = where(i, `: codec decode(${bytes.toString('hex')})`);
    let value;
    try {
      value = codec.decode(asArgument(r, bytes));
    } catch (err) {
      if (!(err instanceof TypeError) || !Number.isSafeInteger(err.offset) || err.offset > bytes.length ||
          typeof err.reason !== 'string' || err.message !== `Invalid CBOR at byte ${err.offset}: ${err.reason}`) {
        assert.fail(`${label}: unexpected ${err && err.name}: ${err && err.message} (offset ${err && err.offset})`);
      }
      continue;
    }
    decoded++;
    let again;
    try {
      again = codec.encode(value);
    } catch (err) {
      // Two map keys can be read from different bytes yet encode the same
      // (an array written definite and indefinite): refused, as it should be.
      if (/have the same encoding$/.test(err.message)) continue;
      throw err;
    }
    assert.equal(hexOf(codec.encode(codec.decode(again))), hexOf(again), label);
  }
  t.diagnostic(`${decoded} of ${CASES} inputs decoded`);
  assert.ok(decoded > CASES / 20, `only ${decoded} inputs decoded`);
});

// What the strict options add to the codec's refusals.
const STRICT_REASONS = [
  /^nested deeper than 4 levels$/,
  /^map key repeats an earlier key$/,
  /^map keys are not in bytewise order$/,
  /^(byte string|text string|array|map) of indefinite length is not allowed$/,
  /^(integer|length|tag number) is not in its shortest form$/,
  /^float is not in its shortest exact form$/,
];

// The bytes a value encodes to, or why they are refused (two keys of a map
// read from different bytes may encode the same).
function encoding(c, value) {
  try {
    return hexOf(c.encode(value));
  } catch (err) {
    return err.message;
  }
}

test('strict codecs read a subset of what the codec reads, and refuse the rest with a reason and an offset', (t) => {
  const r = random(13);
  const maps = createCodec({ useMaps: true });
  // [name, strict codec, the codec it narrows]
  const strictCodecs = [
    ['maxDepth 4', createCodec({ maxDepth: 4 }), codec],
    ['rejectDuplicateKeys', createCodec({ rejectDuplicateKeys: true }), codec],
    ['rejectDuplicateKeys, useMaps', createCodec({ rejectDuplicateKeys: true, useMaps: true }), maps],
    ['rejectIndefinite', createCodec({ rejectIndefinite: true }), codec],
    ['requireDeterministic', strict, codec],
  ];
  const accepted = new Map(strictCodecs.map(([name]) => [name, 0]));
  const CASES = 6000;
  for (let i = 0; i < CASES; i++) {
    // Half of them the deterministic codec's bytes, whole or mutated.
    let bytes = hostileInput(r);
    if (r.chance(0.5)) {
      bytes = Buffer.from(sorted.encode(codecValue(r, r.size(1, 6), { left: r.size(1, 40) })));
      if (r.chance(0.5)) bytes = mutate(r, bytes);
    }
    for (const [name, narrow, wide] of strictCodecs) {
      const label = where(i, `: ${name} decode(${bytes.toString('hex')})`);
      let value;
      try {
        value = narrow.decode(asArgument(r, bytes));
      } catch (err) {
        if (!(err instanceof TypeError) || !Number.isSafeInteger(err.offset) || err.offset > bytes.length ||
            err.message !== `Invalid CBOR at byte ${err.offset}: ${err.reason}`) {
          assert.fail(`${label}: unexpected ${err && err.name}: ${err && err.message}`);
        }
        // A refusal of the codec's own: the codec refuses the input too.
        if (!STRICT_REASONS.some((reason) => reason.test(err.reason))) {
          assert.throws(() => wide.decode(bytes), TypeError, label);
        }
        continue;
      }
      accepted.set(name, accepted.get(name) + 1);
      // Compared by their bytes: an invalid Date is not equal to itself.
      assert.equal(encoding(wide, value), encoding(wide, wide.decode(bytes)), label);
    }
  }
  for (const [name, count] of accepted) {
    t.diagnostic(`${name}: ${count} of ${CASES} inputs decoded`);
    assert.ok(count > CASES / 20, `${name}: only ${count} inputs decoded`);
  }
});

// ---- the direct reader against tinycbor's path ---------------------------

const binding = require(
  process.env.CBOR_NATIVE_BINARY
    ? path.resolve(process.env.CBOR_NATIVE_BINARY)
    : path.join(__dirname, '..', 'build', 'Release', 'CBOR.node'),
);

// Runs of numbers, flat or in short arrays as coordinates come, for the
// direct reader's batches.
function numberRuns(r) {
  const run = () => Array.from({ length: r.size(1, 300) }, () => (r.chance(0.3) ? r.int(2 ** 31) - 2 ** 30 : number(r)));
  if (r.chance(0.5)) return run();
  return Array.from({ length: r.size(1, 100) }, () => (r.chance(0.9) ? run().slice(0, 2 + r.int(3)) : run()));
}

// Byte strings around the lengths where decode makes them otherwise (on the
// heap up to 64 bytes, views of a run's buffer beyond), some under tags
// that read them (typed arrays, bignums), as values, keys and elements.
const BYTE_LENGTHS = [0, 1, 16, 63, 64, 65, 200, 4096];
function byteRuns(r) {
  const piece = () => {
    const bytes = Buffer.alloc(r.pick(BYTE_LENGTHS) + (r.chance(0.2) ? r.int(3) : 0));
    for (let i = 0; i < bytes.length; i++) bytes[i] = r.int(256);
    const item = Buffer.concat([bytesHead(2, bytes.length), bytes]);
    if (r.chance(0.8)) return item;
    return Buffer.concat([Buffer.from([r.pick([0xc2, 0xc3, 0xd8])]), ...(r.chance(0.5) ? [] : [Buffer.from([r.pick([64, 68, 69, 72])])]), item]);
  };
  const items = Array.from({ length: r.size(1, 40) }, piece);
  if (r.chance(0.5)) return Buffer.concat([bytesHead(4, items.length), ...items]);
  const pairs = items.length >> 1;
  return Buffer.concat([bytesHead(5, pairs), ...items.slice(0, 2 * pairs)]);
}

function directInput(r) {
  const whole = () => codecValue(r, r.size(1, 10), { left: r.size(1, 150) });
  switch (r.int(6)) {
    case 0:
      return hostileInput(r);
    case 1:
      return Buffer.from(codec.encode(whole()));
    case 2:
      return mutate(r, Buffer.from(codec.encode(whole())));
    case 3: {
      const bytes = Buffer.from((r.chance(0.5) ? codec.encode : encode)(numberRuns(r)));
      return r.chance(0.7) ? mutate(r, bytes) : bytes;
    }
    default:
      return mutate(r, Buffer.from(encode(randomValue(r))));
  }
}

// What a decode gave, comparable across paths: util.inspect tells apart
// every kind decode makes, NaN Dates and -0 included.
function decoded(read, bytes) {
  try {
    return { value: inspect(read(bytes), { depth: null, maxArrayLength: null, maxStringLength: null }) };
  } catch (err) {
    if (!(err instanceof TypeError) || err.offset === undefined) throw err;
    return { message: err.message, offset: err.offset, reason: err.reason };
  }
}

test('the direct reader and tinycbor\'s path give the same values and refusals on hostile bytes', (t) => {
  const r = random(8);
  const readers = [
    ['decode', decode],
    ['codec', codec.decode],
    ['useMaps', createCodec({ useMaps: true }).decode],
    ['maxDepth 3', createCodec({ maxDepth: 3 }).decode],
    ['tag hooks', createCodec({ tags: { 1: (t) => ({ at: t }), 100: (c) => [c] } }).decode],
  ];
  const CASES = 6000;
  let values = 0;
  for (let i = 0; i < CASES; i++) {
    const bytes = directInput(r);
    for (const [name, read] of readers) {
      const direct = decoded(read, bytes);
      const tinycbor = binding.tinycborOnly(() => decoded(read, bytes));
      assert.deepStrictEqual(direct, tinycbor, where(i, `: ${name}(${bytes.toString('hex')})`));
      if ('value' in direct) values++;
    }
  }
  t.diagnostic(`${values} of ${readers.length * CASES} decodes gave values`);
  assert.ok(values > CASES / 2, `only ${values} decodes gave values`);
});

// A one-byte item is read without a walk at all: every such byte, alone and
// before more bytes (the codec's trailing-data refusal; decode() reads the
// first item), gives what the walk gives.
test('every one-byte input, alone and before more bytes, reads as the walk reads it', () => {
  const readers = [
    ['decode', decode],
    ['codec', codec.decode],
    ['useMaps', createCodec({ useMaps: true }).decode],
    ['tag hooks', createCodec({ tags: { 1: (t) => ({ at: t }) } }).decode],
  ];
  const outcome = (read, bytes) => {
    try {
      const value = read(bytes);
      return { type: typeof value, value: inspect(value) };
    } catch (err) {
      return { error: err.constructor.name, message: err.message, offset: err.offset };
    }
  };
  for (let byte = 0; byte < 256; byte++) {
    for (const [row, bytes] of [['alone', Uint8Array.of(byte)], ['before a zero byte', Uint8Array.of(byte, 0)]]) {
      for (const [name, read] of readers) {
        const direct = outcome(read, bytes);
        const tinycbor = binding.tinycborOnly(() => outcome(read, bytes));
        assert.deepStrictEqual(direct, tinycbor, `${name}(0x${byte.toString(16)}), ${row}`);
      }
    }
  }
});

test('the direct reader and tinycbor\'s path give the same byte strings and refusals', (t) => {
  const r = random(12);
  const readers = [
    ['codec', codec.decode],
    ['useMaps', createCodec({ useMaps: true }).decode],
    ['tag hooks', createCodec({ tags: { 2: (c) => [c], 64: (c) => ({ c }) } }).decode],
  ];
  const CASES = 1500;
  let values = 0;
  for (let i = 0; i < CASES; i++) {
    const made = byteRuns(r);
    const input = r.chance(0.5) ? mutate(r, made) : made;
    for (const [name, read] of readers) {
      const direct = decoded(read, Buffer.from(input));
      const tinycbor = binding.tinycborOnly(() => decoded(read, Buffer.from(input)));
      assert.deepStrictEqual(direct, tinycbor, where(i, `: ${name}(${input.toString('hex')})`));
      if ('value' in direct) values++;
    }
  }
  t.diagnostic(`${values} of ${readers.length * CASES} decodes gave values`);
  assert.ok(values > CASES / 2, `only ${values} decodes gave values`);
});

// Pieces of UTF-8, well formed or not, for text that decode() reads with
// U+FFFD as the engine's reader does, and the codec refuses.
const UTF8_PIECES = [
  '61', 'c3a9', 'e38182', 'f09f9880', 'efbfbd', 'c280', 'f48fbfbf', 'f0908080', 'f3bfbfbf', // well formed
  'ff', 'c3', 'e381', 'f09f98', 'eda080', 'f4908080', 'c0af', 'e08080', 'f08080', '80', 'bf', 'f5',
].map((hex) => Buffer.from(hex, 'hex'));

function nearUtf8(r) {
  const pieces = [];
  const count = r.chance(0.02) ? r.size(3000, 8000) : r.size(0, 20);
  for (let i = 0; i < count; i++) {
    pieces.push(r.chance(0.2) ? Buffer.from([r.int(256)]) : r.pick(UTF8_PIECES));
  }
  return Buffer.concat(pieces);
}

const textItem = (bytes) => Buffer.concat([bytesHead(3, bytes.length), bytes]);
function bytesHead(major, n) {
  if (n < 24) return Buffer.from([(major << 5) | n]);
  const b = Buffer.alloc(5);
  b[0] = (major << 5) | 26;
  b.writeUInt32BE(n, 1);
  return b;
}

test('text beyond ASCII reads as the engine reads UTF-8, as values and as keys', () => {
  const r = random(9);
  const lenient = new TextDecoder('utf-8', { ignoreBOM: true });
  const fatal = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
  for (let i = 0; i < 4000; i++) {
    const utf8 = nearUtf8(r);
    const label = where(i, `: ${utf8.length > 64 ? utf8.length + ' bytes' : utf8.toString('hex')}`);
    const expected = lenient.decode(utf8);
    let wellFormed = true;
    try {
      fatal.decode(utf8);
    } catch {
      wellFormed = false;
    }
    const asValue = Buffer.concat([Buffer.from([0x82]), textItem(utf8), Buffer.from([0x01])]);
    const asKey = Buffer.concat([Buffer.from([0xa1]), textItem(utf8), Buffer.from([0x01])]);
    assert.deepStrictEqual(decode(asValue), [expected, 1], label);
    assert.deepStrictEqual(Object.keys(decode(asKey)), [expected], label);
    if (wellFormed) {
      assert.deepStrictEqual(codec.decode(asValue), [expected, 1], label);
      assert.deepStrictEqual(Object.keys(codec.decode(asKey)), [expected], label);
    } else {
      assert.throws(() => codec.decode(asValue), { reason: 'text string is not valid UTF-8', offset: 1 }, label);
      assert.throws(() => codec.decode(asKey), { reason: 'text string is not valid UTF-8', offset: 1 }, label);
    }
  }
});

// What a call gave: its text, or where and why it refused the input.
function rendering(call) {
  try {
    return { text: call() };
  } catch (err) {
    if (!(err instanceof TypeError) || typeof err.offset !== 'number') throw err;
    return { offset: err.offset, reason: err.reason, message: err.message };
  }
}

test('diagnose, comment and the command\'s renderer agree on hostile bytes', (t) => {
  const r = random(4);
  const render = cbor[Symbol.for('cbor-native.render')];
  // The command writes the items before a refused one, then throws: only
  // its refusal is compared here.
  const rendered = (bytes, kind) =>
    rendering(() => {
      const chunks = [];
      render(bytes, kind, (chunk) => chunks.push(Buffer.from(chunk)));
      return Buffer.concat(chunks).toString();
    });
  let commented = 0;
  const CASES = 4000;
  for (let i = 0; i < CASES; i++) {
    const bytes = hostileInput(r);
    const label = where(i, `: ${bytes.toString('hex')}`);
    const text = rendering(() => diagnose(asArgument(r, bytes)));
    const lines = rendering(() => comment(asArgument(r, bytes)));
    assert.deepEqual(rendered(bytes, 'diag'), text, `${label}: diag`);
    assert.deepEqual(rendered(bytes, 'comment'), lines, `${label}: comment`);
    for (const refusal of [text, lines]) {
      if ('offset' in refusal) {
        assert.ok(refusal.offset <= bytes.length, label);
        assert.equal(refusal.message, `Invalid CBOR at byte ${refusal.offset}: ${refusal.reason}`, label);
      }
    }
    if ('text' in text) assert.ok('text' in lines, `${label}: comment refused what diagnose renders`);
    if ('offset' in text && text.reason !== 'text string is not valid UTF-8') assert.deepEqual(lines, text, label);
    if ('text' in lines) {
      commented++;
      const hex = lines.text.slice(0, -1).split('\n').map((line) => line.split('  # ')[0].replace(/ /g, ''));
      assert.equal(hex.join(''), bytes.toString('hex'), `${label}: every byte once`);
    }
    // The command's JSON refuses what is not well-formed, as comment does
    // (comment also refuses what passes tinycbor's bounds of nesting and
    // counts), and gives one JSON text per item for everything else.
    const json = rendered(bytes, 'json');
    if ('text' in lines) {
      assert.ok('text' in json, `${label}: json refused ${json.reason}`);
    } else if (!/too large$|^nested deeper than 1023 levels$/.test(lines.reason)) {
      assert.deepEqual(json, lines, `${label}: json`);
    }
    if ('text' in json) {
      const items = json.text.slice(0, -1).split('\n');
      for (const item of items) JSON.parse(item);
      if ('text' in text) assert.equal(items.length, text.text.split('\n').length - 1, `${label}: one line per item`);
    }
  }
  t.diagnostic(`${commented} of ${CASES} inputs commented`);
  assert.ok(commented > CASES / 20, `only ${commented} inputs commented`);
});

// ---- diagnostic notation both ways -------------------------------------

// Edits of diagnostic notation: characters that open, close and separate
// what the notation has, dropped in, cut out or repeated.
const EDN_PIECES = ['[', ']', '{', '}', '(', ')', '<<', '>>', ',', ':', '"', "'", '_', '_3', 'h', 'b64', '/', '#', '\n', '+',
  '-', '.', 'e', '0x', '1', '9', ' ', '\\', '\\u', 'NaN', 'simple(', '\u00fc', '\ud800', '\u{1f600}', '99999999999999999999999'];

function mutateText(r, text) {
  let out = text;
  for (let n = 1 + r.int(3); n > 0; n--) {
    const at = r.int(out.length + 1);
    switch (r.int(4)) {
      case 0: // insert a piece
        out = out.slice(0, at) + r.pick(EDN_PIECES) + out.slice(at);
        break;
      case 1: // delete a few characters
        out = out.slice(0, at) + out.slice(at + 1 + r.int(4));
        break;
      case 2: // truncate
        out = out.slice(0, at);
        break;
      default: {
        // repeat a slice
        const slice = out.slice(at, at + 1 + r.int(8));
        out = out.slice(0, at) + slice + out.slice(at);
      }
    }
  }
  return out;
}

test('diagnostic notation on hostile bytes and edited text: what it writes reads back, and every refusal says where', (t) => {
  const r = random(15);
  const { parseDiagnostic } = cbor;
  let written = 0;
  let parsed = 0;
  const CASES = 3000;
  for (let i = 0; i < CASES; i++) {
    const bytes = hostileInput(r);
    const label = where(i, `: ${bytes.toString('hex')}`);
    // Refused where comment refuses (it takes text that is not UTF-8 too),
    // with the same reason and offset; else written so that it reads back.
    const edn = rendering(() => diagnose(asArgument(r, bytes), { notation: 'edn', pretty: r.chance(0.3) }));
    const lines = rendering(() => comment(asArgument(r, bytes)));
    if ('text' in edn) {
      written++;
      assert.ok('text' in lines, `${label}: comment refused what the notation writes`);
      assert.equal(Buffer.from(parseDiagnostic(edn.text)).toString('hex'), bytes.toString('hex'), `${label}: read back`);
    } else if (!/too large$|^nested deeper than 1023 levels$/.test(lines.reason || '')) {
      assert.deepEqual(edn, lines, `${label}: refused as comment refuses`);
    }
    // The notation edited: bytes, or a SyntaxError that says where.
    const text = mutateText(r, 'text' in edn ? edn.text : r.pick(['[1, 2]', '{"a": h\'01\'}', '24(<<1>>)', '(_ "a", "b")']));
    try {
      const out = parseDiagnostic(text);
      assert.ok(out instanceof Uint8Array, label);
      parsed++;
    } catch (err) {
      if (!(err instanceof SyntaxError) || !Number.isInteger(err.line) || !Number.isInteger(err.column)) {
        assert.fail(`${label}: ${JSON.stringify(text)}: unexpected ${err && err.name}: ${err && err.message}`);
      }
      assert.ok(err.line >= 1 && err.line <= text.split('\n').length, `${label}: line ${err.line}`);
      assert.equal(err.message, `Invalid diagnostic notation at line ${err.line}, column ${err.column}: ${err.reason}`, label);
    }
  }
  t.diagnostic(`${written} of ${CASES} inputs written, ${parsed} edited texts parsed`);
  assert.ok(written > CASES / 20 && parsed > CASES / 20, `${written} written, ${parsed} parsed`);
});

// ---- the command's JSON: maps whose keys repeat and collide -----------

const BIN = path.join(__dirname, '..', 'bin', 'cbor-native.js');

// Runs the command in a child process on `file`. A renderer that loops is
// killed after this long, so a hang fails the test instead of stopping the
// suite; a linear one takes well under a second for these inputs.
function runCommand(args) {
  const run = spawnSync(process.execPath, [BIN, ...args], { maxBuffer: 1 << 28, timeout: 60_000, killSignal: 'SIGKILL' });
  const stopped = run.signal === null ? `status ${run.status}` : `killed by ${run.signal} after 60 s`;
  assert.equal(run.signal, null, `cbor-native ${args[0]}: ${stopped}`);
  assert.equal(run.stderr.toString(), '', `cbor-native ${args[0]}`);
  assert.equal(run.status, 0, `cbor-native ${args[0]}`);
  return run.stdout.toString();
}

// Lone surrogates as U+FFFD, as UTF-8 has them.
const wellFormed = (text) => Buffer.from(text).toString();

function bigEndian(n) {
  const bytes = [];
  for (; n > 0; n = Math.floor(n / 256)) bytes.unshift(n % 256);
  return Buffer.from(bytes);
}
const join = (...parts) => Buffer.concat(parts.map((p) => (Buffer.isBuffer(p) ? p : Buffer.from(p))));
// Text in two chunks (the cut may split a character: only ASCII here).
function chunkedText(text, cut) {
  const bytes = Buffer.from(text);
  return join([0x7f], textItem(bytes.subarray(0, cut)), textItem(bytes.subarray(cut)), [0xff]);
}

// A key's name, the text JSON gives it, and the encodings that all render
// as that text: an integer or a bignum is its digits, a float and a byte
// string their diagnostic notation, so 12, "12", 2(h'000c') and (_ "1", "2")
// are one key.
function keyName(r) {
  const kind = r.int(5);
  if (kind === 0) {
    const n = r.chance(0.5) ? r.int(30) : r.int(2 ** 32);
    const text = String(n);
    return {
      name: text,
      encodings: [
        () => bytesHead(0, n),
        () => textItem(Buffer.from(text)),
        () => chunkedText(text, r.int(text.length + 1)),
        () => join([0xc2], bytesHead(2, bigEndian(n).length + 1), [0], bigEndian(n)),
      ],
    };
  }
  if (kind === 1) {
    const m = r.int(1000);
    const text = String(-1 - m);
    return {
      name: text,
      encodings: [() => bytesHead(1, m), () => textItem(Buffer.from(text)), () => join([0xc3], bytesHead(2, bigEndian(m).length), bigEndian(m))],
    };
  }
  if (kind === 2) {
    const [name, ...floats] = r.pick([
      ['1.5', 'f93e00', 'fa3fc00000', 'fb3ff8000000000000'],
      ['1.0', 'f93c00', 'fb3ff0000000000000'],
      ['-0.0', 'f98000'],
    ]);
    return { name, encodings: [...floats.map((hex) => () => Buffer.from(hex, 'hex')), () => textItem(Buffer.from(name))] };
  }
  if (kind === 3) {
    const bytes = Buffer.from([r.int(256), r.int(256)]);
    const name = `h'${bytes.toString('hex')}'`;
    return { name, encodings: [() => join(bytesHead(2, 2), bytes), () => textItem(Buffer.from(name))] };
  }
  const name = wellFormed(string(r, 6));
  return { name, encodings: [() => textItem(Buffer.from(name)), () => chunkedText(name, 0)] };
}

// A random item as CBOR, and the value the command writes for it: a node
// { json } for a scalar, { array: [nodes] } or { map: [[name, node]] }
// holding each key's first pair only. `tally` counts the pairs made and
// those whose key the map had already.
function jsonItem(r, depth, tally) {
  const kind = depth > 2 ? r.int(3) : r.int(6);
  if (kind === 0) {
    const n = r.int(100000);
    return { bytes: bytesHead(0, n), node: { json: String(n) } };
  }
  if (kind === 1) {
    const text = wellFormed(string(r, 8));
    return { bytes: textItem(Buffer.from(text)), node: { json: JSON.stringify(text) } };
  }
  if (kind === 2) return { bytes: Buffer.from([0xf6]), node: { json: 'null' } };
  if (kind === 3) {
    const items = Array.from({ length: r.int(4) }, () => jsonItem(r, depth + 1, tally));
    return { bytes: join(bytesHead(4, items.length), ...items.map((i) => i.bytes)), node: { array: items.map((i) => i.node) } };
  }
  return jsonMap(r, depth, tally);
}

function jsonMap(r, depth, tally) {
  const pool = Array.from({ length: r.size(1, 40) }, () => keyName(r));
  // Nested maps are small, so that the whole stays small.
  const count = depth > 0 ? r.size(1, 8) : r.chance(0.05) ? r.size(100, 3000) : r.size(1, 60);
  const indefinite = r.chance(0.4);
  const parts = [indefinite ? Buffer.from([0xbf]) : bytesHead(5, count)];
  const seen = new Set();
  const pairs = [];
  for (let i = 0; i < count; i++) {
    const key = r.pick(pool);
    const value = jsonItem(r, depth + 1, tally);
    parts.push(r.pick(key.encodings)(), value.bytes);
    tally.pairs++;
    if (seen.has(key.name)) {
      tally.repeated++;
    } else {
      seen.add(key.name);
      pairs.push([key.name, value.node]);
    }
  }
  if (indefinite) parts.push(Buffer.from([0xff]));
  return { bytes: Buffer.concat(parts), node: { map: pairs } };
}

// The JSON text of a node: on one line, or indented two spaces a level
// down to 64 levels, as the command writes it.
function jsonText(node, pretty, depth = 0) {
  if ('json' in node) return node.json;
  const entries = 'map' in node ? node.map.map(([name, value]) => [JSON.stringify(name), value]) : node.array.map((value) => [null, value]);
  const [open, close] = 'map' in node ? ['{', '}'] : ['[', ']'];
  if (entries.length === 0) return open + close;
  const line = pretty ? '\n' + ' '.repeat(2 * Math.min(depth + 1, 64)) : '';
  const parts = entries.map(([name, value]) => line + (name === null ? '' : name + (pretty ? ': ' : ':')) + jsonText(value, pretty, depth + 1));
  return open + parts.join(',') + (pretty ? '\n' + ' '.repeat(2 * Math.min(depth, 64)) : '') + close;
}

// Maps of a million pairs: one key over and over, definite and indefinite,
// in text and as integers; and 300,000 keys, then each again as its text.
function largeMaps() {
  const million = 1_000_000;
  const keys = 300_000;
  const out = Buffer.alloc(5 + 3 * million + 2 + 6 * million + 5 + 13 * keys);
  let at = 0;
  const put = (...bytes) => {
    for (const b of bytes) out[at++] = b;
  };
  const count = (n) => put(0xba, n >>> 24, (n >> 16) & 255, (n >> 8) & 255, n & 255);
  const start = at;
  count(million);
  for (let i = 0; i < million; i++) put(0x61, 0x61, i % 24);
  const sameText = out.subarray(start, at);
  // 7 as an integer, as text, as a bignum, as an integer of four bytes.
  const seven = [[0x07], [0x61, 0x37], [0xc2, 0x41, 0x07], [0x1a, 0, 0, 0, 7]];
  const integerStart = at;
  put(0xbf);
  for (let i = 0; i < million; i++) put(...seven[i % 4], 0x18, 24 + (i % 200));
  put(0xff);
  const sameInteger = out.subarray(integerStart, at);
  const manyStart = at;
  count(2 * keys);
  for (let i = 0; i < keys; i++) put(0x1a, i >>> 24, (i >> 16) & 255, (i >> 8) & 255, i & 255, 0x00);
  for (let i = keys - 1; i >= 0; i--) {
    const digits = String(i);
    put(0x60 + digits.length);
    at += out.write(digits, at, 'latin1');
    put(0xf5);
  }
  const many = out.subarray(manyStart, at);
  return [
    { bytes: sameText, node: { map: [['a', { json: '0' }]] } },
    { bytes: sameInteger, node: { map: [['7', { json: '24' }]] } },
    { bytes: many, node: { map: Array.from({ length: keys }, (_, i) => [String(i), { json: '0' }]) } },
  ];
}

test('the command\'s JSON keeps the first of repeated and colliding keys, in time linear in the pairs', (t) => {
  const r = random(14);
  const CASES = 3000;
  const tally = { pairs: 0, repeated: 0 };
  const items = Array.from({ length: CASES }, () => jsonMap(r, 0, tally));
  items.push(...largeMaps());
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cbor-json-'));
  try {
    const file = path.join(dir, 'maps.cbor');
    fs.writeFileSync(file, Buffer.concat(items.map((item) => item.bytes)));
    for (const pretty of [false, true]) {
      const out = runCommand(pretty ? ['json', '--pretty', file] : ['json', file]);
      let at = 0;
      items.forEach((item, i) => {
        const expected = jsonText(item.node, pretty) + '\n';
        if (out.startsWith(expected, at)) {
          at += expected.length;
          return;
        }
        const hex = item.bytes.length <= 600 ? item.bytes.toString('hex') : `${item.bytes.length} bytes`;
        assert.equal(out.slice(at, at + expected.length), expected, where(i, `${pretty ? ' --pretty' : ''}: ${hex}`));
      });
      assert.equal(at, out.length, 'nothing after the last item');
    }
    t.diagnostic(`${tally.repeated} of ${tally.pairs} random pairs repeat a key, then 2.6 million pairs of large maps`);
    assert.ok(tally.repeated > tally.pairs / 4 && tally.repeated < tally.pairs * 0.9, `${tally.repeated} of ${tally.pairs} pairs repeat a key`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('detached, resized and out-of-bounds buffers are read as what they hold now', () => {
  const hex = (...bytes) => new Uint8Array(bytes).buffer;
  const detach = (buffer) => structuredClone(buffer, { transfer: [buffer] });
  const detached = hex(0x82, 1, 2);
  const viewOnDetached = new Uint8Array(detached, 1);
  detach(detached);
  const resizable = new ArrayBuffer(3, { maxByteLength: 16 });
  new Uint8Array(resizable).set([0x82, 1, 2]);
  const tracking = new Uint8Array(resizable);
  const fixed = new Uint8Array(resizable, 0, 3);
  const rows = [
    ['detached ArrayBuffer', () => detached, INVALID],
    ['view on a detached buffer', () => viewOnDetached, INVALID],
    ['resizable ArrayBuffer', () => resizable, [1, 2]],
    ['length-tracking view, shrunk', () => (resizable.resize(2), tracking), INVALID],
    ['length-tracking view, grown', () => (resizable.resize(4), tracking), [1, 0]],
    ['fixed view now out of bounds', () => (resizable.resize(1), fixed), INVALID],
  ];
  for (const [name, argument, expected] of rows) {
    const buffer = argument();
    if (expected === INVALID) {
      assert.throws(() => decode(buffer), { name: 'TypeError', message: INVALID }, name);
      assert.throws(() => toText(buffer), { name: 'TypeError', message: INVALID }, name);
      assert.throws(() => codec.decode(buffer), { name: 'TypeError', reason: /./ }, name);
    } else {
      assert.deepStrictEqual(decode(buffer), expected, name);
      assert.deepStrictEqual(codec.decodeSequence(buffer)[0], expected, name);
    }
  }
});

test('views over resizable and growable buffers encode exactly the bytes they show', () => {
  const r = random(11);
  const KINDS = [...TYPED_ARRAYS, DataView];
  for (let i = 0; i < 400; i++) {
    const shared = r.chance(0.25);
    const max = 8 * r.size(1, 64);
    const buffer = shared ? new SharedArrayBuffer(8 * r.int(max / 8 + 1), { maxByteLength: max }) : new ArrayBuffer(8 * r.int(max / 8 + 1), { maxByteLength: max });
    new Uint8Array(buffer).forEach((_, k, a) => (a[k] = r.int(256)));
    const Kind = r.pick(KINDS);
    const size = Kind === DataView ? 1 : Kind.BYTES_PER_ELEMENT;
    const offset = size * r.int(buffer.byteLength / size + 1);
    // Length-tracking views (no length given) follow the buffer as it grows.
    const tracking = r.chance(0.6);
    const length = tracking ? undefined : r.int((buffer.byteLength - offset) / size + 1);
    const view = new Kind(buffer, offset, length);
    if (r.chance(0.5)) {
      const grown = Math.min(max, buffer.byteLength + 8 * r.int(8));
      buffer.grow ? buffer.grow(grown) : buffer.resize(grown);
    }
    // The same bytes in a view of a plain buffer of its own.
    const copy = new Uint8Array(view.buffer, view.byteOffset, view.byteLength).slice();
    const plain = Kind === DataView ? new DataView(copy.buffer) : new Kind(copy.buffer);
    for (const c of [codec, sorted]) {
      assert.equal(hexOf(c.encode({ v: view })), hexOf(c.encode({ v: plain })), where(i, ` ${Kind.name}${shared ? ' shared' : ''}`));
    }
  }
  // A fixed-length view the buffer shrank past shows no bytes, as its byteLength says.
  const buffer = new ArrayBuffer(8, { maxByteLength: 16 });
  const beyond = new Uint8Array(buffer, 4, 4);
  buffer.resize(2);
  assert.equal(beyond.byteLength, 0);
  assert.equal(hexOf(codec.encode(beyond)), '40');
});

test('whatever encode writes at the nesting bound, decode reads back', () => {
  const r = random(12);
  // One level of each kind the codec nests: the levels decode counts for it.
  const LEVELS = [
    [1, (v) => [v]],
    [1, (v) => ({ k: v })],
    [1, (v) => new Map([[1, v]])],
    [2, (v) => new Set([v])],
    [1, (v) => new Tagged(40000, v)],
  ];
  const LEAVES = [
    [0, () => 0],
    [0, () => 'text'],
    [1, () => new Date(0)],
    [1, () => new Float64Array([1.5])],
    [1, () => 2n ** 70n],
    [0, () => new Uint8Array([1])],
  ];
  let refused = 0;
  for (let i = 0; i < 120; i++) {
    // Near the bound: some values just inside it, some just past.
    const target = 990 + r.int(14);
    let [levels, make] = r.pick(LEAVES);
    let value = make();
    while (levels < target) {
      const [cost, wrap] = r.pick(LEVELS);
      value = wrap(value);
      levels += cost;
    }
    for (const c of [codec, sorted]) {
      let bytes;
      try {
        bytes = c.encode(value);
      } catch (e) {
        assert.ok(levels > 1000, `${where(i)}: ${levels} levels refused: ${e.message}`);
        assert.match(e.message, /^Value is nested deeper than 1000 levels at /, where(i));
        refused++;
        continue;
      }
      assert.ok(levels <= 1000, `${where(i)}: ${levels} levels written`);
      assert.equal(hexOf(c.encode(c.decode(bytes))), hexOf(bytes), where(i));
    }
  }
  assert.ok(refused > 0 && refused < 240, `${refused} of 240 refused`);
});

// ---- the incremental decoder -------------------------------------------------

// What decodeSequence gives on the whole input: its items, or its refusal with
// the items before the bad one (read one at a time with decodeFirst).
function wholeOutcome(bytes, c = codec) {
  try {
    return { items: c.decodeSequence(bytes) };
  } catch (err) {
    const items = [];
    let rest = bytes;
    for (;;) {
      try {
        const [item, after] = c.decodeFirst(rest);
        items.push(item);
        rest = after;
      } catch {
        return { items, offset: err.offset, reason: err.reason };
      }
    }
  }
}

// An item as its encoding, which tells apart what deepStrictEqual does not
// (an invalid Date equals no other); as util.inspect shows it when it has
// none (two keys read from different bytes may encode the same).
function itemBytes(item) {
  try {
    return hexOf(codec.encode(item));
  } catch {
    return inspect(item, { depth: Infinity });
  }
}

// What a decoder gives on the same input written in pieces cut at `cuts`.
function streamedOutcome(bytes, cuts, c = codec) {
  const decoder = c.decoder();
  const items = [];
  let from = 0;
  try {
    for (const cut of [...cuts, bytes.length]) {
      items.push(...decoder.write(bytes.subarray(from, cut)));
      from = cut;
    }
    decoder.end();
    return { items };
  } catch (err) {
    if (!(err instanceof TypeError) || !Array.isArray(err.values)) throw err;
    return { items: [...items, ...err.values], offset: err.offset, reason: err.reason };
  }
}

// The strict options, and tag hooks (which give back the Tagged the codec
// would give), through the decoder as well.
const hooked = createCodec({
  tags: Object.fromEntries([6, 7, 24, 33, 100, 40000].map((tag) => [tag, (content) => new Tagged(tag, content)])),
});
const streamCodecs = [createCodec({ requireDeterministic: true, maxDepth: 6 }), hooked];

test('the incremental decoder gives what decodeSequence does, however the input is cut', (t) => {
  const r = random(8);
  let refused = 0;
  let cuttings = 0;
  const CASES = 1500;
  for (let i = 0; i < CASES; i++) {
    let bytes;
    if (r.chance(0.02)) {
      bytes = r.chance(0.5) ? deepInput(r) : mutate(r, deepInput(r));
    } else if (r.chance(0.3)) {
      bytes = hostileInput(r);
    } else {
      // A seeded sequence of a few items, mutated or not.
      const values = Array.from({ length: r.size(1, 5) }, () => codecValue(r, r.size(1, 6), { left: r.size(1, 60) }));
      bytes = Buffer.from(codec.encodeSequence(values));
      if (r.chance(0.6)) bytes = mutate(r, bytes);
    }
    const whole = wholeOutcome(bytes);
    if ('offset' in whole) refused++;
    // Every single cut of a short input, a sample of a long one's; byte by
    // byte; and a few cuts at once.
    const cutsList = [];
    const singles = bytes.length <= 64 ? bytes.length + 1 : 32;
    for (let k = 0; k < singles; k++) cutsList.push([bytes.length <= 64 ? k : r.int(bytes.length + 1)]);
    if (bytes.length <= 2000) cutsList.push(Array.from({ length: Math.max(0, bytes.length - 1) }, (_, k) => k + 1));
    for (let k = 0; k < 4; k++) {
      cutsList.push(Array.from({ length: r.size(2, 8) }, () => r.int(bytes.length + 1)).sort((a, b) => a - b));
    }
    for (const cuts of cutsList) {
      const streamed = streamedOutcome(bytes, cuts);
      const label = where(i, `: ${bytes.toString('hex')} cut at ${cuts}`);
      assert.deepStrictEqual({ ...streamed, items: streamed.items.map(itemBytes) }, { ...whole, items: whole.items.map(itemBytes) }, label);
    }
    cuttings += cutsList.length;
    // The other codecs, cut once and byte by byte.
    for (const c of streamCodecs) {
      const theirs = wholeOutcome(bytes, c);
      for (const cuts of cutsList.slice(0, singles + 1)) {
        const streamed = streamedOutcome(bytes, cuts, c);
        const label = where(i, `: ${bytes.toString('hex')} cut at ${cuts}, ${c === hooked ? 'tag hooks' : 'strict'}`);
        assert.deepStrictEqual({ ...streamed, items: streamed.items.map(itemBytes) }, { ...theirs, items: theirs.items.map(itemBytes) }, label);
      }
    }
  }
  t.diagnostic(`${cuttings} cuttings of ${CASES} inputs, ${refused} of them refused`);
  assert.ok(refused > CASES / 10 && refused < CASES * 0.9, `${refused} of ${CASES} inputs refused`);
});

// ---- getters that throw, or change what the walk has still to visit -------

class Point {
  constructor(x) {
    this.x = x;
  }
}

// One case: a value whose getters, proxy traps, Tagged values and Point
// encoder each may throw, or change containers of the value that the walk
// may not have finished: add or delete names, Map entries, Set elements,
// array elements. Every name and key a change adds is new, and Map keys
// (integers, halves, text) and Set elements are distinct, so the codecs have
// nothing to refuse: a call fails only by passing on what was thrown.
function mutatingCase(r) {
  const made = [];
  const state = { thrown: null, fresh: 0 };
  const fail = (what) => {
    state.thrown = new Error(`${what} ${state.fresh++}`);
    throw state.thrown;
  };
  const small = () => r.pick([r.int(1000), 1.5 + r.int(10), `s${r.int(50)}`, null, true, undefined]);
  const change = () => {
    const target = made.length === 0 ? undefined : r.pick(made);
    const name = `m${state.fresh++}`;
    if (target instanceof Map) {
      if (r.chance(0.5)) target.set(name, small());
      else target.delete(target.keys().next().value);
    } else if (target instanceof Set) {
      if (r.chance(0.5)) target.add(name);
      else target.clear();
    } else if (Array.isArray(target)) {
      r.pick([() => target.push(small()), () => target.pop(), () => (target.length = r.int(4))])();
    } else if (target !== undefined) {
      const names = Object.keys(target);
      if (names.length === 0 || r.chance(0.5)) target[name] = small();
      else delete target[r.pick(names)];
    }
  };
  // What a getter or a trap does before it gives its value.
  const act = (what) => {
    switch (r.int(5)) {
      case 0:
        return () => fail(what);
      case 1:
        return change;
      case 2:
        return () => (change(), change());
      default:
        return () => {};
    }
  };
  const build = (depth) => {
    if (depth <= 0 || r.chance(0.3)) return small();
    const n = r.int(5);
    switch (r.int(7)) {
      case 0: {
        // Now and then a long array of holes, which C++ writes.
        const array = r.chance(0.05) ? [] : Array.from({ length: n }, () => build(depth - 1));
        if (array.length === 0 && n !== 0) {
          array.length = 65536 + r.int(3);
          for (let i = 0; i < n; i++) array[r.int(array.length)] = build(depth - 1);
        }
        made.push(array);
        return array;
      }
      case 1: {
        const map = new Map();
        for (let i = 0; i < n; i++) map.set(r.pick([i, i + 0.5, `k${i}`]), build(depth - 1));
        made.push(map);
        return map;
      }
      case 2: {
        const set = new Set();
        for (let i = 0; i < n; i++) set.add(r.chance(0.5) ? `e${i}` : [i, build(depth - 1)]);
        made.push(set);
        return set;
      }
      case 3: {
        const tagged = new Tagged(40000 + r.int(3), build(depth - 1));
        if (r.chance(0.4)) {
          const inner = tagged.value;
          const before = act('tag value');
          Object.defineProperty(tagged, 'value', { get: () => (before(), inner) });
        }
        return tagged;
      }
      case 4:
        return new Point(r.chance(0.2) ? 'throw' : build(depth - 1));
      case 5: {
        const target = Array.from({ length: n }, () => build(depth - 1));
        const before = act('trap');
        return new Proxy(target, { get: (t, k, receiver) => (before(), Reflect.get(t, k, receiver)) });
      }
      default: {
        const object = {};
        for (let i = 0; i < n; i++) {
          const v = build(depth - 1);
          if (r.chance(0.6)) {
            object[`p${i}`] = v;
          } else {
            const before = act('getter');
            Object.defineProperty(object, `g${i}`, { enumerable: true, configurable: true, get: () => (before(), v) });
          }
        }
        made.push(object);
        return object;
      }
    }
  };
  return { value: build(1 + r.int(6)), state, fail };
}

test('getters that throw or change the value: the exception reaches the caller, else the bytes are well-formed', (t) => {
  const r = random(9);
  const cases = { threw: 0, returned: 0 };
  const probe = { a: [1, 2.5, 'x'], m: new Map([[1, { b: null }]]) };
  const codecs = [];
  for (const deterministic of [false, true]) {
    let current;
    const encoders = new Map([[Point, (p) => (p.x === 'throw' ? current.fail('encoder') : [p.x])]]);
    const made = createCodec({ deterministic, encoders });
    // What the codec writes reads back; the deterministic one's strictly.
    const reader = deterministic ? createCodec({ requireDeterministic: true }) : made;
    codecs.push({ made, reader, setCase: (c) => (current = c), probe: hexOf(made.encode(probe)) });
  }
  codecs.push({ made: { encode }, reader: { decode }, setCase: () => {}, probe: hexOf(encode({ a: [1, 2.5, 'x'] })), plain: true });
  const CASES = 20000;
  for (let i = 0; i < CASES; i++) {
    const c = codecs[i % codecs.length];
    const current = mutatingCase(r);
    c.setCase(current);
    let bytes;
    let error;
    try {
      bytes = c.made.encode(current.value);
    } catch (e) {
      error = e;
    }
    const { thrown } = current.state;
    if (thrown !== null) {
      // A hook's exception is the cause of the codec's error, which says where.
      assert.ok(error === thrown || (error !== undefined && error.cause === thrown), where(i, `: ${thrown.message} became ${error ? error.message : 'bytes ' + hexOf(bytes)}`));
      cases.threw++;
    } else {
      assert.equal(error, undefined, where(i));
      assert.doesNotThrow(() => c.reader.decode(bytes), where(i, `: ${hexOf(bytes)}`));
      cases.returned++;
    }
    // Nothing the walk keeps between calls was left astray.
    assert.equal(hexOf(c.made.encode(c.plain ? { a: [1, 2.5, 'x'] } : probe)), c.probe, where(i, ': the next call'));
  }
  t.diagnostic(`${cases.threw} calls passed on an exception, ${cases.returned} gave bytes`);
  assert.ok(cases.threw > CASES / 10 && cases.returned > CASES / 10, JSON.stringify(cases));
});
