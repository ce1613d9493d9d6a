'use strict';
// Loads the native add-on. CBOR_NATIVE_BINARY may name another build of it (the
// sanitizer build used by `npm run test:sanitize`).
const path = require('node:path');

const file = process.env.CBOR_NATIVE_BINARY
  ? path.resolve(process.env.CBOR_NATIVE_BINARY)
  : path.join(__dirname, 'build', 'Release', 'CBOR.node');

let binding;
try {
  binding = require(file);
} catch (err) {
  err.message =
    `cbor-native: could not load ${file}: ${err.message}\n` +
    'Build it with `node scripts/build.js --setup` in the package folder ' +
    '(`npm test` and `npm start` do this too); it needs tinycbor 0.6 or later ' +
    '(libtinycbor-dev), see the README.';
  throw err;
}

exports.encode = binding.encode;
exports.decode = binding.decode;
exports.toText = binding.toText;
exports.toJson = binding.toJson;
exports.diagnose = binding.diagnose;
exports.comment = binding.comment;
// The command-line tool's renderer, which writes in chunks so that a
// rendering may outgrow the longest string; not part of the API.
Object.defineProperty(exports, Symbol.for('cbor-native.render'), { value: binding.render });
