'use strict';
// Fuzzes the diagnostic notation (src/edn/) with clang's libFuzzer under
// AddressSanitizer and UndefinedBehaviorSanitizer, for as long as asked:
// test/edn/fuzz_edn.cc is the target (CBOR written and read back; EDN and
// JSON texts parsed, and what they read written and read back).
//
//   node scripts/fuzz-edn.js [seconds] [jobs]     (npm run fuzz:edn -- 600 4)
//
// The corpus grows in build-fuzz/edn-corpus/, seeded with RFC 8949's Appendix
// A and texts of each kind; a failing input is left in build-fuzz/ as
// crash-*, and `build-fuzz/fuzz_edn build-fuzz/crash-...` replays it. The
// suite runs the same target through a seeded driver of its own
// (test/edn.test.js), so this is for longer runs by hand.

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..');
const out = path.join(root, 'build-fuzz');
const corpus = path.join(out, 'edn-corpus');
const seconds = Number(process.argv[2] || 60);
const jobs = Number(process.argv[3] || 1);

function die(message) {
  process.stderr.write(`fuzz-edn: ${message}\n`);
  process.exit(1);
}

if (!Number.isInteger(seconds) || seconds < 1 || !Number.isInteger(jobs) || jobs < 1) {
  die('usage: node scripts/fuzz-edn.js [seconds] [jobs]');
}

const sources = ['cbor', 'edn'].flatMap((folder) =>
  fs
    .readdirSync(path.join(root, 'src', folder))
    .filter((f) => f.endsWith('.cc'))
    .map((f) => path.join(root, 'src', folder, f)),
);
fs.mkdirSync(corpus, { recursive: true });
const binary = path.join(out, 'fuzz_edn');
const compile = spawnSync(
  process.env.FUZZ_CXX || 'clang++',
  [
    '-std=c++17',
    '-O1',
    '-g',
    '-fsanitize=fuzzer,address,undefined,float-cast-overflow',
    '-fno-sanitize-recover=all',
    `-I${path.join(root, 'src')}`,
    path.join(root, 'test', 'edn', 'fuzz_edn.cc'),
    ...sources,
    '-o',
    binary,
  ],
  { stdio: 'inherit' },
);
if (compile.status !== 0) die('the target did not build (it needs clang with libFuzzer)');

// Seeds: the first byte picks the kind (0, 1: CBOR; 2: EDN; 3: JSON).
const seed = (name, kind, bytes) => {
  const file = path.join(corpus, name);
  if (!fs.existsSync(file)) fs.writeFileSync(file, Buffer.concat([Buffer.from([kind]), bytes]));
};
require(path.join(root, 'test', 'fixtures', 'appendix_a.json')).forEach((row, i) =>
  seed(`appendix-${i}`, i % 2, Buffer.from(row.hex, 'hex')),
);
[
  "[1, [2, 3], [_ 4, 5]] {_ \"a\": 1} (_ h'0102', h'03') ''_",
  "24(<<{1: 2, \"x\": [1.5_3, NaN_2, -Infinity]}>>) float'7e01'",
  "\"a\" + h'ff' + \"b\" 'x' \"c\" h'01 /c/ 02 # x\n' b64'SGVsbG8=' b32'MFRGG===' h32'C5H66'",
  '0x1.8p-3_1 0o17 0b101 -0x10000000000000001 987654321098765432310 1_0 [_0 ] simple(32)',
  '"\\u00fc\\ud800\\udd51\\u{1F600}\\n" / comment / 1, 2 # end\n',
].forEach((text, i) => seed(`edn-${i}`, 2, Buffer.from(text)));
seed('json-0', 3, Buffer.from('{"a": [1, -0, 1e400, 9007199254740993, {"10": 1, "9": 2, "10": 3}]} "\\ud800"'));

const run = spawnSync(
  binary,
  [`-max_total_time=${seconds}`, '-max_len=4096', '-timeout=10', `-jobs=${jobs}`, `-workers=${jobs}`, `-artifact_prefix=${out}/`, corpus],
  { stdio: 'inherit', cwd: out },
);
process.exit(run.status === null ? 1 : run.status);
