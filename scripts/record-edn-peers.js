'use strict';
// Records what two other diagnostic notation libraries make of ours, and we
// of theirs, into test/fixtures/edn-peers.js, so the interop test runs with
// neither installed:
//
//   node scripts/record-edn-peers.js
//
// Run by hand, never by the suite (it needs npm and the registry, and a
// built add-on). It installs the pinned peers below into a temporary folder
// outside the project; for each row of bytes it writes our notation
// (diagnose(bytes, { notation: 'edn' })) and has cbor-edn's parseEDN read it
// back, and it writes cbor2's diagnose of the same bytes, or what either
// threw. The test checks that our notation is still what was recorded, that
// cbor-edn's bytes are the row's, and that parseDiagnostic reads cbor2's
// text back to them, wherever neither loses information. To move a peer
// on, change its version here, run this, and read the diff.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const cbor = require('..');

const PEERS = [
  { pkg: 'cbor-edn', version: '0.2.2' },
  { pkg: 'cbor2', version: '2.3.0' },
];

// [name, hex]: each kind of head and item, the forms the notation has none
// of its own for, then RFC 8949 Appendix A.
const ROWS = [
  ['an integer in a long head', '1817'],
  ['0 in eight bytes', '1b0000000000000000'],
  ['a 23-byte string with a one-byte head', '5817' + '00'.repeat(23)],
  ["a tag's long head", 'd80100'],
  ["an empty array's long head", '9800'],
  ["a map's long head", 'b900010102'],
  ['an empty indefinite byte string', '5fff'],
  ['an empty indefinite text string', '7fff'],
  ['one chunk', '5f4101ff'],
  ['a half', 'f93e00'],
  ['a double a half holds', 'fb3ff8000000000000'],
  ['a single 0.1', 'fa3dcccccd'],
  ['-0.0 as a single', 'fa80000000'],
  ['the smallest double', 'fb0000000000000001'],
  ['a bignum that reads back as its integer', 'c249010000000000000000'],
  ['a bignum with a leading zero', 'c24a00010000000000000000'],
  ['embedded CBOR', 'd8184100'],
  ['tag 24 around ill-formed CBOR', 'd81842ff00'],
  ["JSON's escapes and DEL", '6a225c2f080c0a0d09007f'],
  ['text beyond ASCII', '62c3bc'],
  ['a simple value in two bytes', 'f820'],
  ['a COSE key', 'a40102200121412a22412b'],
  ['a COSE_Sign1', 'd28443a10126a0440102030442abcd'],
  ['a double NaN with a payload', 'fb7ff8000000000001'],
  ['a half NaN with a payload', 'f97e01'],
  ['a NaN with its sign bit set', 'f9fe00'],
  ['text that is not UTF-8', '62c328'],
  ['a chunk that is not UTF-8', '7f61ff6161ff'],
  ...require('../test/fixtures/appendix_a.json')
    .filter(({ hex }) => hex !== 'f818') // not well-formed since RFC 8949
    .map(({ hex }) => [`Appendix A ${hex}`, hex]),
];

function install(dir) {
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'edn-peers', private: true }));
  const specs = PEERS.map(({ pkg, version }) => `${pkg}@${version}`);
  execFileSync('npm', ['install', '--no-audit', '--no-fund', '--ignore-scripts', ...specs], { cwd: dir, stdio: 'inherit' });
}

const failure = (err) => ({ error: String(err && err.message).split('\n')[0] });

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cbor-native-edn-peers-'));
  try {
    install(dir);
    const { parseEDN, diagnose } = await importPeers(dir);
    const rows = ROWS.map(([name, hex]) => {
      const bytes = Buffer.from(hex, 'hex');
      const edn = cbor.diagnose(bytes, { notation: 'edn' }).replace(/\n$/, '');
      let cborEdn;
      try {
        cborEdn = Buffer.from(parseEDN(edn)).toString('hex');
      } catch (err) {
        cborEdn = failure(err);
      }
      let cbor2;
      try {
        cbor2 = diagnose(bytes);
      } catch (err) {
        cbor2 = failure(err);
      }
      return { name, hex, edn, cborEdn, cbor2 };
    });
    const header = [
      "'use strict';",
      '// What cbor-edn makes of our diagnostic notation, and what cbor2 writes',
      '// for the same bytes. Written by scripts/record-edn-peers.js (node',
      '// scripts/record-edn-peers.js); do not edit by hand.',
      '//',
      `// Peers: ${PEERS.map(({ pkg, version }) => `${pkg} ${version}`).join(', ')}. edn is our`,
      "// notation of hex; cborEdn the hex of cbor-edn's parseEDN(edn); cbor2",
      "// cbor2's diagnose(hex); { error } what either threw.",
      '',
    ].join('\n');
    const out = path.join(__dirname, '..', 'test', 'fixtures', 'edn-peers.js');
    const versions = Object.fromEntries(PEERS.map(({ pkg, version }) => [pkg, version]));
    fs.writeFileSync(out, `${header}module.exports = ${JSON.stringify({ versions, rows }, null, 2)};\n`);
    console.log(`wrote ${rows.length} rows to ${path.relative(process.cwd(), out)}`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The peers installed in `dir`, through a module there, whose bare
// specifiers resolve to them (both are ES modules only).
function importPeers(dir) {
  const entry = path.join(dir, 'peers.mjs');
  fs.writeFileSync(entry, "export { parseEDN } from 'cbor-edn';\nexport { diagnose } from 'cbor2';\n");
  return import(pathToFileURL(entry).href);
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
