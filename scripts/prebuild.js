'use strict';
// Builds the prebuilt binaries the package carries, one per supported Node line
// (package.json's engines), so that installing it needs no tool chain:
//
//   node scripts/prebuild.js      (npm pack runs it as prepack)
//
// prebuilds/<platform>-<arch>/node.abi<N>.node, node-gyp-build's layout, each built
// by scripts/build.js under that line's Node (the registry's node-<platform>-<arch>
// package that `npm run test:node` fetches, headers included) in a copy of the
// checkout of its own under the cache, so the checkout's build/ stays as it is.
// They are linked as binding.gyp's `prebuilt` says (build.js --prebuilt): libstdc++
// in, its symbols kept inside, libgcc_s.so.1 shared as Node's own binaries have it,
// stripped, and with src/prebuild_glibc.c standing in for what would need a glibc
// newer than Node's. So they are built on Debian 12 (Debian 11's g++ 10 lacks the
// floating-point std::to_chars the renderers use and Node 26's <source_location>)
// and need at most glibc GLIBC. Each is checked for what it needs, and loaded once
// under its Node. prebuilds/ also gets tinycbor's licence notice, from the copyright
// file of the Debian package the binaries were linked with.

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { fail, say, runQuiet } = require('./build');
const tinycbor = require('./tinycbor');
const { platform, npmCli, cleanEnv, nodeOf, workCopy } = require('./test-node');
const { handBackOnExit } = require('./owner');

const root = path.resolve(__dirname, '..');
// The newest glibc version the binaries name (objdump -T), as measured; Node's own
// Linux binaries need 2.28.
const GLIBC = '2.25';
// The newest libgcc_s.so.1 version they name, as measured: the unwinder that
// libstdc++'s exception handling calls (_Unwind_GetIPInfo, gcc 4.2, of 2007, far
// older than any system with that glibc; Node 26 itself needs GCC_4.3.0).
const LIBGCC = '4.2.0';
// What the binaries may still need from the system: the C library's parts, and
// libgcc_s.so.1, which every Node binary for Linux links.
const SYSTEM_LIBRARIES = [
  'libc.so.6',
  'libm.so.6',
  'libpthread.so.0',
  'libdl.so.2',
  'ld-linux-x86-64.so.2',
  'libgcc_s.so.1',
];
// The packer's own flags would reach the link; the prebuilt binaries take binding.gyp's.
const PACKER_FLAGS = ['CFLAGS', 'CXXFLAGS', 'CPPFLAGS', 'LDFLAGS'];

function lines() {
  const { engines } = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  return engines.node.split('||').map((l) => l.trim());
}

function tool(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 256 * 1024 * 1024 });
  if (r.error || r.status !== 0) {
    fail(`\`${cmd} ${args.join(' ')}\` failed: ${r.error ? r.error.message : r.stderr.trim()} (binutils has it)`);
  }
  return r.stdout;
}

// The symbols a binary takes from one library's versions (prefix GLIBC_ or GCC_),
// as [{ symbol, version: "2.34" }] (objdump -T).
function symbolsNeeded(file, prefix) {
  const row = new RegExp(`\\*UND\\*\\s+\\S+\\s+\\(?${prefix}(\\d+(?:\\.\\d+)+)\\)?\\s+(\\S+)$`);
  const found = [];
  for (const line of tool('objdump', ['-T', file]).split('\n')) {
    const m = line.match(row);
    if (m) found.push({ symbol: m[2], version: m[1] });
  }
  return found;
}

// The newest of those versions a binary needs, with the symbols that take it:
// { version, symbols }. The loader checks every version reference (objdump -p),
// whether a symbol takes it or not.
function newestNeeded(file, prefix) {
  const references = tool('objdump', ['-p', file]).matchAll(new RegExp(`\\s${prefix}(\\d+(?:\\.\\d+)+)\\b`, 'g'));
  const version = [...references].map((m) => m[1]).sort(compareVersions).pop() || '0';
  const symbols = symbolsNeeded(file, prefix).filter((s) => s.version === version);
  return { version, symbols: symbols.map((s) => s.symbol) };
}

function compareVersions(a, b) {
  const x = a.split('.').map(Number);
  const y = b.split('.').map(Number);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) - (y[i] || 0);
  }
  return 0;
}

// Every property a prebuilt binary must have, one line for the first it lacks.
function check(file, node) {
  const needed = [...tool('readelf', ['-d', file]).matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map(
    (m) => m[1],
  );
  const extra = needed.filter((lib) => !SYSTEM_LIBRARIES.includes(lib));
  if (extra.length) {
    fail(`${file} needs ${extra.join(', ')}: a prebuilt binary may need only the C library and libgcc_s`);
  }
  if (/\s\.symtab\s/.test(tool('readelf', ['-S', '--wide', file]))) fail(`${file} is not stripped`);
  const glibc = newestNeeded(file, 'GLIBC_');
  if (compareVersions(glibc.version, GLIBC) > 0) {
    fail(
      `${file} needs glibc ${glibc.version} (${glibc.symbols.join(', ')}), more than the ${GLIBC} the README ` +
        'states: give src/prebuild_glibc.c a stand-in for it, or bind an older version there',
    );
  }
  const libgcc = newestNeeded(file, 'GCC_');
  if (compareVersions(libgcc.version, LIBGCC) > 0) {
    fail(
      `${file} needs libgcc_s GCC_${libgcc.version} (${libgcc.symbols.join(', ')}), more than the GCC_${LIBGCC} ` +
        "an older system's libgcc_s is sure to have: link it from libgcc.a",
    );
  }
  const smoke =
    'const b = require(process.argv[1]); const v = { a: [1, "x", null] };' +
    'if (JSON.stringify(b.decode(b.encode(v))) !== JSON.stringify(v)) process.exit(2)';
  const r = runQuiet(node, ['-e', smoke, file], { env: cleanEnv(path.dirname(node)) });
  if (!r.ok) fail(`${file} does not load under ${node}: ${r.output.trim().split('\n').slice(0, 6).join(' ')}`);
  return glibc.version;
}

// Under that line's Node, in its own copy (build.js starts afresh a build linked
// the other way).
function buildLine(cli, line) {
  const node = nodeOf(cli, line);
  const dir = workCopy(line, 'prebuild');
  const env = cleanEnv(path.dirname(node));
  for (const name of PACKER_FLAGS) delete env[name];
  const r = runQuiet(node, [path.join(dir, 'scripts', 'build.js'), '--prebuilt'], { cwd: dir, env });
  if (!r.ok) {
    process.stderr.write(r.output);
    fail(`building the prebuilt binary for Node ${line} failed (output above)`);
  }
  const { modules, node: version } = JSON.parse(fs.readFileSync(path.join(dir, 'build', 'node-abi.json'), 'utf8'));
  return { node, version, modules, file: path.join(dir, 'build', 'Release', 'CBOR.node') };
}

// The copyright file of the Debian package that holds the libtinycbor.a linked in.
function licence() {
  const named = process.env.TINYCBOR_LICENSE;
  if (named) {
    if (!fs.existsSync(named)) fail(`TINYCBOR_LICENSE=${named} does not exist`);
    return { file: named, from: named };
  }
  const found = tinycbor.locate();
  const owner = found && spawnSync('dpkg-query', ['-S', fs.realpathSync(found.lib)], { encoding: 'utf8' });
  const pkg = owner && owner.status === 0 ? owner.stdout.split(':')[0].trim() : null;
  const file = pkg && `/usr/share/doc/${pkg}/copyright`;
  if (!file || !fs.existsSync(file)) {
    fail(
      "tinycbor's licence notice was not found: the tarball carries the copyright file of the Debian package " +
        'whose libtinycbor.a is linked in; with a tinycbor of your own, set TINYCBOR_LICENSE to its LICENSE file',
    );
  }
  const version = spawnSync('dpkg-query', ['-W', '-f=${Version}', pkg], { encoding: 'utf8' }).stdout.trim();
  return { file, from: `Debian's ${pkg} ${version}`.trim() };
}

function main() {
  if (platform !== 'node-linux-x64') fail('the prebuilt binaries are built on Linux x64 (Debian 12)');
  const cli = npmCli();
  const target = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`);
  const notice = licence();
  const built = [];
  for (const line of lines()) {
    const started = Date.now();
    const b = buildLine(cli, line);
    const glibc = check(b.file, b.node);
    built.push({ ...b, glibc, seconds: ((Date.now() - started) / 1000).toFixed(1) });
  }
  // Only what this pack built: none left from an earlier one for a line no longer supported.
  const partial = `${target}.partial`;
  fs.rmSync(partial, { recursive: true, force: true });
  fs.mkdirSync(partial, { recursive: true });
  for (const b of built) fs.copyFileSync(b.file, path.join(partial, `node.abi${b.modules}.node`));
  fs.rmSync(target, { recursive: true, force: true });
  fs.renameSync(partial, target);
  fs.writeFileSync(
    path.join(root, 'prebuilds', 'tinycbor-copyright.txt'),
    `The prebuilt binaries under this folder link tinycbor statically. Its licence, from the copyright file of ${notice.from}:\n\n` +
      fs.readFileSync(notice.file, 'utf8'),
  );
  for (const b of built) {
    const size = (fs.statSync(path.join(target, `node.abi${b.modules}.node`)).size / 1024).toFixed(0);
    say(
      `prebuilt ${path.relative(root, path.join(target, `node.abi${b.modules}.node`))} for Node ${b.version}: ` +
        `${size} KiB, needs glibc ${b.glibc} (${b.seconds} s)`,
    );
  }
}

module.exports = { GLIBC, LIBGCC, check, symbolsNeeded, newestNeeded, compareVersions };

if (require.main === module) {
  handBackOnExit(root, ['prebuilds']);
  main();
}
