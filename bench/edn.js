'use strict';
// Diagnostic notation's two rows, side by side in one run:
//
//   npm run bench:edn -- [--quick] path/to/twitter.json path/to/citm_catalog.json path/to/canada.json
//
// For each JSON file, its data encoded with encode():
// - rendering: diagnose(bytes, { notation: 'edn' }) against today's
//   diagnose(bytes) (tinycbor's notation), with cbor2's diagnose beside them;
// - parsing: parseDiagnostic of that notation against JSON.parse of the
//   data's compact JSON, with cbor-edn's parseEDN of the same notation
//   beside them.
// Each file's cells run in a process of their own (the other workloads'
// history stays out), warmed up and sampled in shuffled rounds by
// measure.js; a cell is the median time a call. Each result is first checked:
// the rendering parses back to the bytes, and cbor2's and cbor-edn's results
// are compared with ours. The peers are the pinned devDependencies (npm
// install on the first run, as bench/index.js does).
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..');

function fail(message, status = 1) {
  process.stderr.write(`${message}\n`);
  process.exit(status);
}

// ---- one file, in a child process ----

async function child(file, quick) {
  const cbor = require(root);
  const { timeCells } = require('./measure.js');
  const { diagnose: cbor2Diagnose } = await importPeer('cbor2');
  const { parseEDN } = await importPeer('cbor-edn');
  const json = JSON.stringify(JSON.parse(fs.readFileSync(file, 'utf8')));
  const bytes = new Uint8Array(cbor.encode(JSON.parse(json)));
  const edn = cbor.diagnose(bytes, { notation: 'edn' });
  // Checked before anything is timed.
  if (Buffer.compare(Buffer.from(cbor.parseDiagnostic(edn)), Buffer.from(bytes)) !== 0) {
    throw new Error(`${file}: parseDiagnostic(diagnose(b, { notation: 'edn' })) is not b`);
  }
  const cbor2Text = cbor2Diagnose(bytes);
  const cbor2Same = Buffer.compare(Buffer.from(cbor.parseDiagnostic(cbor2Text)), Buffer.from(bytes)) === 0;
  // cbor-edn reads one item: the rendering's one line.
  const line = edn.replace(/\n$/, '');
  const cborEdnSame = Buffer.compare(Buffer.from(parseEDN(line)), Buffer.from(bytes)) === 0;
  const cells = [
    { id: 'render tinycbor', fn: () => cbor.diagnose(bytes) },
    { id: 'render edn', fn: () => cbor.diagnose(bytes, { notation: 'edn' }) },
    { id: 'render cbor2', fn: () => cbor2Diagnose(bytes) },
    { id: 'parse JSON.parse', fn: () => JSON.parse(json) },
    { id: 'parse edn', fn: () => cbor.parseDiagnostic(edn) },
    // Its own group: its calls a sample are sized on its own time, not
    // raised to JSON.parse's count.
    { id: 'cbor-edn parse', fn: () => parseEDN(line) },
  ];
  const opts = quick
    ? { warmMs: 150, sampleMs: 15, samples: 11, cellBudgetMs: 3000 }
    : { warmMs: 200, sampleMs: 40, samples: 21, cellBudgetMs: 8000 };
  await timeCells(cells, opts);
  const ms = Object.fromEntries(cells.map((c) => [c.id, { ms: c.ms, spread: c.spread, samples: c.samples }]));
  return {
    file: path.basename(file),
    sizes: { cbor: bytes.length, edn: Buffer.byteLength(edn), json: Buffer.byteLength(json) },
    cbor2Same,
    cborEdnSame,
    ms,
  };
}

// A peer from the project's node_modules: both are ES modules only, whose
// entry a bare import from here finds.
function importPeer(name) {
  return import(name);
}

// ---- the parent: one child a file, then the table ----

function missingPeers() {
  const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  return ['cbor2', 'cbor-edn'].filter((name) => {
    try {
      return JSON.parse(fs.readFileSync(path.join(root, 'node_modules', name, 'package.json'), 'utf8')).version !== pkg.devDependencies[name];
    } catch {
      return true;
    }
  });
}

function setup() {
  if (missingPeers().length > 0) {
    process.stderr.write(`Installing the benchmark peers (${missingPeers().join(', ')}) with npm install\n`);
    const npmCli = process.env.npm_execpath;
    const [cmd, pre] = npmCli && npmCli.endsWith('.js') ? [process.execPath, [npmCli]] : ['npm', []];
    const r = spawnSync(cmd, [...pre, 'install', '--no-audit', '--no-fund'], { cwd: root, stdio: ['ignore', 2, 2] });
    if (r.status !== 0 || missingPeers().length > 0) fail('npm install failed: the benchmark needs cbor2 and cbor-edn');
  }
  const r = spawnSync(process.execPath, [path.join(root, 'scripts', 'build.js')], { cwd: root, encoding: 'utf8' });
  if (r.status !== 0) fail(`The add-on did not build:\n${r.stderr}`);
}

const ratio = (a, b) => (a / b).toFixed(2);
const time = (cell) => `${cell.ms < 1 ? cell.ms.toFixed(3) : cell.ms.toFixed(1)} ms`;

function report(results) {
  const lines = [
    `Node ${process.version}; the median time a call, and the ratio to the row's reference`,
    '',
    '| file | diagnose() | edn | edn / diagnose() (goal <= 1.2) | cbor2 diagnose | cbor2 / diagnose() |',
    '|---|---|---|---|---|---|',
  ];
  for (const { file, ms } of results) {
    const base = ms['render tinycbor'];
    lines.push(
      `| ${file} | ${time(base)} | ${time(ms['render edn'])} | ${ratio(ms['render edn'].ms, base.ms)} | ${time(ms['render cbor2'])} | ${ratio(ms['render cbor2'].ms, base.ms)} |`,
    );
  }
  lines.push(
    '',
    '| file | JSON.parse | parseDiagnostic | parseDiagnostic / JSON.parse (goal <= 2) | cbor-edn | cbor-edn / JSON.parse |',
    '|---|---|---|---|---|---|',
  );
  for (const { file, ms } of results) {
    const base = ms['parse JSON.parse'];
    lines.push(
      `| ${file} | ${time(base)} | ${time(ms['parse edn'])} | ${ratio(ms['parse edn'].ms, base.ms)} | ${time(ms['cbor-edn parse'])} | ${ratio(ms['cbor-edn parse'].ms, base.ms)} |`,
    );
  }
  lines.push('');
  for (const { file, sizes, cbor2Same, cborEdnSame } of results) {
    lines.push(
      `${file}: ${sizes.cbor} bytes of CBOR, ${sizes.edn} of notation, ${sizes.json} of JSON; ` +
        `cbor2's notation reads back ${cbor2Same ? 'to the same bytes' : 'otherwise'}, ` +
        `cbor-edn reads ours ${cborEdnSame ? 'to the same bytes' : 'otherwise'}`,
    );
  }
  return lines.join('\n');
}

async function main(argv) {
  if (argv[0] === '--child') {
    const result = await child(argv[1], argv[2] === 'quick');
    process.stdout.write(JSON.stringify(result));
    return;
  }
  const quick = argv.includes('--quick');
  const files = argv.filter((a) => a !== '--quick');
  if (files.length === 0 || files.some((f) => f.startsWith('-'))) {
    fail('Usage: npm run bench:edn -- [--quick] file.json ...', 2);
  }
  setup();
  const results = [];
  for (const file of files) {
    const r = spawnSync(process.execPath, [__filename, '--child', path.resolve(file), quick ? 'quick' : 'full'], {
      encoding: 'utf8',
      maxBuffer: 1 << 26,
    });
    if (r.status !== 0) fail(`${file}: the measuring process failed:\n${r.stderr}`);
    results.push(JSON.parse(r.stdout));
  }
  process.stdout.write(`${report(results)}\n`);
}

main(process.argv.slice(2)).catch((err) => fail(err && err.stack ? err.stack : String(err)));
