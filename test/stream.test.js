'use strict';
// Input that goes on: decodeFirst, encodeSequence, the incremental decoder and
// decodeStream.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Readable } = require('node:stream');
const { Worker } = require('node:worker_threads');
const { createCodec, Tagged } = require('..');

const codec = createCodec();
const { encode, decodeSequence, decodeFirst, encodeSequence } = codec;

const bytes = (hex) => Buffer.from(hex.replace(/\s+/g, ''), 'hex');
const hexOf = (view) => Buffer.from(view.buffer, view.byteOffset, view.byteLength).toString('hex');

// What a decoder gives for `input` written in pieces cut at `cuts`, then
// ended: the items of each write, and the refusal if any, with the items
// that came with it.
function run(input, cuts, decoder = codec.decoder()) {
  const writes = [];
  let from = 0;
  try {
    for (const cut of [...cuts, input.length]) {
      writes.push(decoder.write(input.subarray(from, cut)));
      from = cut;
    }
    decoder.end();
    return { writes };
  } catch (err) {
    if (!(err instanceof TypeError) || typeof err.offset !== 'number') throw err;
    return { writes, refusal: { offset: err.offset, reason: err.reason, values: err.values } };
  }
}

test('decodeFirst gives the first item and a view of the bytes after it', () => {
  const rows = [
    // [name, input, value, rest]
    ['an item and more', '01 8102 ff', 1, '8102ff'],
    ['an item at the end of the input', 'a1616101', { a: 1 }, ''],
    ['bytes after a tag', 'c1 00 61', new Date(0), '61'],
  ];
  for (const [name, input, value, rest] of rows) {
    const [first, after] = decodeFirst(bytes(input));
    assert.deepStrictEqual(first, value, name);
    assert.ok(after instanceof Uint8Array && !Buffer.isBuffer(after), name);
    assert.equal(hexOf(after), rest, name);
  }
  // The rest is a view of the input's own memory, wherever the input lies.
  const memory = new ArrayBuffer(8);
  new Uint8Array(memory).set([0xff, 0x18, 0x64, 0x02, 0x03, 0xff]);
  const [n, rest] = decodeFirst(new DataView(memory, 1, 4));
  assert.equal(n, 100);
  assert.deepEqual([rest.buffer, rest.byteOffset, rest.length], [memory, 3, 2]);
  const [, restOfBuffer] = decodeFirst(new Uint8Array([0x01, 0x02]).buffer);
  assert.deepEqual([...restOfBuffer], [2]);

  const refused = [
    ['empty input', '', 0, 'unexpected end of data'],
    ['first item cut short', '9f01', 2, 'unexpected end of data'],
    ['first item malformed', '1c 00', 0, 'unexpected additional information 28'],
  ];
  for (const [name, input, offset, reason] of refused) {
    assert.throws(() => decodeFirst(bytes(input)), { name: 'TypeError', offset, reason }, name);
  }
  assert.throws(() => decodeFirst('01'), { message: /Argument must be an ArrayBuffer/ });
});

test('encodeSequence writes the items of any iterable one after another', () => {
  const values = [1, 'a', { b: [null] }, new Tagged(32, 'x')];
  const expected = values.map((v) => hexOf(encode(v))).join('');
  function* generate() {
    yield* values;
  }
  const iterables = [['an array', values], ['a generator', generate()], ['a Set', new Set(values)]];
  for (const [name, iterable] of iterables) {
    const out = encodeSequence(iterable);
    assert.ok(out instanceof Uint8Array, name);
    assert.equal(hexOf(out), expected, name);
  }
  assert.deepEqual([...encodeSequence([])], []);
  assert.deepStrictEqual(decodeSequence(encodeSequence([undefined, [, 2]])), [undefined, [undefined, 2]]);
  assert.equal(hexOf(createCodec({ deterministic: true }).encodeSequence([{ b: 1, a: 2 }])), 'a2616102616201');

  assert.throws(() => encodeSequence([1, { id: Symbol('s') }]), {
    name: 'TypeError',
    message: 'Cannot encode a symbol at values[1].id',
    path: 'values[1].id',
  });
  for (const notIterable of [undefined, 5, {}, null]) {
    assert.throws(() => encodeSequence(notIterable), { name: 'TypeError', message: 'encodeSequence needs an iterable of values' });
  }
});

// Items of each kind of head and length, so that cuts fall inside heads,
// strings, chunks and nested containers.
const SEQUENCE = [
  0, null, false, undefined, -1000, 2n ** 64n, 1.5, 0.1, '', 'text ü', 'x'.repeat(300), new Uint8Array([1, 2, 3]),
  [], [1, [2, [3, 'a']]], { a: 1, b: [true, { c: 'd' }] }, new Map([[1, 'one'], [[2], {}]]), new Set([1, 'a']),
  new Date(1363896240500), new Tagged(100, [1]), new Float32Array([1.5, -2]), Array.from({ length: 100 }, (_, i) => i / 4),
];
const INDEFINITE = bytes('9f 01 7f 6161 6162 ff bf 6161 5f 4101 4102 ff ff ff');

test('every split of a sequence gives its items, each from the write that completes it', () => {
  const parts = [...SEQUENCE.map((v) => Buffer.from(encode(v))), INDEFINITE];
  const expected = [...SEQUENCE, [1, 'ab', { a: new Uint8Array([1, 2]) }]];
  const input = Buffer.concat(parts);
  const ends = [];
  parts.reduce((end, part) => (ends.push(end + part.length), end + part.length), 0);
  for (let cut = 0; cut <= input.length; cut++) {
    const { writes, refusal } = run(input, [cut]);
    assert.equal(refusal, undefined, `cut at ${cut}`);
    const before = ends.filter((end) => end <= cut).length;
    assert.deepStrictEqual(writes[0], expected.slice(0, before), `cut at ${cut}: first write`);
    assert.deepStrictEqual(writes[1], expected.slice(before), `cut at ${cut}: second write`);
  }
  // Byte by byte, and in pieces of every size from 2 to 9.
  for (let size = 1; size < 10; size++) {
    const cuts = [];
    for (let at = size; at < input.length; at += size) cuts.push(at);
    assert.deepStrictEqual(run(input, cuts).writes.flat(), expected, `pieces of ${size}`);
  }
});

test('a write takes every kind of bytes, and the caller may reuse its chunk at once', () => {
  const item = encode({ key: 'value', list: [1, 2, 3] });
  const decoder = codec.decoder();
  const chunk = new Uint8Array(item.length);
  chunk.set(item);
  const half = item.length >> 1;
  assert.deepEqual(decoder.write(chunk.subarray(0, half)), []);
  chunk.fill(0xff); // the partial item is the decoder's own copy
  chunk.set(item.subarray(half), half);
  assert.deepStrictEqual(decoder.write(chunk.subarray(half)), [{ key: 'value', list: [1, 2, 3] }]);

  const kinds = [
    ['Buffer', Buffer.from('0102', 'hex')],
    ['ArrayBuffer', new Uint8Array([0x01, 0x02]).buffer],
    ['DataView', new DataView(new Uint8Array([0xff, 0x01, 0x02]).buffer, 1)],
    ['Uint16Array', new Uint16Array([0x0201])],
    ['empty chunk', new Uint8Array(0)],
  ];
  for (const [name, kind] of kinds) {
    assert.deepStrictEqual(decoder.write(kind), name === 'empty chunk' ? [] : [1, 2], name);
  }
  // Wrong arguments are refused and change nothing.
  assert.throws(() => decoder.write('0102'), { name: 'TypeError', message: /Argument must be an ArrayBuffer/ });
  assert.throws(() => decoder.write(new Uint8Array(new SharedArrayBuffer(2))), { message: /Argument must be an ArrayBuffer/ });
  assert.throws(() => decoder.write(), { message: 'Missing argument: the CBOR bytes to decode' });
  assert.deepStrictEqual(decoder.write(bytes('03')), [3]);
  decoder.end();
  assert.equal(decoder.end(), undefined);
  assert.throws(() => decoder.write(bytes('01')), { name: 'TypeError', message: "The decoder's input has already ended" });

  // write and end work detached, and the decoder keeps the codec's options.
  const { write, end } = createCodec({ useMaps: true }).decoder();
  assert.deepStrictEqual([bytes('a1'), bytes('6161'), bytes('01')].map(write), [[], [], [new Map([['a', 1]])]]);
  assert.equal(end(), undefined);
});

test('a refusal counts from the start of the input and keeps the items before it', () => {
  const rows = [
    // [name, input, cuts, items the writes returned, refusal offset, reason, items it carries]
    ['bad item in a later chunk', '01 02 03 1c', [2], [[1, 2]], 3, 'unexpected additional information 28', [3]],
    ['bad item after a partial one', '82 01 02 1c', [2], [[]], 3, 'unexpected additional information 28', [[1, 2]]],
    ['bad item cut', '01 82 01 ff', [3], [[1]], 3, 'unexpected break', []],
    ['cut short at the end', '01 02 9f 01', [1, 3], [[1], [2], []], 4, 'unexpected end of data', []],
    ['count beyond the end', '01 9a00010000 00', [2], [[1], []], 1, 'array of 65536 items does not fit in the remaining 1 bytes', []],
    ['head cut short at the end', '01 19 01', [2], [[1], []], 3, 'unexpected end of data', []],
  ];
  for (const [name, input, cuts, writes, offset, reason, values] of rows) {
    const decoder = codec.decoder();
    const got = run(bytes(input), cuts, decoder);
    assert.deepStrictEqual(got, { writes, refusal: { offset, reason, values } }, name);
    // As decodeSequence refuses the whole input.
    assert.throws(() => decodeSequence(bytes(input)), { offset, reason }, name);
    // Every call after a refusal gives it again.
    assert.throws(() => decoder.write(bytes('01')), { offset, reason, values: [], message: `Invalid CBOR at byte ${offset}: ${reason}` }, name);
    assert.throws(() => decoder.end(), { offset, reason }, name);
  }
});

test('bytes no more input could make an item are refused as they come', () => {
  const deep = (n, open) => Buffer.alloc(n, open);
  const rows = [
    // [name, pieces, offset, reason]: the last write is refused
    ['malformed head', ['82 01', 'fc'], 2, 'unexpected additional information 28'],
    ['break in a definite array', ['82 01', 'ff'], 2, 'unexpected break'],
    ['break where a map value goes', ['bf 6161', 'ff'], 3, 'unexpected break'],
    ['wrong chunk of a text', ['7f 6161', '4100'], 3, 'a chunk of an indefinite-length string is not a definite string of the same type'],
    ['nesting past 1000 levels', [deep(600, 0x81), deep(400, 0xc6), '81'], 1000, 'nested deeper than 1000 levels'],
    ['count beyond 32 bits', ['81', '9b 00000001', '00000000'], 1, 'array or map count too large'],
    ['text longer than the engine holds', ['82 7a', '60000000'], 1, "text string is longer than the engine's longest string"],
    ['text chunk not UTF-8', ['7f 62c3', '28'], 1, 'a chunk of an indefinite-length text string is not valid UTF-8'],
    ['a chunk longer than the engine holds on any line (2^53)', ['5f 4100', '5b 0020000000000000'], 0, "byte string is longer than the engine's longest typed array"],
    ['text not UTF-8, last in its array', ['82 01 62c3', '28'], 2, 'text string is not valid UTF-8'],
    ['text not UTF-8, once the next head has come', ['83 62c328', '19', '0102'], 1, 'text string is not valid UTF-8'],
    ['key not UTF-8', ['a1 6180', 'f5'], 1, 'text string is not valid UTF-8'],
    ['tag 0 around a tag', ['c0', 'c0'], 0, 'tag 0 content is not a text string'],
    ['tag 1 around text', ['81 c1', '6161'], 1, 'tag 1 content is not a number'],
    ['tag 72 around an array', ['d848', '80'], 0, 'tag 72 content is not a byte string'],
    ['tag 32 around a number', ['82 d820', '01'], 1, 'tag 32 content is not a text string'],
  ];
  for (const [name, pieces, offset, reason] of rows) {
    const decoder = codec.decoder();
    const chunks = pieces.map((p) => (typeof p === 'string' ? bytes(p) : p));
    for (const chunk of chunks.slice(0, -1)) assert.deepEqual(decoder.write(chunk), [], name);
    assert.throws(() => decoder.write(chunks.at(-1)), { name: 'TypeError', offset, reason }, name);
  }
});

test('a refusal inside a container that may yet not fit waits until that is settled', () => {
  // An array of 32 items, the first a text that is not UTF-8: refused as
  // such once 32 bytes of items could have come, else as the array that
  // does not fit, as decodeSequence refuses the whole input either way.
  const head = bytes('9820 62c328');
  const settled = codec.decoder();
  assert.deepEqual(settled.write(head), []);
  assert.deepEqual(settled.write(Buffer.alloc(28)), []);
  assert.throws(() => settled.write(Buffer.alloc(1)), { offset: 2, reason: 'text string is not valid UTF-8' });
  assert.throws(() => decodeSequence(Buffer.concat([head, Buffer.alloc(29)])), { offset: 2 });

  const ended = codec.decoder();
  assert.deepEqual(ended.write(Buffer.concat([head, Buffer.alloc(10)])), []);
  const reason = 'array of 32 items does not fit in the remaining 13 bytes';
  assert.throws(() => ended.end(), { offset: 0, reason });
  assert.throws(() => decodeSequence(Buffer.concat([head, Buffer.alloc(10)])), { offset: 0, reason });
});

test('one large item in many chunks is decoded whole, once', () => {
  const value = Array.from({ length: 5000 }, (_, i) => ({ id: i, name: `n${i}`, tags: ['a', i % 7] }));
  const input = encode(value);
  const decoder = codec.decoder();
  const got = [];
  for (let at = 0; at < input.length; at += 1000) got.push(...decoder.write(input.subarray(at, at + 1000)));
  decoder.end();
  assert.deepStrictEqual(got, [value]);
});

// ---- decodeStream ----------------------------------------------------------

async function collect(iterable) {
  const items = [];
  for await (const item of iterable) items.push(item);
  return items;
}

async function* chunksOf(input, size) {
  for (let at = 0; at < input.length; at += size) yield input.subarray(at, at + size);
}

test('decodeStream yields every item of any async iterable of chunks, falsy ones too', async () => {
  const values = [null, undefined, false, 0, '', [0], { a: null }, 2n ** 70n];
  const input = Buffer.from(encodeSequence(values));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cbor-stream-'));
  try {
    const file = path.join(dir, 'items.cbor');
    fs.writeFileSync(file, input);
    const sources = [
      ['an async generator', () => chunksOf(input, 3)],
      ['a file stream', () => fs.createReadStream(file, { highWaterMark: 5 })],
      ['a web ReadableStream', () => Readable.toWeb(Readable.from(chunksOf(input, 4)))],
      ['an array of chunks', () => [input.subarray(0, 7), input.subarray(7)]],
    ];
    for (const [name, source] of sources) {
      assert.deepStrictEqual(await collect(codec.decodeStream(source())), values, name);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  assert.deepStrictEqual(await collect(createCodec({ useMaps: true }).decodeStream(chunksOf(bytes('a1616101'), 1))), [
    new Map([['a', 1]]),
  ]);
});

test('decodeStream throws the refusal after every item before it', async () => {
  const rows = [
    // [name, input, chunk size, items, offset, reason]
    ['bad item in the chunk after', '01 02 03 ff', 3, [1, 2, 3], 3, 'unexpected break'],
    ['bad item in the same chunk', '01 02 ff', 8, [1, 2], 2, 'unexpected break'],
    ['input ends inside an item', '01 02 9f01', 2, [1, 2], 4, 'unexpected end of data'],
  ];
  for (const [name, input, size, items, offset, reason] of rows) {
    const got = [];
    await assert.rejects(
      (async () => {
        for await (const item of codec.decodeStream(chunksOf(bytes(input), size))) got.push(item);
      })(),
      { name: 'TypeError', offset, reason },
      name,
    );
    assert.deepStrictEqual(got, items, name);
  }
  await assert.rejects(collect(codec.decodeStream([bytes('01'), 'text'])), { message: /Argument must be an ArrayBuffer/ });
});

test('a sequence\'s refusal says where its top-level item began: cut there, the input decodes', async () => {
  const { isRefusal } = require('..');
  const strict = createCodec({ rejectDuplicateKeys: true });
  const rows = [
    // [name, codec, input, itemOffset, offset, reason]
    ['the first item refused', codec, '1c 01', 0, 0, 'unexpected additional information 28'],
    ['cut short at the end', codec, '01 02 9f 01', 2, 4, 'unexpected end of data'],
    ['a bad head deep in the last item', codec, '01 82 01 81 1c', 1, 4, 'unexpected additional information 28'],
    ['a string longer than what follows', codec, '01 02 45 0102', 2, 5, 'unexpected end of data'],
    ['refused at the container\'s head', codec, '01 9a00010000 00', 1, 1, 'array of 65536 items does not fit in the remaining 1 bytes'],
    // A record cut inside its text, then more appended: the appended bytes
    // are read as the rest of the text, and lost with it.
    ['items appended after the damage', codec, '01 82 65 68656c 82 0203', 1, 2, 'text string is not valid UTF-8'],
    ['a strict option in a later item', strict, '01 a2 0100 0100', 1, 4, 'map key repeats an earlier key'],
  ];
  for (const [name, c, hex, itemOffset, offset, reason] of rows) {
    const input = bytes(hex);
    const expected = { name: 'TypeError', offset, reason, itemOffset };
    let refusal;
    assert.throws(() => c.decodeSequence(input), (e) => ((refusal = e), true), name);
    assert.deepStrictEqual({ ...refusal, name: refusal.name }, { ...expected }, name);
    assert.ok(isRefusal(refusal), name);
    // Every item before it was whole: the input cut there is what came before.
    const before = c.decodeSequence(input.subarray(0, itemOffset));
    for (let cut = 0; cut <= input.length; cut++) {
      const decoder = c.decoder();
      assert.throws(
        () => {
          decoder.write(input.subarray(0, cut));
          decoder.write(input.subarray(cut));
          decoder.end();
        },
        expected,
        `${name}, cut at ${cut}`,
      );
      assert.throws(() => decoder.end(), expected, `${name}, cut at ${cut}, again`);
    }
    for (const size of [1, 3]) {
      const got = [];
      await assert.rejects(
        (async () => {
          for await (const item of c.decodeStream(chunksOf(input, size))) got.push(item);
        })(),
        expected,
        `${name}, stream of ${size}-byte chunks`,
      );
      assert.deepStrictEqual(got, before, `${name}, stream of ${size}-byte chunks`);
    }
  }
  // decode and decodeFirst read one item, which begins at 0: theirs have none.
  for (const f of [codec.decode, codec.decodeFirst]) {
    assert.throws(() => f(bytes('82 01')), (e) => isRefusal(e) && !Object.hasOwn(e, 'itemOffset'));
  }
});

test('a log cut short is trimmed back to its last whole item with itemOffset', async () => {
  const records = Array.from({ length: 3000 }, (_, i) => ({ id: i, at: i * 1000, note: 'x'.repeat(i % 40) }));
  const log = encodeSequence(records);
  const cut = log.subarray(0, log.length - 20);
  const lastStart = encodeSequence(records.slice(0, -1)).length;
  const got = [];
  let refusal;
  try {
    for await (const item of codec.decodeStream(chunksOf(cut, 4096))) got.push(item);
  } catch (e) {
    refusal = e;
  }
  assert.equal(got.length, records.length - 1);
  // The refusal is at the log's end; the broken item began earlier.
  assert.deepStrictEqual([refusal.offset, refusal.reason, refusal.itemOffset], [cut.length, 'unexpected end of data', lastStart]);
  assert.deepStrictEqual(decodeSequence(cut.subarray(0, refusal.itemOffset)), records.slice(0, -1));
});

test('leaving decodeStream early releases its source', async () => {
  const input = Buffer.from(encodeSequence(Array.from({ length: 100 }, (_, i) => i)));
  let closed = false;
  async function* source() {
    try {
      yield* chunksOf(input, 10);
    } finally {
      closed = true;
    }
  }
  const readable = Readable.from(chunksOf(input, 10));
  let cancelled = false;
  let pulls = 0;
  const web = new ReadableStream({
    pull(controller) {
      controller.enqueue(input.subarray(pulls * 10, ++pulls * 10));
    },
    cancel() {
      cancelled = true;
    },
  });
  for (const [name, iterable, released] of [
    ['async generator', source(), () => closed],
    ['Readable', readable, () => readable.destroyed],
    ['web ReadableStream', web, () => cancelled],
  ]) {
    const got = [];
    for await (const item of codec.decodeStream(iterable)) {
      got.push(item);
      if (item === 14) break;
    }
    assert.deepEqual(got, Array.from({ length: 15 }, (_, i) => i), name);
    assert.ok(released(), `${name}: not released`);
  }
});

test('a worker that ends while its decoders hold partial items leaves the process sound', async () => {
  const script = `
    const { parentPort, workerData } = require('node:worker_threads');
    const codec = require(workerData.index).createCodec();
    const kept = Array.from({ length: 50 }, () => codec.decoder());
    const bytes = codec.encode(Array.from({ length: 1000 }, (_, i) => 'item ' + i));
    for (const decoder of kept) decoder.write(bytes.subarray(0, 5000));
    parentPort.postMessage(kept.length);
  `;
  const worker = new Worker(script, { eval: true, workerData: { index: path.join(__dirname, '..') } });
  const [held] = await Promise.all([
    new Promise((resolve) => worker.once('message', resolve)),
    new Promise((resolve) => worker.once('exit', resolve)),
  ]);
  assert.equal(held, 50);
  assert.deepEqual(codec.decoder().write(bytes('01')), [1]);
});

test('a decoder that runs out of stack stops, and says so', async () => {
  // In a worker, whose stack ends soon after the engine's limit: JavaScript
  // recursion down to that limit, then on the way back up the first frames
  // each decode 1000 levels, some with too little stack for the walk.
  const script = `
    const { parentPort, workerData } = require('node:worker_threads');
    const codec = require(workerData.index).createCodec();
    const deep = Buffer.from('a16161'.repeat(1000) + '00', 'hex');
    const outcomes = new Set();
    const failed = [];
    let frames = 0;
    function down() {
      try {
        down();
      } catch {}
      if (frames++ % 8 === 0 && frames < 16000) {
        const decoder = codec.decoder();
        try {
          decoder.write(deep);
          outcomes.add('decoded');
        } catch (err) {
          outcomes.add(err.constructor.name + ': ' + err.message);
          failed.push(decoder);
        }
      }
    }
    down();
    // Back at the top, with stack to spare: a new decoder decodes the item,
    // and those the walk's RangeError stopped stay stopped.
    codec.decoder().write(deep);
    outcomes.add('decoded');
    for (const decoder of failed) {
      try {
        decoder.write(Buffer.from([1]));
        outcomes.add('wrote again');
      } catch (again) {
        outcomes.add('then ' + again.message);
      }
    }
    parentPort.postMessage([...outcomes].sort());
  `;
  const worker = new Worker(script, { eval: true, workerData: { index: path.join(__dirname, '..') } });
  const outcomes = await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  // A RangeError the engine throws before the walk starts leaves the decoder
  // as it was; one the walk throws stops it.
  assert.ok(outcomes.includes('decoded'), outcomes.join('; '));
  assert.ok(outcomes.includes('then The decoder stopped at an earlier error'), outcomes.join('; '));
  for (const outcome of outcomes) {
    assert.match(outcome, /^(decoded|RangeError: Maximum call stack size exceeded|wrote again|then The decoder stopped at an earlier error)$/);
  }
});
