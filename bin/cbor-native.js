#!/usr/bin/env node
'use strict';
// cbor-native <command> [file]: looks at CBOR from the shell. Reads the file,
// or standard input when it is `-` or missing, and writes to standard output.

const fs = require('node:fs');
const cbor = require('..');

const render = cbor[Symbol.for('cbor-native.render')];

// Renders through the add-on in chunks: a rendering can be longer than the
// longest string (a comment of 100 MB of small items is several GB). The
// whole input is checked before the first chunk, so a refused input leaves
// standard output empty.
const rendered = (kind) => (input) => render(input, kind, (chunk) => writeAll(1, chunk));

// JSON text to CBOR with createCodec(): integers as integers, every float in
// its shortest exact form.
function encodeJson(input) {
  const text = Buffer.from(input.buffer, input.byteOffset, input.byteLength).toString('utf8');
  writeAll(1, cbor.createCodec().encode(JSON.parse(text)));
}

// name -> [arguments, summary, run(input bytes)]
const COMMANDS = {
  diag: ['[file]', 'diagnostic notation, one line per item', rendered('diag')],
  comment: ['[file]', 'annotated hex: one line per head, every byte once', rendered('comment')],
  json: ['[file]', 'JSON, one line per item', rendered('json')],
  encode: ['[file.json]', 'JSON text encoded as CBOR, raw bytes out', encodeJson],
};

function usage() {
  const rows = Object.entries(COMMANDS).map(
    ([name, [args, summary]]) => `  ${`${name} ${args}`.padEnd(20)}${summary}`,
  );
  return [
    'Usage: cbor-native <command> [file]',
    '',
    'Reads the file, or standard input when it is - or missing, and writes to',
    'standard output:',
    ...rows,
    '',
    '  --help              this text',
    '',
  ].join('\n');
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

function main(args) {
  if (args.includes('--help') || args.includes('-h')) {
    process.stdout.write(usage());
    return;
  }
  const [name, file, ...extra] = args;
  if (name === undefined) {
    process.stderr.write(usage());
    process.exitCode = 2;
    return;
  }
  const command = Object.hasOwn(COMMANDS, name) ? COMMANDS[name] : null;
  if (command === null || extra.length > 0 || (file !== undefined && file !== '-' && file.startsWith('-'))) {
    fail(command === null ? `unknown command '${name}' (see cbor-native --help)` : `usage: cbor-native ${name} ${command[0]}`, 2);
    return;
  }
  const fromStdin = file === undefined || file === '-';
  const source = fromStdin ? 'standard input' : file;
  let input;
  try {
    input = fromStdin ? readStdin() : fs.readFileSync(file);
  } catch (err) {
    fail(`${source}: ${err.message}`, 1);
    return;
  }
  try {
    command[2](input);
  } catch (err) {
    if (err.code === 'EPIPE') return; // the reader has gone, as with `| head`
    if (err instanceof SyntaxError) {
      fail(`${source}: not JSON: ${err.message}`, 1);
    } else if (typeof err.offset === 'number') {
      fail(`${source}: refused at byte ${err.offset}: ${err.reason}`, 1);
    } else {
      fail(`${source}: ${err.message}`, 1);
    }
  }
}

main(process.argv.slice(2));
