// zelno::rpc::policy::DynPartLoadBalancer ("_dynpart"): the policy of a selective channel whose
// sub channels are weighted, as the dynamic partition channel's partitioning schemes are. Its
// servers are the fake sockets of the sub channels; every selection reads the current Weight() of
// the sub channel behind each usable socket and picks one at random in proportion to those
// weights, so a scheme that gains or loses servers shifts the traffic at once.
//
// A selection keeps at most eight candidates (on the stack): with more usable sub channels it
// chooses among the first eight in list order. It never asks for feedback.
//
// Thread safety: as LoadBalancer says.

#pragma once

#include <stddef.h>

#include <vector>

#include "zelno-rpc/policy/server_list.h"

namespace zelno {
namespace rpc {
namespace policy {

class DynPartLoadBalancer : public ListLoadBalancer<ServerList> {
public:
    DynPartLoadBalancer() : ListLoadBalancer("DynPart") {}

    // As the list's batches; a count that differs from the number given is logged at ERROR
    // ("Fail to AddServersInBatch, expected <n> actually <m>").
    size_t AddServersInBatch(const std::vector<ServerId>& servers) override;
    size_t RemoveServersInBatch(const std::vector<ServerId>& servers) override;
    // 0 with a reference to the chosen sub channel's socket; ENOMEM, ENODATA (no server) or
    // EHOSTDOWN (nothing usable, or every usable weight 0). One server is chosen whatever its
    // weight; with several, the servers the call already tried are left out unless that leaves
    // none.
    int SelectServer(const SelectIn& in, SelectOut* out) override;
    LoadBalancer* New() const override;
    // "dynpart"; verbose: "DynPart{n=<count>: <socket id>[(tag=<tag>)] ...}".
    void Describe(std::ostream& os, const DescribeOptions& options) override;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
