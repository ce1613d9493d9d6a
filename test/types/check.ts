// Right calls must type-check; each wrong one carries `@ts-expect-error`, so a
// wrong call that type-checks fails the check as an unused directive.
// Checked by `npm run test:types` (tsc --strict); the package is imported by
// its own name, through the `types` entry of its exports map.
import { createCodec, decode, diagnose, encode, isRefusal, parseDiagnostic, Simple, Tagged, toJson, toText } from 'cbor-native';
import type {
  CborObject,
  CborRefusal,
  CborSequenceRefusal,
  CborStreamRefusal,
  CborValue,
  Codec,
  CodecBytes,
  CodecObject,
  CodecDecoder,
  CodecEncodable,
  CodecHookError,
  CodecValue,
  DiagnosticSyntaxError,
  Encodable,
  EncodableValue,
} from 'cbor-native';
import { createReadStream } from 'node:fs';

declare const buffer: Buffer;
declare const unknownValue: unknown;

// ---- encode: what it writes ----

encode(null);
encode(undefined);
encode(true);
encode(-0);
encode('text');
encode([1, 'a', null, undefined, [true, { k: 'v' }]]);
encode({ a: [1, 'x'], b: { c: null } });
encode([1, 'a'] as const);
encode(Object.freeze({ list: Object.freeze([1, 2]) }));

interface Point {
  x: number;
  y: number;
  label?: string;
}
const point: Point = { x: 1, y: 2 };
encode(point);
encode([point, point]);

class Pair {
  first = 1;
  second = 'two';
}
encode(new Pair());

const record: Record<string, number[]> = { a: [1] };
encode(record);

// What decode returned goes back in, and generic code over the value types works.
encode(decode(buffer));
function reencode<T extends CborValue>(value: T): ArrayBuffer {
  return encode(value);
}
reencode({ a: 1 });
const same: EncodableValue = decode(buffer);
const checked: Encodable<Point> = point;

const bytes: ArrayBuffer = encode(1);

// ---- encode: what it refuses ----

// @ts-expect-error bigint
encode(10n);
// @ts-expect-error symbol
encode(Symbol('s'));
// @ts-expect-error function
encode(() => 1);
// @ts-expect-error bigint inside an array inside an object
encode({ a: [1, 10n] });
// @ts-expect-error a method is a function
encode({ f() {} });
interface WithBig {
  n: bigint;
}
declare const withBig: WithBig;
// @ts-expect-error bigint in an interface
encode(withBig);
class Counter {
  n = 0;
  inc() {
    this.n++;
  }
}
// @ts-expect-error a class with methods
encode(new Counter());
// @ts-expect-error a Map would be written as an empty map
encode(new Map([['a', 1]]));
// @ts-expect-error a Date would be written as an empty map
encode(new Date());
declare const bigOrText: string | bigint;
// @ts-expect-error one member of a union is refused
encode(bigOrText);
// @ts-expect-error unknown needs narrowing first
encode(unknownValue);
// @ts-expect-error no argument
encode();
// @ts-expect-error two arguments
encode(1, 2);
// @ts-expect-error the result is an ArrayBuffer, not a Buffer
const notBuffer: Buffer = encode(1);

// ---- decode ----

const a: CborValue = decode(buffer);
decode(new Uint8Array([0xf6]));
decode(new DataView(new ArrayBuffer(1)));
decode(new ArrayBuffer(1));
decode(encode(1));
const value = decode(buffer);
if (typeof value === 'object' && value !== null && !Array.isArray(value)) {
  const inner: CborValue = value['key'];
}

// @ts-expect-error a string is not bytes
decode('f6');
// @ts-expect-error no argument
decode();
// @ts-expect-error the result needs narrowing
const text: string = decode(buffer);
// @ts-expect-error no bigint comes back
const big: bigint = decode(buffer);

// ---- toText and toJson ----

toText(buffer);
toJson(new Uint8Array([0xf6]));
const nothing: void = toText(encode(1));

// @ts-expect-error a value, not its bytes
toText({ a: 1 });
// @ts-expect-error a value, not its bytes
toJson(1);
// @ts-expect-error they return nothing
const rendered: string = toJson(buffer);

// ---- createCodec ----

const codec: Codec = createCodec();
createCodec({ deterministic: true, useMaps: false });
const sortedCodec = createCodec({ deterministic: true });
const out: Uint8Array = codec.encode(1n);
codec.encode({ n: 1, big: 2n ** 64n, raw: new Uint8Array(2), floats: new Float32Array(1) });
codec.encode(new Map<unknown, string>([[1, 'a'], [[2], 'b']]) as Map<number | number[], string>);
codec.encode(new Map([['p', point]]));
codec.encode(new Set([point]));
codec.encode(new Date());
codec.encode(new Tagged(32, 'http://example.com'));
codec.encode(new Tagged(2n ** 64n - 1n, [point]));
codec.encode(new Simple(16));
codec.encode(point);
codec.encode([new Pair(), buffer, new ArrayBuffer(1), new DataView(new ArrayBuffer(1))]);
codec.encode(codec.decode(out));
sortedCodec.encode(codec.decodeSequence(out));
const decoded: CodecValue = codec.decode(buffer);
const items: CodecValue[] = codec.decodeSequence(new ArrayBuffer(0));
[buffer, buffer].map(codec.decode);
const tagged = new Tagged(1, 'x');
const tagNumber: number | bigint = tagged.tag;
const tagValue: string = tagged.value;
const simpleValue: number = new Simple(1).value;

// @ts-expect-error an unknown option
createCodec({ sort: true });
// @ts-expect-error options are booleans
createCodec({ deterministic: 1 });
// The codec's encode takes any value: with encoders any class may be
// encodable, and the codec checks at run time. CodecEncodable still checks a
// value at compile time.
codec.encode(Symbol('s'));
codec.encode(new Counter());
codec.encode(unknownValue);
const checkedPoint: CodecEncodable<Point> = point;
// @ts-expect-error an Error has no encoding
const checkedError: CodecEncodable<{ err: Error }> = { err: new Error('x') };
// @ts-expect-error a symbol inside a Map
const checkedMap: CodecEncodable<Map<number, symbol>> = new Map([[1, Symbol('s')]]);
// @ts-expect-error no argument
codec.encode();
// @ts-expect-error a string is not bytes
codec.decode('f6');
// decode's result is CodecValue unless the caller says what it is.
const codecValue: CodecValue = codec.decode(buffer);
const decodedPoint: Point = codec.decode<Point>(buffer);
const decodedPoints: Point[] = codec.decodeSequence<Point>(buffer);
const url: CodecValue = new URL('http://x');

// ---- createCodec: hooks and strict decoding ----

class Vector {
  constructor(
    readonly x: number,
    readonly y: number,
  ) {}
  length() {
    return Math.hypot(this.x, this.y);
  }
}
const hooked: Codec = createCodec({
  tags: {
    24: (embedded) => hooked.decode(embedded),
    40000: ([x, y]) => new Vector(x, y),
  },
  encoders: new Map([[Vector, (v: Vector) => new Tagged(40000, [v.x, v.y])]]),
});
hooked.encode(new Vector(1, 2));
createCodec({ tags: new Map([[2n ** 64n - 1n, (content: CodecValue, tag: number | bigint) => [content, tag]]]) });
createCodec({ encoders: new Map([[Date, (d: Date) => d.toISOString()]]) });
createCodec({ maxDepth: 10, rejectDuplicateKeys: true, rejectIndefinite: true, requireDeterministic: true });
try {
  hooked.decode(buffer);
} catch (err) {
  const hookError = err as CodecHookError;
  const cause: unknown = hookError.cause;
  const where: number | undefined = hookError.offset;
}

// @ts-expect-error maxDepth is a number
createCodec({ maxDepth: '10' });
// @ts-expect-error the strict options are booleans
createCodec({ rejectDuplicateKeys: 1 });
// @ts-expect-error a tag hook is a function
createCodec({ tags: { 24: 'decode' } });
// @ts-expect-error a Map's tag numbers are numbers or bigints
createCodec({ tags: new Map([['24', () => 0]]) });
// @ts-expect-error an encoder's key is a class
createCodec({ encoders: new Map([['Vector', () => 0]]) });
// @ts-expect-error encoders is a Map
createCodec({ encoders: { Vector: () => 0 } });
// @ts-expect-error a tag number is a number or a bigint
new Tagged('1', 0);
// @ts-expect-error a simple value is a number
new Simple(1n);

// ---- input that goes on ----

const [firstValue, rest]: [CodecValue, Uint8Array] = codec.decodeFirst(buffer);
codec.decodeFirst(rest);
const sequence: Uint8Array = codec.encodeSequence([1, 'a', new Map([[1, 2n]])]);
codec.encodeSequence(new Set([point, point]));
codec.encodeSequence((function* () {
  yield new Date();
})());
const incremental: CodecDecoder = codec.decoder();
const completed: CodecValue[] = incremental.write(buffer);
incremental.write(new ArrayBuffer(1));
const ended: void = incremental.end();
const { write: detachedWrite } = codec.decoder();
detachedWrite(new DataView(new ArrayBuffer(1)));
async function streams() {
  for await (const item of codec.decodeStream(createReadStream('f'))) {
    const one: CodecValue = item;
  }
  codec.decodeStream([buffer]);
  try {
    await codec.decodeStream(createReadStream('f')).next();
  } catch (err) {
    const refusal = err as CborStreamRefusal;
    const before: CodecValue[] = refusal.values;
    const at: number = refusal.offset;
    const itemAt: number = refusal.itemOffset;
    const asSequence: CborSequenceRefusal = refusal;
  }
}
try {
  codec.decodeSequence(buffer);
} catch (err) {
  if (isRefusal(err)) {
    // Only a sequence's refusal is sure to have it.
    // @ts-expect-error possibly undefined
    const itemAt: number = err.itemOffset;
    const maybe: number | undefined = err.itemOffset;
    const trimmed: Buffer = buffer.subarray(0, (err as CborSequenceRefusal).itemOffset);
  }
}

// Any items type-check, as for encode: the codec checks them at run time.
codec.encodeSequence([Symbol('s')]);
const firstPoint: Point = codec.decodeFirst<Point>(buffer)[0];
// @ts-expect-error values, not one value
codec.encodeSequence(1);
// @ts-expect-error a string is not bytes
incremental.write('f6');
// @ts-expect-error the items need narrowing
const texts: string[] = incremental.write(buffer);
// @ts-expect-error chunks are bytes
codec.decodeStream(['f6']);
// @ts-expect-error the rest is a Uint8Array, not a Buffer
const restBuffer: Buffer = codec.decodeFirst(buffer)[1];

// ---- bytes the codec returns ----

// On an ArrayBuffer, so what takes only that form (with TypeScript 5.7 and
// later: a Blob's parts, Web Crypto's input) takes them as they are.
const encoded = codec.encode({ a: 1 });
new Blob([encoded]);
crypto.subtle.digest('SHA-256', encoded);
new Blob([codec.encodeSequence([1, 2])]);
crypto.subtle.digest('SHA-256', codec.decodeFirst(buffer)[1]);
const bytesValue = codec.decode(buffer);
if (bytesValue instanceof Uint8Array) {
  new Blob([bytesValue]);
  const asBytes: CodecBytes = bytesValue;
}
if (bytesValue instanceof Float64Array) crypto.subtle.digest('SHA-256', bytesValue);
const plainView: Uint8Array = encoded;

// ---- decoded plain objects ----

function isCodecObject(value: CodecValue): value is CodecObject {
  return typeof value === 'object' && value !== null && Object.getPrototypeOf(value) === Object.prototype;
}
const objectValue = codec.decode(buffer);
if (isCodecObject(objectValue)) {
  const field: CodecValue = objectValue.anyKey;
  // @ts-expect-error a field needs narrowing too
  const fieldText: string = objectValue.anyKey;
}
const codecObject: CodecObject = { n: 1n, when: new Date(), inner: { list: [new Map()] } };
const cborObject: CborObject = { a: [1, 'x', null, { b: undefined }] };
const asCborValue: CborValue = cborObject;
// @ts-expect-error decode's objects hold no bigint
const notCborObject: CborObject = { n: 1n };

// ---- diagnostic notation ----

const tinycbor: string = diagnose(buffer);
const edn: string = diagnose(buffer, { notation: 'edn' });
diagnose(buffer, { notation: 'edn', pretty: true });
diagnose(buffer, { notation: 'tinycbor' });
diagnose(buffer, {});
const parsed: Uint8Array = parseDiagnostic(edn);
try {
  parseDiagnostic('[1,');
} catch (err) {
  const where = err as DiagnosticSyntaxError;
  const line: number = where.line;
  const column: number = where.column;
  const reason: string = where.reason;
  const asSyntaxError: SyntaxError = where;
}
// @ts-expect-error no such notation
diagnose(buffer, { notation: 'json' });
// @ts-expect-error pretty is a boolean
diagnose(buffer, { notation: 'edn', pretty: 2 });
// @ts-expect-error text, not bytes
parseDiagnostic(buffer);
// @ts-expect-error one argument
parseDiagnostic();

// ---- refusals ----

try {
  codec.decode(buffer);
} catch (err) {
  if (isRefusal(err)) {
    const at: number = err.offset;
    const why: string = err.reason;
    const asTypeError: TypeError = err;
    const refusal: CborRefusal = err;
  }
  // @ts-expect-error not known to be a refusal until isRefusal says so
  err.offset;
}
isRefusal(undefined);
// @ts-expect-error one argument
isRefusal();
