'use strict';
// Runs the README's JavaScript examples and checks what they show.
//
// In a ```js block, whole-line comments right after a statement show its
// result, as the REPL would print it (util.inspect: strings quoted, objects as
// `{ a: [ 1, 'x' ] }`); several such lines are one multi-line result. Text
// after two spaces and a parenthesis, `'a161316161'  (keys are always text)`,
// is a remark. Two other forms:
//   // TypeError: Invalid ArrayBuffer passed in     the statement throws this
//   // ./CBORtoTEXT.txt gains the line: 1(1)        it appends this line there
// Each block runs on its own, in order, with the package's exports already in
// scope (as after `const { encode, ... } = require('cbor-native')`), and
// Node's own globals the examples use (Buffer, URL); a block
// that shows no result is not run, unless a plain ``` block follows it: that
// one shows what it writes with process.stdout.write. `<!-- not checked -->`
// on the line before a block skips it. A statement that gives a promise shows
// what the promise resolves to.
//
// In the table of the command's JSON, each `hex` → `json` example is what
// `cbor-native json` writes for that item.
//
// A plain ``` block whose first line starts with "$ " is a shell session:
// each such line runs with bash, the package's `cbor-native` command on the
// PATH, and the lines after it show what it writes to standard output and
// standard error, one after the other.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const vm = require('node:vm');
const { inspect, types } = require('node:util');
const { createRequire } = require('node:module');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const README = path.join(root, 'README.md');
const requireHere = createRequire(README);
const cbor = requireHere('cbor-native');

// Each block as { line, chunks: [{ line, code, expected, expectedLine }] },
// lines counted from 1; the last chunk may have no expected result. A block
// that shows none but is followed by the text it prints has `printed`; a
// shell session is { line, session: [{ line, command, output }] }.
function blocks(text) {
  const lines = text.split('\n');
  const found = [];
  let last = null; // the js block just before, when it showed no result
  for (let i = 0; i < lines.length; i++) {
    const open = lines[i].match(/^```(\w*)\s*$/);
    if (!open) {
      if (lines[i].trim() !== '') last = null;
      continue;
    }
    const start = i;
    let end = i + 1;
    while (end < lines.length && !/^```\s*$/.test(lines[end])) end++;
    i = end;
    let before = start - 1;
    while (before >= 0 && lines[before].trim() === '') before--;
    const skipped = before >= 0 && lines[before].trim() === '<!-- not checked -->';
    const body = lines.slice(start + 1, end);
    const previous = last;
    last = null;
    if (open[1] === '' && !skipped && body.length > 0 && body[0].startsWith('$ ')) {
      const session = [];
      body.forEach((line, n) => {
        if (line.startsWith('$ ')) session.push({ line: start + 2 + n, command: line.slice(2), output: [] });
        else session.at(-1).output.push(line);
      });
      found.push({ line: start + 1, session });
      continue;
    }
    if (open[1] === '' && previous !== null && end === start + 1 + body.length) {
      if (before === previous.end) {
        previous.block.printed = body.map((line) => line + '\n').join('');
        found.push(previous.block);
      }
      continue;
    }
    if (!['js', 'javascript'].includes(open[1])) continue;
    if (skipped) continue;

    const chunks = [];
    let chunk = { line: start + 2, code: [], expected: null, expectedLine: 0 };
    for (let n = start + 1; n < end; n++) {
      const comment = lines[n].match(/^\s*\/\/ ?(.*)$/);
      if (comment && chunk.code.some((l) => l.trim() !== '')) {
        chunk.expected = [comment[1]];
        chunk.expectedLine = n + 1;
        while (n + 1 < end && /^\s*\/\//.test(lines[n + 1])) {
          chunk.expected.push(lines[++n].match(/^\s*\/\/ ?(.*)$/)[1]);
        }
        chunks.push(chunk);
        chunk = { line: n + 2, code: [], expected: null, expectedLine: 0 };
      } else {
        chunk.code.push(lines[n]);
      }
    }
    if (chunk.code.some((l) => l.trim() !== '')) chunks.push(chunk);
    if (chunks.some((c) => c.expected)) found.push({ line: start + 1, chunks });
    else last = { end, block: { line: start + 1, chunks } };
  }
  return found;
}

// `cbor-native` on the PATH of the sessions: the checkout's command.
function commandPath(dir) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  const shim = path.join(bin, 'cbor-native');
  fs.writeFileSync(shim, `#!/bin/sh\nexec '${process.execPath}' '${path.join(root, 'bin', 'cbor-native.js')}' "$@"\n`);
  fs.chmodSync(shim, 0o755);
  return `${bin}${path.delimiter}${process.env.PATH}`;
}

function expectation(lines) {
  const last = lines.length - 1;
  const shown = [...lines.slice(0, last), lines[last].replace(/\s{2,}\(.*\)$/, '')].join('\n');
  const file = shown.match(/^(\.\/\S+) gains the line: (.*)$/);
  if (file) return { file: file[1], line: file[2] };
  const error = shown.match(/^((?:[A-Z]\w*)?Error): (.*)$/);
  if (error) return { error: shown };
  return { value: shown };
}

function read(file) {
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
}

// Runs a chunk as a script of its own; what the last statement gave comes back.
function run(chunk, context) {
  const script = new vm.Script(chunk.code.join('\n'), { filename: README, lineOffset: chunk.line - 1 });
  return script.runInContext(context);
}

async function check(chunk, context) {
  const statement = chunk.code.filter((l) => l.trim() !== '').at(-1).trim();
  const where = `README.md:${chunk.expectedLine}: \`${statement}\``;
  const want = expectation(chunk.expected);
  const before = want.file && read(want.file);
  let value;
  let thrown = null;
  try {
    value = run(chunk, context);
    if (types.isPromise(value)) value = await value;
  } catch (err) {
    thrown = err;
  }
  if (want.error) {
    assert.ok(thrown, `${where} returned ${inspect(value)}; the README shows it throwing ${want.error}`);
    assert.equal(String(thrown), want.error, `${where} threw ${thrown}; the README shows ${want.error}`);
    return;
  }
  if (thrown) throw new Error(`${where} threw ${thrown}; the README shows ${want.value || want.line}`);
  if (want.file) {
    const added = read(want.file).slice(before.length);
    const shown = `${want.line}\n`;
    assert.equal(
      added,
      shown,
      `${where} appended ${inspect(added)} to ${want.file}; the README shows ${inspect(shown)}`,
    );
    return;
  }
  const got = inspect(value);
  assert.equal(got, want.value, `${where} gives\n${got}\nthe README shows\n${want.value}`);
}

const found = blocks(fs.readFileSync(README, 'utf8'));

test('the README has examples that show results', () => {
  assert.ok(found.length > 0, 'no ```js block with a result comment found in README.md');
});

// The dump files land in a folder of their own.
const previous = process.cwd();
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cbor-readme-'));
test.before(() => process.chdir(dir));
test.after(() => {
  process.chdir(previous);
  fs.rmSync(dir, { recursive: true, force: true });
});

// The `hex` → `json` examples in the rows of the table after "### JSON".
function jsonExamples(text) {
  const lines = text.split('\n');
  const at = lines.indexOf('### JSON');
  assert.ok(at >= 0, 'README.md has a "### JSON" section');
  let i = at;
  while (!lines[i].startsWith('|')) i++;
  const examples = [];
  for (; lines[i].startsWith('|'); i++) {
    for (const [, hex, json] of lines[i].matchAll(/`([0-9a-f]+)` → `([^`]+)`/g)) examples.push({ line: i + 1, hex, json });
  }
  return examples;
}

test("the README's JSON table: each example is what the command writes", () => {
  const render = cbor[Symbol.for('cbor-native.render')];
  const examples = jsonExamples(fs.readFileSync(README, 'utf8'));
  assert.ok(examples.length > 20);
  for (const { line, hex, json } of examples) {
    const chunks = [];
    render(Buffer.from(hex, 'hex'), 'json', (chunk) => chunks.push(Buffer.from(chunk)));
    assert.equal(Buffer.concat(chunks).toString(), json + '\n', `README.md:${line}: ${hex}`);
  }
});

for (const block of found) {
  test(`README.md:${block.line} runs as shown`, async () => {
    if (block.session) {
      const PATH = commandPath(fs.mkdtempSync(path.join(dir, 'session-')));
      for (const { line, command, output } of block.session) {
        // stdin from /dev/null: on a socket (what spawnSync gives by default)
        // bash would read the user's ~/.bashrc, whose commands are not ours.
        const result = spawnSync('bash', ['-c', `${command} 2>&1`], {
          env: { ...process.env, PATH },
          encoding: 'utf8',
          stdio: ['ignore', 'pipe', 'pipe'],
        });
        const shown = output.map((l) => l + '\n').join('');
        assert.equal(result.stdout, shown, `README.md:${line}: \`${command}\` writes\n${result.stdout}the README shows\n${shown}`);
      }
      return;
    }
    let printed = '';
    const stdout = { write: (text) => { printed += text; return true; } };
    const context = vm.createContext({ require: requireHere, Buffer, URL, console, process: { stdout }, ...cbor });
    for (const chunk of block.chunks) {
      if (chunk.expected) await check(chunk, context);
      else run(chunk, context);
    }
    if (block.printed !== undefined) {
      assert.equal(printed, block.printed, `README.md:${block.line} prints\n${printed}the README shows\n${block.printed}`);
    }
  });
}
