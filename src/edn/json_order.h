// JSON texts as JSON.parse makes them objects, for the codec's encode to
// write: in each map, the keys that are array indices ("0" to
// "4294967294") first, in increasing order, then the others in the order
// they first came; a key that comes again keeps its first place and its
// last value.
#ifndef CBOR_NATIVE_EDN_JSON_ORDER_H_
#define CBOR_NATIVE_EDN_JSON_ORDER_H_

#include "edn/buffer.h"

namespace edn {

// Rewrites the sequence in *cbor (definite lengths, text keys: what the
// parser makes of JSON) so. False when memory ran out.
bool JsOrder(Buffer* cbor);

}  // namespace edn

#endif  // CBOR_NATIVE_EDN_JSON_ORDER_H_
