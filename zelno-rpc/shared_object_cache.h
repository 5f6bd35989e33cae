// zelno::rpc::SharedObjectCache: a cache from a text key to a weak reference of a shared object
// (a SharedLoadBalancer, or an adaptive-partition channel's implementation). Channels initialised
// on a naming URL with a cache in their options share a live load balancer found under the key
// made from the URL and the options that matter, instead of starting a second one.
//
// The cache never keeps an object alive and never deletes one. Every operation holds the cache's
// mutex; it may be shared by any number of threads. The owner (the caller that put it into the
// channel options) keeps it alive as long as channels use it.

#pragma once

#include <ostream>
#include <string>
#include <unordered_map>

#include <boost/intrusive_ptr.hpp>

#include "base/synchronization/lock.h"
#include "zelno-rpc/advanced_shared_object.h"
#include "zelno-rpc/describable.h"

namespace zelno {
namespace rpc {

class ChannelOptions;

typedef boost::intrusive_ptr<AdvancedSharedObject> SharedObjectPtr;

class SharedObjectCache : public Describable {
public:
    SharedObjectCache() {}
    ~SharedObjectCache() override {}

    // "NS:<url>;LB:<lb_name>" followed by the parts of the options that change what a shared
    // balancer does (load-balancer, timeout-policy, health-check and fault configurations, the
    // naming filter's key, the plugin, the statistics prefix and tags), and with `is_apc` the
    // flow-drop ratio, use_rero and the mesh state.
    static std::string CreateSharedObjectKey(const std::string& ns_url,
                                             const ChannelOptions& options, bool is_apc);

    // A strong reference to the object under `key`; null when absent or gone.
    SharedObjectPtr Get(const std::string& key);
    // Stores a weak reference under `key` unless the key is present (also with a gone object).
    void Set(const std::string& key, const SharedObjectPtr& object);
    // Erases the entries whose objects are gone.
    void ClearUnused();
    void ClearAll();
    // The number of entries whose objects are alive.
    int CountValid() const;

    // "{SharedObjectCache shared_objects=[{SharedObject object_ptr=<p> lb=<description>} ...]}"
    // over the live entries.
    void Describe(std::ostream& os, const DescribeOptions& options) const override;

private:
    std::unordered_map<std::string, IntrusiveWeakPtr<AdvancedSharedObject>> _shared_object_map;
    mutable base::Mutex _mutex;

    SharedObjectCache(const SharedObjectCache&) = delete;
    SharedObjectCache& operator=(const SharedObjectCache&) = delete;
};

}  // namespace rpc
}  // namespace zelno
