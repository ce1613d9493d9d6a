'use strict';
// Loads the native add-on: build/Release/CBOR.node when it was built for this
// Node (a checkout, where `npm test` builds it from the sources, or a build
// from source in a project), else the prebuilt binary the package carries for
// this Node's ABI, in node-gyp-build's layout. CBOR_NATIVE_BINARY may name
// another build of it (the sanitizer build used by `npm run test:sanitize`).
const fs = require('node:fs');
const path = require('node:path');

const release = path.join(__dirname, 'build', 'Release', 'CBOR.node');
const prebuilt = path.join(
  __dirname,
  'prebuilds',
  `${process.platform}-${process.arch}`,
  `node.abi${process.versions.modules}.node`,
);

// The Node build/Release was built for, from build/node-abi.json, which the
// build writes when it is done: null when there is none, or when the add-on is
// newer (node-gyp run by hand), and then build/Release is taken as it is.
function releaseBuiltFor() {
  try {
    const record = path.join(__dirname, 'build', 'node-abi.json');
    if (fs.statSync(release).mtimeMs > fs.statSync(record).mtimeMs) return null;
    const { modules, node } = JSON.parse(fs.readFileSync(record, 'utf8'));
    return typeof modules === 'string' && typeof node === 'string' ? { modules, node } : null;
  } catch {
    return null;
  }
}

function addonFile() {
  if (process.env.CBOR_NATIVE_BINARY) return path.resolve(process.env.CBOR_NATIVE_BINARY);
  const made = releaseBuiltFor();
  if (made && made.modules !== process.versions.modules && fs.existsSync(prebuilt)) return prebuilt;
  if (fs.existsSync(release) || !fs.existsSync(prebuilt)) return release;
  return prebuilt;
}

// Installed as a dependency the package sits under node_modules and has no
// tests; there the build from source is run by hand, as the message says.
const installed = __dirname.split(path.sep).includes('node_modules');

function buildCommand(verb = 'build') {
  return installed
    ? `${verb} it from source with \`node ${path.join(__dirname, 'scripts', 'build.js')}\` ` +
        '(it needs a C++ compiler, make, Python 3 and tinycbor 0.6, see the README)'
    : `${verb} it with \`node scripts/build.js --setup\` in this checkout (\`npm test\` and \`npm start\` do this too; ` +
        'it needs tinycbor 0.6, see the README)';
}

function firstLine(err) {
  return String(err.message).split('\n')[0];
}

// The newest GLIBC_x.y among the versions the binary names.
function glibcNeeded(file) {
  const names = fs.readFileSync(file, 'latin1').matchAll(/GLIBC_(\d+(?:\.\d+)+)/g);
  const versions = [...names].map((m) => m[1].split('.').map(Number));
  versions.sort((a, b) => a[0] - b[0] || (a[1] || 0) - (b[1] || 0) || (a[2] || 0) - (b[2] || 0));
  return versions.length ? versions[versions.length - 1].join('.') : 'newer';
}

const thisNode = `this is Node ${process.versions.node} (ABI ${process.versions.modules})`;

// One line: what is wrong, then what to do.
function loadError(file, err) {
  if (file === prebuilt) {
    // The loader names the first glibc version it misses; the binary's own list
    // of versions says which it needs.
    if (/version `GLIBC_[\d.]+' not found/.test(err.message)) {
      const system = process.report.getReport().header.glibcVersionRuntime;
      const has = system ? `this system has glibc ${system}` : 'this system has no glibc';
      return `the prebuilt binary ${file} needs glibc ${glibcNeeded(file)} or later; ${has}: ${buildCommand()}`;
    }
    return `the prebuilt binary ${file} does not load here (${firstLine(err)}): ${buildCommand()}`;
  }
  if (err.code === 'MODULE_NOT_FOUND' && file === release) {
    const none = installed
      ? `, and no prebuilt binary in the package fits ${process.platform}-${process.arch} and Node ` +
        `${process.versions.node} (ABI ${process.versions.modules})`
      : '';
    return `the add-on is not built (${file} is missing)${none}: ${buildCommand()}`;
  }
  if (err.code === 'MODULE_NOT_FOUND') return `${file} is missing`;
  // Built under another Node: the record says which; the engine's message says
  // so only when it reads the add-on's version ("Module did not self-register"
  // has none).
  const made = file === release ? releaseBuiltFor() : null;
  const versions = [...String(err.message).matchAll(/NODE_MODULE_VERSION (\d+)/g)].map((m) => m[1]);
  if (made && made.modules !== process.versions.modules) {
    return `${file} was built for Node ${made.node} (ABI ${made.modules}); ${thisNode}: ${buildCommand('rebuild')}`;
  }
  if (versions.length > 0 && versions[0] !== process.versions.modules) {
    return `${file} was built for another Node (ABI ${versions[0]}); ${thisNode}: ${buildCommand('rebuild')}`;
  }
  return `could not load ${file} (${firstLine(err)}): ${buildCommand()}`;
}

const file = addonFile();
let binding;
try {
  binding = require(file);
} catch (err) {
  err.message = `cbor-native: ${loadError(file, err)}`;
  throw err;
}

// One line per export. ES modules get the same names as named exports (Node
// reads them from these lines; test/package.test.js checks that both match).
exports.encode = binding.encode;
exports.decode = binding.decode;
exports.toText = binding.toText;
exports.toJson = binding.toJson;
exports.diagnose = diagnose;
exports.comment = binding.comment;
exports.parseDiagnostic = parseDiagnostic;
// The command-line tool's renderer, which writes in chunks so that a
// rendering may outgrow the longest string, and its encode of JSON texts or
// diagnostic notation; not part of the API.
Object.defineProperty(exports, Symbol.for('cbor-native.render'), { value: binding.render });
Object.defineProperty(exports, Symbol.for('cbor-native.encodeText'), { value: binding.encodeText });

const NOTATIONS = ['tinycbor', 'edn'];
// Found when the package loads, as the codec's helpers are.
const isWellFormed = Function.prototype.call.bind(String.prototype.isWellFormed);

// diagnose(input) in tinycbor's notation, as toText writes it; with
// { notation: 'edn' } in the notation parseDiagnostic reads back to the same
// bytes, and with { pretty: true } too that indented.
function diagnose(input, options) {
  if (arguments.length !== 2) return binding.diagnose(...arguments);
  if (options === undefined) return binding.diagnose(input);
  if (options === null || typeof options !== 'object') {
    throw new TypeError('diagnose options must be an object');
  }
  const { notation = 'tinycbor', pretty = false } = options;
  if (!NOTATIONS.includes(notation)) {
    throw new TypeError(`diagnose option "notation" must be 'tinycbor' or 'edn'`);
  }
  if (typeof pretty !== 'boolean') throw new TypeError('diagnose option "pretty" must be a boolean');
  if (notation === 'tinycbor') {
    if (pretty) throw new TypeError(`diagnose option "pretty" needs notation 'edn'`);
    return binding.diagnose(input);
  }
  return binding.diagnoseEdn(input, pretty);
}

// Diagnostic notation to CBOR: the bytes of every item the text holds.
function parseDiagnostic(text) {
  if (arguments.length !== 1) throw new TypeError('This method requires one argument');
  if (typeof text !== 'string') throw new TypeError('parseDiagnostic needs a string');
  // Node's UTF-8 of a string is quicker than the engine's; it would make a
  // lone surrogate U+FFFD, so a text with one goes to the add-on's own copy,
  // and the parser refuses it where it stands.
  if (isWellFormed(text)) return binding.encodeText(Buffer.from(text, 'utf8'), 'edn', false);
  return binding.parseDiagnostic(text);
}

// createCodec(options): encode, decode and decodeSequence for the whole CBOR
// data model. Options are read once, here, and checked.
const { URL } = require('node:url');
const { isMap } = require('node:util').types;

binding.useUrl(URL, URL.canParse, Object.getOwnPropertyDescriptor(URL.prototype, 'href').get);

const FLAGS = {
  deterministic: 1, // sort map keys and Set elements by their encodings (RFC 8949 4.2.1)
  useMaps: 2, // decode every map as a Map
  rejectDuplicateKeys: 4, // refuse a repeated map key
  rejectIndefinite: 8, // refuse indefinite-length strings, arrays and maps
  requireDeterministic: 16 | 8 | 4, // refuse what `deterministic` would not write
};
const OPTIONS = [...Object.keys(FLAGS), 'maxDepth', 'tags', 'encoders'];
const MAX_DEPTH = 1000;
const MAX_TAG = 2n ** 64n - 1n;
// Found when the package loads: what user code later puts on the prototypes
// changes nothing here.
const mapForEach = Map.prototype.forEach;
const isPrototypeOf = Object.prototype.isPrototypeOf;
const apply = Reflect.apply;

function optionError(name, message) {
  return new TypeError(`createCodec option "${name}" ${message}`);
}

// A tag number as the add-on takes it: a number up to 2^53 - 1, else a
// bigint. An object's keys are decimal text; a Map's, numbers or bigints.
function tagNumber(key, isText) {
  let n;
  if (isText) {
    if (!/^(0|[1-9][0-9]*)$/.test(key)) return undefined;
    n = BigInt(key);
  } else if (typeof key === 'number') {
    if (!Number.isInteger(key)) return undefined;
    n = BigInt(key);
  } else if (typeof key === 'bigint') {
    n = key;
  } else {
    return undefined;
  }
  if (n < 0n || n > MAX_TAG) return undefined;
  return n <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(n) : n;
}

// tags: { 24: fn } or new Map([[24, fn], [2n ** 60n, fn]]) -> [tag, fn, ...]
function tagHooks(tags) {
  const hooks = [];
  const seen = new Set();
  const add = (key, hook, isText) => {
    const tag = tagNumber(key, isText);
    if (tag === undefined) {
      const shown = typeof key === 'bigint' ? `${key}n` : typeof key === 'string' ? JSON.stringify(key) : String(key);
      throw optionError('tags', `has ${shown}, which is not a tag number (an integer from 0 to 2^64 - 1)`);
    }
    if (typeof hook !== 'function') throw optionError('tags', `needs a function for tag ${tag}`);
    if (seen.has(BigInt(tag))) throw optionError('tags', `has tag ${tag} twice`);
    seen.add(BigInt(tag));
    hooks.push(tag, hook);
  };
  if (isMap(tags)) {
    apply(mapForEach, tags, [(hook, key) => add(key, hook, false)]);
  } else if (tags !== null && typeof tags === 'object' && !Array.isArray(tags)) {
    for (const key of Object.keys(tags)) add(key, tags[key], true);
  } else {
    throw optionError('tags', 'must be an object or a Map from tag numbers to functions');
  }
  return hooks;
}

// encoders: new Map([[Point, fn]]) -> [Point.prototype, fn, 'Point', ...]
function encoderHooks(encoders) {
  if (!isMap(encoders)) throw optionError('encoders', 'must be a Map from classes to functions');
  const hooks = [];
  apply(mapForEach, encoders, [
    (encoder, type) => {
      if (typeof type !== 'function') throw optionError('encoders', 'has a key that is not a class');
      const name = typeof type.name === 'string' && type.name !== '' ? type.name : 'an anonymous class';
      const prototype = type.prototype;
      if (prototype === null || typeof prototype !== 'object') {
        throw optionError('encoders', `has ${name}, which has no prototype object`);
      }
      // Neither is ever looked up: plain objects stay maps, arrays arrays.
      if (prototype === Object.prototype || prototype === Array.prototype || apply(isPrototypeOf, Array.prototype, [prototype])) {
        throw optionError('encoders', `cannot replace plain objects or arrays (${name})`);
      }
      if (typeof encoder !== 'function') throw optionError('encoders', `needs a function for ${name}`);
      hooks.push(prototype, encoder, name);
    },
  ]);
  return hooks;
}

function createCodec(options) {
  let flags = 0;
  let maxDepth = MAX_DEPTH;
  let tags = [];
  let encoders = [];
  if (options !== undefined) {
    if (options === null || typeof options !== 'object') {
      throw new TypeError('createCodec options must be an object');
    }
    for (const name of Object.keys(options)) {
      if (!OPTIONS.includes(name)) {
        throw new TypeError(`Unknown createCodec option "${name}"; the options are ${OPTIONS.join(', ')}`);
      }
      const value = options[name];
      if (value === undefined) continue;
      if (name === 'maxDepth') {
        if (typeof value !== 'number') throw optionError(name, `must be an integer from 1 to ${MAX_DEPTH}`);
        if (!Number.isInteger(value) || value < 1 || value > MAX_DEPTH) {
          throw new RangeError(`createCodec option "maxDepth" must be an integer from 1 to ${MAX_DEPTH}`);
        }
        maxDepth = value;
      } else if (name === 'tags') {
        tags = tagHooks(value);
      } else if (name === 'encoders') {
        encoders = encoderHooks(value);
      } else if (typeof value !== 'boolean') {
        throw optionError(name, 'must be a boolean');
      } else if (value) {
        flags |= FLAGS[name];
      }
    }
  }
  const codec = binding.createCodec(flags, maxDepth, tags, encoders);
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

// isRefusal(value): a refusal of input, told apart from every other error by
// what the add-on gives each one, a TypeError with own `offset` and `reason`
// data properties (and a number `itemOffset`, where it has one). Nothing of the value's own runs: proxies are no refusal,
// and the prototype chain and properties are read as the engine holds them.
const { isNativeError, isProxy } = require('node:util').types;
const getPrototypeOf = Object.getPrototypeOf;
const getOwnPropertyDescriptor = Object.getOwnPropertyDescriptor;
const typeErrorPrototype = TypeError.prototype;

function ownData(object, name, type) {
  const property = getOwnPropertyDescriptor(object, name);
  return property !== undefined && typeof property.value === type;
}

function isRefusal(value) {
  if (!isNativeError(value) || isProxy(value)) return false;
  for (let proto = getPrototypeOf(value); proto !== typeErrorPrototype; proto = getPrototypeOf(proto)) {
    if (proto === null || isProxy(proto)) return false;
  }
  if (!ownData(value, 'offset', 'number') || !ownData(value, 'reason', 'string')) return false;
  // A sequence's refusal also says where its top-level item began.
  return getOwnPropertyDescriptor(value, 'itemOffset') === undefined || ownData(value, 'itemOffset', 'number');
}

exports.createCodec = createCodec;
exports.Tagged = binding.Tagged;
exports.Simple = binding.Simple;
exports.isRefusal = isRefusal;
