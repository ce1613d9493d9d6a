'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const cbor = require('..');

const TEXT = './CBORtoTEXT.txt';
const JSON_FILE = './CBORtoJSON.json';
const INVALID = { name: 'TypeError', message: 'Invalid ArrayBuffer passed in' };
const JSON_KEYS = {
  name: 'TypeError',
  message: 'JSON needs text map keys: the CBOR item has a map key that is not a text string',
};
const COUNT = { name: 'TypeError', message: 'This method requires one argument' };
const KIND = {
  name: 'TypeError',
  message: 'Argument must be an ArrayBuffer, a Buffer, a typed array or a DataView',
};

const bytes = (hex) => new Uint8Array(Buffer.from(hex, 'hex')).buffer;
const read = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null);

// Runs fn with a fresh temporary directory as the working directory.
function inTempDir(fn) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cbor-dumps-'));
  const previous = process.cwd();
  process.chdir(dir);
  try {
    return fn(dir);
  } finally {
    process.chdir(previous);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// What one call adds to a dump file.
function appended(file, call) {
  const before = read(file) ?? '';
  assert.equal(call(), undefined);
  const after = read(file);
  assert.ok(after.startsWith(before), `${file} was only appended to`);
  return after.slice(before.length);
}

const nest = (depth, inner) => '81'.repeat(depth) + inner;

// hex of the first item -> [diagnostic notation, JSON]: tinycbor's own text.
const RENDERINGS = [
  // integers
  ['0', '00', '0', '0'],
  ['23: argument in the initial byte', '17', '23', '23'],
  ['24: 1-byte argument', '1818', '24', '24'],
  ['2^32: 8-byte argument', '1b0000000100000000', '4294967296', '4294967296'],
  ['largest unsigned (JSON goes through a double)', '1bffffffffffffffff',
    '18446744073709551615', '18446744073709551616'],
  ['-1', '20', '-1', '-1'],
  ['-100', '3863', '-100', '-100'],
  ['most negative', '3bffffffffffffffff', '-18446744073709551616', '-18446744073709551616'],
  // simple values
  ['false', 'f4', 'false', 'false'],
  ['true', 'f5', 'true', 'true'],
  ['null', 'f6', 'null', 'null'],
  ['undefined', 'f7', 'undefined', '"undefined"'],
  ['simple value 0', 'e0', 'simple(0)', '"simple(0)"'],
  ['simple value 255', 'f8ff', 'simple(255)', '"simple(255)"'],
  // floats of every width
  ['half 1.0', 'f93c00', '1.f16', '1'],
  ['half infinity', 'f97c00', 'inf', 'null'],
  ['single 1.5', 'fa3fc00000', '1.5f', '1.5'],
  ['double 1.5', 'fb3ff8000000000000', '1.5', '1.5'],
  ['double 1 keeps its point', 'fb3ff0000000000000', '1.', '1'],
  ['negative zero keeps its sign', 'fb8000000000000000', '-0.', '0'],
  ['negative zero, half and single', '82f98000fa80000000', '[-0.f16, -0.f]', '[0,0]'],
  ['NaN', 'fb7ff8000000000000', 'nan', 'null'],
  ['Infinity', Buffer.from(cbor.encode(Infinity)).toString('hex'), 'inf', 'null'],
  ['-Infinity', 'fbfff0000000000000', '-inf', 'null'],
  // byte strings (base64url in JSON)
  ['empty byte string', '40', "h''", '""'],
  ['byte string', '43010203', "h'010203'", '"AQID"'],
  ['indefinite byte string', '5f4101420203ff', "h'010203'", '"AQID"'],
  // text strings
  ['empty text', '60', '""', '""'],
  ['text', '6161', '"a"', '"a"'],
  ['non-ASCII text', '62c3a9', '"\\u00E9"', '"é"'],
  ['escapes', '63225c0a', '"\\"\\\\\\n"', '"\\"\\\\\\n"'],
  ['indefinite text', '7f61616162ff', '"ab"', '"ab"'],
  // arrays and maps
  ['empty array', '80', '[]', '[]'],
  ['array', '820102', '[1, 2]', '[1,2]'],
  ['indefinite array', '9f0102ff', '[_ 1, 2]', '[1,2]'],
  ['nested arrays', '818180', '[[[]]]', '[[[]]]'],
  ['1000 levels', nest(1000, '00'), '['.repeat(1000) + '0' + ']'.repeat(1000),
    '['.repeat(1000) + '0' + ']'.repeat(1000)],
  ['empty map', 'a0', '{}', '{}'],
  ['indefinite map', 'bf6161f5ff', '{_ "a": true}', '{"a":true}'],
  ['encode({a: [1, "x"]})', Buffer.from(cbor.encode({ a: [1, 'x'] })).toString('hex'),
    '{"a": [1., "x"]}', '{"a":[1,"x"]}'],
  // tags (dropped in JSON)
  ['epoch time tag', 'c11a514b67b0', '1(1363896240)', '1363896240'],
  ['tagged text', 'd8206161', '32("a")', '"a"'],
  ['tagged array', 'c482212a', '4([-2, -11])', '[-2,-11]'],
  ['self-described CBOR', 'd9d9f780', '55799([])', '[]'],
  // only the first item
  ['trailing item ignored', '0102', '1', '1'],
  ['trailing garbage ignored', '00ff1c', '0', '0'],
];

test('each call appends the rendering of the first item and a newline', () => {
  inTempDir(() => {
    for (const [name, hex, text, json] of RENDERINGS) {
      assert.equal(appended(TEXT, () => cbor.toText(bytes(hex))), text + '\n', `toText: ${name}`);
      assert.equal(appended(JSON_FILE, () => cbor.toJson(bytes(hex))), json + '\n', `toJson: ${name}`);
    }
  });
});

test('the argument may be any non-shared ArrayBuffer view, read exactly', () => {
  inTempDir(() => {
    const raw = Buffer.from('ff186400', 'hex');
    const views = [
      ['Buffer', Buffer.from('1864', 'hex'), '100'],
      ['Uint8Array at an offset', new Uint8Array(raw.buffer, raw.byteOffset + 1, 2), '100'],
      ['DataView at an offset', new DataView(raw.buffer, raw.byteOffset + 1, 2), '100'],
      ['Float64Array (little-endian 1.5: 00 … f8 3f)', new Float64Array([1.5]), '0'],
    ];
    for (const [name, view, expected] of views) {
      assert.equal(appended(TEXT, () => cbor.toText(view)), expected + '\n', name);
    }
    // The view ends inside the item's argument, so the item is cut short.
    assert.throws(() => cbor.toJson(new Uint8Array(raw.buffer, raw.byteOffset + 1, 1)), INVALID);
    assert.equal(read(JSON_FILE), null);
  });
});

test('two calls append two lines; the first call creates the file', () => {
  inTempDir((dir) => {
    const buffer = cbor.encode({ a: [1, 'x'] });
    assert.equal(read(TEXT), null);
    cbor.toText(buffer);
    assert.ok(fs.statSync(path.join(dir, 'CBORtoTEXT.txt')).isFile(), 'created in the working directory');
    cbor.toText(buffer);
    assert.equal(read(TEXT), '{"a": [1., "x"]}\n{"a": [1., "x"]}\n');
    cbor.toJson(buffer);
    cbor.toJson(buffer);
    assert.equal(read(JSON_FILE), '{"a":[1,"x"]}\n{"a":[1,"x"]}\n');
  });
});

test('bad input throws and leaves both files as they were', () => {
  const both = [
    // the parser rejects the first item or the item is cut short
    ['empty buffer', '', INVALID, INVALID],
    ['array missing its element', '81', INVALID, INVALID],
    ['text cut short', '6261', INVALID, INVALID],
    ['indefinite text without its break', '7f616161', INVALID, INVALID],
    ['head cut short', '1901', INVALID, INVALID],
    ['illegal additional information', '1c', INVALID, INVALID],
    ['stray break', 'ff', INVALID, INVALID],
    ['simple value in the two-byte form below 32', 'f818', INVALID, INVALID],
    ['missing element deep inside', nest(500, '82') + '00', INVALID, INVALID],
    ['deeper than the parser nests', nest(1025, '00'), INVALID, INVALID],
    // the renderer stops after writing part of the item
    ['invalid UTF-8 after "[1, " (diagnostic notation refuses it)', '820161ff', INVALID, null],
    ['integer key after "[1,{"', '8201a10102', null, JSON_KEYS],
    // keys JSON cannot hold
    ['integer key', 'a10102', null, JSON_KEYS],
    ['array key', 'a1820102f5', null, JSON_KEYS],
    ['byte string key', 'a14100f5', null, JSON_KEYS],
    ['tagged text key', 'a1c16161f5', null, JSON_KEYS],
    ['second key not text', 'a2616101f5f6', null, JSON_KEYS],
  ];
  inTempDir(() => {
    fs.writeFileSync(TEXT, 'earlier\n');
    fs.writeFileSync(JSON_FILE, 'earlier\n');
    for (const [name, hex, textError, jsonError] of both) {
      if (textError) assert.throws(() => cbor.toText(bytes(hex)), textError, `toText: ${name}`);
      if (jsonError) assert.throws(() => cbor.toJson(bytes(hex)), jsonError, `toJson: ${name}`);
      assert.equal(read(TEXT), 'earlier\n', `${TEXT} untouched: ${name}`);
      assert.equal(read(JSON_FILE), 'earlier\n', `${JSON_FILE} untouched: ${name}`);
    }
  });
});

test('maps with keys JSON refuses still render as diagnostic notation', () => {
  inTempDir(() => {
    const rows = [
      ['a10102', '{1: 2}'],
      ['a1820102f5', '{[1, 2]: true}'],
      ['a14100f5', "{h'00': true}"],
      ['a1c16161f5', '{1("a"): true}'],
    ];
    for (const [hex, text] of rows) {
      assert.equal(appended(TEXT, () => cbor.toText(bytes(hex))), text + '\n', hex);
    }
  });
});

// The error Node's own fs raises when it opens `file` for appending.
function fsOpenError(file) {
  try {
    fs.closeSync(fs.openSync(file, 'a'));
  } catch (err) {
    return err;
  }
  assert.fail(`${file} opened`);
}

function assertLikeFsError(actual, expected, name) {
  assert.ok(actual instanceof Error, name);
  for (const key of ['message', 'code', 'errno', 'syscall', 'path']) {
    assert.equal(actual[key], expected[key], `${name}: ${key}`);
  }
}

test('a file that cannot be opened gives an fs-style error and renders nothing', () => {
  inTempDir((dir) => {
    // A directory where the dump file should be: EISDIR, even for root.
    fs.mkdirSync(TEXT);
    fs.mkdirSync(JSON_FILE);
    const calls = [
      [TEXT, cbor.toText],
      [JSON_FILE, cbor.toJson],
    ];
    for (const [file, call] of calls) {
      const expected = fsOpenError(file);
      assert.equal(expected.code, 'EISDIR');
      assert.throws(() => call(bytes('00')), (err) => {
        assertLikeFsError(err, expected, `${file} is a directory`);
        assert.equal(err.message, `EISDIR: illegal operation on a directory, open '${file}'`);
        assert.equal(err.errno, -os.constants.errno.EISDIR);
        return true;
      });
      assert.deepEqual(fs.readdirSync(file), [], 'nothing written into the directory');
    }

    // A working directory that has been removed: ENOENT.
    fs.mkdirSync('gone');
    process.chdir('gone');
    fs.rmdirSync(path.join(dir, 'gone'));
    for (const [file, call] of calls) {
      const expected = fsOpenError(file);
      assert.equal(expected.code, 'ENOENT');
      assert.throws(() => call(bytes('00')), (err) => {
        assertLikeFsError(err, expected, `${file} in a removed directory`);
        return true;
      });
    }
  });
});

test('the argument rules come before any file is opened', () => {
  inTempDir(() => {
    const ok = bytes('00');
    const wrongCount = [[], [ok, 0], [ok, undefined]];
    const wrongKind = [
      undefined, null, 1, 'a0', [0xa0], {},
      new SharedArrayBuffer(1), new Uint8Array(new SharedArrayBuffer(1)),
    ];
    for (const call of [cbor.toText, cbor.toJson]) {
      for (const args of wrongCount) {
        assert.throws(() => call(...args), COUNT, `${call.name} with ${args.length} arguments`);
      }
      for (const arg of wrongKind) {
        assert.throws(() => call(arg), KIND, `${call.name}(${Object.prototype.toString.call(arg)})`);
      }
    }
    assert.deepEqual(fs.readdirSync('.'), [], 'no file created');

    // Where opening would fail, the count rule still comes first.
    fs.mkdirSync(TEXT);
    assert.throws(() => cbor.toText(), COUNT);
    assert.throws(() => cbor.toText(bytes('81')), INVALID);
  });
});

test('exported as toText and toJson', () => {
  assert.equal(cbor.toText.name, 'toText');
  assert.equal(cbor.toJson.name, 'toJson');
});

test('processes appending at once leave every line whole', async () => {
  const CHILDREN = 4;
  const LINES = 200;
  // Long lines, so a writer that split a line over several writes would interleave.
  const line = (n) => `"${String(n).repeat(20000)}"`;
  const child = `
    const cbor = require(${JSON.stringify(path.join(__dirname, '..'))});
    const n = Number(process.argv[1]);
    const item = cbor.encode(String(n).repeat(20000));
    // Start together: sleep until the agreed moment.
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, Math.max(0, Number(process.argv[2]) - Date.now()));
    for (let i = 0; i < ${LINES}; i++) cbor.toText(item);
  `;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cbor-dumps-'));
  try {
    const start = Date.now() + 1000;
    const exits = Array.from({ length: CHILDREN }, (_, n) =>
      new Promise((resolve, reject) => {
        const args = ['-e', child, String(n + 1), String(start)];
        const proc = spawn(process.execPath, args, { cwd: dir, stdio: 'inherit' });
        proc.on('error', reject);
        proc.on('exit', resolve);
      }),
    );
    assert.deepEqual(await Promise.all(exits), Array(CHILDREN).fill(0));

    const text = fs.readFileSync(path.join(dir, 'CBORtoTEXT.txt'), 'latin1');
    assert.ok(text.endsWith('\n'));
    const lines = text.slice(0, -1).split('\n');
    assert.equal(lines.length, CHILDREN * LINES);
    const counts = new Map();
    for (const [i, got] of lines.entries()) {
      const n = Number(got[1]);
      assert.equal(got, line(n), `line ${i} is whole`);
      counts.set(n, (counts.get(n) ?? 0) + 1);
    }
    for (let n = 1; n <= CHILDREN; n++) assert.equal(counts.get(n), LINES, `child ${n}`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
