// Which repeated message fields are written and read as JSON objects keyed by their entries' keys.

#pragma once

#include <google/protobuf/descriptor.h>

namespace protobuf_json {

// The key and value fields of a map entry: their names and declaration indexes.
extern const char* const KEY_NAME;    // "key"
extern const char* const VALUE_NAME;  // "value"
constexpr int KEY_INDEX = 0;
constexpr int VALUE_INDEX = 1;

// True when field is a repeated message field (not a group) whose type declares exactly two
// fields: first a non-repeated string or bytes field named "key", then a field named "value" of
// any type and label. Field numbers and the map-entry option are not looked at, so a generated map
// with a string key and a hand-written repeated key/value entry (zelno.protobuf.MapEntry) both
// count, while a generated map with an integer or bool key does not. Safe from any thread.
bool IsProtobufMap(const google::protobuf::FieldDescriptor* field);

}  // namespace protobuf_json
