'use strict';
// Encodes a sample value, prints its CBOR bytes in hex, decodes them back, and
// appends both readable renderings of them to the dump files in the working
// directory.
const path = require('node:path');
const { isDeepStrictEqual } = require('node:util');
const { encode, decode, toText, toJson } = require('..');

const sample = {
  name: 'cbor-native',
  tags: ['fast', 'small'],
  version: 1.5,
  stable: true,
  extra: null,
};

const cbor = encode(sample);
const bytes = Buffer.from(cbor);
console.log('value:  ', JSON.stringify(sample));
console.log(`CBOR:    ${bytes.toString('hex')} (${bytes.length} bytes)`);

const back = decode(bytes);
console.log('decoded:', JSON.stringify(back));
console.log('round trip:', isDeepStrictEqual(back, sample) ? 'equal' : 'DIFFERENT');

toText(cbor);
toJson(cbor);
// Under `sudo npm start`, leave the two files to the user, who appends next.
require('../scripts/owner').handBack('.', ['CBORtoTEXT.txt', 'CBORtoJSON.json']);
console.log(`text:    appended to ${path.resolve('CBORtoTEXT.txt')}`);
console.log(`JSON:    appended to ${path.resolve('CBORtoJSON.json')}`);
