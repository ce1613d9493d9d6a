'use strict';
// The JavaScript the add-on compiles (src/js/*.js), which binding.gyp's
// embed_js action writes into a header with scripts/embed-js.js. The project
// has no linter, so each script is parsed here as the engine will compile it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { compiled, constantName } = require('../scripts/embed-js');
const cbor = require('..');

const root = path.join(__dirname, '..');
const jsDir = path.join(root, 'src', 'js');

// What each script gives when it runs: what the C++ that compiles it checks.
const SCRIPTS = [
  { file: 'decode_bytes.js', gives: 'function' },
  { file: 'decode_fill.js', gives: 'function' },
  { file: 'decode_map.js', gives: 'function' },
  { file: 'decode_numbers.js', gives: 'function' },
  { file: 'decode_shape.js', gives: 'function' },
  { file: 'encode_builtins.js', gives: 'array' },
  { file: 'encode_walker.js', gives: 'function' },
  { file: 'stack_probe.js', gives: 'function' },
];

test('binding.gyp embeds every script of src/js, and the table above names them all', () => {
  // binding.gyp is JSON with comments.
  const gyp = fs.readFileSync(path.join(root, 'binding.gyp'), 'utf8').replace(/^\s*#.*$/gm, '');
  const listed = JSON.parse(gyp).variables.js_sources.map((f) => path.basename(f));
  const present = fs.readdirSync(jsDir).filter((f) => f.endsWith('.js'));
  assert.deepEqual([...listed].sort(), [...present].sort());
  assert.deepEqual(SCRIPTS.map((s) => s.file).sort(), [...present].sort());
  assert.equal(new Set(present.map(constantName)).size, present.length, 'two scripts would share a constant');
});

test('each script parses and gives what its compiler expects', () => {
  for (const { file, gives } of SCRIPTS) {
    const source = fs.readFileSync(path.join(jsDir, file), 'utf8');
    const { text, line } = compiled(source);
    // A syntax error names the file's own line.
    const script = new vm.Script(text, { filename: file, lineOffset: line });
    const value = script.runInNewContext({});
    const kind = Array.isArray(value) ? 'array' : typeof value;
    assert.equal(kind, gives, file);
  }
});

test('the compiled text is the file after its leading comment, on the lines the file has it', () => {
  for (const { file } of SCRIPTS) {
    const source = fs.readFileSync(path.join(jsDir, file), 'utf8');
    const { text, line } = compiled(source);
    const lines = source.split('\n');
    assert.ok(line > 0 && lines.slice(0, line).every((l) => l === '' || l.startsWith('//')), file);
    assert.notEqual(lines[line], '', file);
    assert.equal(source, `${lines.slice(0, line).join('\n')}\n${text}\n`, file);
  }
  // A script with no comment is compiled whole, from its first line.
  assert.deepEqual(compiled('(function () {})\n'), { text: '(function () {})', line: 0 });
});

test("a stack trace through encode's walker names the walker's file and the line of the call", () => {
  let stack;
  try {
    cbor.encode({
      get x() {
        throw new Error('from a getter');
      },
    });
  } catch (error) {
    stack = error.stack;
  }
  const frame = stack.match(/\(cbor-native\/src\/js\/encode_walker\.js:(\d+):\d+\)/);
  assert.ok(frame, stack);
  // The frame is the walker's read of the property, on that line of the file.
  const lines = fs.readFileSync(path.join(jsDir, 'encode_walker.js'), 'utf8').split('\n');
  assert.match(lines[Number(frame[1]) - 1], /\bo\[name\]/);
});
