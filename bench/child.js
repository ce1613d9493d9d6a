'use strict';
// One measuring process: one workload, one comparison. Started by index.js with
// --allow-natives-syntax (to ask V8 how decoded objects are stored) and --expose-gc;
// the job comes as JSON in argv[2], the result goes to stdout as one JSON line.
//
// Kinds of job, each in a process of its own so that no peer shapes what another one
// (or ours) is timed with:
//   cborx     ours against cbor-x configured like ours, both decoding ours' bytes
//   codec     createCodec() against cbor-x's defaults, each decoding its own bytes
//   functions createCodec() against encode() / decode(), both decoding encode()'s bytes
//   json      ours against JSON.parse / JSON.stringify, and the walks over the trees
//   nodecbor  ours against node-cbor
//   peer      a row beyond JSON (workloads.beyond): ours, as createCodec() or as
//             encode() / decode(), against one of cbor-x, cborg and msgpackr, each
//             decoding its own bytes; or the JSON-shaped encode() against
//             new ArrayBuffer(n) of its result's length (peer "new ArrayBuffer(n)")
//   stream    input that arrives in pieces (workloads.streams): createCodec()'s
//             decodeStream over a file against cbor-x's DecoderStream, or its
//             decoder() over 64 KiB chunks of one large item against decode
//             of the item whole

const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { timeCells, timeAsyncCells, warmAll, walk, census, numberArrays } = require('./measure');
const workloads = require('./workloads');

const root = path.resolve(__dirname, '..');
let keep; // what pollute built stays alive until the end

function load(job) {
  return job.file ? workloads.fromFile(job.file) : workloads.builtInNamed(job.workload);
}

// Checks each cell's result against the input before anything is timed: for a decoder,
// what it builds; for an encoder, what `check` builds from its output. A cell whose
// result differs is not timed and carries the reason instead. `seen` maps a result
// before it is compared (see asUint8Arrays); a cell that makes no value (the floor)
// has nothing to check.
function verify(cells, value, seen = (v) => v) {
  for (const c of cells) {
    if (c.noValue) continue;
    try {
      assert.deepStrictEqual(seen(c.check ? c.check() : c.fn()), value);
    } catch (err) {
      c.error = err instanceof assert.AssertionError ? 'result differs from the input' : err.message.split('\n')[0];
    }
  }
  return cells.filter((c) => !c.error);
}

function fastShare(tree) {
  const c = census(tree);
  return { objects: c.objects, arrays: c.arrays, fastObjects: c.fastObjects, fastArrays: c.fastArrays };
}

function cborxCells(value, ours) {
  const cborx = require('cbor-x');
  const config = { useRecords: false, mapsAsObjects: true };
  const encoder = new cborx.Encoder(config);
  const decoder = new cborx.Decoder(config);
  const ab = ours.encode(value);
  const buf = Buffer.from(ab);
  return {
    bytes: { ours: ab.byteLength, peer: encoder.encode(value).length },
    decodeTree: () => ours.decode(ab),
    cells: [
      { id: 'decode ours', fn: () => ours.decode(ab) },
      { id: 'decode peer', fn: () => decoder.decode(buf) },
      { id: 'encode ours', fn: () => ours.encode(value), check: () => ours.decode(ours.encode(value)) },
      { id: 'encode peer', fn: () => encoder.encode(value), check: () => decoder.decode(encoder.encode(value)) },
    ],
  };
}

function codecCells(value, ours) {
  const cborx = require('cbor-x');
  const codec = ours.createCodec();
  const mine = codec.encode(value);
  const theirs = cborx.encode(value);
  return {
    bytes: { ours: mine.byteLength, peer: theirs.length },
    decodeTree: () => codec.decode(mine),
    cells: [
      { id: 'decode ours', fn: () => codec.decode(mine) },
      { id: 'decode peer', fn: () => cborx.decode(theirs) },
      { id: 'encode ours', fn: () => codec.encode(value), check: () => codec.decode(codec.encode(value)) },
      { id: 'encode peer', fn: () => cborx.encode(value), check: () => cborx.decode(cborx.encode(value)) },
    ],
  };
}

// Both decode encode()'s bytes, which both read (decode() refuses the half floats the
// codec writes where they hold a value): the two differ in code, not in what they read.
function functionsCells(value, ours) {
  const codec = ours.createCodec();
  const ab = ours.encode(value);
  return {
    bytes: { ours: codec.encode(value).byteLength, peer: ab.byteLength },
    decodeTree: () => codec.decode(ab),
    cells: [
      { id: 'decode ours', fn: () => codec.decode(ab) },
      { id: 'decode peer', fn: () => ours.decode(ab) },
      { id: 'encode ours', fn: () => codec.encode(value), check: () => codec.decode(codec.encode(value)) },
      { id: 'encode peer', fn: () => ours.encode(value), check: () => ours.decode(ours.encode(value)) },
    ],
  };
}

function jsonCells(value, ours) {
  const ab = ours.encode(value);
  const json = JSON.stringify(value);
  return {
    bytes: { ours: ab.byteLength, peer: Buffer.byteLength(json) },
    decodeTree: () => ours.decode(ab),
    cells: [
      { id: 'decode ours', fn: () => ours.decode(ab) },
      { id: 'decode peer', fn: () => JSON.parse(json) },
      { id: 'encode ours', fn: () => ours.encode(value), check: () => ours.decode(ours.encode(value)) },
      { id: 'encode peer', fn: () => JSON.stringify(value), check: () => JSON.parse(JSON.stringify(value)) },
    ],
    trees: { ours: () => ours.decode(ab), json: () => JSON.parse(json) },
  };
}

function nodeCborCells(value, ours) {
  const nodeCbor = require('cbor');
  const encode = (v) => nodeCbor.encodeOne(v, { highWaterMark: 1 << 28 });
  const ab = ours.encode(value);
  const buf = Buffer.from(ab);
  return {
    bytes: { ours: ab.byteLength, peer: encode(value).length },
    decodeTree: () => ours.decode(ab),
    cells: [
      { id: 'decode ours', fn: () => ours.decode(ab) },
      { id: 'decode peer', fn: () => nodeCbor.decodeFirstSync(buf) },
      { id: 'encode ours', fn: () => ours.encode(value), check: () => ours.decode(ours.encode(value)) },
      { id: 'encode peer', fn: () => encode(value), check: () => nodeCbor.decodeFirstSync(encode(value)) },
    ],
  };
}

const KINDS = { cborx: cborxCells, codec: codecCells, functions: functionsCells, json: jsonCells, nodecbor: nodeCborCells };

// A peer of the rows beyond JSON: its module's defaults but for what the row needs to
// carry its kind (workloads' peerOptions), and byte strings copied out of the input as
// ours and cborg copy them (cbor-x and msgpackr return views of the input unless
// copyBuffers: faster, but they change when the input does).
async function peerCodec(name, options = {}) {
  if (name === 'cbor-x') {
    const { Encoder } = require('cbor-x');
    const c = new Encoder({ useRecords: false, copyBuffers: true, ...options });
    return { encode: (v) => c.encode(v), decode: (b) => c.decode(b) };
  }
  if (name === 'cborg') {
    const { extended, decode: decodeOptions } = options;
    const m = await import(extended ? 'cborg/extended' : 'cborg');
    const decode = decodeOptions ? (b) => m.decode(b, decodeOptions) : (b) => m.decode(b);
    return { encode: (v) => m.encode(v), decode };
  }
  if (name === 'msgpackr') {
    const { Packr } = require('msgpackr');
    const p = new Packr({ useRecords: false, copyBuffers: true, ...options });
    return { encode: (v) => p.pack(v), decode: (b) => p.unpack(b) };
  }
  throw new Error(`No peer named ${name}`);
}

// Node's Buffer, which cbor-x and msgpackr decode byte strings to, as the Uint8Array
// the input holds (same bytes, another prototype), so the check compares contents.
function asUint8Arrays(v) {
  if (Buffer.isBuffer(v)) return new Uint8Array(v);
  if (Array.isArray(v)) return v.map(asUint8Arrays);
  if (v instanceof Map) return new Map([...v].map(([k, x]) => [asUint8Arrays(k), asUint8Arrays(x)]));
  if (v !== null && typeof v === 'object' && Object.getPrototypeOf(v) === Object.prototype) {
    return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, asUint8Arrays(x)]));
  }
  return v;
}

// Bytes of their own, so no later call of the encoder that wrote them can change them.
const own = (b) => (b instanceof ArrayBuffer ? b.slice(0) : Buffer.isBuffer(b) ? Buffer.from(b) : b.slice());

// The cells of a row beyond JSON, for the directions job.dirs names.
async function peerCells(job, value, peerOptions, ours) {
  const mine = job.entry === 'functions' ? { encode: ours.encode, decode: ours.decode } : ours.createCodec();
  const myBytes = own(mine.encode(value));
  const cells = [];
  const wants = (dir) => job.dirs.includes(dir);
  if (job.peer === workloads.FLOOR) {
    // The least an encode() that returns an ArrayBuffer of its own can take.
    const n = myBytes.byteLength;
    cells.push({ id: 'encode ours', fn: () => mine.encode(value), check: () => mine.decode(mine.encode(value)) });
    cells.push({ id: 'encode peer', fn: () => new ArrayBuffer(n), noValue: true });
    return { bytes: { ours: n, peer: n }, cells, trees: null };
  }
  const peer = await peerCodec(job.peer, peerOptions[job.peer]);
  let theirs = null;
  let cannot = null;
  try {
    theirs = own(peer.encode(value));
  } catch (err) {
    cannot = `cannot encode it: ${err.message.split('\n')[0]}`;
  }
  if (wants('decode')) {
    cells.push({ id: 'decode ours', fn: () => mine.decode(myBytes) });
    cells.push({ id: 'decode peer', fn: () => peer.decode(theirs), error: cannot });
  }
  if (wants('encode')) {
    cells.push({ id: 'encode ours', fn: () => mine.encode(value), check: () => mine.decode(mine.encode(value)) });
    cells.push({ id: 'encode peer', fn: () => peer.encode(value), check: () => peer.decode(peer.encode(value)), error: cannot });
  }
  return {
    bytes: { ours: myBytes.byteLength, peer: theirs ? theirs.byteLength : null },
    cells,
    trees: { ours: () => mine.decode(myBytes), peer: theirs && (() => peer.decode(theirs)) },
  };
}

// A row beyond JSON: as main() below, with its polluted variant for canada.json.
async function peerMain(job) {
  const gc = typeof global.gc === 'function' ? global.gc : () => {};
  const ours = oursFor(job);
  const { value, peerOptions } = workloads.beyondNamed(job.workload, job.file);
  const setup = await peerCells(job, value, peerOptions, ours);
  const mine = verify(setup.cells.filter((c) => c.id.endsWith('ours')), value);
  warmAll(mine, job.opts.warmMs, 1);
  if (job.polluted) keep = workloads.pollute(value);
  const peers = setup.cells.filter((c) => c.id.endsWith('peer') && !c.error);
  const timed = [...mine, ...verify(peers, value, asUint8Arrays)];
  gc();
  await timeCells(timed, job.opts);
  const result = { bytes: setup.bytes, cells: {} };
  for (const c of setup.cells) {
    result.cells[c.id] = c.error ? { error: c.error } : { ms: c.ms, spread: c.spread, samples: c.samples, calls: c.calls };
  }
  // How many of the decoded arrays that hold only numbers the engine keeps unboxed.
  if (setup.trees && timed.some((c) => c.id === 'decode ours')) {
    result.unboxed = { ours: numberArrays(setup.trees.ours()) };
    if (timed.some((c) => c.id === 'decode peer')) result.unboxed.peer = numberArrays(setup.trees.peer());
  }
  if (keep) result.pollutedObjects = keep.length;
  process.stdout.write(JSON.stringify(result) + '\n');
}

// Every item of an async iterable, in an array.
async function collect(iterable) {
  const items = [];
  for await (const item of iterable) items.push(item);
  return items;
}

// The stream comparisons. Each cell's fn returns a promise of what it read.
function streamCells(name, value, ours, dir) {
  const codec = ours.createCodec();
  if (name === workloads.STREAM_FILE) {
    const { DecoderStream } = require('cbor-x');
    const file = path.join(dir, 'records.cbor');
    fs.writeFileSync(file, codec.encodeSequence(value));
    return {
      bytes: fs.statSync(file).size,
      cells: [
        { id: 'decode ours', fn: () => collect(codec.decodeStream(fs.createReadStream(file))) },
        { id: 'decode peer', fn: () => collect(fs.createReadStream(file).pipe(new DecoderStream({ mapsAsObjects: true }))) },
      ],
      expected: value,
    };
  }
  const bytes = codec.encode(value);
  const chunked = async () => {
    const decoder = codec.decoder();
    const items = [];
    for (let at = 0; at < bytes.length; at += 65536) items.push(...decoder.write(bytes.subarray(at, at + 65536)));
    decoder.end();
    return items;
  };
  return {
    bytes: bytes.length,
    cells: [
      { id: 'decode ours', fn: chunked },
      { id: 'decode peer', fn: async () => [codec.decode(bytes)] },
    ],
    expected: [value],
  };
}

async function streamMain(job) {
  const gc = typeof global.gc === 'function' ? global.gc : () => {};
  const ours = oursFor(job);
  const { value } = workloads.streamNamed(job.workload);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cbor-bench-'));
  try {
    const setup = streamCells(job.workload, value, ours, dir);
    for (const c of setup.cells) {
      try {
        assert.deepStrictEqual(await c.fn(), setup.expected);
      } catch (err) {
        c.error = err instanceof assert.AssertionError ? 'result differs from the input' : err.message.split('\n')[0];
      }
    }
    const timed = setup.cells.filter((c) => !c.error);
    gc();
    await timeAsyncCells(timed, job.opts);
    const result = { bytes: { ours: setup.bytes, peer: setup.bytes }, cells: {} };
    for (const c of setup.cells) {
      result.cells[c.id] = c.error ? { error: c.error } : { ms: c.ms, spread: c.spread, samples: c.samples, calls: c.calls };
    }
    process.stdout.write(JSON.stringify(result) + '\n');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Ours, whose createCodec() takes the run's --codec-options (the JSON-shaped
// functions have none).
function oursFor(job) {
  const ours = require(root);
  const options = job.opts.codecOptions;
  if (!options) return ours;
  return { ...ours, createCodec: (more) => ours.createCodec({ ...options, ...more }) };
}

async function main() {
  const job = JSON.parse(process.argv[2]);
  if (job.kind === 'stream') return streamMain(job);
  if (job.kind === 'peer') return peerMain(job);
  const opts = job.opts;
  const gc = typeof global.gc === 'function' ? global.gc : () => {};
  const ours = oursFor(job);
  const { value } = load(job);
  const setup = KINDS[job.kind](value, ours);
  // Ours' speed depends on what the process does once its shape builders have run:
  // objects built elsewhere with the same keys and other value representations (cbor-x's
  // own decode is one such) can slow them down for good. So ours runs and warms up
  // first, before the peer's first call; in the polluted variant other code then builds
  // such objects (workloads.pollute), and only then does the peer start.
  const mine = verify(setup.cells.filter((c) => c.id.endsWith('ours')), value);
  warmAll(mine, opts.warmMs, 1);
  if (job.polluted) keep = workloads.pollute(value);
  const timed = [...mine, ...verify(setup.cells.filter((c) => c.id.endsWith('peer')), value)];
  gc();
  await timeCells(timed, opts);

  const result = { bytes: setup.bytes, cells: {} };
  for (const c of setup.cells) {
    result.cells[c.id] = c.error
      ? { error: c.error }
      : { ms: c.ms, spread: c.spread, samples: c.samples, calls: c.calls };
  }
  result.census = timed.some((c) => c.id === 'decode ours') ? fastShare(setup.decodeTree()) : null;

  if (setup.trees && timed.some((c) => c.id === 'decode ours') && timed.some((c) => c.id === 'decode peer')) {
    // How usable the trees are: the time to read all of ours against all of JSON.parse's.
    gc();
    const expected = walk(value);
    const walks = Object.entries(setup.trees).map(([id, build]) => {
      const tree = build();
      if (!Object.is(walk(tree), expected)) throw new Error(`walking the ${id} tree saw other data`);
      return { id, fn: () => walk(tree) };
    });
    await timeCells(walks, { ...opts, sampleMs: opts.walkSampleMs });
    result.walks = Object.fromEntries(walks.map((w) => [w.id, { ms: w.ms, spread: w.spread }]));
  }
  if (keep) result.pollutedObjects = keep.length;
  process.stdout.write(JSON.stringify(result) + '\n');
}

main().catch((err) => {
  process.stderr.write(`${err.stack}\n`);
  process.exitCode = 1;
});
