'use strict';
// Inputs at the engine's own limits: hundreds of MB each and tens of seconds,
// so they run apart from the suite (`npm run test:limits`, which CI runs once).
// Each runs in a child process of its own, which must end normally: past
// these limits the engine ends the process itself unless every length taken
// from the input is bounded first.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const index = path.join(__dirname, '..', '..');

function inChild(code) {
  const run = spawnSync(process.execPath, ['-e', `const cbor = require(${JSON.stringify(index)});\n${code}`], {
    encoding: 'utf8',
    timeout: 600_000,
  });
  assert.equal(run.signal, null, `killed by ${run.signal}: ${run.stderr}`);
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}

// What a call gave: its value's length, or its error.
const outcome = `(call) => {
  try {
    return { length: call().length };
  } catch (e) {
    return { error: e.constructor.name + ': ' + e.message };
  }
}`;

test('more items than the engine makes an array of from a list: a RangeError, never an abort', () => {
  // 134,217,726 items, one byte each: a sequence, the same in one write to a
  // decoder, and an array decoded while Object.prototype has an index (which
  // makes the numbers batch build over arrays of zeros).
  const results = inChild(`
    const outcome = ${outcome};
    const sequence = outcome(() => cbor.createCodec().decodeSequence(new Uint8Array(134217726)));
    const written = outcome(() => cbor.createCodec().decoder().write(new Uint8Array(134217726)));
    Object.defineProperty(Object.prototype, '0', { value: 1, writable: true, configurable: true });
    const count = 140e6;
    const array = Buffer.alloc(count + 5);
    array[0] = 0x9a;
    array.writeUInt32BE(count, 1);
    const polluted = outcome(() => cbor.createCodec().decode(array));
    console.log(JSON.stringify({ sequence, written, polluted }));
  `);
  // From Node 24 on the engine's arrays hold the 134,217,726 items of the
  // sequence and of the write (on 20 and 22 they do not); 140 million are
  // too many on every line.
  const major = Number(process.versions.node.split('.')[0]);
  assert.deepEqual(results, {
    sequence: major >= 24 ? { length: 134217726 } : { error: 'RangeError: Invalid array length' },
    written: major >= 24 ? { length: 134217726 } : { error: 'RangeError: Invalid array length' },
    polluted: { error: 'RangeError: Invalid array length' },
  });
});

test('text of more UTF-8 bytes than the longest string, but no more UTF-16 units, decodes', () => {
  const results = inChild(`
    const codec = cbor.createCodec();
    // 2^28 characters of two bytes each: 512 MiB of UTF-8.
    const text = 'é'.repeat(2 ** 28);
    const bytes = codec.encode(text);
    const codecBack = codec.decode(bytes) === text;
    const back = cbor.decode(cbor.encode(text)) === text;
    // decode() turns ill-formed UTF-8 into U+FFFD as the engine's reader
    // does: each ill-formed sequence below is compared with what
    // Buffer.toString gives for it, among 2^29 bytes of two-byte characters.
    const bad = ['80', 'c3', 'e0 80', 'e1 80', 'ed a0 80', 'f0 90 80', 'f4 90 80 80', 'f5', 'c0 80', 'ff', 'f0 9f 98 80'];
    const filler = Buffer.alloc(2 ** 29 + 2, 'é');
    const marks = [];
    let at = 1000;
    for (const hex of bad) {
      const seq = Buffer.from(hex.replace(/ /g, ''), 'hex');
      filler[at] = 0x41; // an ASCII 'A' before each
      seq.copy(filler, at + 1);
      filler[at + 1 + seq.length] = 0x42; // and a 'B' after
      marks.push([at, seq.length]);
      at += 2 ** 25;
    }
    const head = Buffer.from([0x7a, 0, 0, 0, 0]);
    head.writeUInt32BE(filler.length, 1);
    const decoded = cbor.decode(Buffer.concat([head, filler]));
    const found = marks.map(([offset, length]) => {
      // Everything before each mark is whole two-byte characters, one unit each.
      const expected = Buffer.from(filler.subarray(offset, offset + length + 2)).toString();
      const start = decoded.indexOf('A', offset / 2 - 64);
      return decoded.slice(start, start + expected.length) === expected;
    });
    console.log(JSON.stringify({ codecBack, back, found }));
  `);
  assert.deepEqual(results, { codecBack: true, back: true, found: Array(11).fill(true) });
});

test('a refusal whose path is longer than the longest string names the root, and is thrown', () => {
  // Two names of 2^28 characters: the path .aaa….bbb… passes the engine's
  // longest string, which could not be made; the error was lost with it and
  // encode returned no bytes.
  const results = inChild(`
    const outcome = (call) => {
      try {
        return { length: call().length };
      } catch (e) {
        return { error: e.constructor.name + ': ' + e.message, path: e.path };
      }
    };
    const value = { ['a'.repeat(2 ** 28)]: { ['b'.repeat(2 ** 28)]: Symbol() } };
    console.log(JSON.stringify({ codec: outcome(() => cbor.createCodec().encode(value)) }));
  `);
  assert.deepEqual(results, { codec: { error: 'TypeError: Cannot encode a symbol at value', path: 'value' } });
});

test('an array of 2^32 - 1 holes: written at memory speed, or refused at once where a result cannot hold it', () => {
  // Once 81 s and 4 GiB of reads through the prototypes, then an engine
  // error. Times are reported, not judged: the bytes and the refusal are.
  const results = inChild(`
    const outcome = (call) => {
      const started = Date.now();
      try {
        const r = call();
        const all = r instanceof ArrayBuffer ? new Uint8Array(r, 0, 16) : r;
        const end = r instanceof ArrayBuffer ? new Uint8Array(r, r.byteLength - 10, 10) : r.subarray(r.length - 10);
        return { length: r.byteLength, head: Buffer.from(all.subarray(0, 7)).toString('hex'), end: Buffer.from(end).toString('hex'), ms: Date.now() - started };
      } catch (e) {
        return { error: e.constructor.name + ': ' + e.message, path: e.path, ms: Date.now() - started };
      }
    };
    const a = [];
    a[2 ** 32 - 2] = 1;
    const encoded = outcome(() => cbor.encode(a));
    const codec = outcome(() => cbor.createCodec().encode(a));
    // Indices past 2^31: two elements among 2^31 + 3 holes.
    const b = [];
    b[2 ** 31 + 4] = 'far';
    b[3] = 'near';
    const r = cbor.createCodec().encode(b);
    const at = (from, to) => Buffer.from(r.subarray(from, to)).toString('hex');
    const far = { length: r.length, head: at(0, 5), near: at(5 + 2, 5 + 8), far: at(r.length - 5, r.length) };
    console.log(JSON.stringify({ encoded, codec, far }));
  `);
  const { encoded, codec, far } = results;
  const times = `encode() ${encoded.ms} ms, the codec's ${codec.ms} ms`;
  delete encoded.ms;
  delete codec.ms;
  // A head of 2^32 - 1 elements, holes, and the last element: encode()'s
  // number a binary64, the codec's 1.
  assert.deepEqual(encoded, { length: 2 ** 32 + 12, head: '9affffffff' + 'f7f7', end: 'f7' + 'fb3ff0000000000000' }, times);
  const longest = require('node:buffer').constants.MAX_LENGTH;
  if (longest < 2 ** 32 + 4) {
    assert.deepEqual(codec, { error: `RangeError: The encoding is longer than the longest buffer the engine allows (${longest} bytes) at value`, path: 'value' }, times);
  } else {
    assert.deepEqual(codec, { length: 2 ** 32 + 4, head: '9affffffff' + 'f7f7', end: 'f7'.repeat(9) + '01' }, times);
  }
  // 2^31 + 5 elements: three holes, 'near', holes, 'far'.
  assert.deepEqual(far, { length: 5 + 2 ** 31 + 3 + 5 + 4, head: '9a80000005', near: 'f7' + '646e656172', far: 'f763666172' });
});
