'use strict';
// Finds tinycbor's header folder and static library. binding.gyp calls this as
// `node scripts/tinycbor.js include|lib`; scripts/build.js requires it.
//
// pkg-config is not trusted on its own: Debian's tinycbor.pc claims /usr/local
// while the files live under /usr. Every candidate is checked on disk.

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const MIN_VERSION = [0, 6]; // cbor_encoder_init_writer arrived in 0.6

const MISSING =
  'tinycbor 0.6 or later is missing: install libtinycbor-dev ' +
  '(Debian 13+ / Ubuntu 24.04+: apt-get install libtinycbor-dev; ' +
  'Debian 12: run `npm test` in a checkout as root, or see the README)';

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
  const fromPc = quiet('pkg-config', ['--variable=includedir', 'tinycbor']);
  return unique(['/usr/include', '/usr/local/include', fromPc]);
}

function libCandidates() {
  const multiarch = quiet('gcc', ['-print-multiarch']);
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
  return v[0] > MIN_VERSION[0] || (v[0] === MIN_VERSION[0] && v[1] >= MIN_VERSION[1]);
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

module.exports = { locate, MISSING };

if (require.main === module) {
  const found = locate();
  const what = process.argv[2];
  if (!found || (what !== 'include' && what !== 'lib')) {
    process.stderr.write((found ? 'usage: tinycbor.js include|lib' : MISSING) + '\n');
    process.exit(1);
  }
  process.stdout.write(found[what] + '\n');
}
