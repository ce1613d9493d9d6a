'use strict';
// src/'s layers, read from the sources' own #include lines: the engine-free
// core (cbor/) <- the engine helpers (engine/) and the engine-free diagnostic
// notation (edn/) <- the walks (encode/, decode/, render/, stream/) <- the
// entry points (src/ itself). Includes run that way
// only, and the folders' includes form no cycle.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const src = path.join(__dirname, '..', 'src');

// Each folder's layer, lowest first; the generated header of src/js's scripts
// sits with the engine helpers that compile them. The diagnostic notation
// is built on the core alone, as the engine helpers are, and the renderings
// and entry points above use it.
const LAYERS = { cbor: 0, engine: 1, edn: 1, encode: 2, decode: 2, render: 2, stream: 2, '.': 3 };
// The folders with no engine in them.
const ENGINE_FREE = ['cbor', 'edn'];
const GENERATED = { 'cbor_native_js.h': 'engine' };

function sources() {
  return fs
    .readdirSync(src, { recursive: true })
    .filter((f) => /\.(cc|h|c)$/.test(f))
    .map((f) => ({ file: f, folder: path.dirname(f), text: fs.readFileSync(path.join(src, f), 'utf8') }));
}

// [{ from, to, header }] of every project include: `to` is the folder of the
// header it names.
function includes(files) {
  const edges = [];
  for (const { file, folder, text } of files) {
    for (const [, header] of text.matchAll(/^#include "([^"]+)"/gm)) {
      const to = GENERATED[header] || path.dirname(header);
      edges.push({ file, from: folder, to, header });
    }
  }
  return edges;
}

// The folders in a cycle of `edges`, or null.
function cycle(edges) {
  const next = new Map();
  for (const { from, to } of edges) {
    if (from === to) continue;
    if (!next.has(from)) next.set(from, new Set());
    next.get(from).add(to);
  }
  const state = new Map();  // 1: on the path, 2: done
  const pathTo = [];
  function visit(folder) {
    if (state.get(folder) === 2) return null;
    if (state.get(folder) === 1) return [...pathTo.slice(pathTo.indexOf(folder)), folder];
    state.set(folder, 1);
    pathTo.push(folder);
    for (const to of next.get(folder) || []) {
      const found = visit(to);
      if (found) return found;
    }
    pathTo.pop();
    state.set(folder, 2);
    return null;
  }
  for (const folder of next.keys()) {
    const found = visit(folder);
    if (found) return found;
  }
  return null;
}

test('every project include names a header that is there, in a folder of a known layer', () => {
  const files = sources();
  for (const folder of new Set(files.map((f) => f.folder))) {
    assert.ok(folder in LAYERS, `src/${folder} is in no layer`);
  }
  for (const { file, header } of includes(files)) {
    if (header in GENERATED) continue;
    assert.ok(fs.existsSync(path.join(src, header)), `${file} includes ${header}, which is not in src/`);
  }
});

test('includes run from the entry points down to the core, never up, and the folders form no cycle', () => {
  const edges = includes(sources());
  const upward = edges.filter(({ from, to }) => LAYERS[to] > LAYERS[from]);
  assert.deepEqual(
    upward.map((e) => `${e.file} includes ${e.header}`),
    [],
    'an include reaches a higher layer',
  );
  assert.equal(cycle(edges), null);
  // The cycle check itself, on a cycle through three folders.
  const looped = [
    { from: 'encode', to: 'decode' },
    { from: 'decode', to: 'render' },
    { from: 'render', to: 'encode' },
  ];
  assert.deepEqual(cycle(looped), ['encode', 'decode', 'render', 'encode']);
});

test('the core and the notation include no engine, Node or tinycbor header, and nothing outside the core reads a head by hand', () => {
  for (const { file, folder, text } of sources()) {
    if (ENGINE_FREE.includes(folder)) {
      const foreign = [...text.matchAll(/^#include <([^>]+)>/gm)]
        .map((m) => m[1])
        .filter((h) => /^(node|v8|uv|tinycbor)/.test(h));
      assert.deepEqual(foreign, [], file);
    }
    if (folder === 'cbor') continue;
    // The initial byte's fields and big-endian arguments are the core's to
    // take apart (cbor::MajorOf, InfoOf, ReadHead, ArgumentAt).
    const code = text.replace(/\/\/.*$/gm, '');
    for (const pattern of [/>>\s*5\b/, /&\s*0x1f\b/, /__builtin_bswap/]) {
      assert.doesNotMatch(code, pattern, `${file} reads a head itself`);
    }
  }
});

test('no JavaScript is kept in a C++ string: the sources hold no raw string, and only RunScript compiles a script', () => {
  for (const { file, text } of sources()) {
    assert.doesNotMatch(text, /\bR"[^(\s]*\(/, `${file} holds a raw string`);
    // The shape builders' source is made at run time, from src/js/decode_shape.js.
    if (file === path.join('engine', 'script.cc') || file === path.join('decode', 'objects.cc')) continue;
    assert.doesNotMatch(text, /Script::Compile|ScriptCompiler::/, `${file} compiles a script of its own`);
  }
});

test("decode's two readers reach each other only through decode/direct.h", () => {
  const read = (f) => fs.readFileSync(path.join(src, 'decode', f), 'utf8');
  const includers = sources()
    .filter(({ text }) => /^#include "decode\/direct\.h"/m.test(text))
    .map(({ file }) => file)
    .sort();
  assert.deepEqual(includers, [path.join('decode', 'addon_decoding.cc'), path.join('decode', 'direct.cc')]);
  // What the item-by-item path declares for its other users (the codec's
  // kinds, the numbers, the stream), none of which the direct reader names.
  const declared = (header) =>
    [...read(header).matchAll(/^[\w:<>,* &]*?\b(\w+)\(/gm)].map((m) => m[1]).filter((n) => n !== 'namespace');
  const names = [...declared('items.h'), ...declared('decode.h')];
  assert.ok(names.includes('beginDecode') && names.includes('ReadString'), names.join(' '));
  const direct = read('direct.cc').replace(/\/\/.*$/gm, '');
  assert.deepEqual(names.filter((n) => new RegExp(`\\b${n}\\s*\\(`).test(direct)), []);
  assert.doesNotMatch(direct, /#include "decode\/(items|decode)\.h"/);
});

test('each folder of src says in its README.md what it holds', () => {
  for (const folder of Object.keys(LAYERS).filter((f) => f !== '.').concat('js')) {
    const readme = path.join(src, folder, 'README.md');
    assert.ok(fs.existsSync(readme), `src/${folder}/README.md`);
    assert.match(fs.readFileSync(readme, 'utf8'), new RegExp(`^# src/${folder}: \\S`), readme);
  }
});
