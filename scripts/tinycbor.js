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
      `tinycbor 0.6 was not found under TINYCBOR_PREFIX=${prefix}: ` +
      'it needs include/tinycbor/cbor.h and lib/libtinycbor.a there'
    );
  }
  if (release.ID === 'debian' && release.VERSION_CODENAME === 'bookworm') {
    const packages = "Debian 13's libtinycbor-dev and libtinycbor0.6";
    return asDependency
      ? 'tinycbor 0.6 is missing and Debian 12 has no package of it: ' +
          `install ${packages} as root (\`npm test\` as root in a checkout of cbor-native does it; ` +
          'the README shows the commands to do it by hand), then install this package again'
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

function libCandidates() {
  const multiarch = quiet('gcc', ['-print-multiarch']);
  const prefix = process.env.TINYCBOR_PREFIX;
  if (prefix) {
    const lib = path.join(prefix, 'lib');
    return unique([multiarch && path.join(lib, multiarch), lib, path.join(prefix, 'lib64')]);
  }
  const fromPc = quiet('pkg-config', ['--variable=libdir', 'tinycbor']);
  return unique([
    multiarch && `/usr/lib/${multiarch}`,
    '/usr/lib',
    multiarch && `/usr/local/lib/${multiarch}`,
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

module.exports = { locate, missing, osRelease };

if (require.main === module) {
  const found = locate();
  const what = process.argv[2];
  if (!found || (what !== 'include' && what !== 'lib')) {
    process.stderr.write((found ? 'usage: tinycbor.js include|lib' : missing()) + '\n');
    process.exit(1);
  }
  process.stdout.write(found[what] + '\n');
}
