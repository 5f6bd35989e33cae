// protobuf_json::PbToJsonConverter: walks a protobuf message through its reflection and drives a
// JSON writer (detail/json_writer.h).
//
// One converter serves one conversion, the top-level message and every nested one; it is made on
// the stack by ProtoMessageToJsonStream and used by one thread. Its member templates exist for the
// compact and the pretty writer, which differ only in whitespace.

#pragma once

#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "protobuf-json/src/detail/well_known_registry.h"
#include "protobuf-json/src/pb_to_json.h"

namespace protobuf_json {

class PbToJsonConverter {
public:
    explicit PbToJsonConverter(const Pb2JsonOptions& options) : _option(options) {}

    // The text of the failure; handlers append theirs to it.
    std::string* error() { return &_error; }
    const Pb2JsonOptions& options() const { return _option; }

    // Writes message as one JSON value: an object of its fields; with without_object only its
    // members, into an object the caller opened (the members of a message packed in an Any);
    // with root_msg and single_repeated_to_array possibly a bare array. With
    // enable_zelno_protobuf_types a registered well-known type is written by its handler alone.
    // Returns false on an unset required field (unless disable_check_required_field) or a failed
    // handler; every object and array opened on the way is closed again.
    template <typename Handler>
    bool Convert(const google::protobuf::Message& message, Handler& handler, bool without_object,
                 bool root_msg);

    // Writes the value of one field of message (an array for a repeated field); its member name
    // was written by the caller.
    template <typename Handler>
    bool _PbFieldToJson(const google::protobuf::Message& message,
                        const google::protobuf::FieldDescriptor* field, Handler& handler);

private:
    // The field's member name and value, or nothing for an unset field (an unset required field
    // fails unless disable_check_required_field).
    template <typename Handler>
    bool WriteMember(const google::protobuf::Message& message,
                     const google::protobuf::Reflection* reflection,
                     const google::protobuf::FieldDescriptor* field, Handler& handler,
                     std::string* name_buffer);

    template <typename Handler>
    bool WriteMapField(const google::protobuf::Message& message,
                       const google::protobuf::Reflection* reflection,
                       const google::protobuf::FieldDescriptor* field, Handler& handler,
                       std::string* name_buffer);

    // _PbFieldToJson() with the message's reflection at hand.
    template <typename Handler>
    bool WriteField(const google::protobuf::Message& message,
                    const google::protobuf::Reflection* reflection,
                    const google::protobuf::FieldDescriptor* field, Handler& handler);

    // One value: index < 0 for a singular field, else that element of a repeated one.
    template <typename Handler>
    bool WriteFieldValue(const google::protobuf::Message& message,
                         const google::protobuf::Reflection* reflection,
                         const google::protobuf::FieldDescriptor* field, int index,
                         Handler& handler);

    bool IsMapField(const google::protobuf::FieldDescriptor* field) const;

    std::string _error;
    Pb2JsonOptions _option;
};

// The writers of the zelno.protobuf well-known types, keyed by their generated descriptors, one
// registry per writer type. Created once on first use (base::get_leaky_singleton) and only read
// afterwards.
template <typename Handler>
class ConvertFuncMap {
public:
    typedef bool (*ConvertFunc)(const google::protobuf::Message& msg, Handler& handler,
                                PbToJsonConverter& converter);

    ConvertFuncMap();

    // The writer for msg's type, or null (see WellKnownRegistry::Get).
    ConvertFunc GetConvertFunc(const google::protobuf::Message& msg) const { return _map.Get(msg); }

private:
    WellKnownRegistry<ConvertFunc> _map;
};

}  // namespace protobuf_json
