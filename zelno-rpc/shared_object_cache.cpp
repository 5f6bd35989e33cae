#include "zelno-rpc/shared_object_cache.h"

#include <mutex>
#include <sstream>
#include <vector>

#include "proto/mesh/xds_lite.pb.h"
#include "zelno-rpc/channel_options.h"
#include "zelno-rpc/details/adaptive_partition_channel_impl.h"
#include "zelno-rpc/naming_service_filter.h"
#include "zelno-rpc/shared_load_balancer.h"
#include "zelno-rpc/tag_splitter.h"

namespace zelno {
namespace rpc {

std::string SharedObjectCache::CreateSharedObjectKey(const std::string& ns_url,
                                                     const ChannelOptions& options,
                                                     bool is_apc) {
    std::ostringstream key;
    key << "NS:" << ns_url << ";LB:" << options.lb_name;
    if (options.lb_config != nullptr) {
        key << ";LBC:" << options.lb_config->ShortDebugString();
    }
    if (options.timeout_policy_config != nullptr) {
        key << ";TPC:" << options.timeout_policy_config->ShortDebugString();
    }
    if (options.ns_filter != nullptr) {
        key << ";NSF:" << options.ns_filter->Key();
    }
    if (options.ns_plugin != nullptr) {
        key << ";NSP:" << options.ns_plugin->ShortDebugString();
    }
    if (options.healthy_check_config != nullptr) {
        key << ";HCC:" << options.healthy_check_config->ShortDebugString();
    }
    if (!options.stats_prefix.empty()) {
        key << ";SP:" << options.stats_prefix;
    }
    if (!options.stats_tags.empty()) {
        key << ";SK:" << CommaTagSplitter::TagsToString(options.stats_tags);
    }
    if (options.fault_delay_config != nullptr) {
        key << ";FDC:" << options.fault_delay_config->ShortDebugString();
    }
    if (is_apc) {
        key << ";APC:1;FDR:" << options.flow_drop_ratio << ";RERO:" << (options.use_rero ? 1 : 0)
            << ";MESH:" << static_cast<int>(options.mesh_state);
    }
    return key.str();
}

SharedObjectPtr SharedObjectCache::Get(const std::string& key) {
    std::lock_guard<base::Mutex> guard(_mutex);
    auto it = _shared_object_map.find(key);
    return it != _shared_object_map.end() ? it->second.lock() : nullptr;
}

void SharedObjectCache::Set(const std::string& key, const SharedObjectPtr& object) {
    std::lock_guard<base::Mutex> guard(_mutex);
    _shared_object_map.emplace(key, IntrusiveWeakPtr<AdvancedSharedObject>(object));
}

void SharedObjectCache::ClearUnused() {
    std::lock_guard<base::Mutex> guard(_mutex);
    for (auto it = _shared_object_map.begin(); it != _shared_object_map.end();) {
        if (it->second.expired()) {
            it = _shared_object_map.erase(it);
        } else {
            ++it;
        }
    }
}

void SharedObjectCache::ClearAll() {
    std::lock_guard<base::Mutex> guard(_mutex);
    _shared_object_map.clear();
}

int SharedObjectCache::CountValid() const {
    std::lock_guard<base::Mutex> guard(_mutex);
    int count = 0;
    for (const auto& entry : _shared_object_map) {
        count += entry.second.expired() ? 0 : 1;
    }
    return count;
}

void SharedObjectCache::Describe(std::ostream& os, const DescribeOptions& options) const {
    std::lock_guard<base::Mutex> guard(_mutex);
    os << "{SharedObjectCache shared_objects=[";
    bool is_first = true;
    for (const auto& entry : _shared_object_map) {
        const SharedObjectPtr object = entry.second.lock();
        if (object == nullptr) {
            continue;
        }
        if (!is_first) {
            os << ' ';
        }
        is_first = false;
        os << "{SharedObject object_ptr=";
        AdaptivePartitionChannelImpl* apc =
            dynamic_cast<AdaptivePartitionChannelImpl*>(object.get());
        SharedLoadBalancer* lb = dynamic_cast<SharedLoadBalancer*>(object.get());
        os << static_cast<const void*>(object.get());
        if (apc != nullptr) {
            os << " apc_chan_impl=";
            apc->Describe(os, options);
        } else if (lb != nullptr) {
            os << " lb=";
            lb->Describe(os, options);
        }
        os << '}';
    }
    os << "]}";
}

}  // namespace rpc
}  // namespace zelno
