// The read-mostly server list of the simple load-balancing policies ("rr", "random"): the servers
// in selection order and the index of each, changed through base::DoublyBufferedData so that
// selections never see a half-made change. Also the prime strides those policies walk with.
//
// Add, Remove and the batch forms change one copy and are what the double buffer applies to each
// copy in turn; they run under its modify lock only.

#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <ostream>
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
    static size_t BatchAdd(ServerList& bg, const std::vector<ServerId>& servers);
    static size_t BatchRemove(ServerList& bg, const std::vector<ServerId>& servers);
};

// Applies `remove` to `removed` and then `add` to `added` in one change of `db` (one flip, and no
// flip when nothing changed); returns added minus removed. `Servers` is the list type of the
// double buffer, `TLS` its per-thread record.
template <typename Servers, typename TLS, typename RemoveFn, typename AddFn>
ssize_t UpdateServersInOneChange(base::DoublyBufferedData<Servers, TLS>* db,
                                 const std::vector<ServerId>& removed,
                                 const std::vector<ServerId>& added, RemoveFn remove, AddFn add) {
    size_t removed_count = 0;
    size_t added_count = 0;
    db->Modify([&](Servers& bg) -> size_t {
        removed_count = removed.empty() ? 0 : remove(bg, removed);
        added_count = added.empty() ? 0 : add(bg, added);
        return removed_count + added_count;
    });
    return static_cast<ssize_t>(added_count) - static_cast<ssize_t>(removed_count);
}

// Every prime from 36809 to 41579, ascending: the strides of "rr" and "random".
const std::vector<uint32_t>& PrimeOffsets();
// A stride drawn from PrimeOffsets().
uint32_t RandomPrimeOffset();

// "{<Class> n=<count>[ servers=[...]]}" of a ServerList, or "<short name>" without verbose; the
// servers are listed from verbose level 5.
void DescribeServerList(std::ostream& os, const DescribeOptions& options, const char* short_name,
                        const char* class_name, const ServerList* servers);

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
