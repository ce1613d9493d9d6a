'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const index = path.join(__dirname, '..');

test('deep values met at the end of the stack throw a RangeError, never crash', () => {
  // JavaScript recursion down to the engine's stack limit; on the way back up
  // the first frames each encode and decode 1000 levels, so some start with
  // almost no stack left. The engine checks its own calls only; the add-on's
  // recursion must check too, most of all in a worker, whose stack ends
  // 192 KiB past the engine's limit.
  const script = `
    const { isMainThread, parentPort } = require('node:worker_threads');
    const { encode, decode } = require(${JSON.stringify(index)});
    let arrays = 0, mixed = 0;
    for (let i = 0; i < 1000; i++) {
      arrays = [arrays];
      mixed = i % 2 ? [mixed] : { k: mixed };
    }
    const calls = [
      ['encode', () => encode(arrays)],
      ['encode', () => encode(mixed)],
      ['decode', () => decode(Buffer.from('81'.repeat(1000) + '00', 'hex'))],
      ['decode', () => decode(Buffer.from('a16161'.repeat(1000) + '00', 'hex'))],
    ];
    const outcomes = new Set();
    let tries = 0;
    function down() {
      try {
        down();
      } catch {}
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
    const outcomes = JSON.parse(child.stdout);
    for (const name of ['encode', 'decode']) {
      assert.ok(outcomes.some((o) => o.startsWith(name)), `${where}: ${name} ran`);
    }
    for (const outcome of outcomes) {
      assert.match(outcome, /^(en|de)code: (done|RangeError: Maximum call stack size exceeded)$/, where);
    }
  }
});
