/** A value `encode` accepts: what JSON can hold, plus `undefined`. */
export type CborValue =
  | null
  | undefined
  | boolean
  | number
  | string
  | CborValue[]
  | { [key: string]: CborValue };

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
export function encode(value: unknown): ArrayBuffer;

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
export function decode(buffer: ArrayBuffer | ArrayBufferView): unknown;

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
 * A refusal of malformed or unsupported input by `decode`, `toText`,
 * `toJson`, `diagnose` or `comment`: a TypeError with where and why.
 */
export interface CborRefusal extends TypeError {
  /** Byte offset of the refused item in the input, or of the missing byte. */
  offset: number;
  /** Short lower-case cause, e.g. "unexpected end of data". */
  reason: string;
}

/**
 * Returns tinycbor's diagnostic notation of every item in `input` (one item
 * or a sequence of them; an ArrayBuffer or any view on one, not shared
 * memory), each followed by a newline: exactly what `toText` would append
 * for each item, e.g. `{"a": [1., "x"]}\n`.
 *
 * @throws TypeError "Invalid CBOR at byte N: reason" (a `CborRefusal`) when
 *   any item is malformed, cut short or nested beyond 1023 levels, or holds
 *   a text string that is not UTF-8; nothing is returned.
 * @throws RangeError "The rendering is longer than the longest string the
 *   engine can hold".
 * @throws TypeError "Argument must be an ArrayBuffer, a Buffer, a typed array
 *   or a DataView".
 * @throws TypeError "This method requires one argument" unless called with
 *   exactly one argument.
 */
export function diagnose(input: ArrayBuffer | ArrayBufferView): string;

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
