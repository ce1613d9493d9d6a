// decode's builder of arrays of numbers, which BuildNumbers (see
// src/decode/numbers.cc) calls; InitDecoding compiles it once per
// environment. It runs a program in prefix order, one op per item: -1 is a
// number, the next one in the numbers; -2 - k an array of the next k
// numbers; k >= 0 an array of the k items that follow. Arrays up to
// kLiteralArrays long are array literals; longer ones it fills element by
// element when `clean` says no setter can be met, else it overwrites the
// zeros of the arrays `made` holds.

(function () {
  'use strict';
  var ops, nums, made, clean, pc, ni, mi;
  function item() {
    var op = ops[pc++];
    if (op === -1) return nums[ni++];
    if (op < -1) return numbers(-2 - op);
    return items(op);
  }
  function numbers(k) {
    var i = ni, a;
    ni += k;
    switch (k) {
      case 0: return [];
      case 1: return [nums[i]];
      case 2: return [nums[i], nums[i + 1]];
      case 3: return [nums[i], nums[i + 1], nums[i + 2]];
      case 4: return [nums[i], nums[i + 1], nums[i + 2], nums[i + 3]];
      case 5: return [nums[i], nums[i + 1], nums[i + 2], nums[i + 3], nums[i + 4]];
      case 6: return [nums[i], nums[i + 1], nums[i + 2], nums[i + 3], nums[i + 4],
                      nums[i + 5]];
      case 7: return [nums[i], nums[i + 1], nums[i + 2], nums[i + 3], nums[i + 4],
                      nums[i + 5], nums[i + 6]];
      case 8: return [nums[i], nums[i + 1], nums[i + 2], nums[i + 3], nums[i + 4],
                      nums[i + 5], nums[i + 6], nums[i + 7]];
    }
    if (clean) {
      // Appending keeps an array packed; past a large object's size, its
      // growing copies cost more than holes do.
      a = k > 4096 ? new Array(k) : [];
      for (var j = 0; j < k; j++) a[j] = nums[i + j];
    } else {
      a = made[mi++];
      for (var j = 0; j < k; j++) a[j] = nums[i + j];
    }
    return a;
  }
  function items(k) {
    switch (k) {
      case 0: return [];
      case 1: return [item()];
      case 2: return [item(), item()];
      case 3: return [item(), item(), item()];
      case 4: return [item(), item(), item(), item()];
      case 5: return [item(), item(), item(), item(), item()];
      case 6: return [item(), item(), item(), item(), item(), item()];
      case 7: return [item(), item(), item(), item(), item(), item(), item()];
      case 8: return [item(), item(), item(), item(), item(), item(), item(),
                      item()];
    }
    var a = clean ? (k > 4096 ? new Array(k) : []) : made[mi++];
    for (var j = 0; j < k; j++) a[j] = item();
    return a;
  }
  return function build(o, n, m, c) {
    ops = o;
    nums = n;
    made = m;
    clean = c;
    pc = ni = mi = 0;
    var value = item();
    made = null;
    return value;
  };
})()
