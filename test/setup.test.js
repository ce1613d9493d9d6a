'use strict';
// scripts/build.js as npm runs it, on a package folder of its own shape whose
// add-on is one small C file, so each build takes a moment. TINYCBOR_PREFIX
// points the locator at a stand-in tinycbor (the C file does not use it) or at
// an empty folder, so the machine's own tinycbor is never touched.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { missing } = require('../scripts/tinycbor');

const scripts = path.join(__dirname, '..', 'scripts');
const root = process.getuid && process.getuid() === 0;
// These run compilers and Python, which the sanitizer runtimes would be
// preloaded into; nothing of the add-on runs here.
const sanitized = /libasan/.test(process.env.LD_PRELOAD || '');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cbor-setup-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

function write(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

const fakeTinycbor = path.join(tmp, 'tinycbor');
write(path.join(fakeTinycbor, 'include', 'tinycbor', 'cbor.h'), '');
write(
  path.join(fakeTinycbor, 'include', 'tinycbor', 'tinycbor-version.h'),
  '#define TINYCBOR_VERSION_MAJOR 0\n#define TINYCBOR_VERSION_MINOR 6\n',
);
write(path.join(fakeTinycbor, 'lib', 'libtinycbor.a'), '');
const noTinycbor = path.join(tmp, 'empty');
fs.mkdirSync(noTinycbor);

let packages = 0;
function makePackage(source, gyp = { targets: [{ target_name: 'CBOR', sources: ['src/addon.c'] }] }) {
  const dir = path.join(tmp, `package-${++packages}`);
  write(path.join(dir, 'binding.gyp'), JSON.stringify(gyp));
  write(path.join(dir, 'src', 'addon.c'), source);
  for (const f of ['build.js', 'tinycbor.js', 'owner.js']) {
    write(path.join(dir, 'scripts', f), fs.readFileSync(path.join(scripts, f)));
  }
  return dir;
}

function build(dir, env, args = []) {
  const r = spawnSync(process.execPath, [path.join(dir, 'scripts', 'build.js'), ...args], {
    cwd: dir,
    env: { ...process.env, ...env },
    encoding: 'utf8',
  });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

function touchSources(dir) {
  const later = new Date(Date.now() + 5000);
  fs.utimesSync(path.join(dir, 'src', 'addon.c'), later, later);
}

const GOOD = 'int cbor_native_answer(void) { return 42; }\n';

test('a build prints one line per step; an up-to-date one needs no tinycbor', { skip: sanitized }, () => {
  const dir = makePackage(GOOD);
  const first = build(dir, { TINYCBOR_PREFIX: fakeTinycbor });
  assert.equal(first.status, 0, first.stderr);
  assert.equal(first.stderr, '');
  assert.match(
    first.stdout,
    /^cbor-native: building the add-on\ncbor-native: built build\/Release\/CBOR\.node in \d+\.\d s\n$/,
  );
  assert.ok(fs.existsSync(path.join(dir, 'build', 'Release', 'CBOR.node')));

  const again = build(dir, { TINYCBOR_PREFIX: noTinycbor }, ['--setup']);
  assert.deepEqual(again, {
    status: 0,
    stdout: 'cbor-native: the add-on is up to date (build/Release/CBOR.node)\n',
    stderr: '',
  });

  // A changed source needs a build, and so tinycbor: one line, and no apt
  // even with --setup, since only the prefix named is looked at.
  touchSources(dir);
  const stale = build(dir, { TINYCBOR_PREFIX: noTinycbor }, ['--setup']);
  assert.deepEqual(stale, {
    status: 1,
    stdout: '',
    stderr: `cbor-native: ${missing(undefined, noTinycbor)}\n`,
  });
});

test('a change anywhere under src/, or to the script that embeds src/js, needs a build', { skip: sanitized }, () => {
  const rows = [
    { changed: 'src/cbor/head.h', what: 'a header in a folder of src/' },
    { changed: 'src/js/encode_walker.js', what: 'an embedded script' },
    { changed: 'scripts/embed-js.js', what: 'the script that embeds them' },
  ];
  for (const { changed, what } of rows) {
    const dir = makePackage(GOOD);
    for (const row of rows) write(path.join(dir, row.changed), '// unused\n');
    const first = build(dir, { TINYCBOR_PREFIX: fakeTinycbor });
    assert.equal(first.status, 0, first.stderr);
    assert.match(build(dir, { TINYCBOR_PREFIX: fakeTinycbor }).stdout, /is up to date/, what);
    const later = new Date(Date.now() + 5000);
    fs.utimesSync(path.join(dir, changed), later, later);
    // Stale: it looks for tinycbor, which is not there.
    const stale = build(dir, { TINYCBOR_PREFIX: noTinycbor });
    assert.equal(stale.status, 1, `${what}: ${stale.stdout}`);
    assert.equal(stale.stderr, `cbor-native: ${missing(undefined, noTinycbor)}\n`, what);
  }
});

test('the build is for the Node that runs it, whatever npm is set to, and is made afresh for another ABI', { skip: sanitized }, () => {
  const dir = makePackage(GOOD);
  const record = path.join(dir, 'build', 'node-abi.json');
  const running = { modules: process.versions.modules, node: process.versions.node };
  // npm hands its settings to node-gyp through the environment, where they
  // would win over the command line: a `nodedir` in an .npmrc named another
  // Node's headers (here, none at all).
  const npmSettings = {
    TINYCBOR_PREFIX: fakeTinycbor,
    npm_config_nodedir: path.join(tmp, 'no-node-here'),
    npm_config_target: '0.1.0',
  };
  const first = build(dir, npmSettings);
  assert.equal(first.status, 0, first.stderr);
  assert.deepEqual(JSON.parse(fs.readFileSync(record, 'utf8')), running);
  const gypi = fs.readFileSync(path.join(dir, 'build', 'config.gypi'), 'utf8');
  assert.match(gypi, new RegExp(`"node_module_version": ${process.versions.modules}\\b`));

  // Made under another Node: built afresh, with one line saying so.
  fs.writeFileSync(record, JSON.stringify({ modules: '1', node: '0.0.1' }));
  const switched = build(dir, npmSettings);
  assert.equal(switched.status, 0, switched.stderr);
  assert.match(
    switched.stdout,
    new RegExp(
      `^cbor-native: building the add-on for Node ${process.versions.node} \\(ABI ${process.versions.modules}\\); ` +
        'the one there is for Node 0\\.0\\.1 \\(ABI 1\\)\\ncbor-native: built build/Release/CBOR\\.node in ',
    ),
  );
  assert.deepEqual(JSON.parse(fs.readFileSync(record, 'utf8')), running);
  assert.match(build(dir, npmSettings).stdout, /is up to date/);

  // An add-on with no record of its Node, or made after its record (node-gyp
  // run by hand, under any Node), is built afresh too.
  const later = new Date(Date.now() + 5000);
  fs.utimesSync(path.join(dir, 'build', 'Release', 'CBOR.node'), later, later);
  assert.match(build(dir, npmSettings).stdout, /^cbor-native: building the add-on\n/);
  fs.rmSync(record);
  assert.match(build(dir, npmSettings).stdout, /^cbor-native: building the add-on\n/);
  assert.deepEqual(JSON.parse(fs.readFileSync(record, 'utf8')), running);
});

test('--prebuilt builds with binding.gyp\'s prebuilt set and records it; a build linked the other way is made afresh', { skip: sanitized }, () => {
  // binding.gyp's `prebuilt` picks the link; here it picks the text the add-on holds.
  const dir = makePackage(
    '#ifdef PREBUILT\nconst char cbor_native_kind[] = "kind=prebuilt";\n#else\n' +
      'const char cbor_native_kind[] = "kind=source";\n#endif\n',
    {
      variables: { 'prebuilt%': 0 },
      targets: [{ target_name: 'CBOR', sources: ['src/addon.c'], conditions: [['prebuilt == 1', { defines: ['PREBUILT'] }]] }],
    },
  );
  const record = path.join(dir, 'build', 'node-abi.json');
  const running = { modules: process.versions.modules, node: process.versions.node };
  const kind = () => fs.readFileSync(path.join(dir, 'build', 'Release', 'CBOR.node'), 'latin1').match(/kind=(\w+)/)[1];
  const built = (what) => new RegExp(`^cbor-native: building ${what}\\ncbor-native: built build/Release/CBOR\\.node in `);
  // [the build asked for, what it prints, the add-on's kind, the record]: each switch
  // starts afresh (configured again, else gyp's variable would stay as it was).
  const rows = [
    ['--prebuilt', built('the prebuilt binary'), 'prebuilt', { ...running, prebuilt: true }],
    ['--prebuilt again', /^cbor-native: the prebuilt binary is up to date /, 'prebuilt', { ...running, prebuilt: true }],
    ['from source after --prebuilt', built('the add-on'), 'source', running],
    ['from source again', /^cbor-native: the add-on is up to date /, 'source', running],
    ['--prebuilt after a build from source', built('the prebuilt binary'), 'prebuilt', { ...running, prebuilt: true }],
  ];
  for (const [asked, prints, made, recorded] of rows) {
    const r = build(dir, { TINYCBOR_PREFIX: fakeTinycbor }, asked.startsWith('--prebuilt') ? ['--prebuilt'] : []);
    assert.equal(r.status, 0, `${asked}: ${r.stderr}`);
    assert.match(r.stdout, prints, asked);
    assert.equal(kind(), made, asked);
    assert.deepEqual(JSON.parse(fs.readFileSync(record, 'utf8')), recorded, asked);
  }
});

test('a failed build shows what node-gyp said; a missing Python takes one line', { skip: sanitized }, () => {
  const broken = build(makePackage('int cbor_native_answer(void) { return 42 }\n'), {
    TINYCBOR_PREFIX: fakeTinycbor,
  });
  assert.equal(broken.status, 1);
  assert.equal(broken.stdout, 'cbor-native: building the add-on\n');
  assert.match(broken.stderr, /addon\.c:1:\d+: error: /);
  assert.match(broken.stderr, /^gyp ERR! /m);
  assert.match(broken.stderr, /\ncbor-native: building the add-on failed \(node-gyp output above\)\n$/);

  // node-gyp's own lookup of Python, sent to a path that does not exist.
  const noPython = build(makePackage(GOOD), {
    TINYCBOR_PREFIX: fakeTinycbor,
    NODE_GYP_FORCE_PYTHON: path.join(tmp, 'no-python3'),
  });
  assert.equal(noPython.status, 1);
  assert.match(noPython.stderr, /^cbor-native: Python 3 is missing: [^\n]+\n$/);
});

test('run through sudo, the build goes to the owner of the folder', { skip: sanitized || !root }, () => {
  const dir = makePackage(GOOD);
  const sudo = { TINYCBOR_PREFIX: fakeTinycbor, SUDO_UID: '4242', SUDO_GID: '4243' };
  const owners = () => {
    const found = new Set();
    const walk = (file) => {
      const st = fs.lstatSync(file);
      found.add(`${st.uid}:${st.gid}`);
      if (st.isDirectory()) for (const f of fs.readdirSync(file)) walk(path.join(file, f));
    };
    walk(path.join(dir, 'build'));
    return [...found];
  };
  // root's own folder (a global install) keeps root's files.
  assert.equal(build(dir, sudo).status, 0);
  assert.deepEqual(owners(), ['0:0']);
  // The user's folder, with what an earlier root run left in it.
  fs.chownSync(dir, 4242, 4242);
  touchSources(dir);
  assert.equal(build(dir, sudo).status, 0);
  assert.deepEqual(owners(), ['4242:4243']);
  assert.equal(fs.statSync(path.join(dir, 'src', 'addon.c')).uid, 0, 'only what the build made');
});

test('a tinycbor other than 0.6 is refused with the missing-tinycbor line', { skip: sanitized }, () => {
  // Decode sets the fields of 0.6's iterator, so no other version will do.
  const dir = makePackage(GOOD);
  for (const [major, minor] of [[0, 5], [0, 7], [1, 0]]) {
    const prefix = path.join(tmp, `tinycbor-${major}.${minor}`);
    write(path.join(prefix, 'include', 'tinycbor', 'cbor.h'), '');
    write(
      path.join(prefix, 'include', 'tinycbor', 'tinycbor-version.h'),
      `#define TINYCBOR_VERSION_MAJOR ${major}\n#define TINYCBOR_VERSION_MINOR ${minor}\n`,
    );
    write(path.join(prefix, 'lib', 'libtinycbor.a'), '');
    assert.deepEqual(build(dir, { TINYCBOR_PREFIX: prefix }), {
      status: 1,
      stdout: '',
      stderr: `cbor-native: ${missing(undefined, prefix)}\n`,
    });
  }
});

test('the missing-tinycbor line says what works on the system', () => {
  const bookworm = { ID: 'debian', VERSION_CODENAME: 'bookworm' };
  const checkout = missing(bookworm, '', false);
  const dependency = missing(bookworm, '', true);
  for (const [line, parts] of [
    [checkout, ['Debian 12', '`npm start`', '`npm test`', 'as root', 'libtinycbor0.6', 'README']],
    // A dependency's build from source is run by hand: it may install with --setup.
    [dependency, ['Debian 12', 'as root', '--setup', 'libtinycbor0.6', 'README', 'run this build again']],
  ]) {
    for (const part of parts) assert.ok(line.includes(part), `${part} in: ${line}`);
    assert.ok(!line.includes('apt-get install libtinycbor-dev'), line);
  }
  assert.match(missing({ ID: 'debian', VERSION_CODENAME: 'trixie' }, ''), /apt-get install libtinycbor-dev/);
  for (const line of [checkout, dependency, missing({}, ''), missing({}, '/opt/x')]) {
    assert.doesNotMatch(line, /\n/);
  }
});

// A folder for PATH that holds only the named programs, linked to the machine's
// own (or to files of the test's: { name: file }).
let bins = 0;
function pathOf(programs) {
  const dir = path.join(tmp, `bin-${++bins}`);
  fs.mkdirSync(dir);
  for (const [name, file] of Object.entries(programs)) fs.symlinkSync(file, path.join(dir, name));
  return dir;
}

function which(cmd) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const file = path.join(dir, cmd);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch {}
  }
  return null;
}

test('a missing compiler or make takes one line naming it and its Debian package, before tinycbor is looked for', { skip: sanitized }, () => {
  const make = which('make');
  const gxx = which('g++');
  // [what is missing, environment, the line]
  const rows = [
    [
      'g++ and make',
      { PATH: pathOf({}) },
      'g++ (the C++ compiler) and make are not on PATH: install them (Debian/Ubuntu: apt-get install g++ make), ' +
        'or name another compiler with CXX, e.g. CXX=clang++',
    ],
    [
      'g++',
      { PATH: pathOf({ make }) },
      'g++ (the C++ compiler) is not on PATH: install it (Debian/Ubuntu: apt-get install g++), ' +
        'or name another compiler with CXX, e.g. CXX=clang++',
    ],
    [
      'the clang++ that CXX names',
      { PATH: pathOf({ make }), CXX: 'clang++' },
      'clang++ (the C++ compiler CXX names) is not on PATH: install it (Debian/Ubuntu: apt-get install clang), ' +
        'or unset CXX to build with g++',
    ],
    [
      'a compiler of no Debian package',
      { PATH: pathOf({ make }), CXX: path.join(tmp, 'cxx-of-my-own') },
      `${path.join(tmp, 'cxx-of-my-own')} (the C++ compiler CXX names) is not on PATH: install it, or unset CXX to build with g++`,
    ],
    ['make', { PATH: pathOf({ 'g++': gxx }) }, 'make is not on PATH: install it (Debian/Ubuntu: apt-get install make)'],
  ];
  const dir = makePackage(GOOD);
  for (const [missingWhat, env, line] of rows) {
    const r = build(dir, { TINYCBOR_PREFIX: noTinycbor, CXX: '', MAKE: '', ...env });
    assert.deepEqual(r, { status: 1, stdout: '', stderr: `cbor-native: ${line}\n` }, missingWhat);
  }
});

test('tinycbor is found in the multiarch folder with no gcc on PATH, under a prefix and under /usr', { skip: process.arch !== 'x64' }, () => {
  const locator = path.join(scripts, 'tinycbor.js');
  const debianStyle = path.join(tmp, 'tinycbor-multiarch');
  fs.cpSync(path.join(fakeTinycbor, 'include'), path.join(debianStyle, 'include'), { recursive: true });
  write(path.join(debianStyle, 'lib', 'x86_64-linux-gnu', 'libtinycbor.a'), '');
  // No add-on loads here: without test:sanitize's preloaded runtimes, which
  // would report what dpkg-architecture (Perl) and the compiler leave.
  const plain = { ...process.env, CXX: '' };
  for (const name of ['LD_PRELOAD', 'ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS']) delete plain[name];
  const lib = (env) => spawnSync(process.execPath, [locator, 'lib'], { env: { ...plain, ...env }, encoding: 'utf8' });
  // [what PATH holds, environment]: each answers, or none does and the folder's
  // name for this architecture is tried.
  const clang = which('clang++');
  const dpkg = which('dpkg-architecture');
  const rows = [
    ['nothing', { PATH: pathOf({}) }],
    ['clang++ as CXX', clang && { PATH: pathOf({ 'clang++': clang }), CXX: 'clang++' }],
    ['dpkg-architecture', dpkg && { PATH: pathOf({ 'dpkg-architecture': dpkg }) }],
  ];
  for (const [holds, env] of rows) {
    if (!env) continue;
    const r = lib({ ...env, TINYCBOR_PREFIX: debianStyle });
    assert.equal(r.stdout, `${path.join(debianStyle, 'lib', 'x86_64-linux-gnu', 'libtinycbor.a')}\n`, `${holds}: ${r.stderr}`);
  }
  // Debian's own package, named by its prefix.
  const debian = '/usr/lib/x86_64-linux-gnu/libtinycbor.a';
  if (fs.existsSync(debian) && fs.existsSync('/usr/include/tinycbor/cbor.h')) {
    assert.equal(lib({ PATH: pathOf({}), TINYCBOR_PREFIX: '/usr' }).stdout, `${debian}\n`);
  }
});

test('compiler warnings show the compiler\'s lines, not node-gyp\'s', { skip: sanitized }, () => {
  const dir = makePackage('#warning "cbor-native test warning"\n' + GOOD);
  const r = build(dir, { TINYCBOR_PREFIX: fakeTinycbor });
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stdout, /\ncbor-native: built build\/Release\/CBOR\.node in \d+\.\d s, with compiler warnings \(above\)\n$/);
  assert.match(r.stderr, /addon\.c:1:\d+: warning: #warning "cbor-native test warning"/);
  assert.doesNotMatch(r.stderr, /^(gyp |make|  CC\(target\))/m);
});
