#include "raft/admin_access.h"

#include <arpa/inet.h>

#include "zelno-rpc/authenticator.h"
#include "zelno-rpc/controller.h"

namespace raft {

bool is_admin_call(const zelno::rpc::Controller* cntl) {
    if (cntl->auth_context() != nullptr) {
        return true;
    }
    const uint32_t ip = ntohl(cntl->remote_side().ip.s_addr);
    return (ip >> 24) == 127;
}

bool is_authenticated_operator(const zelno::rpc::Controller* cntl) {
    return cntl->auth_context() != nullptr && !cntl->auth_context()->is_service();
}

}  // namespace raft
