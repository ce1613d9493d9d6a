'use strict';
// The package as its users reach it: by its own name, from CommonJS and from
// ES modules; which binary it loads (its own build, or the prebuilt one for
// this Node), and the one line it gives when none fits.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..');

test('the package resolves its own name, and ES modules get the same exports', async () => {
  const cjs = require('cbor-native');
  assert.equal(require.resolve('cbor-native'), path.join(root, 'index.js'));
  assert.equal(cjs, require('..'));

  const esm = await import('cbor-native');
  // Besides the named exports, `default` is module.exports, and on Node 24
  // and later so is an export of that name (not on 20 and 22).
  const whole = ['default', 'module.exports'];
  const named = Object.keys(esm).filter((k) => !whole.includes(k));
  assert.deepEqual(named.sort(), Object.keys(cjs).sort(), 'ES module and CommonJS export lists differ');
  for (const name of named) assert.equal(esm[name], cjs[name], name);
  assert.equal(esm.default, cjs);
  const major = Number(process.versions.node.split('.')[0]);
  if (major >= 24) assert.equal(esm['module.exports'], cjs);
  if (major <= 22) assert.ok(!('module.exports' in esm));
  for (const name of ['encode', 'decode', 'toText', 'toJson']) assert.equal(typeof esm[name], 'function', name);
});

test('only the entry point and package.json can be imported', async () => {
  assert.equal(require.resolve('cbor-native/package.json'), path.join(root, 'package.json'));
  const closed = [
    'cbor-native/index.js',
    'cbor-native/build/Release/CBOR.node',
    `cbor-native/prebuilds/linux-x64/node.abi${process.versions.modules}.node`,
    'cbor-native/scripts/build.js',
    'cbor-native/src/addon_main.cc',
  ];
  for (const name of closed) {
    assert.throws(() => require.resolve(name), { code: 'ERR_PACKAGE_PATH_NOT_EXPORTED' }, name);
    await assert.rejects(import(name), { code: 'ERR_PACKAGE_PATH_NOT_EXPORTED' }, name);
  }
});

// An add-on that registers for NODE_MODULE_VERSION 1, which no Node.js has: what
// a build made under another Node.js looks like to this one.
const FOREIGN_ADDON = `
struct node_module {
  int nm_version; unsigned int nm_flags; void *nm_dso_handle; const char *nm_filename;
  void *nm_register_func; void *nm_context_register_func; const char *nm_modname;
  void *nm_priv; void *nm_link;
};
void node_module_register(void *module);
static struct node_module module = {1, 0, 0, "foreign.c", 0, 0, "CBOR", 0, 0};
__attribute__((constructor)) static void load(void) { node_module_register(&module); }
`;

// A library that calls memcpy, whose version (GLIBC_2.14 on x86-64) is then
// renamed to one no C library has: a binary built against a newer glibc.
const NEWER_GLIBC = `
#include <string.h>
void *cbor_native_copy(void *to, const void *from, unsigned long n) { return memcpy(to, from, n); }
`;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cbor-package-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

// No add-on of ours loads in these children, so none of test:sanitize's
// settings apply: its runtimes would report what V8 holds at an uncaught
// exit, and what the compiler leaves.
const bareEnv = { ...process.env };
for (const name of ['CBOR_NATIVE_BINARY', 'LD_PRELOAD', 'ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS']) {
  delete bareEnv[name];
}

function compile(name, source, flags = []) {
  const file = path.join(tmp, `${name}.node`);
  fs.writeFileSync(path.join(tmp, `${name}.c`), source);
  const cc = spawnSync(process.env.CC || 'cc', ['-shared', '-fPIC', ...flags, '-o', file, path.join(tmp, `${name}.c`)], {
    encoding: 'utf8',
    env: bareEnv,
  });
  assert.equal(cc.status, 0, cc.stderr);
  return file;
}

const prebuiltName = path.join('prebuilds', `${process.platform}-${process.arch}`, `node.abi${process.versions.modules}.node`);
let packages = 0;

// A copy of the package's entry point where it would sit: in a project's
// node_modules (a dependency) or in a folder of its own (a checkout), with
// `files` put in place: { 'build/Release/CBOR.node': source file, ... }.
function makePackage(where, files = {}) {
  const id = `${where}-${++packages}`;
  const pkg =
    where === 'dependency' ? path.join(tmp, id, 'node_modules', 'cbor-native') : path.join(tmp, id, 'cbor-native');
  fs.mkdirSync(pkg, { recursive: true });
  for (const f of ['index.js', 'package.json']) fs.copyFileSync(path.join(root, f), path.join(pkg, f));
  for (const [name, from] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(pkg, name)), { recursive: true });
    if (name.endsWith('.json')) fs.writeFileSync(path.join(pkg, name), JSON.stringify(from));
    else fs.copyFileSync(from, path.join(pkg, name));
  }
  return pkg;
}

// Loads the package by name, from the project that holds it (or the checkout),
// with `node` (this one unless named); gives the exit status, the load error's
// message line and the .node file that loaded.
function load(pkg, { node = process.execPath, env = bareEnv, script = "require('cbor-native')" } = {}) {
  const cwd = pkg.includes(`${path.sep}node_modules${path.sep}`) ? path.dirname(path.dirname(pkg)) : pkg;
  const r = spawnSync(
    node,
    ['-e', `${script}; console.log(Object.keys(require.cache).filter((f) => f.endsWith('.node')).join())`],
    { cwd, env, encoding: 'utf8' },
  );
  const message = r.stderr.match(/^Error: (cbor-native: .*)$/m);
  return { status: r.status, message: message && message[1], loaded: r.stdout.trim(), stderr: r.stderr };
}

test('a checkout loads its own build; a dependency its prebuilt binary unless it was built from source for this Node', () => {
  // The add-on these tests run against, which loads here (under test:sanitize
  // with the sanitizer runtimes, which this process's environment preloads).
  const good = process.env.CBOR_NATIVE_BINARY
    ? path.resolve(process.env.CBOR_NATIVE_BINARY)
    : path.join(root, 'build', 'Release', 'CBOR.node');
  const foreign = compile('foreign-order', FOREIGN_ADDON);
  const env = { ...process.env };
  delete env.CBOR_NATIVE_BINARY;
  const thisNode = { node: process.versions.node, modules: process.versions.modules };
  const otherNode = { node: '0.0.1', modules: '1' };
  const release = path.join('build', 'Release', 'CBOR.node');
  const record = path.join('build', 'node-abi.json');
  const rows = [
    // What `npm pack` leaves in a checkout does not replace what `npm test` just built.
    ['checkout: its build beside prebuilds/', 'checkout', { [release]: good, [record]: thisNode, [prebuiltName]: foreign }, release],
    ['dependency: the prebuilt binary alone', 'dependency', { [prebuiltName]: good }, prebuiltName],
    ['dependency: built from source for this Node', 'dependency', { [release]: good, [record]: thisNode, [prebuiltName]: foreign }, release],
    // Built from source under another Node (one without a prebuilt binary), then switched.
    ['dependency: built for another Node', 'dependency', { [release]: foreign, [record]: otherNode, [prebuiltName]: good }, prebuiltName],
    // node-gyp run by hand leaves no record: what it made is taken.
    ['checkout: built by hand, no record', 'checkout', { [release]: good, [prebuiltName]: foreign }, release],
  ];
  for (const [name, where, files, expected] of rows) {
    const pkg = makePackage(where, files);
    const r = load(pkg, { env });
    assert.equal(r.status, 0, `${name}: ${r.stderr}`);
    assert.equal(r.loaded, path.join(fs.realpathSync(pkg), expected), name);
  }
});

test('each add-on that does not load gives one line with what is wrong and the command that builds it', () => {
  const foreign = compile('foreign', FOREIGN_ADDON);
  const glibcBinary = compile('newer-glibc', NEWER_GLIBC, ['-fno-builtin']);
  const bytes = fs.readFileSync(glibcBinary);
  const hasVersion = bytes.includes('GLIBC_2.14');
  fs.writeFileSync(glibcBinary, Buffer.from(bytes.toString('latin1').replaceAll('GLIBC_2.14', 'GLIBC_9.99'), 'latin1'));
  const thisNode = `this is Node ${process.versions.node} \\(ABI ${process.versions.modules}\\)`;
  const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const release = path.join('build', 'Release', 'CBOR.node');
  const record = path.join('build', 'node-abi.json');
  const glibc = process.report.getReport().header.glibcVersionRuntime;
  // [case, files, what is wrong (a pattern; PKG is the package's folder)]
  const rows = [
    ['never built', {}, `the add-on is not built \\(PKG/${esc(release)} is missing\\)`],
    [
      'built for another Node, as its record says',
      // Node 19, a line none of these tests runs under.
      { [release]: foreign, [record]: { node: '19.9.0', modules: '111' } },
      `PKG/${esc(release)} was built for Node 19\\.9\\.0 \\(ABI 111\\); ${thisNode}`,
    ],
    [
      'built for another Node, no record',
      { [release]: foreign },
      `PKG/${esc(release)} was built for another Node \\(ABI 1\\); ${thisNode}`,
    ],
    ['a prebuilt binary that is not an add-on for this Node', { [prebuiltName]: foreign }, `the prebuilt binary PKG/${esc(prebuiltName)} does not load here \\(.+\\)`],
  ];
  if (hasVersion) {
    rows.push([
      'a prebuilt binary for a newer C library',
      { [prebuiltName]: glibcBinary },
      `the prebuilt binary PKG/${esc(prebuiltName)} needs glibc 9\\.99 or later; this system has glibc ${esc(glibc)}`,
    ]);
  }
  for (const [name, files, wrong] of rows) {
    for (const where of ['checkout', 'dependency']) {
      const pkg = makePackage(where, files);
      const dir = esc(fs.realpathSync(pkg));
      let what = wrong.replaceAll('PKG', dir);
      // A dependency's message says there is no prebuilt binary for this Node either.
      if (name === 'never built' && where === 'dependency') {
        what += `, and no prebuilt binary in the package fits ${process.platform}-${process.arch} and Node ${esc(process.versions.node)} \\(ABI ${process.versions.modules}\\)`;
      }
      const verb = name.startsWith('built for another') ? 'rebuild' : 'build';
      const fix =
        where === 'checkout'
          ? `${verb} it with \`node scripts/build.js --setup\` in this checkout \\(.*tinycbor 0\\.6, see the README\\)`
          : `${verb} it from source with \`node ${dir}/scripts/build\\.js\` \\(it needs a C\\+\\+ compiler, make, Python 3 and tinycbor 0\\.6, see the README\\)`;
      const r = load(pkg);
      assert.equal(r.status, 1, `${name}, ${where}: ${r.stderr}`);
      assert.match(r.message || r.stderr, new RegExp(`^cbor-native: ${what}: ${fix}$`), `${name}, ${where}`);
    }
  }
});

test('the command prints a load error in one line and exits 1', () => {
  const foreign = compile('foreign-cli', FOREIGN_ADDON);
  for (const files of [{}, { [path.join('build', 'Release', 'CBOR.node')]: foreign }]) {
    const pkg = makePackage('dependency', files);
    fs.cpSync(path.join(root, 'bin'), path.join(pkg, 'bin'), { recursive: true });
    const r = spawnSync(process.execPath, [path.join(pkg, 'bin', 'cbor-native.js'), 'diag', '--hex'], {
      input: 'a0',
      env: bareEnv,
      encoding: 'utf8',
    });
    const expected = load(pkg).message;
    assert.equal(r.status, 1);
    assert.equal(r.stdout, '');
    assert.equal(r.stderr, `${expected}\n`);
  }
});

test('isRefusal tells a refusal of input from every other error, and runs nothing of the value', async () => {
  const cbor = require('cbor-native');
  const codec = cbor.createCodec();
  const bad = Buffer.from('8301021c', 'hex');
  const thrown = async (fn) => {
    try {
      await fn();
    } catch (err) {
      return err;
    }
    assert.fail(`no error from ${fn}`);
  };
  // Every function that reads input refuses it alike: a TypeError with where and why.
  const refusals = [
    ['decode', () => cbor.decode(bad)],
    ['diagnose', () => cbor.diagnose(bad)],
    ['comment', () => cbor.comment(bad)],
    ['toJson of a non-text key', () => cbor.toJson(Buffer.from('a10102', 'hex'))],
    ['a codec\'s decode', () => codec.decode(bad)],
    ['decodeSequence', () => codec.decodeSequence(bad)],
    ['decodeFirst', () => codec.decodeFirst(bad)],
    ['an incremental decoder', () => codec.decoder().write(bad)],
    ['decodeStream', async () => {
      for await (const item of codec.decodeStream([bad])) void item;
    }],
    ['requireDeterministic', () => cbor.createCodec({ requireDeterministic: true }).decode(Buffer.from('1817', 'hex'))],
  ];
  for (const [name, fn] of refusals) {
    const err = await thrown(fn);
    assert.ok(err instanceof TypeError, name);
    assert.equal(typeof err.offset, 'number', name);
    assert.equal(typeof err.reason, 'string', name);
    assert.equal(cbor.isRefusal(err), true, name);
  }
  const hook = cbor.createCodec({
    tags: {
      40000: () => {
        throw new Error('no');
      },
    },
  });
  const traps = [];
  const trapAll = Object.fromEntries(
    ['get', 'getOwnPropertyDescriptor', 'getPrototypeOf', 'has', 'ownKeys'].map((t) => [t, () => traps.push(t)]),
  );
  const refusal = await thrown(() => cbor.decode(bad));
  let getterRan = false;
  const withGetters = Object.defineProperties(new TypeError('x'), {
    offset: { get: () => ((getterRan = true), 1) },
    reason: { get: () => ((getterRan = true), 'r') },
  });
  const others = [
    ['a wrong argument', await thrown(() => cbor.decode('f6'))],
    ['a hook\'s error, which has an offset', await thrown(() => hook.decode(Buffer.from('d99c4000', 'hex')))],
    ['a proxy of a refusal', new Proxy(refusal, trapAll)],
    [
      'a TypeError of that shape whose prototype is a proxy',
      Object.setPrototypeOf(Object.assign(new TypeError('x'), { offset: 1, reason: 'r' }), new Proxy(TypeError.prototype, trapAll)),
    ],
    ['getters for offset and reason', withGetters],
    ['an Error with offset and reason', Object.assign(new Error('x'), { offset: 1, reason: 'r' })],
    ['an itemOffset that is not a number', Object.assign(new TypeError('x'), { offset: 1, reason: 'r', itemOffset: '0' })],
    [
      'a getter for itemOffset',
      Object.defineProperty(Object.assign(new TypeError('x'), { offset: 1, reason: 'r' }), 'itemOffset', { get: () => ((getterRan = true), 0) }),
    ],
    ['a plain object of that shape', { offset: 1, reason: 'r', message: 'Invalid CBOR', name: 'TypeError' }],
    ['null', null],
    ['a string', 'Invalid CBOR at byte 0: unexpected end of data'],
  ];
  assert.ok(others[1][1].offset !== undefined, 'the hook error carries an offset');
  for (const [name, value] of others) assert.equal(cbor.isRefusal(value), false, name);
  assert.deepEqual(traps, []);
  assert.equal(getterRan, false);
});

test('the README states the glibc the prebuilt binaries are checked for', () => {
  const { GLIBC } = require('../scripts/prebuild');
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const install = readme.slice(readme.indexOf('## Install\n'), readme.indexOf('## API\n'));
  const stated = new Set([...install.matchAll(/glibc\s+(\d+\.\d+)\s+or\s+later/g)].map((m) => m[1]));
  assert.deepEqual([...stated], [GLIBC]);
});
