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
  // Installed as a dependency the package sits under node_modules and has no
  // examples or tests, so only npm's own rebuild runs its build there.
  const installed = __dirname.split(path.sep).includes('node_modules');
  // A missing file's message would repeat the path and then push the advice
  // below its require stack (still in err.requireStack).
  const why =
    err.code === 'MODULE_NOT_FOUND'
      ? `the add-on is not built: ${file} is missing`
      : `could not load ${file}: ${err.message}`;
  err.message =
    `cbor-native: ${why}\n` +
    (installed
      ? 'Build it with `npm rebuild cbor-native` in the project that depends on it ' +
        '(with pnpm, `pnpm approve-builds` allows and runs the build): its install ' +
        'script builds it, unless install scripts were skipped (`npm install --ignore-scripts`, pnpm)'
      : 'Build it with `node scripts/build.js --setup` in this checkout ' +
        '(`npm test` and `npm start` do this too)') +
    '; it needs tinycbor 0.6 or later, see the README.';
  throw err;
}

// One line per export. ES modules get the same names as named exports (Node
// reads them from these lines; test/package.test.js checks that both match).
exports.encode = binding.encode;
exports.decode = binding.decode;
exports.toText = binding.toText;
exports.toJson = binding.toJson;
exports.diagnose = binding.diagnose;
exports.comment = binding.comment;
// The command-line tool's renderer, which writes in chunks so that a
// rendering may outgrow the longest string; not part of the API.
Object.defineProperty(exports, Symbol.for('cbor-native.render'), { value: binding.render });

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
  const codec = binding.createCodec(flags);
  const { encodeSequence: encodeItems, decoder } = codec;
  return {
    ...codec,
    // Any iterable; an array is read as it is.
    encodeSequence: function encodeSequence(values) {
      const iterable = values != null && typeof values[Symbol.iterator] === 'function';
      return encodeItems(iterable && !Array.isArray(values) ? arrayFrom(values) : values);
    },
    decodeStream: function decodeStream(source) {
      return decodeItems(decoder(), source);
    },
  };
}

// Taken at load time, so that later changes to the global do not reach here.
const arrayFrom = Array.from;

// decodeStream: every item of the chunks of `source`, any async iterable of
// bytes. Leaving the loop early closes the source, as for-await does; a
// refusal comes after the items before it (err.values: those of its chunk).
async function* decodeItems(decoder, source) {
  for await (const chunk of source) {
    let items;
    try {
      items = decoder.write(chunk);
    } catch (err) {
      const before = Object.hasOwn(Object(err), 'values') ? err.values : [];
      for (let i = 0; i < before.length; i++) yield before[i];
      throw err;
    }
    for (let i = 0; i < items.length; i++) yield items[i];
  }
  decoder.end();
}

exports.createCodec = createCodec;
exports.Tagged = binding.Tagged;
exports.Simple = binding.Simple;
