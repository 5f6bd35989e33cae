// Naming clusters: an xDS cluster of a custom type names services of the naming service (zns) or
// a resource of the proxy naming system (QARN) instead of host addresses; a naming cluster turns
// its metadata and endpoints into what the mesh translation needs. Built and initialised once by
// one thread, then only read; no locks.

#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "proto/envoy/api/v2/cds.pb.h"

namespace zelno {
namespace rpc {
namespace xds {

class NamingCluster {
public:
    explicit NamingCluster(const envoy::api::v2::Cluster& cluster)
        : _cluster_config(cluster), _naming_type(-1) {}
    virtual ~NamingCluster() {}
    // 0 on success, -1 (logged) when the cluster cannot be used.
    virtual int Init() = 0;

    void set_naming_type(int type) { _naming_type = type; }
    int naming_type() const { return _naming_type; }

protected:
    envoy::api::v2::Cluster _cluster_config;
    int _naming_type;  // a mesh.NamingType number; -1 until set
};

struct ZnsService {
    std::string zns_name;
    std::string named_port = "main";
};

// "envoy.cluster.zelno_naming": zns service names with the single-valued labels folded in, the
// list-valued labels as a selector, and the partition settings.
class ZelnoNamingCluster : public NamingCluster {
public:
    explicit ZelnoNamingCluster(const envoy::api::v2::Cluster& cluster);
    ~ZelnoNamingCluster() override {}
    int Init() override;

    const std::vector<ZnsService>& ZnsEndpointsUrl() const { return _zns_services_url; }
    bool HasPartitionConfig() const { return _has_partition_config; }
    const std::vector<std::string>& PartitionGroupKeys() const { return _partition_group_keys; }
    const std::string& PartitionShardKey() const { return _partition_shard_key; }
    const std::string& PartitionShardCountKey() const { return _partition_shard_count_key; }
    const std::map<std::string, std::set<std::string>>& InSetTags() const { return _list_labels; }
    const envoy::api::v2::Cluster& ClusterConfig() const { return _cluster_config; }

private:
    int GetZnsMetaFromClusterMeta();
    int TryParseZnsEndpoint();
    int ParsePartitionMeta();
    void BuildNamingUrl();

    std::string _cluster_name;
    std::vector<ZnsService> _zns_services;
    std::vector<ZnsService> _zns_services_url;
    bool _has_partition_config;
    std::vector<std::string> _partition_group_keys;
    std::string _partition_shard_key;
    std::string _partition_shard_count_key;
    std::map<std::string, std::set<std::string>> _list_labels;
    std::map<std::string, std::string> _labels;
};

// "envoy.cluster.partition_naming": one QARN resource address from the "qarn_meta" metadata.
class PartitionNamingCluster : public NamingCluster {
public:
    explicit PartitionNamingCluster(const envoy::api::v2::Cluster& cluster);
    ~PartitionNamingCluster() override {}
    int Init() override;
    const std::string& resource_address() const { return _resource_address; }

private:
    std::string _region;
    std::string _resource;
    std::string _proxy_zns;
    std::string _resource_address;
};

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
