'use strict';
// Checks index.d.ts with `tsc --strict` against test/types/check.ts, a file of
// right calls and of wrong ones each marked `// @ts-expect-error` (so a wrong
// call that type-checks fails the check too), under each TypeScript the types
// are for: the pinned devDependency, the current one, and the older ones in
// OLDER, whose typed arrays take no buffer parameter (before 5.7) or which
// users still have. From 5.7 test/types/ts5.7.ts is checked too.
//
//   node scripts/types.js      (npm run test:types; CI runs it)
//
// The first run installs the pinned devDependencies with npm install, and each
// older TypeScript with npm into ~/.cache/cbor-native/typescript@<version>.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { handBackOnExit } = require('./owner');

const root = path.resolve(__dirname, '..');
const NEEDS = ['typescript', '@types/node'];
// The oldest the types are checked with, and the newest of the line before the current one.
const OLDER = ['5.4.5', '6.0.3'];
const cache = path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache'), 'cbor-native');

function fail(line) {
  process.stderr.write(`cbor-native: ${line}\n`);
  process.exit(1);
}

function missing() {
  const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  return NEEDS.filter((name) => {
    try {
      const file = path.join(root, 'node_modules', name, 'package.json');
      return JSON.parse(fs.readFileSync(file, 'utf8')).version !== pkg.devDependencies[name];
    } catch {
      return true;
    }
  });
}

// Under `npm run`, npm names its own entry script; elsewhere use npm from PATH.
function npm(args, cwd) {
  const npmCli = process.env.npm_execpath;
  const [cmd, pre] = npmCli && npmCli.endsWith('.js') ? [process.execPath, [npmCli]] : ['npm', []];
  return spawnSync(cmd, [...pre, ...args, '--no-audit', '--no-fund', '--loglevel=error'], { cwd, encoding: 'utf8' });
}

function install() {
  const needed = missing();
  if (needed.length === 0) return;
  process.stdout.write(`cbor-native: installing ${needed.join(' and ')} with npm install\n`);
  const r = npm(['install'], root);
  if (r.status !== 0 || missing().length) {
    process.stderr.write(`${r.stdout || ''}${r.stderr || ''}${r.error ? r.error.message + '\n' : ''}`);
    fail(`npm install failed (output above): the type check needs ${needed.join(' and ')}`);
  }
}

// <cache>/typescript@<version>/node_modules/typescript/bin/tsc, installed on first use.
function olderTsc(version) {
  const prefix = path.join(cache, `typescript@${version}`);
  const tsc = path.join(prefix, 'node_modules', 'typescript', 'bin', 'tsc');
  if (fs.existsSync(tsc)) return tsc;
  process.stdout.write(`cbor-native: installing typescript ${version} with npm into ${prefix}\n`);
  const r = npm(['install', '--prefix', prefix, `typescript@${version}`], root);
  if (r.status !== 0 || !fs.existsSync(tsc)) {
    process.stderr.write(`${r.stdout || ''}${r.stderr || ''}${r.error ? r.error.message + '\n' : ''}`);
    fail(`npm install typescript@${version} failed (output above)`);
  }
  return tsc;
}

function version(tsc) {
  return spawnSync(process.execPath, [tsc, '--version'], { encoding: 'utf8' }).stdout.replace(/^Version /, '').trim();
}

handBackOnExit(root, ['node_modules', 'package-lock.json']);
install();
const compilers = [path.join(root, 'node_modules', 'typescript', 'bin', 'tsc'), ...OLDER.map(olderTsc)];
const failed = [];
for (const tsc of compilers) {
  const v = version(tsc);
  const [major, minor] = v.split('.').map(Number);
  const project = path.join('test', 'types', major > 5 || (major === 5 && minor >= 7) ? 'tsconfig.ts5.7.json' : 'tsconfig.json');
  const r = spawnSync(process.execPath, [tsc, '--project', project], { cwd: root, stdio: 'inherit' });
  if (r.status !== 0) failed.push(`TypeScript ${v} (${project})`);
  else process.stdout.write(`cbor-native: tsc --strict passed on ${project} with TypeScript ${v}\n`);
}
if (failed.length) fail(`tsc --strict found errors (above) with ${failed.join(', ')}`);
