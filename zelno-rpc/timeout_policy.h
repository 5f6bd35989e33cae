// TimeoutPolicy: what a channel's load balancer may do around every call of the channel: adjust
// the call's time-out and backup-request delay before it is issued, and learn from it after it has
// ended. The balancer that owns a policy calls it from the zthreads of many calls at once, so
// implementations are thread-safe.

#pragma once

namespace mesh {
class TimeoutPolicyConfig;
}  // namespace mesh

namespace zelno {
namespace rpc {

class Controller;

class TimeoutPolicy {
public:
    virtual ~TimeoutPolicy() {}
    // Applies a configuration (not owned, read during the call only).
    virtual void UpdateConfig(const mesh::TimeoutPolicyConfig* config) = 0;
    // Before the call is issued, after the channel's options are applied. False: the call must be
    // dropped.
    virtual bool OnRpcBegin(Controller* controller) = 0;
    // Once, when the whole call has ended.
    virtual void OnRpcEnd(Controller* controller) = 0;
};

}  // namespace rpc
}  // namespace zelno
