'use strict';
// Decoded objects of a key sequence met again are built by a compiled shape. Other
// code making objects with the same keys must not change how those are built: this is
// checked through V8's own view (--allow-natives-syntax) in a child process, since a
// time would prove nothing in a test.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..');

const child = `
const { encode, decode, createCodec } = require(${JSON.stringify(root)});
const records = Array.from({ length: 200 }, (_, i) => ({
  id: i,
  name: 'n' + i,
  score: i + 0.5,
  ok: i % 2 === 0,
  tags: ['a', i],
  at: { x: i, y: -i },
  0: 'index key',
}));
const codec = createCodec();
const readers = { decode: [decode, encode(records)], codec: [codec.decode, codec.encode(records)] };
const objects = (tree) => tree.flatMap((r) => [r, r.at]);

// Long enough for the shapes to be compiled and their builders optimised.
const before = {};
for (const [name, [read, bytes]] of Object.entries(readers)) {
  for (let i = 0; i < 2000; i++) before[name] = read(bytes);
}
console.log('-- other code starts');
// Same keys in the same order, with other representations: fractions for small
// integers, integers for fractions and everything else.
const other = (v) => (Number.isInteger(v) ? v + 0.5 : 1);
const made = [];
for (const r of records) {
  for (const v of [r, r.at]) {
    const o = {};
    for (const k of Object.keys(v)) o[k] = other(v[k]);
    made.push(o);
  }
}
// Setters for an index key and a named key that the records have: compiled
// builders define their keys and never reach them.
let setterCalls = 0;
for (const key of ['0', 'name']) {
  Object.defineProperty(Object.prototype, key, { set() { setterCalls++; }, configurable: true });
}
const afters = {};
for (const [name, [read, bytes]] of Object.entries(readers)) {
  for (let i = 0; i < 2000; i++) afters[name] = read(bytes);
}
delete Object.prototype[0];
delete Object.prototype.name;
const report = { setterCalls };
for (const name of Object.keys(readers)) {
  const after = afters[name];
  const was = objects(before[name]);
  const now = objects(after);
  report[name] = {
    equal: JSON.stringify(after) === JSON.stringify(records),
    fast: now.every((o) => %HasFastProperties(o) && Object.getPrototypeOf(o) === Object.prototype),
    keptMaps: now.every((o, i) => %HaveSameMap(o, was[i])),
    sharedWithOther: now.filter((o, i) => %HaveSameMap(o, made[i])).length,
  };
}
console.log(JSON.stringify(report));
`;

test('other code building same-keyed objects leaves the compiled shapes as they were', () => {
  const run = spawnSync(process.execPath, ['--allow-natives-syntax', '--trace-deopt', '-e', child], {
    encoding: 'utf8',
    maxBuffer: 1 << 26,
    timeout: 120_000,
  });
  assert.equal(run.status, 0, run.stderr);
  const lines = run.stdout.trim().split('\n');
  const { setterCalls, ...report } = JSON.parse(lines.pop());
  assert.equal(setterCalls, 0, 'a setter on Object.prototype ran');
  for (const [name, r] of Object.entries(report)) {
    assert.ok(r.equal, `${name}: decoded data differs`);
    assert.ok(r.fast, `${name}: an object left fast mode or Object.prototype`);
    // The decoded objects' hidden classes are their own: other code neither shares
    // nor deprecates them, so objects decoded after it have the maps of those before.
    assert.equal(r.sharedWithOther, 0, `${name}: decoded objects share hidden classes with other code's`);
    assert.ok(r.keptMaps, `${name}: decoded objects changed hidden class after other code ran`);
  }
  // ... and no shape builder was thrown away because of it. An index setter on
  // Object.prototype trips the engine's process-wide guard that prototypes hold no
  // elements ("dependent property cell changed"): every function that reads array
  // elements, anyone's, is dropped once then, which says nothing of our maps.
  const after = lines.slice(lines.indexOf('-- other code starts') + 1);
  const dropped = after.filter(
    (l) => /\bshape\d+\b/.test(l) && /deoptimiz|bailout/.test(l) && !/dependent property cell changed/.test(l),
  );
  assert.deepEqual(dropped, []);
});

test('every shape met again is compiled, once', () => {
  const binding = require(process.env.CBOR_NATIVE_BINARY
    ? path.resolve(process.env.CBOR_NATIVE_BINARY)
    : path.join(root, 'build', 'Release', 'CBOR.node'));
  const { encode, decode, createCodec } = require(root);
  const before = binding.shapeCounts();
  // Key sets of every size a shape takes, index keys and __proto__ among them,
  // each met several times.
  const rows = Array.from({ length: 64 }, (_, n) =>
    Object.fromEntries(Array.from({ length: n + 1 }, (_, k) => [k % 7 === 3 ? String(k) : k === 5 ? '__proto__' : `key${n}_${k}`, k])),
  );
  for (let round = 0; round < 5; round++) {
    assert.deepEqual(decode(encode(rows)), rows);
    assert.deepEqual(createCodec().decode(createCodec().encode(rows)), rows);
  }
  const after = binding.shapeCounts();
  assert.equal(after.failed, before.failed, 'a shape failed to compile');
  assert.equal(after.met - before.met, 64);
  assert.equal(after.compiled - before.compiled, 64);
});

// Maps are built by compiled JavaScript with the engine's own set and has:
// user code that replaced them, before the package loaded or after the
// builder was optimised, is never called.
const mapsChild = (early) => `
const original = Map.prototype.set;
${early ? 'patch();' : ''}
const { createCodec } = require(${JSON.stringify(root)});
const util = require('node:util');
function patch() {
  for (const name of ['set', 'has']) {
    Map.prototype[name] = function () { throw new Error('Map.prototype.' + name + ' of user code ran'); };
  }
}
const newMap = (pairs) => {
  const m = new Map();
  for (const [k, v] of pairs) original.call(m, k, v);
  return m;
};
const codec = createCodec();
const keys = Array.from({ length: 300 }, (_, i) =>
  newMap([[1, 2], [3, -7], [-1, 1], [-2, new Uint8Array([i & 255])], ['kid', 'k' + i], [10 + (i % 7), i]]));
// The reference, made with the engine's own set whatever was patched.
const expected = keys.map((m) => Array.from(m));
const bytes = codec.encode(keys);
let after;
let error = null;
try {
  for (let i = 0; i < 500; i++) after = codec.decode(bytes);
  ${early ? '' : 'patch();'}
  for (let i = 0; i < 500; i++) after = codec.decode(bytes);
} catch (err) {
  error = String(err);
}
console.log(JSON.stringify({
  error,
  maps: Array.isArray(after) && after.every((m) => m instanceof Map),
  equal: Array.isArray(after) && util.isDeepStrictEqual(after.map((m) => Array.from(Map.prototype.entries.call(m))), expected),
}));
`;

test('Maps are built without the Map.prototype.set and has of user code', () => {
  for (const [name, early] of [['patched before the package loads', true], ['patched once the builder is optimised', false]]) {
    const run = spawnSync(process.execPath, ['-e', mapsChild(early)], { encoding: 'utf8' });
    assert.equal(run.status, 0, `${name}: ${run.stderr}`);
    const report = JSON.parse(run.stdout.trim().split('\n').pop());
    assert.deepEqual(report, { error: null, maps: true, equal: true }, name);
  }
});

// Arrays of numbers come back with unboxed double elements, as JavaScript's
// literals make them, wherever they are read: short ones alone or inside other
// containers, long ones in batches, after other code built same-keyed objects
// holding such arrays of other kinds, and with a setter on Array.prototype.
const doublesChild = `
const { encode, decode, createCodec } = require(${JSON.stringify(root)});
const util = require('node:util');
const codec = createCodec();
const point = (i) => ({ type: 'Point', coordinates: [i + 0.5, -i - 0.25] });
// Inputs shorter than a batch (64 bytes) are the tiny calls, whose short
// arrays the engine's API makes: each row's input is longer.
const padded = (value) => ({ note: 'x'.repeat(64), value });
const rows = [
  ['a pair, the last item of the input', padded([1.5, 2.5])],
  ['one fraction', padded([0.5])],
  ['eight numbers, the longest literal', padded([1, 2, 3, 4, 5, 6, 7, 8.5])],
  ['a small integer beside a fraction', padded([7, 2.5])],
  ['an integer beyond 31 bits', padded([2 ** 31, 1])],
  ['negative zero', padded([-0, 1])],
  ['short arrays in an array', padded([[1.5], [2.5, 3.5]])],
  ['a pair first, before the rest of the input', [[1.5, 2.5], 'x'.repeat(64)]],
  ['points, a pair in each of an array of objects', Array.from({ length: 40 }, (_, i) => point(i))],
  ['a ring of pairs, a batch', [Array.from({ length: 100 }, (_, i) => [i / 3, -i / 7])]],
];
// A Set, as a setter on Array.prototype takes what push would store.
const numberArrays = (v, out = new Set()) => {
  if (Array.isArray(v)) {
    if (v.length > 0 && v.every((x) => typeof x === 'number')) out.add(v);
    else v.forEach((x) => numberArrays(x, out));
  } else if (v !== null && typeof v === 'object') Object.values(v).forEach((x) => numberArrays(x, out));
  return [...out];
};
let reading = false;
const readers = [['decode', decode, encode], ['codec', codec.decode, codec.encode]];
const check = (when) => rows.flatMap(([row, value]) => readers.map(([name, read, write]) => {
  const bytes = write(value);
  let tree;
  reading = true;
  for (let i = 0; i < 300; i++) tree = read(bytes);
  reading = false;
  const arrays = numberArrays(tree);
  return {
    row: when + ': ' + row + ' (' + name + ')',
    equal: util.isDeepStrictEqual(tree, value),
    arrays: arrays.length === numberArrays(value).length,
    boxed: arrays.filter((a) => !%HasDoubleElements(a)).length,
  };
}));
const report = check('first');
// Other code builds objects with the same keys and arrays of other elements.
const made = [];
for (let i = 0; i < 200; i++) made.push({ type: 1, coordinates: ['x', {}] }, { p: [null] });
report.push(...check('after same-keyed objects'));
// Only the decoder's own work counts: this child's helpers push.
let setterCalls = 0;
Object.defineProperty(Array.prototype, 0, { set() { if (reading) setterCalls++; }, configurable: true });
const withSetter = check('with an index setter on Array.prototype');
delete Array.prototype[0];
report.push(...withSetter);
console.log(JSON.stringify({ setterCalls, report }));
`;

let doubles;
function doublesReport() {
  if (doubles) return doubles;
  const run = spawnSync(process.execPath, ['--allow-natives-syntax', '-e', doublesChild], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  doubles = JSON.parse(run.stdout.trim().split('\n').pop());
  return doubles;
}
// From Node 24 on, one array or another (batches included) comes back boxed
// even first, from run to run: not mended yet, so there every row is in the
// todo below.
const major = Number(process.versions.node.split('.')[0]);
const knownBoxed = (row) => !row.startsWith('first: ') || major >= 24;
function checkDoubles(first) {
  const { setterCalls, report } = doublesReport();
  assert.equal(setterCalls, 0, 'a setter on Array.prototype ran');
  for (const r of report) {
    if (first) {
      assert.ok(r.equal, `${r.row}: decoded data differs`);
      assert.ok(r.arrays, `${r.row}: not every array of numbers came back`);
    }
    if (knownBoxed(r.row) !== first) assert.equal(r.boxed, 0, `${r.row}: arrays of numbers with boxed elements`);
  }
}

test('arrays of numbers are built with unboxed double elements', () => checkDoubles(true));

// From Node 24 on, and once other code has made arrays of other elements,
// the builder's arrays may come back boxed, batches included: not mended yet.
const boxesAfterOthers = major >= 24;
test('arrays of numbers stay unboxed after other code made arrays of other elements, and with an index setter',
  { todo: boxesAfterOthers && 'the engine boxes them from Node 24 on' }, () => checkDoubles(false));
