/**
 * What `decode` returns: what JSON can hold, plus `undefined`. Maps become
 * plain objects whose keys are own data properties.
 */
export type CborValue =
  | null
  | undefined
  | boolean
  | number
  | string
  | CborValue[]
  | CborObject;

/** A map `decode` returns: a plain object whose keys are own data properties. */
export interface CborObject {
  [key: string]: CborValue;
}

/**
 * A value `encode` writes as it is: `CborValue`, read-only arrays and objects
 * included. No bigint, symbol or function, at any depth.
 */
export type EncodableValue =
  | null
  | undefined
  | boolean
  | number
  | string
  | readonly EncodableValue[]
  | { readonly [key: string]: EncodableValue };

/**
 * `T` itself when every value in it is one `encode` writes, with `never` in
 * place of each bigint, symbol and function otherwise. Unlike
 * `EncodableValue` it accepts interfaces and classes, which have no index
 * signature (a method is a function, so class instances with methods are
 * refused: `encode` would write the fields only).
 */
export type Encodable<T> = T extends EncodableValue
  ? T
  : T extends bigint | symbol | ((...args: never[]) => unknown)
    ? never
    : T extends object
      ? { [K in keyof T]: Encodable<T[K]> }
      : never;

/**
 * Encodes one JavaScript value as CBOR and returns the bytes in a new
 * ArrayBuffer. Numbers are always written as 64-bit floats.
 *
 * @throws TypeError "Argument types include Strings, Numbers, Booleans, Arrays,
 *   Objects, Nulls, Undefineds" for a symbol or a bigint at any depth.
 * @throws TypeError "Converting circular structure to CBOR" for a value that
 *   contains itself.
 * @throws RangeError "Value is nested deeper than 1000 levels".
 * @throws TypeError "This method requires one argument" unless called with
 *   exactly one argument.
 */
export function encode(value: EncodableValue): ArrayBuffer;
/** `encode` for a value typed by interfaces or classes: see `Encodable`. */
export function encode<T>(value: T & Encodable<T>): ArrayBuffer;

/**
 * Decodes the first CBOR item in `buffer` and returns its JavaScript value.
 * `buffer` is an ArrayBuffer or a view on one (Buffer, typed array,
 * DataView), of which exactly the view's bytes are read; bytes after the
 * first item are ignored. Integers and floats become numbers (integers beyond
 * 2^53 rounded to the nearest double), text strings strings, arrays arrays,
 * and maps with text keys plain objects whose keys are own data properties
 * (a repeated key keeps its first value); definite and indefinite lengths
 * alike.
 *
 * @throws TypeError "Invalid ArrayBuffer passed in" for a byte string, a tag,
 *   a half-precision float, a simple value other than false, true, null and
 *   undefined, or a map key that is not a text string, at any depth; for
 *   malformed, truncated or empty input; and for more than 1000 nested arrays
 *   and maps.
 * @throws TypeError "Argument must be an ArrayBuffer, a Buffer, a typed array
 *   or a DataView" for any other argument, a SharedArrayBuffer included.
 * @throws TypeError "This method requires one argument" unless called with
 *   exactly one argument.
 */
export function decode(buffer: ArrayBuffer | ArrayBufferView): CborValue;

/**
 * Appends the CBOR diagnostic notation of the first item in `buffer` (an
 * ArrayBuffer or any view on one, not shared memory) and a newline to
 * "./CBORtoTEXT.txt" in the working directory, creating the file when missing.
 * The rendering is tinycbor's, e.g. `{"a": [1., "x"]}`. Any well-formed item
 * renders: byte strings, tags, half floats and simple values too. Bytes after
 * the first item are ignored. The line is written whole, with one write, or
 * not at all.
 *
 * @throws TypeError "Invalid ArrayBuffer passed in" (a `CborRefusal`) when
 *   the first item is malformed or cut short, or cannot be rendered; the file
 *   is untouched.
 * @throws TypeError "Argument must be an ArrayBuffer, a Buffer, a typed array
 *   or a DataView".
 * @throws TypeError "This method requires one argument" unless called with
 *   exactly one argument.
 * @throws Error shaped like Node's fs errors (`code`, `errno`, `syscall`,
 *   `path`) when the file cannot be opened or written.
 */
export function toText(buffer: ArrayBuffer | ArrayBufferView): void;

/**
 * Appends the JSON rendering of the first item in `buffer` (as for `toText`)
 * and a newline to "./CBORtoJSON.json" in the working directory, creating the
 * file when missing. The rendering is tinycbor's, with no conversion flags,
 * e.g. `{"a":[1,"x"]}`: byte strings as base64url, tags dropped, NaN and
 * infinities as null. The line is written whole, with one write, or not at
 * all.
 *
 * @throws TypeError "JSON needs text map keys: the CBOR item has a map key
 *   that is not a text string" (a `CborRefusal`); the file is untouched.
 * @throws TypeError "Invalid ArrayBuffer passed in" (a `CborRefusal`) when
 *   the first item is malformed or cut short; the file is untouched.
 * @throws TypeError "Argument must be an ArrayBuffer, a Buffer, a typed array
 *   or a DataView".
 * @throws TypeError "This method requires one argument" unless called with
 *   exactly one argument.
 * @throws Error shaped like Node's fs errors (`code`, `errno`, `syscall`,
 *   `path`) when the file cannot be opened or written.
 */
export function toJson(buffer: ArrayBuffer | ArrayBufferView): void;

/**
 * A typed array of that kind on an ArrayBuffer (not shared memory), as every
 * one the codec returns is: `Uint8Array<ArrayBuffer>` and the like with
 * TypeScript 5.7 and later, whose typed arrays say which buffer they are on
 * (so `new Blob([bytes])` and `crypto.subtle.digest('SHA-256', bytes)` take
 * them), and the plain `Uint8Array` before. The type is what the kind's
 * `slice()` returns, a copy on a new ArrayBuffer, which each compiler's own
 * library types in its own form.
 */
export type OnArrayBuffer<T extends { slice(start?: number, end?: number): unknown }> = ReturnType<T['slice']>;

/** The bytes the codec returns: a byte string decoded, an encoding. */
export type CodecBytes = OnArrayBuffer<Uint8Array>;

/** A typed array of one of the kinds the codec writes with an RFC 8746 tag. */
export type CodecTypedArray =
  | CodecBytes
  | OnArrayBuffer<Uint8ClampedArray>
  | OnArrayBuffer<Int8Array>
  | OnArrayBuffer<Uint16Array>
  | OnArrayBuffer<Int16Array>
  | OnArrayBuffer<Uint32Array>
  | OnArrayBuffer<Int32Array>
  | OnArrayBuffer<Float32Array>
  | OnArrayBuffer<Float64Array>
  | OnArrayBuffer<BigInt64Array>
  | OnArrayBuffer<BigUint64Array>;

/** What a codec's `decode` returns. */
export type CodecValue =
  | null
  | undefined
  | boolean
  | number
  | bigint
  | string
  | CodecTypedArray
  | Date
  | URL
  | Tagged
  | Simple
  | CodecValue[]
  | Map<CodecValue, CodecValue>
  | Set<CodecValue>
  | CodecObject;

/**
 * A map a codec's `decode` returns as a plain object (every key a text
 * string, unless `useMaps`): its keys are own data properties.
 */
export interface CodecObject {
  [key: string]: CodecValue;
}

/** A value a codec's `encode` writes as it is. */
export type CodecEncodableValue =
  | null
  | undefined
  | boolean
  | number
  | bigint
  | string
  | ArrayBuffer
  | SharedArrayBuffer
  | ArrayBufferView
  | Date
  | URL
  | Tagged<CodecEncodableValue>
  | Simple
  | readonly CodecEncodableValue[]
  | ReadonlyMap<CodecEncodableValue, CodecEncodableValue>
  | ReadonlySet<CodecEncodableValue>
  | { readonly [key: string]: CodecEncodableValue };

/**
 * `T` itself when a codec without encoders writes every value in it, with
 * `never` in place of each value it refuses (symbol, function, Error,
 * Promise, WeakMap, WeakSet, RegExp). Unlike `CodecEncodableValue` it accepts
 * interfaces and classes, also inside Maps, Sets and Tagged values. The
 * codec's `encode` takes any value; this checks one at compile time:
 * `const checked: CodecEncodable<Order> = order`.
 */
export type CodecEncodable<T> = T extends CodecEncodableValue
  ? T
  : T extends ReadonlyMap<infer K, infer V>
    ? ReadonlyMap<CodecEncodable<K>, CodecEncodable<V>>
    : T extends ReadonlySet<infer V>
      ? ReadonlySet<CodecEncodable<V>>
      : T extends Tagged<infer V>
        ? Tagged<CodecEncodable<V>>
        : T extends
              | symbol
              | ((...args: never[]) => unknown)
              | Error
              | Promise<unknown>
              | WeakMap<object, unknown>
              | WeakSet<object>
              | RegExp
          ? never
          : T extends object
            ? { [K in keyof T]: CodecEncodable<T[K]> }
            : never;

/** A tag without a JavaScript type of its own, and its content. */
export class Tagged<T = CodecValue> {
  /**
   * @throws TypeError unless `tag` is a number or a bigint.
   * @throws RangeError unless `tag` is an integer from 0 to 2^64 - 1.
   */
  constructor(tag: number | bigint, value: T);
  /** A number up to 2^53 - 1, else a bigint, when decoded. */
  tag: number | bigint;
  value: T;
}

/** A simple value other than false, true, null and undefined. */
export class Simple {
  /**
   * @throws TypeError unless `value` is a number.
   * @throws RangeError unless `value` is an integer from 0 to 19 or 32 to 255.
   */
  constructor(value: number);
  value: number;
}

/**
 * A tag hook: gives the value that takes the place of its tag. `content` is
 * the tag's content decoded by the codec's own rules (a `CodecValue`, or what
 * other hooks gave); `tag` is a number up to 2^53 - 1, else a bigint.
 */
export type TagHook = (content: any, tag: number | bigint) => unknown;

/** A class, whose instances (exactly, not a subclass's) an encoder replaces. */
export type EncodedClass = abstract new (...args: any[]) => unknown;

/**
 * An encoder: gives what is written in place of an instance of its class,
 * usually a `Tagged`. The replacement goes through the same rules, encoders
 * included.
 */
export type Encoder = (value: any) => unknown;

export interface CodecOptions {
  /**
   * RFC 8949 core deterministic encoding: map keys, of objects and Maps
   * alike, and a Set's elements, sorted by the bytes of their encodings.
   * Default false: insertion (for...in) order.
   */
  deterministic?: boolean;
  /** Decode every map as a Map, text keys too. Default false. */
  useMaps?: boolean;
  /**
   * Hooks by tag number (an integer from 0 to 2^64 - 1: an object's keys, or
   * a Map's numbers and bigints). A hook replaces a built-in tag too; tags
   * without one keep their meaning.
   */
  tags?: { readonly [tag: number]: TagHook } | ReadonlyMap<number | bigint, TagHook>;
  /**
   * Encoders by class. Looked up for objects whose prototype is exactly the
   * class's `prototype`; never for plain objects, arrays or proxies.
   */
  encoders?: ReadonlyMap<EncodedClass, Encoder>;
  /** Decode refuses nesting deeper than this: an integer from 1 to 1000. Default 1000. */
  maxDepth?: number;
  /**
   * Decode refuses a repeated map key, in objects and Maps, and a repeated
   * element of a Set (tag 258): the same data item however it is written
   * (chunked or whole, in a longer head, of indefinite length, a float at
   * another width). Without it the first is kept. Default false.
   */
  rejectDuplicateKeys?: boolean;
  /** Decode refuses strings, arrays and maps of indefinite length. Default false. */
  rejectIndefinite?: boolean;
  /**
   * Decode refuses what the deterministic encoding would not have written
   * (RFC 8949 4.2.1): longer heads and floats than needed, indefinite
   * lengths, map keys out of bytewise order or repeated, repeated Set
   * elements, bignums that fit 64 bits or start with a zero byte. Default
   * false.
   */
  requireDeterministic?: boolean;
}

/**
 * What a codec throws when a hook throws: the hook's exception is its
 * `cause`, and it says where the hook was called.
 */
export interface CodecHookError extends Error {
  cause: unknown;
  /** encode: where the value was met, e.g. "value.points[2]". */
  path?: string;
  /** decode: the byte offset of the tag. */
  offset?: number;
}

export interface Codec {
  /**
   * The CBOR encoding of `value`, in a Uint8Array of exactly its bytes, on an
   * ArrayBuffer (`Uint8Array<ArrayBuffer>` where TypeScript says so). No
   * later call changes them. As with Node's small Buffers, a result under
   * 4 KiB may be a view of an 8 KiB buffer it shares with other results
   * (where the engine refuses to detach one: a transfer of it throws and
   * detaches nothing), so its `.buffer` may hold their bytes: read it
   * through the view, and to send, transfer or keep it on its own, copy it
   * with `slice()`, which has a buffer of its own.
   * Any value type-checks: with encoders any class may be encodable, and
   * the codec checks at run time.
   *
   * @throws TypeError "Cannot encode a symbol at value.items[3].id" and the
   *   like for a value with no encoding (symbol, function, Error, Promise,
   *   WeakMap, WeakSet, RegExp, ...), with the place in `path`.
   * @throws TypeError "Converting circular structure to CBOR at <path>".
   * @throws TypeError "Two keys of the map at <path> have the same encoding".
   * @throws RangeError "Value is nested deeper than 1000 levels at <path>",
   *   and for a Tagged or Simple whose fields were changed to invalid ones.
   * @throws RangeError "The encoding is longer than the longest buffer the
   *   engine allows (<n> bytes) at <path>": 2^32 bytes on Node 20, at once
   *   for an array whose elements alone would pass it.
   * @throws Error "The encoder for Point threw at <path>" (a
   *   `CodecHookError`).
   */
  encode(value: unknown): CodecBytes;
  /**
   * The value of the one CBOR item in `input` (an ArrayBuffer or a
   * non-shared view on one), typed as the caller says: `decode<Point>(b)`.
   *
   * @throws TypeError "Invalid CBOR at byte <offset>: <reason>" for
   *   malformed, cut-short or invalid input, bytes after the item, nesting
   *   past maxDepth, or what the strict options refuse, with `offset` and
   *   `reason` properties.
   * @throws Error "The hook for tag 24 threw at byte <offset>" (a
   *   `CodecHookError`).
   */
  decode<T = CodecValue>(input: ArrayBuffer | ArrayBufferView): T;
  /**
   * Every item of an RFC 8742 CBOR sequence; `[]` for an empty input.
   *
   * @throws CborSequenceRefusal "Invalid CBOR at byte <offset>: <reason>"
   *   as `decode` refuses an item; `itemOffset` is where that item began.
   */
  decodeSequence<T = CodecValue>(input: ArrayBuffer | ArrayBufferView): T[];
  /**
   * The first item of `input` and the bytes after it, as a Uint8Array view
   * of the same memory (no copy; empty when the item ends the input).
   *
   * @throws TypeError "Invalid CBOR at byte <offset>: <reason>" when the
   *   first item is refused; an empty input at offset 0.
   */
  decodeFirst<T = CodecValue>(input: ArrayBuffer | ArrayBufferView): [value: T, rest: CodecBytes];
  /**
   * The encodings of the items of `values` (any iterable; an array is read
   * as it is), one after another in one Uint8Array: an RFC 8742 sequence.
   *
   * Any items type-check, as for `encode`.
   *
   * @throws TypeError "encodeSequence needs an iterable of values".
   * @throws what `encode` throws for an item, with the path starting at
   *   `values[i]`.
   */
  encodeSequence(values: Iterable<unknown>): CodecBytes;
  /** A new incremental decoder with this codec's options. */
  decoder(): CodecDecoder;
  /**
   * Every item of the CBOR sequence that arrives in the chunks of `source`
   * (a Node Readable such as `fs.createReadStream`, a socket or
   * `process.stdin`, a web ReadableStream, an async generator, or any
   * iterable of chunks), each as soon as its last byte has come. Ends with
   * the source; leaving the loop early releases the source.
   *
   * @throws CborStreamRefusal when the input is refused or ends inside an
   *   item, after every item before the bad one has been yielded.
   * @throws TypeError "Argument must be an ArrayBuffer, ..." for a chunk
   *   that is not bytes (a string from a stream with an encoding set).
   */
  decodeStream<T = CodecValue>(
    source:
      | AsyncIterable<ArrayBuffer | ArrayBufferView>
      | Iterable<ArrayBuffer | ArrayBufferView>,
  ): AsyncGenerator<T, void, undefined>;
}

/**
 * An incremental decoder, from a codec's `decoder()`: the input comes in
 * chunks, cut anywhere, and each item is returned by the write that brings
 * its last byte. It holds at most the item in progress and one chunk. Its
 * functions work detached.
 */
export interface CodecDecoder {
  /**
   * Takes the next chunk of the input and returns the items it completed,
   * in order (`[]` for none). The chunk may be reused or changed as soon as
   * write returns.
   *
   * @throws CborStreamRefusal when the input is refused, as soon as no
   *   more input could change that; `values` holds the items this chunk
   *   completed before the bad one. Every later call throws it again.
   * @throws TypeError "The decoder's input has already ended" after `end()`.
   * @throws TypeError "Argument must be an ArrayBuffer, a Buffer, a typed
   *   array or a DataView" for anything else; the decoder is unchanged.
   */
  write(chunk: ArrayBuffer | ArrayBufferView): CodecValue[];
  /**
   * Says the input is over. Returns nothing when the last item was complete
   * (a second call does nothing).
   *
   * @throws CborStreamRefusal when the input ends inside an item, as
   *   `decodeSequence` would refuse the whole input.
   */
  end(): void;
}

/**
 * A codec for the whole CBOR data model: integers, shortest floats, bigints,
 * byte strings, typed arrays, Maps, Sets, Dates, tags and simple values.
 * Options are read once, here.
 *
 * @throws TypeError for an unknown option or an option of the wrong type.
 * @throws RangeError for a maxDepth outside 1 to 1000.
 */
export function createCodec(options?: CodecOptions): Codec;

/**
 * A refusal of malformed or unsupported input by `decode`, `toText`,
 * `toJson`, `diagnose`, `comment` or a codec's decoding: a TypeError with
 * where and why. `isRefusal` tells one from other errors.
 */
export interface CborRefusal extends TypeError {
  /** Byte offset of the refused item in the input, or of the missing byte. */
  offset: number;
  /** Short lower-case cause, e.g. "unexpected end of data". */
  reason: string;
  /** Where the top-level item being read began: on a `CborSequenceRefusal`. */
  itemOffset?: number;
}

/**
 * A refusal by a codec's `decodeSequence`, incremental decoder or
 * `decodeStream`, which read a sequence of items.
 */
export interface CborSequenceRefusal extends CborRefusal {
  /**
   * Byte offset of the first byte of the top-level item being read when the
   * input was refused: every item before it was whole, so the input cut
   * there is a sequence that decodes.
   */
  itemOffset: number;
}

/**
 * A refusal by a codec's incremental decoder or `decodeStream`: `offset`
 * and `itemOffset` count from the start of the whole input, and the reason
 * and offsets are those `decodeSequence` would give for the whole input.
 */
export interface CborStreamRefusal extends CborSequenceRefusal {
  /** The items of the refused write that came before the bad one. */
  values: CodecValue[];
}

/**
 * True for a refusal of input (a `CborRefusal`, from this package in this
 * realm): a TypeError whose own `offset` is a number and `reason` a string
 * (and `itemOffset`, when it has one, a number).
 * False for anything else, a wrong argument's TypeError or a hook's error
 * included. Runs no getter or proxy trap of `value`.
 */
export function isRefusal(value: unknown): value is CborRefusal;

/** Which notation `diagnose` writes, and how. */
export interface DiagnoseOptions {
  /**
   * `'tinycbor'` (the default): tinycbor's notation, as `toText` writes it.
   * `'edn'`: RFC 8949's diagnostic notation with its encoding indicators,
   * which `parseDiagnostic` reads back to the same bytes, byte for byte.
   */
  notation?: 'tinycbor' | 'edn';
  /** With `notation: 'edn'`: one item or pair a line, two spaces a level. */
  pretty?: boolean;
}

/**
 * Returns tinycbor's diagnostic notation of every item in `input` (one item
 * or a sequence of them; an ArrayBuffer or any view on one, not shared
 * memory), each followed by a newline: exactly what `toText` would append
 * for each item, e.g. `{"a": [1., "x"]}\n`.
 *
 * With `{ notation: 'edn' }`, RFC 8949's notation instead, e.g.
 * `{"a": [1.0_3, "x"]}\n`: heads longer than needed carry `_0` to `_3`,
 * indefinite lengths `_`, floats their shortest digits (with `_1` to `_3`
 * where the width is not the preferred one), tag 24 around well-formed CBOR
 * `24(<<...>>)`; a NaN with a payload is `float'7ff8000000000001'` and text
 * that is not UTF-8 `"" + h'ff'`. `parseDiagnostic` of it gives `input`
 * back, byte for byte. Text that is not UTF-8 is not refused then.
 *
 * @throws TypeError "Invalid CBOR at byte N: reason" (a `CborRefusal`) when
 *   any item is malformed, cut short or nested beyond 1023 levels, or (in
 *   tinycbor's notation) holds a text string that is not UTF-8; nothing is
 *   returned.
 * @throws RangeError "The rendering is longer than the longest string the
 *   engine can hold".
 * @throws TypeError "Argument must be an ArrayBuffer, a Buffer, a typed array
 *   or a DataView".
 * @throws TypeError for options that are not an object, a `notation` other
 *   than the two, a `pretty` that is not a boolean, or `pretty` without
 *   `notation: 'edn'`.
 * @throws TypeError "This method requires one argument" when called with no
 *   argument or more than two.
 */
export function diagnose(input: ArrayBuffer | ArrayBufferView, options?: DiagnoseOptions): string;

/** A text that is not diagnostic notation, and where. */
export interface DiagnosticSyntaxError extends SyntaxError {
  /** The line of the text, from 1. */
  line: number;
  /** The column, from 1, in characters (a surrogate pair is one). */
  column: number;
  /** What was expected and found, e.g. "expected an item or ']', found ','". */
  reason: string;
}

/**
 * Returns the CBOR of diagnostic notation, in a Uint8Array of exactly its
 * bytes on an ArrayBuffer of its own: every item of `text` one after
 * another (a sequence when there are several, nothing for none). Reads what
 * `diagnose(input, { notation: 'edn' })` writes and the extensions people
 * write: integers in decimal, `0x`, `0o` and `0b` of any size (bignums
 * beyond 64 bits), hexadecimal floats, `h''` (with spaces and comments
 * inside), `b64''`, `b32''`, `h32''` and `'...'` byte strings, concatenation
 * with `+` or by juxtaposition, embedded CBOR `<<...>>`, `simple(n)`, and
 * `/ ... /` and `# ...` comments. Without an encoding indicator every item
 * gets its preferred serialization.
 *
 * @throws SyntaxError "Invalid diagnostic notation at line L, column C:
 *   reason" (a `DiagnosticSyntaxError`), also for nesting beyond 1023 levels
 *   and for a lone surrogate (which UTF-8 cannot hold), where it stands.
 * @throws TypeError "parseDiagnostic needs a string".
 * @throws TypeError "This method requires one argument".
 */
export function parseDiagnostic(text: string): CodecBytes;

/**
 * Returns an annotated hex dump of every item in `input`: one line per head
 * (and per string chunk), its bytes in hex indented two spaces per level,
 * then `#` and what they are, e.g. `a1  # map(1)`, `61 61  # text(1) "a"`.
 * Every input byte appears once, in order. Refuses what `diagnose` refuses,
 * except text that is not UTF-8, which is shown with `\xHH` escapes.
 *
 * @throws TypeError "Invalid CBOR at byte N: reason" (a `CborRefusal`).
 * @throws RangeError "The rendering is longer than the longest string the
 *   engine can hold".
 * @throws TypeError "Argument must be an ArrayBuffer, a Buffer, a typed array
 *   or a DataView".
 * @throws TypeError "This method requires one argument" unless called with
 *   exactly one argument.
 */
export function comment(input: ArrayBuffer | ArrayBufferView): string;
