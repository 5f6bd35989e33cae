// zelno::rpc::LoadBalancer: the interface of a load-balancing policy, which picks one server of a
// group for every call, and the records of one selection (SelectIn, SelectOut) and of one finished
// call (CallInfo).
//
// Policies are registered by name in LoadBalancerExtension() as prototypes ("rr", "wrr", "random",
// "wr", "c_murmurhash", "c_md5", ...); a user copies one with New() and owns the copy, which it
// gives back with Destroy(). Policies take no parameters in their name: settings come from the
// channel options (lb_config, lb_config_json) through LoadConfig.
//
// Thread safety: SelectServer and Feedback run on any number of threads at once, concurrently with
// the server-list operations, which come from one thread at a time. Policies keep their lists in
// base::DoublyBufferedData to allow that.

#pragma once

#include <sys/types.h>

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "zelno-rpc/describable.h"
#include "zelno-rpc/destroyable.h"
#include "zelno-rpc/excluded_servers.h"
#include "zelno-rpc/server_id.h"
#include "zelno-rpc/socket_id.h"

namespace mesh {
class LbConfig;
}  // namespace mesh

namespace zelno {
namespace rpc {

class Controller;

// A setting that no configuration gave.
const int NS_UNSET_MAGIC_NUM = -123456789;

// ServerIds are ordered by socket id, then by tag bytewise.
inline bool operator<(const ServerId& a, const ServerId& b) {
    return a.id != b.id ? a.id < b.id : a.tag < b.tag;
}

// The hash of a ServerId in hash sets: 101 * h + id, where h folds the tag's bytes (signed) as
// h = 131 * h + b.
struct ServerIdHasher {
    size_t operator()(const ServerId& server) const {
        size_t h = 0;
        for (const char c : server.tag) {
            h = h * 131 + static_cast<size_t>(static_cast<signed char>(c));
        }
        return h * 101 + static_cast<size_t>(server.id);
    }
};

class LoadBalancer : public NonConstDescribable, public Destroyable {
public:
    struct SelectIn {
        enum RequestType {
            NORMAL_REQUEST = 0,
            BACKUP_REQUEST = 1,
            PROBE_REQUEST = 2,
        };

        int64_t begin_time_us = 0;
        // The policy may let this selection change its internal weights; cleared on the shared
        // balancer's retry.
        bool changable_weights = true;
        bool has_request_code = false;
        uint64_t request_code = 0;
        // Servers this call already used, not to be selected again; may be null. Not owned.
        ExcludedServers* excluded = nullptr;
        RequestType request_type = NORMAL_REQUEST;
        // May be null.
        Controller* controller = nullptr;
    };

    struct SelectOut {
        explicit SelectOut(SocketUniquePtr* ptr2) : ptr(ptr2), need_feedback(false) {}
        // Receives a reference to the selected server's socket.
        SocketUniquePtr* ptr;
        // The caller must call Feedback with the call's result.
        bool need_feedback;
    };

    struct CallInfo {
        int64_t begin_time_us;
        SocketId server_id;
        // 0 on success.
        int error_code;
        const Controller* controller;
    };

    LoadBalancer() {}
    explicit LoadBalancer(const std::string& name) : _name(name) {}
    ~LoadBalancer() override {}

    // True when the server was added (it was not there).
    virtual bool AddServer(const ServerId& server) = 0;
    // True when it was removed (it was there).
    virtual bool RemoveServer(const ServerId& server) = 0;
    // The number actually added / removed.
    virtual size_t AddServersInBatch(const std::vector<ServerId>& servers) = 0;
    virtual size_t RemoveServersInBatch(const std::vector<ServerId>& servers) = 0;
    // 0 with a socket reference in *out->ptr, or an error number: ENOMEM (no reader state),
    // ENODATA (no server), EHOSTDOWN (no usable server), EINVAL (bad request code).
    virtual int SelectServer(const SelectIn& in, SelectOut* out) = 0;
    // The result of a call whose selection asked for feedback. The base does nothing.
    virtual void Feedback(const CallInfo& info) {}
    // Applies the policy part of a mesh load-balancer configuration; negative refuses it. The
    // base accepts anything.
    virtual int LoadConfig(const mesh::LbConfig* config) { return 0; }
    // A new empty instance of the same policy with this one's settings; null on failure.
    virtual LoadBalancer* New() const = 0;
    // Removals, then additions, each only when not empty; returns added minus removed.
    virtual ssize_t UpdateServersInBatch(const std::vector<ServerId>& removed,
                                         const std::vector<ServerId>& added);
    // Whether this call should be made a probe. The base answers false.
    virtual bool CheckIfTriggerProbe(const Controller* controller) { return false; }

    const std::string& Name() const { return _name; }

private:
    std::string _name;

    LoadBalancer(const LoadBalancer&) = delete;
    LoadBalancer& operator=(const LoadBalancer&) = delete;
};

// The availability test every policy applies to a candidate: 0 with a reference in *ptr when the
// socket is addressable and not logging off.
bool IsServerUsable(SocketId id, SocketUniquePtr* ptr);

// A passive health checker of a shared load balancer: sees every selection and finished call,
// may take over probe selections and eject failing servers. Implementations are thread-safe.
class HealthyChecker {
public:
    enum ProbeType {
        NONE = 0,
        MIRROR = 1,
        SELF = 2,
    };

    virtual ~HealthyChecker() {}
    virtual void OnRpcBegin(LoadBalancer::SelectIn& in) = 0;
    virtual int SelectServer(LoadBalancer::SelectIn& in, LoadBalancer::SelectOut* out) = 0;
    virtual void Feedback(const LoadBalancer::CallInfo& info) = 0;
    virtual void UpdateServersInBatch(const std::vector<ServerId>& removed,
                                      const std::vector<ServerId>& added) = 0;
    virtual ProbeType CheckIfTriggerProbe() = 0;
};

}  // namespace rpc
}  // namespace zelno
