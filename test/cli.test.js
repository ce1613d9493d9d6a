'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const cbor = require('..');

const BIN = path.join(__dirname, '..', 'bin', 'cbor-native.js');

// Runs the command in a child process; `input` goes to its standard input.
function run(args, input = Buffer.alloc(0)) {
  const result = spawnSync(process.execPath, [BIN, ...args], { input, maxBuffer: 1 << 30 });
  assert.equal(result.error, undefined);
  return { status: result.status, stdout: result.stdout.toString(), stderr: result.stderr.toString() };
}

function withFile(name, contents, fn) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cbor-cli-'));
  try {
    const file = path.join(dir, name);
    fs.writeFileSync(file, contents);
    return fn(file);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Two items: a map and a date (tag 1 around -0).
const INPUT = Buffer.from('a2616101616282f93c00fb3ff8000000000000c1fb8000000000000000', 'hex');
const JSON_LINES = '{"a":1,"b":[1,1.5]}\n"1970-01-01T00:00:00Z"\n';

test('each command renders a file, standard input and "-" alike', () => {
  const expected = [
    [['diag'], cbor.diagnose(INPUT, { notation: 'edn' })],
    [['diag', '--tinycbor'], cbor.diagnose(INPUT)],
    [['diag', '--pretty'], cbor.diagnose(INPUT, { notation: 'edn', pretty: true })],
    [['comment'], cbor.comment(INPUT)],
    [['json'], JSON_LINES],
  ];
  // diag writes the notation that reads back, with the widths preferred
  // serialization would not pick; --tinycbor the notation toText writes.
  assert.equal(expected[0][1], '{"a": 1, "b": [1.0, 1.5_3]}\n1(-0.0_3)\n');
  assert.equal(expected[1][1], '{"a": 1, "b": [1.f16, 1.5]}\n1(-0.)\n');
  withFile('in.cbor', INPUT, (file) => {
    for (const [[command, ...options], output] of expected) {
      for (const args of [[command, file], [command], [command, '-']]) {
        const fromStdin = args.length === 1 || args[1] === '-';
        assert.deepEqual(run([...args, ...options], fromStdin ? INPUT : undefined), { status: 0, stdout: output, stderr: '' }, args.join(' '));
      }
    }
  });
});

test('encode writes JSON text as the codec encodes it, raw bytes out', () => {
  const text = '{"id": 1, "ratio": 1.5, "list": [-3, 1e300, "\u00e9"], "none": null}';
  const bytes = Buffer.from(cbor.createCodec().encode(JSON.parse(text)));
  assert.equal(bytes.toString('hex').slice(0, 10), 'a462696401'); // integers as integers
  withFile('in.json', text, (file) => {
    for (const args of [['encode', file], ['encode'], ['encode', '-']]) {
      const result = spawnSync(process.execPath, [BIN, ...args], { input: args.length === 2 && args[1] !== '-' ? undefined : text });
      assert.equal(result.status, 0, args.join(' '));
      assert.deepEqual(result.stdout, bytes, args.join(' '));
      assert.equal(result.stderr.length, 0);
    }
  });
  const bad = run(['encode'], Buffer.from('{"a": 1,'));
  assert.equal(bad.status, 1);
  assert.equal(bad.stdout, '');
  assert.equal(bad.stderr, 'cbor-native: standard input: not JSON: line 1, column 9: expected a string key, found the end of the text\n');
});

test('a rendering of several chunks comes out whole', () => {
  // 200,000 items: 3.6 MB of comment, 400 kB of the notations.
  const input = Buffer.concat([Buffer.alloc(100_000), Buffer.alloc(100_000, 0x17)]);
  const commented = run(['comment'], input);
  assert.equal(commented.status, 0);
  assert.equal(commented.stdout, cbor.comment(input));
  const json = run(['json'], input);
  assert.equal(json.stdout, '0\n'.repeat(100_000) + '23\n'.repeat(100_000));
});

test('a refused input: the items before it, then one line on standard error with the offset', () => {
  const rows = [
    // name, command, input, what is written before, the line
    ['cut short', ['diag'], Buffer.from('8201', 'hex'), '', 'cbor-native: standard input: refused at byte 2: unexpected end of data'],
    ['a bad item after 2 MB of good ones', ['comment'], Buffer.concat([Buffer.alloc(2_000_000), Buffer.from('1c', 'hex')]),
      '00  # unsigned(0)\n'.repeat(2_000_000),
      'cbor-native: standard input: refused at byte 2000000: unexpected additional information 28'],
    ['text that is not UTF-8, in tinycbor\'s notation', ['diag', '--tinycbor'], Buffer.from('0062c3ff', 'hex'), '0\n',
      'cbor-native: standard input: refused at byte 1: text string is not valid UTF-8'],
    ['a map cut short after an item', ['json'], Buffer.from('00a101', 'hex'), '0\n',
      'cbor-native: standard input: refused at byte 3: unexpected end of data'],
    ['a stray break after two items', ['diag'], Buffer.from('0102ff', 'hex'), '1\n2\n',
      'cbor-native: standard input: refused at byte 2: unexpected break'],
    ['nested too deep, after an item', ['diag', '--pretty'], Buffer.from('00' + '81'.repeat(1024) + '00', 'hex'), '0\n',
      'cbor-native: standard input: refused at byte 1024: nested deeper than 1023 levels'],
    ['empty', ['json'], Buffer.alloc(0), '', 'cbor-native: standard input: refused at byte 0: unexpected end of data'],
    ['empty, for diag', ['diag'], Buffer.alloc(0), '', 'cbor-native: standard input: refused at byte 0: unexpected end of data'],
  ];
  for (const [name, args, input, before, line] of rows) {
    assert.deepEqual(run(args, input), { status: 1, stdout: before, stderr: line + '\n' }, name);
  }
  withFile('bad.cbor', Buffer.from('ff', 'hex'), (file) => {
    assert.deepEqual(run(['diag', file]), { status: 1, stdout: '', stderr: `cbor-native: ${file}: refused at byte 0: unexpected break\n` });
  });
  const missing = run(['diag', path.join(os.tmpdir(), 'no-such-cbor-native-input.cbor')]);
  assert.equal(missing.status, 1);
  assert.match(missing.stderr, /^cbor-native: .*no-such-cbor-native-input\.cbor: ENOENT: no such file or directory.*\n$/);
});

test('usage: --help, no command, an unknown one', () => {
  const help = run(['--help']);
  assert.equal(help.status, 0);
  assert.equal(help.stderr, '');
  for (const command of ['diag', 'comment', 'json']) assert.match(help.stdout, new RegExp(`^  ${command} \\[file\\]`, 'm'));
  assert.match(help.stdout, /^  encode \[file\]/m);
  assert.match(help.stdout, /^Usage: cbor-native <command> \[options\] \[file\]/);
  for (const option of ['--hex', '--hex=HEX', '--pretty', '--tinycbor', '--edn', '--deterministic', '--version', '--help']) assert.match(help.stdout, new RegExp(`^  ${option} `, 'm'));

  assert.deepEqual(run([]), { status: 2, stdout: '', stderr: help.stdout });
  const unknown = run(['dump']);
  assert.deepEqual(unknown, { status: 2, stdout: '', stderr: "cbor-native: unknown command 'dump' (see cbor-native --help)\n" });
  assert.deepEqual(run(['diag', 'a', 'b']), { status: 2, stdout: '', stderr: 'cbor-native: usage: cbor-native diag [--hex] [--pretty] [--tinycbor] [file]\n' });
});

test('exit statuses: 0 done, 1 refused input, 2 a wrong command line', () => {
  const rows = [
    // name, arguments, standard input, status, standard error
    ['done', ['diag', '--hex'], '01', 0, ''],
    ['options before the command', ['--hex', '--pretty', 'json'], 'a0', 0, ''],
    ['refused CBOR', ['diag'], '\x1c', 1, 'cbor-native: standard input: refused at byte 0: unexpected additional information 28\n'],
    ['refused hex', ['json', '--hex'], 'x', 1, "cbor-native: standard input: not hex: 'x' at byte 0\n"],
    ['an option no command has', ['diag', '--color'], '', 2, "cbor-native: unknown option '--color' (see cbor-native --help)\n"],
    ['an option of another command', ['comment', '--pretty'], '', 2, 'cbor-native: usage: cbor-native comment [--hex] [file]\n'],
    ['an option without a command', ['--hex'], '', 2, null],
    ['a second file', ['json', 'a', 'b'], '', 2, 'cbor-native: usage: cbor-native json [--hex] [--pretty] [file]\n'],
  ];
  for (const [name, args, input, status, stderr] of rows) {
    const result = run(args, Buffer.from(input));
    assert.equal(result.status, status, name);
    if (stderr !== null) assert.equal(result.stderr, stderr, name);
    if (status !== 0) assert.equal(result.stdout, '', name);
  }
});

test('--hex: whitespace, line breaks and 0x between bytes; anything else refused where it stands', () => {
  const rows = [
    // name, hex text, the bytes, or the refusal
    ['plain', 'a10102', 'a10102'],
    ['upper case', 'A1EF00', 'a1ef00'],
    ['spaces, tabs and line breaks between bytes', ' a1\t01\r\n02 \n\v\f', 'a10102'],
    ['0x before the text and before any byte', '0xa1 0x01 0X02', 'a10102'],
    ['0x between bytes without a space', 'a10x010x02', 'a10102'],
    ['a character that is not hex', 'a1 0g', "not hex: 'g' at byte 4"],
    ['a byte that is not ASCII', 'a1\u00e9', 'not hex: byte 0xc3 at byte 2'],
    ['a space inside a byte', 'a1 0 1', 'not hex: a space at byte 4, between the two digits of a byte'],
    ['a line break inside a byte', 'a\n1', 'not hex: a line break at byte 1, between the two digits of a byte'],
    ['0x inside a byte', 'a0x1', "not hex: 'x' at byte 2"],
    ['an odd number of digits', 'a1010', 'not hex: an odd number of digits, the last at byte 4'],
    ['an odd number of digits, then whitespace', 'a1 0\n', 'not hex: an odd number of digits, the last at byte 3'],
  ];
  for (const [name, text, expected] of rows) {
    const result = run(['comment', '--hex'], Buffer.from(text));
    if (/^[0-9a-f]+$/.test(expected)) {
      assert.deepEqual(result, { status: 0, stdout: cbor.comment(Buffer.from(expected, 'hex')), stderr: '' }, name);
    } else {
      assert.deepEqual(result, { status: 1, stdout: '', stderr: `cbor-native: standard input: ${expected}\n` }, name);
    }
  }
  // Every reader, from a file too; hex of no bytes is an empty input.
  withFile('in.hex', '82 01 02\n', (file) => {
    assert.deepEqual(run(['diag', '--hex', file]), { status: 0, stdout: '[1, 2]\n', stderr: '' });
    assert.deepEqual(run(['json', file, '--hex']), { status: 0, stdout: '[1,2]\n', stderr: '' });
  });
  assert.deepEqual(run(['json', '--hex'], Buffer.from(' 0x \n')), {
    status: 1, stdout: '', stderr: 'cbor-native: standard input: refused at byte 0: unexpected end of data\n',
  });
});

test('encode --hex writes hex text and a newline; json --pretty indents', () => {
  const text = '{"id": 1, "list": [1.5, "\u00e9"]}';
  const hex = Buffer.from(cbor.createCodec().encode(JSON.parse(text))).toString('hex');
  assert.deepEqual(run(['encode', '--hex'], Buffer.from(text)), { status: 0, stdout: hex + '\n', stderr: '' });
  // Longer than one slice of the output.
  const long = JSON.stringify(Array.from({ length: 300_000 }, (_, i) => i));
  const bytes = Buffer.from(cbor.createCodec().encode(JSON.parse(long)));
  assert.ok(bytes.length > 1 << 20);
  assert.equal(run(['encode', '--hex'], Buffer.from(long)).stdout, bytes.toString('hex') + '\n');
  const pretty = run(['json', '--pretty', '--hex'], Buffer.from(hex));
  assert.deepEqual(pretty, { status: 0, stdout: JSON.stringify(JSON.parse(text), null, 2) + '\n', stderr: '' });
});

const APPENDIX_A = require('./fixtures/appendix_a.json')
  .map(({ hex }) => hex)
  .filter((hex) => hex !== 'f818'); // not well-formed since RFC 8949
const rawRun = (args, input) => spawnSync(process.execPath, [BIN, ...args], { input, maxBuffer: 1 << 30 });

test('diag | encode --edn gives back the bytes, plain and --pretty, for Appendix A and items of every width', () => {
  const input = Buffer.from(
    APPENDIX_A.join('') + '1817' + '1b0000000000000000' + 'fa3fc00000' + 'fb7ff8000000000001' + '62c328' + '5fff' + 'd8184100',
    'hex',
  );
  for (const options of [[], ['--pretty']]) {
    const diag = rawRun(['diag', ...options], input);
    assert.equal(diag.status, 0, options.join(' '));
    assert.equal(diag.stdout.toString(), cbor.diagnose(input, { notation: 'edn', pretty: options.length > 0 }));
    const encoded = rawRun(['encode', '--edn'], diag.stdout);
    assert.deepEqual({ status: encoded.status, stderr: encoded.stderr.toString() }, { status: 0, stderr: '' });
    assert.equal(encoded.stdout.toString('hex'), input.toString('hex'), options.join(' '));
  }
});

test('encode --edn reads what people write: integer keys, byte strings, tags, comments, several items', () => {
  const rows = [
    // the text, the hex, what it probes
    ["{1: 2, -1: 1, -2: h'2a', -3: h'2b'} / a COSE key /", 'a40102200121412a22412b', 'integer keys and byte strings'],
    ["18([<<{1: -7}>>, {}, h'01', h'02'])", 'd2844 3a10126a041014102'.replace(/ /g, ''), 'a tag around embedded CBOR'],
    ['1 2\n[3]  # three items\n', '01028103', 'a sequence'],
    ['18446744073709551616', 'c249010000000000000000', 'a bignum'],
    ['', '', 'no items'],
  ];
  for (const [text, hex, name] of rows) {
    const result = rawRun(['encode', '--edn'], Buffer.from(text));
    assert.equal(result.status, 0, name);
    assert.equal(result.stdout.toString('hex'), hex, name);
    assert.equal(result.stdout.toString('hex'), Buffer.from(cbor.parseDiagnostic(text)).toString('hex'), name);
  }
  assert.deepEqual(run(['encode', '--edn', '--hex'], Buffer.from('[1, h\'ff\']')), { status: 0, stdout: '820141ff\n', stderr: '' });
  // A text that is not diagnostic notation: the line, the column, what was
  // expected; nothing on standard output.
  assert.deepEqual(run(['encode', '--edn'], Buffer.from('[1,\n 2,,]')), {
    status: 1,
    stdout: '',
    stderr: "cbor-native: standard input: not diagnostic notation: line 2, column 4: expected an item or ']', found ','\n",
  });
  assert.deepEqual(run(['encode', '--edn'], Buffer.from('"\xff"', 'latin1')), {
    status: 1,
    stdout: '',
    stderr: 'cbor-native: standard input: not diagnostic notation: line 1, column 2: expected UTF-8 text in the string, found byte 0xFF, which is not UTF-8\n',
  });
});

test('encode reads a sequence of JSON texts, as the codec encodes each, and integers beyond 2^53 exactly', () => {
  // Each as JSON.parse and the codec's encode make it: the same bytes as
  // before the sequences.
  const texts = [
    '1', '1.0', '1e2', '-0', '0.1', '1.5', '1e300', '1e400', '-1e-400', '9007199254740991', '"\\ud800x"', '"a\\u00e9\\n"',
    '{"b": 1, "10": 2, "9": 3}', '{"a": 1, "b": 2, "a": 3}', '{"__proto__": 1}', '[true, false, null, [], {}]',
  ];
  const codec = cbor.createCodec();
  const each = texts.map((t) => Buffer.from(codec.encode(JSON.parse(t))));
  for (const [i, text] of texts.entries()) {
    assert.equal(rawRun(['encode'], Buffer.from(text)).stdout.toString('hex'), each[i].toString('hex'), text);
  }
  const all = Buffer.concat(each).toString('hex');
  for (const [joined, name] of [[texts.join('\n'), 'one per line'], [texts.join(' '), 'on one line'], [texts.map((t) => `[${t}]`).join(''), 'run together']]) {
    const expected = name === 'run together' ? each.map((b) => '81' + b.toString('hex')).join('') : all;
    assert.equal(rawRun(['encode'], Buffer.from(joined)).stdout.toString('hex'), expected, name);
  }
  // Integers the codec would make floats of are exact.
  const exact = [
    ['{"0": 18446744073709551615}', 'a161301bffffffffffffffff', '2^64 - 1, which json printed'],
    ['9007199254740993', '1b0020000000000001', '2^53 + 1'],
    ['-18446744073709551617', 'c349010000000000000000', 'a negative bignum'],
  ];
  for (const [text, hex, name] of exact) assert.equal(rawRun(['encode'], Buffer.from(text)).stdout.toString('hex'), hex, name);
});

test('json | encode gives back the bytes of a sequence JSON holds exactly', () => {
  const codec = cbor.createCodec();
  const items = [{ a: 1, b: [1.5, 'x'] }, 'text', 0.1, -3, [null, true]].map((v) => Buffer.from(codec.encode(v)));
  const input = Buffer.concat([...items, Buffer.from('1bffffffffffffffff' + 'c249010000000000000000', 'hex')]);
  for (const options of [[], ['--pretty']]) {
    const json = rawRun(['json', ...options], input);
    assert.equal(json.status, 0);
    const encoded = rawRun(['encode'], json.stdout);
    assert.equal(encoded.status, 0, encoded.stderr.toString());
    assert.equal(encoded.stdout.toString('hex'), input.toString('hex'), options.join(' '));
  }
});

test('encode --deterministic: sorted keys, the shortest heads and floats, definite lengths; a repeated key refused', () => {
  const rows = [
    ['--edn', '{_ "a": (_ h\'01\', h\'02\'), 10: 1_3, 2: 1.5_3}', 'a3 02 f93e00 0a 01 6161 420102', 'keys in bytewise order'],
    ['--edn', '[_ NaN_3, 2(h\'0001\')]', '82 f97e00 01', 'NaN in a half, a bignum as its integer'],
    [null, '{"b": 1, "a": 2}', 'a2 6161 02 6162 01', 'JSON too'],
  ];
  for (const [option, text, hex, name] of rows) {
    const result = rawRun(['encode', ...(option ? [option] : []), '--deterministic'], Buffer.from(text));
    assert.equal(result.status, 0, name);
    assert.equal(result.stdout.toString('hex'), hex.replace(/ /g, ''), name);
  }
  assert.deepEqual(run(['encode', '--edn', '--deterministic'], Buffer.from('{1: 1, 1: 2}')), {
    status: 1,
    stdout: '',
    stderr: 'cbor-native: standard input: No deterministic encoding at byte 3 of the encoding: a map has this key twice, which no deterministic encoding holds\n',
  });
  // Without the option the encoding is as written.
  assert.equal(rawRun(['encode', '--edn'], Buffer.from('{2: 0, 1: 0}')).stdout.toString('hex'), 'a202000100');
});

test("--hex skips # comments, so comment's output reads back; --hex=HEX gives the input on the command line", () => {
  const input = Buffer.from('a2616101616282f93c00fb3ff8000000000000' + '6323233f' + 'c1fb8000000000000000', 'hex');
  const commented = run(['comment'], input);
  assert.match(commented.stdout, /# /);
  for (const command of ['diag', 'comment', 'json']) {
    assert.deepEqual(run([command, '--hex'], Buffer.from(commented.stdout)), run([command], input), `comment | ${command} --hex`);
  }
  const rows = [
    // hex text, the bytes or the refusal, boundary
    ['a1 # a map\n01 # one\n02', 'a10102', 'comments to the end of each line'],
    ['a1#no space\n0102', 'a10102', 'a comment right after a byte'],
    ['# only a comment\n00', '00', 'a comment first'],
    ['00 # a comment with no line break after it', '00', 'a comment at the end'],
    ['a1 0# x\n1', 'not hex: an odd number of digits, the last at byte 3', 'a comment between the digits of a byte'],
  ];
  for (const [text, expected, name] of rows) {
    const result = run(['comment', '--hex'], Buffer.from(text));
    if (/^[0-9a-f]+$/.test(expected)) {
      assert.deepEqual(result, { status: 0, stdout: cbor.comment(Buffer.from(expected, 'hex')), stderr: '' }, name);
    } else {
      assert.deepEqual(result, { status: 1, stdout: '', stderr: `cbor-native: standard input: ${expected}\n` }, name);
    }
  }
  assert.deepEqual(run(['diag', '--hex=a201020304']), { status: 0, stdout: '{1: 2, 3: 4}\n', stderr: '' });
  assert.deepEqual(run(['json', '--hex=0x82 01 02']), { status: 0, stdout: '[1,2]\n', stderr: '' });
  assert.deepEqual(run(['comment', '--hex=1']), {
    status: 1, stdout: '', stderr: 'cbor-native: the command line: not hex: an odd number of digits, the last at byte 0\n',
  });
  // The input is the command line's, so no file or standard input besides;
  // encode writes hex with --hex and reads none.
  assert.equal(run(['diag', '--hex=00', 'file.cbor']).status, 2);
  assert.equal(run(['encode', '--hex=00']).status, 2);
});

test('--version prints the package version', () => {
  const { version } = require('../package.json');
  assert.deepEqual(run(['--version']), { status: 0, stdout: `cbor-native ${version}\n`, stderr: '' });
  assert.deepEqual(run(['diag', '--version']), { status: 0, stdout: `cbor-native ${version}\n`, stderr: '' });
});

test('from a pipe, each item is written as soon as it has come, before the input ends', async () => {
  const { spawn } = require('node:child_process');
  for (const [command, first, second] of [['diag', '1\n', '[2, 3]\n'], ['json', '1\n', '[2,3]\n'], ['comment', '01  # unsigned(1)\n', '82  # array(2)\n']]) {
    const child = spawn(process.execPath, [BIN, command], { stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    let ended = false;
    child.stderr.on('data', (d) => (stderr += d));
    const firstOut = new Promise((resolve) => child.stdout.on('data', (d) => {
      stdout += d;
      if (stdout.length >= first.length) resolve();
    }));
    child.stdin.write(Buffer.from('01', 'hex'));
    // The input stays open until the first item's rendering has come out
    // (or, should it never come on its own, a minute later, which fails).
    const guard = setTimeout(() => {
      ended = true;
      child.stdin.end();
    }, 60_000);
    await firstOut;
    clearTimeout(guard);
    assert.equal(ended, false, `${command}: nothing came before the input ended`);
    assert.equal(stdout, first, command);
    // Then an item in two pieces, and one cut short at the end.
    child.stdin.write(Buffer.from('8202', 'hex'));
    child.stdin.end(Buffer.from('0318', 'hex'));
    const status = await new Promise((resolve) => child.on('close', resolve));
    assert.equal(status, 1, command);
    assert.equal(stdout.slice(first.length, first.length + second.length), second, command);
    assert.equal(stderr, 'cbor-native: standard input: refused at byte 5: unexpected end of data\n', command);
  }
});
