// The source of a shape's builders, which CompileShape (see
// src/decode/objects.cc) compiles for a key sequence decode has met again:
// shapeSource(count, index) gives (function (prototype, k0, ..., kn) { ... })
// whose result is [make, makeFrom], `make` building the object of its
// arguments v0, ..., vn and `makeFrom` the same object of v[o, o + count).
// Only the count and the shape's index go into it, never text from the
// input; the keys come in as arguments.
//
// The objects have hidden classes of their own. A literal of bare keys would
// share the engine's map transitions with every object other code makes with
// those keys: storing a value of another representation there (a double
// where ours had small integers) deprecates the maps the optimised builder
// was made for, and its per-key feedback, which cannot hold two maps, turns
// generic for good. So each object starts as an instance of a constructor of
// the shape's own whose prototype is Object.prototype: its maps grow from
// that constructor's initial map, which no other object ever has, and the
// objects still come out in fast mode, with Object.prototype as their
// prototype. A class whose base returns that instance defines its fields on
// it: own data properties, as JSON.parse makes them ("__proto__" included,
// setters never called). The constructor is called Object, the name heap
// snapshots show for any plain object. (A spread of a template object kept
// the maps apart on Node 20 only: from 22 on, a spread of one with an index
// key is built from the shared maps, and one made by a constructor is slow.)
//
// It calls nothing: strings and numbers are joined by +, which no user code
// can change.

(function () {
  'use strict';
  // "a0,a1,...", the names of `count` values.
  function list(name, count) {
    var names = '';
    for (var i = 0; i < count; i++) names += (i > 0 ? ',' : '') + name + i;
    return names;
  }
  return function shapeSource(count, index) {
    var i;
    var source = '(function (prototype,' + list('k', count) +
      ") { 'use strict'; function Object() {} Object.prototype = prototype; " +
      'function Base() { return new Object(); } let ' + list('a', count) +
      '; class Fields extends Base {';
    for (i = 0; i < count; i++) source += ' [k' + i + '] = a' + i + ';';
    // The same builder twice: from its arguments, and from v[o, o + count).
    var name = 'function shape' + index;
    source += ' } return [' + name + '(' + list('v', count) + ') {';
    for (i = 0; i < count; i++) source += ' a' + i + ' = v' + i + ';';
    source += ' return new Fields(); }, ' + name + '(v, o) {';
    for (i = 0; i < count; i++) source += ' a' + i + ' = v[o + ' + i + '];';
    return source + ' return new Fields(); }]; })';
  };
})()
