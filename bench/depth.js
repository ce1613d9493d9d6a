'use strict';
// Work that must stay in proportion to the input however deep it nests:
// each case is timed at depth 1 and near the nesting bound, with the same
// bytes in it, and the report gives deep ÷ shallow. A walk that touches
// each byte once per level shows hundreds there; a linear one stays near 1.
//
//   npm run bench:depth [-- --quick]

const { timeCells } = require('./measure');
const { createCodec, comment } = require('..');

const codec = createCodec();
const sorted = createCodec({ deterministic: true });
const quick = process.argv.includes('--quick');
const opts = quick
  ? { samples: 10, sampleMs: 15, cellBudgetMs: 3000 }
  : { samples: 20, sampleMs: 40, cellBudgetMs: 10000 };
// Nine hundred containers cost a few ms of their own, whatever they hold.
const GOAL = 4;

function nestBytes(depth, open, close, inner) {
  return Buffer.concat([Buffer.alloc(depth, open), inner, Buffer.alloc(close ? depth : 0, close)]);
}

// 8 MB of text in a byte string: the payload every case carries.
const PAYLOAD = 8 << 20;
const bigBytes = Buffer.concat([Buffer.from([0x5a, 0, 0x80, 0, 0]), Buffer.alloc(PAYLOAD, 0x61)]);

const CASES = [
  {
    name: 'deterministic encode: 8 MB under {b: ..., a: 0}',
    make(depth) {
      let v = 'x'.repeat(PAYLOAD);
      for (let i = 0; i < depth; i++) v = { b: v, a: 0 };
      return () => sorted.encode(v);
    },
  },
  {
    name: 'decode: 8 MB in a map key nested in map keys',
    make(depth) {
      // Each level a map of two pairs, the second one's key the next level.
      const level = Buffer.from('a2 01 02'.replace(/ /g, ''), 'hex');
      const bytes = Buffer.concat([...Array(depth).fill(level), bigBytes, Buffer.alloc(depth, 0)]);
      return () => codec.decode(bytes);
    },
  },
  {
    name: 'encode: 200,000 empty arrays under nested arrays',
    make(depth) {
      let v = Array.from({ length: 200000 }, () => []);
      for (let i = 0; i < depth; i++) v = [v];
      return () => codec.encode(v);
    },
  },
  {
    name: 'comment: 1 MB of text inside nested arrays',
    make(depth) {
      const bytes = nestBytes(depth, 0x81, 0, Buffer.concat([Buffer.from([0x7a, 0, 0x10, 0, 0]), Buffer.alloc(1 << 20, 0x61)]));
      return () => comment(bytes);
    },
  },
];

const DEEP = 900;

async function main() {
  let failed = 0;
  console.log(`deep (${DEEP} levels) ÷ shallow (1 level), goal ≤ ${GOAL}`);
  for (const c of CASES) {
    const cells = [
      { id: 'shallow', fn: c.make(1) },
      { id: 'deep', fn: c.make(DEEP) },
    ];
    await timeCells(cells, opts);
    const ratio = cells[1].ms / cells[0].ms;
    if (!(ratio <= GOAL)) failed++;
    console.log(
      `${ratio.toFixed(2).padStart(7)}  ${c.name}  (${cells[0].ms.toFixed(2)} ms → ${cells[1].ms.toFixed(2)} ms)${ratio <= GOAL ? '' : '  over the goal'}`,
    );
  }
  process.exitCode = failed ? 1 : 0;
}

main();
