// ChannelBase: what every channel of the framework offers besides protobuf's CallMethod: a weight
// for composite channels and a health test. MeshChannelBase adds the channel's service-mesh state.
// Implementations are thread-safe once initialised.

#pragma once

#include <google/protobuf/service.h>

#include "proto/zelno/rpc/options.pb.h"
#include "zelno-rpc/describable.h"

namespace zelno {
namespace rpc {

class ChannelBase : public google::protobuf::RpcChannel, public Describable {
public:
    ~ChannelBase() override {}
    // Relative weight of this channel inside a composite channel. Negative for a channel that
    // cannot be weighed (selective and dynamic partition channels): composite channels that weigh
    // their sub channels refuse it.
    virtual int Weight() = 0;
    // 0 when a call could be sent now, otherwise non-zero.
    virtual int CheckHealth() = 0;
};

class MeshChannelBase : public ChannelBase {
public:
    virtual zelno::rpc::MeshState MeshState() = 0;
};

}  // namespace rpc
}  // namespace zelno
