'use strict';
// The engine-free diagnostic notation (src/edn/) through its own C++ test,
// test/edn/edn_test.cc, and its fuzz target test/edn/fuzz_edn.cc with the
// seeded driver it has for the suite: each built here with the compiler the
// add-on is built with ($CXX, else g++), warnings as errors, and run. Under
// `npm run test:sanitize` both are built with the same sanitizers as the
// add-on, which then halt them on the first report. FUZZ_SEED picks the
// driver's seed, as for the other fuzz tests.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const sanitized = /libasan/.test(process.env.LD_PRELOAD || '');
const SANITIZE = ['-fsanitize=address,undefined,float-cast-overflow', '-fno-sanitize-recover=all', '-g'];
const SEED = process.env.FUZZ_SEED ? Number(process.env.FUZZ_SEED) >>> 0 : 0x5eed2026;

function sources(folder) {
  const dir = path.join(root, 'src', folder);
  return fs
    .readdirSync(dir)
    .filter((f) => f.endsWith('.cc'))
    .map((f) => path.join(dir, f));
}

// The compiler runs without the sanitizer runtimes the suite preloads.
const env = { ...process.env };
delete env.LD_PRELOAD;

function build(tmp, name, extra) {
  const binary = path.join(tmp, name);
  const compile = spawnSync(
    process.env.CXX || 'g++',
    [
      '-std=c++17',
      '-Wall',
      '-Wextra',
      '-Werror',
      '-O2',
      ...(sanitized ? SANITIZE : []),
      ...extra,
      `-I${path.join(root, 'src')}`,
      path.join(__dirname, 'edn', `${name}.cc`),
      ...sources('cbor'),
      ...sources('edn'),
      '-o',
      binary,
    ],
    { env, encoding: 'utf8' },
  );
  assert.equal(compile.status, 0, `${name} did not build:\n${compile.stderr}`);
  return binary;
}

test('the notation passes its own test, every table row of it', () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cbor-edn-'));
  try {
    const run = spawnSync(build(tmp, 'edn_test', []), [], { env, encoding: 'utf8' });
    assert.equal(run.status, 0, `the notation's test failed:\n${run.stdout}${run.stderr}`);
    const summary = run.stdout.match(/^(\d+) checks, 0 failed$/m);
    assert.ok(summary && Number(summary[1]) > 0, run.stdout);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

test('the notation survives its fuzz driver: random CBOR, edited EDN and JSON', () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cbor-edn-'));
  try {
    const cases = sanitized ? 100000 : 300000;
    const run = spawnSync(build(tmp, 'fuzz_edn', ['-DEDN_FUZZ_DRIVER']), [String(SEED), String(cases)], {
      env,
      encoding: 'utf8',
    });
    assert.equal(run.status, 0, `FUZZ_SEED=${SEED}: the fuzz driver failed:\n${run.stdout}${run.stderr}`);
    assert.match(run.stdout, new RegExp(`^${cases} cases$`, 'm'));
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});
