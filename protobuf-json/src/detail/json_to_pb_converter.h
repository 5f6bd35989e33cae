// protobuf_json::JsonToPbConverter: fills a protobuf message, through its reflection, from a JSON
// value already parsed into a RapidJSON document.
//
// One converter serves one conversion, from the root message down to every nested one, so the
// options and the error string hold for the whole tree. It is made on the stack by the entry
// points (json_to_pb.h) and used by one thread; it owns nothing. The message walk, the per-field
// rules and the readers of the well-known types call one another through it.

#pragma once

#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <rapidjson/fwd.h>

#include "protobuf-json/src/detail/well_known_registry.h"
#include "protobuf-json/src/json_to_pb.h"

namespace protobuf_json {

class JsonToPbConverter {
public:
    // Keeps a copy of opt; err (may be null) receives the texts and must outlive the converter.
    JsonToPbConverter(const Json2PbOptions& opt, std::string* err);
    ~JsonToPbConverter() {}

    std::string* error() { return _error; }
    const Json2PbOptions& options() const { return _option; }

    // Fills message from json_value. With enable_zelno_protobuf_types a registered well-known
    // type goes to its reader alone, whatever the JSON kind; otherwise see ConvertFields().
    // Returns false at the first fatal fault, its text appended to error().
    bool Convert(const rapidjson::Value& json_value, google::protobuf::Message* message,
                 bool root_msg);

    // The ordinary walk for one message and one JSON level: json_value must be an object (or,
    // for root_msg with array_to_single_repeated, an array filling the only, repeated field);
    // each field, known extensions first, is read from the first member named by its decoded
    // name; a required field without a member fails unless disable_check_required_field. The Any
    // reader calls it directly for the packed message, whose members share the Any's object.
    bool ConvertFields(const rapidjson::Value& json_value, google::protobuf::Message* message,
                       bool root_msg);

    // Bounds the nesting of JSON levels that the readers descend into: false, with "json too
    // deep" in error(), beyond kMaxJsonDepth. Each true EnterLevel() is matched by LeaveLevel().
    bool EnterLevel();
    void LeaveLevel() { --_depth; }

private:
    // Reads field from its member of json_object, if there is one.
    bool ConvertMember(const rapidjson::Value& json_object,
                       const google::protobuf::FieldDescriptor* field,
                       google::protobuf::Message* message, std::string* decoded_name);

    Json2PbOptions _option;
    std::string* _error;
    int _depth;
};

// Builds a converter from options and err and returns its Convert().
bool JsonValueToProtoMessage(const rapidjson::Value& json_value, google::protobuf::Message* message,
                             const Json2PbOptions& options, std::string* err, bool root_msg);

// Stores value into field of message under the per-field rules: null leaves a field that is not
// required untouched; a repeated field takes an array, element by element; a value of the wrong
// kind for an optional singular field is reported and skipped (true), for any other field it
// fails; a string that a string-to-number switch cannot read, a bad base64 text and a failed
// nested message fail for every label.
bool JsonValueToProtoField(const rapidjson::Value& value,
                           const google::protobuf::FieldDescriptor* field,
                           google::protobuf::Message* message, JsonToPbConverter& converter);

// Appends one entry to the map field map_desc (IsProtobufMap) per member of the object value, in
// member order: the key is the member name with its full length, unchanged; the value goes
// through JsonValueToProtoField. Returns false at the first value that fails; the entries added
// so far, the failing one included, stay.
bool JsonMapToProtoMap(const rapidjson::Value& value,
                       const google::protobuf::FieldDescriptor* map_desc,
                       google::protobuf::Message* message, JsonToPbConverter& converter);

// The readers of the zelno.protobuf well-known types, keyed by their generated descriptors.
// Created once on first use (base::get_leaky_singleton) and only read afterwards.
class ParseFuncMap {
public:
    typedef bool (*ParseFunc)(const rapidjson::Value& value, google::protobuf::Message& msg,
                              JsonToPbConverter& converter);

    ParseFuncMap();

    // The reader for msg's type, or null (see WellKnownRegistry::Get).
    ParseFunc GetParseFunc(const google::protobuf::Message& msg) const { return _map.Get(msg); }

private:
    WellKnownRegistry<ParseFunc> _map;
};

}  // namespace protobuf_json
