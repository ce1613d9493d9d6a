'use strict';
// Builds build/Release/CBOR.node (scripts/sanitize.js requires it to build elsewhere;
// scripts/prebuild.js runs it in a copy under each Node line) for the Node that runs
// this script, with that Node's own headers.
//
//   node scripts/build.js              build if the sources changed
//   node scripts/build.js --setup      may also install tinycbor with apt when run as root
//                                      (what `npm start` and `npm test` use in a checkout)
//   node scripts/build.js --prebuilt   linked as the package's prebuilt binaries are
//                                      (binding.gyp's `prebuilt`; scripts/prebuild.js)
//
// The package installs with a prebuilt binary and runs no script at install; this is
// the build from source, run by hand where none fits (the load error names it). One
// line per step, and one line for each thing missing (the compiler and make, then
// tinycbor); node-gyp's output only when the compiler fails on the sources, and the
// compiler's own lines when it warns. tinycbor is looked for only when a build is
// needed: it is linked statically, so an up-to-date add-on runs without it. Without
// --setup it never touches the system, and stops with one line saying what to install.
// An add-on built for another Node's ABI (process.versions.modules, recorded in
// build/node-abi.json), or linked the other way (--prebuilt or not, recorded
// there too), is built afresh.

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

// A program as the shell would find it: a path, or a name on PATH.
function onPath(cmd, env = process.env) {
  const candidates = cmd.includes('/')
    ? [cmd]
    : (env.PATH || '').split(path.delimiter).filter(Boolean).map((dir) => path.join(dir, cmd));
  return candidates.some((file) => {
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return fs.statSync(file).isFile();
    } catch {
      return false;
    }
  });
}

// Debian's package for a compiler or tool of that name.
function debianPackage(cmd) {
  const name = path.basename(cmd);
  const clang = name.match(/^clang\+\+(-\d+)?$/);
  if (clang) return `clang${clang[1] || ''}`;
  if (name === 'c++') return 'g++';
  return /^(g\+\+(-\d+)?|make)$/.test(name) ? name : null;
}

// The compiler node-gyp's Makefile runs ($CXX, else make's g++) and make itself,
// before tinycbor: without them nothing builds, and make would say only
// "g++: No such file or directory" after node-gyp's own lines.
function ensureTools(env) {
  const cxx = tinycbor.compiler(env);
  const make = env.MAKE || 'make';
  const lacking = [cxx, make].filter((cmd) => !onPath(cmd, env));
  if (lacking.length === 0) return;
  const named = lacking.map((cmd) => (cmd === cxx ? `${cmd} (the C++ compiler${env.CXX ? ' CXX names' : ''})` : cmd));
  const packages = lacking.map(debianPackage);
  const install = packages.every(Boolean) ? ` (Debian/Ubuntu: apt-get install ${packages.join(' ')})` : '';
  let other = '';
  if (lacking.includes(cxx)) {
    other = env.CXX ? ', or unset CXX to build with g++' : ', or name another compiler with CXX, e.g. CXX=clang++';
  }
  const verb = lacking.length > 1 ? 'are' : 'is';
  fail(`${named.join(' and ')} ${verb} not on PATH: install ${lacking.length > 1 ? 'them' : 'it'}${install}${other}`);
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

// The npm folders that may hold node-gyp: npm's own when npm runs this (it names its
// node-gyp), the one installed beside this Node, then the one of the `npm` on PATH,
// which may belong to another Node (a Node unpacked on its own has no npm).
function npmDirs() {
  const dirs = [path.join(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm')];
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    try {
      // bin/npm is a link into the npm package (…/npm/bin/npm-cli.js).
      dirs.push(path.resolve(path.dirname(fs.realpathSync(path.join(dir, 'npm'))), '..'));
    } catch {}
  }
  return dirs;
}

function nodeGyp() {
  if (process.env.npm_config_node_gyp && fs.existsSync(process.env.npm_config_node_gyp)) {
    return process.env.npm_config_node_gyp;
  }
  for (const dir of npmDirs()) {
    try {
      return require.resolve('node-gyp/bin/node-gyp.js', { paths: [dir] });
    } catch {}
  }
  fail('node-gyp was not found: it ships with npm; reinstall npm or run `npm install -g node-gyp`');
}

// The running Node's own headers, so node-gyp downloads nothing; none when they are
// missing, and then node-gyp fetches those of the running version.
function nodeDirArgs() {
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  return fs.existsSync(path.join(prefix, 'include', 'node', 'node.h')) ? [`--nodedir=${prefix}`] : [];
}

// node-gyp takes npm's settings from the environment (npm_config_*, and
// npm_package_config_node_gyp_*) over its command line: a `nodedir` in an .npmrc
// would build against that folder's headers whatever Node runs, as `nodedir=/usr`
// made Node 22 build an add-on for Node 20's ABI. The build is for the running Node.
const HEADERS_SETTING = /^npm_(config|package_config_node_gyp)_(nodedir|target|runtime|dist_?url|disturl)$/i;

function gypEnv(env) {
  return Object.fromEntries(Object.entries(env).filter(([name]) => !HEADERS_SETTING.test(name)));
}

// What build/node-abi.json records of the Node an add-on was built for, and
// whether it was linked as a prebuilt binary (only then named).
function runningNode(prebuilt) {
  return { modules: process.versions.modules, node: process.versions.node, ...(prebuilt && { prebuilt: true }) };
}

// The Node dir/build was made for, or null when unknown: no record, or an add-on
// newer than its record (rebuilt by hand, node-gyp rebuild).
function builtFor(dir) {
  const record = path.join(dir, 'build', 'node-abi.json');
  try {
    const recorded = fs.statSync(record).mtimeMs;
    if (fs.statSync(path.join(dir, 'build', 'Release', 'CBOR.node')).mtimeMs > recorded) return null;
    const { modules, node, prebuilt } = JSON.parse(fs.readFileSync(record, 'utf8'));
    return typeof modules === 'string' && typeof node === 'string'
      ? { modules, node, prebuilt: prebuilt === true }
      : null;
  } catch {
    return null;
  }
}

// Whether what dir/build holds was made for the running Node's ABI and linked the
// way asked for: make sees neither the headers nor the link change.
function sameBuild(dir, prebuilt) {
  const made = builtFor(dir);
  return made !== null && made.modules === process.versions.modules && made.prebuilt === prebuilt;
}

// True when dir/build/Release/CBOR.node was built for the running Node's ABI, linked
// as asked, and is newer than binding.gyp, every file under src/ (src/js's scripts
// too) and the script that embeds those.
function upToDate(dir, prebuilt) {
  if (!sameBuild(dir, prebuilt)) return false;
  let built;
  try {
    built = fs.statSync(path.join(dir, 'build', 'Release', 'CBOR.node')).mtimeMs;
  } catch {
    return false;
  }
  const src = path.join(dir, 'src');
  const inputs = [path.join(dir, 'binding.gyp'), src];
  for (const f of fs.readdirSync(src, { recursive: true })) inputs.push(path.join(src, f));
  const embed = path.join(dir, 'scripts', 'embed-js.js');
  if (fs.existsSync(embed)) inputs.push(embed);
  return inputs.every((f) => fs.statSync(f).mtimeMs <= built);
}

// Configures (when binding.gyp is newer than the Makefile) and builds the add-on in
// `dir`, which holds binding.gyp; node-gyp puts the result in dir/build/Release.
function build(dir, env, prebuilt) {
  const gyp = nodeGyp();
  const args = nodeDirArgs();
  env = gypEnv(env);
  const makefile = path.join(dir, 'build', 'Makefile');
  const record = path.join(dir, 'build', 'node-abi.json');
  // A build made for another ABI or linked the other way, or one with no record,
  // starts afresh (and so is configured again). The record goes once the build is
  // done, so a failed build is never taken for a finished one.
  if (!sameBuild(dir, prebuilt)) {
    fs.rmSync(path.join(dir, 'build'), { recursive: true, force: true });
  }
  fs.rmSync(record, { force: true });
  const stale =
    !fs.existsSync(makefile) ||
    fs.statSync(path.join(dir, 'binding.gyp')).mtimeMs > fs.statSync(makefile).mtimeMs;
  let output = '';
  if (stale) {
    const defines = prebuilt ? ['--', '-Dprebuilt=1'] : [];
    const r = runQuiet(process.execPath, [gyp, 'configure', ...args, ...defines], { cwd: dir, env });
    if (!r.ok && /^gyp ERR! find Python/m.test(r.output)) {
      fail(
        'Python 3 is missing: node-gyp needs it to configure the build ' +
          '(Debian/Ubuntu: apt-get install python3; or set PYTHON to a Python 3 interpreter)',
      );
    }
    if (!r.ok) failWith(r.output, 'configuring the add-on failed (node-gyp output above)');
    output = r.output;
  }
  // JOBS, as node-gyp reads it, caps the compilers run at once (all cores otherwise).
  const r = runQuiet(process.execPath, [gyp, 'build', `--jobs=${env.JOBS || 'max'}`, ...args], { cwd: dir, env });
  output += r.output;
  if (!r.ok) failWith(output, 'building the add-on failed (node-gyp output above)');
  fs.writeFileSync(record, `${JSON.stringify(runningNode(prebuilt))}\n`);
  return /\bwarning:/.test(output) ? compilerLines(output) : '';
}

// What the compiler said, without node-gyp's and make's own lines about each step.
const GYP_LINE = new RegExp(
  '^(gyp (info|http|verb) |make(\\[\\d+\\])?: (Entering|Leaving) directory|' +
    '  (CXX|CC|SOLINK_MODULE|LINK|COPY|TOUCH|ACTION|AR|RULE)(\\(target\\))? )',
);

function compilerLines(output) {
  return output
    .split('\n')
    .filter((line) => line !== '' && !GYP_LINE.test(line))
    .map((line) => `${line}\n`)
    .join('');
}

// Builds dir/build/Release/CBOR.node unless it is up to date, first making sure
// tinycbor is there (installing it with mayInstall). `what` names it in the lines;
// `prebuilt` links it as the package's prebuilt binaries are.
function setup({ dir = root, env = process.env, mayInstall = false, what = 'the add-on', prebuilt = false } = {}) {
  const file = path.join(dir, 'build', 'Release', 'CBOR.node');
  const shown = path.relative(process.cwd(), file) || file;
  if (upToDate(dir, prebuilt)) {
    say(`${what} is up to date (${shown})`);
    return;
  }
  ensureTools(env);
  ensureTinycbor(mayInstall);
  const made = builtFor(dir);
  say(
    made && made.modules !== process.versions.modules
      ? `building ${what} for Node ${process.versions.node} (ABI ${process.versions.modules}); ` +
          `the one there is for Node ${made.node} (ABI ${made.modules})`
      : `building ${what}`,
  );
  const started = Date.now();
  const warnings = build(dir, env, prebuilt);
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  if (warnings) process.stderr.write(warnings);
  say(`built ${shown} in ${seconds} s${warnings ? ', with compiler warnings (above)' : ''}`);
}

module.exports = { setup, fail, run, say, runQuiet, debianMirror, onPath };

if (require.main === module) {
  handBackOnExit(root, ['build']);
  const prebuilt = process.argv.includes('--prebuilt');
  setup({
    mayInstall: process.argv.includes('--setup'),
    prebuilt,
    what: prebuilt ? 'the prebuilt binary' : 'the add-on',
  });
}
