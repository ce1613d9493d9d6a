// FillObjects' call (see src/decode/numbers.cc): sets
// a[ops[2j]] to builders[j](vals, ops[2j + 1]) for each of `count` maps, an
// array's objects built by their shapes in one call.

(function () {
  'use strict';
  return function fill(a, ops, builders, vals, count) {
    for (var j = 0; j < count; j++) {
      a[ops[2 * j]] = builders[j](vals, ops[2 * j + 1]);
    }
    return a;
  };
})()
