// The read-mostly server list of the simple load-balancing policies ("rr", "random"): the servers
// in selection order and the index of each, changed through base::DoublyBufferedData so that
// selections never see a half-made change. Also the prime strides those policies walk with.
//
// Add, Remove and the batch forms change one copy and are what the double buffer applies to each
// copy in turn; they run under its modify lock only. ListLoadBalancer carries these operations for
// every policy that keeps such a list (also the weighted ones, with records of their own).

#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/containers/doubly_buffered_data.h"
#include "zelno-rpc/load_balancer.h"

namespace zelno {
namespace rpc {
namespace policy {

struct ServerList {
    // The servers in selection order.
    std::vector<ServerId> server_list;
    // The index of each server in server_list.
    std::map<ServerId, size_t> server_map;

    // True when `server` was not there. The list reserves 128 entries on its first addition.
    static bool Add(ServerList& bg, const ServerId& server);
    // True when it was there; the last server moves into its place.
    static bool Remove(ServerList& bg, const ServerId& server);
    // One server in a verbose description.
    static void PrintServer(std::ostream& os, const ServerId& server);
};

// The list operations of a policy whose servers are a `Servers` record (with static Add, Remove
// and PrintServer, and a server_list) in a double buffer with per-thread `TLS`: each change is
// applied to both copies, batches and updates count what changed, and an update is one flip.
template <typename Servers, typename TLS = base::Void>
class ListLoadBalancer : public LoadBalancer {
public:
    ListLoadBalancer() {}
    explicit ListLoadBalancer(const std::string& name) : LoadBalancer(name) {}

    bool AddServer(const ServerId& server) override {
        return _db_servers.Modify(Servers::Add, server) != 0;
    }
    bool RemoveServer(const ServerId& server) override {
        return _db_servers.Modify(Servers::Remove, server) != 0;
    }
    size_t AddServersInBatch(const std::vector<ServerId>& servers) override {
        return _db_servers.Modify(BatchAdd, servers);
    }
    size_t RemoveServersInBatch(const std::vector<ServerId>& servers) override {
        return _db_servers.Modify(BatchRemove, servers);
    }
    // Removals, then additions, in one change (no flip when nothing changed).
    ssize_t UpdateServersInBatch(const std::vector<ServerId>& removed,
                                 const std::vector<ServerId>& added) override {
        size_t removed_count = 0;
        size_t added_count = 0;
        _db_servers.Modify([&](Servers& bg) -> size_t {
            removed_count = removed.empty() ? 0 : BatchRemove(bg, removed);
            added_count = added.empty() ? 0 : BatchAdd(bg, added);
            return removed_count + added_count;
        });
        return static_cast<ssize_t>(added_count) - static_cast<ssize_t>(removed_count);
    }
    void Destroy() override { delete this; }

    static size_t BatchAdd(Servers& bg, const std::vector<ServerId>& servers) {
        size_t count = 0;
        for (const ServerId& server : servers) {
            count += Servers::Add(bg, server);
        }
        return count;
    }
    static size_t BatchRemove(Servers& bg, const std::vector<ServerId>& servers) {
        size_t count = 0;
        for (const ServerId& server : servers) {
            count += Servers::Remove(bg, server);
        }
        return count;
    }

protected:
    // `short_name` without verbose; otherwise "{<class_name> n=<count>}", the servers listed
    // from verbose level 5 ("fail_to_read_db_servers" when the list cannot be read).
    void DescribeList(std::ostream& os, const DescribeOptions& options, const char* short_name,
                      const char* class_name) {
        if (!options.verbose) {
            os << short_name;
            return;
        }
        os << '{' << class_name << " n=";
        typename base::DoublyBufferedData<Servers, TLS>::ScopedPtr servers;
        if (_db_servers.Read(&servers) != 0) {
            os << "fail_to_read_db_servers";
        } else {
            os << servers->server_list.size();
            if (options.verbose_level > 4) {
                os << " servers=[";
                for (size_t i = 0; i < servers->server_list.size(); ++i) {
                    if (i != 0) {
                        os << ' ';
                    }
                    Servers::PrintServer(os, servers->server_list[i]);
                }
                os << ']';
            }
        }
        os << '}';
    }

    base::DoublyBufferedData<Servers, TLS> _db_servers;
};

// Every prime from 36809 to 41579, ascending: the strides of "rr" and "random".
const std::vector<uint32_t>& PrimeOffsets();
// A stride drawn from PrimeOffsets().
uint32_t RandomPrimeOffset();

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
