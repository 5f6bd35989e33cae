#include "zelno-rpc/xds/xds_util.h"

#include <vector>

#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"
#include "proto/envoy/api/v2/cds.pb.h"
#include "protobuf-json/src/json_to_pb.h"
#include "protobuf-json/src/pb_to_json.h"

namespace zelno {
namespace rpc {
namespace xds {

bool JsonToProtobufMessage(const std::string& json, google::protobuf::Message& message,
                           std::string& error) {
    Json2PbOptions options;
    options.enable_zelno_protobuf_types = true;
    if (!JsonToProtoMessage(json, &message, options, &error)) {
        LOG(WARNING) << "[xds] JsonToProtoMessage fail:" << error;
        return false;
    }
    return true;
}

bool JsonToProtobufMessage(const std::string& json, google::protobuf::Message& message) {
    std::string error;
    return JsonToProtobufMessage(json, message, error);
}

bool ProtobufMessageToJson(const google::protobuf::Message& message, std::string& json,
                           std::string& error) {
    Pb2JsonOptions options;
    options.enable_zelno_protobuf_types = true;
    if (!ProtoMessageToJson(message, &json, options, &error)) {
        LOG(WARNING) << "[xds] Unable to convert protobuf message to JSON string:" << error;
        return false;
    }
    return true;
}

bool ProtobufMessageToJson(const google::protobuf::Message& message, std::string& json) {
    std::string error;
    return ProtobufMessageToJson(message, json, error);
}

std::string GetMeta(const envoy::api::v2::Cluster* cluster, const char* meta_name,
                    const char* field_name, const char* default_value) {
    const std::string fallback = default_value == nullptr ? "" : default_value;
    if (cluster == nullptr || !cluster->has_metadata() ||
        cluster->metadata().filter_metadata_size() == 0) {
        return fallback;
    }
    for (const auto& entry : cluster->metadata().filter_metadata()) {
        if (entry.key() != meta_name) {
            continue;
        }
        // Only the first entry of the name is searched.
        for (const auto& field : entry.value().fields()) {
            if (field.key() == field_name) {
                return field.value().string_value();
            }
        }
        return fallback;
    }
    return fallback;
}

int FindMinPortFromPortRanges(const std::string& port_ranges) {
    std::vector<std::string> ranges;
    base::SplitString(port_ranges, ',', &ranges);
    int smallest = 0;
    for (const std::string& range : ranges) {
        std::vector<std::string> parts;
        base::SplitString(range, '-', &parts);
        if (parts.empty()) {
            continue;
        }
        int start = 0;
        if (!base::StringToInt(parts[0], &start)) {
            continue;
        }
        if (smallest == 0 || start < smallest) {
            smallest = start;
        }
    }
    return smallest;
}

std::string TypeNameOfUrl(const std::string& type_url) {
    const size_t slash = type_url.rfind('/');
    return slash == std::string::npos ? type_url : type_url.substr(slash + 1);
}

std::string TypeUrlOf(const google::protobuf::Descriptor* descriptor) {
    return "type.googleapis.com/" + descriptor->full_name();
}

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
