// zelno::rpc::ExcludedServers: the servers a call has already used, so that the load balancer
// sends the next try (retry or backup request) elsewhere. Holds the most recent `capacity`
// servers; a call's list is owned by its controller and freed by the controller's clean-up.
//
// Add and IsExcluded may run at once on different threads (the thread ending a try, a load
// balancer choosing the next server); both take the list's mutex.

#pragma once

#include <stddef.h>

#include "base/containers/bounded_queue.h"
#include "base/synchronization/lock.h"
#include "zelno-rpc/broken_servers.h"
#include "zelno-rpc/socket_id.h"

namespace zelno {
namespace rpc {

// The largest capacity of one call's list.
const int RETRY_AVOIDANCE = 8;

class ExcludedServers {
public:
    // A new empty list holding up to `capacity` servers (callers pass min(max_retry,
    // RETRY_AVOIDANCE), at least 1). The caller owns it; free it with Destroy. Null when memory
    // runs out.
    static ExcludedServers* Create(int capacity);
    static void Destroy(ExcludedServers* servers);

    // Remembers `id` as the newest entry, dropping the oldest when the list is full; nothing
    // happens when `id` already is the newest entry (a server that failed twice in a row is kept
    // once).
    virtual void Add(SocketId id);
    // True when `id` is in the attached broken-servers set (asked first) or among the remembered
    // servers.
    virtual bool IsExcluded(SocketId id) const;
    // The load balancers' test: false for a null list, else the member above.
    static bool IsExcluded(const ExcludedServers* servers, SocketId id) {
        return servers != nullptr && servers->IsExcluded(id);
    }
    // Forgets every remembered server (the broken-servers set stays), under the list's mutex.
    void Clear();

    // Attaches the broken-servers set of a passive health checker, replacing any earlier one; null
    // detaches.
    void set_broken_servers(const BrokenServersPtr& broken_servers);

    size_t size() const;
    size_t capacity() const { return _l.capacity(); }

    virtual ~ExcludedServers();

protected:
    explicit ExcludedServers(int capacity);

private:
    mutable base::Mutex _mutex;
    // Oldest first; mutable because reading walks it by index.
    mutable base::BoundedQueue<SocketId> _l;
    BrokenServersPtr _broken_servers;

    ExcludedServers(const ExcludedServers&) = delete;
    ExcludedServers& operator=(const ExcludedServers&) = delete;
};

}  // namespace rpc
}  // namespace zelno
