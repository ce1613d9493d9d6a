'use strict';
// Builds the add-on with AddressSanitizer and UndefinedBehaviorSanitizer into
// build-sanitize/abi-<ABI>/ and runs the whole test suite against that build.
// Any report fails the run: the sanitizers halt on the first error, and every
// report is also written under build-sanitize/abi-<ABI>/reports/, which must
// stay empty.
//
//   node scripts/sanitize.js              (npm run test:sanitize)
//   npm run test:sanitize -- 20 24        under each of these Node lines
//
// Named lines run one after another, each under its own Node (the running one
// for its own line, else the one `npm run test:node` uses, fetched the same
// way), each with a build folder of its own ABI, so lines never rebuild each
// other's.
//
// Node itself is not instrumented, so the sanitizer runtimes are preloaded into
// every node process the suite starts (the test runner's children and the
// tests' own child processes and workers inherit the environment).

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { setup, fail, run } = require('./build');
const { handBackOnExit } = require('./owner');
const { npmCli, nodeOf, cleanEnv } = require('./test-node');

const root = path.resolve(__dirname, '..');
const stage = path.join(root, 'build-sanitize', `abi-${process.versions.modules}`);
const reports = path.join(stage, 'reports');
const binary = path.join(stage, 'build', 'Release', 'CBOR.node');

const SANITIZE = '-fsanitize=address,undefined,float-cast-overflow';
// Use-after-scope checks stop the compiler from sharing stack slots between
// scopes, which makes each nesting level's frame several KiB: 1000 levels
// would then no longer fit a worker thread's 4 MiB stack.
const COMPILE = `${SANITIZE} -fno-sanitize-address-use-after-scope -fno-sanitize-recover=all -fno-omit-frame-pointer -g`;

// The runtime libraries of the compiler node-gyp builds with, to preload.
function runtime(name) {
  const cc = process.env.CXX || 'g++';
  let file = '';
  try {
    file = execFileSync(cc, [`-print-file-name=${name}`], { encoding: 'utf8' }).trim();
  } catch {}
  // The compiler echoes the bare name back when it has no such library.
  if (!path.isAbsolute(file) || !fs.existsSync(file)) {
    fail(`${name} was not found by ${cc}: install the compiler's sanitizer runtimes (libasan, libubsan)`);
  }
  return fs.realpathSync(file);
}

// node-gyp builds in ./build of the folder holding binding.gyp, so the stage
// holds links to the sources and a build folder of its own. A change of
// flags starts that build afresh: make does not see flags change.
function stageBuild(mayInstall) {
  // What the single stage of earlier versions left in build-sanitize/ itself
  // (links are removed, never followed).
  for (const entry of ['binding.gyp', 'src', 'scripts', 'build', 'flags', 'reports']) {
    fs.rmSync(path.join(root, 'build-sanitize', entry), { recursive: true, force: true });
  }
  fs.mkdirSync(stage, { recursive: true });
  for (const entry of ['binding.gyp', 'src', 'scripts']) {
    const link = path.join(stage, entry);
    if (!fs.existsSync(link)) fs.symlinkSync(path.join('..', '..', entry), link);
  }
  const stamp = path.join(stage, 'flags');
  if (!fs.existsSync(stamp) || fs.readFileSync(stamp, 'utf8') !== COMPILE) {
    fs.rmSync(path.join(stage, 'build'), { recursive: true, force: true });
    fs.writeFileSync(stamp, COMPILE);
  }
  setup({
    dir: stage,
    env: { ...process.env, CFLAGS: COMPILE, CXXFLAGS: COMPILE, LDFLAGS: SANITIZE },
    mayInstall,
    what: 'the sanitizer build',
  });
}

// Instrumented frames are two to four times as large (with Node 24's headers
// and later the most: 1000 levels of nested Maps take 2.0 MB to decode there,
// 1.2 MB on Node 20), so they need more than the engine's default stack limit
// (984 KiB) on the main thread. The test runner hands the flag on to each
// test file's process; the limit stays well inside the thread's real stack
// (ulimit -s), which the add-on checks for itself.
function jsStackKiB() {
  const limit = Number(spawnSync('sh', ['-c', 'ulimit -s'], { encoding: 'utf8' }).stdout.trim());
  return Number.isFinite(limit) ? Math.max(984, Math.min(3000, limit - 2048)) : 3000;
}

function sanitizerEnv() {
  const log = (name) => `log_path=${path.join(reports, name)}`;
  return {
    ...process.env,
    CBOR_NATIVE_BINARY: binary,
    LD_PRELOAD: [runtime('libasan.so'), runtime('libubsan.so')].join(':'),
    ASAN_OPTIONS: [
      'detect_leaks=1',
      'halt_on_error=1',
      'detect_stack_use_after_return=1',
      'check_initialization_order=1',
      'strict_string_checks=1',
      // As the C library does, so the add-on's own out-of-memory paths run.
      'allocator_may_return_null=1',
      // Tracking blocks of dynamic TLS (the add-on's thread_local, in a
      // dlopen'd library), the runtime guesses each block's size from the
      // bytes before it, which under its own allocator are whatever they
      // are: with g++ 12 some heap layouts make it read a wild range and
      // the leak check crash at exit. The blocks are still scanned, through
      // the C library's thread vectors, which are heap blocks too.
      'intercept_tls_get_addr=0',
      log('asan'),
    ].join(':'),
    LSAN_OPTIONS: [
      `suppressions=${path.join(__dirname, 'lsan-suppressions.txt')}`,
      'print_suppressions=0',
    ].join(':'),
    UBSAN_OPTIONS: ['print_stacktrace=1', 'halt_on_error=1', log('ubsan')].join(':'),
  };
}

// The build and the suite under the running Node.
function sanitizeHere(mayInstall) {
  stageBuild(mayInstall);
  fs.rmSync(reports, { recursive: true, force: true });
  fs.mkdirSync(reports);

  const started = Date.now();
  const tests = fs
    .readdirSync(path.join(root, 'test'))
    .filter((f) => f.endsWith('.test.js'))
    .map((f) => path.join('test', f));
  const passed = run(process.execPath, [`--stack-size=${jsStackKiB()}`, '--test', ...tests], {
    cwd: root,
    env: sanitizerEnv(),
  });
  const seconds = ((Date.now() - started) / 1000).toFixed(1);

  const found = fs.readdirSync(reports);
  for (const file of found) {
    process.stderr.write(`\n--- ${path.relative(root, path.join(reports, file))}\n`);
    process.stderr.write(fs.readFileSync(path.join(reports, file), 'utf8'));
  }
  const on = `Node ${process.versions.node}`;
  if (!passed || found.length > 0) {
    fail(`Sanitized test run failed on ${on} after ${seconds}s: ${found.length} sanitizer report(s).`);
  }
  console.log(`Sanitized test run passed on ${on} in ${seconds}s with no sanitizer reports.`);
}

// This script again under each line's Node, with that Node first in PATH (the
// suite's own child processes find it there).
function sanitizeLines(lines, mayInstall) {
  if (!lines.every((l) => /^\d+$/.test(l))) {
    fail('usage: npm run test:sanitize [-- <major> ...]   (for example 20 24)');
  }
  const running = process.versions.node.split('.')[0];
  const cli = lines.every((l) => l === running) ? null : npmCli();
  const nodes = lines.map((line) => (line === running ? process.execPath : nodeOf(cli, line)));
  const failed = [];
  for (const [i, node] of nodes.entries()) {
    const r = spawnSync(node, [__filename, ...(mayInstall ? ['--setup'] : [])], {
      cwd: root,
      stdio: 'inherit',
      env: cleanEnv(path.dirname(node)),
    });
    if (r.status !== 0) failed.push(lines[i]);
  }
  if (failed.length > 0) fail(`Sanitized test run failed on Node ${failed.join(', ')}.`);
}

handBackOnExit(root, ['build-sanitize']);
const mayInstall = process.argv.includes('--setup');
const lines = process.argv.slice(2).filter((a) => a !== '--setup');
if (lines.length === 0) sanitizeHere(mayInstall);
else sanitizeLines(lines, mayInstall);
