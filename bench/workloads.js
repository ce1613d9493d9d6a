'use strict';
// The values the benchmark converts: JSON documents named on the command line, then a
// fixed set built here from a seeded generator, so every run times the same data.

const fs = require('node:fs');
const path = require('node:path');

// Small fast PRNG (mulberry32) so the built-in data is identical from run to run.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const WORDS = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot', 'golf', 'hotel',
  'india', 'juliett', 'kilo', 'lima', 'mike', 'november', 'oscar', 'papa'];

function smallObject() {
  return {
    id: 48151623,
    name: 'Ada Lovelace',
    email: 'ada@example.org',
    active: true,
    score: 98.625,
    tags: ['math', 'poetry', 'engines'],
    address: { city: 'London', postcode: 'W1', floor: 2 },
    created: '1815-12-10T08:30:00.000Z',
    manager: null,
    ratio: 0.1,
  };
}

function records(n) {
  const rnd = random(1);
  const pick = () => WORDS[Math.floor(rnd() * WORDS.length)];
  const out = [];
  for (let i = 0; i < n; i++) {
    out.push({
      id: i,
      name: `${pick()} ${pick()}`,
      email: `${pick()}.${i}@example.com`,
      active: rnd() < 0.5,
      age: 18 + Math.floor(rnd() * 60),
      balance: Math.round(rnd() * 1e8) / 100,
      tags: [pick(), pick()],
      location: { lat: rnd() * 180 - 90, lon: rnd() * 360 - 180 },
      note: rnd() < 0.2 ? null : pick().repeat(3),
    });
  }
  return out;
}

function floats(n) {
  const rnd = random(2);
  const out = new Array(n);
  for (let i = 0; i < n; i++) out[i] = (rnd() - 0.5) * 2000;
  return out;
}

function longString(bytes) {
  const rnd = random(3);
  let s = '';
  while (s.length < bytes) s += WORDS[Math.floor(rnd() * WORDS.length)] + ' ';
  return s.slice(0, bytes);
}

function map(pairs) {
  const o = {};
  for (let i = 0; i < pairs; i++) o[`key${i}`] = i;
  return o;
}

const MAP_LARGE = 'map of 100,000 pairs';
const MAP_SMALL = 'map of 10,000 pairs';

function builtIn() {
  return [
    { name: 'small object (10 keys)', value: smallObject() },
    { name: 'array of 1000 records', value: records(1000) },
    { name: '100,000 floats', value: floats(100000) },
    { name: '1 MB ASCII string', value: longString(1 << 20) },
    { name: MAP_LARGE, value: map(100000) },
    { name: MAP_SMALL, value: map(10000) },
  ];
}

function fromFile(file) {
  let value;
  try {
    value = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (err) {
    throw new Error(`${file} is not a readable JSON document: ${err.message}`);
  }
  return { name: path.basename(file), value };
}

module.exports = { builtIn, fromFile, MAP_LARGE, MAP_SMALL };
