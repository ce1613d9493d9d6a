// encode's walker (see src/encode/walker.cc, which compiles it
// once per environment and calls it with the natives it calls back). The
// built-ins it calls come from a context of their own (see FreshBuiltins),
// which no user code has seen, so nothing a caller patches, before the
// package loads or after, runs or changes what is written; `Bytes` is this
// context's own Uint8Array, checked, or null (see ResultConstructor). The
// arrays it stores into have no prototype, so no setter runs either, and it
// calls no method of a value. Its functions return false when the walk stops
// with a refusal (C++ has recorded it), and each level adds its segment of
// the path as it unwinds; exceptions (a getter's, a proxy trap's) pass
// through unchanged.
//
// The walks in progress share the tapes: a getter that calls encode first
// has the tapes written to the walk it interrupts. A walk whose caller never
// saw it end (execution terminated) is found by the add-on once no
// JavaScript runs, which sets meta[kMetaReset].

(function (natives, kinds, nums, meta, shared, builtins, Bytes, kindsBuffer) {
  'use strict';
  var isArray = builtins[0], setPrototypeOf = builtins[1], SetOf = builtins[2];
  var call = builtins[3], defineProperty = builtins[7];
  var setBytes = call.bind(builtins[8]);
  var setHas = call.bind(builtins[4]);
  var setAdd = call.bind(builtins[5]);
  var writeTape = natives[0], writeString = natives[1], writeName = natives[2],
      classify = natives[3], writeOther = natives[4], refuse = natives[5],
      at = natives[6], closeMap = natives[7], finish = natives[8],
      fail = natives[9], abandon = natives[10], begin = natives[11],
      argumentCount = natives[12], missingValue = natives[13],
      checkSequence = natives[14], room = natives[15],
      closeEntries = natives[16], closeTag = natives[17],
      atEntry = natives[18];
  // What classify hands over of a Map or a Tagged it began (kinds 5 and 6).
  var handed = setPrototypeOf([undefined], null);
  var full = kinds.length - 4;  // room for a key and its value's first item
  var kc = 0, nc = 0;  // items on the kinds and the numbers tapes
  // Names of the objects being walked, and the objects and arrays being
  // walked: [openBase, opened) this walk's. Those past the first 32 are
  // scanned only when `deep` holds the object met: it holds every one this
  // walk entered past them (deepCount of them), open or since left, as
  // adding alone costs a third of adding and deleting each; a Set that
  // grows too large starts afresh from those open.
  var keys = setPrototypeOf([], null), kt = 0, keysHigh = 0;
  var open = setPrototypeOf([], null), opened = 0, openBase = 0, openHigh = 0;
  var deep = null, deepCount = 0;
  var depth = 0;  // containers and tags around the value, C++'s too
  var codec = false, sorted = false, numbered = null, hits = 0, active = 0;

  // Before a call into the add-on, which writes the tapes first.
  function handOver() {
    meta[0] = kc; meta[1] = nc; kc = 0; nc = 0;
  }
  function flush() {
    handOver();
    writeTape();
  }
  function value(v) {
    if (typeof v === 'number') {
      if (kc > full) flush();
      kinds[kc++] = 0; nums[nc++] = v;
      return true;
    }
    if (typeof v === 'string') {
      handOver();
      writeString(v);
      return true;
    }
    if (typeof v === 'object') {
      if (v !== null) return container(v);
      if (kc > full) flush();
      kinds[kc++] = 3;
      return true;
    }
    if (typeof v === 'boolean') {
      if (kc > full) flush();
      kinds[kc++] = v ? 2 : 1;
      return true;
    }
    if (v === undefined) {
      if (kc > full) flush();
      kinds[kc++] = 4;
      return true;
    }
    if (typeof v === 'function') return container(v);
    handOver();
    return writeOther(v, depth);  // a bigint or a symbol
  }
  function container(o) {
    var scanned = opened - openBase;
    if (scanned > 32) {
      if (setHas(deep, o) && openDeep(o)) return refuse(1);
      scanned = 32;
    }
    for (var i = openBase; i < openBase + scanned; i++) {
      if (open[i] === o) return refuse(1);
    }
    var kind = 1, inner;
    if (codec || mayBeArray(o)) {
      handOver();
      kind = classify(o, depth);
      if (kind === 2 || kind === 3) return kind === 2;
      if (kind > 4) {
        inner = handed[0];
        handed[0] = undefined;
      }
    }
    if (depth >= 1000) return refuse(2);
    // The engine checks this recursion against its own limit only, which a
    // small stack (ulimit -s) puts beyond the thread's end.
    if ((depth & 31) === 31) room();
    depth++;
    var ok;
    if (kind === 0) {
      ok = array(o);
    } else {
      enter(o);
      if (kind < 5) ok = object(o, kind === 4);
      else ok = kind === 5 ? entries(inner) : tagged(inner);
      leave();
    }
    depth--;
    return ok;
  }
  // True for every array; the add-on tells an array from the rest. Of a
  // revoked proxy isArray throws its own context's TypeError: the walk of it
  // as an object throws this one's.
  function mayBeArray(o) {
    try {
      return isArray(o);
    } catch (e) {
      return true;
    }
  }
  function enter(o) {
    if (opened - openBase >= 32) {
      if (deep === null || deepCount > 4096) resetDeep();
      setAdd(deep, o);
      deepCount++;
    }
    open[opened++] = o;
    if (opened > openHigh) openHigh = opened;
  }
  function leave() {
    opened--;
  }
  function openDeep(o) {
    for (var i = openBase + 32; i < opened; i++) {
      if (open[i] === o) return true;
    }
    return false;
  }
  function resetDeep() {
    deep = new SetOf();
    deepCount = 0;
    for (var i = openBase + 32; i < opened; i++) {
      setAdd(deep, open[i]);
      deepCount++;
    }
  }
  // An array joins the open containers only once it has an element that
  // could hold it: one of numbers and strings is never met again inside
  // itself, and a deep walk then has fewer to hash.
  function array(a) {
    var n = a.length;
    if (kc > full) flush();
    kinds[kc++] = 5; nums[nc++] = n;
    var entered = false;
    for (var i = 0; i < n; i++) {
      var e = a[i];
      if (typeof e === 'number') {
        if (kc > full) flush();
        kinds[kc++] = 0; nums[nc++] = e;
        continue;
      }
      if (!entered && (typeof e === 'object' ? e !== null : typeof e === 'function')) {
        enter(a);
        entered = true;
      }
      if (!value(e)) {
        if (entered) leave();
        at(i);
        return false;
      }
    }
    if (entered) leave();
    return true;
  }
  // A Map's entries, [key, value, ...], after its head: each key and value
  // after a mark of where it starts, for closeEntries to compare the keys
  // (and sort them).
  function entries(e) {
    var n = e.length >> 1;
    for (var i = 0; i < n; i++) {
      if (kc > full) flush();
      kinds[kc++] = 9;
      if (!value(e[2 * i])) {
        atEntry(e[2 * i], i, false);
        return false;
      }
      if (kc > full) flush();
      kinds[kc++] = 9;
      if (!value(e[2 * i + 1])) {
        atEntry(e[2 * i], i, true);
        return false;
      }
    }
    handOver();
    return closeEntries(n);
  }
  // A Tagged's value, after its tag.
  function tagged(v) {
    if (!value(v)) {
      at('value');
      return false;
    }
    handOver();
    return closeTag();
  }
  // Every name a for-in loop visits first, then their values: a getter that
  // adds or deletes properties changes nothing about the names.
  function object(o, plain) {
    var base = kt;
    for (var k in o) keys[kt++] = k;
    var n = kt - base;
    if (kt > keysHigh) keysHigh = kt;
    if (kc > full) flush();
    kinds[kc++] = 6; nums[nc++] = n;
    var repeats = 0, i = 0;
    if (plain && n !== 0 && n <= 32 && keys[base][0] > '9') {
      // Of a plain object, the values are read in a second for-in loop,
      // which the engine makes cheap for objects of a few names (none of
      // them an index, which come first), while it visits the same names; a
      // getter that deletes a name not yet visited makes it skip that one,
      // and the names read first go on from there. (Another prototype could
      // be a proxy, whose traps the second loop would run again.)
      for (var again in o) {
        if (i === n || again !== keys[base + i]) break;
        repeats += key(again);
        if (!value(o[again])) {
          kt = base;
          at(again);
          return false;
        }
        i++;
      }
    }
    for (; i < n; i++) {
      var name = keys[base + i];
      repeats += key(name);
      if (!value(o[name])) {
        kt = base;
        at(name);
        return false;
      }
    }
    kt = base;
    if (sorted) {
      if (kc > full) flush();
      kinds[kc++] = 8; nums[nc++] = n;
    } else if (!codec) {
      return true;
    }
    if (repeats === 0) return true;
    handOver();
    return closeMap(repeats);
  }
  // A name, as a key; 1 when its bytes may repeat another's.
  function key(name) {
    var code = numbered[name];
    if (code !== undefined) {
      hits++;
      if (kc > full) flush();
      kinds[kc++] = 7; nums[nc++] = code;
    } else {
      handOver();
      code = writeName(name);
    }
    return code & 1;
  }
  // Drops what the walks held of their values.
  function release() {
    if (keysHigh > 4096) keys = setPrototypeOf([], null);
    else for (var i = 0; i < keysHigh; i++) keys[i] = undefined;
    for (var j = 0; j < openHigh; j++) open[j] = undefined;
    keysHigh = 0; openHigh = 0;
  }
  function recover() {
    meta[5] = 0;
    active = 0; kc = 0; nc = 0; kt = 0; opened = 0; openBase = 0; deep = null;
    release();
  }
  // The value, or (mode 4 and up) each item of the array v.
  function items(v, mode) {
    if (mode < 4) return value(v);
    for (var i = 0; i < v.length; i++) {
      if (!value(v[i])) {
        at(i);
        return false;
      }
    }
    return true;
  }
  // `id` names the codec to the add-on (-1 for encode()).
  function run(v, mode, id) {
    if (meta[5] !== 0) recover();
    if (active !== 0) return again(v, mode, id);
    active = 1;
    codec = (mode & 3) !== 0; sorted = (mode & 3) === 2;
    numbered = shared.numbered; hits = 0; depth = 0;
    meta[2] = mode; meta[6] = id;
    var done = false;
    try {
      if (!items(v, mode)) {
        done = true;
        return fail();
      }
      handOver();
      meta[3] = hits;
      done = true;
      return finish();
    } finally {
      if (!done) abandon();
      active = 0; kc = 0; nc = 0; kt = 0; opened = 0; deep = null;
      release();
    }
  }
  // A walk started while another is in progress (by a getter of its value).
  function again(v, mode, id) {
    flush();
    var outer = [codec, sorted, numbered, hits, depth, openBase, deep, kt, opened, deepCount];
    codec = (mode & 3) !== 0; sorted = (mode & 3) === 2;
    numbered = shared.numbered; hits = 0; depth = 0;
    openBase = opened; deep = null;
    meta[2] = mode; meta[6] = id;
    begin();
    active++;
    var done = false;
    try {
      if (!items(v, mode)) {
        done = true;
        return fail();
      }
      handOver();
      meta[3] = hits;
      done = true;
      return finish();
    } finally {
      if (!done) abandon();
      active--; kc = 0; nc = 0;
      codec = outer[0]; sorted = outer[1]; numbered = outer[2]; hits = outer[3];
      depth = outer[4]; openBase = outer[5]; deep = outer[6]; kt = outer[7];
      opened = outer[8]; deepCount = outer[9];
    }
  }
  // A value C++ met, `base` levels deep; the tapes are empty.
  function nested(v, base) {
    var outer = depth;
    depth = base;
    var ok = value(v);
    if (ok) flush();
    kc = 0; nc = 0; depth = outer;
    return ok;
  }
  // What the add-on gave back for a result (see Result).
  function result(r) {
    if (typeof r !== 'number') return Bytes === null ? r : new Bytes(r);
    var n = meta[4];
    if (r >= 0) return new Bytes(shared.pool, r, n);
    // A few bytes are copied faster one by one than through a view.
    var own = new Bytes(n);
    if (n <= 24) {
      for (var i = 0; i < n; i++) own[i] = kinds[i];
    } else {
      setBytes(own, new Bytes(kindsBuffer, 0, n));
    }
    return own;
  }
  // The functions of the codec `id`, whose data object they hold: the codec
  // lives as long as they do.
  function codecEncode(sorted, sequence, id, data) {
    var mode = sorted ? 2 : 1;
    if (sequence) {
      return {
        encodeSequence(values) {
          checkSequence(values);
          return result(run(values, mode + 4, id, data));
        },
      }.encodeSequence;
    }
    return {
      encode(value) {
        if (arguments.length < 1) return missingValue();
        return result(run(value, mode, id, data));
      },
    }.encode;
  }
  var encode = {
    encode(value) {
      if (arguments.length !== 1) return argumentCount();
      return run(value, 0, -1);
    },
  }.encode;
  // As the other functions of the module: its argument is checked inside.
  defineProperty(encode, 'length', { __proto__: null, value: 0 });
  return [encode, codecEncode, nested, handed];
})
