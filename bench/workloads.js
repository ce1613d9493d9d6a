'use strict';
// The values the benchmark converts: JSON documents named on the command line, then a
// fixed set built here from a seeded generator, so every run times the same data.

const fs = require('node:fs');
const path = require('node:path');

// Small fast PRNG (mulberry32) so the built-in data is identical from run to run.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const WORDS = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot', 'golf', 'hotel',
  'india', 'juliett', 'kilo', 'lima', 'mike', 'november', 'oscar', 'papa'];

function smallObject() {
  return {
    id: 48151623,
    name: 'Ada Lovelace',
    email: 'ada@example.org',
    active: true,
    score: 98.625,
    tags: ['math', 'poetry', 'engines'],
    address: { city: 'London', postcode: 'W1', floor: 2 },
    created: '1815-12-10T08:30:00.000Z',
    manager: null,
    ratio: 0.1,
  };
}

function records(n) {
  const rnd = random(1);
  const pick = () => WORDS[Math.floor(rnd() * WORDS.length)];
  const out = [];
  for (let i = 0; i < n; i++) {
    out.push({
      id: i,
      name: `${pick()} ${pick()}`,
      email: `${pick()}.${i}@example.com`,
      active: rnd() < 0.5,
      age: 18 + Math.floor(rnd() * 60),
      balance: Math.round(rnd() * 1e8) / 100,
      tags: [pick(), pick()],
      location: { lat: rnd() * 180 - 90, lon: rnd() * 360 - 180 },
      note: rnd() < 0.2 ? null : pick().repeat(3),
    });
  }
  return out;
}

function floats(n) {
  const rnd = random(2);
  const out = new Array(n);
  for (let i = 0; i < n; i++) out[i] = (rnd() - 0.5) * 2000;
  return out;
}

function longString(bytes) {
  const rnd = random(3);
  let s = '';
  while (s.length < bytes) s += WORDS[Math.floor(rnd() * WORDS.length)] + ' ';
  return s.slice(0, bytes);
}

function map(pairs) {
  const o = {};
  for (let i = 0; i < pairs; i++) o[`key${i}`] = i;
  return o;
}

const MAP_LARGE = 'map of 100,000 pairs';
const MAP_SMALL = 'map of 10,000 pairs';
const SMALL_OBJECT = 'small object (10 keys)';
const SMALL_ARRAY = '[1.5, 2.5]';
const RECORDS = 'array of 1000 records';
const FLOATS = '100,000 floats';
const LONG_STRING = '1 MB ASCII string';

// `small`: timed per call against the recorded baseline. `polluted`: also timed after
// other code has built objects with its keys (see pollute); the maps have more keys than
// any shape builder takes, and the others have no objects.
const BUILT_IN = [
  { name: SMALL_OBJECT, make: smallObject, small: true, polluted: true },
  { name: SMALL_ARRAY, make: () => [1.5, 2.5], small: true, polluted: false },
  { name: RECORDS, make: () => records(1000), small: false, polluted: true },
  { name: FLOATS, make: () => floats(100000), small: false, polluted: false },
  { name: LONG_STRING, make: () => longString(1 << 20), small: false, polluted: false },
  { name: MAP_LARGE, make: () => map(100000), small: false, polluted: false },
  { name: MAP_SMALL, make: () => map(10000), small: false, polluted: false },
];

// Input that arrives in pieces, timed by the 'stream' processes of child.js:
// many small items read from a file, and one large item in 64 KiB chunks.
const STREAM_FILE = '200,000 records of 4 keys, from a file';
const STREAM_CHUNKS = 'one 20 MB array, in 64 KiB chunks';

function smallRecords(n) {
  const rnd = random(4);
  return Array.from({ length: n }, (_, i) => ({
    id: i,
    name: WORDS[Math.floor(rnd() * WORDS.length)],
    score: Math.round(rnd() * 1e6) / 100,
    active: rnd() < 0.5,
  }));
}

const STREAMS = [
  { name: STREAM_FILE, make: () => smallRecords(200000) },
  // About 20 MB as the codec writes it.
  { name: STREAM_CHUNKS, make: () => records(126000) },
];

function streams() {
  return STREAMS.map(({ name }) => ({ name }));
}

function streamNamed(name) {
  const w = STREAMS.find((x) => x.name === name);
  if (!w) throw new Error(`No stream workload named ${name}`);
  return { name: w.name, value: w.make() };
}

function builtIn() {
  return BUILT_IN.map(({ name, make, small, polluted }) => ({ name, value: make(), small, polluted }));
}

// The built-in workload of that name, built anew.
function builtInNamed(name) {
  const w = BUILT_IN.find((x) => x.name === name);
  if (!w) throw new Error(`No built-in workload named ${name}`);
  return { name: w.name, value: w.make(), small: w.small, polluted: w.polluted };
}

function hasObjects(v) {
  if (typeof v !== 'object' || v === null) return false;
  if (!Array.isArray(v)) return true;
  return v.some(hasObjects);
}

// What other code in an application does all the time: it builds objects with the same
// keys in the same order as the data's, but stores its values in other representations:
// a fraction where the data has a small integer, an integer where it has a fraction or
// anything else. Objects made so share the engine's hidden-class transitions with every
// other object of those keys, and the fields of those maps are generalised (some maps
// deprecated) to hold both. Plain assignments on {}, as most code writes them; a
// "__proto__" key would set the prototype instead, so an object stops before it.
// Returns the objects it built (kept by the caller, so none is optimised away).
function pollute(value) {
  const made = [];
  const other = (v) => (typeof v === 'number' && Number.isInteger(v) && Math.abs(v) < 2 ** 30 ? v + 0.5 : 1);
  const stack = [value];
  while (stack.length) {
    const v = stack.pop();
    if (typeof v !== 'object' || v === null) continue;
    const keys = Object.keys(v);
    if (!Array.isArray(v)) {
      const o = {};
      for (const k of keys) {
        if (k === '__proto__') break;
        o[k] = other(v[k]);
      }
      made.push(o);
    }
    for (const k of keys) stack.push(v[k]);
  }
  return made;
}

function fromFile(file) {
  let value;
  try {
    value = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (err) {
    throw new Error(`${file} is not a readable JSON document: ${err.message}`);
  }
  return { name: path.basename(file), value, small: false, polluted: hasObjects(value) };
}

module.exports = {
  builtIn, builtInNamed, fromFile, pollute, MAP_LARGE, MAP_SMALL, SMALL_OBJECT, SMALL_ARRAY, RECORDS, FLOATS,
  LONG_STRING,
  streams, streamNamed, STREAM_FILE, STREAM_CHUNKS,
};
