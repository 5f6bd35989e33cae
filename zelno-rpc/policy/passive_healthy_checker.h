// zelno::rpc::policy::PassiveHealthyChecker: watches the outcome of every call of a load-balanced
// channel and ejects a server that keeps failing in ways that point at the server or the network
// (refused or unreachable connections, time-outs, HTTP 5xx). An ejected server is left out of
// normal selection for an ejection time that grows with each consecutive ejection (1, 2, 3, ...
// times the base); then it waits for a probe, and the first successful call to it restores it.
// At most max_ejection_percent of the servers are ejected at once, and when too few healthy ones
// remain the ejections are ignored for normal selection (healthy panic).
//
// Created by SharedLoadBalancer from a channel's healthy_check_config, and shared with it.
// Every operation is thread-safe: OnRpcBegin and SelectServer run on calling threads, Feedback on
// completing ones, UpdateServersInBatch on the naming thread, restore timers on the timer thread.

#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "zelno-rpc/broken_servers.h"
#include "zelno-rpc/load_balancer.h"

namespace mesh {
class PassiveHealthyCheckConfig;
}  // namespace mesh

namespace zelno {
namespace rpc {

class SharedLoadBalancer;

namespace policy {

class PassiveHealthyChecker : public HealthyChecker {
public:
    // One server's failure counts and ejection state.
    class Recorder;
    typedef std::shared_ptr<Recorder> RecorderPtr;

    // `lb` is the owner (not used by the checker's logic); `config` may be null for the defaults.
    PassiveHealthyChecker(SharedLoadBalancer* lb, const mesh::PassiveHealthyCheckConfig* config);
    ~PassiveHealthyChecker() override;

    // Attaches the ejected set to the call's exclusion list (which must exist), or detaches it
    // in healthy panic.
    void OnRpcBegin(LoadBalancer::SelectIn& in) override;
    // A probe: takes one server waiting for a probe; EHOSTDOWN when none waits or it is gone.
    int SelectServer(LoadBalancer::SelectIn& in, LoadBalancer::SelectOut* out) override;
    void Feedback(const LoadBalancer::CallInfo& info) override;
    // Follows the owner's list; a socket held under several tags counts once, as the policies
    // count it.
    void UpdateServersInBatch(const std::vector<ServerId>& removed,
                              const std::vector<ServerId>& added) override;
    ProbeType CheckIfTriggerProbe() override;

    bool GetDetectWithMirrorRequest() const { return _detect_with_mirror_request; }
    bool IsBroken(SocketId id) const;
    // True when `id` was not ejected before.
    bool Broken(SocketId id);
    void UnBroken(SocketId id);
    // The restore timer's work: the server now waits for a probe. False when it is not ejected
    // or already waits.
    bool TimeoutUnBrokenServer(SocketId id);

    int servers_size() const { return _servers_size.load(std::memory_order_relaxed); }
    int broken_servers_size() const { return _broken_servers_size.load(std::memory_order_relaxed); }
    // The server's recorder, or null.
    RecorderPtr GetHealthyCheckRecorder(SocketId id);
    // The length of the server's current ejection in ms; 0 when it is not ejected or unknown.
    int64_t EjectionTimeMs(SocketId id);

private:
    friend class Recorder;

    RecorderPtr GetOrCreateHealthyCheckRecorder(SocketId id);
    // The number of sockets that gained their first / lost their last reference.
    int OnAddedServers(const std::vector<ServerId>& servers);
    int OnRemovedServers(const std::vector<ServerId>& servers);

    SharedLoadBalancer* _lb;
    std::atomic<int> _servers_size;
    std::atomic<int> _broken_servers_size;
    uint32_t _base_ejection_time_ms;
    uint32_t _consecutive_gateway_failure;
    double _max_ejection_percent;
    double _healthy_panic_threshold;
    bool _detect_with_mirror_request;
    // Guards _recorders.
    std::mutex _mutex;
    struct Entry {
        RecorderPtr recorder;
        // ServerIds (tags) that refer to the socket.
        int nref = 0;
    };
    std::unordered_map<SocketId, Entry> _recorders;
    BrokenServersPtr _broken_servers;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
