'use strict';
// The codec's hooks: tags (decode), encoders (encode), hooks that call the
// codec again, hooks that throw, and URLs as tag 32.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createCodec, Tagged, Simple } = require('..');

const plain = createCodec();
const bytes = (hex) => Buffer.from(hex.replace(/\s+/g, ''), 'hex');
const hexOf = (b) => Buffer.from(b).toString('hex');

class Point {
  constructor(x, y) {
    this.x = x;
    this.y = y;
  }
}
class Point3 extends Point {
  constructor(x, y, z) {
    super(x, y);
    this.z = z;
  }
}
// A private tag (first come, first served range) for Points.
const POINT = 40000;
const points = {
  encoders: new Map([[Point, (p) => new Tagged(POINT, [p.x, p.y])]]),
  tags: { [POINT]: ([x, y]) => new Point(x, y) },
};

test('a class written as a private tag comes back as that class', () => {
  const codec = createCodec(points);
  const value = { at: new Point(1, 2), list: [new Point(-1, 0.5)], m: new Map([[new Point(3, 4), 'key']]) };
  const out = codec.encode(value);
  assert.equal(hexOf(codec.encode(new Point(1, 2))), 'd99c40820102');
  const back = codec.decode(out);
  assert.deepStrictEqual(back, value);
  assert.ok(back.at instanceof Point && back.list[0] instanceof Point);
  // Without the hooks the same bytes are a Tagged, and a Point a map.
  assert.deepStrictEqual(plain.decode(codec.encode(new Point(1, 2))), new Tagged(POINT, [1, 2]));
  assert.equal(hexOf(plain.encode(new Point(1, 2))), 'a2617801617902');
});

test('tag hooks: keys of an object or a Map, content decoded by the codec, the tag number as given', () => {
  const seen = [];
  const note = (content, tag) => (seen.push([content, tag]), 'hooked');
  const cases = [
    // [name, tags, input, content, tag]
    ['object key', { 100: note }, 'd864 6161', 'a', 100],
    ['Map, number key', new Map([[100, note]]), 'd864 6161', 'a', 100],
    ['Map, bigint key', new Map([[100n, note]]), 'd864 6161', 'a', 100],
    ['tag 2^53 - 1, a number', new Map([[2 ** 53 - 1, note]]), 'db001fffffffffffff 00', 0, 2 ** 53 - 1],
    ['tag 2^53, a bigint', new Map([[2n ** 53n, note]]), 'db0020000000000000 00', 0, 2n ** 53n],
    ['tag 2^64 - 1 as object key', { '18446744073709551615': note }, 'dbffffffffffffffff 00', 0, 2n ** 64n - 1n],
    ['tag 0 (built in)', { 0: note }, 'c0 6161', 'a', 0],
    ['tag 1 (built in), any content', { 1: note }, 'c1 6161', 'a', 1],
    ['tag 2 (built in)', { 2: note }, 'c2 4101', new Uint8Array([1]), 2],
    ['tag 32 (URL)', { 32: note }, 'd820 6161', 'a', 32],
    ['tag 258 (Set)', { 258: note }, 'd90102 820101', [1, 1], 258],
    ['tag 259, a map of text keys', { 259: note }, 'd90103 a1616101', { a: 1 }, 259],
    ['tag 55799', { 55799: note }, 'd9d9f7 f6', null, 55799],
    ['content with tags of its own', { 100: note }, 'd864 c11a514b67b0', new Date(1363896240000), 100],
  ];
  for (const [name, tags, input, content, tag] of cases) {
    seen.length = 0;
    assert.equal(createCodec({ tags }).decode(bytes(input)), 'hooked', name);
    assert.deepStrictEqual(seen, [[content, tag]], name);
  }
  // Tags without a hook keep their meaning.
  const codec = createCodec({ tags: { 100: note } });
  assert.deepStrictEqual(codec.decode(bytes('82 c11a514b67b0 d865 01')), [new Date(1363896240000), new Tagged(101, 1)]);
  assert.deepStrictEqual(codec.decode(bytes('d864 d864 01')), 'hooked');
  assert.deepStrictEqual(seen.at(-1), ['hooked', 100]);
});

test('a hooked built-in tag: decode takes what the hook takes, and so does encode', () => {
  const asSeconds = createCodec({ tags: { 1: (seconds) => ({ seconds }) } });
  assert.deepStrictEqual(asSeconds.decode(bytes('c11a514b67b0')), { seconds: 1363896240 });
  // Content that would be refused for tag 1 is the hook's to judge, both ways.
  assert.throws(() => plain.encode(new Tagged(1, 'x')), { message: 'Tag 1 content is not a number at value' });
  assert.deepStrictEqual(asSeconds.decode(asSeconds.encode(new Tagged(1, 'x'))), { seconds: 'x' });
  const anyBytes = createCodec({ tags: { 70: (raw) => raw.length } });
  assert.equal(anyBytes.decode(anyBytes.encode(new Tagged(70, new Uint8Array(5)))), 5);
  assert.throws(() => anyBytes.encode(new Tagged(71, new Uint8Array(5))), /Tag 71 content of 5 bytes/);
});

test('encoders match the exact prototype only, and come before the built-in kinds', () => {
  const named = (name) => () => new Tagged(POINT, name);
  const codec = createCodec({
    encoders: new Map([
      [Point, named('Point')],
      [Date, (d) => new Tagged(0, d.toISOString())],
      [Map, (m) => Object.fromEntries(m)],
      [Uint8Array, named('Uint8Array')],
    ]),
  });
  const cases = [
    // [name, value, hex]
    ['the class', new Point(1, 2), 'd99c40' + '65506f696e74'],
    ['a subclass is a map of its properties', new Point3(1, 2, 3), 'a3617801617902617a03'],
    ['Object.create of the prototype', Object.create(Point.prototype), 'd99c40' + '65506f696e74'],
    ['a Date', new Date(0), 'c0' + '7818' + hexOf(Buffer.from('1970-01-01T00:00:00.000Z'))],
    ['a Map', new Map([['a', 1]]), 'a1616101'],
    ['a Uint8Array', new Uint8Array(1), 'd99c40' + '6a55696e74384172726179'],
    ['a Buffer has a prototype of its own', Buffer.from([1]), '4101'],
    // Plain objects, objects without a prototype and proxies are never looked up.
    ['a plain object', { x: 1 }, 'a1617801'],
    ['no prototype', Object.assign(Object.create(null), { x: 1 }), 'a1617801'],
    ['a proxy of a Point', new Proxy(new Point(1, 2), {}), 'a2617801617902'],
  ];
  for (const [name, value, hex] of cases) assert.equal(hexOf(codec.encode(value)), hex, name);
  // The codec's own classes too.
  const simpleTags = createCodec({ encoders: new Map([[Tagged, (t) => new Simple(t.tag)]]) });
  assert.equal(hexOf(simpleTags.encode([new Tagged(5, 0)])), '81e5');
});

test('a replacement goes through the same rules, hooks included; one without progress is too deep', () => {
  class A {}
  class B {}
  class Box {
    constructor(inner) {
      this.inner = inner;
    }
  }
  const chain = createCodec({
    encoders: new Map([
      [A, () => new B()],
      [B, () => 'b'],
      [Box, (box) => new Tagged(POINT, box.inner)],
    ]),
  });
  assert.equal(hexOf(chain.encode([new A()])), '81' + '6162');
  assert.equal(hexOf(chain.encode(new Box(new Box(new A())))), 'd99c40' + 'd99c40' + '6162');
  const tooDeep = { name: 'RangeError', message: /^Value is nested deeper than 1000 levels at value/ };
  const cases = [
    // [name, encoders, value]
    ['itself', new Map([[A, (a) => a]]), new A()],
    ['a new instance of its class', new Map([[A, () => new A()]]), { a: new A() }],
    ['two classes in turn', new Map([[A, () => new B()], [B, () => new A()]]), [new A()]],
  ];
  for (const [name, encoders, value] of cases) {
    let calls = 0;
    const counted = new Map([...encoders].map(([type, hook]) => [type, (v) => (calls++, hook(v))]));
    assert.throws(() => createCodec({ encoders: counted }).encode(value), tooDeep, name);
    assert.ok(calls <= 1000, `${name}: ${calls} calls`);
  }
  // With progress, the walk nests until the bound, or until the engine's
  // stack ends inside a hook, whose RangeError is then the cause.
  for (const hook of [(a) => [a], (a) => new Tagged(7, a)]) {
    assert.throws(
      () => createCodec({ encoders: new Map([[A, hook]]) }).encode(new A()),
      (e) => e instanceof RangeError || e.cause instanceof RangeError,
    );
  }
  // Replacements in a row count towards the bound as levels do, until one nests.
  const nest = (levels, leaf) => {
    let value = leaf;
    for (let i = 0; i < levels; i++) value = [value];
    return value;
  };
  const renamed = createCodec({ encoders: new Map([[A, () => new B()], [B, () => 0]]) });
  assert.deepStrictEqual(plain.decode(renamed.encode(nest(998, new A()))), nest(998, 0));
  assert.throws(() => renamed.encode(nest(999, new A())), tooDeep);
  assert.deepStrictEqual(plain.decode(renamed.encode(nest(999, new B()))), nest(999, 0));
});

test('hooks may call the codec again: embedded CBOR through tag 24', () => {
  const codec = createCodec({
    tags: { 24: (embedded) => codec.decode(embedded) },
    encoders: new Map([[Point, (p) => new Tagged(24, codec.encode({ x: p.x, y: p.y }))]]),
  });
  assert.equal(hexOf(codec.encode(new Point(1, 2))), 'd818' + '47' + 'a2617801617902');
  assert.deepStrictEqual(codec.decode(codec.encode([new Point(1, 2), new Point(3, 4)])), [{ x: 1, y: 2 }, { x: 3, y: 4 }]);
  // Nested twice, inside the walks' own state: objects read in runs on the
  // way out, shapes and arrays of numbers built in one call on the way in.
  const wide = (n) => Object.fromEntries(Array.from({ length: n }, (_, i) => [`key${i}`, i % 3 ? i / 2 : `v${i}`]));
  const numbers = Array.from({ length: 100 }, (_, i) => i + 0.5);
  const inner = { numbers, wide: wide(40), list: Array.from({ length: 30 }, (_, i) => ({ id: i, name: `n${i}` })) };
  const outer = {
    before: wide(40),
    records: Array.from({ length: 20 }, (_, i) => ({ id: i, name: `n${i}` })),
    point: new Tagged(24, codec.encode(new Tagged(24, codec.encode(inner)))),
    after: wide(40),
    numbers,
  };
  const expected = { ...outer, point: inner };
  for (let round = 0; round < 3; round++) {
    assert.deepStrictEqual(codec.decode(codec.encode(outer)), expected);
    assert.deepStrictEqual(plain.decode(plain.encode(expected)), expected);
  }
});

test('a hook\'s exception is the cause of an error that says where; the next call works', () => {
  const thrown = new RangeError('thrown by the hook');
  const boom = () => {
    throw thrown;
  };
  const refusedInside = createCodec({ tags: { 24: (b) => refusedInside.decode(b) } });
  const cases = [
    // [name, call, message, where]
    ['encoder', () => createCodec({ encoders: new Map([[Point, boom]]) }).encode({ a: [1, new Point(0, 0)] }), 'The encoder for Point threw at value.a[1]', { path: 'value.a[1]' }],
    ['encoder of a Map key', () => createCodec({ encoders: new Map([[Point, boom]]) }).encode(new Map([[new Point(0, 0), 1]])), 'The encoder for Point threw at value.keys()[0]', { path: 'value.keys()[0]' }],
    ['tag hook', () => createCodec({ tags: { 100: boom } }).decode(bytes('8201 d864 00')), 'The hook for tag 100 threw at byte 2', { offset: 2 }],
    ['tag hook, bigint tag', () => createCodec({ tags: new Map([[2n ** 64n - 1n, boom]]) }).decode(bytes('dbffffffffffffffff 00')), 'The hook for tag 18446744073709551615 threw at byte 0', { offset: 0 }],
  ];
  for (const [name, call, message, where] of cases) {
    assert.throws(call, (e) => {
      assert.equal(e.constructor, Error, name);
      assert.equal(e.message, message, name);
      assert.equal(e.cause, thrown, name);
      assert.ok(!Object.keys(e).includes('cause'), name);
      for (const [key, value] of Object.entries(where)) assert.equal(e[key], value, name);
      return true;
    });
  }
  // Whatever is thrown, not only errors.
  assert.throws(() => createCodec({ tags: { 5: () => { throw 'text'; } } }).decode(bytes('c500')), { cause: 'text', offset: 0 });
  // The codec's own refusal, inside a hook, is the cause.
  assert.throws(() => refusedInside.decode(bytes('82 00 d818 42 8201')), (e) => {
    assert.equal(e.message, 'The hook for tag 24 threw at byte 2');
    assert.equal(e.cause.message, 'Invalid CBOR at byte 0: array of 2 items does not fit in the remaining 1 bytes');
    return true;
  });
  const encoders = new Map([[class {}, boom]]);
  const Anonymous = [...encoders.keys()][0];
  assert.throws(() => createCodec({ encoders }).encode(new Anonymous()), {
    message: 'The encoder for an anonymous class threw at value',
  });
  // Nothing is left half-done.
  const value = { list: Array.from({ length: 50 }, (_, i) => ({ id: i, at: new Date(i) })), m: new Map([[1, [2]]]) };
  assert.deepStrictEqual(plain.decode(plain.encode(value)), value);
});

test('a hook that detaches, transfers or shrinks the input: decode reads what it was given', () => {
  const input = () => plain.encode([new Tagged(100, 1), 'after the hook'.repeat(20), [1, 2, 3]]);
  const expected = plain.decode(input());
  expected[0] = 'hooked';
  const cases = [
    ['transferred away', (view) => structuredClone(view.buffer, { transfer: [view.buffer] })],
    ['detached by a worker message', (view) => new MessageChannel().port1.postMessage(null, [view.buffer])],
    ['shrunk to nothing', (view) => view.buffer.resize(0)],
    ['shrunk, then grown back over zeros', (view) => (view.buffer.resize(0), view.buffer.resize(view.buffer.maxByteLength))],
  ];
  if (typeof ArrayBuffer.prototype.transfer === 'function') {
    cases.push(['transfer()', (view) => view.buffer.transfer()]);
  }
  for (const [name, act] of cases) {
    const bytes = input();
    const buffer = new ArrayBuffer(bytes.length, { maxByteLength: bytes.length * 4 });
    const view = new Uint8Array(buffer);
    view.set(bytes);
    // Fresh memory both ways: garbage collection may run in the hook too.
    const codec = createCodec({ tags: { 100: () => (act(view), 'hooked') } });
    assert.deepStrictEqual(codec.decode(view), expected, name);
  }
});

test('tag 32 is a URL only when its text is the URL\'s href: what is read writes back the same bytes', () => {
  const url = new URL('https://user@example.com:8080/p/a?q=1#f');
  assert.equal(hexOf(plain.encode(url)), 'd820' + '78' + (url.href.length).toString(16) + hexOf(Buffer.from(url.href)));
  const tag32 = (text) => hexOf(plain.encode(new Tagged(32, text)));
  const cases = [
    // [name, text, a URL (else a Tagged)]
    ['its own href', 'http://x.org/', true],
    ['with port, path, query and fragment', url.href, true],
    ['a URN', 'urn:isbn:0451450523', true],
    ['a file URL', 'file:///tmp/x', true],
    ['RFC 8949 Appendix A: no path, the href gains "/"', 'http://www.example.com', false],
    ['"}" in the path, the href escapes it', 'http://[2001:db8::1]:8080/}', false],
    ['upper case, the href lowers it', 'HTTP://X.ORG/', false],
    ['the default port, the href drops it', 'http://x.org:80/', false],
    ['a dot segment, the href resolves it', 'http://x.org/a/../b', false],
    ['not a URL', 'a', false],
    ['relative', '/a', false],
  ];
  for (const [name, text, isUrl] of cases) {
    const input = tag32(text);
    const value = plain.decode(bytes(input));
    assert.deepStrictEqual(value, isUrl ? new URL(text) : new Tagged(32, text), name);
    if (isUrl) assert.equal(value.href, text, name);
    // Read and written back: the same bytes, as a signature over them needs.
    assert.equal(hexOf(plain.encode(value)), input, `${name}, written back`);
    assert.equal(hexOf(plain.encode(plain.decode(bytes('a1 6175' + input)))), 'a16175' + input, `${name}, inside a map`);
  }
  assert.deepStrictEqual(plain.decode(plain.encode({ u: [url] })), { u: [url] });
  assert.ok(plain.decode(plain.encode(url)) instanceof URL);
  // Exactly URL: a subclass is an object of its for-in properties, which
  // include URL's methods; an object with only URL's prototype has no href.
  class Link extends URL {}
  assert.throws(() => plain.encode(new Link('http://x')), { name: 'TypeError', message: /^Cannot encode a function at value\./ });
  assert.throws(() => plain.encode(Object.create(URL.prototype)), (e) => e instanceof TypeError && !('path' in e));
  // An encoder for URL takes its place.
  const asText = createCodec({ encoders: new Map([[URL, (u) => u.href]]) });
  assert.equal(asText.decode(asText.encode(url)), url.href);
});

test('tag 32 around anything but text is refused, as the other typed tags refuse theirs', () => {
  const reason = 'tag 32 content is not a text string';
  const cases = [
    // [name, input, offset]
    ['an integer (d82000)', 'd820 00', 0],
    ['a byte string', 'd820 4161', 0],
    ['an array of text', 'd820 81 6161', 0],
    ['a tag around text', 'd820 d820 6161', 0],
    ['inside a map', 'a1 6175 d820 01', 3],
  ];
  for (const [name, input, offset] of cases) {
    assert.throws(() => plain.decode(bytes(input)), { name: 'TypeError', offset, reason }, name);
  }
  // The encoder refuses the Tagged decode would refuse; a hook for tag 32
  // takes any content.
  assert.throws(() => plain.encode({ t: new Tagged(32, 0) }), {
    name: 'TypeError',
    message: 'Tag 32 content is not a text string at value.t',
  });
  const hooked = createCodec({ tags: { 32: (content) => ({ content }) } });
  assert.deepStrictEqual(hooked.decode(bytes('d820 00')), { content: 0 });
  assert.equal(hexOf(hooked.encode(new Tagged(32, 0))), 'd82000');
});

test('hook options are checked when the codec is made', () => {
  const fn = () => 0;
  const bad = [
    // [name, options, error]
    ['tags not an object', { tags: 5 }, /"tags" must be an object or a Map/],
    ['tags an array', { tags: [fn] }, /"tags" must be an object or a Map/],
    ['tag key not a number', { tags: { x: fn } }, /"tags" has "x", which is not a tag number/],
    ['tag key with a sign', { tags: { '-1': fn } }, /"tags" has "-1", which is not a tag number/],
    ['tag key 2^64', { tags: { '18446744073709551616': fn } }, /not a tag number/],
    ['tag key with a leading zero', { tags: { '024': fn } }, /"tags" has "024"/],
    ['Map key a fraction', { tags: new Map([[1.5, fn]]) }, /"tags" has 1.5, which is not a tag number/],
    ['Map key a bigint beyond 2^64 - 1', { tags: new Map([[2n ** 64n, fn]]) }, /"tags" has 18446744073709551616n/],
    ['Map key a string', { tags: new Map([['24', fn]]) }, /"tags" has "24"/],
    ['hook not a function', { tags: { 24: 'decode' } }, /"tags" needs a function for tag 24/],
    ['one tag twice', { tags: new Map([[24, fn], [24n, fn]]) }, /"tags" has tag 24 twice/],
    ['encoders an object', { encoders: { Point: fn } }, /"encoders" must be a Map from classes to functions/],
    ['encoders key not a class', { encoders: new Map([['Point', fn]]) }, /"encoders" has a key that is not a class/],
    ['a class without a prototype', { encoders: new Map([[fn, fn]]) }, /"encoders" has fn, which has no prototype object/],
    ['Object', { encoders: new Map([[Object, fn]]) }, /"encoders" cannot replace plain objects or arrays \(Object\)/],
    ['Array', { encoders: new Map([[Array, fn]]) }, /cannot replace plain objects or arrays \(Array\)/],
    ['an Array subclass', { encoders: new Map([[class List extends Array {}, fn]]) }, /cannot replace plain objects or arrays \(List\)/],
    ['encoder not a function', { encoders: new Map([[Point, null]]) }, /"encoders" needs a function for Point/],
    ['maxDepth a string', { maxDepth: '10' }, /"maxDepth" must be an integer from 1 to 1000/],
  ];
  for (const [name, options, message] of bad) {
    assert.throws(() => createCodec(options), { name: 'TypeError', message }, name);
  }
  for (const maxDepth of [0, 1001, 1.5, NaN]) {
    assert.throws(() => createCodec({ maxDepth }), { name: 'RangeError', message: /"maxDepth" must be an integer from 1 to 1000/ }, String(maxDepth));
  }
  // Read once: a hook table changed later changes nothing.
  const tags = { 100: () => 'first' };
  const encoders = new Map([[Point, () => 'first']]);
  const codec = createCodec({ tags, encoders });
  tags[100] = () => 'second';
  encoders.set(Point, () => 'second');
  assert.equal(codec.decode(bytes('d864 00')), 'first');
  assert.equal(codec.decode(codec.encode(new Point(0, 0))), 'first');
});

test('hooks in decodeFirst and the incremental decoder: once per whole item, wherever the input is cut', () => {
  let calls = 0;
  const codec = createCodec({ tags: { 1: (content) => (calls++, { at: content }), 100: () => (calls++, 'hooked') } });
  assert.deepStrictEqual(codec.decodeFirst(bytes('d864 01 ff')).map((v) => (v instanceof Uint8Array ? hexOf(v) : v)), ['hooked', 'ff']);
  // An item the chunk cuts after one of its tags: the hook runs when the
  // item is whole, once. A hooked tag takes any content, in pieces too.
  const items = [[new Tagged(100, 1), 'x'.repeat(40)], new Tagged(1, 'text, not a number')];
  const input = Buffer.from(codec.encodeSequence(items));
  for (let cut = 0; cut <= input.length; cut++) {
    calls = 0;
    const decoder = codec.decoder();
    const got = [...decoder.write(input.subarray(0, cut)), ...decoder.write(input.subarray(cut))];
    decoder.end();
    assert.deepStrictEqual(got, [['hooked', 'x'.repeat(40)], { at: 'text, not a number' }], `cut at ${cut}`);
    assert.equal(calls, 2, `cut at ${cut}`);
  }
});

test('a decoder\'s hook that throws, or writes to its own decoder, stops it', () => {
  const decoder = createCodec({ tags: { 100: () => { throw new RangeError('no'); } } }).decoder();
  assert.deepStrictEqual(decoder.write(bytes('00 00')), [0, 0]);
  assert.throws(() => decoder.write(bytes('01 d864 00')), (e) => {
    assert.equal(e.message, 'The hook for tag 100 threw at byte 3');
    assert.equal(e.offset, 3);
    assert.equal(e.cause.message, 'no');
    return true;
  });
  assert.throws(() => decoder.write(bytes('00')), { message: 'The decoder stopped at an earlier error' });
  let own;
  const codec = createCodec({ tags: { 100: () => own.write(bytes('00')) } });
  own = codec.decoder();
  assert.throws(() => own.write(bytes('d864 00')), (e) => {
    assert.equal(e.cause.message, 'The decoder is decoding: a tag hook cannot write to it or end it');
    return true;
  });
  // Another decoder of the same codec may be written to.
  const other = codec.decoder();
  const outer = createCodec({ tags: { 100: () => other.write(bytes('07')) } }).decoder();
  assert.deepStrictEqual(outer.write(bytes('d864 00')), [[7]]);
});

test('decodeFirst: a hook that takes the input\'s memory leaves the value and a copy of the rest', () => {
  const input = plain.encode(new Tagged(100, [1, 2]));
  const cases = [
    ['shrunk', (buffer) => buffer.resize(0)],
    ['transferred', (buffer) => structuredClone(buffer, { transfer: [buffer] })],
  ];
  for (const [name, act] of cases) {
    const buffer = new ArrayBuffer(input.length + 3, { maxByteLength: 64 });
    const view = new Uint8Array(buffer);
    view.set(input);
    view.set([0x61, 0x62, 0x63], input.length);
    const codec = createCodec({ tags: { 100: (content) => (act(buffer), content) } });
    const [value, rest] = codec.decodeFirst(view);
    assert.deepStrictEqual(value, [1, 2], name);
    assert.equal(hexOf(rest), '616263', name);
  }
});

test('a decoder keeps its codec, hooks included, after the codec\'s functions are dropped', () => {
  const { spawnSync } = require('node:child_process');
  const child = `
    const { createCodec } = require(${JSON.stringify(require('node:path').join(__dirname, '..'))});
    let decoder = createCodec({ maxDepth: 2, tags: { 100: () => 'hooked' } }).decoder();
    for (let i = 0; i < 5; i++) { createCodec({ tags: { 100: () => 'other' } }); globalThis.gc(); }
    const items = decoder.write(Buffer.from('d86400', 'hex'));
    let refused = '';
    try { decoder.write(Buffer.from('818181', 'hex')); } catch (e) { refused = e.reason; }
    console.log(JSON.stringify([items, refused]));
  `;
  const run = spawnSync(process.execPath, ['--expose-gc', '-e', child], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(JSON.parse(run.stdout), [['hooked'], 'nested deeper than 2 levels']);
});
