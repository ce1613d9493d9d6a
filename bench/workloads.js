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

// ---- Beyond JSON: the kinds CBOR carries that JSON cannot, and the tiny calls ----
// Timed by the 'peer' processes of child.js: ours against one other library at a time
// (cbor-x, cborg, msgpackr), each decoding what its own encoder wrote.

// A COSE_Key (RFC 9052) for an EC2 P-256 key: kty 2, kid, crv 1, x and y. Five integer
// keys, three of them byte strings.
function coseKey(rnd, kid = bytes(rnd, 16)) {
  return new Map([[1, 2], [2, kid], [-1, 1], [-2, bytes(rnd, 32)], [-3, bytes(rnd, 32)]]);
}

function bytes(rnd, n) {
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) out[i] = Math.floor(rnd() * 256);
  return out;
}

// What a COSE exchange carries, in turn: EC2 keys, OKP (Ed25519) keys with a kid and
// an alg, and COSE_Sign1 messages [protected header bytes, unprotected {4: kid},
// payload, 64-byte signature]. Integer-keyed Maps, arrays and byte strings only.
function coseItems(n) {
  const rnd = random(5);
  const out = [];
  for (let i = 0; i < n; i++) {
    const kid = bytes(rnd, 8 + (i % 9));
    if (i % 3 === 0) out.push(coseKey(rnd, kid));
    else if (i % 3 === 1) out.push(new Map([[1, 1], [2, kid], [3, -8], [-1, 6], [-2, bytes(rnd, 32)]]));
    else {
      const payload = bytes(rnd, 32 + Math.floor(rnd() * 225));
      out.push([Uint8Array.of(0xa1, 0x01, 0x26), new Map([[4, kid]]), payload, bytes(rnd, 64)]);
    }
  }
  return out;
}

// Text beyond ASCII: each string 10 to 1000 code points, mostly CJK ideographs and
// kana (three UTF-8 bytes each), a tenth emoji (four bytes, a surrogate pair), some
// spaces and punctuation.
function cjkStrings(n) {
  const rnd = random(6);
  const out = [];
  for (let i = 0; i < n; i++) {
    const length = 10 + Math.floor(rnd() * 991);
    let s = '';
    for (let j = 0; j < length; j++) {
      const r = rnd();
      const cp = r < 0.6 ? 0x4e00 + Math.floor(rnd() * 0x5200) // CJK unified ideographs
        : r < 0.8 ? 0x3041 + Math.floor(rnd() * 0x56) // hiragana
          : r < 0.9 ? 0x1f300 + Math.floor(rnd() * 0x250) // pictographs and emoticons
            : r < 0.95 ? 0x3001 // ideographic comma
              : 0x20;
      s += String.fromCodePoint(cp);
    }
    out.push(s);
  }
  return out;
}

// Unsigned 64-bit integers from 2^53 up, so every library gives them back as bigints.
function uint64s(n) {
  const rnd = random(7);
  const out = new Array(n);
  for (let i = 0; i < n; i++) {
    const hi = (Math.floor(rnd() * 2 ** 32) | 0x00200000) >>> 0;
    out[i] = (BigInt(hi) << 32n) | BigInt(Math.floor(rnd() * 2 ** 32));
  }
  return out;
}

// Objects and arrays in turn, `levels` deep: {level, name, next: [level, next]}, ...
function nested(levels) {
  let v = null;
  for (let i = levels - 1; i >= 0; i--) v = i % 2 ? [i, v] : { level: i, name: `level ${i}`, next: v };
  return v;
}

function float32s(n) {
  const rnd = random(8);
  const out = new Float32Array(n);
  for (let i = 0; i < n; i++) out[i] = (rnd() - 0.5) * 2000;
  return out;
}

// Small integers, as counts and offsets are: -500 to 999, so one-, two- and
// three-byte heads.
function smallInts(n) {
  const rnd = random(9);
  const out = new Array(n);
  for (let i = 0; i < n; i++) out[i] = Math.floor(rnd() * 1500) - 500;
  return out;
}

const COSE_KEY = 'COSE key';
const COSE_ITEMS = '500 COSE-like items';
const CANADA_POLLUTED = 'canada.json, after same-keyed objects';
const PEERS = ['cbor-x', 'cborg', 'msgpackr'];
// msgpackr writes MessagePack: a real alternative, but not a CBOR peer, so the ratio
// the goals are stated in ("ours ÷ the best CBOR peer") leaves it out.
const CBOR_PEERS = ['cbor-x', 'cborg'];
const FLOOR = 'new ArrayBuffer(n)';

// name; make; dirs: the directions timed (those the goals in index.js name); functions:
// ours is also timed as encode() / decode(), for kinds the JSON-shaped functions carry,
// beside createCodec(); peerOptions: what each peer needs, beyond its defaults, to
// carry the kind (a peer that cannot is "not timed" with the reason); floor: the
// JSON-shaped encode() is also timed against `new ArrayBuffer(n)` for its n, the least
// a function that returns an ArrayBuffer of its own can take.
const MAPS = { cborg: { decode: { useMaps: true } }, msgpackr: { mapsAsObjects: false } };
const TYPED = { cborg: { extended: true }, msgpackr: { moreTypes: true } };
const BEYOND = [
  { name: COSE_KEY, make: () => coseKey(random(10)), dirs: ['decode', 'encode'], peerOptions: MAPS },
  { name: COSE_ITEMS, make: () => coseItems(500), dirs: ['decode'], peerOptions: MAPS },
  { name: 'a 16-byte Uint8Array', make: () => bytes(random(11), 16), dirs: ['decode'] },
  { name: '2,000 CJK/emoji strings', make: () => cjkStrings(2000), dirs: ['decode'], functions: true },
  { name: '100,000 uint64 BigInts', make: () => uint64s(100000), dirs: ['decode'] },
  { name: '200-level nested objects and arrays', make: () => nested(200), dirs: ['encode'], functions: true },
  {
    name: 'a 64 KiB Uint8Array in an object',
    make: () => ({ name: 'blob', data: bytes(random(12), 65536) }),
    dirs: ['decode', 'encode'],
  },
  { name: 'Float32Array of 10,000', make: () => float32s(10000), dirs: ['encode'], peerOptions: TYPED },
  { name: '1,000,000 small integers', make: () => smallInts(1000000), dirs: ['decode'], functions: true },
  { name: 'tiny: 1', make: () => 1, dirs: ['decode'], floor: true },
  { name: 'tiny: true', make: () => true, dirs: ['decode'], floor: true },
  { name: 'tiny: "hello"', make: () => 'hello', dirs: ['decode'], floor: true },
  { name: 'tiny: {id, name, ok}', make: () => ({ id: 7, name: 'Ada', ok: true }), dirs: ['encode'], floor: true },
  { name: 'tiny: [1.5, 2.5]', make: () => [1.5, 2.5], dirs: ['decode'], floor: true },
];

// The rows beyond JSON, and canada.json's after same-keyed objects when it is among
// the files: the "polluted" variant (see pollute) of its codec decode, against the
// three peers.
function beyond(files = []) {
  const rows = BEYOND.map((w) => ({
    name: w.name,
    dirs: w.dirs,
    entries: w.functions ? ['codec', 'functions'] : ['codec'],
    floor: !!w.floor,
    polluted: false,
  }));
  const canada = files.find((f) => path.basename(f) === 'canada.json');
  if (canada) {
    rows.push({ name: CANADA_POLLUTED, file: canada, dirs: ['decode'], entries: ['codec'], floor: false, polluted: true });
  }
  return rows;
}

// A row beyond JSON, its value built anew, and the options each peer takes for it.
function beyondNamed(name, file) {
  if (name === CANADA_POLLUTED) return { value: fromFile(file).value, peerOptions: {} };
  const w = BEYOND.find((x) => x.name === name);
  if (!w) throw new Error(`No row beyond JSON named ${name}`);
  return { value: w.make(), peerOptions: w.peerOptions || {} };
}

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
  beyond, beyondNamed, PEERS, CBOR_PEERS, FLOOR, CANADA_POLLUTED,
};
