'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const path = require('node:path');
const cbor = require('..');
// The module file itself, the one index.js loads (another build under test:sanitize).
const binding = require(
  path.resolve(process.env.CBOR_NATIVE_BINARY || path.join(__dirname, '../build/Release/CBOR.node')),
);

const hex = (value) => Buffer.from(cbor.encode(value)).toString('hex');
const f64 = (x) => {
  const b = Buffer.alloc(8);
  b.writeDoubleBE(x);
  return 'fb' + b.toString('hex');
};

const UNSUPPORTED =
  'Argument types include Strings, Numbers, Booleans, Arrays, Objects, Nulls, Undefineds';

test('values encode to their CBOR bytes', () => {
  const cases = [
    // simple values
    ['null', null, 'f6'],
    ['undefined', undefined, 'f7'],
    ['false', false, 'f4'],
    ['true', true, 'f5'],
    // every number is a binary64
    ['zero', 0, 'fb0000000000000000'],
    ['one', 1, 'fb3ff0000000000000'],
    ['negative zero', -0, 'fb8000000000000000'],
    ['1.5', 1.5, 'fb3ff8000000000000'],
    ['NaN', NaN, 'fb7ff8000000000000'],
    ['Infinity', Infinity, 'fb7ff0000000000000'],
    ['-Infinity', -Infinity, 'fbfff0000000000000'],
    ['2^53 + 2', 2 ** 53 + 2, f64(2 ** 53 + 2)],
    ['smallest subnormal', 5e-324, 'fb0000000000000001'],
    // strings and their heads
    ['empty string', '', '60'],
    ['abc', 'abc', '63616263'],
    ['two-byte UTF-8', 'é', '62c3a9'],
    ['astral character', '\u{1F600}', '64f09f9880'],
    ['embedded NUL', 'a\u0000b', '63610062'],
    ['lone surrogate', '\ud800', '63efbfbd'],
    ['23 bytes: head in the initial byte', 'a'.repeat(23), '77' + '61'.repeat(23)],
    ['24 bytes: 1-byte head', 'a'.repeat(24), '7818' + '61'.repeat(24)],
    ['255 bytes: 1-byte head', 'a'.repeat(255), '78ff' + '61'.repeat(255)],
    ['256 bytes: 2-byte head', 'a'.repeat(256), '790100' + '61'.repeat(256)],
    ['65536 bytes: 4-byte head', 'a'.repeat(65536), '7a00010000' + '61'.repeat(65536)],
    ['Latin-1 string', 'ÿ'.repeat(3), '66' + 'c3bf'.repeat(3)],
    // arrays
    ['empty array', [], '80'],
    ['mixed array', [1, 'a'], '82' + f64(1) + '6161'],
    ['hole', [, ], '81f7'],
    ['24 items: 1-byte count', new Array(24).fill(null), '9818' + 'f6'.repeat(24)],
    ['nested arrays', [[[]]], '818180'],
    // objects
    ['empty object', {}, 'a0'],
    ['one pair', { a: true }, 'a16161f5'],
    ['integer-like key becomes text', { 1: 'a' }, 'a161316161'],
    ['key with NUL', { 'a\u0000': 1 }, 'a1626100' + f64(1)],
    ['inherited enumerable property', Object.create({ p: null }), 'a16170f6'],
    ['map {a: [1, "x"]}', { a: [1, 'x'] }, 'a1616182' + f64(1) + '6178'],
    // objects that are not plain
    ['function', function f() {}, 'a0'],
    ['date', new Date(0), 'a0'],
    ['boxed number', new Number(3), 'a0'],
    ['typed array', new Uint8Array([7]), 'a16130' + f64(7)],
    ['Map', new Map([[1, 2]]), 'a0'],
  ];
  for (const [name, value, expected] of cases) {
    assert.equal(hex(value), expected, name);
  }
});

test('each call returns a fresh ArrayBuffer that later calls leave alone', () => {
  const a = cbor.encode([1]);
  const b = cbor.encode([2]);
  cbor.encode([]);
  cbor.encode({});
  assert.ok(a instanceof ArrayBuffer);
  assert.equal(Buffer.from(a).toString('hex'), '81fb3ff0000000000000');
  assert.equal(Buffer.from(b).toString('hex'), '81fb4000000000000000');
});

test('large values encode in full', () => {
  const text = 'x'.repeat(1_000_000);
  const out = Buffer.from(cbor.encode(text));
  assert.equal(out.length, 1_000_005);
  assert.equal(out.subarray(0, 5).toString('hex'), '7a000f4240');
  assert.equal(out.subarray(5).toString(), text);

  const many = Array.from({ length: 100_000 }, (_, i) => ({ id: i, name: `n${i}` }));
  const big = Buffer.from(cbor.encode(many));
  assert.equal(big.subarray(0, 5).toString('hex'), '9a000186a0');
  // 100000 maps of two pairs: head, "id" + double, "name" + short text
  const expected = 5 + many.reduce((n, o) => n + 1 + 3 + 9 + 5 + 1 + o.name.length, 0);
  assert.equal(big.length, expected);
});

test('every key is written with its own bytes, however objects nest', () => {
  // Each outer key is followed by an array holding an object, so handles of
  // inner keys that are gone sit where later outer keys go.
  const value = {};
  for (let i = 0; i < 5000; i++) value[`o${i}`] = [{ [`i${i}`]: i }];
  assert.deepEqual(cbor.decode(cbor.encode(value)), value);
});

test('getters run once and in property order', () => {
  const seen = [];
  const value = {
    get a() {
      seen.push('a');
      return 'x'.repeat(200_000); // forces the output to grow mid-walk
    },
    get b() {
      seen.push('b');
      return 1;
    },
  };
  const out = Buffer.from(cbor.encode(value));
  assert.deepEqual(seen, ['a', 'b']);
  assert.equal(out.length, 1 + 2 + 5 + 200_000 + 2 + 9);
});

test('the argument-count rule comes first', () => {
  const count = { name: 'TypeError', message: 'This method requires one argument' };
  assert.throws(() => cbor.encode(), count);
  assert.throws(() => cbor.encode(1, 2), count);
  assert.throws(() => cbor.encode(Symbol(), Symbol()), count);
  assert.equal(hex(undefined), 'f7');
});

test('unsupported values throw, at the root and nested, and stop the walk', () => {
  const unsupported = { name: 'TypeError', message: UNSUPPORTED };
  for (const value of [Symbol(), 10n, [1, Symbol()], { a: { b: [2n] } }]) {
    assert.throws(() => cbor.encode(value), unsupported);
  }
  let read = false;
  const later = {
    a: Symbol(),
    get b() {
      read = true;
      return 1;
    },
  };
  assert.throws(() => cbor.encode(later), unsupported);
  assert.equal(read, false, 'nothing after the unsupported value is read');
});

test('built-ins patched before or after the package loads change nothing encode writes, and none of them runs', () => {
  const { spawnSync } = require('node:child_process');
  // What each child encodes: plain values, for encode() and two codecs, and
  // containers 40 deep (past the 32 the walker scans for cycles), one of
  // which contains itself. Each child reports what it got and how many
  // calls the patched built-ins had while it encoded. It loads the add-on
  // itself, whose walk this is about (createCodec(flags, maxDepth, tags,
  // encoders) as index.js calls it).
  const addon = path.resolve(process.env.CBOR_NATIVE_BINARY || path.join(__dirname, '../build/Release/CBOR.node'));
  const encodeAll = `
    const { encode, createCodec } = require(${JSON.stringify(addon)});
    const codecs = [{ encode }, createCodec(0, 1000, [], []), createCodec(1, 1000, [], [])];
    let deep = { k: [1, 'x'] };
    for (let i = 0; i < 40; i++) deep = i % 2 ? [deep] : { k: deep, j: i };
    // The cycle closes on the 36th container: one the walker looks up in a Set.
    const cycle = { k: null };
    let inner = cycle, closing;
    for (let i = 0; i < 40; i++) {
      inner = inner.k = { k: null };
      if (i === 35) closing = inner;
    }
    inner.k = closing;
    // So many names at once that the walker renews its array of them.
    const wide = {};
    for (let i = 0; i < 5000; i++) wide['n' + i] = i;
    const values = [[true, null], { b: 1, a: [1.5, 'y'], c: { d: null } }, [[], {}, ''], deep, cycle, wide];
    globalThis.calls = 0;
    const outcomes = codecs.flatMap((c) => values.map((v) => {
      try {
        const r = c.encode(v);
        const kind = r instanceof ArrayBuffer ? 'ArrayBuffer' : Object.getPrototypeOf(r) === realProto ? 'Uint8Array' : 'another class';
        return kind + ' ' + Buffer.from(r.buffer ?? r, r.byteOffset, r.byteLength).toString('hex');
      } catch (e) {
        return e.name + ': ' + e.message;
      }
    }));
    console.log(JSON.stringify({ outcomes, calls: globalThis.calls }));
  `;
  // A spy counts the calls of a built-in and does what it did.
  const spy = `
    const apply = Reflect.apply;
    const realProto = Object.getPrototypeOf(new Uint8Array(0));
    globalThis.calls = 0;
    const spy = (object, name) => {
      const original = object[name];
      object[name] = function (...args) {
        globalThis.calls++;
        return new.target ? Reflect.construct(original, args, new.target) : apply(original, this, args);
      };
    };
  `;
  const rows = [
    ['Array.isArray always false, before', 'Array.isArray = () => false;', ''],
    ['Array.isArray always true, before', 'Array.isArray = () => true;', ''],
    ['Array.isArray spied, after', '', 'spy(Array, "isArray");'],
    ['String.prototype.charCodeAt spied, after', '', 'spy(String.prototype, "charCodeAt");'],
    ['Set.prototype.has, add and delete broken, before', 'Set.prototype.has = () => false; Set.prototype.add = function () { return this; }; Set.prototype.delete = () => true;', ''],
    ['Set.prototype.has, add and delete spied, after', '', 'for (const name of ["has", "add", "delete"]) spy(Set.prototype, name);'],
    ['Set spied, before', 'spy(globalThis, "Set");', ''],
    ['Function.prototype.call and bind spied, before', 'spy(Function.prototype, "call"); spy(Function.prototype, "bind");', ''],
    ['Object.setPrototypeOf and Object.defineProperty spied, before', 'spy(Object, "setPrototypeOf"); spy(Object, "defineProperty");', ''],
    ['Object.prototype.get defined, before', 'Object.defineProperty(Object.prototype, "get", { value: () => 1, configurable: true, writable: true });', ''],
    ['Uint8Array a subclass, before', 'globalThis.Uint8Array = class extends Uint8Array { constructor(...args) { globalThis.calls++; super(...args); } };', ''],
    ['Uint8Array.prototype.constructor another function, before', 'Uint8Array.prototype.constructor = function () { globalThis.calls++; };', ''],
    ['Uint8Array and its prototype\'s constructor both others, before', 'Uint8Array.prototype.constructor = globalThis.Uint8Array = function () { globalThis.calls++; };', ''],
  ];
  const run = (before, after) => {
    const script = spy + before + encodeAll.replace('globalThis.calls = 0;', after + ' globalThis.calls = 0;');
    const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
    assert.equal(child.status, 0, child.stderr);
    return JSON.parse(child.stdout);
  };
  const expected = run('', '');
  assert.ok(expected.outcomes.some((o) => o.startsWith('TypeError: Converting circular structure')));
  for (const [name, before, after] of rows) {
    assert.deepEqual(run(before, after), expected, name);
  }
});

test('exceptions from getters and proxies reach the caller unchanged', () => {
  const boom = new Error('boom');
  const throwing = [
    ['getter', { get a() { throw boom; } }],
    ['nested getter', [1, { get a() { throw boom; } }]],
    ['array index getter', Object.defineProperty([1, 2], 1, { get() { throw boom; } })],
    ['ownKeys trap', new Proxy({}, { ownKeys() { throw boom; } })],
    ['get trap', new Proxy({ a: 1 }, { get() { throw boom; } })],
  ];
  for (const [name, value] of throwing) {
    assert.throws(() => cbor.encode(value), (e) => e === boom, name);
  }
  const { proxy, revoke } = Proxy.revocable({}, {});
  revoke();
  assert.throws(() => cbor.encode(proxy), TypeError);
});

test('circular values throw a TypeError that says so', () => {
  const self = {};
  self.self = self;
  const list = [];
  list.push([list]);
  for (const value of [self, list, { a: { b: self } }]) {
    assert.throws(() => cbor.encode(value), {
      name: 'TypeError',
      message: /circular/,
    });
  }
  // Shared, not circular: the same object twice is fine.
  const shared = { x: 1 };
  assert.equal(hex([shared, shared]), '82' + 'a16178' + f64(1) + 'a16178' + f64(1));
});

test('a cycle is found where it closes, at any depth; a value met again elsewhere is no cycle', () => {
  // A chain of `depth` objects, the last of which holds one above it.
  const chain = (depth, back) => {
    const nodes = Array.from({ length: depth }, () => ({}));
    for (let i = 0; i + 1 < depth; i++) nodes[i].k = nodes[i + 1];
    nodes[depth - 1].back = nodes[back];
    return nodes[0];
  };
  const at = (depth) => 'value' + '.k'.repeat(depth - 1) + '.back';
  // [name, depth of the chain, the level its last object points back to]
  const cycles = [
    ['within the open containers scanned', 31, 0],
    ['at the last one scanned', 32, 0],
    ['one past them, back to the first', 33, 0],
    ['one past them, back to the 33rd', 33, 32],
    ['deep, back to a deep one', 400, 40],
    ['at the bound, back to its parent', 999, 997],
  ];
  const codec = cbor.createCodec();
  for (const encode of [cbor.encode, codec.encode]) {
    for (const [name, depth, back] of cycles) {
      assert.throws(() => encode(chain(depth, back)), { name: 'TypeError', message: /^Converting circular structure to CBOR/, path: at(depth) }, name);
    }
    // Deep down, the same objects in branch after branch, more of them than
    // one walk keeps track of at once, then a cycle.
    const shared = { inner: { leaf: [1] } };
    const top = {};
    let node = top;
    for (let i = 0; i < 40; i++) node = node.k = {};
    node.list = Array.from({ length: 5000 }, (_, i) => ({ i, a: shared, b: { c: shared } }));
    const copy = JSON.parse(JSON.stringify(top));
    assert.deepEqual(Buffer.from(encode(top)), Buffer.from(encode(copy)), 'shared, not circular');
    node.list.push({ again: node });
    assert.throws(() => encode(top), { path: 'value' + '.k'.repeat(40) + '.list[5000].again' }, 'then a cycle');
  }
});

function nested(depth) {
  let v = 0;
  for (let i = 0; i < depth; i++) v = i % 2 ? [v] : { k: v };
  return v;
}

test('nesting is bounded at 1000 levels', () => {
  assert.equal(cbor.encode(nested(1000)).byteLength, 500 * 1 + 500 * 3 + 9);
  assert.throws(() => cbor.encode(nested(1001)), {
    name: 'RangeError',
    message: 'Value is nested deeper than 1000 levels',
  });
  assert.throws(() => cbor.encode(nested(100_000)), RangeError);
});

test('exports: names and order', () => {
  const names = Object.keys(binding);
  // The four functions first, in their order; what was added since after them.
  assert.deepEqual(names.slice(0, 4), ['encode', 'decode', 'toText', 'toJson']);
  assert.deepEqual(names.slice(4), [
    'diagnose', 'diagnoseEdn', 'parseDiagnostic', 'encodeText', 'comment', 'render', 'shapeCounts', 'tinycborOnly', 'stackLeft', 'Tagged', 'Simple', 'createCodec',
    'useUrl',
  ]);
  for (const name of names.slice(0, 4)) {
    assert.equal(binding[name].name, name);
    assert.equal(cbor[name], binding[name]);
    assert.throws(() => new binding[name](new ArrayBuffer(1)), TypeError);
  }
  for (const name of ['comment', 'Tagged', 'Simple']) assert.equal(cbor[name], binding[name]);
  // diagnose and parseDiagnostic read their options and text in index.js
  // first; the notation's own entry is not in the API.
  for (const name of ['diagnose', 'parseDiagnostic']) assert.equal(cbor[name].name, name);
  assert.equal(cbor.diagnoseEdn, undefined);
  // The command-line tool's renderer and encoder stay out of the API.
  assert.equal(cbor.render, undefined);
  assert.equal(cbor.encodeText, undefined);
  assert.equal(cbor[Symbol.for('cbor-native.render')], binding.render);
  assert.equal(cbor[Symbol.for('cbor-native.encodeText')], binding.encodeText);
  // As are the count of decode's shapes, the switch to tinycbor's path
  // alone and the stack left, which the tests use, and the hand-over of
  // node:url's URL, which index.js makes once; isRefusal is index.js's own.
  assert.deepEqual(
    Object.keys(cbor).sort(),
    [
      ...names.filter((name) => !['diagnoseEdn', 'encodeText', 'render', 'shapeCounts', 'tinycborOnly', 'stackLeft', 'useUrl'].includes(name)),
      'isRefusal',
    ].sort(),
  );
});

test('loads and encodes in worker threads', async () => {
  const script = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { encode } = require(workerData.index);
    let deep = 0;
    for (let i = 0; i < 1000; i++) deep = [deep];
    encode(deep);
    parentPort.postMessage(Buffer.from(encode({ n: workerData.n })).toString('hex'));
  `;
  const index = path.join(__dirname, '..');
  const results = await Promise.all(
    [1, 2, 3].map(
      (n) =>
        new Promise((resolve, reject) => {
          const w = new Worker(script, { eval: true, workerData: { index, n } });
          w.once('message', resolve);
          w.once('error', reject);
        }),
    ),
  );
  assert.deepEqual(results, [1, 2, 3].map((n) => 'a1616e' + f64(n)));
});

test('long arrays: every element read once and in order, however they are read', () => {
  const reads = [];
  const long = Array.from({ length: 40 }, (_, i) => i * 0.5);
  for (const i of [3, 20, 39]) {
    Object.defineProperty(long, i, {
      get() {
        reads.push(i);
        return i === 20 ? { at: i } : -i;
      },
      enumerable: true,
    });
  }
  // A getter that encodes another long array meanwhile uses tapes of its own.
  Object.defineProperty(long, 30, {
    get() {
      reads.push(30);
      return Array.from(cbor.decode(cbor.encode(Array.from({ length: 50 }, (_, k) => k))));
    },
  });
  const expected = long.map((v, i) => (i === 30 ? Array.from({ length: 50 }, (_, k) => k) : v));
  reads.length = 0;
  for (const codec of [cbor, cbor.createCodec()]) {
    assert.deepEqual(codec.decode(codec.encode(long)), expected);
  }
  assert.deepEqual(reads, [3, 20, 30, 39, 3, 20, 30, 39]);
  // Holes read as undefined; a mixed array keeps every kind.
  const mixed = [1, 'a', true, false, null, undefined, , 2.5, [3], { b: 4 }, 'é', -0, NaN, 1e300, 'z', 7, 8];
  assert.deepEqual(cbor.decode(cbor.encode(mixed)), Array.from(mixed));
  assert.equal(hex(mixed.slice(0, 3)), '83' + f64(1) + '6161f5');
});

test('long arrays: the walk stops at the first unsupported element and reads nothing after it', () => {
  let read = false;
  const long = Array.from({ length: 30 }, (_, i) => i);
  long[10] = Symbol('x');
  Object.defineProperty(long, 11, {
    get() {
      read = true;
      return 0;
    },
  });
  assert.throws(() => cbor.encode(long), { path: 'value[10]' });
  assert.throws(() => cbor.createCodec().encode(long), { message: 'Cannot encode a symbol at value[10]' });
  assert.equal(read, false);
  // A circular element stops the walk before the next one is read.
  long[10] = long;
  assert.throws(() => cbor.encode(long), { message: /circular/, path: 'value[10]' });
  assert.equal(read, false);
});

test('objects: names are taken before any value is read, and each is written with its own bytes', () => {
  // A getter that adds and deletes properties changes nothing about the names.
  const changing = () => ({
    a: 1,
    get b() {
      delete this.c;
      this.d = 4;
      return 2;
    },
    c: 3,
    e: 5,
  });
  for (const codec of [cbor, cbor.createCodec()]) {
    assert.deepEqual(codec.decode(codec.encode(changing())), { a: 1, b: 2, c: undefined, e: 5 });
  }
  // Names met in a nested encode, run by a getter, get numbers of their own.
  const outer = {
    first: 1,
    get inner() {
      return cbor.decode(cbor.encode({ x1: 1, x2: { x3: 3 } }));
    },
    last: 'z',
  };
  for (let round = 0; round < 3; round++) {
    assert.deepEqual(cbor.decode(cbor.encode([outer, { x3: 1, first: 2, x1: 3 }])), [
      { first: 1, inner: { x1: 1, x2: { x3: 3 } }, last: 'z' },
      { x3: 1, first: 2, x1: 3 },
    ]);
  }
  // More distinct names than are numbered: the rest are written each time.
  const wide = Object.fromEntries(Array.from({ length: 10_000 }, (_, i) => [`name${i}`, i]));
  for (let round = 0; round < 2; round++) assert.deepEqual(cbor.decode(cbor.encode(wide)), wide);
  // A walk of mostly names beyond the full numbering starts it afresh for the
  // next one, which numbers its names again.
  for (let round = 0; round < 3; round++) {
    const fresh = { [`fresh${round}`]: round, name9999: 1, again: { [`fresh${round}`]: 2 } };
    assert.deepEqual(cbor.decode(cbor.encode(fresh)), fresh);
    assert.deepEqual(cbor.decode(cbor.encode(fresh)), fresh);
    assert.deepEqual(cbor.decode(cbor.encode(wide)), wide);
  }
  const special = JSON.parse('{"__proto__": 1, "0": 2, "constructor": 3, "": 4}');
  assert.deepEqual(cbor.decode(cbor.encode(special)), special);
});

test('long arrays: arrays of numbers inside are read as the walk would read them', () => {
  const numbers = (n) => Array.from({ length: n }, (_, i) => i + 0.5);
  // Arrays of numbers, arrays that stop being numbers, holes, empty ones.
  const inner = [[1, 2], [3, 'x', 4, [5]], [6, , 7], [], numbers(30), [{ a: 1 }, 2], [8, null]];
  const long = [...inner, ...inner, ...inner];
  for (const codec of [cbor, cbor.createCodec()]) {
    assert.deepEqual(codec.decode(codec.encode(long)), long.map((a) => Array.from(a)));
  }
  // A proxy of an array is an object to the walk: its traps run as for any
  // proxy, wherever it stands.
  const traps = (log) =>
    new Proxy([1, 2], {
      ownKeys: (t) => (log.push('ownKeys'), Reflect.ownKeys(t)),
      get: (t, k) => (log.push(`get ${String(k)}`), Reflect.get(t, k)),
      getOwnPropertyDescriptor: (t, k) => (log.push(`gopd ${String(k)}`), Reflect.getOwnPropertyDescriptor(t, k)),
    });
  const alone = [];
  const inRun = [];
  cbor.encode(traps(alone));
  const encoded = cbor.decode(cbor.encode([...numbers(20), traps(inRun)]));
  assert.deepEqual(inRun, alone);
  assert.deepEqual(encoded.at(-1), { 0: 1, 1: 2 });
});

test('long arrays: an array being walked is not read again, and the nesting bound holds', () => {
  let reads = 0;
  const self = numbers(20);
  function numbers(n) {
    return Array.from({ length: n }, (_, i) => i);
  }
  Object.defineProperty(self, 0, {
    get() {
      reads++;
      return 0;
    },
  });
  self.push(self);
  assert.throws(() => cbor.encode(self), { message: /circular/, path: 'value[20]' });
  assert.equal(reads, 1);
  // 999 arrays around a long one: its arrays of numbers are level 1001.
  const deep = (inner) => {
    let v = inner;
    for (let i = 0; i < 998; i++) v = [v];
    return v;
  };
  const fits = numbers(20);
  assert.equal(cbor.decode(cbor.encode(deep([...fits, [1]]))).flat(Infinity).length, 21);
  let read = false;
  const tooDeep = [...fits, Object.defineProperty([1], 0, { get: () => ((read = true), 1) })];
  assert.throws(() => cbor.encode(deep([tooDeep])), { name: 'RangeError', message: 'Value is nested deeper than 1000 levels' });
  assert.equal(read, false);
});

// The head of a text string of `length` bytes, in hex.
const textHead = (length) => {
  const b = Buffer.alloc(9);
  if (length < 24) return (0x60 + length).toString(16);
  if (length <= 0xff) return '78' + length.toString(16).padStart(2, '0');
  if (length <= 0xffff) return '79' + length.toString(16).padStart(4, '0');
  b.writeUInt32BE(length);
  return '7a' + b.subarray(0, 4).toString('hex');
};

test('text whose UTF-8 needs another head than its count of UTF-16 units', () => {
  const cases = [
    ['12 é: 12 units, 24 bytes', 'é'.repeat(12)],
    ['128 é: 128 units, 256 bytes', 'é'.repeat(128)],
    ['8 €: 8 units, 24 bytes', '€'.repeat(8)],
    ['6 astral characters: 12 units, 24 bytes', '\u{1F600}'.repeat(6)],
    ['21846 €: 21846 units, 65538 bytes', '€'.repeat(21846)],
    ['Latin-1 after ASCII: 30 units, 31 bytes', 'a'.repeat(29) + 'é'],
    ['a lone surrogate: 1 unit, 3 bytes', '\ud800'.repeat(8)],
  ];
  const codec = cbor.createCodec();
  for (const [name, text] of cases) {
    const utf8 = Buffer.from(text);
    const expected = textHead(utf8.length) + utf8.toString('hex');
    assert.equal(hex(text), expected, name);
    assert.equal(Buffer.from(codec.encode(text)).toString('hex'), expected, name);
    // As a value after a key, where the walk has written other items first.
    assert.equal(hex({ k: text }), 'a1616b' + expected, name);
  }
});

test('values with more items than the walk puts down at once encode in full', () => {
  const values = [
    ['10,000 numbers', Array.from({ length: 10_000 }, (_, i) => i / 4)],
    ['9,000 literals', Array.from({ length: 9_000 }, (_, i) => [true, false, null, 0][i % 4])],
    // numbered names of up to 48 units take more bytes than a head
    ['3,000 long names', Object.fromEntries(Array.from({ length: 3000 }, (_, i) => [`${i}`.padStart(44, 'n'), i]))],
    ['objects of numbers in an array', Array.from({ length: 3000 }, (_, i) => ({ x: i, y: [i, -i] }))],
  ];
  const codecs = [cbor, cbor.createCodec(), cbor.createCodec({ deterministic: true })];
  for (const [name, value] of values) {
    for (const codec of codecs) {
      // Twice: the second time every name is numbered.
      for (let round = 0; round < 2; round++) assert.deepEqual(codec.decode(codec.encode(value)), value, name);
    }
  }
});

test('after a walk whose execution was terminated, later walks are whole', async () => {
  const vm = require('node:vm');
  const big = Array.from({ length: 2000 }, (_, i) => ({ i, s: `s${i}`, a: [i, i + 0.5], o: { t: true } }));
  const value = {
    a: [1, 'x'],
    get b() {
      return cbor.decode(cbor.encode({ c: [2, 'y'] }));
    },
    d: 'z',
  };
  const expected = { a: [1, 'x'], b: { c: [2, 'y'] }, d: 'z' };
  const codec = cbor.createCodec();
  for (const encode of [cbor.encode, codec.encode]) {
    assert.throws(() => vm.runInNewContext('for (;;) encode(big)', { encode, big }, { timeout: 20 }), {
      code: 'ERR_SCRIPT_EXECUTION_TIMEOUT',
    });
    // Right after, and once no JavaScript has run in between.
    assert.deepEqual(cbor.decode(cbor.encode(value)), expected);
    assert.deepEqual(codec.decode(codec.encode(value)), expected);
    await new Promise(setImmediate);
    assert.deepEqual(cbor.decode(cbor.encode(value)), expected);
    assert.deepEqual(codec.decode(codec.encode(value)), expected);
  }
});

// Arrays of 65,536 elements or more, most of them holes.
const LONG = 65536;
const sparse = (length, elements = {}) => {
  const array = [];
  array.length = length;
  for (const [index, value] of Object.entries(elements)) array[index] = value;
  return array;
};

test('long arrays of holes: the bytes of the same array read element by element', () => {
  const codec = cbor.createCodec();
  const sorted = cbor.createCodec({ deterministic: true });
  const withGetter = () => {
    const array = sparse(2 ** 20, { 3: 'a' });
    let calls = 0;
    Object.defineProperty(array, 700000, { get: () => (calls++, { got: calls }), enumerable: true });
    return { array, calls: () => calls };
  };
  const rows = [
    ['one short of a long array, all holes', () => sparse(LONG - 1)],
    ['a long array, all holes', () => sparse(LONG)],
    ['elements at the start, in the middle and at the end', () => sparse(2 ** 20, { 0: 1, 524288: 'mid', [2 ** 20 - 1]: true })],
    ['elements of every kind', () => sparse(3 * LONG, { 1: 0.5, 2: -0, 3: 'text', 4: null, 5: false, 6: [1, [2]], 7: { k: 'v', n: { m: [] } }, 8: sparse(LONG, { 9: 9 }), 100000: undefined })],
    ['a named property besides', () => Object.assign(sparse(LONG * 2, { 5: 5 }), { name: 'x' })],
    ['a non-enumerable element', () => Object.defineProperty(sparse(LONG, { 1: 1 }), 40000, { value: 'hidden', enumerable: false })],
    ['half of it present', () => Array.from({ length: LONG }, (_, i) => (i % 2 ? i : undefined))],
    ['every other index a hole', () => { const a = sparse(LONG); for (let i = 0; i < LONG; i += 2) a[i] = i; return a; }],
  ];
  // The same elements, each read as the walk would read it, in an array
  // without holes: what the walker writes element by element.
  const dense = (array) => Array.from({ length: array.length }, (_, i) => array[i]);
  for (const c of [cbor, codec, sorted]) {
    for (const [name, make] of rows) {
      const array = make();
      assert.equal(Buffer.from(c.encode(array)).toString('hex'), Buffer.from(c.encode(dense(array))).toString('hex'), name);
    }
    // A getter among the elements runs once, when the walk reaches it.
    const { array, calls } = withGetter();
    const bytes = Buffer.from(c.encode(array));
    assert.equal(calls(), 1);
    assert.deepEqual(c.decode(bytes)[700000], { got: 1 });
  }
});

test('long arrays of holes: what reads a hole otherwise, refusals, cycles and exceptions', () => {
  const codec = cbor.createCodec();
  const hex = (c, v) => Buffer.from(c.encode(v)).toString('hex');
  for (const c of [cbor, codec]) {
    // A prototype with an element: a hole reads it.
    const proto = Object.create(Array.prototype, { 7: { value: 'inherited', enumerable: true } });
    const inherits = Object.setPrototypeOf(sparse(LONG, { 1: 1 }), proto);
    assert.equal(c.decode(c.encode(inherits))[7], 'inherited');
    // A proxy among the prototypes: a hole reads through its trap.
    let traps = 0;
    const trapped = Object.setPrototypeOf(sparse(LONG), new Proxy([], { get: (t, k) => (k === '9' ? (traps++, 'trap') : Reflect.get(t, k)) }));
    assert.equal(c.decode(c.encode(trapped))[9], 'trap');
    assert.equal(traps, 1);
    // An array that contains itself, past the holes.
    const self = sparse(LONG * 4);
    self[200000] = [self];
    assert.throws(() => c.encode(self), { name: 'TypeError', message: /^Converting circular structure to CBOR/ });
    // An element with no encoding: where it was met.
    const symbol = sparse(LONG * 4, { 200001: Symbol('s') });
    assert.throws(() => c.encode({ a: symbol }), c === cbor ? { name: 'TypeError' } : { path: 'value.a[200001]' });
    // A getter's exception passes through as it is; the next call is right.
    const boom = new Error('boom');
    const throwing = Object.defineProperty(sparse(LONG * 4), 5, { get() { throw boom; }, enumerable: true });
    assert.throws(() => c.encode([throwing]), (e) => e === boom);
    assert.equal(hex(c, sparse(LONG, { 1: 1 })), hex(c, Array.from({ length: LONG }, (_, i) => (i === 1 ? 1 : undefined))));
  }
});

test('an array whose encoding cannot fit the longest result is refused at once', (t) => {
  // The codec's results are typed arrays: 2^32 bytes at most on Node 20,
  // 2^53 - 1 later, as encode()'s ArrayBuffers on every line. 2^32 - 1
  // elements take 2^32 + 4 bytes at least (test:limits encodes them).
  const longest = require('node:buffer').constants.MAX_LENGTH;
  if (longest >= 2 ** 32 + 5) return t.skip(`a typed array holds ${longest} bytes`);
  const huge = sparse(2 ** 32 - 1, { [2 ** 32 - 2]: 1 });
  const message = `The encoding is longer than the longest buffer the engine allows (${longest} bytes)`;
  const codec = cbor.createCodec();
  assert.throws(() => codec.encode(huge), { name: 'RangeError', message: `${message} at value`, path: 'value' });
  assert.throws(() => codec.encode({ list: [0, huge] }), { name: 'RangeError', message: `${message} at value.list[1]`, path: 'value.list[1]' });
  // One that fits only without what was written before it.
  const almost = sparse(longest - 6);
  assert.throws(() => codec.encode(['x', almost]), { name: 'RangeError', path: 'value[1]' });
});
