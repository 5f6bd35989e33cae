// Conversion between protobuf messages and velpack documents, by message type.
//
// Each convertible message type has a MessageHandler: four functions that parse and serialize it.
// Handlers are registered under the message's protobuf full name ("zelno.rpc.JtpRequestHeader")
// during static initialisation, before any lookup (velpack2pb/velpack/reflection_handler.h makes
// the handlers of a schema file); the legacy protocols look them up by the full name of their
// request and response types and fail a call with their own error when a function they need is
// null. Lookups after start-up only read the registry and may come from any thread.

#pragma once

#include <stddef.h>

#include <string>

#include <gflags/gflags_declare.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message.h>

#include "base/iobuf.h"

namespace velpack {

class Serializer;

// A document whose object holds a name that the message type does not have fails to parse
// instead of skipping the item.
DECLARE_bool(velpack2pb_absent_field_is_error);

enum SerializationFormat {
    // Arrays of fixed-width values as isoarrays, repeated messages as object-isoarrays.
    FORMAT_DUNPACK = 0,
    // Every array a plain array of self-describing items.
    FORMAT_VELPACK_V2 = 1,
};

struct MessageHandler {
    // One document from the stream into the message: the bytes consumed (value size + 6), 0 on
    // failure.
    size_t (*parse)(google::protobuf::Message* message,
                    google::protobuf::io::ZeroCopyInputStream* input);
    // An object value of `size` bytes (no outer head) into the message.
    bool (*parse_body)(google::protobuf::Message* message,
                       google::protobuf::io::ZeroCopyInputStream* input, size_t size);
    // The message as one document; the output stream's good flag.
    bool (*serialize)(const google::protobuf::Message& message,
                      google::protobuf::io::ZeroCopyOutputStream* output,
                      SerializationFormat format);
    // The message's fields into the serializer's current object.
    void (*serialize_body)(const google::protobuf::Message& message, Serializer& serializer,
                           SerializationFormat format);

    // True only when parse consumed exactly the buffer. False, logged, when parse is null.
    bool parse_from_iobuf(google::protobuf::Message* message, const base::IOBuf& buf) const;
    // Appends the document to *buf. False, logged, when serialize is null.
    bool serialize_to_iobuf(const google::protobuf::Message& message, base::IOBuf* buf,
                            SerializationFormat format) const;
    // One document from the front of buf or of the bytes: the bytes it took, 0 on failure.
    size_t parse_from_iobuf_prefix(google::protobuf::Message* message,
                                   const base::IOBuf& buf) const;
    size_t parse_from_array_prefix(google::protobuf::Message* message, const void* data,
                                   int size) const;
    // True only when the document takes exactly `size` bytes.
    bool parse_from_array(google::protobuf::Message* message, const void* data, int size) const;
};

// Every function null.
extern const MessageHandler INVALID_MESSAGE_HANDLER;

// A copy of the handler registered under full_name, or INVALID_MESSAGE_HANDLER.
MessageHandler find_message_handler(const std::string& full_name);

// Registers the handler under full_name. A name registered twice is logged
// (full_name + " was registered before!") and ends the process with status 1. Not synchronised:
// called from static initialisers, before any lookup.
void register_message_handler_or_die(const std::string& full_name, const MessageHandler& handler);

}  // namespace velpack
