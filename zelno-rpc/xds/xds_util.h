// Helpers shared by the mesh discovery client: JSON conversion of the xDS messages with the
// compact forms of the zelno.protobuf well-known types, the look-up of one text of a cluster's
// metadata, and the smallest start port of a list of port ranges. Stateless; any thread.

#pragma once

#include <string>

#include <google/protobuf/message.h>

namespace envoy {
namespace api {
namespace v2 {
class Cluster;
}  // namespace v2
}  // namespace api
}  // namespace envoy

namespace zelno {
namespace rpc {
namespace xds {

// Parses `json` into `message` (merging). False with the converter's reasons in `error` and a
// WARNING "[xds] JsonToProtoMessage fail:<reasons>".
bool JsonToProtobufMessage(const std::string& json, google::protobuf::Message& message,
                           std::string& error);
bool JsonToProtobufMessage(const std::string& json, google::protobuf::Message& message);

// Appends `message` as JSON to `json`. False with a WARNING when it cannot be written.
bool ProtobufMessageToJson(const google::protobuf::Message& message, std::string& json,
                           std::string& error);
bool ProtobufMessageToJson(const google::protobuf::Message& message, std::string& json);

// The string value of field `field_name` of the first filter entry `meta_name` of the cluster's
// metadata; `default_value` ("" when null) when the cluster, its metadata, the entry or the field
// is missing. A field found with another kind of value gives "".
std::string GetMeta(const envoy::api::v2::Cluster* cluster, const char* meta_name,
                    const char* field_name, const char* default_value);

// The smallest start port of "a-b,c-d,..."; pieces whose start does not parse are skipped, and a
// start of 0 counts as none yet. 0 when nothing parses.
int FindMinPortFromPortRanges(const std::string& port_ranges);

// Text after the last '/' of a type URL (the whole text when it has none).
std::string TypeNameOfUrl(const std::string& type_url);

// "type.googleapis.com/" followed by the message's full name.
std::string TypeUrlOf(const google::protobuf::Descriptor* descriptor);

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
