// RouteChannel: a channel that sends each call to one of several sub channels, chosen per request
// by its subclass (ConditionSelectiveChannel by header and query rules, WeightedSelectiveChannel
// by weight) on a RouteContext: the per-call view of the request that the protocol's route-context
// factory makes (see route_context.h).
//
// Route channels nest: when the chosen sub channel is itself a route channel, the same context
// routes again, and mirror channels collected on the way get copies of the call. The channel
// that answers is the last one chosen. A call on which no level chooses a channel fails with
// EROUTE "Route failed" and its done runs once.
//
// Subclasses fill their sub channels before the channel is shared; afterwards CallMethod, Route
// and RouteWithMirror run on any thread at once. The per-protocol factory table is filled on the
// first call of each protocol, lock-free and safe under concurrent first calls (one factory wins,
// the others are dropped).

#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "zelno-rpc/channel_base.h"
#include "zelno-rpc/route_context.h"

namespace zelno {
namespace rpc {

class RouteChannel : public ChannelBase {
public:
    // Calls route with a header-less context unless their controller names a protocol.
    RouteChannel();
    // Calls route with `protocol`'s context (a call whose controller carries another request
    // protocol gets that protocol's context).
    explicit RouteChannel(ProtocolType protocol);
    ~RouteChannel() override;

    void CallMethod(const google::protobuf::MethodDescriptor* method,
                    google::protobuf::RpcController* controller,
                    const google::protobuf::Message* request, google::protobuf::Message* response,
                    google::protobuf::Closure* done) override;

    // A route channel cannot be weighed: the failed check "Not implemented" is logged, 0 returned.
    int Weight() override;

    // The sub channel chosen for `context`, or null. Owned by this channel.
    virtual ChannelBase* Route(RouteContext* context) = 0;
    // As Route, and appends the mirror channels of the choice to `mirrors` (owned by this
    // channel). The default adds none.
    virtual ChannelBase* RouteWithMirror(RouteContext* context, std::vector<ChannelBase*>& mirrors);
    // Routes through nested route channels: the first chosen channel that is not a route channel,
    // or null; mirrors of every level are appended.
    ChannelBase* RouteRecursive(RouteContext* context, std::vector<ChannelBase*>& mirrors);

    // A new factory of `protocol`'s contexts (owned by the caller), or null when the protocol has
    // none (an unregistered protocol is also logged as a failed check).
    static RouteContextFactory* CreateRouteContextFactory(ProtocolType protocol);

protected:
    // This channel's factory for `protocol`, made on first use and kept; null when there is none.
    RouteContextFactory* GetRouteContextFactory(ProtocolType protocol);

private:
    // A context for one call: the protocol's, else a pooled header-less one (null only when
    // memory runs out).
    RouteContext* CreateContext(const google::protobuf::MethodDescriptor* method,
                                const Controller* controller,
                                const google::protobuf::Message* request);

    ProtocolType _protocol;
    RouteContextFactory* _factory;
    // Indexed by protocol number; a slot is written once with compare-and-swap. Marks a protocol
    // known to have no factory so that it is not asked again on every call.
    std::unique_ptr<std::atomic<RouteContextFactory*>[]> _factories;

    RouteChannel(const RouteChannel&) = delete;
    RouteChannel& operator=(const RouteChannel&) = delete;
};

}  // namespace rpc
}  // namespace zelno
