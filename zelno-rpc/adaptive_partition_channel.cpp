#include "zelno-rpc/adaptive_partition_channel.h"

#include <string.h>

#include "base/logging.h"
#include "zelno-rpc/builtin/channels_service.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/adaptive_partition_channel_impl.h"
#include "zelno-rpc/shared_object_cache.h"

namespace zelno {
namespace rpc {

AdaptivePartitionChannelOptions::AdaptivePartitionChannelOptions()
    : tag_splitter(CommaTagSplitter::Instance()),
      group_keys({"shard_count"}),
      partition_key("shard"),
      partition_count_key("shard_count") {}

void AdaptivePartitionChannelOptions::Describe(std::ostream& os,
                                               const DescribeOptions& options) const {
    os << "{AdaptivePartitionChannelOptions base=";
    PartitionChannelOptions::Describe(os, options);
    os << " tag_splitter=";
    DescribePtr(os, tag_splitter.get());
    os << " group_keys=[";
    bool is_first = true;
    for (const std::string& key : group_keys) {
        if (!is_first) {
            os << ' ';
        }
        is_first = false;
        os << key;
    }
    os << "] partition_key=" << partition_key << " partition_count_key=" << partition_count_key
       << '}';
}

AdaptivePartitionChannel::AdaptivePartitionChannel() : _exposed(false) {}

AdaptivePartitionChannel::~AdaptivePartitionChannel() {
    if (_exposed) {
        HideChannel(this);
    }
}

int AdaptivePartitionChannel::Init(const char* naming_service_url,
                                   const char* load_balancer_name,
                                   const AdaptivePartitionChannelOptions* options) {
    if (_impl != nullptr) {
        LOG(ERROR) << "AdaptivePartitionChannel has been initialized";
        return -1;
    }
    if (naming_service_url == nullptr || load_balancer_name == nullptr) {
        LOG(ERROR) << "AdaptivePartitionChannel needs a naming service url and a load balancer";
        return -1;
    }
    if (options != nullptr) {
        _options = *options;
    }
    _options.lb_name = load_balancer_name;
    _options.ProcessChannelId(naming_service_url);
    std::string key;
    if (_options.shared_object_cache != nullptr) {
        key = SharedObjectCache::CreateSharedObjectKey(naming_service_url, _options, true);
        SharedObjectPtr shared = _options.shared_object_cache->Get(key);
        AdaptivePartitionChannelImpl* impl =
            dynamic_cast<AdaptivePartitionChannelImpl*>(shared.get());
        if (impl != nullptr) {
            _impl.reset(impl);
            return 0;
        }
    }
    _impl.reset(new AdaptivePartitionChannelImpl);
    if (_impl->Init(naming_service_url, load_balancer_name, &_options) != 0) {
        return -1;
    }
    if (_options.shared_object_cache != nullptr) {
        _options.shared_object_cache->Set(key, SharedObjectPtr(_impl.get()));
    }
    if (strncmp(naming_service_url, "zns://", 6) == 0) {
        ExposeChannel(_options.channel_id, this);
        _exposed = true;
    }
    return 0;
}

void AdaptivePartitionChannel::CallMethod(const google::protobuf::MethodDescriptor* method,
                                          google::protobuf::RpcController* controller,
                                          const google::protobuf::Message* request,
                                          google::protobuf::Message* response,
                                          google::protobuf::Closure* done) {
    const char* failure = nullptr;
    DestroyingPtr<AdaptivePartitionHandler> handle;
    if (_impl == nullptr) {
        failure = "AdaptivePartitionChannel has not been initialized";
    } else {
        handle = Fetch(nullptr);
        if (handle == nullptr) {
            failure = "Fail to fetch group from AdaptivePartitionChannel";
        }
    }
    if (failure != nullptr) {
        controller->SetFailed(failure);
        if (done != nullptr) {
            done->Run();
        }
        return;
    }
    handle->CallMethod(method, controller, request, response, done);
}

DestroyingPtr<AdaptivePartitionHandler> AdaptivePartitionChannel::Fetch(
    const AdaptivePartitionChannelFetchOptions* options) {
    if (_impl == nullptr) {
        return nullptr;
    }
    DestroyingPtr<AdaptivePartitionHandler> handle = _impl->Fetch(options);
    if (handle != nullptr && handle->channel_options() == nullptr) {
        handle->set_channel_options(&_options);
    }
    return handle;
}

int AdaptivePartitionChannel::CheckHealth() {
    return _impl != nullptr ? _impl->CheckHealth() : -1;
}

zelno::rpc::MeshState AdaptivePartitionChannel::MeshState() {
    if (_options.mesh_state != MESH_STATE_OFF) {
        return _options.mesh_state;
    }
    return _impl != nullptr ? _impl->MeshState() : MESH_STATE_OFF;
}

void AdaptivePartitionChannel::Describe(std::ostream& os, const DescribeOptions& options) const {
    os << "{AdaptivePartitionChannel";
    if (_impl == nullptr) {
        os << "Not_initialized";
    } else if (_options.shared_object_cache != nullptr) {
        os << " apc_impl_ptr=";
        DescribePtr(os, _impl.get());
    } else {
        os << " apc_impl=";
        _impl->Describe(os, options);
    }
    if (options.verbose) {
        os << " apc_options=";
        _options.Describe(os, options);
    }
    os << '}';
}

}  // namespace rpc
}  // namespace zelno
