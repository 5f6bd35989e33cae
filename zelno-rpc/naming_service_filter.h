// zelno::rpc::NamingServiceFilter: the selection of servers one watcher of a naming-service
// thread sees. Owned by the watcher's owner; must stay valid while the watcher is registered.

#pragma once

#include <string>

#include "zelno-rpc/naming_service.h"

namespace zelno {
namespace rpc {

class NamingServiceFilter {
public:
    virtual ~NamingServiceFilter() {}
    // True when the owning watcher is to see `server`. Called under the thread's lock.
    virtual bool Accept(const ServerNode& server) const = 0;
    // A text identifying the selection, so that equal selections can share a balancer.
    virtual std::string Key() const { return std::string(); }
};

}  // namespace rpc
}  // namespace zelno
