'use strict';
// Byte strings, decoded by the codec: each a Uint8Array with its own copy of
// the bytes, made in runs (on the engine's heap up to 64 bytes; up to 4 KiB,
// where the engine refuses to detach it, views of one 8 KiB buffer of the
// call's), whatever stands around them.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createCodec } = require('..');

const codec = createCodec();

// Bytes of a given length, none alike, so a byte put in the wrong place shows.
function content(length, seed) {
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i++) bytes[i] = (i * 7 + seed * 13 + (i >> 8)) & 255;
  return bytes;
}

// The lengths where a byte string is made otherwise, and the counts where a
// run of them is full.
const LENGTHS = [
  ['empty', 0],
  ['one byte', 1],
  ['the longest on the heap', 64],
  ['the shortest off the heap', 65],
  ['the longest that may share a buffer', 4096],
  ['the shortest made alone', 4097],
];

const PLACES = [
  ['alone', (b) => b],
  ['in an array, between others', (b) => [content(3, 1), b, content(70, 2)]],
  ['a Map\'s key and value', (b) => new Map([[b, content(5, 3)], [1, b]])],
  ['an object\'s value', (b) => ({ a: content(2, 4), b })],
  ['after a typed array of the same bytes', (b) => [new Uint16Array(2), b, new Uint8Array(b)]],
];

test('byte strings of every length read back in every place', () => {
  for (const [name, length] of LENGTHS) {
    for (const [place, wrap] of PLACES) {
      const value = wrap(content(length, length % 251));
      assert.deepStrictEqual(codec.decode(codec.encode(value)), value, `${name} ${place}`);
    }
  }
});

test('runs that pass a run\'s bounds read back whole', () => {
  const COUNTS = [
    ['one run of short ones, full', 1024, 64],
    ['one more than a run holds', 1025, 16],
    ['several runs', 3000, 3],
    ['long ones past a run\'s buffer of 8 KiB', 20, 4000],
  ];
  for (const [name, count, length] of COUNTS) {
    const value = Array.from({ length: count }, (_, i) => content(length, i));
    assert.deepStrictEqual(codec.decode(codec.encode(value)), value, name);
  }
});

test('no byte string is a view of the input, or shares memory with another call\'s', () => {
  const value = [content(16, 1), content(100, 2), content(4097, 3)];
  const input = codec.encode(value).slice();
  const first = codec.decode(input);
  const second = codec.decode(input);
  input.fill(0);
  assert.deepStrictEqual(first, value, 'the input written over');
  for (let i = 0; i < first.length; i++) {
    assert.notEqual(first[i].buffer, second[i].buffer, `element ${i}`);
    first[i].fill(0xee);
  }
  assert.deepStrictEqual(second, value, 'the first call\'s results written over');
  // Short ones have a buffer each, of their bytes alone.
  assert.equal(first[0].buffer.byteLength, 16);
  assert.equal(first[0].byteOffset, 0);
});

test('a byte string given away by any means the line has changes no other, and keeps at most 8 KiB alive', async () => {
  const { MessageChannel } = require('node:worker_threads');
  const value = [content(65, 1), content(100, 2), content(4096, 3), content(2000, 4)];
  const input = codec.encode(value);
  const channel = new MessageChannel();
  const ways = [
    ['structuredClone', (b) => structuredClone(b.buffer, { transfer: [b.buffer] })],
    ['postMessage', (b) => channel.port1.postMessage(b, [b.buffer])],
  ];
  if (typeof ArrayBuffer.prototype.transfer === 'function') ways.push(['transfer()', (b) => b.buffer.transfer()]);
  try {
    for (const [way, give] of ways) {
      for (let i = 0; i < value.length; i++) {
        const decoded = codec.decode(input);
        assert.ok(decoded[i].buffer.byteLength <= 8192, `${way}: element ${i} keeps ${decoded[i].buffer.byteLength} bytes`);
        try {
          give(decoded[i]);
        } catch (err) {
          // Refused where the buffer is shared: then nothing was detached.
          assert.ok(err.name === 'DataCloneError' || err instanceof TypeError, `${way}: ${err}`);
          assert.deepStrictEqual(decoded[i], value[i], `${way}: element ${i} after a refusal`);
        }
        for (let j = 0; j < value.length; j++) {
          if (j !== i) assert.deepStrictEqual(decoded[j], value[j], `${way}: element ${j} after element ${i} went`);
        }
      }
    }
  } finally {
    channel.port1.close();
  }
});

test('a tag hook that writes to the input is seen by the byte strings after it', () => {
  // [h'0909', tag 100 around 1, h'0102', h'<70 bytes>']: the byte strings
  // after the first are read ahead with it, before the hook writes over them.
  const long = content(70, 5);
  const bytes = Buffer.concat([Buffer.from([0x84, 0x42, 9, 9, 0xd8, 0x64, 0x01, 0x42, 1, 2, 0x58, 70]), long]);
  const hooked = createCodec({
    tags: {
      100: () => {
        bytes[8] = 0xaa;
        bytes[12] = 0xbb;
        return 'hooked';
      },
    },
  });
  const written = new Uint8Array(long);
  written[0] = 0xbb;
  assert.deepStrictEqual(hooked.decode(bytes), [new Uint8Array([9, 9]), 'hooked', new Uint8Array([0xaa, 2]), written]);
});

test('no setter, species or constructor of user code runs while byte strings are made', () => {
  const value = [content(10, 1), content(64, 2), content(65, 3), new Map([[1, content(3, 4)]])];
  const input = codec.encode(value);
  const trap = () => {
    throw new Error('user code ran');
  };
  const typed = Object.getPrototypeOf(Uint8Array);
  const saved = Object.getOwnPropertyDescriptor(Uint8Array.prototype, 'constructor');
  const species = Object.getOwnPropertyDescriptor(typed, Symbol.species);
  let decoded;
  let error;
  Object.defineProperty(Uint8Array.prototype, 'constructor', { get: trap, configurable: true });
  Object.defineProperty(typed, Symbol.species, { get: trap, configurable: true });
  for (const i of [0, 1, 2, 3]) Object.defineProperty(Array.prototype, i, { set: trap, get: trap, configurable: true });
  try {
    decoded = codec.decode(input);
  } catch (err) {
    error = err;
  } finally {
    for (const i of [0, 1, 2, 3]) delete Array.prototype[i];
    Object.defineProperty(Uint8Array.prototype, 'constructor', saved);
    Object.defineProperty(typed, Symbol.species, species);
  }
  assert.equal(error, undefined);
  assert.deepStrictEqual(decoded, value);
});
