#include "zelno-rpc/xds/naming_cluster.h"

#include "base/logging.h"
#include "zelno-rpc/xds/xds_util.h"

namespace zelno {
namespace rpc {
namespace xds {

namespace {

const char* const S_ZNS_FILTER_METADATA_KEY = "ZNS";
const char* const S_ZNS_LABELS = "labels";
const char* const S_PARTITION_META_KEY = "partition_policy";
const char* const S_PARTITION_GROUP_KEYS = "group_keys";
const char* const S_PARTITION_SHARD_KEY = "shard_key";
const char* const S_PARTITION_SHARD_COUNT_KEY = "shard_count_key";
const int kNamingTypeQarn = 0;

const zelno::protobuf::Struct* FindFilter(const envoy::api::v2::Cluster& cluster,
                                          const std::string& key) {
    for (const auto& entry : cluster.metadata().filter_metadata()) {
        if (entry.key() == key) {
            return &entry.value();
        }
    }
    return nullptr;
}

const zelno::protobuf::Value* FindField(const zelno::protobuf::Struct& object,
                                        const std::string& key) {
    for (const auto& field : object.fields()) {
        if (field.key() == key) {
            return &field.value();
        }
    }
    return nullptr;
}

}  // namespace

ZelnoNamingCluster::ZelnoNamingCluster(const envoy::api::v2::Cluster& cluster)
    : NamingCluster(cluster), _cluster_name(cluster.name()), _has_partition_config(false) {}

int ZelnoNamingCluster::Init() {
    LOG(INFO) << "[xds] Initializing ZNS cluster...";
    if (GetZnsMetaFromClusterMeta() != 0 || TryParseZnsEndpoint() != 0 ||
        ParsePartitionMeta() != 0) {
        return -1;
    }
    BuildNamingUrl();
    return 0;
}

int ZelnoNamingCluster::GetZnsMetaFromClusterMeta() {
    const zelno::protobuf::Struct* zns = FindFilter(_cluster_config, S_ZNS_FILTER_METADATA_KEY);
    if (zns == nullptr) {
        LOG(INFO) << "[xds] cluster " << _cluster_name << " ZNS.metadata empty";
        return 0;
    }
    const zelno::protobuf::Value* labels = FindField(*zns, S_ZNS_LABELS);
    if (labels == nullptr) {
        LOG(INFO) << "[xds] ZNS.metadata cluster_name:" << _cluster_name;
        return 0;
    }
    if (!labels->has_struct_value()) {
        return 0;
    }
    for (const auto& field : labels->struct_value().fields()) {
        const zelno::protobuf::Value& value = field.value();
        if (value.has_list_value()) {
            std::set<std::string> values;
            for (const auto& element : value.list_value().values()) {
                values.insert(element.string_value());
            }
            _list_labels.emplace(field.key(), std::move(values));
        } else if (value.has_string_value() && !value.string_value().empty()) {
            if (value.string_value()[0] != '~') {
                _labels.emplace(field.key(), value.string_value());
            }
        } else {
            LOG(WARNING) << "[xds] cluster " << _cluster_name << " tag" << field.key()
                         << " illegal value";
            return -1;
        }
    }
    return 0;
}

int ZelnoNamingCluster::TryParseZnsEndpoint() {
    const auto& assignment = _cluster_config.load_assignment();
    if (assignment.endpoints_size() == 0 || assignment.endpoints(0).lb_endpoints_size() == 0) {
        LOG(WARNING) << "[xds] cluster " << _cluster_name << " has no endpoints";
        return -1;
    }
    for (const auto& lb_endpoint : assignment.endpoints(0).lb_endpoints()) {
        if (!lb_endpoint.has_endpoint() || !lb_endpoint.endpoint().has_address() ||
            !lb_endpoint.endpoint().address().has_socket_address()) {
            continue;
        }
        const auto& socket_address = lb_endpoint.endpoint().address().socket_address();
        ZnsService service;
        service.zns_name = socket_address.address();
        if (socket_address.has_named_port()) {
            service.named_port = socket_address.named_port();
        }
        _zns_services.push_back(service);
    }
    return 0;
}

int ZelnoNamingCluster::ParsePartitionMeta() {
    const zelno::protobuf::Struct* policy = FindFilter(_cluster_config, S_PARTITION_META_KEY);
    if (policy == nullptr) {
        LOG(INFO) << "[xds] cluster:" << _cluster_name << " partition metadata empty";
        return 0;
    }
    _has_partition_config = true;
    const zelno::protobuf::Value* group_keys = FindField(*policy, S_PARTITION_GROUP_KEYS);
    if (group_keys == nullptr || !group_keys->has_list_value()) {
        LOG(WARNING) << "[xds] cluster " << _cluster_name << " has no valid partition group key";
        return -1;
    }
    for (const auto& element : group_keys->list_value().values()) {
        _partition_group_keys.push_back(element.string_value());
    }
    const zelno::protobuf::Value* shard_key = FindField(*policy, S_PARTITION_SHARD_KEY);
    if (shard_key == nullptr || !shard_key->has_string_value()) {
        LOG(WARNING) << "[xds] cluster " << _cluster_name << " has no valid partition shard key";
        return -1;
    }
    _partition_shard_key = shard_key->string_value();
    const zelno::protobuf::Value* count_key = FindField(*policy, S_PARTITION_SHARD_COUNT_KEY);
    if (count_key == nullptr || !count_key->has_string_value()) {
        LOG(WARNING) << "[xds] cluster " << _cluster_name
                     << " has no valid partition shard count key";
        return -1;
    }
    _partition_shard_count_key = count_key->string_value();
    return 0;
}

void ZelnoNamingCluster::BuildNamingUrl() {
    std::string label_text;
    for (const auto& label : _labels) {
        label_text += label.first + ":" + label.second + ",";
    }
    if (!label_text.empty()) {
        label_text.pop_back();
    }
    for (const ZnsService& service : _zns_services) {
        const std::string& name = service.zns_name;
        std::string url_name = name;
        if (!label_text.empty()) {
            size_t cut = name.find('@');
            if (cut == std::string::npos) {
                cut = name.find('%');
            }
            url_name = cut == std::string::npos
                           ? label_text + "@" + name
                           : name.substr(0, cut) + ",tag=" + label_text + name.substr(cut);
        }
        ZnsService url_service;
        url_service.zns_name = url_name;
        url_service.named_port = service.named_port;
        _zns_services_url.push_back(url_service);
        LOG(INFO) << "[xds] zns_services_url=" << url_name << ", namedport=" << service.named_port;
    }
    LOG(INFO) << "[xds] cluster=" << _cluster_name << ", label_kv=" << label_text;
}

PartitionNamingCluster::PartitionNamingCluster(const envoy::api::v2::Cluster& cluster)
    : NamingCluster(cluster) {
    _naming_type = kNamingTypeQarn;
}

int PartitionNamingCluster::Init() {
    LOG(INFO) << "[xds] Initializing QARN cluster...";
    _region = GetMeta(&_cluster_config, "qarn_meta", "region", nullptr);
    _resource = GetMeta(&_cluster_config, "qarn_meta", "resource", nullptr);
    if (_resource.empty()) {
        LOG(WARNING) << "[xds] qarn_meta.resource is missing";
        return -1;
    }
    _proxy_zns = GetMeta(&_cluster_config, "qarn_meta", "proxy_zns", nullptr);
    if (_proxy_zns.empty()) {
        LOG(WARNING) << "[xds] qarn_meta.proxy_zns is missing";
        return -1;
    }
    std::string address = _region + "/" + _resource + "?proxy_addr=" + _proxy_zns;
    const size_t first = address.find_first_not_of('/');
    _resource_address = first == std::string::npos ? "" : address.substr(first);
    LOG(INFO) << "[xds] Parsed resource address: " << _resource_address << ". region=" << _region
              << ", resource=" << _resource << ", proxy_zns=" << _proxy_zns;
    return 0;
}

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
