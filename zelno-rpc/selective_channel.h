// zelno::rpc::SelectiveChannel: a channel whose "servers" are other channels. Every call goes
// through exactly one sub channel, chosen by the load-balancing policy named at Init; a failed try
// is retried on another sub channel under the call's retry rules, a backup try may run beside the
// first, and a sub channel whose call ends with ENODATA or EHOSTDOWN is taken out of the selection
// and health-checked (its CheckHealth() every `channel_check_interval` seconds) until it recovers.
//
// Each sub channel is wrapped in a fake socket without descriptor or peer: its id is what the
// policy, the call's tried set and the feedback path see, and the socket layer's failure and
// health-check machinery serves sub channels unchanged. A dynamic partition channel is a
// selective channel under "_dynpart", which weighs its sub channels by Weight().
//
//   zelno::rpc::SelectiveChannel schan;
//   if (schan.Init("rr", &options) != 0) { ... }       // options->max_retry etc. govern the call
//   schan.AddChannel(new_sub_channel, &handle);          // schan owns it from now on
//   stub(&schan).Echo(&cntl, &request, &response, done);
//
// Ownership: a sub channel accepted by AddChannel belongs to the selective channel and is deleted
// once its fake socket is recycled (after RemoveAndDestroyChannel, or when the selective channel
// and every call through it are gone); a refused one stays with the caller. Init once, then
// AddChannel/RemoveAndDestroyChannel and calls may run on any threads at once.
//
// A sub channel must end its calls outside its CallMethod (every channel of the framework does):
// the end of a sub-call takes the lock of the main call, which the thread inside CallMethod holds.

#pragma once

#include <ostream>

#include "zelno-rpc/channel.h"
#include "zelno-rpc/channel_base.h"
#include "zelno-rpc/socket_id.h"

namespace zelno {
namespace rpc {

class Controller;
class RPCSender;
class SocketUser;

class SelectiveChannel : public ChannelBase {
public:
    // The id of a sub channel's fake socket.
    typedef SocketId ChannelHandle;

    SelectiveChannel();
    ~SelectiveChannel() override;

    // The policy `lb_name` (registered name, without regard to case) at its defaults; the
    // time-out, max_retry, backup_request_ms and retry_policy of `options` (may be null: the
    // defaults) govern every call. 0, or -1 (logged: "Already initialized", "Fail to init lb").
    int Init(const char* lb_name, const ChannelOptions* options);

    // Takes `sub_channel` into the selection and writes its handle to *handle (may be null).
    // 0, or -1 (logged) with the sub channel left to the caller: not initialised, null, added
    // before ("Duplicated sub_channel="), refused by the policy, or without a weight (Weight()
    // negative) under a policy that weighs sub channels ("_dynpart").
    int AddChannel(ChannelBase* sub_channel, ChannelHandle* handle);
    // Takes the sub channel out of the selection; it is deleted once no call uses it. An unknown
    // handle does nothing.
    void RemoveAndDestroyChannel(ChannelHandle handle);

    // Without done: returns when the call has ended. Before Init the call ends with EINVAL.
    void CallMethod(const google::protobuf::MethodDescriptor* method,
                    google::protobuf::RpcController* controller,
                    const google::protobuf::Message* request,
                    google::protobuf::Message* response, google::protobuf::Closure* done) override;

    // -1: a selective channel cannot be weighed as a sub channel.
    int Weight() override;
    // 0 when a sub channel whose socket is not failed answers its own CheckHealth() with 0; -1
    // otherwise and before Init.
    int CheckHealth() override;
    // "{SelectiveChannel lb=<balancer>}" ("uninitialized" before Init); the balancer writes its
    // number of sub channels, or "{ChannelBalancer chans=[...]}" when verbose.
    void Describe(std::ostream& os, const DescribeOptions& options) const override;

    bool initialized() const;

private:
    // Carries the call machinery: its load balancer is the balancer of sub channels and its
    // protocol serialises nothing (each sub channel does that with its own).
    Channel _chan;
};

namespace schan {

// The Weight() of the sub channel behind a fake socket's user; 0 for a socket that is not a
// sub channel's. For the "_dynpart" policy.
int GetSubChannelWeight(SocketUser* user);

}  // namespace schan

// For Controller::sub(): the controller of the selective call's sub-call that answered (index 0
// only): the first returned sub-call that succeeded, else the last returned one; null when
// `sender` is not a selective call's or no sub-call has returned.
const Controller* GetSubControllerOfSelectiveChannel(const RPCSender* sender, int index);

}  // namespace rpc
}  // namespace zelno
