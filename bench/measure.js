'use strict';
// Timing, tree walking and the V8 fast-mode census used by the benchmark.

const { performance } = require('node:perf_hooks');

// Keeps results reachable so no call can be optimised away.
let sink;

function quantile(sorted, q) {
  const i = (sorted.length - 1) * q;
  const lo = Math.floor(i);
  return sorted[lo] + (sorted[Math.min(lo + 1, sorted.length - 1)] - sorted[lo]) * (i - lo);
}

// Seeded shuffle, so the order of the cells differs from round to round but not from
// run to run.
function shuffler(seed) {
  let s = seed >>> 0 || 1;
  return (list) => {
    for (let i = list.length - 1; i > 0; i--) {
      s ^= s << 13; // xorshift32
      s ^= s >>> 17;
      s ^= s << 5;
      const j = (s >>> 0) % (i + 1);
      [list[i], list[j]] = [list[j], list[i]];
    }
    return list;
  };
}

// Runs every cell for at least `ms` each, `rounds` times over, so that the engine's
// optimising compiler has settled on these cells before anything else runs.
function warmAll(cells, ms, rounds) {
  for (let r = 0; r < rounds; r++) {
    for (const c of cells) {
      const t0 = performance.now();
      do sink = c.fn();
      while (performance.now() - t0 < ms);
    }
  }
  sink = undefined;
}

// A cell's calls a sample, enough to fill opts.sampleMs; its samples are set by budget.
function sizeCell(c, perCall, opts) {
  c.perCall = perCall;
  c.calls = Math.max(1, Math.round(opts.sampleMs / perCall));
  c.times = [];
}

// A cell's samples: opts.samples, fewer when they would pass opts.cellBudgetMs (never
// fewer than 3). Set once the calls a sample are final: sameCalls can raise a slow
// cell's to those of a fast partner, 40 times its own for node-cbor beside ours.
function budget(cells, opts) {
  for (const c of cells) {
    const wanted = Math.floor(opts.cellBudgetMs / (c.perCall * c.calls));
    c.samples = Math.max(3, Math.min(opts.samples, wanted));
  }
}

// Lets the event loop turn. Work a codec leaves for later (node-cbor's stream-based
// calls each queue their stream's end with process.nextTick, holding the stream) runs
// only then: in a process that never turns it, that work and all it holds pile up
// until the heap runs out. Called between samples, so none of it is timed.
const turn = () => new Promise((resolve) => setImmediate(resolve));

// Each cell's median time a call over its samples, and their spread.
function summarise(cells) {
  for (const c of cells) {
    const s = c.times.sort((a, b) => a - b);
    c.ms = quantile(s, 0.5);
    c.spread = (quantile(s, 0.75) - quantile(s, 0.25)) / c.ms;
  }
}

// Cells compared with each other ("decode ours" and "decode peer") make as many calls
// a sample. A sample of one call of a workload whose collections fall every few calls
// is mostly one without a collection, so its median says less than a sample of two:
// with other counts the median would favour the one that makes fewer calls a sample.
function sameCalls(cells) {
  const groups = new Map();
  for (const c of cells) {
    const group = c.id.split(' ')[0];
    groups.set(group, Math.max(groups.get(group) || 1, c.calls));
  }
  for (const c of cells) {
    c.calls = groups.get(c.id.split(' ')[0]);
  }
}

// Times every cell ({ fn }) and sets cell.ms (median time per call), cell.spread
// (interquartile range over the median) and cell.samples. Each cell is first warmed up
// alone, which also sizes its sample: enough calls to fill opts.sampleMs, so that one
// sample spans several young-generation collections and carries its share of their
// cost. Samples are then taken in rounds that visit every cell once, in a new order
// each round, so drift of the machine and the heap state a cell inherits from the one
// before it are spread over all cells alike. A cell so slow that opts.samples samples
// would exceed opts.cellBudgetMs gets fewer (never fewer than 3); the report marks it.
// The event loop turns after each warm-up and each sample (see turn), untimed.
async function timeCells(cells, opts) {
  for (const c of cells) {
    let calls = 0;
    const t0 = performance.now();
    let elapsed;
    do {
      sink = c.fn();
      calls++;
      elapsed = performance.now() - t0;
    } while (elapsed < opts.warmMs || calls < 2);
    sizeCell(c, elapsed / calls, opts);
    sink = undefined;
    await turn();
  }
  sameCalls(cells);
  budget(cells, opts);
  const shuffle = shuffler(cells.length * 7919 + opts.samples);
  const rounds = Math.max(...cells.map((c) => c.samples));
  for (let r = 0; r < rounds; r++) {
    for (const c of shuffle([...cells])) {
      if (c.times.length >= c.samples) continue;
      const { fn, calls } = c;
      const t0 = performance.now();
      for (let i = 0; i < calls; i++) sink = fn();
      c.times.push((performance.now() - t0) / calls);
      sink = undefined;
      await turn();
    }
  }
  summarise(cells);
}

// timeCells for cells whose fn returns a promise: each call is awaited before
// the next starts, and samples are taken in the same shuffled rounds.
async function timeAsyncCells(cells, opts) {
  for (const c of cells) {
    let calls = 0;
    const t0 = performance.now();
    let elapsed;
    do {
      sink = await c.fn();
      calls++;
      elapsed = performance.now() - t0;
    } while (elapsed < opts.warmMs || calls < 2);
    sizeCell(c, elapsed / calls, opts);
  }
  sameCalls(cells);
  budget(cells, opts);
  const shuffle = shuffler(cells.length * 7919 + opts.samples);
  const rounds = Math.max(...cells.map((c) => c.samples));
  for (let r = 0; r < rounds; r++) {
    for (const c of shuffle([...cells])) {
      if (c.times.length >= c.samples) continue;
      const t0 = performance.now();
      for (let i = 0; i < c.calls; i++) sink = await c.fn();
      c.times.push((performance.now() - t0) / c.calls);
    }
  }
  summarise(cells);
  sink = undefined;
}

// Visits every element, key and value of a decoded tree the way ordinary code would
// (index loops, for...in and keyed reads), and returns a checksum of what it saw so the
// trees of different decoders can be compared.
function walk(v) {
  switch (typeof v) {
    case 'string':
      return v.length;
    case 'number':
      return v;
    case 'boolean':
      return v ? 1 : 0;
    case 'object': {
      if (v === null) return 0;
      let sum = 0;
      if (Array.isArray(v)) {
        for (let i = 0; i < v.length; i++) sum += walk(v[i]);
      } else {
        for (const key in v) sum += key.length + walk(v[key]);
      }
      return sum;
    }
    default:
      return 0;
  }
}

// The engine's own view of how each object is stored. Needs --allow-natives-syntax;
// built with new Function so this file still parses without the flag.
const natives = process.execArgv.includes('--allow-natives-syntax')
  ? {
      fastProperties: new Function('o', 'return %HasFastProperties(o);'),
      dictionaryElements: new Function('o', 'return %HasDictionaryElements(o);'),
    }
  : null;

// Counts the objects and arrays of a tree and, under --allow-natives-syntax, how many of
// them V8 keeps in fast mode: objects with fast (map-described) properties, arrays
// without dictionary elements. The fast counts are null without the flag.
function census(tree) {
  const c = { objects: 0, fastObjects: 0, arrays: 0, fastArrays: 0 };
  const stack = [tree];
  while (stack.length) {
    const v = stack.pop();
    if (typeof v !== 'object' || v === null) continue;
    if (Array.isArray(v)) {
      c.arrays++;
      if (natives && !natives.dictionaryElements(v)) c.fastArrays++;
      for (let i = 0; i < v.length; i++) stack.push(v[i]);
    } else {
      c.objects++;
      if (natives && natives.fastProperties(v)) c.fastObjects++;
      for (const key of Object.keys(v)) stack.push(v[key]);
    }
  }
  if (!natives) c.fastObjects = c.fastArrays = null;
  return c;
}

const elementKinds = process.execArgv.includes('--allow-natives-syntax')
  ? {
      smi: new Function('a', 'return %HasSmiElements(a);'),
      double: new Function('a', 'return %HasDoubleElements(a);'),
    }
  : null;

// Of a tree's non-empty arrays that hold numbers only (in arrays, objects and Maps), how
// many the engine keeps unboxed: small-integer or double elements, as JavaScript's own
// array literals are. Null without --allow-natives-syntax.
function numberArrays(tree) {
  if (!elementKinds) return null;
  const c = { arrays: 0, unboxed: 0 };
  const stack = [tree];
  while (stack.length) {
    const v = stack.pop();
    if (typeof v !== 'object' || v === null || ArrayBuffer.isView(v)) continue;
    if (Array.isArray(v)) {
      if (v.length > 0 && v.every((x) => typeof x === 'number')) {
        c.arrays++;
        if (elementKinds.smi(v) || elementKinds.double(v)) c.unboxed++;
      } else {
        for (let i = 0; i < v.length; i++) stack.push(v[i]);
      }
    } else if (v instanceof Map) {
      for (const [k, x] of v) stack.push(k, x);
    } else {
      for (const key of Object.keys(v)) stack.push(v[key]);
    }
  }
  return c;
}

module.exports = { timeCells, timeAsyncCells, warmAll, walk, census, numberArrays };
