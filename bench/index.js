'use strict';
// Compares cbor-native with cbor-x, node-cbor and the engine's own JSON in one process.
//
//   npm run bench -- [--quick] [file.json ...]
//
// Every JSON file named is a workload, followed by the built-in ones. The first run
// installs the peers (devDependencies) with npm; every run rebuilds the add-on if its
// sources changed. The measuring itself runs in a child node started with
// --allow-natives-syntax (to ask V8 how decoded objects are stored) and --expose-gc.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');

const root = path.resolve(__dirname, '..');
const OURS = 'cbor-native';
const CX_FRESH = 'cbor-x, new instance';
const CHILD_FLAGS = ['--allow-natives-syntax', '--expose-gc'];

const USAGE = `Usage: npm run bench -- [--quick] [file.json ...]

  file.json   a JSON document to benchmark as a workload (any number of them), e.g.
              twitter.json, citm_catalog.json and canada.json from the
              nativejson-benchmark collection's data/ folder
  --quick     fewer and shorter samples (20 per cell instead of 30)`;

// samples: per cell; sampleMs: least length of one sample (walkSampleMs for the tree
// walks); warmMs: a cell's own warm-up; warmAllMs and warmRounds: the warm-up of every
// cell of every workload before any is timed; cellBudgetMs: see timeCells.
const OPTIONS = {
  full: {
    samples: 30, sampleMs: 40, walkSampleMs: 20, warmMs: 200, warmAllMs: 30, warmRounds: 3, cellBudgetMs: 15000,
  },
  quick: {
    samples: 20, sampleMs: 15, walkSampleMs: 10, warmMs: 200, warmAllMs: 15, warmRounds: 1, cellBudgetMs: 4000,
  },
};

// The goals the codec is measured against; ratios are ours ÷ the peer, medians.
const FILE_TARGETS = {
  'twitter.json': { decode: 0.7, encode: 0.9 },
  'citm_catalog.json': { decode: 0.7, encode: 1.0 },
  'canada.json': { decode: 1.5, encode: 1.3 },
};
const DECODE_VS_JSON = 1.0;
const CANADA_ENCODE_VS_JSON = 0.6;
const MAP_RATIO = 12;
// "No slower than JSON.parse's tree": two walks over equally good trees differ by a
// few percent from run to run, so up to this ratio counts as equal.
const WALK_RATIO = 1.05;

function fail(message, code = 1) {
  process.stderr.write(message + '\n');
  process.exit(code);
}

function parseArgs(argv) {
  const args = { quick: false, files: [] };
  for (const a of argv) {
    if (a === '--quick') args.quick = true;
    else if (a === '--help' || a === '-h') {
      console.log(USAGE);
      process.exit(0);
    } else if (a.startsWith('-')) fail(`Unknown option ${a}\n\n${USAGE}`, 2);
    else args.files.push(path.resolve(a));
  }
  for (const f of args.files) {
    try {
      fs.accessSync(f, fs.constants.R_OK);
    } catch {
      fail(`Cannot read ${f}\n\n${USAGE}`, 2);
    }
  }
  return args;
}

// ---- setup (parent process) ----

function missingPeers() {
  const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const missing = [];
  for (const [name, version] of Object.entries(pkg.devDependencies || {})) {
    let installed;
    try {
      const file = path.join(root, 'node_modules', name, 'package.json');
      installed = JSON.parse(fs.readFileSync(file, 'utf8')).version;
    } catch {}
    if (installed !== version) missing.push(`${name}@${version}`);
  }
  return missing;
}

function installPeers() {
  const missing = missingPeers();
  if (missing.length === 0) return;
  process.stderr.write(`Installing the benchmark peers (${missing.join(', ')}) with npm install\n`);
  // Under `npm run`, npm names its own entry script; elsewhere use npm from PATH.
  const npmCli = process.env.npm_execpath;
  const [cmd, pre] = npmCli && npmCli.endsWith('.js') ? [process.execPath, [npmCli]] : ['npm', []];
  const r = spawnSync(cmd, [...pre, 'install', '--no-audit', '--no-fund'], {
    cwd: root,
    stdio: ['ignore', 2, 2],
  });
  if (r.status !== 0 || missingPeers().length) {
    fail(`npm install failed: the benchmark needs ${missing.join(', ')} from the npm registry.`);
  }
}

function buildAddon() {
  const r = spawnSync(process.execPath, [path.join(root, 'scripts', 'build.js')], {
    cwd: root,
    encoding: 'utf8',
  });
  if (r.status !== 0) {
    process.stderr.write(r.stdout + r.stderr);
    fail('Building the add-on failed (see above).');
  }
}

function launch() {
  parseArgs(process.argv.slice(2));
  installPeers();
  buildAddon();
  const r = spawnSync(process.execPath, [...CHILD_FLAGS, __filename, ...process.argv.slice(2)], {
    stdio: 'inherit',
  });
  process.exit(r.status === null ? 1 : r.status);
}

// ---- formatting ----

const ms = (v) =>
  v == null ? 'n/a' : v >= 100 ? v.toFixed(0) : v >= 10 ? v.toFixed(1) : v >= 1 ? v.toFixed(2) : v.toPrecision(3);
const div = (a, b) => (a == null || b == null ? null : a / b);
const ratio = (v) => (v == null || !Number.isFinite(v) ? 'n/a' : v.toFixed(2));
const mbps = (bytes, t) => (t == null ? 'n/a' : ((bytes / 1e6) / (t / 1e3)).toFixed(bytes / t > 100e3 ? 0 : 1));
const int = (n) => n.toLocaleString('en-US');
const share = (part, whole) => (whole === 0 ? '–' : `${((100 * part) / whole).toFixed(part === whole ? 0 : 1)} %`);

function table(header, rows) {
  const lines = [`| ${header.join(' | ')} |`, `|${header.map((_, i) => (i < 2 ? '---' : '--:')).join('|')}|`];
  for (const r of rows) lines.push(`| ${r.join(' | ')} |`);
  return lines.join('\n');
}

// ---- measuring (child process) ----

function main() {
  const args = parseArgs(process.argv.slice(2));
  const opts = args.quick ? OPTIONS.quick : OPTIONS.full;
  const { timeCells, warmAll, walk, census } = require('./measure');
  const workloads = require('./workloads');
  const ours = require(root);
  const cborx = require('cbor-x');
  // cbor-x's speed depends on what its functions have seen (its encoder can stay
  // deoptimised after some sequences of inputs), so besides the instance that runs over
  // every workload, each workload gets one loaded anew that sees only that workload;
  // targets compare with the faster of the two.
  const cborxDir = path.dirname(require.resolve('cbor-x/package.json')) + path.sep;
  const freshCborx = () => {
    for (const file of Object.keys(require.cache)) if (file.startsWith(cborxDir)) delete require.cache[file];
    const m = require('cbor-x');
    const config = { useRecords: false, mapsAsObjects: true };
    return { encoder: new m.Encoder(config), decoder: new m.Decoder(config) };
  };
  const nodeCbor = require('cbor');
  const version = (name) => require(path.join(root, 'node_modules', name, 'package.json')).version;

  let documents;
  try {
    documents = args.files.map(workloads.fromFile);
  } catch (err) {
    fail(err.message, 2);
  }

  const hasDecode = typeof ours.decode === 'function';
  const cxEncoder = new cborx.Encoder({ useRecords: false, mapsAsObjects: true });
  const cxDecoder = new cborx.Decoder({ useRecords: false, mapsAsObjects: true });
  const ncEncode = (v) => nodeCbor.encodeOne(v, { highWaterMark: 1 << 28 });
  const gc = typeof global.gc === 'function' ? global.gc : () => {};
  const started = performance.now();

  const cpus = os.cpus();
  console.log(`# ${OURS} benchmark\n`);
  console.log(`- machine: ${cpus[0] ? cpus[0].model.trim() : 'unknown CPU'}, ${cpus.length} cores, ` +
    `${os.platform()} ${os.arch()}, ${(os.totalmem() / 2 ** 30).toFixed(0)} GiB, ` +
    `load average ${os.loadavg()[0].toFixed(1)} at start`);
  console.log(`- Node ${process.version} (V8 ${process.versions.v8})`);
  console.log(`- peers: cbor-x ${version('cbor-x')} (useRecords: false, mapsAsObjects: true; ` +
    `native string extraction ${cborx.isNativeAccelerationEnabled ? 'on' : 'off'}), ` +
    `node-cbor ${version('cbor')} (encodeOne, decodeFirstSync)`);
  console.log(`- ${OURS} decode: ${hasDecode ? 'present' : 'not built yet (its rows read n/a)'}`);
  console.log(`- method: all codecs first run over all workloads (${opts.warmRounds} × ${opts.warmAllMs} ms ` +
    `per cell); then per workload each cell is warmed up alone for ${opts.warmMs} ms and ` +
    `${opts.samples} samples of at least ${opts.sampleMs} ms are taken, the cells in a new order ` +
    'each round; the figure is the median time per call, "spread" the interquartile range over it');
  console.log(`- "cbor-x" is one instance that has run over every workload; "${CX_FRESH}" is loaded ` +
    'anew for each workload and sees only that one; the targets compare with the faster of the two');
  console.log('- MB/s counts the bytes a codec reads (decode) or writes (encode), 1 MB = 10^6 bytes; ' +
    `every CBOR decoder reads the same bytes, ${OURS}'s encoding; JSON rows count compact JSON text`);
  console.log(`- "ours ÷ this": ${OURS}'s median divided by the row's; below 1 means ${OURS} is faster\n`);

  // Build every workload's rows and check their results before anything is timed.
  let failures = 0;
  const prepared = [...documents, ...workloads.builtIn()].map((w) => {
    const { value } = w;
    const json = JSON.stringify(value);
    const ab = ours.encode(value);
    const buf = Buffer.from(ab);
    const fresh = freshCborx();
    const sizes = {
      json: Buffer.byteLength(json),
      ours: ab.byteLength,
      cborx: cxEncoder.encode(value).length,
      nodeCbor: ncEncode(value).length,
    };
    // A row is timed only when its result comes back equal to the input: for a decoder,
    // what it builds from the CBOR; for an encoder, what a decoder builds from its output
    // (for ours, any of the three decoders).
    const rows = [
      { dir: 'decode', codec: OURS, fn: hasDecode ? () => ours.decode(ab) : null, bytes: sizes.ours },
      { dir: 'decode', codec: 'cbor-x', fn: () => cxDecoder.decode(buf), bytes: sizes.ours },
      { dir: 'decode', codec: CX_FRESH, fn: () => fresh.decoder.decode(buf), bytes: sizes.ours, fresh: true },
      { dir: 'decode', codec: 'node-cbor', fn: () => nodeCbor.decodeFirstSync(buf), bytes: sizes.ours },
      { dir: 'decode', codec: 'JSON.parse', fn: () => JSON.parse(json), bytes: sizes.json },
      {
        dir: 'encode', codec: OURS, fn: () => ours.encode(value), bytes: sizes.ours,
        check: [...(hasDecode ? [() => ours.decode(ab)] : []), () => cxDecoder.decode(buf),
          () => nodeCbor.decodeFirstSync(buf)],
      },
      {
        dir: 'encode', codec: 'cbor-x', fn: () => cxEncoder.encode(value), bytes: sizes.cborx,
        check: [() => cxDecoder.decode(Buffer.from(cxEncoder.encode(value)))],
      },
      {
        dir: 'encode', codec: CX_FRESH, fn: () => fresh.encoder.encode(value), bytes: sizes.cborx, fresh: true,
        check: [() => fresh.decoder.decode(Buffer.from(fresh.encoder.encode(value)))],
      },
      {
        dir: 'encode', codec: 'node-cbor', fn: () => ncEncode(value), bytes: sizes.nodeCbor,
        check: [() => nodeCbor.decodeFirstSync(ncEncode(value))],
      },
      {
        dir: 'encode', codec: 'JSON.stringify', fn: () => JSON.stringify(value), bytes: sizes.json,
        check: [() => JSON.parse(JSON.stringify(value))],
      },
    ];
    for (const row of rows) {
      if (!row.fn) continue;
      const errors = [];
      for (const read of row.check || [row.fn]) {
        try {
          assert.deepStrictEqual(read(), value);
          errors.length = 0;
          break;
        } catch (err) {
          const differs = err instanceof assert.AssertionError;
          errors.push(differs ? 'result differs from the input' : err.message.split('\n')[0]);
        }
      }
      if (errors.length === 0) continue;
      row.error = errors.join('; ');
      row.fn = null;
      if (row.codec === OURS) failures++;
    }
    return { name: w.name, value, rows };
  });

  warmAll(prepared.flatMap((w) => w.rows.filter((x) => x.fn && !x.fresh)), opts.warmAllMs, opts.warmRounds);

  const results = new Map();
  for (const w of prepared) {
    const { rows } = w;
    gc();
    timeCells(rows.filter((x) => x.fn), opts);

    const r = { rows };
    for (const dir of ['decode', 'encode']) {
      const mine = rows.find((x) => x.dir === dir && x.codec === OURS).ms;
      const peers = rows.filter((x) => x.dir === dir && x.codec.startsWith('cbor-x') && x.ms != null);
      const peer = peers.length ? Math.min(...peers.map((x) => x.ms)) : null;
      const json = rows.find((x) => x.dir === dir && x.codec.startsWith('JSON')).ms;
      r[dir] = { ours: mine, cborx: peer, json };
      for (const x of rows) if (x.dir === dir) x.vs = div(mine, x.ms);
    }

    const size = (codec) => int(rows.find((x) => x.dir === 'encode' && x.codec === codec).bytes);
    console.log(`### ${w.name}\n`);
    console.log(`compact JSON ${size('JSON.stringify')} B; CBOR: ${OURS} ${size(OURS)} B, ` +
      `cbor-x ${size('cbor-x')} B, node-cbor ${size('node-cbor')} B\n`);
    const median = (x) =>
      x.error ? 'wrong result' : ms(x.ms) + (x.ms != null && x.samples < opts.samples ? ` (${x.samples} samples)` : '');
    console.log(table(['direction', 'codec', 'median ms', 'spread', 'MB/s', 'ours ÷ this'],
      rows.map((x) => [x.dir, x.codec, median(x), x.ms == null ? '' : `${(100 * x.spread).toFixed(0)} %`,
        mbps(x.bytes, x.ms), x.codec === OURS ? (x.ms == null ? 'n/a' : '1.00') : ratio(x.vs)])));
    for (const x of rows) if (x.error) console.log(`\n${x.dir} ${x.codec}, not timed: ${x.error}`);
    console.log('');

    // How usable the decoded trees are: storage mode, and the cost of reading them all.
    gc();
    const trees = [];
    for (const x of rows) {
      if (x.dir === 'decode' && x.codec !== 'node-cbor' && x.ms != null) trees.push({ codec: x.codec, tree: x.fn() });
    }
    const expected = walk(w.value);
    for (const t of trees) {
      if (!Object.is(walk(t.tree), expected)) throw new Error(`${w.name}: walking ${t.codec}'s tree saw other data`);
      t.census = census(t.tree);
      const tree = t.tree;
      t.fn = () => walk(tree);
    }
    timeCells(trees, { ...opts, sampleMs: opts.walkSampleMs });
    r.trees = trees;
    r.counts = census(w.value);
    results.set(w.name, r);
  }

  // Storage mode and walk times of every workload's decoded trees.
  const tree = (r, codec) => r.trees.find((t) => t.codec === codec);
  console.log('### Decoded trees: V8 fast mode and time to walk them\n');
  console.log('Fast mode: objects with fast properties (%HasFastProperties), arrays without dictionary ' +
    'elements. The walk visits every element, key and value (index loops, for...in).\n');
  const fast = (t) => {
    if (!t || t.census.fastObjects === null) return 'n/a';
    const c = t.census;
    return `${share(c.fastObjects, c.objects)}, ${share(c.fastArrays, c.arrays)}`;
  };
  const treeRows = [];
  for (const [name, r] of results) {
    const o = tree(r, OURS);
    const x = tree(r, 'cbor-x');
    const j = tree(r, 'JSON.parse');
    treeRows.push([name, `${int(r.counts.objects)} / ${int(r.counts.arrays)}`, fast(o), fast(x), fast(j),
      o ? ms(o.ms) : 'n/a', x ? ms(x.ms) : 'n/a', j ? ms(j.ms) : 'n/a', o && j ? ratio(o.ms / j.ms) : 'n/a']);
  }
  console.log(table(['workload', 'objects / arrays', `fast: ${OURS} (objects, arrays)`, 'fast: cbor-x',
    'fast: JSON.parse', `walk ms: ${OURS}`, 'walk ms: cbor-x', 'walk ms: JSON.parse', 'walk ours ÷ JSON.parse'],
  treeRows));
  console.log('');

  // Cost of a map ten times larger: 10 is linear.
  const big = results.get(workloads.MAP_LARGE);
  const small = results.get(workloads.MAP_SMALL);
  const mapRatio = (codec) => {
    const median = (r) => r.rows.find((x) => x.dir === 'decode' && x.codec === codec).ms;
    return big && small ? div(median(big), median(small)) : null;
  };
  if (big && small) {
    console.log('### Map decode cost, 100,000 pairs ÷ 10,000 pairs (10 = linear)\n');
    const codecs = [OURS, 'cbor-x', 'node-cbor', 'JSON.parse'];
    console.log(table(['codec', 'ratio'], codecs.map((c) => [c, ratio(mapRatio(c))])));
    console.log('');
  }

  // The goals, met or not.
  const status = (v, goal) => (v == null || !Number.isFinite(v) ? 'n/a' : v <= goal ? 'met' : 'not met');
  const targets = [];
  const goal = (f, label, measure, limit, shown = `≤ ${limit.toFixed(1)}`) => {
    const r = results.get(f);
    const v = r ? measure(r) : null;
    targets.push([`${f} ${label}`, r ? ratio(v) : 'not run', shown, r ? status(v, limit) : 'not run']);
  };
  const files = Object.keys(FILE_TARGETS);
  for (const f of files) {
    for (const dir of ['decode', 'encode']) {
      goal(f, `${dir} ours ÷ cbor-x (faster instance)`, (r) => div(r[dir].ours, r[dir].cborx), FILE_TARGETS[f][dir]);
    }
  }
  for (const f of files) goal(f, 'decode ours ÷ JSON.parse', (r) => div(r.decode.ours, r.decode.json), DECODE_VS_JSON);
  goal('canada.json', 'encode ours ÷ JSON.stringify', (r) => div(r.encode.ours, r.encode.json), CANADA_ENCODE_VS_JSON);
  for (const f of files) {
    const r = results.get(f);
    const o = r && tree(r, OURS);
    const c = o && o.census.fastObjects !== null ? o.census : null;
    const all = c ? c.objects + c.arrays : 0;
    const fastAll = c ? c.fastObjects + c.fastArrays : 0;
    targets.push([`${f} decoded objects and arrays in fast mode`, !r ? 'not run' : c ? share(fastAll, all) : 'n/a',
      '100 %', !r ? 'not run' : c ? (fastAll === all ? 'met' : 'not met') : 'n/a']);
  }
  for (const f of files) {
    goal(f, "walk ours ÷ JSON.parse's tree", (r) => {
      const o = tree(r, OURS);
      const j = tree(r, 'JSON.parse');
      return o && j ? o.ms / j.ms : null;
    }, WALK_RATIO, `≤ 1.0 (up to ${WALK_RATIO} as noise)`);
  }
  targets.push(['decode 100,000-pair map ÷ 10,000-pair map',
    big && small ? `${ratio(mapRatio(OURS))} (cbor-x ${ratio(mapRatio('cbor-x'))}, ` +
      `JSON.parse ${ratio(mapRatio('JSON.parse'))})` : 'not run',
    `≤ ${MAP_RATIO}`, big && small ? status(mapRatio(OURS), MAP_RATIO) : 'not run']);
  console.log('### Targets\n');
  console.log(table(['target', 'measured', 'goal', 'status'], targets));
  console.log('');
  console.log(`Total time ${((performance.now() - started) / 1000).toFixed(0)} s.`);
  if (failures) fail(`${failures} of ${OURS}'s rows not timed: their results differ from the input.`);
}

if (process.execArgv.includes('--allow-natives-syntax')) main();
else launch();
