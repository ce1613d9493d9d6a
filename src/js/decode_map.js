// decode's builder of Maps (see src/decode/maps.cc), compiled in a context
// of its own, where no user code has run: map(m, k0, v0, k1, v1, ...) sets
// each key on the Map m, made through the API in the caller's context, with
// its value, the first of repeated keys kept, and gives m. The engine's own
// set and has are called, whatever user code has done to the caller's
// Map.prototype.

(function () {
  'use strict';
  var set = Map.prototype.set;
  var has = Map.prototype.has;
  return function map(m) {
    for (var i = 1; i < arguments.length; i += 2) {
      if (!has.call(m, arguments[i])) set.call(m, arguments[i], arguments[i + 1]);
    }
    return m;
  };
})()
