'use strict';
// The package as its users reach it: by its own name, from CommonJS and from
// ES modules, and the message when its add-on was never built.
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

test('a missing add-on, or one built for another Node.js, is reported with the command that builds it where it sits', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cbor-package-'));
  // No add-on of ours loads in these children, so none of test:sanitize's
  // settings apply: its runtimes would report what V8 holds at an uncaught
  // exit, and what the compiler leaves.
  const env = { ...process.env };
  for (const name of ['CBOR_NATIVE_BINARY', 'LD_PRELOAD', 'ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS']) {
    delete env[name];
  }
  try {
    const foreign = path.join(dir, 'foreign.node');
    fs.writeFileSync(path.join(dir, 'foreign.c'), FOREIGN_ADDON);
    const cc = spawnSync(process.env.CC || 'cc', ['-shared', '-fPIC', '-o', foreign, path.join(dir, 'foreign.c')], {
      encoding: 'utf8',
      env,
    });
    assert.equal(cc.status, 0, cc.stderr);
    const cases = [
      // Installed with its install script skipped: only npm's rebuild runs it there.
      ['dependency', path.join(dir, 'app', 'node_modules', 'cbor-native'), 'npm rebuild cbor-native'],
      // A checkout has the scripts to build it.
      ['checkout', path.join(dir, 'cbor-native'), 'node scripts/build.js --setup'],
    ];
    for (const [where, pkg, command] of cases) {
      fs.mkdirSync(pkg, { recursive: true });
      for (const f of ['index.js', 'package.json']) fs.copyFileSync(path.join(root, f), path.join(pkg, f));
      const load = () => {
        const r = spawnSync(process.execPath, ['-e', "require('cbor-native')"], {
          cwd: where === 'dependency' ? path.dirname(path.dirname(pkg)) : pkg,
          env,
          encoding: 'utf8',
        });
        assert.equal(r.status, 1, where);
        const message = r.stderr.match(/^Error: (cbor-native: .*\n.*)$/m);
        assert.ok(message, `${where}: no load error in\n${r.stderr}`);
        assert.ok(message[1].includes(path.join(pkg, 'build', 'Release', 'CBOR.node')), message[1]);
        assert.ok(message[1].includes(`\`${command}\``), `${where}: ${message[1]}`);
        return message[1];
      };
      assert.match(load(), /: the add-on is not built: .* is missing\nBuild it with /);
      fs.mkdirSync(path.join(pkg, 'build', 'Release'), { recursive: true });
      fs.copyFileSync(foreign, path.join(pkg, 'build', 'Release', 'CBOR.node'));
      const versions = `\\(NODE_MODULE_VERSION 1\\); this one, ${process.version}, needs ${process.versions.modules}\n`;
      assert.match(load(), new RegExp(` was built for another Node\\.js ${versions}Rebuild it for this Node\\.js with `));
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
