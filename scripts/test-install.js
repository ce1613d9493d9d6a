'use strict';
// The install as a new user meets it, on a machine with no tool chain:
//
//   npm run test:install      (CI runs it; as root, on Linux x64 with apt)
//
// Packs the package (prepack builds the prebuilt binaries), then in minimal
// Debian 12 and Debian 11 roots (mmdebstrap's minbase: no compiler, make, Python
// or tinycbor), cached as the Node lines are under ~/.cache/cbor-native, and with
// no network, runs scripts/install-check.js under each Node line of package.json's
// engines: npm install, npm install --ignore-scripts and pnpm add of the tarball
// into new projects, each with a smoke test, and the one-line errors there. pnpm
// comes from the npm registry into the cache. Then, on this machine with gcc
// hidden in a mount namespace, the add-on builds from source with clang alone.
// Each line's install times are printed; mmdebstrap is installed with apt when
// missing.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { fail, say, runQuiet, debianMirror, onPath } = require('./build');
const { cache, platform, npmCli, cleanEnv, nodeOf, workCopy } = require('./test-node');

const root = path.resolve(__dirname, '..');
const PNPM = '12.31.0';
// Debian 12, where the binaries are built, and Debian 11, whose glibc (2.31) is
// older than the one they are linked against (2.36), from the same mirror.
const SYSTEMS = [
  { suite: 'bookworm', name: 'Debian 12' },
  { suite: 'bullseye', name: 'Debian 11' },
];
// Node 26's own binary needs libatomic (Node's Linux packages depend on it); nothing here is ours.
const INCLUDE = ['libatomic1'];
// What a system without a tool chain has none of.
const TOOL_CHAIN = ['cc', 'c++', 'gcc', 'g++', 'clang', 'clang++', 'make', 'python3', 'python'];

function step(label, cmd, args, options) {
  const r = runQuiet(cmd, args, options);
  if (!r.ok) {
    process.stderr.write(r.output);
    fail(`${label} failed (output above)`);
  }
  return r.output;
}

function ensureMmdebstrap() {
  if (onPath('mmdebstrap')) return;
  if (!onPath('apt-get')) fail('mmdebstrap is missing, and there is no apt-get to install it: install mmdebstrap');
  say('installing mmdebstrap with apt');
  step('apt-get update', 'apt-get', ['-q', 'update']);
  step('apt-get install mmdebstrap', 'apt-get', ['-q', 'install', '-y', '--no-install-recommends', 'mmdebstrap']);
}

// <cache>/debian/<suite>-minbase, made once from the mirror in this machine's apt
// sources (again when what it includes changes); only a complete one takes the
// final name.
function minimalRoot(suite) {
  const dir = path.join(cache, 'debian', `${suite}-minbase`);
  const stamp = path.join(dir, 'etc', 'cbor-native-root');
  const made = fs.existsSync(stamp) && fs.readFileSync(stamp, 'utf8') === INCLUDE.join(',');
  if (!made) {
    fs.rmSync(dir, { recursive: true, force: true });
    ensureMmdebstrap();
    // The archive that serves this machine's Debian 12 serves the other releases too.
    const mirror = debianMirror('bookworm');
    if (!mirror) fail('no Debian archive for bookworm was found in the apt sources: mmdebstrap needs one');
    const signed = mirror.signedBy ? `[signed-by=${mirror.signedBy}] ` : '';
    const partial = `${dir}.partial`;
    fs.rmSync(partial, { recursive: true, force: true });
    fs.mkdirSync(path.dirname(dir), { recursive: true });
    say(`making a minimal Debian ${suite} root with mmdebstrap in ${dir}`);
    const started = Date.now();
    step('mmdebstrap', 'mmdebstrap', [
      '--variant=minbase',
      '--mode=root',
      `--include=${INCLUDE.join(',')}`,
      suite,
      partial,
      `deb ${signed}${mirror.uri} ${suite} main`,
    ]);
    fs.writeFileSync(path.join(partial, 'etc', 'cbor-native-root'), INCLUDE.join(','));
    fs.renameSync(partial, dir);
    say(`made it in ${((Date.now() - started) / 1000).toFixed(0)} s`);
  }
  for (const tool of TOOL_CHAIN) {
    for (const bin of ['usr/bin', 'usr/local/bin']) {
      if (fs.existsSync(path.join(dir, bin, tool)))
        fail(`${path.join(dir, bin, tool)} is there: remove ${dir} and run this again`);
    }
  }
  if (fs.readdirSync(path.join(dir, 'usr', 'include'), { recursive: true }).some((f) => /tinycbor/.test(f))) {
    fail(`${dir} has tinycbor: remove it and run this again`);
  }
  return dir;
}

// pnpm's own build for this platform, from the registry into the cache.
function pnpmBinary(cli) {
  const prefix = path.join(cache, `pnpm@${PNPM}`);
  const binary = path.join(prefix, 'node_modules', '@pnpm', 'exe.linux-x64', 'pnpm');
  if (!fs.existsSync(binary)) {
    say(`fetching pnpm ${PNPM} (npm install) into ${prefix}`);
    step(
      'npm install pnpm',
      process.execPath,
      [cli, 'install', '--prefix', prefix, `pnpm@${PNPM}`, '--no-audit', '--no-fund', '--loglevel=error'],
      {
        env: cleanEnv(path.dirname(process.execPath)),
      },
    );
    if (!fs.existsSync(binary)) fail(`pnpm ${PNPM} has no ${path.relative(prefix, binary)}`);
  }
  return binary;
}

function pack(cli) {
  const dest = fs.mkdtempSync(path.join(os.tmpdir(), 'cbor-native-pack-'));
  const { name, version } = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const started = Date.now();
  const r = spawnSync(process.execPath, [cli, 'pack', '--pack-destination', dest, '--loglevel=error'], {
    cwd: root,
    stdio: ['ignore', 'inherit', 'inherit'],
    env: cleanEnv(path.dirname(process.execPath)),
  });
  const tarball = path.join(dest, `${name}-${version}.tgz`);
  if (r.status !== 0 || !fs.existsSync(tarball)) fail('npm pack failed (output above)');
  say(
    `packed ${path.basename(tarball)} (${(fs.statSync(tarball).size / 1024).toFixed(0)} KiB) in ${((Date.now() - started) / 1000).toFixed(1)} s`,
  );
  return tarball;
}

function quote(s) {
  return `'${String(s).replace(/'/g, "'\\''")}'`;
}

// Every line in one mount and network namespace: the Node lines, npm, pnpm and
// the tarball bound read-only into the root, which gets a fresh /work.
function installs(system, rootDir, tarball, nodes, pnpm) {
  const npm = path.resolve(path.dirname(npmCli()), '..');
  const mounts = [
    ['/opt/npm', npm],
    ['/opt/pnpm', path.dirname(pnpm)],
    ['/opt/pack', path.dirname(tarball)],
    ...nodes.map((n) => [`/opt/node-${n.line}`, path.resolve(path.dirname(n.node), '..')]),
  ];
  fs.rmSync(path.join(rootDir, 'work'), { recursive: true, force: true });
  fs.mkdirSync(path.join(rootDir, 'work'));
  fs.copyFileSync(path.join(__dirname, 'install-check.js'), path.join(rootDir, 'work', 'install-check.js'));
  const lines = Object.fromEntries(nodes.map((n) => [n.line, { version: n.version, modules: n.modules }]));
  const script = [
    'set -e',
    `mount -t proc proc ${quote(path.join(rootDir, 'proc'))}`,
    ...mounts.flatMap(([at, from]) => {
      const target = quote(path.join(rootDir, at));
      return [`mkdir -p ${target}`, `mount --bind ${quote(from)} ${target}`, `mount -o remount,bind,ro ${target}`];
    }),
    ...nodes.map(
      (n) =>
        `printf '%s ' ${quote(`cbor-native: ${system.name}, Node ${n.version}:`)}; ` +
        `chroot ${quote(rootDir)} /usr/bin/env -i /opt/node-${n.line}/bin/node /work/install-check.js ` +
        `${quote(`/opt/pack/${path.basename(tarball)}`)} ${quote(JSON.stringify(lines))}`,
    ),
  ].join('\n');
  const started = Date.now();
  const r = spawnSync('unshare', ['--mount', '--net', '--propagation', 'private', 'sh', '-c', script], {
    stdio: 'inherit',
  });
  if (r.status !== 0) fail(`an install in the minimal ${system.name} root failed (above)`);
  say(`${system.name}: ${nodes.length} Node lines checked in ${((Date.now() - started) / 1000).toFixed(1)} s`);
}

// The real programs behind gcc's names here, which clang does not need.
function gccPrograms() {
  const found = new Set();
  for (const name of fs.readdirSync('/usr/bin')) {
    if (!/^([a-z0-9_]+-linux-gnu-)?(gcc|g\+\+|cc|c\+\+|cpp)(-\d+)?$/.test(name)) continue;
    const real = fs.realpathSync(path.join('/usr/bin', name));
    if (/(^|-)(gcc|g\+\+|cpp)(-\d+)?$/.test(path.basename(real))) found.add(real);
  }
  return [...found];
}

// A fresh build from source with CXX=clang++ while every gcc program is covered
// by /dev/null: nothing of gcc's runs, and tinycbor is found without it.
function clangOnly() {
  if (!onPath('clang++')) fail("clang++ is missing: the clang-only build needs Debian's clang (apt-get install clang)");
  const dir = workCopy('host', 'clang');
  fs.rmSync(path.join(dir, 'build'), { recursive: true, force: true });
  const hide = gccPrograms().map((f) => `mount --bind /dev/null ${quote(f)}`);
  const check =
    'if command -v gcc >/dev/null && gcc --version >/dev/null 2>&1; then echo "gcc still runs" >&2; exit 1; fi';
  const build = `cd ${quote(dir)} && CXX=clang++ ${quote(process.execPath)} scripts/build.js`;
  const r = spawnSync(
    'unshare',
    ['--mount', '--propagation', 'private', 'sh', '-c', ['set -e', ...hide, check, build].join('\n')],
    {
      encoding: 'utf8',
      env: cleanEnv(path.dirname(process.execPath)),
    },
  );
  const output = `${r.stdout}${r.stderr}`;
  if (
    r.status !== 0 ||
    !/^cbor-native: building the add-on\ncbor-native: built build\/Release\/CBOR\.node in [\d.]+ s\n$/.test(output)
  ) {
    process.stderr.write(output);
    fail('the clang-only build from source failed or was not quiet (output above)');
  }
  const smoke = runQuiet(
    process.execPath,
    ['-e', "const c = require('.'); if (c.diagnose(c.encode({ a: 1 })) !== '{\"a\": 1.}\\n') process.exit(1)"],
    { cwd: dir },
  );
  if (!smoke.ok) fail(`the clang-only build does not work: ${smoke.output.trim()}`);
  say(
    `clang only (gcc hidden, ${hide.length} programs): ${output
      .trim()
      .split('\n')
      .pop()
      .replace(/^cbor-native: /, '')}`,
  );
}

function main() {
  if (platform !== 'node-linux-x64') fail('test:install runs on Linux x64');
  if (!process.getuid || process.getuid() !== 0)
    fail('test:install needs root: it makes a Debian root and mount namespaces');
  const started = Date.now();
  const cli = npmCli();
  const { engines } = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const nodes = engines.node.split('||').map((l) => {
    const line = l.trim();
    const node = nodeOf(cli, line);
    const v = spawnSync(node, ['-p', 'process.versions.node + " " + process.versions.modules'], { encoding: 'utf8' });
    const [version, modules] = v.stdout.trim().split(' ');
    return { line, node, version, modules };
  });
  const pnpm = pnpmBinary(cli);
  const roots = SYSTEMS.map((system) => ({ system, dir: minimalRoot(system.suite) }));
  const tarball = pack(cli);
  try {
    for (const { system, dir } of roots) installs(system, dir, tarball, nodes, pnpm);
  } finally {
    fs.rmSync(path.dirname(tarball), { recursive: true, force: true });
  }
  clangOnly();
  say(`test:install passed in ${((Date.now() - started) / 1000).toFixed(0)} s`);
}

main();
