'use strict';
// Checks index.d.ts with `tsc --strict` against test/types/check.ts, a file of
// right calls and of wrong ones each marked `// @ts-expect-error` (so a wrong
// call that type-checks fails the check too).
//
//   node scripts/types.js      (npm run test:types; CI runs it)
//
// The first run installs the pinned devDependencies with npm install.

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { handBackOnExit } = require('./owner');

const root = path.resolve(__dirname, '..');
const NEEDS = ['typescript', '@types/node'];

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

function install() {
  const needed = missing();
  if (needed.length === 0) return;
  process.stdout.write(`cbor-native: installing ${needed.join(' and ')} with npm install\n`);
  // Under `npm run`, npm names its own entry script; elsewhere use npm from PATH.
  const npmCli = process.env.npm_execpath;
  const [cmd, pre] = npmCli && npmCli.endsWith('.js') ? [process.execPath, [npmCli]] : ['npm', []];
  const r = spawnSync(cmd, [...pre, 'install', '--no-audit', '--no-fund', '--loglevel=error'], {
    cwd: root,
    encoding: 'utf8',
  });
  if (r.status !== 0 || missing().length) {
    process.stderr.write(`${r.stdout || ''}${r.stderr || ''}${r.error ? r.error.message + '\n' : ''}`);
    fail(`npm install failed (output above): the type check needs ${needed.join(' and ')}`);
  }
}

handBackOnExit(root, ['node_modules', 'package-lock.json']);
install();
const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
const project = path.join('test', 'types');
const r = spawnSync(process.execPath, [tsc, '--project', project], { cwd: root, stdio: 'inherit' });
if (r.status !== 0) fail(`tsc --strict found errors in ${project} (above)`);
process.stdout.write(`cbor-native: tsc --strict passed on ${project}\n`);
