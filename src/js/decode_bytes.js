// decode's builder of byte strings, which MakeBytes (see src/decode/bytes.cc)
// calls for a run of them read ahead: bytesBuilder(Uint8Array) gives
// bytes(small, ops, count, arena, out), where the engine's own Uint8Array is
// taken once, checked, so that no constructor, species or setter of user
// code is ever met. ops holds a pair per byte string: its length, then where
// its bytes are: in `small` for those up to kOnHeap bytes, which become
// arrays of their own on the engine's heap, copied here, or in `arena`, an
// ArrayBuffer of this call's, for longer ones, which become views of it.
// With count 1 the byte string itself is the result, else `out`, an array
// of count zeros whose elements are replaced.

(function () {
  'use strict';
  return function bytesBuilder(U8) {
    var kOnHeap = 64;
    function one(small, ops, i, arena) {
      var length = ops[2 * i];
      var at = ops[2 * i + 1];
      if (length > kOnHeap) return new U8(arena, at, length);
      var b = new U8(length);
      for (var j = 0; j < length; j++) b[j] = small[at + j];
      return b;
    }
    return function bytes(small, ops, count, arena, out) {
      if (count === 1) return one(small, ops, 0, arena);
      for (var i = 0; i < count; i++) out[i] = one(small, ops, i, arena);
      return out;
    };
  };
})()
