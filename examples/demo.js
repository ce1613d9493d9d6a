'use strict';
// Encodes a sample value and prints its CBOR bytes in hex.
const { encode } = require('..');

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
