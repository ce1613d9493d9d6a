'use strict';
// The link the prebuilt binaries get (binding.gyp's `prebuilt`, with
// src/prebuild_glibc.c), on a small library that makes the calls the add-on's
// link brings in: the stack bounds, libstdc++'s throw helpers and reference
// counts, half floats, random_device's arc4random source, and from_chars with
// the thread keys and locks its memory resources take. A host program
// loads it and runs each. What it needs of glibc and libgcc_s is read as
// scripts/prebuild.js reads a prebuilt binary's.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { GLIBC, LIBGCC, symbolsNeeded, newestNeeded, compareVersions } = require('../scripts/prebuild');

const root = path.join(__dirname, '..');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cbor-prebuild-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

// The compilers and the host run without test:sanitize's preloaded runtimes:
// nothing of the add-on runs here.
const env = { ...process.env };
for (const name of ['LD_PRELOAD', 'ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS']) delete env[name];

const PROBE = `
#include <pthread.h>
#include <stdint.h>
#include <charconv>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

extern "C" const char* probe() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return "pthread_getattr_np failed";
  void* low = nullptr;
  size_t size = 0;
  int got = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (got != 0) return "pthread_attr_getstack failed";
  char here;
  uintptr_t at = reinterpret_cast<uintptr_t>(&here);
  if (at < reinterpret_cast<uintptr_t>(low) || at >= reinterpret_cast<uintptr_t>(low) + size) {
    return "the stack bounds do not hold this frame";
  }
  try {
    std::vector<int> none;
    (void)none.at(1);
    return "vector::at did not throw";
  } catch (const std::out_of_range&) {
  }
  auto shared = std::make_shared<int>(1);
  auto copy = shared;
  if (shared.use_count() != 2) return "a shared_ptr's count is wrong";
  volatile float wide = 1.5f;
  volatile _Float16 half = wide;
  if (static_cast<float>(half) != 1.5f) return "a half float did not round-trip";
  try {
    std::random_device device("arc4random");
    unsigned first = device();
    bool varies = false;
    for (int i = 0; i < 4 && !varies; i++) varies = device() != first;
    if (!varies) return "random_device gave one number five times";
  } catch (const std::exception&) {
    return "random_device(\\"arc4random\\") threw";
  }
  double parsed = 0;
  const char text[] = "0.1e-3";
  if (std::from_chars(text, text + 6, parsed).ec != std::errc() || parsed != 0.1e-3) return "from_chars failed";
  pthread_key_t key;
  int slot = 7;
  if (pthread_key_create(&key, nullptr) != 0 || pthread_setspecific(key, &slot) != 0 ||
      pthread_getspecific(key) != &slot || pthread_key_delete(key) != 0) {
    return "a thread key failed";
  }
  pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
  if (pthread_rwlock_rdlock(&lock) != 0 || pthread_rwlock_unlock(&lock) != 0 ||
      pthread_rwlock_wrlock(&lock) != 0 || pthread_rwlock_unlock(&lock) != 0) {
    return "a read-write lock failed";
  }
  return "ok";
}
`;

// Loads the library and runs the probe on the main thread and on another, whose
// stack the C library finds another way.
const HOST = `
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>

static const char* (*probe)(void);
static void* run(void* result) { *(const char**)result = probe(); return NULL; }

int main(int argc, char** argv) {
  void* lib = dlopen(argv[1], RTLD_NOW);
  if (!lib) { printf("%s\\n", dlerror()); return 1; }
  probe = (const char* (*)(void))dlsym(lib, "probe");
  if (!probe) { printf("no probe\\n"); return 1; }
  const char* other = "not run";
  pthread_t thread;
  if (pthread_create(&thread, NULL, run, &other) != 0 || pthread_join(thread, NULL) != 0) return 1;
  printf("main thread: %s, another thread: %s\\n", probe(), other);
  return 0;
}
`;

function sh(cmd, args) {
  const r = spawnSync(cmd, args, { cwd: tmp, env, encoding: 'utf8' });
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')}: ${r.error ? r.error.message : ''}${r.stdout}${r.stderr}`);
  return r.stdout;
}

// binding.gyp's flags for the prebuilt binaries (its comments are whole lines).
function recipe() {
  const gyp = JSON.parse(fs.readFileSync(path.join(root, 'binding.gyp'), 'utf8').replace(/^\s*#.*$/gm, ''));
  const [, prebuilt] = gyp.targets[0].conditions.find(([when]) => when === 'prebuilt == 1');
  return prebuilt;
}

// The objects, compiled once: the probe's, the host's and binding.gyp's sources'.
let sources;
function compileOnce() {
  if (sources) return sources;
  fs.writeFileSync(path.join(tmp, 'probe.cc'), PROBE);
  fs.writeFileSync(path.join(tmp, 'host.c'), HOST);
  sh('g++', ['-O2', '-fPIC', '-Wall', '-Wextra', '-Werror', '-c', 'probe.cc', '-o', 'probe.o']);
  sources = recipe().sources.map((source, i) => {
    const object = `source-${i}.o`;
    sh('gcc', ['-O2', '-fPIC', '-Wall', '-Wextra', '-Werror', '-c', path.join(root, source), '-o', object]);
    return object;
  });
  sh('gcc', ['-O2', '-pthread', 'host.c', '-o', 'host', '-ldl']);
  return sources;
}

let links = 0;
// The probe library linked with binding.gyp's recipe, changed as `change` says.
function link(change = (r) => r) {
  const r = change({ sources: compileOnce(), ldflags: recipe().ldflags, libraries: recipe().libraries });
  const file = path.join(tmp, `probe-${++links}.so`);
  sh('g++', ['-shared', 'probe.o', ...r.sources, ...r.ldflags, '-o', file, ...r.libraries]);
  return file;
}

// What a library needs of one prefix's versions beyond `limit`, as symbol names.
function beyond(file, prefix, limit) {
  return symbolsNeeded(file, prefix)
    .filter((s) => compareVersions(s.version, limit) > 0)
    .map((s) => s.symbol)
    .sort();
}

test('the prebuilt link needs no glibc newer than GLIBC nor libgcc_s newer than LIBGCC, and what it stands in for works', () => {
  const file = link();
  assert.deepEqual(beyond(file, 'GLIBC_', GLIBC), []);
  assert.deepEqual(beyond(file, 'GCC_', LIBGCC), []);
  assert.ok(compareVersions(newestNeeded(file, 'GLIBC_').version, GLIBC) <= 0, 'no version reference beyond GLIBC');
  // Named, as Node's own binaries name them; libstdc++ is inside.
  const dynamic = sh('readelf', ['-d', file]);
  const needed = [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
  assert.ok(needed.includes('libgcc_s.so.1') && needed.includes('libpthread.so.0'), needed.join());
  assert.ok(!needed.some((lib) => /libstdc\+\+/.test(lib)), needed.join());
  assert.equal(sh(path.join(tmp, 'host'), [file]), 'main thread: ok, another thread: ok\n');
});

// Only where the link is made as the README says, on Debian 12 (gcc 12, glibc
// 2.36): older tool chains never needed some of these.
const packingHost = (() => {
  try {
    return /^VERSION_CODENAME=bookworm$/m.test(fs.readFileSync('/etc/os-release', 'utf8'));
  } catch {
    return false;
  }
})();

test('each part of the prebuilt link keeps out what it is there for', { skip: !packingHost }, () => {
  const without = (pattern) => (list) => list.filter((flag) => !pattern.test(flag));
  // [the part taken away, the change, [prefix, limit, symbols it lets in]]
  const rows = [
    [
      'the --wrap of the stack-bound calls, thread keys and locks',
      (r) => ({ ...r, ldflags: without(/--wrap=/)(r.ldflags) }),
      ['GLIBC_', GLIBC, ['pthread_attr_getstack', 'pthread_getattr_np', 'pthread_key_create', 'pthread_rwlock_rdlock']],
    ],
    [
      'src/prebuild_glibc.c (and so the --wrap)',
      (r) => ({ ...r, sources: [], ldflags: without(/--wrap=/)(r.ldflags) }),
      ['GLIBC_', GLIBC, ['__libc_single_threaded', 'arc4random', 'pthread_attr_getstack', 'pthread_getattr_np']],
    ],
    [
      'libgcc.a ahead of libgcc_s',
      (r) => ({ ...r, libraries: without(/^-lgcc$/)(r.libraries) }),
      ['GCC_', LIBGCC, ['__extendhfsf2', '__truncsfhf2']],
    ],
    [
      'libgcc_s shared (libgcc linked in, as -static-libgcc does)',
      (r) => ({ ...r, ldflags: [...r.ldflags, '-static-libgcc'] }),
      ['GLIBC_', GLIBC, ['_dl_find_object']],
    ],
  ];
  for (const [part, change, [prefix, limit, lets]] of rows) {
    const found = beyond(link(change), prefix, limit);
    for (const symbol of lets) assert.ok(found.includes(symbol), `without ${part}: ${symbol} in [${found}]`);
  }
});

test("the pack's check refuses a binary that needs more, in one line naming what", () => {
  const prebuild = path.join(root, 'scripts', 'prebuild.js');
  const checked = (file) => {
    const script = 'require(process.argv[1]).check(process.argv[2], process.execPath)';
    const r = spawnSync(process.execPath, ['-e', script, prebuild, file], { env, encoding: 'utf8' });
    return { status: r.status, stdout: r.stdout, stderr: r.stderr };
  };
  const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const without = (pattern) => (list) => list.filter((flag) => !pattern.test(flag));
  // [what is wrong, the change to the link, the line]; the glibc and libgcc_s
  // rows only where the link is made as the README says.
  const rows = [
    [
      'libstdc++ shared',
      (r) => ({ ...r, ldflags: without(/^-static-libstdc\+\+$/)(r.ldflags) }),
      /needs libstdc\+\+\.so\.6: a prebuilt binary may need only the C library and libgcc_s$/,
    ],
    ['not stripped', (r) => ({ ...r, ldflags: without(/^-s$/)(r.ldflags) }), / is not stripped$/],
    packingHost && [
      'no stand-ins',
      (r) => ({ ...r, sources: [], ldflags: without(/--wrap=/)(r.ldflags) }),
      new RegExp(`needs glibc \\d+\\.\\d+ \\(arc4random\\), more than the ${esc(GLIBC)} the README states: `),
    ],
    packingHost && [
      "libgcc_s's half-float helpers",
      (r) => ({ ...r, libraries: without(/^-lgcc$/)(r.libraries) }),
      new RegExp(`needs libgcc_s GCC_[\\d.]+ \\([^)]*__extendhfsf2[^)]*\\), more than the GCC_${esc(LIBGCC)} `),
    ],
  ].filter(Boolean);
  for (const [wrong, change, line] of rows) {
    const file = link(change);
    const r = checked(file);
    assert.equal(r.status, 1, `${wrong}: ${r.stderr}`);
    assert.equal(r.stdout, '', wrong);
    assert.match(r.stderr, new RegExp(`^cbor-native: ${esc(file)} `), wrong);
    assert.match(r.stderr.trimEnd(), line, wrong);
    assert.equal(r.stderr.split('\n').length, 2, `${wrong}: one line`);
  }
});
