// The probe that finds where the engine stops JavaScript on this thread
// (see FindEngineStackLimit in src/engine/stack.cc). The engine has no call
// that tells its stack limit, so this recurses until the engine refuses, or
// the thread's end comes first (room() throws then), and the deepest level
// that can still call mark() records its frame there. A level with no room
// for that call throws on to the one above. The thread's end is looked at
// every 16 levels (well under a KiB), which keeps the probe's cost near that
// of the bare recursion.

(function (room, mark) {
  'use strict';
  var marked = false;
  function down(level) {
    try {
      if ((level & 15) === 0) room();
      down(level + 1);
    } catch (error) {
      if (!marked) {
        mark();
        marked = true;
      }
    }
  }
  down(0);
})
