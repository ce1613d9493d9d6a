'use strict';
// What hooks cost: a codec with a tags table and one encoders class against a
// plain codec, both ways, on JSON files (whose values meet neither a hooked
// tag nor a hooked class, so only the looking costs). With --base, a plain
// codec of another build of the add-on too (an older build/Release/CBOR.node
// copied aside), for a change that must keep the plain codec's speed.
//
//   npm run bench:hooks -- [--quick] [--runs N] [--base old/CBOR.node] file.json ...
//
// Each run is a fresh process per file, the hooked and the plain codec timed
// in interleaved rounds there (bench/measure.js). The base build runs in
// processes of its own, against this build's plain codec in others, in turn:
// two builds in one process compile the same helper sources, which the
// engine then shares between them. The report gives, per ratio, the median
// over the runs, with the lowest and highest.

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { timeCells } = require('./measure');

const OPTIONS = {
  quick: { warmMs: 150, samples: 20, sampleMs: 15, cellBudgetMs: 4000 },
  full: { warmMs: 200, samples: 30, sampleMs: 40, cellBudgetMs: 15000 },
};

// mode 'hooks': the plain and the hooked codec; 'plain': the plain codec
// alone; a path: the plain codec of that build alone.
function child(mode, file, quick) {
  const { createCodec, Tagged } = require('..');
  const value = JSON.parse(fs.readFileSync(file, 'utf8'));
  const cells = [];
  const add = (name, codec, bytes) => {
    // id: direction first, so that timeCells gives the cells of one direction as many calls a sample.
    cells.push({ id: `encode ${name}`, name: `${name} encode`, fn: () => codec.encode(value) },
      { id: `decode ${name}`, name: `${name} decode`, fn: () => codec.decode(bytes) });
  };
  if (mode === 'hooks') {
    class Point {
      constructor(x, y) {
        this.x = x;
        this.y = y;
      }
    }
    const plain = createCodec();
    const hooked = createCodec({
      tags: { 24: (embedded) => hooked.decode(embedded), 40000: ([x, y]) => new Point(x, y) },
      encoders: new Map([[Point, (p) => new Tagged(40000, [p.x, p.y])]]),
    });
    const bytes = plain.encode(value);
    if (Buffer.compare(hooked.encode(value), bytes) !== 0) throw new Error('the hooked codec wrote other bytes');
    add('plain', plain, bytes);
    add('hooked', hooked, bytes);
  } else {
    // An older build's own createCodec(flags).
    const codec = mode === 'plain' ? createCodec() : require(path.resolve(mode)).createCodec(0);
    add('plain', codec, codec.encode(value));
  }
  return timeCells(cells, OPTIONS[quick ? 'quick' : 'full']).then(() => {
    console.log(JSON.stringify(Object.fromEntries(cells.map((c) => [c.name, c.ms]))));
  });
}

function run(mode, file, quick) {
  const out = spawnSync(process.execPath, [__filename, '--child', mode, file, quick ? 'quick' : ''], { encoding: 'utf8' });
  if (out.status !== 0) throw new Error(`${file}: ${out.stderr}`);
  return JSON.parse(out.stdout);
}

function main(argv) {
  if (argv[0] === '--child') return child(argv[1], argv[2], argv[3] === 'quick');
  let runs = 5;
  let base = null;
  let quick = false;
  const files = [];
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--quick') quick = true;
    else if (argv[i] === '--runs') runs = Number(argv[++i]);
    else if (argv[i] === '--base') base = argv[++i];
    else files.push(argv[i]);
  }
  if (files.length === 0 || !(runs >= 1)) {
    console.error('Usage: npm run bench:hooks -- [--quick] [--runs N] [--base old/CBOR.node] file.json ...');
    process.exit(2);
  }
  const names = ['hooked ÷ plain, encode', 'hooked ÷ plain, decode'];
  if (base) names.push('plain ÷ base, encode', 'plain ÷ base, decode');
  console.log(`| file | ${names.join(' | ')} |`);
  console.log(`|---|${names.map(() => '--:').join('|')}|`);
  for (const file of files) {
    const seen = names.map(() => []);
    for (let r = 0; r < runs; r++) {
      const ms = run('hooks', file, quick);
      seen[0].push(ms['hooked encode'] / ms['plain encode']);
      seen[1].push(ms['hooked decode'] / ms['plain decode']);
      if (!base) continue;
      // In turn, so that drift of the machine falls on both alike.
      let ours;
      let theirs;
      if (r % 2) {
        theirs = run(base, file, quick);
        ours = run('plain', file, quick);
      } else {
        ours = run('plain', file, quick);
        theirs = run(base, file, quick);
      }
      seen[2].push(ours['plain encode'] / theirs['plain encode']);
      seen[3].push(ours['plain decode'] / theirs['plain decode']);
    }
    const cell = (list) => {
      const s = [...list].sort((a, b) => a - b);
      return `${s[Math.floor(s.length / 2)].toFixed(2)} (${s[0].toFixed(2)}–${s[s.length - 1].toFixed(2)})`;
    };
    console.log(`| ${path.basename(file)} | ${seen.map(cell).join(' | ')} |`);
  }
}

main(process.argv.slice(2));
