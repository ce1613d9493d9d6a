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
