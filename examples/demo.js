'use strict';
// Encodes a sample value, prints its CBOR bytes in hex, and decodes them back.
const { isDeepStrictEqual } = require('node:util');
const { encode, decode } = require('..');

const sample = {
  name: 'cbor-native',
  tags: ['fast', 'small'],
  version: 1.5,
  stable: true,
  extra: null,
};

const bytes = Buffer.from(encode(sample));
console.log('value:  ', JSON.stringify(sample));
console.log(`CBOR:    ${bytes.toString('hex')} (${bytes.length} bytes)`);

const back = decode(bytes);
console.log('decoded:', JSON.stringify(back));
console.log('round trip:', isDeepStrictEqual(back, sample) ? 'equal' : 'DIFFERENT');
