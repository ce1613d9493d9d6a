// What the codec's decode takes as the content of the tags it gives a type
// of its own, for the encoder to check a Tagged against.
#ifndef CBOR_NATIVE_DECODE_TAG_RULES_H_
#define CBOR_NATIVE_DECODE_TAG_RULES_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/codec.h"

namespace addon {

// Why the codec's decode would refuse `tag` around the item at content[0,
// length), which the encoder has just written; empty when it would not.
std::string TagContentRefusal(const Codec* codec, uint64_t tag,
                              const uint8_t* content, size_t length);

}  // namespace addon

#endif  // CBOR_NATIVE_DECODE_TAG_RULES_H_
