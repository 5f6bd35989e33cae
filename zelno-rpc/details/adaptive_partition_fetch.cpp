// The read side of the adaptive partition channel: choosing a group for a fetch, the pooled
// handles that fetches return, and the route context of a fetch.

#include "base/fast_rand.h"
#include "base/logging.h"
#include "base/object_pool.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/adaptive_partition_channel_impl.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/partition_channel.h"
#include "zelno-rpc/route_channel.h"

namespace zelno {
namespace rpc {

namespace {

// One group a fetch may choose, with the weights it is chosen by.
struct Candidate {
    const AdaptivePartitionChannelImpl::GroupPtr* group;
    GroupWeight weight;
};

// The first candidate whose weight under `policy` exceeds a draw below `total`, passing over
// weight 0; null when the walk finds none.
const AdaptivePartitionChannelImpl::GroupPtr* ChooseByWeight(
    const std::vector<Candidate>& candidates, WeightPolicy policy, int64_t total) {
    uint64_t r = base::fast_rand_less_than(static_cast<uint64_t>(total));
    for (const Candidate& candidate : candidates) {
        const int64_t weight = candidate.weight.weight[policy];
        if (weight <= 0) {
            continue;
        }
        if (static_cast<uint64_t>(weight) > r) {
            return candidate.group;
        }
        r -= weight;
    }
    return nullptr;
}

}  // namespace

DestroyingPtr<AdaptivePartitionHandler> AdaptivePartitionChannelImpl::NewHandle(
    const GroupPtr& group) {
    return DestroyingPtr<AdaptivePartitionHandler>(GroupHandler::Create(group, _revisor));
}

DynamicChannelPtr AdaptivePartitionChannelImpl::get_dyn_channel(
    const AdaptivePartitionChannelFetchOptions* options, AdaptivePartitionChannelBase** target,
    std::vector<ChannelBase*>* mirrors) {
    DynamicChannelPtr dyn = _dyn_data.Get(true);
    if (!dyn || !dyn->health() || dyn->channel() == nullptr) {
        return DynamicChannelPtr();
    }
    ChannelBase* channel = dyn->channel();
    if (RouteChannel* route = dynamic_cast<RouteChannel*>(channel)) {
        AdaptivePartitionChannelFetchContext* context =
            base::get_object<AdaptivePartitionChannelFetchContext>();
        if (context == nullptr) {
            LOG(ERROR) << "Fail to get the route context of a fetch";
            return DynamicChannelPtr();
        }
        context->InitFetch(options);
        std::vector<ChannelBase*> ignored;
        channel = route->RouteRecursive(context, mirrors != nullptr ? *mirrors : ignored);
        context->Release();
    }
    AdaptivePartitionChannelBase* apc = dynamic_cast<AdaptivePartitionChannelBase*>(channel);
    if (apc == nullptr) {
        LOG(ERROR) << "current_channel is not a AdaptivePartitionChannel: "
                   << _naming_service_url;
        if (mirrors != nullptr) {
            mirrors->clear();
        }
        return DynamicChannelPtr();
    }
    *target = apc;
    return dyn;
}

DestroyingPtr<AdaptivePartitionHandler> AdaptivePartitionChannelImpl::FetchFromDynamicChannel(
    DynamicChannelPtr dyn, AdaptivePartitionChannelBase* target,
    const std::vector<ChannelBase*>& mirrors,
    const AdaptivePartitionChannelFetchOptions* options) {
    AdaptivePartitionChannel* serving = dynamic_cast<AdaptivePartitionChannel*>(target);
    if (options != nullptr && options->alt_stat_name != nullptr && serving != nullptr) {
        *options->alt_stat_name = serving->Options().stats_prefix;
    }
    DestroyingPtr<AdaptivePartitionHandler> handle = target->Fetch(options);
    GroupHandler* group_handle = dynamic_cast<GroupHandler*>(handle.get());
    if (group_handle == nullptr) {
        return handle;
    }
    group_handle->set_dynamic_channel(std::move(dyn));
    if (mirrors.empty()) {
        return handle;
    }
    if (_options.call_mapper != nullptr) {
        LOG(WARNING) << "Request mirror with CallMapper is not supported";
        return handle;
    }
    for (ChannelBase* mirror : mirrors) {
        AdaptivePartitionChannelBase* mirror_apc =
            dynamic_cast<AdaptivePartitionChannelBase*>(mirror);
        if (mirror_apc == nullptr) {
            group_handle->add_mirror_channel(mirror);
            continue;
        }
        DestroyingPtr<AdaptivePartitionHandler> mirror_handle = mirror_apc->Fetch(options);
        GroupHandler* mirror_group = dynamic_cast<GroupHandler*>(mirror_handle.get());
        if (mirror_group != nullptr) {
            group_handle->add_mirror_channel(mirror_group->group_channel());
            group_handle->add_mirror_handler(std::move(mirror_handle));
        }
    }
    return handle;
}

DestroyingPtr<AdaptivePartitionHandler> AdaptivePartitionChannelImpl::Fetch(
    const AdaptivePartitionChannelFetchOptions* options) {
    AdaptivePartitionChannelBase* target = nullptr;
    std::vector<ChannelBase*> mirrors;
    DynamicChannelPtr dyn = get_dyn_channel(options, &target, &mirrors);
    if (dyn) {
        return FetchFromDynamicChannel(std::move(dyn), target, mirrors, options);
    }
    if (options != nullptr && options->constraints != nullptr) {
        return fetch_with_constraints(*options->constraints, options->fetch_mode);
    }
    return fetch_randomly(options != nullptr ? options->fetch_mode : 0);
}

DestroyingPtr<AdaptivePartitionHandler> AdaptivePartitionChannelImpl::fetch_randomly(
    uint32_t fetch_mode) {
    base::DoublyBufferedData<Cluster>::ScopedPtr cluster;
    if (_cluster.Read(&cluster) != 0) {
        LOG(ERROR) << "Fail to lock active group";
        return nullptr;
    }
    WeightPolicy policy =
        (fetch_mode & FetchModeSingleReplication) ? WeightPolicyOriginal : WeightPolicyRevised;
    int64_t total = cluster->total_weight.weight[policy];
    if (total == 0) {
        if ((fetch_mode & FetchModeIncomplete) &&
            cluster->total_weight.weight[WeightPolicySum] != 0) {
            policy = WeightPolicySum;
            total = cluster->total_weight.weight[WeightPolicySum];
        } else {
            LOG(WARNING) << "No available group found, "
                         << "groupCount=" << cluster->groups.size() << ", "
                         << "fetchMode=" << fetch_mode << ", "
                         << "ns=" << _naming_service_url;
            return nullptr;
        }
    }
    std::vector<Candidate> candidates;
    candidates.reserve(cluster->groups.size());
    for (size_t i = 0; i < cluster->groups.size(); ++i) {
        candidates.push_back(Candidate{&cluster->groups[i], cluster->group_weight[i]});
    }
    const GroupPtr* chosen = ChooseByWeight(candidates, policy, total);
    if (chosen == nullptr) {
        LOG(ERROR) << "Fail to select group, which is impossible, ns=" << _naming_service_url;
        return nullptr;
    }
    return NewHandle(*chosen);
}

DestroyingPtr<AdaptivePartitionHandler> AdaptivePartitionChannelImpl::fetch_with_constraints(
    const StringMap& constraints, uint32_t fetch_mode) {
    if (constraints.empty()) {
        return fetch_randomly(fetch_mode);
    }
    base::DoublyBufferedData<Cluster>::ScopedPtr cluster;
    if (_cluster.Read(&cluster) != 0) {
        LOG(ERROR) << "Fail to lock active group";
        return nullptr;
    }
    std::vector<Candidate> candidates;
    GroupWeight total;
    bool has_replicated_group = false;
    for (size_t i = 0; i < cluster->groups.size(); ++i) {
        const StringMap& tags = cluster->groups[i]->tags;
        bool matches = true;
        for (const auto& constraint : constraints) {
            auto it = tags.find(constraint.first);
            if (it == tags.end() || it->second != constraint.second) {
                matches = false;
                break;
            }
        }
        if (!matches) {
            continue;
        }
        Candidate candidate{&cluster->groups[i], cluster->group_weight[i]};
        candidate.weight.weight[WeightPolicyRevised] =
            candidate.weight.weight[WeightPolicyOriginal];
        for (int p = 0; p < WeightPolicyCount; ++p) {
            total.weight[p] += candidate.weight.weight[p];
        }
        has_replicated_group =
            has_replicated_group || candidate.weight.weight[WeightPolicyOriginal] >= 2;
        candidates.push_back(candidate);
    }
    if (candidates.empty()) {
        LOG(WARNING) << "Fail to select group, availables empty, ns=" << _naming_service_url;
        return nullptr;
    }
    if (candidates.size() == 1 && !(fetch_mode & FetchModeDisableSingleGroupShortPath)) {
        return NewHandle(*candidates[0].group);
    }
    WeightPolicy policy = WeightPolicyOriginal;
    if (!(fetch_mode & FetchModeSingleReplication)) {
        policy = WeightPolicyRevised;
        if (has_replicated_group) {
            for (Candidate& candidate : candidates) {
                if (candidate.weight.weight[WeightPolicyRevised] == 1) {
                    candidate.weight.weight[WeightPolicyRevised] = 0;
                    total.weight[WeightPolicyRevised] -= 1;
                }
            }
        }
    }
    int64_t total_weight = total.weight[policy];
    if (total_weight == 0) {
        if ((fetch_mode & FetchModeIncomplete) && total.weight[WeightPolicySum] != 0) {
            policy = WeightPolicySum;
            total_weight = total.weight[WeightPolicySum];
        } else {
            LOG(WARNING) << "Fail to select group, ns=" << _naming_service_url << ", "
                         << "fetch_mode=" << fetch_mode;
            return nullptr;
        }
    }
    const GroupPtr* chosen = ChooseByWeight(candidates, policy, total_weight);
    if (chosen == nullptr) {
        LOG(WARNING) << "Fail to select group, ns=" << _naming_service_url;
        return nullptr;
    }
    return NewHandle(*chosen);
}

// --------------------------------------------------------------------------------- handles

GroupHandler* GroupHandler::Create(const AdaptivePartitionChannelImpl::GroupPtr& group,
                                   const NamingRevisor* revisor) {
    GroupHandler* handler = base::get_object<GroupHandler>();
    if (handler == nullptr) {
        LOG(ERROR) << "Fail to get GroupHandler from object pool";
        return nullptr;
    }
    handler->_g = group;
    handler->_channel_options = nullptr;
    handler->_revisor = revisor;
    return handler;
}

GroupHandler::~GroupHandler() {
    _mirror_handlers.clear();
    _dynamic_channel.reset();
    _g.reset();
}

void GroupHandler::Destroy() {
    _g.reset();
    _dynamic_channel.reset();
    _mirror_channels.clear();
    _mirror_handlers.clear();
    _channel_options = nullptr;
    _revisor = nullptr;
    base::return_object(this);
}

std::string GroupHandler::xds_version() const {
    return _dynamic_channel ? _dynamic_channel->xds_version() : std::string();
}

void GroupHandler::Call(ChannelBase* target, const std::vector<ChannelBase*>& mirrors,
                        const google::protobuf::MethodDescriptor* method,
                        google::protobuf::RpcController* controller_base,
                        const google::protobuf::Message* request,
                        google::protobuf::Message* response, google::protobuf::Closure* done) {
    Controller* controller = static_cast<Controller*>(controller_base);
    if (_channel_options != nullptr) {
        Channel::ApplySimpleOptions(*_channel_options, controller);
    }
    if (_dynamic_channel) {
        controller->set_dynamic_channel_callback(
            new DynamicChannelCallback(controller, _dynamic_channel));
    }
    Channel::CallMethodAndMirror(method, controller, request, response, done, target, mirrors);
}

void GroupHandler::CallMethod(const google::protobuf::MethodDescriptor* method,
                              google::protobuf::RpcController* controller,
                              const google::protobuf::Message* request,
                              google::protobuf::Message* response,
                              google::protobuf::Closure* done) {
    const std::vector<ChannelBase*> mirrors = _mirror_channels;
    Call(_g->channel.get(), mirrors, method, controller, request, response, done);
}

void GroupHandler::CallMethod(int part_index, const google::protobuf::MethodDescriptor* method,
                              google::protobuf::RpcController* controller,
                              const google::protobuf::Message* request,
                              google::protobuf::Message* response,
                              google::protobuf::Closure* done) {
    if (part_index < 0 || part_index >= PartitionCount()) {
        static_cast<Controller*>(controller)->FailWithInPlaceError(EREQUEST,
                                                                   "PartIndex is invalid", done);
        return;
    }
    std::vector<ChannelBase*> mirrors;
    for (ChannelBase* mirror : _mirror_channels) {
        PartitionChannel* partitioned = dynamic_cast<PartitionChannel*>(mirror);
        if (partitioned == nullptr) {
            LOG(WARNING) << "Mirror channel is not partition channel";
            continue;
        }
        if (part_index < partitioned->partition_count()) {
            mirrors.push_back(partitioned->partition(part_index));
        }
    }
    Call(_g->channel->partition(part_index), mirrors, method, controller, request, response,
         done);
}

// ---------------------------------------------------------------------------- fetch context

void AdaptivePartitionChannelFetchContext::InitFetch(
    const AdaptivePartitionChannelFetchOptions* options) {
    Init();
    _fetch_options = options;
}

const std::string* AdaptivePartitionChannelFetchContext::GetHeader(const std::string& key) {
    if (_fetch_options == nullptr) {
        return nullptr;
    }
    for (const StringMap* map : {_fetch_options->headers, _fetch_options->constraints}) {
        if (map != nullptr) {
            auto it = map->find(key);
            if (it != map->end()) {
                return &it->second;
            }
        }
    }
    return nullptr;
}

std::string AdaptivePartitionChannelFetchContext::DebugInfo() {
    std::string info;
    if (_fetch_options == nullptr) {
        return info;
    }
    const struct {
        const char* name;
        const StringMap* map;
    } parts[] = {{"header{", _fetch_options->headers},
                 {"constraints{", _fetch_options->constraints}};
    for (const auto& part : parts) {
        if (part.map == nullptr) {
            continue;
        }
        info.append(part.name);
        for (const auto& entry : *part.map) {
            info.append(entry.first).append(":").append(entry.second).append(",");
        }
        info.append("}");
    }
    return info;
}

void AdaptivePartitionChannelFetchContext::Release() {
    _fetch_options = nullptr;
    base::return_object(this);
}

}  // namespace rpc
}  // namespace zelno
