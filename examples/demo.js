'use strict';
// Encodes a sample value with createCodec(), prints its CBOR bytes in hex and
// annotated, decodes them back; then the same with the JSON-shaped
// functions, whose two dumps append to files in the working directory.
const path = require('node:path');
const { isDeepStrictEqual } = require('node:util');
const { encode, decode, toText, toJson, createCodec, diagnose, comment } = require('..');

const codec = createCodec();
const record = { id: 7, ratio: 1.5, raw: new Uint8Array([1, 2]), at: new Date(0) };
const encoded = codec.encode(record);
console.log('createCodec():');
console.log(`  CBOR:      ${Buffer.from(encoded).toString('hex')} (${encoded.length} bytes)`);
console.log(`  diagnose:  ${diagnose(encoded).trim()}`);
console.log(comment(encoded).trimEnd().replace(/^/gm, '    '));
console.log('  round trip:', isDeepStrictEqual(codec.decode(encoded), record) ? 'equal' : 'DIFFERENT');
console.log('encode() and decode():');

const sample = {
  name: 'cbor-native',
  tags: ['fast', 'small'],
  version: 1.5,
  stable: true,
  extra: null,
};

const cbor = encode(sample);
const bytes = Buffer.from(cbor);
console.log('  value:  ', JSON.stringify(sample));
console.log(`  CBOR:    ${bytes.toString('hex')} (${bytes.length} bytes)`);

const back = decode(bytes);
console.log('  decoded:', JSON.stringify(back));
console.log('  round trip:', isDeepStrictEqual(back, sample) ? 'equal' : 'DIFFERENT');

toText(cbor);
toJson(cbor);
// Under `sudo npm start`, leave the two files to the user, who appends next.
require('../scripts/owner').handBack('.', ['CBORtoTEXT.txt', 'CBORtoJSON.json']);
console.log(`  text:    appended to ${path.resolve('CBORtoTEXT.txt')}`);
console.log(`  JSON:    appended to ${path.resolve('CBORtoJSON.json')}`);
