'use strict';
// Compares cbor-native with cbor-x, node-cbor and the engine's own JSON, and on the
// kinds beyond JSON (byte strings, Maps, bigints, typed arrays, text beyond ASCII, deep
// values, tiny calls) with cbor-x, cborg and msgpackr.
//
//   npm run bench -- [--quick] [--runs N] [--save-baseline] [file.json ...]
//
// Every JSON file named is a workload, followed by the built-in ones. The first run
// installs the peers (devDependencies) with npm; every run rebuilds the add-on if its
// sources changed. Each comparison of one workload is timed in a process of its own
// (bench/child.js), and every such process is started --runs times; the report gives
// the median over those processes. bench/README.md describes the method.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const workloads = require('./workloads');

const root = path.resolve(__dirname, '..');
const OURS = 'cbor-native';
const CHILD = path.join(__dirname, 'child.js');
const CHILD_FLAGS = ['--allow-natives-syntax', '--expose-gc'];
const BASELINE = path.join(__dirname, 'baseline.json');
// A measuring process keeps each cell within cellBudgetMs (15 s at most): one that takes
// this long hangs.
const CHILD_TIMEOUT_MS = 10 * 60 * 1000;

const USAGE = `Usage: npm run bench -- [--quick] [--runs N] [--only NAME ...] [--codec-options JSON] [--save-baseline] [file.json ...]

  file.json        a JSON document to benchmark as a workload (any number of them), e.g.
                   twitter.json, citm_catalog.json and canada.json from the
                   nativejson-benchmark collection's data/ folder
  --quick          fewer and shorter samples per process (20 of 15 ms instead of 30 of 40 ms)
  --runs N         processes per comparison and workload, the report gives their median
                   (default 5)
  --only NAME      time only this workload (its name as the report shows it, e.g.
                   twitter.json or "[1.5, 2.5]"); may be given more than once
  --codec-options JSON
                   options for every createCodec() timed, e.g. '{"rejectDuplicateKeys":true}'
  --save-baseline  write the small calls' per-call times of this run to bench/baseline.json`;

// samples: per cell; sampleMs: least length of one sample (walkSampleMs for the tree
// walks); warmMs: a cell's own warm-up; cellBudgetMs: see timeCells in measure.js.
const OPTIONS = {
  full: { samples: 30, sampleMs: 40, walkSampleMs: 20, warmMs: 200, cellBudgetMs: 15000 },
  quick: { samples: 20, sampleMs: 15, walkSampleMs: 10, warmMs: 150, cellBudgetMs: 4000 },
};
const DEFAULT_RUNS = 5;

// The goals, ours ÷ the peer (medians over the runs), for decode and encode, of both
// entry points against cbor-x (clean and polluted); small calls also against the baseline.
const RATIO_GOALS = {
  'twitter.json': { decode: 1.0, encode: 1.0 },
  'citm_catalog.json': { decode: 1.0, encode: 1.0 },
  'canada.json': { decode: 1.0, encode: 1.0 },
  [workloads.RECORDS]: { decode: 1.0, encode: 1.0 },
  [workloads.SMALL_OBJECT]: { decode: 1.0, encode: 1.0 },
  [workloads.SMALL_ARRAY]: { decode: 1.5, encode: 1.5 },
  [workloads.FLOATS]: { decode: 0.6, encode: 1.0 },
  [workloads.LONG_STRING]: { decode: 1.0, encode: 1.0 },
  [workloads.MAP_SMALL]: { decode: 1.0, encode: 1.0 },
};
// Beyond JSON (workloads.beyond): ours ÷ the best CBOR peer, every row and direction
// BEYOND_GOAL but those named here: the tiny codec decodes, bound by the fixed cost of
// a call. FLOOR_GOAL: the tiny JSON-shaped encode() ÷ new ArrayBuffer(n) for its length.
const BEYOND_GOAL = 1.0;
const BEYOND_GOALS = {
  'tiny: 1': { decode: 1.3 },
  'tiny: true': { decode: 1.3 },
  'tiny: "hello"': { decode: 1.3 },
  'tiny: [1.5, 2.5]': { decode: 1.3 },
};
const FLOOR_GOAL = 1.2;
// createCodec() ÷ encode() / decode() on the same value, in one process.
const FUNCTIONS_GOAL = 1.1;
const SMALL_GOAL = 1.05;
// Input in pieces: decodeStream over a file ÷ cbor-x's DecoderStream, and
// decoder() over 64 KiB chunks of one item ÷ decode() of it whole.
const STREAM_GOALS = { [workloads.STREAM_FILE]: 1.0, [workloads.STREAM_CHUNKS]: 2.5 };
const STREAM_CODECS = {
  [workloads.STREAM_FILE]: { ours: 'createCodec() decodeStream', peer: 'cbor-x DecoderStream' },
  [workloads.STREAM_CHUNKS]: { ours: 'createCodec() decoder(), 64 KiB chunks', peer: 'createCodec() decode(), whole' },
};
const MAP_RATIO = 12;
// "No slower than JSON.parse's tree": two walks over equally good trees differ by a
// few percent from run to run, so up to this ratio counts as equal.
const WALK_RATIO = 1.05;

// What each kind of child compares ours with, and how the report names it.
const KINDS = {
  cborx: { ours: OURS, peer: 'cbor-x' },
  codec: { ours: 'createCodec()', peer: 'cbor-x defaults' },
  functions: { ours: 'createCodec()', peer: 'encode() / decode()' },
  json: { ours: OURS, peer: 'JSON' },
  nodecbor: { ours: OURS, peer: 'node-cbor' },
};

function fail(message, code = 1) {
  process.stderr.write(message + '\n');
  process.exit(code);
}

function parseArgs(argv) {
  const args = { quick: false, runs: DEFAULT_RUNS, saveBaseline: false, only: null, codecOptions: null, files: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--quick') args.quick = true;
    else if (a === '--save-baseline') args.saveBaseline = true;
    else if (a === '--runs' || a.startsWith('--runs=')) {
      const text = a === '--runs' ? argv[++i] : a.slice('--runs='.length);
      args.runs = Number(text);
      if (!Number.isInteger(args.runs) || args.runs < 1) fail(`--runs takes a whole number from 1 up, not ${text}`, 2);
    } else if (a === '--only' || a.startsWith('--only=')) {
      const text = a === '--only' ? argv[++i] : a.slice('--only='.length);
      if (!text) fail(`--only takes a workload name\n\n${USAGE}`, 2);
      (args.only ||= []).push(text);
    } else if (a === '--codec-options' || a.startsWith('--codec-options=')) {
      const text = a === '--codec-options' ? argv[++i] : a.slice('--codec-options='.length);
      try {
        args.codecOptions = JSON.parse(text);
      } catch {}
      if (args.codecOptions === null || typeof args.codecOptions !== 'object' || Array.isArray(args.codecOptions)) {
        fail(`--codec-options takes a JSON object, not ${text}\n\n${USAGE}`, 2);
      }
    } else if (a === '--help' || a === '-h') {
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

// ---- setup ----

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

// Runs one measuring process and returns its result. A process that ends without one
// (a peer's code throws, the heap runs out, it passes CHILD_TIMEOUT_MS) does not end the
// run: each of its cells is "not timed" with the reason, its own words where it left
// any, and the run goes on. What it wrote to stderr is passed on, after a line naming it.
function runChild(job) {
  const r = spawnSync(process.execPath, [...CHILD_FLAGS, CHILD, JSON.stringify(job)], {
    cwd: root,
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
    maxBuffer: 1 << 26,
    timeout: CHILD_TIMEOUT_MS,
    killSignal: 'SIGKILL',
  });
  const what = `${job.workload} (${job.kind}${job.peer ? ` ${job.peer}` : ''}${job.polluted ? ', polluted' : ''})`;
  if (r.stderr) process.stderr.write(`\nThe measuring process for ${what} wrote:\n${r.stderr}`);
  const last = (r.stdout || '').trim().split('\n').pop();
  if (r.status === 0 && last) {
    try {
      return JSON.parse(last);
    } catch {}
  }
  return { failed: childFailure(r) };
}

// Why a measuring process gave no result, in one line.
function childFailure(r) {
  if (r.error && r.error.code === 'ETIMEDOUT') return `no result within ${CHILD_TIMEOUT_MS / 1000} s`;
  if (r.error) return r.error.message;
  const lines = (r.stderr || '').split('\n').map((l) => l.trim());
  const said = lines.find((l) => l.startsWith('FATAL ERROR')) || lines.find((l) => /^(\w*Error|Uncaught)\b/.test(l));
  const how = r.signal ? `killed by ${r.signal}` : `exit status ${r.status}`;
  return `measuring process ended (${how})${said ? `: ${said}` : ''}`;
}

function git(...args) {
  const r = spawnSync('git', args, { cwd: root, encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim() : null;
}

// A process that gave no result stands in the run as one whose every cell is "not
// timed" with the reason, so the ratios of that run are missing and the others stand.
function orNotTimed(result) {
  if (!result.failed) return result;
  const error = { error: result.failed };
  const cells = {};
  for (const dir of ['decode', 'encode']) for (const who of ['ours', 'peer']) cells[`${dir} ${who}`] = error;
  return { failed: result.failed, bytes: null, census: null, cells };
}

// One cell over the processes: the median of those that timed it. With none, "not
// timed" and the first reason; with some, how many did not, beside the median.
function cellOver(list) {
  const timed = list.filter((c) => c && c.ms != null);
  const untimed = list.filter((c) => !c || c.error);
  const reason = untimed.length ? (untimed[0] && untimed[0].error) || 'not run' : null;
  if (timed.length === 0) return { error: reason || 'not run' };
  const out = { ms: median(timed.map((c) => c.ms)), spread: median(timed.map((c) => c.spread)) };
  if (untimed.length) out.missed = `not timed in ${untimed.length} of ${list.length} processes: ${reason}`;
  return out;
}

// Encoded sizes, from the first process that got as far as encoding.
function firstBytes(runs) {
  const r = runs.find((x) => x.bytes);
  return r ? r.bytes : { ours: NaN, peer: NaN };
}

// ---- statistics and formatting ----

function median(values) {
  const s = values.filter((v) => v != null && Number.isFinite(v)).sort((a, b) => a - b);
  if (s.length === 0) return null;
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}
const range = (values) => {
  const s = values.filter((v) => v != null && Number.isFinite(v));
  return s.length ? [Math.min(...s), Math.max(...s)] : null;
};

const ms = (v) =>
  v == null ? 'n/a' : v >= 100 ? v.toFixed(0) : v >= 10 ? v.toFixed(1) : v >= 1 ? v.toFixed(2) : v.toPrecision(3);
const us = (v) => (v == null ? 'n/a' : (v * 1000).toPrecision(3));
const usText = (c) => (c.error ? 'not timed' : c.ms >= 1 ? int(Math.round(c.ms * 1000)) : us(c.ms));
const msText = (c) => (c.error ? `not timed: ${c.error}` : c.missed ? `${ms(c.ms)} (${c.missed})` : ms(c.ms));
const ratio = (v) => (v == null || !Number.isFinite(v) ? 'n/a' : v.toFixed(2));
const spanText = (r) => (r ? `${ratio(r[0])}–${ratio(r[1])}` : '');
const withSpan = (m, r, runs) => (m == null ? 'n/a' : runs > 1 && r ? `${ratio(m)} (${spanText(r)})` : ratio(m));
const mbps = (bytes, t) => (t == null ? 'n/a' : ((bytes / 1e6) / (t / 1e3)).toFixed(bytes / t > 100e3 ? 0 : 1));
const int = (n) => n.toLocaleString('en-US');
const share = (part, whole) => (whole === 0 ? '–' : `${((100 * part) / whole).toFixed(part === whole ? 0 : 1)} %`);

function table(header, rows, textColumns = 1) {
  const lines = [`| ${header.join(' | ')} |`, `|${header.map((_, i) => (i < textColumns ? '---' : '--:')).join('|')}|`];
  for (const r of rows) lines.push(`| ${r.join(' | ')} |`);
  return lines.join('\n');
}

// ---- the run ----

function main() {
  const args = parseArgs(process.argv.slice(2));
  const opts = { ...(args.quick ? OPTIONS.quick : OPTIONS.full), codecOptions: args.codecOptions };
  installPeers();
  buildAddon();
  const ours = require(root);
  const hasCodec = typeof ours.createCodec === 'function';
  const version = (name) => require(path.join(root, 'node_modules', name, 'package.json')).version;
  const nativeStrings = require('cbor-x').isNativeAccelerationEnabled;

  let list;
  try {
    list = [...args.files.map((f) => ({ ...workloads.fromFile(f), file: f })), ...workloads.builtIn()];
  } catch (err) {
    fail(err.message, 2);
  }
  let streamList = hasCodec && ours.createCodec().decoder ? workloads.streams() : [];
  let beyondList = hasCodec ? workloads.beyond(args.files) : [];
  const unnamed = Object.keys(BEYOND_GOALS).filter((n) => !workloads.beyond().some((w) => w.name === n));
  if (unnamed.length) fail(`BEYOND_GOALS names no row of workloads.js: ${unnamed.join(', ')}`);
  if (args.only) {
    const all = [...list, ...streamList, ...beyondList];
    const unknown = args.only.filter((n) => !all.some((w) => w.name === n));
    if (unknown.length) fail(`No workload named ${unknown.join(', ')}; there are: ${all.map((w) => w.name).join('; ')}`, 2);
    list = list.filter((w) => args.only.includes(w.name));
    streamList = streamList.filter((w) => args.only.includes(w.name));
    beyondList = beyondList.filter((w) => args.only.includes(w.name));
  }
  if (args.saveBaseline && list.filter((w) => w.small).length < 2) fail('--save-baseline needs the small workloads', 2);
  const census = require('./measure').census;
  for (const w of list) {
    w.counts = census(w.value);
    delete w.value; // each child builds its own
  }

  // One round visits every workload and comparison once; the rounds repeat it.
  // node-cbor is two orders slower than the rest and no goal depends on it: first round only.
  const jobsOf = (w, round) => {
    const jobs = [{ kind: 'cborx', polluted: false }];
    if (w.polluted) jobs.push({ kind: 'cborx', polluted: true });
    if (hasCodec) {
      jobs.push({ kind: 'codec', polluted: false });
      if (w.polluted) jobs.push({ kind: 'codec', polluted: true });
      jobs.push({ kind: 'functions', polluted: false });
    }
    jobs.push({ kind: 'json', polluted: false });
    if (round === 0) jobs.push({ kind: 'nodecbor', polluted: false });
    return jobs.map((j) => ({ ...j, workload: w.name, file: w.file, opts }));
  };
  const loadStart = os.loadavg()[0];
  const started = performance.now();
  const results = new Map(list.map((w) => [w.name, {}])); // name -> key -> [per-run result]
  const key = (j) => j.kind + (j.polluted ? ' polluted' : '');
  const streamResults = new Map(streamList.map((w) => [w.name, []]));
  // A row beyond JSON: each of ours' entries against each peer, and the JSON-shaped
  // encode() against the floor, in processes of their own.
  const beyondJobs = (w) => {
    const jobs = w.entries.flatMap((entry) => workloads.PEERS.map((peer) => ({ peer, entry })));
    if (w.floor) jobs.push({ peer: workloads.FLOOR, entry: 'functions' });
    return jobs.map((j) => ({ kind: 'peer', ...j, workload: w.name, file: w.file, polluted: w.polluted,
      dirs: j.peer === workloads.FLOOR ? ['encode'] : w.dirs, opts }));
  };
  const beyondResults = new Map(beyondList.map((w) => [w.name, {}])); // name -> "entry peer" -> [per-run result]
  const total = args.runs * (list.reduce((n, w) => n + jobsOf(w, 1).length, 0) + streamList.length +
    beyondList.reduce((n, w) => n + beyondJobs(w).length, 0)) + list.length;
  let done = 0;
  for (let round = 0; round < args.runs; round++) {
    for (const w of list) {
      for (const job of jobsOf(w, round)) {
        process.stderr.write(`\r[${++done}/${total}] run ${round + 1}: ${w.name}, ${key(job)}`.padEnd(78));
        const r = results.get(w.name);
        (r[key(job)] ||= []).push(orNotTimed(runChild(job)));
      }
    }
    for (const w of streamList) {
      process.stderr.write(`\r[${++done}/${total}] run ${round + 1}: ${w.name}`.padEnd(78));
      streamResults.get(w.name).push(orNotTimed(runChild({ kind: 'stream', workload: w.name, opts })));
    }
    for (const w of beyondList) {
      for (const job of beyondJobs(w)) {
        process.stderr.write(`\r[${++done}/${total}] run ${round + 1}: ${w.name}, ${job.entry} ${job.peer}`.padEnd(78));
        const r = beyondResults.get(w.name);
        (r[`${job.entry} ${job.peer}`] ||= []).push(orNotTimed(runChild(job)));
      }
    }
  }
  process.stderr.write('\n');
  const seconds = (performance.now() - started) / 1000;

  // ---- aggregate ----
  // For a comparison: each cell's median time over the runs, and ours ÷ the peer taken
  // within each run (both from one process's interleaved samples), then its median.
  const summary = (runs) => {
    if (!runs) return null;
    const out = { runs: runs.length, bytes: firstBytes(runs), census: runs.map((r) => r.census) };
    for (const dir of ['decode', 'encode']) {
      const cell = (who) => cellOver(runs.map((r) => r.cells[`${dir} ${who}`]));
      const mine = cell('ours');
      const peer = cell('peer');
      const ratios = runs.map((r) => {
        const a = r.cells[`${dir} ours`];
        const b = r.cells[`${dir} peer`];
        return a.ms != null && b.ms != null ? a.ms / b.ms : null;
      });
      out[dir] = { ours: mine, peer, ratio: median(ratios), range: range(ratios) };
    }
    const walked = runs.filter((r) => r.walks);
    if (walked.length) {
      const walkRatios = walked.map((r) => r.walks.ours.ms / r.walks.json.ms);
      out.walk = {
        ours: median(walked.map((r) => r.walks.ours.ms)),
        json: median(walked.map((r) => r.walks.json.ms)),
        ratio: median(walkRatios),
        range: range(walkRatios),
      };
    }
    return out;
  };
  const agg = new Map();
  for (const [name, r] of results) {
    agg.set(name, Object.fromEntries(Object.entries(r).map(([k, runs]) => [k, summary(runs)])));
  }
  // The stream processes time decode only.
  const streamAgg = new Map();
  for (const [name, runs] of streamResults) {
    const cell = (who) => cellOver(runs.map((r) => r.cells[`decode ${who}`]));
    const ratios = runs.map((r) => {
      const a = r.cells['decode ours'];
      const b = r.cells['decode peer'];
      return a.ms != null && b.ms != null ? a.ms / b.ms : null;
    });
    streamAgg.set(name, { runs: runs.length, bytes: firstBytes(runs).ours, ours: cell('ours'), peer: cell('peer'),
      ratio: median(ratios), range: range(ratios) });
  }

  // Rows beyond JSON: for each of ours' entries, peer and direction, each cell's median
  // over the processes and ours ÷ the peer within each process, then their median. The
  // best CBOR peer of an entry and direction is the one ours is slowest against.
  const beyondAgg = new Map();
  for (const w of beyondList) {
    const byKey = beyondResults.get(w.name);
    const rows = [];
    for (const entry of [...w.entries, ...(w.floor ? ['floor'] : [])]) {
      const floor = entry === 'floor';
      const peers = floor ? [workloads.FLOOR] : workloads.PEERS;
      for (const dir of floor ? ['encode'] : w.dirs) {
        const per = {};
        for (const peer of peers) {
          const runs = byKey[`${floor ? 'functions' : entry} ${peer}`] || [];
          const at = (who) => runs.map((r) => r.cells[`${dir} ${who}`]);
          const ratios = runs.map((r) => {
            const a = r.cells[`${dir} ours`];
            const b = r.cells[`${dir} peer`];
            return a && b && a.ms != null && b.ms != null ? a.ms / b.ms : null;
          });
          per[peer] = { runs: runs.length, ours: cellOver(at('ours')), peer: cellOver(at('peer')), ratio: median(ratios),
            range: range(ratios), bytes: firstBytes(runs), unboxed: runs.map((r) => r.unboxed).filter(Boolean) };
        }
        let best = null;
        for (const p of floor ? [workloads.FLOOR] : workloads.CBOR_PEERS) {
          if (per[p].ratio != null && (best === null || per[p].ratio > per[best].ratio)) best = p;
        }
        const named = BEYOND_GOALS[w.name] && BEYOND_GOALS[w.name][dir];
        rows.push({ entry, dir, per, best, goal: floor ? FLOOR_GOAL : named || BEYOND_GOAL });
      }
    }
    beyondAgg.set(w.name, rows);
  }
  const entryLabel = (entry) => ({ codec: 'createCodec()', functions: 'encode() / decode()', floor: 'encode()' })[entry];

  let baseline = null;
  try {
    baseline = JSON.parse(fs.readFileSync(BASELINE, 'utf8'));
  } catch {}

  // ---- report ----
  const cpus = os.cpus();
  const machine = `${cpus[0] ? cpus[0].model.trim() : 'unknown CPU'}, ${cpus.length} cores, ` +
    `${os.platform()} ${os.arch()}, ${(os.totalmem() / 2 ** 30).toFixed(0)} GiB`;
  const sources = git('log', '-1', '--format=%h %cs', '--', 'src');
  console.log(`# ${OURS} benchmark\n`);
  console.log(`- machine: ${machine}; load average ${loadStart.toFixed(1)} at start, ` +
    `${os.loadavg()[0].toFixed(1)} at the end`);
  console.log(`- Node ${process.version} (V8 ${process.versions.v8}); add-on sources: ${sources || 'unknown'}`);
  console.log(`- peers: cbor-x ${version('cbor-x')} (native string extraction ${nativeStrings ? 'on' : 'off'}), ` +
    `node-cbor ${version('cbor')}, cborg ${version('cborg')}, msgpackr ${version('msgpackr')} ` +
    `(native string extraction ${require('msgpackr').isNativeAccelerationEnabled ? 'on' : 'off'})`);
  console.log(`- ${args.quick ? '--quick' : 'full'}: ${opts.samples} samples of at least ${opts.sampleMs} ms per cell, ` +
    `${args.runs} process${args.runs > 1 ? 'es' : ''} per comparison and workload ` +
    `(node-cbor: 1); ${seconds.toFixed(0)} s in all`);
  console.log(`- createCodec(): ${hasCodec ? 'present, timed against cbor-x defaults' : 'not in this build (no rows)'}` +
    (args.codecOptions ? `, with options ${JSON.stringify(args.codecOptions)}` : ''));
  console.log('- ratios are ours ÷ the peer, measured within one process and given as the median over the ' +
    'processes (lowest–highest); below 1 means ours is faster. Method: bench/README.md\n');

  const get = (name, k) => agg.get(name) && agg.get(name)[k];
  const names = list.map((w) => w.name);
  const has = (k) => names.some((n) => get(n, k));

  // Summary: every ratio against cbor-x.
  const sumHeader = ['workload', 'decode', 'encode', 'decode, polluted', 'encode, polluted'];
  if (hasCodec) sumHeader.push('codec decode', 'codec encode', 'codec decode, polluted', 'codec encode, polluted');
  const cellText = (s, dir) => (s ? (s[dir].ratio == null ? 'n/a' : ratio(s[dir].ratio)) : '–');
  console.log('## Ours ÷ cbor-x\n');
  console.log(table(sumHeader, names.map((n) => {
    const row = [n, cellText(get(n, 'cborx'), 'decode'), cellText(get(n, 'cborx'), 'encode'),
      cellText(get(n, 'cborx polluted'), 'decode'), cellText(get(n, 'cborx polluted'), 'encode')];
    if (hasCodec) {
      row.push(cellText(get(n, 'codec'), 'decode'), cellText(get(n, 'codec'), 'encode'),
        cellText(get(n, 'codec polluted'), 'decode'), cellText(get(n, 'codec polluted'), 'encode'));
    }
    return row;
  })));
  console.log('\n"polluted": timed after other code in the process built objects with the same keys ' +
    'holding other value representations; "–": not run for that workload.\n');

  if (streamAgg.size) {
    console.log('## Input in pieces\n');
    const rows = [];
    for (const [name, s] of streamAgg) {
      const codecs = STREAM_CODECS[name];
      const row = (who, c, vs) => [name, who, msText(c),
        c.error ? '' : `${(100 * c.spread).toFixed(0)} %`, c.error ? '' : mbps(s.bytes, c.ms), vs];
      rows.push(row(codecs.ours, s.ours, ''));
      rows.push(row(codecs.peer, s.peer, withSpan(s.ratio, s.range, s.runs)));
    }
    console.log(table(['workload', 'codec', 'median ms', 'spread', 'MB/s', 'ours ÷ this'], rows, 2));
    console.log('\nEach comparison timed in processes of its own, as the others; MB/s of the CBOR read. ' +
      'Method: bench/README.md\n');
  }

  if (beyondAgg.size) {
    console.log('## Beyond JSON: ours ÷ the best CBOR peer\n');
    const rows = [];
    const floorRows = [];
    for (const [name, list_] of beyondAgg) {
      for (const r of list_) {
        const b = r.best && r.per[r.best];
        const status = b ? (b.ratio <= r.goal ? 'met' : 'not met') : 'n/a';
        if (r.entry === 'floor') {
          const f = r.per[workloads.FLOOR];
          floorRows.push([name, Number.isFinite(f.bytes.ours) ? int(f.bytes.ours) : 'n/a', usText(f.ours), usText(f.peer),
            withSpan(f.ratio, f.range, f.runs), `≤ ${r.goal.toFixed(1)}`, status]);
          continue;
        }
        const vs = (p) => (r.per[p].ratio == null ? `not timed${r.per[p].peer.error ? `: ${r.per[p].peer.error}` : ''}` : ratio(r.per[p].ratio));
        rows.push([name, r.dir, entryLabel(r.entry), b ? withSpan(b.ratio, b.range, b.runs) : 'n/a', r.best || 'none timed',
          b ? usText(b.ours) : 'n/a', b ? usText(b.peer) : 'n/a', ...workloads.PEERS.map(vs), `≤ ${r.goal.toFixed(1)}`, status]);
      }
    }
    console.log(table(['row', 'direction', 'ours', 'ours ÷ best CBOR peer', 'best CBOR peer', 'ours µs', 'its µs',
      ...workloads.PEERS.map((p) => `÷ ${p}`), 'goal', 'status'], rows, 3));
    console.log('\nEach peer decodes what its own encoder wrote; msgpackr (MessagePack, another format) is shown ' +
      'beside the CBOR peers, not counted among them. Times: ours and the best CBOR peer, median µs over its processes. ' +
      'Method: bench/README.md\n');
    if (floorRows.length) {
      console.log(table(['tiny value', 'n (bytes)', 'encode() µs', `${workloads.FLOOR} µs`, `encode() ÷ ${workloads.FLOOR}`,
        'goal', 'status'], floorRows));
      console.log(`\nThe JSON-shaped encode() returns an ArrayBuffer of its own; ${workloads.FLOOR} for its length ` +
        'is timed beside it, in the same process.\n');
    }
  }

  // Targets.
  const targets = [];
  const status = (v, goal) => (v == null || !Number.isFinite(v) ? 'n/a' : v <= goal ? 'met' : 'not met');
  for (const [name, goals] of Object.entries(RATIO_GOALS)) {
    const w = list.find((x) => x.name === name);
    if (!w) continue;
    const variants = [['cborx', 'ours ÷ cbor-x'], ['cborx polluted', 'ours ÷ cbor-x, polluted']];
    if (hasCodec) variants.push(['codec', 'createCodec() ÷ cbor-x defaults'], ['codec polluted', 'createCodec() ÷ cbor-x defaults, polluted']);
    for (const [k, label] of variants) {
      if (k.endsWith('polluted') && !w.polluted) continue;
      const s = get(name, k);
      for (const dir of ['decode', 'encode']) {
        targets.push([`${name} ${dir}, ${label}`, s ? withSpan(s[dir].ratio, s[dir].range, s.runs) : 'not run',
          `≤ ${goals[dir].toFixed(1)}`, s ? status(s[dir].ratio, goals[dir]) : 'not run']);
      }
    }
  }
  for (const w of list) {
    const s = get(w.name, 'functions');
    if (!s) continue;
    for (const dir of ['decode', 'encode']) {
      targets.push([`${w.name} ${dir}, createCodec() ÷ ${dir}()`, withSpan(s[dir].ratio, s[dir].range, s.runs),
        `≤ ${FUNCTIONS_GOAL.toFixed(1)}`, status(s[dir].ratio, FUNCTIONS_GOAL)]);
    }
  }
  // A small call's time moves with the machine's load as much as with our code, so it is
  // judged against the baseline in units of cbor-x's time in the same processes: the
  // ratio ours ÷ cbor-x now over that ratio then. The raw times are shown beside it.
  for (const w of list.filter((x) => x.small)) {
    for (const k of ['cborx', ...(w.polluted ? ['cborx polluted'] : [])]) {
      const s = get(w.name, k);
      for (const dir of ['decode', 'encode']) {
        const base = baseline && baseline.perCall && baseline.perCall[w.name] && baseline.perCall[w.name][dir];
        const label = `${w.name} ${dir} per call${k.endsWith('polluted') ? ', polluted' : ''}`;
        if (!s || !base) {
          targets.push([`${label} ÷ baseline`, s ? 'no baseline' : 'not run', `≤ ${SMALL_GOAL.toFixed(2)}`, 'n/a']);
          continue;
        }
        const vs = s[dir].ratio != null ? s[dir].ratio / base.ratio : null;
        targets.push([`${label} ÷ baseline, in cbor-x's time`,
          `${ratio(vs)} (${us(s[dir].ours.ms)} µs now, ${us(base.ours)} µs then)`,
          `≤ ${SMALL_GOAL.toFixed(2)}`, status(vs, SMALL_GOAL)]);
      }
    }
  }
  const fastOf = (c) => (c && c.fastObjects !== null ? { all: c.objects + c.arrays, fast: c.fastObjects + c.fastArrays } : null);
  for (const w of list.filter((x) => x.counts.objects + x.counts.arrays > 0 && !x.name.startsWith('map of'))) {
    for (const k of ['cborx', ...(w.polluted ? ['cborx polluted'] : []), ...(hasCodec ? ['codec'] : []),
      ...(hasCodec && w.polluted ? ['codec polluted'] : [])]) {
      const s = get(w.name, k);
      if (!s) continue;
      const per = s.census.map(fastOf).filter(Boolean);
      if (per.length === 0) continue;
      const worst = per.reduce((a, b) => (a.fast / a.all <= b.fast / b.all ? a : b));
      const who = k.startsWith('codec') ? 'createCodec()' : OURS;
      targets.push([`${w.name} ${who}'s decoded objects and arrays in fast mode${k.endsWith('polluted') ? ', polluted' : ''}`,
        share(worst.fast, worst.all), '100 %', worst.fast === worst.all ? 'met' : 'not met']);
    }
  }
  for (const name of ['twitter.json', 'citm_catalog.json', 'canada.json']) {
    const s = get(name, 'json');
    if (!s || !s.walk) continue;
    targets.push([`${name} walk of ours' tree ÷ JSON.parse's`, withSpan(s.walk.ratio, s.walk.range, s.runs),
      `≤ 1.0 (up to ${WALK_RATIO} as noise)`, status(s.walk.ratio, WALK_RATIO)]);
  }
  // The engine's own cost of a large object grows faster than its size; the peers'
  // growth is shown beside ours for that reason.
  const mapRatio = (k = 'cborx', who = 'ours') => {
    const big = get(workloads.MAP_LARGE, k);
    const small = get(workloads.MAP_SMALL, k);
    const t = (s) => s && s.decode[who] && s.decode[who].ms;
    return t(big) && t(small) ? t(big) / t(small) : null;
  };
  if (mapRatio() != null) {
    const peers = [['cbor-x', mapRatio('cborx', 'peer')], ['JSON.parse', mapRatio('json', 'peer')]]
      .filter(([, r]) => r != null).map(([name, r]) => `${name} ${ratio(r)}`);
    targets.push(['decode of the 100,000-pair map ÷ the 10,000-pair map',
      `${ratio(mapRatio())}${peers.length ? ` (${peers.join(', ')})` : ''}`, `≤ ${MAP_RATIO}`,
      status(mapRatio(), MAP_RATIO)]);
  }
  for (const [name, s] of streamAgg) {
    const codecs = STREAM_CODECS[name];
    targets.push([`${name}: ${codecs.ours} ÷ ${codecs.peer}`, withSpan(s.ratio, s.range, s.runs),
      `≤ ${STREAM_GOALS[name].toFixed(1)}`, status(s.ratio, STREAM_GOALS[name])]);
  }
  for (const [name, list_] of beyondAgg) {
    for (const r of list_) {
      const b = r.best && r.per[r.best];
      const label = r.entry === 'floor'
        ? `${name} encode() ÷ ${workloads.FLOOR}`
        : `${name} ${r.dir}, ${entryLabel(r.entry)} ÷ the best CBOR peer${r.best ? ` (${r.best})` : ''}`;
      targets.push([label, b ? withSpan(b.ratio, b.range, b.runs) : 'not timed', `≤ ${r.goal.toFixed(1)}`,
        b ? status(b.ratio, r.goal) : 'n/a']);
    }
  }
  console.log('## Targets\n');
  console.log(table(['target', 'measured', 'goal', 'status'], targets));
  if (baseline) {
    console.log(`\nSmall calls: baseline of ${baseline.sources} measured ${baseline.date} on ${baseline.machine} ` +
      `(${baseline.mode}, median of ${baseline.runs} processes)` +
      (baseline.machine !== machine ? '; ANOTHER MACHINE than this one, compare with care' : ''));
  }
  console.log('');

  // Full tables.
  console.log('## Per workload\n');
  console.log('Each "process" is a comparison timed in processes of its own: ours and that peer only. ' +
    'Median ms over the processes; spread: the median over them of one process\'s interquartile ' +
    'range ÷ its median; MB/s of the bytes read (decode) or written (encode).\n');
  for (const w of list) {
    const a = agg.get(w.name);
    console.log(`### ${w.name}\n`);
    const sizes = [];
    if (a.json) sizes.push(`compact JSON ${int(a.json.bytes.peer)} B`);
    if (a.cborx) sizes.push(`${OURS} ${int(a.cborx.bytes.ours)} B`, `cbor-x ${int(a.cborx.bytes.peer)} B`);
    if (a.codec) sizes.push(`createCodec() ${int(a.codec.bytes.ours)} B`, `cbor-x defaults ${int(a.codec.bytes.peer)} B`);
    if (a.nodecbor) sizes.push(`node-cbor ${int(a.nodecbor.bytes.peer)} B`);
    console.log(`${int(w.counts.objects)} objects, ${int(w.counts.arrays)} arrays; ${sizes.join(', ')}\n`);
    const rows = [];
    for (const dir of ['decode', 'encode']) {
      for (const [k, s] of Object.entries(a)) {
        if (!s) continue;
        const kind = KINDS[k.split(' ')[0]];
        const proc = kind.peer + (k.endsWith('polluted') ? ', polluted' : '');
        const d = s[dir];
        const row = (who, c, bytes, vs) => [dir, proc, who, msText(c), c.error ? '' : `${(100 * c.spread).toFixed(0)} %`,
          c.error ? '' : mbps(bytes, c.ms), vs];
        rows.push(row(kind.ours, d.ours, s.bytes.ours, ''));
        rows.push(row(kind.peer, d.peer, s.bytes.peer, withSpan(d.ratio, d.range, s.runs)));
      }
    }
    console.log(table(['direction', 'process', 'codec', 'median ms', 'spread', 'MB/s', 'ours ÷ this'], rows, 3));
    console.log('');
  }

  for (const [name, list_] of beyondAgg) {
    console.log(`### ${name}\n`);
    const sizes = new Map();
    const unboxed = new Map();
    const rows = [];
    for (const r of list_) {
      for (const [peer, d] of Object.entries(r.per)) {
        const mine = entryLabel(r.entry);
        const proc = r.entry === 'floor' ? `${workloads.FLOOR}` : `${peer}${r.entry === 'functions' ? ', encode() / decode()' : ''}`;
        if (Number.isFinite(d.bytes.ours)) sizes.set(mine, d.bytes.ours);
        if (r.entry !== 'floor' && d.bytes.peer != null && Number.isFinite(d.bytes.peer)) sizes.set(peer, d.bytes.peer);
        if (r.dir === 'decode') {
          for (const [who, label] of [['ours', mine], ['peer', peer]]) {
            const seen = d.unboxed.map((u) => u[who]).filter((u) => u && u.arrays > 0);
            if (seen.length) unboxed.set(label, seen.reduce((a, x) => (x.unboxed / x.arrays < a.unboxed / a.arrays ? x : a)));
          }
        }
        const bytes = (who) => (who === 'ours' ? d.bytes.ours : r.entry === 'floor' ? d.bytes.ours : d.bytes.peer);
        const row = (who, c, vs) => [r.dir, proc, who === 'ours' ? mine : peer, msText(c),
          c.error ? '' : `${(100 * c.spread).toFixed(0)} %`, c.error || !Number.isFinite(bytes(who)) ? '' : mbps(bytes(who), c.ms), vs];
        rows.push(row('ours', d.ours, ''));
        rows.push(row('peer', d.peer, withSpan(d.ratio, d.range, d.runs)));
      }
    }
    console.log([...sizes].map(([who, n]) => `${who} ${int(n)} B`).join(', ') + '\n');
    if (unboxed.size) {
      console.log('Decoded arrays of numbers kept unboxed (small-integer or double elements), the lowest share over ' +
        `the processes: ${[...unboxed].map(([who, u]) => `${who} ${u.unboxed} of ${u.arrays}`).join(', ')}\n`);
    }
    console.log(table(['direction', 'process', 'codec', 'median ms', 'spread', 'MB/s', 'ours ÷ this'], rows, 3));
    console.log('');
  }

  // Trees.
  console.log('## Decoded trees: fast mode and time to walk them\n');
  console.log('Fast mode: objects with fast properties (%HasFastProperties), arrays without dictionary ' +
    'elements, the lowest share over the processes. The walk visits every element, key and value ' +
    '(index loops, for...in).\n');
  const treeRows = [];
  for (const w of list) {
    const a = agg.get(w.name);
    const fast = (s) => {
      if (!s) return '–';
      const counted = s.census.filter((x) => x && x.fastObjects !== null);
      const c = counted[0];
      if (!c) return 'n/a';
      const objs = Math.min(...counted.map((x) => x.fastObjects));
      const arrs = Math.min(...counted.map((x) => x.fastArrays));
      return `${share(objs, c.objects)}, ${share(arrs, c.arrays)}`;
    };
    const walkOf = a.json && a.json.walk;
    treeRows.push([w.name, `${int(w.counts.objects)} / ${int(w.counts.arrays)}`, fast(a.cborx), fast(a['cborx polluted']),
      walkOf ? ms(walkOf.ours) : 'n/a', walkOf ? ms(walkOf.json) : 'n/a',
      walkOf ? withSpan(walkOf.ratio, walkOf.range, a.json.runs) : 'n/a']);
  }
  console.log(table(['workload', 'objects / arrays', 'fast (objects, arrays)', 'fast, polluted', 'walk ms: ours',
    'walk ms: JSON.parse', 'walk ours ÷ JSON.parse'], treeRows));
  console.log('');
  if (mapRatio() != null) {
    console.log(`Map decode cost, 100,000 pairs ÷ 10,000 pairs (10 = linear): ${ratio(mapRatio())}\n`);
  }

  if (args.saveBaseline) {
    const perCall = {};
    for (const w of list.filter((x) => x.small)) {
      const s = get(w.name, 'cborx');
      const of = (d) => ({ ours: s[d].ours.ms, cborx: s[d].peer.ms, ratio: s[d].ratio });
      perCall[w.name] = { decode: of('decode'), encode: of('encode') };
    }
    const record = {
      sources: sources || 'unknown',
      date: new Date().toISOString().slice(0, 10),
      machine,
      node: process.version,
      mode: args.quick ? '--quick' : 'full',
      runs: args.runs,
      // ms per call, median over the processes; ratio: ours ÷ cbor-x within each, median
      perCall,
    };
    fs.writeFileSync(BASELINE, JSON.stringify(record, null, 2) + '\n');
    console.log(`Baseline written to ${path.relative(process.cwd(), BASELINE)}.`);
  }
  const failed = [];
  for (const [name, a] of agg) {
    for (const [k, s] of Object.entries(a)) {
      if (!s || k.startsWith('nodecbor') || k.startsWith('json')) continue;
      for (const dir of ['decode', 'encode']) {
        const c = s[dir].ours;
        if (c.error || c.missed) failed.push(`${name} ${dir} (${k}): ${c.error || c.missed}`);
      }
    }
  }
  for (const [name, s] of streamAgg) {
    if (s.ours.error || s.ours.missed) failed.push(`${name} (stream): ${s.ours.error || s.ours.missed}`);
  }
  for (const [name, list_] of beyondAgg) {
    for (const r of list_) {
      for (const [peer, d] of Object.entries(r.per)) {
        const c = d.ours;
        if (c.error || c.missed) failed.push(`${name} ${r.dir} (${entryLabel(r.entry)}, ${peer}): ${c.error || c.missed}`);
      }
    }
  }
  if (failed.length) fail(`Ours not timed:\n  ${failed.join('\n  ')}`);
}

main();
