'use strict';
// Finds tinycbor's header folder and static library. binding.gyp calls this as
// `node scripts/tinycbor.js include|lib`; scripts/build.js requires it.
//
// pkg-config is not trusted on its own: Debian's tinycbor.pc claims /usr/local
// while the files live under /usr. Every candidate is checked on disk.
// TINYCBOR_PREFIX names the one prefix to use instead (a build from source
// under /opt, say).

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

// cbor_encoder_init_writer arrived in 0.6, and decode steps tinycbor's
// iterator itself, as laid out in 0.6 (static checks in the sources too).
const VERSION = [0, 6];

const root = path.resolve(__dirname, '..');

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

// Installed as a dependency, the package sits under node_modules; npm removes
// it again when its install step fails.
const dependency = root.split(path.sep).includes('node_modules');

// The one line that says tinycbor is missing and what installs it on this system.
function missing(release = osRelease(), prefix = process.env.TINYCBOR_PREFIX, asDependency = dependency) {
  if (prefix) {
    return (
      `tinycbor 0.6 was not found under TINYCBOR_PREFIX=${prefix}: it needs include/tinycbor/cbor.h ` +
      'and libtinycbor.a in lib/, lib/<multiarch>/ or lib64/ there'
    );
  }
  if (release.ID === 'debian' && release.VERSION_CODENAME === 'bookworm') {
    const packages = "Debian 13's libtinycbor-dev and libtinycbor0.6";
    return asDependency
      ? 'tinycbor 0.6 is missing and Debian 12 has no package of it: ' +
          `run this build again as root with --setup, which installs ${packages} ` +
          '(the README shows the commands to do it by hand)'
      : 'tinycbor 0.6 is missing and Debian 12 has no package of it: ' +
          `run \`npm start\` or \`npm test\` here as root, which install ${packages} ` +
          '(the README shows the commands to do it by hand)';
  }
  return (
    'tinycbor 0.6 is missing: install libtinycbor-dev ' +
    '(Debian 13+ / Ubuntu 24.04+: apt-get install libtinycbor-dev), ' +
    'or build it from source and set TINYCBOR_PREFIX, see the README'
  );
}

function quiet(cmd, args) {
  try {
    return execFileSync(cmd, args, {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
    }).trim();
  } catch {
    return '';
  }
}

function unique(list) {
  return [...new Set(list.filter(Boolean))];
}

function includeCandidates() {
  if (process.env.TINYCBOR_PREFIX) return [path.join(process.env.TINYCBOR_PREFIX, 'include')];
  const fromPc = quiet('pkg-config', ['--variable=includedir', 'tinycbor']);
  return unique(['/usr/include', '/usr/local/include', fromPc]);
}

// The C++ compiler the build runs: make's default, g++, unless CXX names
// another ("ccache g++" runs g++).
function compiler(env = process.env) {
  const words = (env.CXX || '').trim().split(/\s+/).filter(Boolean);
  return words.find((w) => path.basename(w) !== 'ccache') || 'g++';
}

// Debian's name for the folder of this machine's libraries under lib/
// (x86_64-linux-gnu). Asked of the compiler the build runs, of gcc and
// clang (either may be all there is), and of dpkg; failing those, the name
// Debian and Ubuntu give the running architecture.
const TRIPLETS = {
  x64: 'x86_64-linux-gnu',
  arm64: 'aarch64-linux-gnu',
  arm: 'arm-linux-gnueabihf',
  ia32: 'i386-linux-gnu',
  ppc64: 'powerpc64le-linux-gnu',
  s390x: 's390x-linux-gnu',
  riscv64: 'riscv64-linux-gnu',
  loong64: 'loongarch64-linux-gnu',
};

function multiarchDirs() {
  const asked = [
    [compiler(), ['-print-multiarch']],
    ['gcc', ['-print-multiarch']],
    ['clang', ['-print-multiarch']],
    ['dpkg-architecture', ['-qDEB_HOST_MULTIARCH']],
  ];
  for (const [cmd, args] of asked) {
    const answer = quiet(cmd, args);
    if (/^[a-z0-9_]+(-[a-z0-9_]+)+$/.test(answer)) return unique([answer, TRIPLETS[process.arch]]);
  }
  return unique([TRIPLETS[process.arch]]);
}

function libCandidates() {
  const multiarch = multiarchDirs();
  const prefix = process.env.TINYCBOR_PREFIX;
  if (prefix) {
    const lib = path.join(prefix, 'lib');
    return unique([...multiarch.map((m) => path.join(lib, m)), lib, path.join(prefix, 'lib64')]);
  }
  const fromPc = quiet('pkg-config', ['--variable=libdir', 'tinycbor']);
  return unique([
    ...multiarch.map((m) => `/usr/lib/${m}`),
    '/usr/lib',
    ...multiarch.map((m) => `/usr/local/lib/${m}`),
    '/usr/local/lib',
    '/usr/lib64',
    fromPc,
  ]);
}

function readVersion(includeDir) {
  const file = path.join(includeDir, 'tinycbor', 'tinycbor-version.h');
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch {
    return null;
  }
  const num = (name) => {
    const m = text.match(new RegExp(`#define\\s+${name}\\s+(\\d+)`));
    return m ? Number(m[1]) : NaN;
  };
  return [num('TINYCBOR_VERSION_MAJOR'), num('TINYCBOR_VERSION_MINOR')];
}

function versionOk(v) {
  if (!v || v.some(Number.isNaN)) return false;
  return v[0] === VERSION[0] && v[1] === VERSION[1];
}

// Returns { include, lib, version } or null when no usable tinycbor is installed.
function locate() {
  const include = includeCandidates().find((d) =>
    fs.existsSync(path.join(d, 'tinycbor', 'cbor.h')),
  );
  const libDir = libCandidates().find((d) =>
    fs.existsSync(path.join(d, 'libtinycbor.a')),
  );
  if (!include || !libDir) return null;
  const version = readVersion(include);
  if (!versionOk(version)) return null;
  return { include, lib: path.join(libDir, 'libtinycbor.a'), version };
}

module.exports = { locate, missing, osRelease, compiler };

if (require.main === module) {
  const found = locate();
  const what = process.argv[2];
  if (!found || (what !== 'include' && what !== 'lib')) {
    process.stderr.write((found ? 'usage: tinycbor.js include|lib' : missing()) + '\n');
    process.exit(1);
  }
  process.stdout.write(found[what] + '\n');
}
