// The built-ins encode's walker calls, in the order it takes them, read in a
// context of their own (see FreshBuiltins in
// src/encode/walker.cc): whatever user code has done to the
// caller's globals and prototypes, before the package loaded or since, these
// are the engine's own. They work on the caller's values as on their own.
// The last is for InitPools, not the walker.

[
  Array.isArray,
  Object.setPrototypeOf,
  Set,
  Function.prototype.call,
  Set.prototype.has,
  Set.prototype.add,
  Set.prototype.delete,
  Object.defineProperty,
  Object.getPrototypeOf(Uint8Array.prototype).set,
  ArrayBuffer.prototype.transfer
]
