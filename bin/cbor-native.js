#!/usr/bin/env node
'use strict';
// cbor-native <command> [file]: looks at CBOR from the shell. Reads the file,
// or standard input when it is `-` or missing, and writes to standard output.

const fs = require('node:fs');

// An add-on that does not load (not built, built for another Node, a binary
// this system cannot run) is one line with what to do, not a stack trace.
let cbor;
try {
  cbor = require('..');
} catch (err) {
  const line = String(err && err.message).split('\n')[0];
  process.stderr.write(`${line.startsWith('cbor-native: ') ? line : `cbor-native: ${line}`}\n`);
  process.exit(1);
}

const render = cbor[Symbol.for('cbor-native.render')];
const encodeText = cbor[Symbol.for('cbor-native.encodeText')];

// Renders through the add-on in chunks: a rendering can be longer than the
// longest string (a comment of 100 MB of small items is several GB). Each
// item is checked and written in turn, so on damaged input the good items
// before it are out when the refusal comes.
const KINDS = {
  diag: (options) => (options.tinycbor ? 'diag' : options.pretty ? 'pretty-edn' : 'edn'),
  comment: () => 'comment',
  json: (options) => (options.pretty ? 'pretty-json' : 'json'),
};
const rendered = (name) => (input, options) => render(input, KINDS[name](options), (chunk) => writeAll(1, chunk));

// JSON texts (or with --edn diagnostic notation) to CBOR, through the
// add-on's parser: each text an item of the sequence written.
function encode(input, options) {
  const bytes = encodeText(input, options.edn ? 'edn' : 'json', options.deterministic === true);
  if (!options.hex) {
    writeAll(1, bytes);
    return;
  }
  // In slices: the hex of a large encoding may be longer than a string can be.
  for (let i = 0; i < bytes.length; i += 1 << 20) {
    const slice = Buffer.from(bytes.buffer, bytes.byteOffset + i, Math.min(1 << 20, bytes.length - i));
    writeAll(1, Buffer.from(slice.toString('hex'), 'latin1'));
  }
  writeAll(1, Buffer.from('\n'));
}

// name -> [arguments, summary, run(input bytes, options), options it takes]
const COMMANDS = {
  diag: ['[file]', 'diagnostic notation (RFC 8949 section 8), one line per item', rendered('diag'),
    ['hex', 'pretty', 'tinycbor']],
  comment: ['[file]', 'annotated hex: one line per head, every byte once', rendered('comment'), ['hex']],
  json: ['[file]', 'JSON (RFC 8949 section 6.1), one line per item', rendered('json'), ['hex', 'pretty']],
  encode: ['[file]', 'JSON texts, or diagnostic notation, to CBOR', encode, ['hex', 'edn', 'deterministic']],
};

function usage() {
  const rows = Object.entries(COMMANDS).map(
    ([name, [args, summary]]) => `  ${`${name} ${args}`.padEnd(20)}${summary}`,
  );
  return [
    'Usage: cbor-native <command> [options] [file]',
    '',
    'Reads the file, or standard input when it is - or missing, and writes to',
    'standard output:',
    ...rows,
    '',
    'Options:',
    '  --hex               diag, comment, json: the input is hex text, with',
    '                      whitespace, 0x and # comments allowed between bytes;',
    '                      encode: writes hex text and a newline',
    '  --hex=HEX           diag, comment, json: the input is HEX itself',
    '  --pretty            diag, json: indented two spaces a level',
    '  --tinycbor          diag: the notation toText writes',
    '  --edn               encode: the input is diagnostic notation',
    '  --deterministic     encode: RFC 8949\'s core deterministic encoding',
    '  --version           the version',
    '  --help              this text',
    '',
  ].join('\n');
}

// Hex digit values; -2 for ASCII whitespace, -1 for anything else.
const HEX = new Int8Array(256).fill(-1);
for (const c of ' \t\n\v\f\r') HEX[c.charCodeAt(0)] = -2;
for (let i = 0; i < 16; i++) {
  HEX[i.toString(16).charCodeAt(0)] = i;
  HEX[i.toString(16).toUpperCase().charCodeAt(0)] = i;
}

class HexError extends Error {}

function character(c) {
  const names = { 0x20: 'a space', 0x09: 'a tab', 0x0a: 'a line break', 0x0d: 'a carriage return' };
  if (names[c]) return names[c];
  return c > 0x20 && c < 0x7f ? `'${String.fromCharCode(c)}'` : `byte 0x${c.toString(16).padStart(2, '0')}`;
}

// Hex text to bytes, written over the text itself (each byte takes two
// characters at least). Whitespace and "0x" may stand between byte pairs,
// and "#" starts a comment to the end of its line, as comment writes them.
function fromHex(text) {
  let n = 0;
  for (let i = 0; i < text.length;) {
    const high = HEX[text[i]];
    if (high === -2) {
      i++;
    } else if (text[i] === 0x23) {
      while (i < text.length && text[i] !== 0x0a) i++;
    } else if (text[i] === 0x30 && (text[i + 1] === 0x78 || text[i + 1] === 0x58)) {
      i += 2;
    } else if (high === -1) {
      throw new HexError(`not hex: ${character(text[i])} at byte ${i}`);
    } else {
      const low = HEX[text[i + 1]];
      let next = i + 1;
      while (HEX[text[next]] === -2) next++;
      if (next === text.length || text[next] === 0x23) {
        throw new HexError(`not hex: an odd number of digits, the last at byte ${i}`);
      }
      if (low < 0) {
        const what = low === -2 ? ', between the two digits of a byte' : '';
        throw new HexError(`not hex: ${character(text[i + 1])} at byte ${i + 1}${what}`);
      }
      text[n++] = (high << 4) | low;
      i += 2;
    }
  }
  return text.subarray(0, n);
}

// Waits a little when a non-blocking descriptor is not ready.
const pause = () => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 10);

function writeAll(fd, bytes) {
  for (let done = 0; done < bytes.length;) {
    try {
      done += fs.writeSync(fd, bytes, done);
    } catch (err) {
      if (err.code !== 'EAGAIN') throw err;
      pause();
    }
  }
}

function readSome(fd, buffer, offset) {
  for (;;) {
    try {
      return fs.readSync(fd, buffer, offset, buffer.length - offset, null);
    } catch (err) {
      if (err.code === 'EOF') return 0;
      if (err.code !== 'EAGAIN') throw err;
      pause();
    }
  }
}

// All of standard input, in one buffer that grows in place: memory of about
// the input, where gathering chunks and joining them would need twice that.
function readStdin() {
  if (fs.fstatSync(0).isFile()) return fs.readFileSync(0);
  const store = new ArrayBuffer(0, { maxByteLength: 2 ** 32 });
  const bytes = new Uint8Array(store);
  let size = 0;
  for (;;) {
    if (size === store.byteLength) {
      if (size === store.maxByteLength) return readRest(Buffer.from(store, 0, size));
      store.resize(Math.min(store.maxByteLength, Math.max(1 << 16, size * 2)));
    }
    const n = readSome(0, bytes, size);
    if (n === 0) return new Uint8Array(store, 0, size);
    size += n;
  }
}

// A rendering of standard input from a pipe, item by item as the items
// come: each read's complete items are written before the next read, so
// `tail -f log.cbor | cbor-native diag` shows them as they arrive. The
// items not yet whole are tried again once the bytes waiting have doubled,
// so that a long item coming in many reads is checked a few times, not at
// each. At the end the rest is rendered whole, refused if cut short; a
// refusal's offset counts from the start of the input.
function renderStream(kind) {
  const write = (chunk) => writeAll(1, chunk);
  let store = Buffer.allocUnsafe(1 << 16);
  let start = 0; // the first byte not yet written
  let end = 0;
  let base = 0; // the input's bytes before store[0]
  let tried = 0; // how many bytes waited at the last try
  for (;;) {
    if (end === store.length) {
      const waiting = end - start;
      const grown = Buffer.allocUnsafe(waiting * 2 > store.length ? store.length * 2 : store.length);
      store.copy(grown, 0, start, end);
      base += start;
      store = grown;
      start = 0;
      end = waiting;
    }
    const n = readSome(0, store, end);
    if (n === 0) break;
    end += n;
    if (end - start < 2 * tried) continue;
    start += renderAt(store.subarray(start, end), kind, write, true, base + start);
    tried = end - start;
  }
  // Nothing at all is refused as an empty input is.
  if (end > start || base + start === 0) renderAt(store.subarray(start, end), kind, write, false, base + start);
}

// render() of bytes that start `at` bytes into the input.
function renderAt(bytes, kind, write, partial, at) {
  try {
    return partial ? render(bytes, kind, write, true) : render(bytes, kind, write);
  } catch (err) {
    if (typeof err.offset === 'number') err.offset += at;
    throw err;
  }
}

// Beyond what one growing buffer holds: chunks, joined at the end.
function readRest(head) {
  const chunks = [head];
  for (;;) {
    const chunk = Buffer.allocUnsafe(1 << 24);
    const n = readSome(0, chunk, 0);
    if (n === 0) return Buffer.concat(chunks);
    chunks.push(chunk.subarray(0, n));
  }
}

function fail(line, status) {
  process.stderr.write(`cbor-native: ${line}\n`);
  process.exitCode = status;
}

const OPTIONS = {
  '--hex': 'hex',
  '--pretty': 'pretty',
  '--tinycbor': 'tinycbor',
  '--edn': 'edn',
  '--deterministic': 'deterministic',
};

// A refusal of the input, in one line. encode's refusals of CBOR are of
// what it made (no deterministic encoding holds a repeated key): its own
// message says so.
function refusal(err, source, name, options) {
  if (err instanceof HexError) return `${source}: ${err.message}`;
  if (err instanceof SyntaxError && typeof err.line === 'number') {
    const what = options.edn ? 'not diagnostic notation' : 'not JSON';
    return `${source}: ${what}: line ${err.line}, column ${err.column}: ${err.reason}`;
  }
  if (typeof err.offset === 'number' && typeof err.reason === 'string' && name !== 'encode') {
    return `${source}: refused at byte ${err.offset}: ${err.reason}`;
  }
  return `${source}: ${err.message}`;
}

function main(args) {
  if (args.includes('--help') || args.includes('-h')) {
    process.stdout.write(usage());
    return;
  }
  if (args.includes('--version')) {
    process.stdout.write(`cbor-native ${require('../package.json').version}\n`);
    return;
  }
  const options = {};
  const words = [];
  let unknown = null;
  let inline = null;  // --hex=HEX
  for (const arg of args) {
    if (Object.hasOwn(OPTIONS, arg)) options[OPTIONS[arg]] = true;
    else if (arg.startsWith('--hex=')) inline = arg.slice(6);
    else if (arg.startsWith('-') && arg !== '-') unknown ??= arg;
    else words.push(arg);
  }
  if (inline !== null) options.hex = true;
  const [name, file, ...extra] = words;
  if (name === undefined && unknown === null) {
    process.stderr.write(usage());
    process.exitCode = 2;
    return;
  }
  const command = Object.hasOwn(COMMANDS, name) ? COMMANDS[name] : null;
  if (command === null && name !== undefined) {
    fail(`unknown command '${name}' (see cbor-native --help)`, 2);
    return;
  }
  if (unknown !== null) {
    fail(`unknown option '${unknown}' (see cbor-native --help)`, 2);
    return;
  }
  const refused = Object.keys(options).find((option) => !command[3].includes(option));
  const twoInputs = inline !== null && (file !== undefined || name === 'encode');
  if (extra.length > 0 || refused !== undefined || twoInputs) {
    const flags = command[3].map((option) => `[--${option}] `).join('');
    fail(`usage: cbor-native ${name} ${flags}${command[0]}`, 2);
    return;
  }
  const fromStdin = file === undefined || file === '-';
  const source = inline !== null ? 'the command line' : fromStdin ? 'standard input' : file;
  if (fromStdin && inline === null && !options.hex && name in KINDS && !fs.fstatSync(0).isFile()) {
    try {
      renderStream(KINDS[name](options));
    } catch (err) {
      if (err.code === 'EPIPE') return;
      fail(refusal(err, source, name, options), 1);
    }
    return;
  }
  let input;
  try {
    if (inline !== null) input = Buffer.from(inline, 'latin1');
    else input = fromStdin ? readStdin() : fs.readFileSync(file);
  } catch (err) {
    fail(`${source}: ${err.message}`, 1);
    return;
  }
  try {
    if (options.hex && name !== 'encode') input = fromHex(input);
    command[2](input, options);
  } catch (err) {
    if (err.code === 'EPIPE') return; // the reader has gone, as with `| head`
    fail(refusal(err, source, name, options), 1);
  }
}

main(process.argv.slice(2));
