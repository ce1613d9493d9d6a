'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const cbor = require('..');

const bytes = (hex) => new Uint8Array(Buffer.from(hex, 'hex')).buffer;
const COUNT = { name: 'TypeError', message: 'This method requires one argument' };
const KIND = {
  name: 'TypeError',
  message: 'Argument must be an ArrayBuffer, a Buffer, a typed array or a DataView',
};

// What toText appends for each item of `items` (hex), in a scratch directory.
function toTextLines(items) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cbor-inspect-'));
  const previous = process.cwd();
  process.chdir(dir);
  try {
    for (const hex of items) cbor.toText(bytes(hex));
    return fs.readFileSync('CBORtoTEXT.txt', 'utf8');
  } finally {
    process.chdir(previous);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// hex -> diagnostic notation: a few items of each kind.
const DIAGNOSES = [
  ['17', '23'],
  ['3bffffffffffffffff', '-18446744073709551616'],
  ['5f4101420203ff', "h'010203'"],
  ['7f61616162ff', '"ab"'],
  ['62c3a9', '"\\u00E9"'],
  ['9f01820203ff', '[_ 1, [2, 3]]'],
  ['a2616101616282f93c00fb3ff8000000000000', '{"a": 1, "b": [1.f16, 1.5]}'],
  ['a10102', '{1: 2}'],
  ['c11a514b67b0', '1(1363896240)'],
  ['f4f5f6f7', 'false\ntrue\nnull\nundefined'],
  ['f8ff', 'simple(255)'],
  ['fa3fc00000', '1.5f'],
  ['fb7ff8000000000000', 'nan'],
  // tinycbor drops the sign of -0 at every width; diagnose and toText keep it
  ['f98000', '-0.f16'],
  ['fa80000000', '-0.f'],
  ['fb8000000000000000', '-0.'],
  ['83fb0000000000000000fb8000000000000000f90000', '[0., -0., 0.f16]'],
  ['a1fb8000000000000000c1fb8000000000000000', '{-0.: 1(-0.)}'],
];

test('diagnose gives each item as toText appends it', () => {
  for (const [hex, text] of DIAGNOSES) {
    const lines = text.split('\n').map((line) => line + '\n').join('');
    assert.equal(cbor.diagnose(bytes(hex)), lines, hex);
    if (!text.includes('\n')) assert.equal(toTextLines([hex]), lines, `toText ${hex}`);
  }
  // A sequence of all of them: one line per item, each what toText appends.
  const items = DIAGNOSES.map(([hex]) => hex).filter((hex) => hex !== 'f4f5f6f7');
  assert.equal(cbor.diagnose(bytes(items.join(''))), toTextLines(items));
  // Views are read exactly.
  const raw = Buffer.from('ff0102ff', 'hex');
  assert.equal(cbor.diagnose(new Uint8Array(raw.buffer, raw.byteOffset + 1, 2)), '1\n2\n');
});

// hex -> comment lines.
const COMMENTS = [
  ['unsigned', '001818', ['00  # unsigned(0)', '18 18  # unsigned(24)']],
  ['largest unsigned', '1bffffffffffffffff', ['1b ffffffffffffffff  # unsigned(18446744073709551615)']],
  ['negative', '203bffffffffffffffff', ['20  # negative(-1)', '3b ffffffffffffffff  # negative(-18446744073709551616)']],
  ['bytes', '4043010203', ['40  # bytes(0)', '43 010203  # bytes(3)']],
  ['indefinite bytes', '5f4101420203ff', ['5f  # bytes(*)', '  41 01  # bytes(1)', '  42 0203  # bytes(2)', '  ff  # break']],
  ['bytes wrap after 16', '5811' + '00'.repeat(16) + '01', ['58 11  # bytes(17)', '  ' + '00'.repeat(16), '  01']],
  ['text', '606161', ['60  # text(0) ""', '61 61  # text(1) "a"']],
  ['text escapes', '65225c0a017f', ['65 225c0a017f  # text(5) "\\"\\\\\\n\\u0001\\u007f"']],
  ['non-ASCII text as it is', '62c3a9', ['62 c3a9  # text(2) "é"']],
  ['text that is not UTF-8', '62c3ff', ['62 c3ff  # text(2) "\\xc3\\xff"']],
  ['text wraps where a character starts', '71' + '61'.repeat(15) + 'c3a9',
    ['71  # text(17)', '  ' + '61'.repeat(15) + '  # "' + 'a'.repeat(15) + '"', '  c3a9  # "é"']],
  ['indefinite text', '7f6161ff', ['7f  # text(*)', '  61 61  # text(1) "a"', '  ff  # break']],
  ['arrays', '82019f02ff', ['82  # array(2)', '  01  # unsigned(1)', '  9f  # array(*)', '    02  # unsigned(2)', '    ff  # break']],
  ['maps', 'a1616180bff4f5ff', ['a1  # map(1)', '  61 61  # text(1) "a"', '  80  # array(0)', 'bf  # map(*)', '  f4  # false', '  f5  # true', '  ff  # break']],
  ['tags', 'c11a514b67b0d820d8206161', ['c1  # tag(1): epoch date/time', '  1a 514b67b0  # unsigned(1363896240)', 'd8 20  # tag(32): URI', '  d8 20  # tag(32): URI', '    61 61  # text(1) "a"']],
  ['tag names: registered, typed arrays, none', 'd81800d9d9f700d84000d85700d84c00c600d903e800', [
    'd8 18  # tag(24): encoded CBOR data item', '  00  # unsigned(0)', 'd9 d9f7  # tag(55799): self-described CBOR', '  00  # unsigned(0)',
    'd8 40  # tag(64): uint8 typed array', '  00  # unsigned(0)', 'd8 57  # tag(87): binary128 little-endian typed array', '  00  # unsigned(0)',
    'd8 4c  # tag(76): reserved typed array tag', '  00  # unsigned(0)', 'c6  # tag(6)', '  00  # unsigned(0)', 'd9 03e8  # tag(1000)', '  00  # unsigned(0)']],
  ['tag 24 around one item: commented too, one level deeper', '82d81843a10102f5', [
    '82  # array(2)', '  d8 18  # tag(24): encoded CBOR data item', '    43 a10102  # bytes(3)', '      # a1  # map(1)', '      #   01  # unsigned(1)',
    '      #   02  # unsigned(2)', '  f5  # true']],
  ['tag 24 within tag 24', 'd81844d81841f5', [
    'd8 18  # tag(24): encoded CBOR data item', '  44 d81841f5  # bytes(4)', '    # d8 18  # tag(24): encoded CBOR data item', '    #   41 f5  # bytes(1)',
    '    #     # f5  # true']],
  ['tag 24 after its wrapped bytes', 'd81851' + '50' + '00'.repeat(16), [
    'd8 18  # tag(24): encoded CBOR data item', '  51  # bytes(17)', '    50' + '00'.repeat(15), '    00', '    # 50 ' + '00'.repeat(16) + '  # bytes(16)']],
  ['tag 24 around no item, two, a malformed one, in chunks: bytes only', 'd81840d818420102d81841ffd8185f4100ff', [
    'd8 18  # tag(24): encoded CBOR data item', '  40  # bytes(0)', 'd8 18  # tag(24): encoded CBOR data item', '  42 0102  # bytes(2)',
    'd8 18  # tag(24): encoded CBOR data item', '  41 ff  # bytes(1)', 'd8 18  # tag(24): encoded CBOR data item', '  5f  # bytes(*)', '    41 00  # bytes(1)',
    '    ff  # break']],
  ['tag 24 not right before the bytes', 'd818d8204100', [
    'd8 18  # tag(24): encoded CBOR data item', '  d8 20  # tag(32): URI', '    41 00  # bytes(1)']],
  ['simple values', 'f6f7e0f8ff', ['f6  # null', 'f7  # undefined', 'e0  # simple(0)', 'f8 ff  # simple(255)']],
  ['half floats', 'f93c00f98000f97e00f90001',
    ['f9 3c00  # float 1 (half)', 'f9 8000  # float -0 (half)', 'f9 7e00  # float NaN (half)', 'f9 0001  # float 5.960464477539063e-8 (half)']],
  ['single floats', 'fa3f8ccccdfa7f800000', ['fa 3f8ccccd  # float 1.100000023841858 (single)', 'fa 7f800000  # float Infinity (single)']],
  ['double floats', 'fb3ff8000000000000fbfff0000000000000fb3e45798ee2308c3afb4415af1d78b58c40',
    ['fb 3ff8000000000000  # float 1.5', 'fb fff0000000000000  # float -Infinity', 'fb 3e45798ee2308c3a  # float 1e-8',
      'fb 4415af1d78b58c40  # float 100000000000000000000']],
];

test('comment: one line per head, indented per level, with what it is', () => {
  for (const [name, hex, lines] of COMMENTS) {
    assert.equal(cbor.comment(bytes(hex)), lines.map((line) => line + '\n').join(''), name);
  }
  // Tag 24 within tag 24 is commented 16 embeddings deep, and no deeper:
  // each embedding repeats the bytes inside it.
  let hex = 'f5';
  for (let i = 0; i < 20; i++) hex = embedded(hex);
  const text = cbor.comment(bytes(hex));
  const deepest = Math.max(...text.split('\n').map((line) => line.split('# ').length - 2));
  assert.equal(deepest, 16);
  assertEveryByteOnce(bytes(hex), '20 embeddings');
});

test('comment indents 64 levels at most, so its length keeps in proportion to the input', () => {
  const nested = (levels, inner) => Buffer.concat([Buffer.alloc(levels, 0x81), inner]);
  const line = (depth, text) => ' '.repeat(2 * Math.min(depth, 64)) + text;
  const lines = cbor.comment(nested(70, Buffer.from([0]))).split('\n');
  assert.deepEqual(lines.slice(62, 71), [
    line(62, '81  # array(1)'), line(63, '81  # array(1)'), line(64, '81  # array(1)'),
    line(65, '81  # array(1)'), line(66, '81  # array(1)'), line(67, '81  # array(1)'),
    line(68, '81  # array(1)'), line(69, '81  # array(1)'), line(70, '00  # unsigned(0)'),
  ]);
  // A long string deep down: its lines of 16 bytes each, indented at most
  // 128 spaces, where each took its depth's 2000 before.
  const text = Buffer.alloc(1 << 20, 0x61);
  const head = Buffer.from([0x7a, 0, 0x10, 0, 0]);
  const input = nested(1000, Buffer.concat([head, text]));
  const rendered = cbor.comment(input);
  assert.ok(rendered.length < 20 * input.length, `${rendered.length} characters for ${input.length} bytes`);
  assertEveryByteOnce(input, 'deep string');
});

// The hex columns of a comment, joined; checks the shape of each line too.
// Lines that begin with "# " comment an item tag 24 holds: they list no
// bytes of the input, and the lines of each, without their "# ", are that
// item's own comment.
function commentHex(text) {
  assert.ok(text.endsWith('\n'));
  const lines = text.slice(0, -1).split('\n');
  const hex = [];
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const embedded = line.match(/^((?: {2})+)# /);
    if (embedded) {
      const prefix = embedded[0];
      let end = i;
      while (end < lines.length && lines[end].startsWith(prefix)) end++;
      const inner = commentHex(lines.slice(i, end).map((l) => l.slice(prefix.length) + '\n').join(''));
      // The bytes line before them holds that item.
      assert.ok(hex.join('').endsWith(inner), `${line}: the embedded item's bytes come just before`);
      i = end - 1;
      continue;
    }
    assert.match(line, /^(?: {2})*[0-9a-f]{2,}(?: [0-9a-f]{2,})*(?: {2}# .+)?$/, line);
    hex.push(line.split('  # ')[0].replace(/ /g, ''));
  }
  return hex.join('');
}

// Tag 24 around a byte string holding `hex`.
function embedded(hex) {
  const n = hex.length / 2;
  const head = n < 24 ? (0x40 + n).toString(16) : n < 256 ? '58' + n.toString(16).padStart(2, '0') : '59' + n.toString(16).padStart(4, '0');
  return 'd818' + head + hex;
}

function assertEveryByteOnce(input, name) {
  const hex = Buffer.from(input).toString('hex');
  assert.equal(commentHex(cbor.comment(input)), hex, name);
}

test('comment shows every byte once, in order: the examples of RFC 8949 Appendix A', () => {
  const examples = require('./fixtures/appendix_a.json');
  const accepted = [];
  for (const { hex } of examples) {
    if (hex === 'f818') {
      // RFC 7049 listed it; RFC 8949 and tinycbor refuse it
      assert.throws(() => cbor.comment(bytes(hex)), { reason: 'simple value 24 is not well-formed in two bytes' });
      continue;
    }
    assertEveryByteOnce(bytes(hex), hex);
    accepted.push(hex);
  }
  assertEveryByteOnce(bytes(accepted.join('')), 'all of them as one sequence');
  // And each inside tag 24, one within another.
  for (const hex of accepted) {
    const once = embedded(hex);
    assertEveryByteOnce(bytes(once), `24(<<${hex}>>)`);
    assertEveryByteOnce(bytes(embedded('82' + once + hex)), `24(<<[24(<<${hex}>>), ${hex}]>>)`);
  }
  // Each renders in diagnostic notation too, one line per item.
  assert.equal(cbor.diagnose(bytes(accepted.join(''))).split('\n').length, accepted.length + 1);
});

// Data shaped like the benchmark's three files: API records with unicode
// text, a catalogue of many small objects with integer-like keys, and
// GeoJSON coordinate arrays of floats.
function generated() {
  const records = Array.from({ length: 300 }, (_, i) => ({
    id: 1e15 + i,
    text: `Tweet ${i} — “quoted” ${'日本語'.repeat(i % 7)} ${'x'.repeat(i % 40)}`,
    user: { name: `user${i}`, followers: i * 37, verified: i % 3 === 0, url: null },
    entities: { hashtags: [], urls: i % 2 ? [{ indices: [i, i + 20] }] : [] },
  }));
  const catalog = {
    events: Object.fromEntries(
      Array.from({ length: 500 }, (_, i) => [String(138586341 + i), { id: i, name: null, subTopicIds: [337184269, i], logo: undefined }]),
    ),
  };
  const geo = {
    type: 'FeatureCollection',
    features: [{ geometry: { type: 'Polygon', coordinates: [Array.from({ length: 5000 }, (_, i) => [-65.6 + i / 997, 43.5 - i / 1013])] } }],
  };
  return { records, catalog, geo };
}

test('comment shows every byte once over data shaped like the benchmark files', () => {
  for (const [name, value] of Object.entries(generated())) {
    const input = cbor.encode(value);
    assertEveryByteOnce(input, name);
    assert.ok(cbor.diagnose(input).length > input.byteLength / 2, `${name} renders in diagnostic notation`);
  }
  // The files themselves when CBOR_BENCH_DATA names their folder.
  const folder = process.env.CBOR_BENCH_DATA;
  if (!folder) return;
  for (const file of ['twitter.json', 'citm_catalog.json', 'canada.json']) {
    const input = cbor.encode(JSON.parse(fs.readFileSync(path.join(folder, file), 'utf8')));
    assertEveryByteOnce(input, file);
  }
});

const INVALID = 'Invalid ArrayBuffer passed in';
const JSON_KEYS = 'JSON needs text map keys: the CBOR item has a map key that is not a text string';
const ALL = ['toText', 'toJson', 'diagnose', 'comment'];
const deep = (depth, inner) => '81'.repeat(depth) + inner;

// name, hex, offset, reason, the functions that refuse it
const REFUSALS = [
  ['empty input', '', 0, 'unexpected end of data', ALL],
  ['head cut short', '1901', 2, 'unexpected end of data', ALL],
  ['array missing its element', '820102'.slice(0, 4), 2, 'unexpected end of data', ALL],
  ['text cut short', '826263', 3, 'unexpected end of data', ALL],
  ['illegal additional information', '1c', 0, 'unexpected additional information 28', ALL],
  ['illegal additional information for a simple value', '82f6fe', 2, 'unexpected additional information 30', ALL],
  ['indefinite-length integer', '1f', 0, 'indefinite length is not allowed for major type 0', ALL],
  ['indefinite-length tag', '81df', 1, 'indefinite length is not allowed for major type 6', ALL],
  ['stray break', 'ff', 0, 'unexpected break', ALL],
  ['break in a definite array', '8201ff', 2, 'unexpected break', ALL],
  ['break where a map value should be', 'bf6161ff', 3, 'unexpected break', ALL],
  ['break after a tag', '9fc1ff', 2, 'unexpected break', ALL],
  ['two-byte simple value below 32', '81f818', 1, 'simple value 24 is not well-formed in two bytes', ALL],
  ['byte chunk in indefinite text', '7f61614161ff', 3,
    'a chunk of an indefinite-length string is not a definite string of the same type', ALL],
  ['indefinite chunk in indefinite text', '7f7f6161ffff', 1,
    'a chunk of an indefinite-length string is not a definite string of the same type', ALL],
  ['count beyond 32 bits', '819b0000000100000000', 1, 'array or map count too large', ALL],
  ['bad item deep inside a big input', deep(500, '9f' + '00'.repeat(100_000) + '1cff'), 100_501,
    'unexpected additional information 28', ALL],
  ['arrays beyond tinycbor\'s bound', deep(1024, '00'), 1023, 'nested deeper than 1023 levels', ALL],
  ['tags count as levels', 'c1'.repeat(1023) + '80', 1023, 'nested deeper than 1023 levels', ALL],
  ['text that is not UTF-8', '820161ff', 2, 'text string is not valid UTF-8', ['toText', 'diagnose']],
  ['a character split over chunks', '817f61c361a9ff', 2, 'text string is not valid UTF-8', ['toText', 'diagnose']],
  ['surrogate in text', 'a163eda08001', 1, 'text string is not valid UTF-8', ['toText', 'diagnose']],
  ['integer map key', 'a16161a10102', 4, 'map key is not a text string', ['toJson']],
  ['tagged text map key', 'a1c16161f5', 1, 'map key is not a text string', ['toJson']],
  ['bad second item', '00010203ff', 4, 'unexpected break', ['diagnose', 'comment']],
];

test('each refusal says where and why', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cbor-inspect-'));
  const previous = process.cwd();
  process.chdir(dir);
  try {
    for (const [name, hex, offset, reason, refusing] of REFUSALS) {
      for (const fn of ALL) {
        const call = () => cbor[fn](bytes(hex));
        if (!refusing.includes(fn)) {
          call();
          continue;
        }
        let message = `Invalid CBOR at byte ${offset}: ${reason}`;
        if (fn === 'toText' || fn === 'toJson') message = reason === 'map key is not a text string' ? JSON_KEYS : INVALID;
        assert.throws(call, (err) => {
          assert.ok(err instanceof TypeError, `${fn}: ${name}: ${err}`);
          assert.deepEqual({ message: err.message, offset: err.offset, reason: err.reason }, { message, offset, reason },
            `${fn}: ${name}`);
          assert.deepEqual(Object.keys(err), ['offset', 'reason'], 'own data properties');
          return true;
        });
      }
    }
    // Only the refusals' files: nothing was appended for them.
    assert.deepEqual(fs.readdirSync('.').sort(), ['CBORtoJSON.json', 'CBORtoTEXT.txt']);
    const items = REFUSALS.filter(([, , , , refusing]) => !refusing.includes('toText')).length;
    assert.equal(fs.readFileSync('CBORtoTEXT.txt', 'utf8').split('\n').length, items + 1);
  } finally {
    process.chdir(previous);
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('diagnose and comment take one ArrayBuffer or view', () => {
  // diagnose takes its options second, so three arguments are too many.
  for (const [fn, many] of [[cbor.diagnose, [bytes('00'), {}, 0]], [cbor.comment, [bytes('00'), 0]]]) {
    for (const args of [[], many]) assert.throws(() => fn(...args), COUNT, fn.name);
    for (const arg of [undefined, '00', [0], new SharedArrayBuffer(1), new Uint8Array(new SharedArrayBuffer(1))]) {
      assert.throws(() => fn(arg), KIND, fn.name);
    }
  }
});

test('a comment longer than the longest string is refused with a RangeError', () => {
  // 18 bytes a line ("00  # unsigned(0)\n") for each of 30 million items.
  assert.throws(() => cbor.comment(new Uint8Array(30_000_000)), {
    name: 'RangeError',
    message: 'The rendering is longer than the longest string the engine can hold',
  });
});

test("the command's renderer: chunks in order, whatever write() does with them", () => {
  const render = cbor[Symbol.for('cbor-native.render')];
  const input = new Uint8Array(1_500_000); // 3 MB of diagnostic notation
  const chunks = [];
  render(input, 'diag', (chunk) => {
    chunks.push(Buffer.from(chunk));
    // Detaching the chunk's buffer, or the input's, changes nothing.
    structuredClone(chunk.buffer, { transfer: [chunk.buffer] });
    if (input.byteLength > 0) structuredClone(input.buffer, { transfer: [input.buffer] });
  });
  assert.ok(chunks.length >= 3);
  assert.equal(Buffer.concat(chunks).toString(), '0\n'.repeat(1_500_000));
  // Nor does shrinking a resizable input to nothing: what is rendered is
  // what the input held when render was called.
  const resizable = new ArrayBuffer(1_500_000, { maxByteLength: 1 << 24 });
  chunks.length = 0;
  render(new Uint8Array(resizable), 'comment', (chunk) => {
    chunks.push(Buffer.from(chunk));
    resizable.resize(0);
  });
  assert.equal(Buffer.concat(chunks).toString(), '00  # unsigned(0)\n'.repeat(1_500_000));
  // A write() that throws stops the rendering; its exception goes on.
  let calls = 0;
  const stop = new Error('stop');
  assert.throws(() => render(new Uint8Array(1_500_000), 'comment', () => {
    calls++;
    throw stop;
  }), stop);
  assert.equal(calls, 1);
  // A refused item comes after the good ones before it are written, for
  // each kind; nothing of the refused one is.
  for (const [kind, good] of [['json', '0\n'], ['diag', '0\n'], ['edn', '0\n'], ['comment', '00  # unsigned(0)\n']]) {
    chunks.length = 0;
    assert.throws(() => render(bytes('00'.repeat(1_000_000) + '8201'), kind, (chunk) => chunks.push(Buffer.from(chunk))),
      { offset: 1_000_002, reason: 'unexpected end of data' }, kind);
    assert.equal(Buffer.concat(chunks).toString(), good.repeat(1_000_000), kind);
  }
  // With more input to come, an item cut short at the end is left for it:
  // render returns the bytes it wrote the items of. Anything else is refused.
  const rows = [
    // hex, bytes taken, boundary
    ['01820203', 4, 'every item whole'],
    ['0182020318', 4, 'the last item cut short in its head'],
    ['01820203830102', 4, 'the last array cut short'],
    ['015f4101', 1, 'chunks without their break'],
    ['', 0, 'nothing yet'],
  ];
  for (const kind of ['edn', 'pretty-edn', 'diag', 'comment', 'json', 'pretty-json']) {
    for (const [h, taken, name] of rows) {
      chunks.length = 0;
      assert.equal(render(bytes(h), kind, (chunk) => chunks.push(Buffer.from(chunk)), true), taken, `${kind}: ${name}`);
      const whole = [];
      if (taken > 0) render(bytes(h.slice(0, 2 * taken)), kind, (chunk) => whole.push(Buffer.from(chunk)));
      assert.equal(Buffer.concat(chunks).toString(), Buffer.concat(whole).toString(), `${kind}: ${name}`);
    }
    assert.throws(() => render(bytes('01ff'), kind, () => {}, true), { offset: 1, reason: 'unexpected break' }, kind);
  }
});
