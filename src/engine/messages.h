// Every message the module raises, and the reasons its refusals give, in one
// place.
#ifndef CBOR_NATIVE_ENGINE_MESSAGES_H_
#define CBOR_NATIVE_ENGINE_MESSAGES_H_

namespace addon {

inline constexpr char kArgumentCountMessage[] =
    "This method requires one argument";
inline constexpr char kUnsupportedTypeMessage[] =
    "Argument types include Strings, Numbers, Booleans, Arrays, Objects, "
    "Nulls, Undefineds";
inline constexpr char kInvalidBufferMessage[] = "Invalid ArrayBuffer passed in";
inline constexpr char kBufferKindMessage[] =
    "Argument must be an ArrayBuffer, a Buffer, a typed array or a DataView";
inline constexpr char kCircularMessage[] =
    "Converting circular structure to CBOR";
inline constexpr char kTooDeepMessage[] =
    "Value is nested deeper than 1000 levels";
inline constexpr char kStackMessage[] = "Maximum call stack size exceeded";
inline constexpr char kOutOfMemoryMessage[] =
    "Not enough memory for the CBOR encoding";
// Followed by the longest buffer's size: " (4294967296 bytes)".
inline constexpr char kTooLongMessage[] =
    "The encoding is longer than the longest buffer the engine allows";
inline constexpr char kJsonKeyMessage[] =
    "JSON needs text map keys: the CBOR item has a map key that is not a text "
    "string";
inline constexpr char kRenderOutOfMemoryMessage[] =
    "Not enough memory for the rendering";
inline constexpr char kMissingValueMessage[] =
    "Missing argument: the value to encode";
inline constexpr char kMissingBytesMessage[] =
    "Missing argument: the CBOR bytes to decode";
inline constexpr char kTagNumberMessage[] =
    "A tag number must be an integer from 0 to 2^64 - 1 (a number or a "
    "bigint)";
inline constexpr char kSimpleValueMessage[] =
    "A simple value must be an integer from 0 to 19 or 32 to 255";
inline constexpr char kTaggedCallMessage[] =
    "Class constructor Tagged cannot be invoked without 'new'";
inline constexpr char kSimpleCallMessage[] =
    "Class constructor Simple cannot be invoked without 'new'";
inline constexpr char kDecodeOutOfMemoryMessage[] =
    "Not enough memory for the decoded value";
inline constexpr char kRenderTooLongMessage[] =
    "The rendering is longer than the longest string the engine can hold";
inline constexpr char kTinycborOnlyMessage[] =
    "tinycborOnly(callback) needs a function";
// A hook's exception is the `cause` of these, which say where it was met:
// "The encoder for Point threw at value.p", "The hook for tag 24 threw at
// byte 3".
inline constexpr char kEncoderThrewMessage[] = "The encoder for ";
inline constexpr char kTagHookThrewMessage[] = "The hook for tag ";
inline constexpr char kHookThrewEnd[] = " threw at ";
// What the strict options refuse, as the reasons of decode's refusals.
inline constexpr char kRepeatedKeyReason[] = "map key repeats an earlier key";
inline constexpr char kRepeatedElementReason[] =
    "set element repeats an earlier element";
inline constexpr char kKeyOrderReason[] = "map keys are not in bytewise order";
inline constexpr char kIndefiniteReason[] =
    " of indefinite length is not allowed";
inline constexpr char kLongIntegerReason[] =
    "integer is not in its shortest form";
inline constexpr char kLongLengthReason[] =
    "length is not in its shortest form";
inline constexpr char kLongTagReason[] =
    "tag number is not in its shortest form";
inline constexpr char kLongFloatReason[] =
    "float is not in its shortest exact form";
inline constexpr char kBignumZeroReason[] = "bignum has a leading zero byte";
inline constexpr char kBignumFitsReason[] = "bignum fits in 64 bits";
inline constexpr char kRenderArgumentsMessage[] =
    "render(input, kind, write) needs kind 'diag', 'edn', 'pretty-edn', "
    "'comment', 'json' or 'pretty-json' and a write function";
// A SyntaxError of parseDiagnostic and of the command's encode: "Invalid
// diagnostic notation at line 2, column 5: expected ...".
inline constexpr char kEdnSyntaxMessage[] = "Invalid diagnostic notation";
inline constexpr char kJsonSyntaxMessage[] = "Invalid JSON";
// "No deterministic encoding at byte 3 of the encoding: <reason>".
inline constexpr char kDeterministicMessage[] =
    "No deterministic encoding at byte ";
inline constexpr char kEncodeTextArgumentsMessage[] =
    "encodeText(bytes, syntax, deterministic) needs syntax 'edn' or 'json'";
inline constexpr char kSequenceMessage[] =
    "encodeSequence needs an iterable of values";
inline constexpr char kDecoderEndedMessage[] =
    "The decoder's input has already ended";
inline constexpr char kDecoderStoppedMessage[] =
    "The decoder stopped at an earlier error";
inline constexpr char kDecoderBusyMessage[] =
    "The decoder is decoding: a tag hook cannot write to it or end it";
// Reasons for refusing a string the engine could not hold.
inline constexpr char kStringTooLong[] =
    "text string is longer than the engine's longest string";
inline constexpr char kBytesTooLong[] =
    "byte string is longer than the engine's longest typed array";

}  // namespace addon

#endif  // CBOR_NATIVE_ENGINE_MESSAGES_H_
