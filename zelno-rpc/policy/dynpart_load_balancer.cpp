#include "zelno-rpc/policy/dynpart_load_balancer.h"

#include <errno.h>
#include <stdint.h>

#include <new>
#include <utility>

#include "base/fast_rand.h"
#include "base/logging.h"
#include "zelno-rpc/selective_channel.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {
namespace policy {

namespace {

// Candidates of one selection; the dynamic partition channel holds a handful of schemes at most.
const size_t kMaxCandidates = 8;

}  // namespace

size_t DynPartLoadBalancer::AddServersInBatch(const std::vector<ServerId>& servers) {
    const size_t added = ListLoadBalancer::AddServersInBatch(servers);
    LOG_IF(ERROR, added != servers.size())
        << "Fail to AddServersInBatch, expected " << servers.size() << " actually " << added;
    return added;
}

size_t DynPartLoadBalancer::RemoveServersInBatch(const std::vector<ServerId>& servers) {
    const size_t removed = ListLoadBalancer::RemoveServersInBatch(servers);
    LOG_IF(ERROR, removed != servers.size())
        << "Fail to RemoveServersInBatch, expected " << servers.size() << " actually " << removed;
    return removed;
}

int DynPartLoadBalancer::SelectServer(const SelectIn& in, SelectOut* out) {
    base::DoublyBufferedData<ServerList>::ScopedPtr servers;
    if (_db_servers.Read(&servers) != 0) {
        return ENOMEM;
    }
    const std::vector<ServerId>& list = servers->server_list;
    if (list.empty()) {
        return ENODATA;
    }
    if (list.size() == 1) {
        return Socket::Address(list[0].id, out->ptr) == 0 ? 0 : EHOSTDOWN;
    }
    SocketUniquePtr candidates[kMaxCandidates];
    // Running totals of the candidates' weights.
    uint64_t totals[kMaxCandidates];
    size_t count = 0;
    uint64_t total = 0;
    // The second pass ignores the tried set: a call whose tries used every sub channel is still
    // served.
    for (int pass = 0; pass < 2 && count == 0; ++pass) {
        for (const ServerId& server : list) {
            if (pass == 0 && ExcludedServers::IsExcluded(in.excluded, server.id)) {
                continue;
            }
            SocketUniquePtr socket;
            if (Socket::Address(server.id, &socket) != 0) {
                continue;
            }
            if (count == kMaxCandidates) {
                // More usable sub channels than candidates: the first eight share the calls.
                break;
            }
            const int weight = schan::GetSubChannelWeight(socket->user());
            // A negative weight (a channel that cannot be weighed) counts as none.
            total += weight > 0 ? static_cast<uint64_t>(weight) : 0;
            totals[count] = total;
            candidates[count] = std::move(socket);
            ++count;
        }
    }
    if (count == 0) {
        return EHOSTDOWN;
    }
    if (count == 1) {
        *out->ptr = std::move(candidates[0]);
        return 0;
    }
    if (total == 0) {
        return EHOSTDOWN;
    }
    const uint64_t draw = base::fast_rand_less_than(total);
    for (size_t i = 0; i < count; ++i) {
        if (totals[i] > draw) {
            *out->ptr = std::move(candidates[i]);
            return 0;
        }
    }
    return EHOSTDOWN;
}

LoadBalancer* DynPartLoadBalancer::New() const { return new (std::nothrow) DynPartLoadBalancer; }

void DynPartLoadBalancer::Describe(std::ostream& os, const DescribeOptions& options) {
    if (!options.verbose) {
        os << "dynpart";
        return;
    }
    os << "DynPart{";
    base::DoublyBufferedData<ServerList>::ScopedPtr servers;
    if (_db_servers.Read(&servers) != 0) {
        os << "fail to read _db_servers";
    } else {
        os << "n=" << servers->server_list.size() << ':';
        for (const ServerId& server : servers->server_list) {
            os << ' ' << server.id;
            if (!server.tag.empty()) {
                os << "(tag=" << server.tag << ')';
            }
        }
    }
    os << '}';
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
