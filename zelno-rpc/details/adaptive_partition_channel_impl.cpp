#include "zelno-rpc/details/adaptive_partition_channel_impl.h"

#include <algorithm>

#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/details/xds_lite.h"
#include "zelno-rpc/naming_service.h"
#include "zelno-rpc/xds/xds_lite_manager.h"

namespace zelno {
namespace rpc {

namespace {

// The value of `key` in `tags` as a decimal int; false when absent or not a number.
bool IntOfKey(const StringMap& tags, const std::string& key, int* value) {
    auto it = tags.find(key);
    return it != tags.end() && base::StringToInt(it->second, value);
}

}  // namespace

bool TagPartitionParser::ParseFromTag(const std::string& tag, Partition* out) {
    StringMap tags;
    if (!_sp->Split(tag, &tags)) {
        return false;
    }
    return IntOfKey(tags, _partition_key, &out->index) &&
           IntOfKey(tags, _partition_count_key, &out->num_partition_kinds);
}

void AdaptivePartitionChannelImpl::Cluster::balance() {
    total_weight = GroupWeight();
    group_weight.assign(groups.size(), GroupWeight());
    bool has_replicated_group = false;
    for (size_t i = 0; i < groups.size(); ++i) {
        const int32_t weight = groups[i]->channel->Weight();
        GroupWeight& w = group_weight[i];
        w.weight[WeightPolicyOriginal] = weight;
        w.weight[WeightPolicyRevised] = weight;
        w.weight[WeightPolicySum] = groups[i]->channel->SumWeight();
        for (int p = 0; p < WeightPolicyCount; ++p) {
            total_weight.weight[p] += w.weight[p];
        }
        has_replicated_group = has_replicated_group || weight >= 2;
    }
    if (has_replicated_group) {
        for (GroupWeight& w : group_weight) {
            if (w.weight[WeightPolicyRevised] == 1) {
                w.weight[WeightPolicyRevised] = 0;
                total_weight.weight[WeightPolicyRevised] -= 1;
            }
        }
    }
    VLOG(99) << "balanced " << groups.size()
             << " groups, totalRevisedWeight=" << total_weight.weight[WeightPolicyRevised]
             << ", totalOriginalWeight=" << total_weight.weight[WeightPolicyOriginal]
             << ", totalSumWeight=" << total_weight.weight[WeightPolicySum];
}

AdaptivePartitionChannelImpl::AdaptivePartitionChannelImpl()
    : _revisor(nullptr), _is_watching(false), _error_occurred_during_init(false) {}

AdaptivePartitionChannelImpl::~AdaptivePartitionChannelImpl() {
    if (_is_watching) {
        _nsthread_ptr->RemoveWatcher(this);
    }
    _xds_lite_watcher.reset();
    _dyn_builder.reset();
    _dyn_data.current_channel.reset(nullptr);
}

void AdaptivePartitionChannelImpl::OnMeshConfChanged(const MeshConf* mesh_conf) {
    if (_dyn_builder != nullptr) {
        _dyn_builder->OnMeshConfChanged(mesh_conf);
    }
}

zelno::rpc::MeshState AdaptivePartitionChannelImpl::MeshState() const {
    if (!_dyn_data.available.load(std::memory_order_acquire)) {
        return MESH_STATE_OFF;
    }
    DynamicChannelPtr channel = _dyn_data.current_channel.get();
    return channel ? channel->MeshState() : MESH_STATE_OFF;
}

int AdaptivePartitionChannelImpl::Init(const char* naming_service_url,
                                       const char* load_balancer_name,
                                       const AdaptivePartitionChannelOptions* options,
                                       xds::XdsLiteManager* xds_manager) {
    GlobalInitializeOrDie();
    _naming_service_url = naming_service_url;
    if (options != nullptr) {
        _options = *options;
    }
    if (_options.ns_plugin != nullptr) {
        LOG(ERROR) << "AdaptivePartitionChannel does not support ns plugin";
        return -1;
    }
    if (_options.tag_splitter == nullptr) {
        _options.tag_splitter = CommaTagSplitter::Instance();
    }
    _options.lb_name = load_balancer_name;
    _options.shared_object_cache = nullptr;
    _dyn_builder.reset(new DynamicChannelBuilder(&_options, &_dyn_data));
    std::string url = _naming_service_url;
    _xds_lite_watcher.reset(new xds::CommonXdsLiteWatcher);
    _xds_lite_watcher->Init(url, this, xds_manager);
    GetNamingServiceThreadOptions thread_options;
    thread_options.succeed_without_server = _options.succeed_without_server;
    thread_options.log_succeed_without_server = true;
    thread_options.use_rdma = _options.use_rdma;
    if (GetNamingServiceThread(&_nsthread_ptr, url.c_str(), &thread_options) != 0) {
        LOG(ERROR) << "Fail to get NamingServiceThread for " << url;
        return -1;
    }
    const NamingService* naming_service = _nsthread_ptr->GetNamingService();
    if (naming_service == nullptr) {
        LOG(FATAL) << "Check failed: ns. Fail to get ns for " << url;
    } else {
        _revisor = naming_service->GetNamingRevisor();
    }
    if (_nsthread_ptr->AddWatcher(this, _options.ns_filter) != 0) {
        LOG(ERROR) << "Fail to add Partitioner as watcher for " << url;
        return -1;
    }
    _is_watching = true;
    if (_error_occurred_during_init) {
        LOG(ERROR) << "Fail to init AdaptivePartitionChannel " << naming_service_url
                   << " with load balancer " << load_balancer_name << " and lbconfig "
                   << _options.lb_config_json;
        return -1;
    }
    return 0;
}

bool AdaptivePartitionChannelImpl::partition(const std::string& tag, StringMap* group_key,
                                             int32_t* partition_count) {
    StringMap tags;
    int count = 0;
    // A count below 1 cannot make a partition channel; such a server is refused alone instead of
    // failing the creation of every group of its update.
    if (!_options.tag_splitter->Split(tag, &tags) ||
        !IntOfKey(tags, _options.partition_count_key, &count) || count < 1) {
        LOG(ERROR) << "Fail to partition tag for " << _naming_service_url << ": " << tag;
        return false;
    }
    *partition_count = count;
    group_key->clear();
    for (const std::string& key : _options.group_keys) {
        auto it = tags.find(key);
        (*group_key)[key] = it != tags.end() ? it->second : std::string();
    }
    return true;
}

void AdaptivePartitionChannelImpl::partition_server_ids(const std::vector<ServerId>& servers,
                                                        GroupedServers* out) {
    for (const ServerId& server : servers) {
        StringMap group_key;
        int32_t partition_count = 0;
        if (!partition(server.tag, &group_key, &partition_count)) {
            continue;
        }
        auto inserted = out->emplace(group_key, GroupServers());
        if (inserted.second) {
            inserted.first->second.partition_count = partition_count;
        }
        inserted.first->second.server_ids.push_back(server);
    }
}

bool AdaptivePartitionChannelImpl::create_new_groups(const GroupedServers& added) {
    std::vector<const GroupedServers::value_type*> missing;
    {
        base::DoublyBufferedData<Cluster>::ScopedPtr cluster;
        if (_cluster.Read(&cluster) != 0) {
            LOG(ERROR) << "Fail to lock group";
            return false;
        }
        if (added.empty()) {
            return true;
        }
        for (const auto& entry : added) {
            bool exists = false;
            for (const GroupPtr& group : cluster->groups) {
                if (group->tags == entry.first) {
                    exists = true;
                    break;
                }
            }
            if (!exists) {
                missing.push_back(&entry);
            }
        }
    }
    if (missing.empty()) {
        return true;
    }
    std::vector<GroupPtr> created;
    for (const auto* entry : missing) {
        GroupPtr group(new Group);
        group->tags = entry->first;
        group->channel.reset(new PartitionChannel);
        std::unique_ptr<TagPartitionParser> parser(new TagPartitionParser(
            _options.tag_splitter.get(), _options.partition_key, _options.partition_count_key));
        if (group->channel->Init(entry->second.partition_count, parser.get(), nullptr,
                                 _options.lb_name.c_str(), &_options) != 0) {
            _error_occurred_during_init = true;
            return false;
        }
        parser.release();  // owned by the partition channel once Init succeeded
        LOG(WARNING) << "Create new group for ns=" << _naming_service_url << ": "
                     << CommaTagSplitter::TagMapToString(group->tags);
        created.push_back(group);
    }
    const size_t published = _cluster.Modify([&created](Cluster& cluster) -> size_t {
        cluster.groups.insert(cluster.groups.end(), created.begin(), created.end());
        cluster.balance();
        return created.size();
    });
    if (published != created.size()) {
        LOG(ERROR) << "Fail to update active group, ns=" << _naming_service_url;
        return false;
    }
    return true;
}

void AdaptivePartitionChannelImpl::OnUpdatedServers(const std::vector<ServerId>& removed,
                                                    const std::vector<ServerId>& added) {
    GroupedServers removed_groups;
    GroupedServers added_groups;
    partition_server_ids(removed, &removed_groups);
    partition_server_ids(added, &added_groups);
    if (!create_new_groups(added_groups)) {
        return;
    }
    static const std::vector<ServerId> kNone;
    std::vector<size_t> emptied;
    bool needs_balance = false;
    {
        base::DoublyBufferedData<Cluster>::ScopedPtr cluster;
        if (_cluster.Read(&cluster) != 0) {
            LOG(ERROR) << "Fail to lock group";
            return;
        }
        for (size_t i = 0; i < cluster->groups.size(); ++i) {
            const GroupPtr& group = cluster->groups[i];
            auto removed_it = removed_groups.find(group->tags);
            auto added_it = added_groups.find(group->tags);
            if (removed_it == removed_groups.end() && added_it == added_groups.end()) {
                continue;
            }
            PartitionChannel* channel = group->channel.get();
            const int weight_before = channel->Weight();
            const int sum_before = channel->SumWeight();
            channel->UpdateServersInBatch(
                removed_it != removed_groups.end() ? removed_it->second.server_ids : kNone,
                added_it != added_groups.end() ? added_it->second.server_ids : kNone);
            if (channel->Empty()) {
                emptied.push_back(i);
                LOG(WARNING) << "Remove empty group for ns=" << _naming_service_url << ": "
                             << CommaTagSplitter::TagMapToString(group->tags);
                needs_balance = true;
            } else if (channel->Weight() != weight_before || channel->SumWeight() != sum_before) {
                needs_balance = true;
            }
        }
    }
    if (!needs_balance) {
        return;
    }
    const size_t modified = _cluster.Modify([&emptied](Cluster& cluster) -> size_t {
        // Highest position first, so that the last group moved into a hole is never one that is
        // still to be removed from a lower position.
        for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) {
            cluster.groups[*it] = cluster.groups.back();
            cluster.groups.pop_back();
        }
        cluster.balance();
        return 1;
    });
    if (modified == 0) {
        LOG(ERROR) << "Fail to modify cluster, ns=" << _naming_service_url;
        return;
    }
    base::DoublyBufferedData<Cluster>::ScopedPtr cluster;
    if (_cluster.Read(&cluster) != 0) {
        LOG(ERROR) << "Fail to lock group";
        return;
    }
    LOG(WARNING) << "Rebalanced groups, ns=" << _naming_service_url
                 << ", groupCount=" << cluster->groups.size()
                 << ", totalRevisedWeight=" << cluster->total_weight.weight[WeightPolicyRevised]
                 << ", totalOriginalWeight=" << cluster->total_weight.weight[WeightPolicyOriginal]
                 << ", totalSumWeight=" << cluster->total_weight.weight[WeightPolicySum];
}

int AdaptivePartitionChannelImpl::ReadCluster(Cluster* out) {
    base::DoublyBufferedData<Cluster>::ScopedPtr cluster;
    if (_cluster.Read(&cluster) != 0) {
        return -1;
    }
    *out = *cluster;
    return 0;
}

int AdaptivePartitionChannelImpl::CheckHealth() {
    AdaptivePartitionChannelBase* target = nullptr;
    DynamicChannelPtr dyn = get_dyn_channel(nullptr, &target, nullptr);
    if (dyn) {
        return target->CheckHealth();
    }
    base::DoublyBufferedData<Cluster>::ScopedPtr cluster;
    if (_cluster.Read(&cluster) != 0) {
        LOG(ERROR) << "Fail to lock group";
        return -1;
    }
    for (const GroupPtr& group : cluster->groups) {
        if (group->channel->CheckHealth() == 0) {
            return 0;
        }
    }
    return -1;
}

void AdaptivePartitionChannelImpl::Describe(std::ostream& os, const DescribeOptions& options) {
    os << "{AdaptivePartitionChannelImpl ns=" << _naming_service_url;
    base::DoublyBufferedData<Cluster>::ScopedPtr cluster;
    if (_cluster.Read(&cluster) != 0) {
        os << " groups=Read_DBD_failed}";
        return;
    }
    os << " totalRevisedWeight=" << cluster->total_weight.weight[WeightPolicyRevised]
       << " totalOriginalWeight=" << cluster->total_weight.weight[WeightPolicyOriginal]
       << " totalSumWeight=" << cluster->total_weight.weight[WeightPolicySum] << " groups=[";
    for (size_t i = 0; i < cluster->groups.size(); ++i) {
        const GroupPtr& group = cluster->groups[i];
        const GroupWeight& w = cluster->group_weight[i];
        if (i != 0) {
            os << ' ';
        }
        os << "{Group revised_weight=" << w.weight[WeightPolicyRevised]
           << " sum_weight=" << w.weight[WeightPolicySum]
           << " original_weight=" << w.weight[WeightPolicyOriginal]
           << " tags=" << CommaTagSplitter::TagMapToString(group->tags)
           << " weight=" << group->channel->Weight() << " channel=";
        group->channel->Describe(os, options);
        os << '}';
    }
    os << ']';
    if (_dyn_data.available.load(std::memory_order_acquire)) {
        DynamicChannelPtr channel = _dyn_data.current_channel.get();
        if (channel) {
            os << " dynamic_channel=";
            channel->Describe(os, options);
            os << " dynamic_channel_builder=";
            _dyn_builder->Describe(os, options);
            os << " xds_version=" << channel->xds_version();
        }
    }
    os << '}';
}

}  // namespace rpc
}  // namespace zelno
