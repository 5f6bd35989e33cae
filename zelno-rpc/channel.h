// zelno::rpc::Channel: the client end of the RPC framework, through which generated stubs send
// every call.
//
// A channel is bound once by Init to one server (an endpoint, or a text naming one) and then
// shares the process-wide main connection of every channel with the same server, TLS settings and
// authenticator. After Init it is read-only: any number of threads may call CallMethod at once.
// A channel may be destroyed as soon as CallMethod has returned, also while asynchronous calls are
// in flight: each call's controller holds what the call needs.
//
//   zelno::rpc::Channel channel;
//   zelno::rpc::ChannelOptions options;        // zelno_std, single connection, 500 ms, 3 retries
//   if (channel.Init("127.0.0.1:8000", &options) != 0) { ... }
//   EchoService_Stub stub(&channel);
//   zelno::rpc::Controller cntl;
//   stub.Echo(&cntl, &request, &response, nullptr);   // synchronous: returns when the call ended
//   if (cntl.Failed()) { LOG(WARNING) << cntl.ErrorCode() << " " << cntl.ErrorText(); }

#pragma once

#include <ostream>
#include <string>

#include "base/endpoint.h"
#include "zelno-rpc/channel_base.h"
#include "zelno-rpc/channel_options.h"
#include "zelno-rpc/shared_load_balancer.h"
#include "zelno-rpc/socket_id.h"
#include "zthread/id.h"

namespace zelno {
namespace rpc {

class Controller;
class LoadBalancerWithNaming;
struct Protocol;

class Channel : public MeshChannelBase {
public:
    // The tag argument has no effect.
    explicit Channel(int = 0);
    // Drops this channel's hold on the shared connection; calls in flight go on.
    ~Channel() override;

    // Every Init returns 0, or -1 after one logged line; `options` may be null (defaults) and is
    // copied. Init is called once per channel; a failed channel is only destroyed.
    int Init(base::EndPoint server, const ChannelOptions* options);
    // An "ip:port" or "host:port" text, or whatever the protocol's own address parser reads.
    int Init(const char* server_addr_and_port, const ChannelOptions* options);
    int Init(const char* server_addr, int port, const ChannelOptions* options);
    // A naming URL ("list://", "file://", ...) whose servers the policy `lb_name` ("rr", "random",
    // "wrr", "wr", "c_murmurhash", "c_md5") spreads the calls over; with a null or empty lb_name
    // the single-server text form. With options->shared_object_cache set, channels with an equal
    // URL and options share one load balancer.
    int Init(const char* ns_url, const char* lb_name, const ChannelOptions* options);

    // Sends one call. `controller` must be a zelno::rpc::Controller that is fresh or Reset. With
    // `done` the call runs asynchronously and `done` runs exactly once when it ends (possibly
    // before CallMethod returns, possibly in another thread); without `done` CallMethod returns
    // when the call has ended. Every outcome is on the controller.
    void CallMethod(const google::protobuf::MethodDescriptor* method,
                    google::protobuf::RpcController* controller,
                    const google::protobuf::Message* request, google::protobuf::Message* response,
                    google::protobuf::Closure* done) override;

    // Sends a detached copy of a call being made on this channel, marked as a probe: no retry, no
    // backup, its answer is thrown away and a failure only logged.
    void CallMethodAndDetach(const google::protobuf::MethodDescriptor* method,
                             Controller* controller, const google::protobuf::Message* request,
                             google::protobuf::Message* response,
                             google::protobuf::Closure* done);
    // Sends the call through `channel` and a copy through every supported channel of `mirrors`
    // (answers of copies are thrown away). Without `done` returns when the main call has ended.
    static void CallMethodAndMirror(const google::protobuf::MethodDescriptor* method,
                                    Controller* controller,
                                    const google::protobuf::Message* request,
                                    google::protobuf::Message* response,
                                    google::protobuf::Closure* done, ChannelBase* channel,
                                    const std::vector<ChannelBase*>& mirrors);

    const ChannelOptions& options() const { return _options; }
    // The load balancer of a naming channel, null for a single-server channel; composite channels
    // feed their partitions' servers to it directly.
    SharedLoadBalancer* lb() const { return _lb.get(); }
    // The number of servers of a naming channel; 0 for a single-server channel.
    int Weight() override;
    // Single server: 0 while the shared connection's id addresses a live socket, else -1. Naming
    // channel: 0 when the load balancer can select a server now, else its error.
    int CheckHealth() override;
    zelno::rpc::MeshState MeshState() override;
    // "{Channel server_addr=<ip:port>}" or "{Channel lb=<balancer>}" ("lb_ptr=<address>" for a
    // shared balancer), with " options=..." when verbose.
    void Describe(std::ostream& os, const DescribeOptions& options) const override;

    // The time-out, retry and policy settings of one call from `options`, once per controller (a
    // setting the caller made on the controller wins). Also used by composite channels.
    static void ApplySimpleOptions(const ChannelOptions& options, Controller* controller);

private:
    // Installs its balancer of sub channels and its pass-through protocol in its inner channel.
    friend class SelectiveChannel;

    int InitChannelOptions(const char* ns_url, const ChannelOptions* options);
    int InitSingle(const base::EndPoint& server, const ChannelOptions* options);
    // The text forms of Init; a negative port means the text carries its own.
    int InitByText(const char* text, int port, const ChannelOptions* options);
    // Protocol, connection type, authenticator and protocol parameter of one call.
    void ApplyProtocolOptions(const ChannelOptions& options, Controller* controller) const;
    bool CheckIfTriggerProbe(Controller* controller) const;
    // Gives a traced call its client span (a child of the zthread's current span, if any).
    static void StartClientSpan(const google::protobuf::MethodDescriptor* method,
                                Controller* controller, int64_t begin_real_us);
    // Points the call at the naming channel's load balancer (or the mesh-lite replacement) and
    // applies the balancer's mesh settings and timeout policy; false when the call must end (the
    // reason is on the controller).
    bool ApplyLoadBalancer(Controller* controller) const;

    std::string _raw_server_address;
    base::EndPoint _server_address;
    SocketId _server_id;
    const Protocol* _protocol;
    // The load balancer of a naming channel; null for a single-server channel.
    SharedLoadBalancerPtr _lb;
    // _lb seen as a naming channel's balancer (null otherwise): its published dynamic channel
    // serves the calls while it is healthy.
    LoadBalancerWithNaming* _lb_with_naming;
    base::EndPoint _remote_side;
    ChannelOptions _options;
    int _preferred_index;

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
};

// The end of a call whose id could not be locked (rc from the lock; the controller was used and
// not reset, or the id was destroyed): records EINVAL unless a failure is recorded, logs a reused
// controller, runs done (may be null) once. The id is left alone. For every kind of channel.
void FailCallThatCannotLock(Controller* cntl, zthread_id_t cid, int rc,
                            google::protobuf::Closure* done);

// For 1..99, true with that percentage of probability (the C library's rand()); otherwise true
// only for 100.
bool FlowdropRandom(int percent);

// Mirror targets: a Channel is its own basic channel; anything else is refused (logged) with null.
Channel* VerifyMirrorChannel(ChannelBase* channel);

}  // namespace rpc
}  // namespace zelno
