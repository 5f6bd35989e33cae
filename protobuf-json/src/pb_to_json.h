// Protobuf messages to JSON text.
//
// A message becomes an object of its set fields, each under its declared name (see
// encode_decode.h for names that are no identifiers): known extensions first, then the declared
// fields in declaration order, then map fields as objects keyed by their entries' keys. Integers
// are bare numbers (64-bit ones too), enums are names, bytes are raw unless asked for base64, and
// NaN and the infinities are the strings "NaN", "Infinity" and "-Infinity". The text goes straight
// into the buffers of a zero-copy stream, or onto the end of a string.
//
// Every function runs on the caller's thread and takes no lock; one output must not be used by two
// conversions at once. The result is true when the whole message was written. On false *error
// (when not null) holds the reason; on true it is left as it was. Nothing written before a
// failure is taken back: the output then holds an incomplete (but well-formed) text, which callers
// discard. Nesting deeper than 100 objects and arrays, a string value longer than 1 GiB and an
// output stream that refuses a buffer all fail the call.

#pragma once

#include <string>

#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message.h>

enum EnumOption {
    OUTPUT_ENUM_BY_NAME = 0,
    OUTPUT_ENUM_BY_NUMBER = 1,
};

struct Pb2JsonOptions {
    Pb2JsonOptions();

    // Enum values as their names (OUTPUT_ENUM_BY_NAME) or their numbers. Default by name.
    EnumOption enum_option;
    // Indented, one member or element per line, four blanks per level. Default off.
    bool pretty_json;
    // Map fields (protobuf_map.h) as objects keyed by their entries' keys; otherwise as arrays of
    // key/value objects. Default on.
    bool enable_protobuf_map;
    // Bytes as base64 text. Default off.
    bool bytes_to_base64;
    // A repeated field without elements as [] instead of leaving it out. Default off.
    bool jsonify_empty_array;
    // When bytes_to_base64 is off: bytes as an array holding their base64 text. Default off.
    bool bytes_to_base64_array;
    // The zelno.protobuf well-known types in their compact forms: wrappers as their bare value
    // (64-bit ones as strings), Duration and Timestamp as text, Struct as an object, Any as an
    // object with "@type". Default off.
    bool enable_zelno_protobuf_types;
    // Extension fields too, ahead of the declared fields. Default on.
    bool enable_protobuf_extensions;
    // An unset required field is left out instead of failing the call. Default off.
    bool disable_check_required_field;
    // A top-level message whose only field is repeated (and no map field) as that field's bare
    // array. Default off.
    bool single_repeated_to_array;
    // A map field without entries as {} instead of leaving it out. Default on.
    bool jsonify_empty_map;
};

// Writes into stream (a null stream writes nothing; the result is that of the conversion).
bool ProtoMessageToJson(const google::protobuf::Message& message,
                        google::protobuf::io::ZeroCopyOutputStream* stream,
                        const Pb2JsonOptions& options, std::string* error);
bool ProtoMessageToJson(const google::protobuf::Message& message,
                        google::protobuf::io::ZeroCopyOutputStream* stream, std::string* error);

// Appends to *json (never cleared), which must not be null; a text that would grow *json beyond
// 1 GiB fails the call.
bool ProtoMessageToJson(const google::protobuf::Message& message, std::string* json,
                        const Pb2JsonOptions& options, std::string* error);
bool ProtoMessageToJson(const google::protobuf::Message& message, std::string* json,
                        std::string* error);

namespace protobuf_json {

// Runs the compact or the pretty writer over os and hands the converter's text to *error on
// failure. Instantiated for ZeroCopyStreamWriter.
template <typename OutputStream>
bool ProtoMessageToJsonStream(const google::protobuf::Message& message,
                              const Pb2JsonOptions& options, OutputStream& os, std::string* error);

}  // namespace protobuf_json
