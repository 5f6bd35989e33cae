// JSON text to protobuf messages.
//
// The text is parsed whole first (strict JSON; nesting deeper than 100 objects and arrays, or a
// string longer than 1 GiB, is refused); only a text that parsed is converted. The message type
// decides what the JSON must look like: an object whose members are named after the declared
// field names (see encode_decode.h for names that are no identifiers), with the compact forms of
// the zelno.protobuf well-known types when asked for. Conversion merges into the message: fields
// the JSON does not name keep their values, singular fields are overwritten, repeated fields are
// appended to, and nothing written before a failure is undone.
//
// Every function runs on the caller's thread and takes no lock; one call needs its message,
// stream and error string to itself. The result is true when the message was filled. The error
// string (may be null) is emptied first and then receives every reason, joined by ", ": a false
// result always has one, and a true result may come with texts about optional fields whose
// value had the wrong kind and were skipped.

#pragma once

#include <string>

#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message.h>

struct Json2PbOptions {
    Json2PbOptions();

    // A JSON string given for a bytes field is base64-decoded ("Fail to decode base64
    // string=%s" when it does not decode). Otherwise its bytes are stored as they are.
    bool base64_to_bytes;
    // A bytes value may also be a JSON array holding exactly one base64 string.
    bool base64_array_to_bytes;
    // Messages of the zelno.protobuf well-known types are read from their compact forms: wrappers
    // from their bare value, Duration and Timestamp from their text, Struct from any object, Any
    // from an object with "@type".
    bool enable_zelno_protobuf_types;
    // int64 and uint64 fields also take a JSON string of decimal digits.
    bool convert_string_to_int64;
    // int32 and uint32 fields also take a JSON string of decimal digits.
    bool convert_string_to_int32;
    // double and float fields also take a JSON string holding a number. "NaN", "Infinity" and
    // "-Infinity" (any letter case) are taken whatever this says.
    bool convert_string_to_double;
    // The root may be a JSON array when the root message has exactly one field (known extensions
    // counted) and that field is repeated; the array fills it.
    bool array_to_single_repeated;
    // A required field without a member is no error (a JSON null for it still is).
    bool disable_check_required_field;
};

// Reads json_string up to its first NUL character.
bool JsonToProtoMessage(const std::string& json_string, google::protobuf::Message* message,
                        const Json2PbOptions& options, std::string* error);
bool JsonToProtoMessage(const std::string& json_string, google::protobuf::Message* message,
                        std::string* error);

// Reads the stream forward from where it stands, block by block without gathering it, up to its
// end or a NUL byte; the rest of the last block counts as consumed. A failing stream reads as the
// end of the input. stream and message must not be null.
bool JsonToProtoMessage(google::protobuf::io::ZeroCopyInputStream* stream,
                        google::protobuf::Message* message, const Json2PbOptions& options,
                        std::string* error);
bool JsonToProtoMessage(google::protobuf::io::ZeroCopyInputStream* stream,
                        google::protobuf::Message* message, std::string* error);

// The worker behind the string forms of JsonToProtoMessage.
bool JsonToProtoMessageInline(const std::string& json_string, google::protobuf::Message* message,
                              const Json2PbOptions& options, std::string* error);
