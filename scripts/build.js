'use strict';
// Builds build/Release/CBOR.node (scripts/sanitize.js requires it to build elsewhere).
//
//   node scripts/build.js           check for tinycbor, then build (npm's install step)
//   node scripts/build.js --setup   may also install tinycbor with apt when run as root
//                                   (what `npm start` and `npm test` use in a checkout)
//
// As a dependency of another project this runs without --setup: it never touches the
// system there, and stops with one line saying what to install.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const tinycbor = require('./tinycbor');

const root = path.resolve(__dirname, '..');
const PACKAGES = ['libtinycbor-dev', 'libtinycbor0.6'];

function fail(line) {
  process.stderr.write(line + '\n');
  process.exit(1);
}

function run(cmd, args, options = {}) {
  const r = spawnSync(cmd, args, { stdio: 'inherit', ...options });
  return r.status === 0;
}

function osRelease() {
  const fields = {};
  try {
    for (const line of fs.readFileSync('/etc/os-release', 'utf8').split('\n')) {
      const m = line.match(/^([A-Z_]+)=("?)(.*)\2$/);
      if (m) fields[m[1]] = m[3];
    }
  } catch {}
  return fields;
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
    if (!run('apt-get', [...apt, 'update'])) return false;
    if (!run('apt-get', [...apt, 'download', ...PACKAGES], { cwd: tmp })) return false;
    const debs = fs.readdirSync(tmp).filter((f) => f.endsWith('.deb'));
    return run('dpkg', ['-i', ...debs.map((f) => path.join(tmp, f))]);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

function installTinycbor() {
  const release = osRelease();
  const codename = release.VERSION_CODENAME;
  console.log(`Installing libtinycbor-dev with apt (${release.PRETTY_NAME || 'unknown system'})`);
  if (release.ID === 'debian' && codename === 'bookworm') {
    const mirror = debianMirror(codename);
    if (!mirror) fail(`No Debian archive found in the apt sources for ${codename}. ${tinycbor.MISSING}`);
    return installFromTrixie(mirror);
  }
  return (
    run('apt-get', ['-q', 'update']) &&
    run('apt-get', ['-q', 'install', '-y', '--no-install-recommends', 'libtinycbor-dev'])
  );
}

function ensureTinycbor(mayInstall) {
  if (tinycbor.locate()) return;
  const canInstall =
    mayInstall && process.getuid && process.getuid() === 0 && run('sh', ['-c', 'command -v apt-get >/dev/null']);
  if (!canInstall || !installTinycbor() || !tinycbor.locate()) fail(tinycbor.MISSING);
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

// Configures (when binding.gyp is newer than the Makefile) and builds the add-on in
// `dir`, which holds binding.gyp; node-gyp puts the result in dir/build/Release.
function build(dir = root, env = process.env) {
  const gyp = nodeGyp();
  const args = nodeDirArgs();
  const makefile = path.join(dir, 'build', 'Makefile');
  const stale =
    !fs.existsSync(makefile) ||
    fs.statSync(path.join(dir, 'binding.gyp')).mtimeMs > fs.statSync(makefile).mtimeMs;
  if (stale && !run(process.execPath, [gyp, 'configure', ...args], { cwd: dir, env })) {
    fail('Configuring the add-on failed (see above).');
  }
  if (!run(process.execPath, [gyp, 'build', '--jobs=max', ...args], { cwd: dir, env })) {
    fail('Building the add-on failed (see above).');
  }
}

module.exports = { build, ensureTinycbor, fail, run };

if (require.main === module) {
  ensureTinycbor(process.argv.includes('--setup'));
  build();
}
