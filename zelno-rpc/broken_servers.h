// zelno::rpc::BrokenServers: the servers that a passive health checker has ejected, shared with
// the exclusion lists of the calls in flight so that their load balancers skip them. The checker
// creates one and fills it; every exclusion list it attaches to holds a counted reference, so the
// set outlives the checker while a call still uses it. Both sets are guarded by _mutex.

#pragma once

#include <unordered_set>

#include <boost/intrusive_ptr.hpp>

#include "base/synchronization/lock.h"
#include "zelno-rpc/shared_object.h"
#include "zelno-rpc/socket_id.h"

namespace zelno {
namespace rpc {

class BrokenServers : public SharedObject {
public:
    // Whether `id` is ejected now. Takes _mutex.
    bool IsBroken(SocketId id) const {
        _mutex.lock();
        const bool is_broken = _broken.count(id) != 0;
        _mutex.unlock();
        return is_broken;
    }

    mutable base::Mutex _mutex;
    // Servers ejected now.
    std::unordered_set<SocketId> _broken;
    // Ejected servers whose ejection time has passed and that wait for a probe; a subset of
    // _broken.
    std::unordered_set<SocketId> _detect;
};

typedef boost::intrusive_ptr<BrokenServers> BrokenServersPtr;

}  // namespace rpc
}  // namespace zelno
