#include "zelno-rpc/details/load_balancer_with_naming.h"

#include <sstream>

#include "base/logging.h"
#include "proto/mesh/xds_lite.pb.h"
#include "zelno-rpc/channel_options.h"
#include "zelno-rpc/naming_service_plugin.h"
#include "zelno-rpc/periodic_naming_service.h"

namespace zelno {
namespace rpc {

LoadBalancerWithNaming::LoadBalancerWithNaming() {}

LoadBalancerWithNaming::~LoadBalancerWithNaming() {
    if (_nsthread_ptr != nullptr) {
        _nsthread_ptr->RemoveWatcher(this);
    }
}

int LoadBalancerWithNaming::Init(const char* ns_url,
                                 const GetNamingServiceThreadOptions* nst_options,
                                 const ChannelOptions* options) {
    _channel_options.reset(new ChannelOptions(*options));
    if (SharedLoadBalancer::Init(_channel_options.get()) != 0) {
        return -1;
    }
    InitDazaRododurod(ns_url, _channel_options.get());
    if (GetNamingServiceThread(&_nsthread_ptr, ns_url, nst_options) != 0) {
        LOG(ERROR) << "Fail to get NamingServiceThread for " << ns_url;
        return -1;
    }
    if (_nsthread_ptr->AddWatcher(this, options->ns_filter) != 0) {
        LOG(ERROR) << "Fail to add watcher into _server_list for " << ns_url;
        return -1;
    }
    if (_channel_options->ns_plugin != nullptr) {
        PeriodicNamingService* periodic =
            dynamic_cast<PeriodicNamingService*>(_nsthread_ptr->GetNamingService());
        if (periodic == nullptr) {
            LOG(WARNING) << "Naming service type does not support plugin:" << ns_url;
        } else {
            std::shared_ptr<NamingServicePlugin> plugin = periodic->GetOrNewPlugin(
                _channel_options->ns_plugin->name(), _nsthread_ptr->GetServiceName());
            if (plugin == nullptr) {
                return -1;
            }
            BindNamingServicePlugin(plugin, _channel_options.get());
        }
    }
    return 0;
}

int LoadBalancerWithNaming::Init(const char* ns_url, const char* lb_name,
                                 const NamingServiceFilter* filter,
                                 const GetNamingServiceThreadOptions* nst_options) {
    if (SharedLoadBalancer::Init(lb_name) != 0) {
        return -1;
    }
    if (GetNamingServiceThread(&_nsthread_ptr, ns_url, nst_options) != 0) {
        LOG(ERROR) << "Fail to get NamingServiceThread";
        return -1;
    }
    if (_nsthread_ptr->AddWatcher(this, filter) != 0) {
        LOG(ERROR) << "Fail to add watcher into _server_list";
        return -1;
    }
    return 0;
}

void LoadBalancerWithNaming::OnAddedServers(const std::vector<ServerId>& servers) {
    const size_t n = AddServersInBatch(servers);
    if (n != servers.size()) {
        LOG(ERROR) << "Fail to AddServersInBatch, expected " << servers.size() << " actually "
                   << n;
    }
}

void LoadBalancerWithNaming::OnRemovedServers(const std::vector<ServerId>& servers) {
    const size_t n = RemoveServersInBatch(servers);
    if (n != servers.size()) {
        LOG(ERROR) << "Fail to RemoveServersInBatch, expected " << servers.size() << " actually "
                   << n;
    }
}

void LoadBalancerWithNaming::OnUpdatedServers(const std::vector<ServerId>& removed,
                                              const std::vector<ServerId>& added) {
    const ssize_t n = UpdateServersInBatch(removed, added);
    const ssize_t expected =
        static_cast<ssize_t>(added.size()) - static_cast<ssize_t>(removed.size());
    if (n != expected) {
        DescribeOptions options;
        options.verbose = false;
        options.use_html = false;
        options.verbose_level = 5;
        options.show_class_type = true;
        std::ostringstream description;
        Describe(description, options);
        LOG(ERROR) << "Fail to UpdateServersInBatch, expected " << expected << " actually " << n
                   << " removed " << removed.size() << " added " << added.size()
                   << " ns_url=" << description.str();
    }
}

void LoadBalancerWithNaming::Describe(std::ostream& os, const DescribeOptions& options) {
    os << "{LoadBalancerWithNaming ns=";
    if (_nsthread_ptr != nullptr) {
        _nsthread_ptr->Describe(os, options);
    } else {
        os << "NULL";
    }
    os << " lb=";
    SharedLoadBalancer::Describe(os, options);
    os << '}';
}

}  // namespace rpc
}  // namespace zelno
