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
