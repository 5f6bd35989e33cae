// Test support for load-balancing policies: sockets that never connect, a policy made from the
// registry, and one pick reported as the chosen socket's port.

#pragma once

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/endpoint.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/load_balancer.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {
namespace lbtest {

// Sockets to 127.0.0.1:<port> that never connect; failed (and so recycled) at the end.
class Sockets {
public:
    ~Sockets() {
        for (SocketId id : _ids) {
            Socket::SetFailed(id);
        }
    }
    SocketId Make(int port) {
        SocketOptions options;
        base::str2endpoint("127.0.0.1", port, &options.remote_side);
        SocketId id = INVALID_SOCKET_ID;
        EXPECT_EQ(0, Socket::Create(options, &id));
        _ids.push_back(id);
        return id;
    }

private:
    std::vector<SocketId> _ids;
};

// The policy's pick as the port of the chosen socket; -error when it fails.
inline int Pick(LoadBalancer* lb, ExcludedServers* excluded = nullptr, bool has_code = false,
         uint64_t code = 0) {
    SocketUniquePtr ptr;
    LoadBalancer::SelectIn in;
    in.excluded = excluded;
    in.has_request_code = has_code;
    in.request_code = code;
    LoadBalancer::SelectOut out(&ptr);
    const int rc = lb->SelectServer(in, &out);
    return rc != 0 ? -rc : ptr->remote_side().port;
}

inline std::unique_ptr<LoadBalancer, void (*)(LoadBalancer*)> NewPolicy(const char* name) {
    GlobalInitializeOrDie();
    const LoadBalancer* prototype = LoadBalancerExtension()->Find(name);
    EXPECT_NE(nullptr, prototype) << name;
    return {prototype != nullptr ? prototype->New() : nullptr,
            [](LoadBalancer* lb) {
                if (lb != nullptr) {
                    lb->Destroy();
                }
            }};
}

}  // namespace lbtest
}  // namespace rpc
}  // namespace zelno
