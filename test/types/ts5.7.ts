// Checked with TypeScript 5.7 and later only (tsconfig.ts5.7.json): their
// typed arrays say which buffer they are on, so the codec's bytes are typed as
// on an ArrayBuffer and shared memory is told apart; their DOM library makes
// a web ReadableStream async-iterable.
import { createCodec, decode } from 'cbor-native';
import type { CborStreamRefusal, CodecBytes, CodecValue } from 'cbor-native';

declare const buffer: Buffer;
const codec = createCodec();

// ---- bytes on an ArrayBuffer ----

const encoded: Uint8Array<ArrayBuffer> = codec.encode(1);
const store: ArrayBuffer = codec.encode(1).buffer;
const sequence: Uint8Array<ArrayBuffer> = codec.encodeSequence([1]);
const rest: Uint8Array<ArrayBuffer> = codec.decodeFirst(buffer)[1];
declare const someBytes: CodecBytes;
const bytes: Uint8Array<ArrayBuffer> = someBytes;
const decoded: CodecValue = codec.decode(buffer);
if (decoded instanceof Float32Array) {
  const floats: Float32Array<ArrayBuffer> = decoded;
}
// @ts-expect-error shared memory is not what the codec returns
const shared: CodecBytes = new Uint8Array(new SharedArrayBuffer(1));

// ---- shared memory refused ----

// @ts-expect-error shared memory is refused
decode(new SharedArrayBuffer(8));
// @ts-expect-error shared memory is refused
codec.decode(new SharedArrayBuffer(8));

// ---- web streams ----

async function streams(web: ReadableStream<Uint8Array>) {
  for await (const item of codec.decodeStream(web)) void item;
  try {
    await codec.decodeStream(web).next();
  } catch (err) {
    const refusal = err as CborStreamRefusal;
    const before: CodecValue[] = refusal.values;
  }
}
