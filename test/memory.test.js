'use strict';
// A leak check, not a benchmark: many calls on a mid-size value must leave
// the process's memory flat once the engine has collected what it dropped.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const index = path.join(__dirname, '..');
const MiB = 1024 * 1024;

// Under test:sanitize the allocator holds freed blocks in quarantine (up to
// 256 MiB), so rss says nothing there; LeakSanitizer checks every block
// exactly instead, and a tenth of the calls do, with the buffers still
// checked.
const sanitized = /libasan/.test(process.env.LD_PRELOAD || '');

// Runs in a child with --expose-gc. Per function: a warm-up round, then
// measured rounds, each followed by full collections. A leak grows with the
// calls; a flat process stays within the slack of its level after warm-up.
const child = `
  const cbor = require(${JSON.stringify(index)});
  const fs = require('node:fs');
  // The dumps append to /dev/null: the check is about memory, not disk.
  fs.symlinkSync('/dev/null', 'CBORtoTEXT.txt');
  fs.symlinkSync('/dev/null', 'CBORtoJSON.json');

  const value = {
    id: 12345,
    name: 'mid-size value \\u{1F600} \\u00fc',
    flags: [true, false, null, undefined],
    tags: Array.from({ length: 16 }, (_, i) => 'tag-' + i),
    scores: Array.from({ length: 48 }, (_, i) => i * 1.25 - 7),
    text: 'lorem ipsum dolor sit amet '.repeat(12),
    nested: { a: { b: { c: [1, 2, { d: 'deep' }] } }, list: [[], {}, [null, false]] },
  };
  const bytes = cbor.encode(value);

  function settle() {
    for (let i = 0; i < 3; i++) globalThis.gc();
    const { rss, arrayBuffers } = process.memoryUsage();
    return { rss, arrayBuffers };
  }

  // Refused calls must free what they built before the error too: each of
  // these fails after a long text string is already in hand.
  const long = 'x'.repeat(1000);
  const refused = (call) => () => {
    try {
      call();
    } catch {
      return;
    }
    throw new Error('the call was expected to throw');
  };
  const cut = Buffer.from(cbor.encode([long, long])).subarray(0, 1010);
  // An array in a tag, one text string short: a renderer that stops there
  // must still free the text it escaped.
  const cutInTag = Buffer.concat([Buffer.from('c183', 'hex'), Buffer.from(cbor.encode(long))]);

  const codec = cbor.createCodec({ deterministic: true });
  const rich = {
    ...value,
    big: 2n ** 100n,
    bytes: new Uint8Array(300),
    floats: new Float64Array(16),
    map: new Map([[1, 'a'], [[2], new Set([3])]]),
    at: new Date(1363896240500),
    tagged: new cbor.Tagged(32, 'x'),
  };
  const richBytes = codec.encode(rich);
  // A codec of its own per call, its hooks holding it (tag 24 embedded CBOR):
  // each must be freed with its functions.
  class Point {
    constructor(x) {
      this.x = x;
    }
  }
  const hooked = () => {
    const own = cbor.createCodec({
      maxDepth: 10,
      tags: { 24: (embedded) => own.decode(embedded) },
      encoders: new Map([[Point, (p) => new cbor.Tagged(24, own.encode(p.x))]]),
    });
    return own.decode(own.encode([new Point(1), long]));
  };
  const throwing = cbor.createCodec({ tags: { 24: () => { throw new Error('x'); } } });
  const embedded = throwing.encode([long, new cbor.Tagged(24, new Uint8Array(8))]);
  const calls = {
    createCodec: [() => cbor.createCodec({ deterministic: true }), 20000, 3],
    'createCodec, hooks that hold their codec': [hooked, 20000, 3],
    'codec decode, a hook throws': [refused(() => throwing.decode(embedded)), 20000, 3],
    encode: [() => cbor.encode(value), 40000, 4],
    'codec encode': [() => codec.encode(rich), 20000, 3],
    'codec decode': [() => codec.decode(richBytes), 20000, 3],
    'codec encode, refused': [refused(() => codec.encode([long, new Map([[long, Symbol()]])])), 20000, 3],
    'codec decode, refused': [refused(() => codec.decode(richBytes.subarray(0, 700))), 20000, 3],
    // A decoder dropped while it holds part of an item is freed with it.
    'decoder, dropped': [() => codec.decoder().write(richBytes.subarray(0, 700)), 5000, 3],
    'decoder, in chunks': [() => {
      const decoder = codec.decoder();
      decoder.write(richBytes.subarray(0, 700));
      decoder.write(richBytes.subarray(700));
      decoder.end();
    }, 5000, 3],
    decode: [() => cbor.decode(bytes), 40000, 4],
    toText: [() => cbor.toText(bytes), 6000, 4],
    toJson: [() => cbor.toJson(bytes), 6000, 4],
    'encode, refused': [refused(() => cbor.encode([long, 1n])), 20000, 3],
    'decode, refused': [refused(() => cbor.decode(cut)), 20000, 3],
    'toText, refused': [refused(() => cbor.toText(cutInTag)), 6000, 4],
    'toJson, refused': [refused(() => cbor.toJson(cutInTag)), 6000, 4],
  };
  const report = { bytes: bytes.byteLength };
  for (const [name, [call, fullRound, rounds]] of Object.entries(calls)) {
    const perRound = fullRound / ${sanitized ? 10 : 1};
    const started = Date.now();
    for (let i = 0; i < perRound; i++) call();
    const base = settle();
    const after = [];
    for (let r = 0; r < rounds; r++) {
      for (let i = 0; i < perRound; i++) call();
      after.push(settle());
    }
    report[name] = { calls: perRound * (rounds + 1), base, after, ms: Date.now() - started };
  }
  console.log(JSON.stringify(report));
`;

test('many calls leave rss and arrayBuffers flat after collection', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cbor-memory-'));
  try {
    // The young generation is capped: the engine grows it with the rate of
    // allocation (to 32 MiB for a loop that makes codecs), which rss would
    // show as growth.
    const run = spawnSync(process.execPath, ['--expose-gc', '--max-semi-space-size=2', '-e', child], {
      cwd: dir,
      encoding: 'utf8',
      timeout: 120_000,
    });
    assert.equal(run.status, 0, run.stderr);
    const report = JSON.parse(run.stdout);
    t.diagnostic(`the mid-size value encodes to ${report.bytes} bytes`);
    for (const [name, { calls, base, after, ms }] of Object.entries(report)) {
      if (name === 'bytes') continue;
      const rssGrowth = Math.max(...after.map((m) => m.rss)) - base.rss;
      const buffers = Math.max(...after.map((m) => m.arrayBuffers));
      t.diagnostic(
        `${name}: ${calls} calls in ${ms} ms; rss ` +
          `${(base.rss / MiB).toFixed(1)} MiB after warm-up, at most ` +
          `${(rssGrowth / MiB).toFixed(1)} MiB more after; arrayBuffers at most ${buffers} bytes`,
      );
      // Every buffer handed out was freed: what is left is node's own.
      assert.ok(buffers < MiB, `${name}: ${buffers} bytes of ArrayBuffers still alive`);
      // Twenty times what a flat run shows; a leak of 40 bytes a call passes it.
      if (!sanitized) {
        assert.ok(rssGrowth < 8 * MiB, `${name}: rss grew by ${rssGrowth} bytes after warm-up`);
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// What the add-on keeps from one call to the next (the names it has
// numbered, the shapes of decoded maps, the readers' tapes) must stay a few
// MB whatever it is given: a server decoding untrusted maps, or encoding
// whatever its callers send, must not keep their data.
const keeper = `
  const { createCodec, encode, decode } = require(${JSON.stringify(index)});
  const codec = createCodec();
  const heap = () => {
    for (let i = 0; i < 3; i++) globalThis.gc();
    return process.memoryUsage().heapUsed;
  };
  const long = 'k'.repeat(100_000);
  const cases = {
    // each a fresh long name or key
    'codec encode, distinct long names': () => { for (let i = 0; i < 300; i++) codec.encode({ [i + long]: 1 }); },
    'encode, distinct long names': () => { for (let i = 0; i < 300; i++) encode({ [i + long]: 1 }); },
    'codec decode, distinct long keys, each twice': () => {
      for (let i = 0; i < 300; i++) {
        const bytes = codec.encode({ [i + long]: 1 });
        codec.decode(bytes);
        codec.decode(bytes);
      }
    },
    'decode, 64 keys of 2 KB, each map twice': () => {
      for (let i = 0; i < 200; i++) {
        const o = {};
        for (let k = 0; k < 64; k++) o[i + '.' + k + long.slice(0, 2000)] = k;
        const bytes = encode(o);
        decode(bytes);
        decode(bytes);
      }
    },
    'codec decode, 4000 shapes of 64 short keys, each twice': () => {
      for (let i = 0; i < 4000; i++) {
        const o = {};
        for (let k = 0; k < 64; k++) o['s' + i + '_' + k] = k;
        const bytes = codec.encode(o);
        codec.decode(bytes);
        codec.decode(bytes);
      }
    },
    // the value's own parts, left behind by the walk's readers
    'codec encode, a 50 MB string in objects and long arrays': () => {
      const big = 'x'.repeat(50_000_000);
      codec.encode({ a: big, b: [big], c: [...Array(20).keys(), big], d: { e: [big] } });
    },
    'codec encode, an object of 100,000 names': () => {
      const o = {};
      for (let i = 0; i < 100_000; i++) o['n' + i] = i;
      codec.encode(o);
    },
  };
  const report = {};
  for (const [name, run] of Object.entries(cases)) {
    const before = heap();
    run();
    report[name] = heap() - before;
  }
  console.log(JSON.stringify(report));
`;

test('what the add-on keeps between calls stays a few MB, whatever the calls were given', (t) => {
  const run = spawnSync(process.execPath, ['--expose-gc', '-e', keeper], { encoding: 'utf8', timeout: 120_000 });
  assert.equal(run.status, 0, run.stderr);
  for (const [name, grown] of Object.entries(JSON.parse(run.stdout))) {
    t.diagnostic(`${name}: heap ${(grown / MiB).toFixed(1)} MiB more after`);
    assert.ok(grown < 4 * MiB, `${name}: the heap kept ${(grown / MiB).toFixed(1)} MiB`);
  }
});
