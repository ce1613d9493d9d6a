'use strict';
// Run by scripts/test-install.js inside the minimal Debian root, under one Node line:
//
//   node install-check.js <tarball> <lines.json>
//
// Installs the tarball into new projects three ways (npm install, npm install
// --ignore-scripts, pnpm add with no approval) and runs the smoke test in each:
// require and import by name, a round trip, `npx cbor-native diag --hex`. Then,
// with the prebuilt binaries taken away, what a user sees: an add-on built under
// another line, and a build from source with no compiler. Prints one line of
// results; any failure stops with what went wrong. Only Node's own modules.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const [tarball, linesJson] = process.argv.slice(2);
const lines = JSON.parse(linesJson);
const node = process.execPath;
const NPM = '/opt/npm/bin/npm-cli.js';
const NPX = '/opt/npm/bin/npx-cli.js';
const PNPM = '/opt/pnpm/pnpm';
const work = `/work/node-${process.versions.node}`;
const env = {
  PATH: `${path.dirname(node)}:/usr/bin:/bin`,
  HOME: path.join(work, 'home'),
  npm_config_cache: path.join(work, 'npm-cache'),
  npm_config_update_notifier: 'false',
  npm_config_audit: 'false',
  npm_config_fund: 'false',
  pnpm_config_store_dir: path.join(work, 'pnpm-store'),
  pnpm_config_update_notifier: 'false',
};

function run(cmd, args, options = {}) {
  const started = process.hrtime.bigint();
  const r = spawnSync(cmd, args, { encoding: 'utf8', env, ...options });
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  return { status: r.status, stdout: r.stdout, stderr: r.stderr, error: r.error, seconds };
}

function ok(r, what) {
  assert.equal(r.status, 0, `${what} exited ${r.status}: ${r.error ? r.error.message : ''}${r.stdout}${r.stderr}`);
  return r;
}

function project(name) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(
    path.join(dir, 'package.json'),
    JSON.stringify({ name: `app-${name}`, version: '1.0.0', private: true }),
  );
  return dir;
}

const ROUND_TRIP = `
  const { createCodec, decode, encode } = cbor;
  const codec = createCodec();
  const value = new Map([[1, { text: 'é', big: 2n ** 64n, at: new Date(0), bytes: new Uint8Array([1, 2]) }]]);
  assert.deepEqual(codec.decode(codec.encode(value)), value);
  assert.deepEqual(decode(encode({ a: [1.5, 'x', null] })), { a: [1.5, 'x', null] });
  // The notation's parser reads decimals with the C++ library's from_chars.
  const parsed = cbor.parseDiagnostic("{1: 1.5, 2: h'0102', 3: 0.1e-3}");
  assert.deepEqual(parsed, codec.encode(new Map([[1, 1.5], [2, new Uint8Array([1, 2])], [3, 0.1e-3]])));
`;

function smoke(dir) {
  const expected = path.join(
    fs.realpathSync(path.join(dir, 'node_modules', 'cbor-native')),
    'prebuilds',
    `${process.platform}-${process.arch}`,
    `node.abi${process.versions.modules}.node`,
  );
  const cjs = ok(
    run(
      node,
      [
        '-e',
        `const assert = require('node:assert/strict'); const cbor = require('cbor-native'); ${ROUND_TRIP}
      console.log(Object.keys(require.cache).filter((f) => f.endsWith('.node')).join())`,
      ],
      { cwd: dir },
    ),
    'require',
  );
  assert.equal(cjs.stdout.trim(), expected, 'the prebuilt binary for this Node is the one loaded');
  ok(
    run(
      node,
      [
        '--input-type=module',
        '-e',
        `import assert from 'node:assert/strict'; import * as cbor from 'cbor-native';
      ${ROUND_TRIP}`,
      ],
      { cwd: dir },
    ),
    'import',
  );
  const diag = ok(
    run(node, [NPX, 'cbor-native', 'diag', '--hex'], { cwd: dir, input: 'a2 6161 01 6162 82 02 03\n' }),
    'npx cbor-native diag',
  );
  assert.equal(diag.stdout, '{"a": 1, "b": [2, 3]}\n');
}

const results = [];

// npm install, and npm install --ignore-scripts: the same package, since none runs.
for (const [name, extra] of [
  ['npm', []],
  ['npm-ignore-scripts', ['--ignore-scripts']],
]) {
  const dir = project(name);
  const r = ok(run(node, [NPM, 'install', tarball, ...extra], { cwd: dir }), `npm install ${extra.join(' ')}`);
  smoke(dir);
  results.push(`npm install${extra.length ? ` ${extra.join(' ')}` : ''} ${r.seconds.toFixed(2)} s`);
}

// pnpm add with no approval: it exits 0, the package having no build to approve.
{
  const dir = project('pnpm');
  const r = ok(run(PNPM, ['add', tarball], { cwd: dir }), 'pnpm add');
  assert.doesNotMatch(r.stdout + r.stderr, /IGNORED_BUILDS|approve-builds/);
  smoke(dir);
  results.push(`pnpm add ${r.seconds.toFixed(2)} s`);
}

// A package without prebuilt binaries (a git URL) whose add-on was built from
// source under another line: one line, from require and from the command.
{
  const dir = path.join(work, 'npm');
  const pkg = path.join(dir, 'node_modules', 'cbor-native');
  const other = Object.values(lines).find((l) => l.modules !== process.versions.modules);
  fs.mkdirSync(path.join(pkg, 'build', 'Release'), { recursive: true });
  fs.cpSync(
    path.join(pkg, 'prebuilds', `${process.platform}-${process.arch}`, `node.abi${other.modules}.node`),
    path.join(pkg, 'build', 'Release', 'CBOR.node'),
  );
  fs.writeFileSync(
    path.join(pkg, 'build', 'node-abi.json'),
    JSON.stringify({ modules: other.modules, node: other.version }),
  );
  fs.rmSync(path.join(pkg, 'prebuilds'), { recursive: true });
  const line =
    `cbor-native: ${path.join(pkg, 'build', 'Release', 'CBOR.node')} was built for Node ${other.version} (ABI ${other.modules}); ` +
    `this is Node ${process.versions.node} (ABI ${process.versions.modules}): rebuild it from source with ` +
    `\`node ${path.join(pkg, 'scripts', 'build.js')}\` (it needs a C++ compiler, make, Python 3 and tinycbor 0.6, see the README)`;
  const required = run(node, ['-e', "require('cbor-native')"], { cwd: dir });
  assert.equal(required.status, 1);
  assert.ok(required.stderr.includes(`Error: ${line}\n`), required.stderr);
  const command = run(node, [NPX, 'cbor-native', 'diag', '--hex'], { cwd: dir, input: 'a0' });
  assert.deepEqual([command.status, command.stdout, command.stderr], [1, '', `${line}\n`]);
  // The build from source it names, on this system without a compiler.
  const build = run(node, [path.join(pkg, 'scripts', 'build.js')], { cwd: dir });
  assert.deepEqual(
    [build.status, build.stdout, build.stderr],
    [
      1,
      '',
      'cbor-native: g++ (the C++ compiler) and make are not on PATH: install them (Debian/Ubuntu: apt-get install g++ make), ' +
        'or name another compiler with CXX, e.g. CXX=clang++\n',
    ],
  );
  results.push(`another line's build and no compiler: one line each`);
}

process.stdout.write(`${results.join(', ')}\n`);
