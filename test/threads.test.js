'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { createHash } = require('node:crypto');
const { Worker } = require('node:worker_threads');
const { encode, decode, createCodec, Tagged } = require('..');

const index = path.join(__dirname, '..');

// Where each row's child process starts, and how deep its own JavaScript may
// recurse there: to the engine's limit where that lies above the thread's end,
// else only until the add-on refuses (plain recursion would run off the
// stack; the engine never stops it). A worker's stack is Node's own 4 MiB
// whatever the shell's limit, its engine limit 192 KiB above the end.
const STACKS = [
  { name: 'the default stack', shell: [], node: [], mainDescent: 'engine' },
  // The engine's limit (984 KiB below the top) lies under the thread's end.
  { name: 'ulimit -s 900', shell: ['ulimit -s 900'], node: [], mainDescent: 'refusal' },
  { name: '--stack-size above ulimit -s', shell: ['ulimit -s 2048'], node: ['--stack-size=4000'], mainDescent: 'refusal' },
  // No /proc: the C library cannot say where the main thread's stack ends.
  // (The sanitizers' runtime cannot end a process without it.)
  {
    name: 'ulimit -s 900 without /proc',
    unshare: true,
    shell: ['mount -t tmpfs none /proc', 'ulimit -s 900'],
    node: [],
    mainDescent: 'refusal',
    skip: /libasan/.test(process.env.LD_PRELOAD || '') && 'the sanitizers need /proc',
  },
];

test('deep values met at the end of the stack throw a RangeError, never crash', async (t) => {
  // JavaScript recursion down to the end of the stack; on the way back up
  // the first frames each encode and decode 1000 levels, so some start with
  // almost no stack left. The engine checks its own calls only; the add-on's
  // recursion must check too, against the engine's limit rather than the
  // thread's end when the limit comes first: in a worker that end is 192 KiB
  // further down, on the main thread 7 MiB, and from Node 24 on a garbage
  // collection more than 40 KiB below the engine's limit aborts the process.
  // When the thread's end comes first (a small `ulimit -s`, a --stack-size
  // beyond it), the module must load and refuse above that end. Decoding a
  // kilobyte of text at every level makes collections happen deep in the
  // walks.
  const script = `
    const { isMainThread, parentPort, workerData } = require('node:worker_threads');
    const { encode, decode, createCodec } = require(${JSON.stringify(index)});
    const codec = createCodec();
    const useMaps = createCodec({ useMaps: true });
    let arrays = 0, mixed = 0, maps = 0;
    for (let i = 0; i < 1000; i++) {
      arrays = [arrays];
      mixed = i % 2 ? [mixed] : { k: mixed };
      maps = new Map([[i, maps]]);
    }
    // [text of 1000 bytes, [text, [... 0]]]: 1000 levels, a string made at each.
    const texts = Buffer.from(('82' + '7903e8' + '61'.repeat(1000)).repeat(1000) + '00', 'hex');
    const calls = [
      ['encode', () => encode(arrays)],
      ['encode', () => encode(mixed)],
      ['encode', () => codec.encode(maps)],
      ['decode', () => decode(Buffer.from('81'.repeat(1000) + '00', 'hex'))],
      ['decode', () => decode(Buffer.from('a16161'.repeat(1000) + '00', 'hex'))],
      ['decode', () => useMaps.decode(Buffer.from('a16161'.repeat(1000) + '00', 'hex'))],
      ['decode', () => codec.decode(texts)],
    ];
    const descent = isMainThread ? process.env.DESCENT : workerData;
    const one = Buffer.from('8100', 'hex');
    // Whether the add-on refuses even one level here.
    const atFloor = () => {
      try {
        decode(one);
        return false;
      } catch (err) {
        if (err instanceof RangeError) return true;
        throw err;
      }
    };
    const outcomes = new Set();
    let tries = 0;
    function down() {
      if (descent === 'engine' || !atFloor()) {
        try {
          down();
        } catch {}
      }
      if (tries++ < 200) {
        for (const [name, call] of calls) {
          try {
            call();
            outcomes.add(name + ': done');
          } catch (err) {
            outcomes.add(name + ': ' + err.constructor.name + ': ' + err.message);
          }
        }
      }
    }
    down();
    const report = JSON.stringify([...outcomes].sort());
    if (isMainThread) console.log(report);
    else parentPort.postMessage(report);
  `;
  const canUnshare = spawnSync('unshare', ['-m', 'true']).status === 0;
  for (const row of STACKS) {
    const skip = row.skip || (row.unshare && !canUnshare && 'needs unshare -m (root)');
    await t.test(row.name, { skip }, () => {
      for (const where of ['main thread', 'worker thread']) {
        const code =
          where === 'main thread'
            ? script
            : `const { Worker } = require('node:worker_threads');
               const w = new Worker(${JSON.stringify(script)}, { eval: true, workerData: 'engine' });
               w.on('message', (line) => console.log(line));
               w.on('error', (err) => { console.error(err); process.exitCode = 1; });`;
        // The shell sets the limit, then becomes node: sh -c 'ulimit …; exec "$@"'.
        const shell = ['sh', '-c', [...row.shell, 'exec "$@"'].join(' && '), 'sh'];
        const command = [...(row.unshare ? ['unshare', '-m'] : []), ...shell, process.execPath, ...row.node, '-e', code];
        const child = spawnSync(command[0], command.slice(1), {
          encoding: 'utf8',
          env: { ...process.env, DESCENT: row.mainDescent },
        });
        const at = `${row.name}, ${where}`;
        assert.equal(child.signal, null, `${at}: killed by ${child.signal}\n${child.stderr}`);
        assert.equal(child.status, 0, `${at}: ${child.stderr}`);
        const outcomes = JSON.parse(child.stdout);
        for (const name of ['encode', 'decode']) {
          assert.ok(outcomes.includes(`${name}: RangeError: Maximum call stack size exceeded`), `${at}: ${name} met the limit`);
        }
        for (const outcome of outcomes) {
          assert.match(outcome, /^(en|de)code: (done|RangeError: Maximum call stack size exceeded)$/, at);
        }
      }
    });
  }
});

test('values under a Map\'s number keys met at the end of the stack give their bytes or the RangeError', () => {
  // Each Map's value is an object the walker walks, called from C++; where
  // the stack ends below one, its RangeError must end the call. From Node 22
  // on, it was once dropped by the engine call that wrote the key into the
  // path, and the walk went on: other bytes, or "Converting circular
  // structure" and "Two keys ... have the same encoding". The stack runs out
  // at a different level on each of the calls made on the way back up.
  const script = `
    const { createCodec } = require(${JSON.stringify(index)});
    const rows = [createCodec(), createCodec({ deterministic: true })].map((codec) => {
      let value = 0;
      for (let i = 0; i < 200; i++) value = i % 2 ? new Map([[i + 0.5, value], [i, 1]]) : { k: value };
      return [codec, value, Buffer.from(codec.encode(value)).toString('hex')];
    });
    const outcomes = {};
    let tries = 0;
    function down() {
      try {
        down();
      } catch {}
      if (tries++ < 3000) {
        for (const [codec, value, expected] of rows) {
          let outcome;
          try {
            outcome = Buffer.from(codec.encode(value)).toString('hex') === expected ? 'the same bytes' : 'other bytes';
          } catch (err) {
            outcome = err.constructor.name + ': ' + err.message;
          }
          outcomes[outcome] = (outcomes[outcome] || 0) + 1;
        }
      }
    }
    down();
    console.log(JSON.stringify(outcomes));
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.equal(child.status, 0, child.stderr);
  const outcomes = JSON.parse(child.stdout);
  assert.deepEqual(Object.keys(outcomes).sort(), ['RangeError: Maximum call stack size exceeded', 'the same bytes'], child.stdout);
});

// Encodes and decodes 1000 levels of each kind, the bound of both directions,
// and says for each whether the kinds of container at every level came back.
function deepRoundTrips(cbor) {
  const nest = (make) => {
    let value = 0;
    for (let i = 0; i < 1000; i++) value = make(value, i);
    return value;
  };
  const kinds = (value) => {
    const found = [];
    while (value !== 0) {
      found.push(Array.isArray(value) ? 'Array' : value instanceof Map ? 'Map' : value.constructor.name);
      if (Array.isArray(value)) value = value[0];
      else if (value instanceof Map) value = [...value.values()][0];
      else if (value instanceof cbor.Tagged) value = value.value;
      else value = value.k;
    }
    return found.join(' ');
  };
  const codec = cbor.createCodec();
  const useMaps = cbor.createCodec({ useMaps: true });
  const rows = [
    ['arrays, encode and decode', cbor, nest((v) => [v])],
    ['objects, encode and decode', cbor, nest((v) => ({ k: v }))],
    ['arrays', codec, nest((v) => [v])],
    ['objects', codec, nest((v) => ({ k: v }))],
    ['objects read as Maps', useMaps, nest((v) => ({ k: v })), (kind) => kind.replaceAll('Object', 'Map')],
    ['Maps with number keys', codec, nest((v, i) => new Map([[i, v]]))],
    ['Tagged', codec, nest((v) => new cbor.Tagged(6, v))],
    ['mixed', codec, nest((v, i) => [[v], { k: v }, new Map([[i, v]]), new cbor.Tagged(6, v)][i % 4])],
  ];
  return rows.map(([name, { encode, decode }, value, expect = (kind) => kind]) => {
    try {
      return `${name}: ${kinds(decode(encode(value))) === expect(kinds(value)) ? 'read back' : 'read back differently'}`;
    } catch (err) {
      return `${name}: ${err.constructor.name}: ${err.message}`;
    }
  });
}

test('what encode writes at the depth bound, decode reads back, from a top-level call', async () => {
  // The walks use little stack per level, and only what lies above the
  // engine's limit (984 KiB below the main thread's top), so that 1000 levels
  // of every kind fit there: nested Maps used to stop at 964 on Node 20.
  const main = deepRoundTrips(require('..'));
  assert.equal(main.length, 8);
  assert.deepEqual(main.filter((row) => !row.endsWith(': read back')), [], 'main thread');
  const worker = new Worker(
    `const { parentPort, workerData } = require('node:worker_threads');
     parentPort.postMessage((${deepRoundTrips})(require(workerData)));`,
    { eval: true, workerData: index },
  );
  const rows = await new Promise((resolve, reject) => worker.once('message', resolve).once('error', reject));
  assert.deepEqual(rows, main, 'worker thread');
});

// The add-on itself, for its test-only stackLeft().
const binding = require(
  process.env.CBOR_NATIVE_BINARY
    ? path.resolve(process.env.CBOR_NATIVE_BINARY)
    : path.join(index, 'build', 'Release', 'CBOR.node'),
);

// One level of each kind, as the bytes before and after what it holds.
const LEVEL = {
  array: ['81', ''],
  object: ['a16161', ''],
  Map: ['a101', ''], // a number key: the codec reads it as a Map
  'object that turns into a Map': ['a261610001', ''], // {a: 0, 1: …}
  'indefinite Map': ['bf01', 'ff'],
  'indefinite array': ['9f', 'ff'],
  tag: ['c6', ''],
};

const RELEASE_ONLY = /libasan/.test(process.env.LD_PRELOAD || '') && "the sanitizers' frames are larger: the bound is that of release builds";

test('1000 levels take at most 600 KiB of stack, whichever way decode goes, and encode of each kind or kinds in turn', { skip: RELEASE_ONLY }, () => {
  // What the README promises for a top-level call. The direct reader hands
  // items to tinycbor's path and back, so a level may hold frames of both:
  // kinds in turn make decode cross at every level. Measured from a hook at
  // the innermost level (a tag for decode, a getter for encode) against the
  // top.
  const KiB600 = 600 * 1024;
  let inner;
  const measure = () => {
    inner = binding.stackLeft();
    return 0;
  };
  const tags = { 40000: measure };
  const codec = createCodec({ tags });
  const useMaps = createCodec({ useMaps: true, tags });
  const taken = (call) => {
    inner = undefined;
    const top = binding.stackLeft();
    call();
    assert.notEqual(inner, undefined, 'the innermost level was reached');
    return top - inner;
  };
  const rows = [];
  const decodeRows = [
    ['arrays', codec, ['array']],
    ['objects', codec, ['object']],
    ['objects read as Maps', useMaps, ['object']],
    ['Maps', codec, ['Map']],
    ['objects that turn into Maps', codec, ['object that turns into a Map']],
    ['arrays and objects read as Maps', useMaps, ['array', 'object']],
    ['objects and Maps', codec, ['object', 'Map']],
    ['indefinite Maps and arrays', codec, ['indefinite Map', 'array']],
    ['indefinite arrays and Maps', codec, ['indefinite array', 'Map']],
    ['tags and Maps', codec, ['tag', 'Map']],
  ];
  for (const [name, { decode }, kinds] of decodeRows) {
    // 999 levels and the hooked tag: 1000.
    let head = '';
    let tail = '';
    for (let i = 0; i < 999; i++) {
      const [before, after] = LEVEL[kinds[i % kinds.length]];
      head += before;
      tail = after + tail;
    }
    const bytes = Buffer.from(`${head}d99c4000${tail}`, 'hex');
    rows.push([`decode ${name}`, taken(() => decode(bytes))]);
    rows.push([`decode ${name}, tinycbor's path`, taken(() => binding.tinycborOnly(() => decode(bytes)))]);
  }
  const plain = createCodec();
  const encodeRows = [
    ['arrays', encode, (v) => [v]],
    ['objects', encode, (v) => ({ k: v })],
    ['arrays, codec', plain.encode, (v) => [v]],
    ['objects, codec', plain.encode, (v) => ({ k: v })],
    ['Maps, codec', plain.encode, (v, i) => new Map([[i, v]])],
    ['Tagged, codec', plain.encode, (v) => new Tagged(6, v)],
    // Kinds the codec writes in C++ in turn with those the walker writes.
    ['Maps and objects, codec', plain.encode, (v, i) => (i % 2 ? new Map([[i, v]]) : { k: v })],
    ['Maps and arrays, codec', plain.encode, (v, i) => (i % 2 ? new Map([['k', v]]) : [v])],
    ['Tagged and objects, codec', plain.encode, (v, i) => (i % 2 ? new Tagged(6, v) : { k: v })],
    ['Tagged and arrays, codec', plain.encode, (v, i) => (i % 2 ? new Tagged(6, v) : [v])],
  ];
  for (const [name, encode, make] of encodeRows) {
    // 999 levels around an object whose getter measures: 1000.
    let value = {
      get k() {
        return measure();
      },
    };
    for (let i = 0; i < 999; i++) value = make(value, i);
    rows.push([`encode ${name}`, taken(() => encode(value))]);
  }
  assert.equal(rows.length, 30);
  const over = rows.filter(([, bytes]) => bytes > KiB600).map(([name, bytes]) => `${name}: ${Math.round(bytes / 1024)} KiB`);
  assert.deepEqual(over, []);
});

// The same values on every thread, made from the worker's number and the
// round, so the main thread can work out what each worker must get.
function makeValue(n, i) {
  const text = 'é\u{1F600}\u0000'.repeat(i % 23) + `w${n}`;
  const list = Array.from({ length: (i * 7 + n) % 40 }, (_, k) => (k % 3 ? k * n + 0.5 : `s${k}`));
  const shaped = Array.from({ length: i % 5 }, (_, k) => ({ id: k, name: `n${n}-${k}`, ok: k % 2 === 0 }));
  let deep = n;
  for (let d = 0; d < (i % 4) * 60; d++) deep = d % 2 ? [deep] : { [`level${n}`]: deep };
  return { worker: n, i, text, list, shaped, deep, [`key${i % 17}`]: -0, big: 2 ** 60 + i * 4096 };
}

const WORKER = `
  const { parentPort, workerData } = require('node:worker_threads');
  const assert = require('node:assert/strict');
  const { createHash } = require('node:crypto');
  const { encode, decode } = require(workerData.index);
  const makeValue = ${makeValue.toString()};
  const { n, calls, start } = workerData;
  // Start together, so the threads really overlap.
  Atomics.add(start, 0, 1);
  while (Atomics.load(start, 0) < workerData.workers) Atomics.wait(start, 1, 0, 1);
  const digest = createHash('sha256');
  for (let i = 0; i < calls; i++) {
    const value = makeValue(n, i);
    const bytes = encode(value);
    digest.update(new Uint8Array(bytes));
    assert.deepStrictEqual(decode(bytes), value, 'worker ' + n + ' call ' + i);
  }
  parentPort.postMessage(digest.digest('hex'));
`;

function runWorkers(workers, calls) {
  const start = new Int32Array(new SharedArrayBuffer(8));
  return Promise.all(
    Array.from({ length: workers }, (_, n) => {
      const worker = new Worker(WORKER, { eval: true, workerData: { index, n, calls, start, workers } });
      return new Promise((resolve, reject) => {
        let digest;
        worker.once('message', (m) => (digest = m));
        worker.once('error', reject);
        worker.once('exit', (code) => (code === 0 && digest ? resolve(digest) : reject(new Error(`worker ${n} exited with ${code}`))));
      });
    }),
  );
}

test('worker threads encode and decode different values at the same time, all correct', async () => {
  const WORKERS = 4;
  const CALLS = 1500;
  // What each worker must produce, worked out on this thread alone.
  const expected = Array.from({ length: WORKERS }, (_, n) => {
    const digest = createHash('sha256');
    for (let i = 0; i < CALLS; i++) digest.update(new Uint8Array(encode(makeValue(n, i))));
    return digest.digest('hex');
  });
  // Fresh workers each round: the add-on loads and unloads with them.
  for (let round = 0; round < 3; round++) {
    assert.deepEqual(await runWorkers(WORKERS, CALLS), expected, `round ${round}`);
  }
});

test('workers terminated in the middle of encoding and decoding leave the process sound', async () => {
  const script = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { encode, decode } = require(workerData.index);
    const value = Array.from({ length: 2000 }, (_, k) => ({ k, s: 'x'.repeat(k % 100), a: [k, [k]] }));
    parentPort.postMessage('running');
    for (;;) decode(encode(value));
  `;
  for (let round = 0; round < 5; round++) {
    const workers = Array.from({ length: 3 }, () => new Worker(script, { eval: true, workerData: { index } }));
    await Promise.all(workers.map((w) => new Promise((resolve) => w.once('message', resolve))));
    await new Promise((resolve) => setTimeout(resolve, 20 + 10 * round));
    const codes = await Promise.all(workers.map((w) => w.terminate()));
    assert.deepEqual(codes, [1, 1, 1]);
  }
  // This thread still works.
  assert.deepEqual(decode(encode({ after: [1, 'x'] })), { after: [1, 'x'] });
});

test('workers load the package one after another and at once when the main thread never does', () => {
  // A fresh process whose main thread never requires the package: only then
  // does every worker after the first depend on finding the add-on again.
  const script = `
    const { Worker } = require('node:worker_threads');
    const code = "const { createCodec } = require(" + ${JSON.stringify(JSON.stringify(index))} + ");" +
      "require('node:worker_threads').parentPort.postMessage(createCodec().decode(createCodec().encode([1, 'x']))[1]);";
    const run = () => new Promise((resolve, reject) => {
      const w = new Worker(code, { eval: true });
      let got;
      w.once('message', (m) => (got = m));
      w.once('error', reject);
      w.once('exit', () => resolve(got));
    });
    (async () => {
      const results = [];
      for (let i = 0; i < 3; i++) results.push(await run());
      results.push(...(await Promise.all([run(), run(), run(), run()])));
      console.log(JSON.stringify({ main: Object.keys(require.cache).some((f) => f.startsWith(${JSON.stringify(index)})), results }));
    })().catch((e) => { console.error(e.message); process.exitCode = 1; });
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), { main: false, results: Array(7).fill('x') });
});

test('a codec result given away by any means the line has changes no other result and no later call', () => {
  // Small results may share a buffer, as Node's own small Buffers do, but
  // only where the engine refuses to detach it: then a transfer throws and
  // detaches nothing; elsewhere each result has a buffer of its own, and a
  // transfer empties that one only. Either way the other results held keep
  // their bytes and later calls write only into memory of their own: the
  // add-on once kept writing into a buffer given to another thread.
  const script = `
    const { Worker, MessageChannel, isMainThread, parentPort } = require('node:worker_threads');
    const { createCodec } = require(${JSON.stringify(index)});
    const { encode, decode } = createCodec();
    const hex = (r) => Buffer.from(r.buffer, r.byteOffset, r.byteLength).toString('hex');
    const ways = {
      'postMessage to a port': (r) => {
        const { port1, port2 } = new MessageChannel();
        try {
          port1.postMessage(r, [r.buffer]);
        } finally {
          port1.close();
          port2.close();
        }
      },
      'postMessage to a worker': (r) => {
        const worker = new Worker('', { eval: true });
        try {
          worker.postMessage(r, [r.buffer]);
        } finally {
          worker.terminate();
        }
      },
      structuredClone: (r) => structuredClone(r, { transfer: [r.buffer] }),
    };
    if (typeof ArrayBuffer.prototype.transfer === 'function') {
      ways['ArrayBuffer.prototype.transfer'] = (r) => r.buffer.transfer();
      ways['ArrayBuffer.prototype.transferToFixedLength'] = (r) => r.buffer.transferToFixedLength();
    }
    const report = {};
    for (const [way, giveAway] of Object.entries(ways)) {
      const held = Array.from({ length: 40 }, (_, i) => encode({ i, s: 'x'.repeat(i * 3) }));
      const before = held.map(hex);
      const given = held[20];
      const shared = held.some((r) => r !== given && r.buffer === given.buffer);
      let outcome = 'given away';
      try {
        giveAway(given);
      } catch (err) {
        outcome = err.name;
      }
      // A copy without a transfer holds the result's buffer, no more.
      const copied = held[5].buffer.byteLength <= 8192 && hex(structuredClone(held[5])) === before[5];
      let later = 0;
      for (let i = 0; i < 3000; i++) {
        const value = { job: i, pad: 'p'.repeat(i % 70), list: [i, i / 2] };
        const back = decode(encode(value));
        if (back.job === i && back.pad === value.pad && back.list[1] === i / 2) later++;
      }
      report[way] = {
        outcome,
        shared,
        given: given.length === 0 ? 'emptied' : hex(given) === before[20] ? 'whole' : 'changed',
        others: held.every((r, i) => r === given || hex(r) === before[i]),
        copied,
        later,
      };
    }
    if (isMainThread) console.log(JSON.stringify(report));
    else parentPort.postMessage(JSON.stringify(report));
  `;
  for (const where of ['main thread', 'worker thread']) {
    const code =
      where === 'main thread'
        ? script
        : `const { Worker } = require('node:worker_threads');
           const w = new Worker(${JSON.stringify(script)}, { eval: true });
           w.on('message', (line) => console.log(line));
           w.on('error', (err) => { console.error(err); process.exitCode = 1; });`;
    const child = spawnSync(process.execPath, ['-e', code], { encoding: 'utf8' });
    assert.equal(child.signal, null, `${where}: killed by ${child.signal}\n${child.stderr}`);
    assert.equal(child.status, 0, `${where}: ${child.stderr}`);
    const report = JSON.parse(child.stdout);
    assert.ok(report['postMessage to a port'] && report.structuredClone, where);
    for (const [way, r] of Object.entries(report)) {
      const label = `${where}, ${way}: ${JSON.stringify(r)}`;
      // A shared buffer is never given away; one of its own, only it.
      const expected = r.outcome === 'given away' ? 'emptied' : 'whole';
      assert.equal(r.given, expected, label);
      assert.ok(r.outcome !== 'given away' || !r.shared, label);
      assert.ok(r.others && r.copied, label);
      assert.equal(r.later, 3000, label);
    }
  }
});
