// WeightedSelectiveChannel: a route channel that sends each call to one of its sub channels at
// random, in proportion to their weights; the mesh builds one for a route over weighted clusters.
// The draw is the route context's random number, so nested route channels of one call see the
// same one.
//
// Filled with AddSubChannel before it is shared; afterwards Route, CheckHealth and Describe only
// read and run on any thread at once. Owns its sub channels.

#pragma once

#include <memory>
#include <vector>

#include "zelno-rpc/route_channel.h"

namespace zelno {
namespace rpc {

class WeightedSelectiveChannel : public RouteChannel {
public:
    WeightedSelectiveChannel() {}
    explicit WeightedSelectiveChannel(ProtocolType protocol) : RouteChannel(protocol) {}
    ~WeightedSelectiveChannel() override;

    // Takes `chan` and appends it with `weight`; 0, or -1 for a null channel (failed check) or a
    // weight that is not above 0 (ERROR "Invalid weight:"; the channel is deleted).
    int AddSubChannel(double weight, ChannelBase* chan);

    // The sub channel of the context's random number, or null when there is none.
    ChannelBase* Route(RouteContext* context) override;
    // 0 when every sub channel is healthy, else the first non-zero code; EROUTE when empty.
    int CheckHealth() override;
    void Describe(std::ostream& os, const DescribeOptions& options) const override;

    struct SubChannel {
        std::unique_ptr<ChannelBase> channel;
        // This sub channel's weight plus those of every sub channel added before it.
        double weight = 0;
    };

private:
    std::vector<SubChannel> _weight_tree;
    double _weight_sum = 0;
};

}  // namespace rpc
}  // namespace zelno
