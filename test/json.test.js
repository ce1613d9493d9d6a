'use strict';
// The command's JSON (cbor-native json and json --pretty), through the
// renderer the command calls.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const cbor = require('..');

const render = cbor[Symbol.for('cbor-native.render')];
const codec = cbor.createCodec();

function json(input, kind = 'json') {
  const chunks = [];
  render(typeof input === 'string' ? Buffer.from(input, 'hex') : input, kind, (chunk) => chunks.push(Buffer.from(chunk)));
  return Buffer.concat(chunks).toString();
}

// name, hex, the JSON line: one row for each row of the README's table.
const CONVERSIONS = [
  ['integer beyond 2^53, exact', '1b0020000000000001', '9007199254740993'],
  ['largest negative integer', '3bffffffffffffffff', '-18446744073709551616'],
  ['bignum beyond 64 bits', 'c249010000000000000000', '18446744073709551616'],
  ['negative bignum', 'c349010000000000000000', '-18446744073709551617'],
  ['bytes: base64url without padding', '42fbff', '"-_8"'],
  ['bytes in chunks, joined', '5f41fb41ffff', '"-_8"'],
  ['tag 22: base64 with padding, for byte strings inside too', 'd68242fbff8142fbff', '["+/8=",["+/8="]]'],
  ['tag 23: hex in upper case; an inner hint wins', 'd78242fbffd542fbff', '["FBFF","-_8"]'],
  ['text escaped as JSON.stringify does', '66225c0a01c3a9', JSON.stringify('"\\\n\u0001é')],
  ['float in its shortest digits', 'fb3fb999999999999a', '0.1'],
  ['half float', 'f93e00', '1.5'],
  ['-0 keeps its sign', 'f98000', '-0'],
  ['NaN', 'f97e00', 'null'],
  ['Infinity', 'fa7f800000', 'null'],
  ['-Infinity', 'fbfff0000000000000', 'null'],
  ['false, true, null', 'f4f5f6', 'false\ntrue\nnull'],
  ['undefined', 'f7', 'null'],
  ['other simple values', 'f0f8ff', 'null\nnull'],
  ['integer keys as their digits', 'a20120c249010000000000000000f5', '{"1":-1,"18446744073709551616":true}'],
  ['other keys as their diagnostic notation', 'a242010201f93e0002', '{"h\'0102\'":1,"1.5":2}'],
  ['a repeated key keeps its first value', 'a3616101616182010261620f', '{"a":1,"b":15}'],
  ['keys alike once written: the first counts', 'a20100613101', '{"1":0}'],
  ['tag 0: its text', 'c074323031332d30332d32315432303a30343a30305a', '"2013-03-21T20:04:00Z"'],
  ['tag 1: RFC 3339 text', 'c11a514b67b0', '"2013-03-21T20:04:00Z"'],
  ['tag 1 with a fraction', 'c1fb41d452d9ec200000', '"2013-03-21T20:04:00.5Z"'],
  ['tag 1 before the epoch', 'c1fbbff8000000000000', '"1969-12-31T23:59:58.5Z"'],
  ['tag 1 at the first second of year 0', 'c13b0000000e79747bff', '"0000-01-01T00:00:00Z"'],
  ['tag 1 a second before year 0: its number', 'c13b0000000e79747c00', '-62167219201'],
  ['tag 1 at the last second of 9999', 'c11b0000003afff4417f', '"9999-12-31T23:59:59Z"'],
  ['tag 1 past 9999: its number', 'c11b0000003afff44180', '253402300800'],
  ['tag 1 NaN: its number', 'c1f97e00', 'null'],
  ['Set (tag 258): an array', 'd9010282f5f4', '[true,false]'],
  ['other tags: their content', 'd8206178d9d9f701d8184101d8454401000200', '"x"\n1\n"AQ"\n"AQACAA"'],
  ['indefinite lengths made definite', '9f01bf616180ffff', '[1,{"a":[]}]'],
];

test('json: each kind of item as the README table says', () => {
  for (const [name, hex, line] of CONVERSIONS) {
    assert.equal(json(hex), line + '\n', name);
  }
});

// Keys that are neither text nor integers, and their notation.
const KEY_NOTATIONS = [
  ['4401020304', "h'01020304'"],
  ['5f4101420203ff', "(_ h'01', h'0203')"],
  ['5fff', "''_"],
  ['fb3ff0000000000000', '1.0'],
  ['fb8000000000000000', '-0.0'],
  ['fa7fc00000', 'NaN'],
  ['f9fc00', '-Infinity'],
  ['fb4415af1d78b58c40', '100000000000000000000.0'],
  ['fb3e45798ee2308c3a', '1e-8'],
  ['f4', 'false'],
  ['f6', 'null'],
  ['f7', 'undefined'],
  ['f820', 'simple(32)'],
  ['8201a10203', '[1, {2: 3}]'],
  ['9f6161ff', '[_ "a"]'],
  ['bfff', '{_ }'],
  ['c1d8206178', '1(32("x"))'],
  ['d82080', '32([])'],
];

test('json: a key neither text nor an integer is its diagnostic notation', () => {
  for (const [hex, notation] of KEY_NOTATIONS) {
    assert.equal(json(`a1${hex}00`), `${JSON.stringify({ [notation]: 0 })}\n`, hex);
  }
});

test('json: text that is not UTF-8 gets U+FFFD as a decoder does', () => {
  for (const hex of ['c3ff', 'e08080', 'f0908080', 'eda080', 'c0af', 'f4908080', 'e0a0', 'ff', 'f09f98806162e282ac80', '61e282']) {
    const bytes = Buffer.from(hex, 'hex');
    const input = Buffer.concat([Buffer.from([0x60 + bytes.length]), bytes]);
    assert.equal(JSON.parse(json(input)), new TextDecoder().decode(bytes), hex);
  }
  // Each chunk on its own: a character split over two is not one.
  assert.equal(json('7f61c361a9ff'), '"\ufffd\ufffd"\n');
  // Escapes: what JSON.stringify escapes and nothing more.
  const text = '"\\/\b\f\n\r\t\u0000\u001f\u007f é€😀';
  assert.equal(json(Buffer.from(codec.encode(text))), JSON.stringify(text) + '\n');
});

test('json: bignums of any length are exact', () => {
  for (const bytes of [9, 16, 17, 1000]) {
    const magnitude = Buffer.alloc(bytes, 0xa5);
    const n = BigInt('0x' + magnitude.toString('hex'));
    const head = Buffer.from(bytes < 24 ? [0x40 + bytes] : [0x59, bytes >> 8, bytes & 255]);
    assert.equal(json(Buffer.concat([Buffer.from([0xc2]), head, magnitude])), `${n}\n`, `tag 2, ${bytes} bytes`);
    assert.equal(json(Buffer.concat([Buffer.from([0xc3]), head, magnitude])), `${-1n - n}\n`, `tag 3, ${bytes} bytes`);
  }
  // The carry of -1 - n through every word.
  assert.equal(json('c349ffffffffffffffffff'), `${-1n - (2n ** 72n - 1n)}\n`);
});

test('json: a bignum longer than the longest bigint is base64url, as RFC 8949 writes bignums', () => {
  const size = 2 ** 27 + 1;
  const input = Buffer.alloc(6 + size);
  input.set([0xc3, 0x5a, size >>> 24, (size >> 16) & 255, (size >> 8) & 255, size & 255, 0xfb]);
  let length = 0;
  let first = null;
  let last = Buffer.alloc(0);
  render(input, 'json', (chunk) => {
    first ??= Buffer.from(chunk.subarray(0, 8)).toString();
    last = Buffer.concat([last, chunk]).subarray(-8);
    length += chunk.length;
  });
  assert.equal(first, '"~-wAAAA');
  assert.equal(last.toString(), 'AAAAAA"\n');
  assert.equal(length, Math.ceil((size * 4) / 3) + 4);
});

// Well-formed input that the codec refuses, and the JSON it gives.
const CODEC_REFUSES = [
  ['text that is not UTF-8', '62c3ff', '"\ufffd\ufffd"'],
  ['tag 1 around text', 'c16161', '"a"'],
  ['tag 1 outside the range of a Date', 'c11b000009184e72a000', '10000000000000'],
  ['tag 0 around text that is no date', 'c06161', '"a"'],
  ['tag 2 around an array', 'c28101', '[1]'],
  ['tag 258 around a map', 'd90102a0', '{}'],
  ['nested 1001 levels', '81'.repeat(1001) + '01', '['.repeat(1001) + '1' + ']'.repeat(1001)],
];

test('json: well-formed input the codec refuses still gives JSON', () => {
  for (const [name, hex, line] of CODEC_REFUSES) {
    assert.throws(() => codec.decode(Buffer.from(hex, 'hex')), TypeError, name);
    assert.equal(json(hex), line + '\n', name);
  }
  // Past tinycbor's bound too, and far deeper: depth costs no stack.
  const depth = 1_000_000;
  const deep = Buffer.concat([Buffer.alloc(depth, 0x81), Buffer.from([0xa1, 0x01]), Buffer.alloc(depth, 0xc5), Buffer.from([0x00])]);
  assert.equal(json(deep), '['.repeat(depth) + '{"1":0}' + ']'.repeat(depth) + '\n');
  // Keys: a map of 1000 keys, then the same 1000 again; and maps inside maps
  // have keys of their own.
  const pairs = [];
  for (let i = 0; i < 1000; i++) pairs.push(0x19, i >> 8, i & 255, 0x00);
  for (let i = 999; i >= 0; i--) pairs.push(0x19, i >> 8, i & 255, 0xf5);
  const expected = JSON.stringify(Object.fromEntries(Array.from({ length: 1000 }, (_, i) => [i, 0])));
  assert.equal(json(Buffer.from([0xb9, 0x07, 0xd0, ...pairs])), expected + '\n');
  assert.equal(json('a36161a16161016162826161026161f5'), '{"a":{"a":1},"b":["a",2]}\n');
  assert.equal(json('bf6161a1616101616101ff'), '{"a":{"a":1}}\n');
});

test('json: only malformed input is refused, as the other renderings refuse it', () => {
  const rows = [
    // hex, offset, reason
    ['', 0, 'unexpected end of data'],
    ['8201', 2, 'unexpected end of data'],
    ['62c3', 2, 'unexpected end of data'],
    ['9b0000000100000000', 9, 'unexpected end of data'],
    ['1c', 0, 'unexpected additional information 28'],
    ['81df', 1, 'indefinite length is not allowed for major type 6'],
    ['8201ff', 2, 'unexpected break'],
    ['bf6161ff', 3, 'unexpected break'],
    ['9fc1ff', 2, 'unexpected break'],
    ['f818', 0, 'simple value 24 is not well-formed in two bytes'],
    ['7f61614161ff', 3, 'a chunk of an indefinite-length string is not a definite string of the same type'],
    ['0001ff', 2, 'unexpected break'],
  ];
  for (const [hex, offset, reason] of rows) {
    for (const kind of ['json', 'pretty-json']) {
      assert.throws(() => json(hex, kind), { name: 'TypeError', message: `Invalid CBOR at byte ${offset}: ${reason}`, offset, reason }, hex);
    }
  }
});

test('pretty-json indents as JSON.stringify(v, null, 2) does, an item after another', () => {
  const value = { a: [1, [], {}, { b: [2, { c: 'x' }] }], d: {}, e: [[]], f: 'é', g: -1.5e-7, h: null };
  const one = Buffer.from(codec.encode(value));
  const pretty = JSON.stringify(value, null, 2);
  assert.equal(json(Buffer.concat([one, one]), 'pretty-json'), `${pretty}\n${pretty}\n`);
  assert.equal(json('9fbfffff', 'pretty-json'), '[\n  {}\n]\n');
  // The same values, on one line each.
  assert.equal(json(one), JSON.stringify(value) + '\n');
});

// JSON.stringify(v, null, 2) with no line indented deeper than 64 levels:
// lines never start inside a string, whose line breaks are escaped.
const capped = (value) => JSON.stringify(value, null, 2).replace(/^ {129,}/gm, ' '.repeat(128));

test('pretty-json indents two spaces a level down to 64 levels, deeper lines at 128 spaces', () => {
  const nest = (depth, wrap) => {
    let value = 'leaf';
    for (let i = depth - 1; i >= 0; i--) value = wrap(value, i);
    return value;
  };
  const rows = [
    ['arrays, one level short of the bound', nest(63, (v) => [v])],
    ['arrays, at the bound', nest(64, (v) => [v])],
    ['arrays, one level past it', nest(65, (v) => [v])],
    ['maps, far past it', nest(300, (v) => ({ a: v }))],
    ['siblings before and after each level, closings included', nest(200, (v, i) => (i % 2 ? [i, v, { i }] : { i, v, last: [] }))],
  ];
  for (const [name, value] of rows) {
    assert.equal(json(Buffer.from(codec.encode(value)), 'pretty-json'), capped(value) + '\n', name);
  }
});

const BIN = path.join(__dirname, '..', 'bin', 'cbor-native.js');
const sanitized = /libasan/.test(process.env.LD_PRELOAD || '');

// One malloc arena: a thread's own would take 64 MiB of address space
// whenever the thread first allocates, which makes the figures below vary.
const ONE_ARENA = { ...process.env, MALLOC_ARENA_MAX: '1' };

// The address space (KiB) of a Node process that has loaded the package.
function baseline() {
  const script = "require(process.argv[1]); process.stdout.write(/VmPeak:\\s*(\\d+)/.exec(require('fs').readFileSync('/proc/self/status', 'utf8'))[1])";
  return Number(spawnSync(process.execPath, ['-e', script, path.join(__dirname, '..')], { encoding: 'utf8', env: ONE_ARENA }).stdout);
}

// Runs the command on `bytes` with `headroom` MiB of address space beyond
// that, its output counted by wc -c. Under test:sanitize, whose runtimes
// reserve terabytes of address space, the allocator refuses instead any one
// block of more than half the headroom; it logs each refusal, here, and the
// log must hold nothing else.
function commandWithin(headroom, args, bytes) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cbor-json-'));
  try {
    const file = path.join(dir, 'in.cbor');
    fs.writeFileSync(file, bytes);
    const limit = sanitized ? '' : `ulimit -v ${baseline() + headroom * 1024} && `;
    const asan = `${process.env.ASAN_OPTIONS}:max_allocation_size_mb=${headroom / 2}:log_path=${path.join(dir, 'asan')}`;
    const env = sanitized ? { ...ONE_ARENA, ASAN_OPTIONS: asan } : ONE_ARENA;
    const script = `${limit}"$0" "$@" | wc -c; exit "\${PIPESTATUS[0]}"`;
    // stdin from /dev/null, so bash reads no ~/.bashrc (it does with a socket there).
    const run = spawnSync('bash', ['-c', script, process.execPath, BIN, ...args, file], {
      encoding: 'utf8',
      env,
      timeout: 120_000,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const logged = fs
      .readdirSync(dir)
      .filter((name) => name.startsWith('asan.'))
      .flatMap((name) => fs.readFileSync(path.join(dir, name), 'utf8').split('\n'))
      .filter((line) => line !== '' && !/^==\d+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes$/.test(line));
    assert.deepEqual(logged, [], 'the sanitizers reported');
    return { status: run.status, signal: run.signal, stderr: run.stderr.replaceAll(file, '<file>'), bytes: Number(run.stdout.trim()) };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('pretty-json streams deep input in pieces: a million levels within 192 MiB', () => {
  const depth = 1_000_000;
  const indent = (level) => 2 * Math.min(level, 64);
  const rows = [
    // name, the bytes of a level, what its opening line adds after the indentation
    ['arrays', [0x81], ''],
    ['maps', [0xa1, 0x61, 0x61], '"a": '],
  ];
  for (const [name, level, key] of rows) {
    const input = Buffer.concat([Buffer.from(Array.from({ length: depth }, () => level).flat()), Buffer.from([0x01])]);
    // Each level opens with its bracket, a line break and the next line's
    // indentation and key, and closes with a line break, its own
    // indentation and its bracket; then the 1 and the item's line break.
    let expected = 2;
    for (let i = 0; i < depth; i++) expected += 4 + indent(i) + indent(i + 1) + key.length;
    const result = commandWithin(192, ['json', '--pretty'], input);
    assert.deepEqual(result, { status: 0, signal: null, stderr: '', bytes: expected }, name);
    assert.ok(expected > 192 * 2 ** 20, `${name}: more output than the memory it may take`);
  }
});

test('json without the memory it needs says so and ends, never aborts', () => {
  const keys = 4_000_000;
  const many = Buffer.alloc(5 + 6 * keys);
  many.set([0xba, keys >>> 24, (keys >> 16) & 255, (keys >> 8) & 255, keys & 255]);
  for (let i = 0; i < keys; i++) {
    many[5 + 6 * i] = 0x1a;
    many.writeUInt32BE(i, 6 + 6 * i);
  }
  const rows = [
    // name, input, whether output comes before the memory runs out
    ['the levels of 8 million nested arrays, met while checking', Buffer.concat([Buffer.alloc(8_000_000, 0x81), Buffer.from([0x01])]), false],
    ['the table of a map of 4 million keys, met while writing', many, true],
  ];
  for (const [name, input, partly] of rows) {
    const result = commandWithin(64, ['json'], input);
    const message = 'cbor-native: <file>: Not enough memory for the rendering\n';
    assert.deepEqual({ ...result, bytes: result.bytes > 0 }, { status: 1, signal: null, stderr: message, bytes: partly }, name);
  }
});
