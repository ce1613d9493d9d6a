'use strict';
// Builds build/Release/CBOR.node (scripts/sanitize.js requires it to build elsewhere).
//
//   node scripts/build.js           build if the sources changed (npm's install step)
//   node scripts/build.js --setup   may also install tinycbor with apt when run as root
//                                   (what `npm start` and `npm test` use in a checkout)
//
// One line per step; the output of apt and node-gyp only when they fail (or when the
// compiler warns). tinycbor is looked for only when a build is needed: it is linked
// statically, so an up-to-date add-on runs without it. As a dependency of another
// project this runs without --setup: it never touches the system there, and stops
// with one line saying what to install.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const tinycbor = require('./tinycbor');
const { handBackOnExit } = require('./owner');

const root = path.resolve(__dirname, '..');
const PACKAGES = ['libtinycbor-dev', 'libtinycbor0.6'];

function say(line) {
  process.stdout.write(`cbor-native: ${line}\n`);
}

function fail(line) {
  process.stderr.write(`cbor-native: ${line}\n`);
  process.exit(1);
}

function run(cmd, args, options = {}) {
  const r = spawnSync(cmd, args, { stdio: 'inherit', ...options });
  return r.status === 0;
}

// Runs a command with its output (stdout and stderr, in the order written) kept
// aside, to be shown only when it is needed.
function runQuiet(cmd, args, options = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cbor-native-'));
  const file = path.join(tmp, 'output');
  const fd = fs.openSync(file, 'w');
  try {
    const r = spawnSync(cmd, args, { ...options, stdio: ['ignore', fd, fd] });
    const output = fs.readFileSync(file, 'utf8');
    return { ok: r.status === 0, output: r.error ? `${output}${r.error.message}\n` : output };
  } finally {
    fs.closeSync(fd);
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

function failWith(output, line) {
  process.stderr.write(output.endsWith('\n') || !output ? output : `${output}\n`);
  fail(line);
}

// The Debian archive this machine already uses, read from its own apt sources, as
// { uri, signedBy } for the entry that serves the machine's release.
function debianMirror(codename) {
  const entries = [];
  const dir = '/etc/apt/sources.list.d';
  const files = ['/etc/apt/sources.list'];
  try {
    for (const f of fs.readdirSync(dir)) files.push(path.join(dir, f));
  } catch {}
  for (const file of files) {
    let text;
    try {
      text = fs.readFileSync(file, 'utf8');
    } catch {
      continue;
    }
    if (file.endsWith('.sources')) {
      for (const block of text.split(/\n\s*\n/)) {
        const field = (name) => {
          const m = block.match(new RegExp(`^${name}:\\s*(.+)$`, 'mi'));
          return m ? m[1].trim().split(/\s+/) : [];
        };
        if (!field('Types').includes('deb')) continue;
        for (const uri of field('URIs')) {
          entries.push({ uri, suites: field('Suites'), signedBy: field('Signed-By')[0] });
        }
      }
    } else if (file.endsWith('.list')) {
      for (const line of text.split('\n')) {
        const m = line.match(/^\s*deb\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)/);
        if (!m) continue;
        const signed = (m[1] || '').match(/signed-by=(\S+)/);
        entries.push({ uri: m[2], suites: [m[3]], signedBy: signed && signed[1] });
      }
    }
  }
  return entries.find((e) => e.suites.includes(codename)) || null;
}

// Debian 12 has no tinycbor; Debian 13's package needs only libc6 >= 2.14, so fetch
// just its two packages from the same mirror with a private apt state (the machine's
// own package lists stay as they are) and install those two files, upgrading nothing.
function installFromTrixie(mirror) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tinycbor-'));
  try {
    const list = path.join(tmp, 'sources.list');
    const opts = mirror.signedBy ? `[signed-by=${mirror.signedBy}] ` : '';
    fs.writeFileSync(list, `deb ${opts}${mirror.uri} trixie main\n`);
    for (const d of ['lists/partial', 'cache/archives/partial']) {
      fs.mkdirSync(path.join(tmp, d), { recursive: true });
    }
    const apt = [
      '-q',
      '-o', `Dir::Etc::SourceList=${list}`,
      '-o', 'Dir::Etc::SourceParts=-',
      '-o', `Dir::State::Lists=${path.join(tmp, 'lists')}`,
      '-o', `Dir::Cache=${path.join(tmp, 'cache')}`,
      '-o', 'APT::Sandbox::User=root',
    ];
    quietStep('apt-get update', 'apt-get', [...apt, 'update']);
    quietStep('apt-get download', 'apt-get', [...apt, 'download', ...PACKAGES], { cwd: tmp });
    const debs = fs.readdirSync(tmp).filter((f) => f.endsWith('.deb'));
    quietStep('dpkg -i', 'dpkg', ['-i', ...debs.map((f) => path.join(tmp, f))]);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

// One step of installing tinycbor; a failure shows the tool's output and stops.
function quietStep(label, cmd, args, options) {
  const r = runQuiet(cmd, args, options);
  if (!r.ok) failWith(r.output, `installing tinycbor failed at \`${label}\` (output above)`);
}

function installTinycbor() {
  const release = tinycbor.osRelease();
  const system = release.PRETTY_NAME || 'unknown system';
  if (release.ID === 'debian' && release.VERSION_CODENAME === 'bookworm') {
    const mirror = debianMirror(release.VERSION_CODENAME);
    if (!mirror) fail(`no Debian archive found in the apt sources for bookworm. ${tinycbor.missing()}`);
    say(`installing tinycbor: ${PACKAGES.join(' and ')} from Debian 13 with apt (${system})`);
    installFromTrixie(mirror);
  } else {
    say(`installing tinycbor: libtinycbor-dev with apt (${system})`);
    quietStep('apt-get update', 'apt-get', ['-q', 'update']);
    quietStep('apt-get install', 'apt-get', ['-q', 'install', '-y', '--no-install-recommends', 'libtinycbor-dev']);
  }
}

function ensureTinycbor(mayInstall) {
  if (tinycbor.locate()) return;
  // A prefix named by hand is the only place looked at: installing elsewhere won't help.
  const canInstall =
    mayInstall &&
    !process.env.TINYCBOR_PREFIX &&
    process.getuid &&
    process.getuid() === 0 &&
    run('sh', ['-c', 'command -v apt-get >/dev/null']);
  if (!canInstall) fail(tinycbor.missing());
  installTinycbor();
  if (!tinycbor.locate()) fail(tinycbor.missing());
}

function nodeGyp() {
  if (process.env.npm_config_node_gyp && fs.existsSync(process.env.npm_config_node_gyp)) {
    return process.env.npm_config_node_gyp;
  }
  const npmDir = path.join(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm');
  try {
    return require.resolve('node-gyp/bin/node-gyp.js', { paths: [npmDir] });
  } catch {
    fail('node-gyp was not found: it ships with npm; reinstall npm or run `npm install -g node-gyp`');
  }
}

// Node's own headers, so node-gyp downloads nothing; none when they are missing.
function nodeDirArgs() {
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  return fs.existsSync(path.join(prefix, 'include', 'node', 'node.h')) ? [`--nodedir=${prefix}`] : [];
}

// True when dir/build/Release/CBOR.node is newer than binding.gyp and every source.
function upToDate(dir) {
  let built;
  try {
    built = fs.statSync(path.join(dir, 'build', 'Release', 'CBOR.node')).mtimeMs;
  } catch {
    return false;
  }
  const src = path.join(dir, 'src');
  const inputs = [path.join(dir, 'binding.gyp'), src];
  for (const f of fs.readdirSync(src, { recursive: true })) inputs.push(path.join(src, f));
  return inputs.every((f) => fs.statSync(f).mtimeMs <= built);
}

// Configures (when binding.gyp is newer than the Makefile) and builds the add-on in
// `dir`, which holds binding.gyp; node-gyp puts the result in dir/build/Release.
function build(dir, env) {
  const gyp = nodeGyp();
  const args = nodeDirArgs();
  const makefile = path.join(dir, 'build', 'Makefile');
  const stale =
    !fs.existsSync(makefile) ||
    fs.statSync(path.join(dir, 'binding.gyp')).mtimeMs > fs.statSync(makefile).mtimeMs;
  let output = '';
  if (stale) {
    const r = runQuiet(process.execPath, [gyp, 'configure', ...args], { cwd: dir, env });
    if (!r.ok && /^gyp ERR! find Python/m.test(r.output)) {
      fail(
        'Python 3 is missing: node-gyp needs it to configure the build ' +
          '(Debian/Ubuntu: apt-get install python3; or set PYTHON to a Python 3 interpreter)',
      );
    }
    if (!r.ok) failWith(r.output, 'configuring the add-on failed (node-gyp output above)');
    output = r.output;
  }
  const r = runQuiet(process.execPath, [gyp, 'build', '--jobs=max', ...args], { cwd: dir, env });
  output += r.output;
  if (!r.ok) failWith(output, 'building the add-on failed (node-gyp output above)');
  return /\bwarning:/.test(output) ? output : '';
}

// Builds dir/build/Release/CBOR.node unless it is up to date, first making sure
// tinycbor is there (installing it with mayInstall). `what` names it in the lines.
function setup({ dir = root, env = process.env, mayInstall = false, what = 'the add-on' } = {}) {
  const file = path.join(dir, 'build', 'Release', 'CBOR.node');
  const shown = path.relative(process.cwd(), file) || file;
  if (upToDate(dir)) {
    say(`${what} is up to date (${shown})`);
    return;
  }
  ensureTinycbor(mayInstall);
  say(`building ${what}`);
  const started = Date.now();
  const warnings = build(dir, env);
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  if (warnings) process.stderr.write(warnings);
  say(`built ${shown} in ${seconds} s${warnings ? ', with compiler warnings (above)' : ''}`);
}

module.exports = { setup, fail, run };

if (require.main === module) {
  handBackOnExit(root, ['build']);
  setup({ mayInstall: process.argv.includes('--setup') });
}
