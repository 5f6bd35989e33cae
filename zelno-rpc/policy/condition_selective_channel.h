// ConditionSelectiveChannel: a route channel that picks the sub channel of each call by an ordered
// list of routers, each a rule set on the request's headers and query parameters
// (RouteMatcher) with a main channel, an optional mirror channel and the share of matching calls
// copied to the mirror. The first matching router with a main channel answers; mirror-only routers
// matched on the way add their mirrors. The mesh's route configuration turns into this channel.
//
// Filled with AddRouter before it is shared; the router list never changes afterwards, so Route,
// RouteWithMirror, CheckHealth and Describe run on any thread at once without a lock. The channel
// owns its routers and their channels and destroys them with itself.

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zelno-rpc/policy/route_matcher.h"
#include "zelno-rpc/route_channel.h"

namespace mesh {
class RouteMatch;
}  // namespace mesh

namespace zelno {
namespace rpc {

class ConditionSelectiveChannel : public RouteChannel {
public:
    ConditionSelectiveChannel() {}
    // Contexts of `protocol` answer the rules (see RouteChannel).
    explicit ConditionSelectiveChannel(ProtocolType protocol) : RouteChannel(protocol) {}
    ~ConditionSelectiveChannel() override;

    // Appends a router. Takes `chan` and `mirror_chan` (either may be null) at once, also on
    // failure, when both are destroyed. `match` must not be null (an empty RouteMatch matches
    // every request). `mirror_fraction` is the share of matching calls copied to `mirror_chan`
    // (0 never, 1 always). 0, or -1 when a rule is refused (logged).
    int AddRouter(std::string name, const mesh::RouteMatch* match, ChannelBase* chan,
                  ChannelBase* mirror_chan, double mirror_fraction);

    ChannelBase* Route(RouteContext* context) override;
    ChannelBase* RouteWithMirror(RouteContext* context,
                                 std::vector<ChannelBase*>& mirrors) override;
    // The first non-zero CheckHealth of the routers' main channels, 0 when all are healthy,
    // EROUTE when no router has a main channel. Mirrors are not consulted.
    int CheckHealth() override;
    void Describe(std::ostream& os, const DescribeOptions& options) const override;

    struct Router {
        std::string name;
        std::unique_ptr<RouteMatcher> matcher;
        std::unique_ptr<ChannelBase> chan;
        std::unique_ptr<ChannelBase> mirror_chan;
        double mirror_fraction = 0;
    };

private:
    std::vector<std::unique_ptr<Router>> _routers;
};

}  // namespace rpc
}  // namespace zelno
