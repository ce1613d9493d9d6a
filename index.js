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

// createCodec(options): encode, decode and decodeSequence for the whole CBOR
// data model. Options are read once, here, and checked.
const OPTIONS = {
  deterministic: 1, // sort map keys by their encodings (RFC 8949 4.2.1)
  useMaps: 2, // decode every map as a Map
};

function createCodec(options) {
  let flags = 0;
  if (options !== undefined) {
    if (options === null || typeof options !== 'object') {
      throw new TypeError('createCodec options must be an object');
    }
    for (const name of Object.keys(options)) {
      if (!Object.hasOwn(OPTIONS, name)) {
        throw new TypeError(
          `Unknown createCodec option "${name}"; the options are ${Object.keys(OPTIONS).join(', ')}`,
        );
      }
      const value = options[name];
      if (value === undefined) continue;
      if (typeof value !== 'boolean') {
        throw new TypeError(`createCodec option "${name}" must be a boolean`);
      }
      if (value) flags |= OPTIONS[name];
    }
  }
  return binding.createCodec(flags);
}

exports.createCodec = createCodec;
exports.Tagged = binding.Tagged;
exports.Simple = binding.Simple;
