#include "zelno-rpc/load_balancer.h"

#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {

ssize_t LoadBalancer::UpdateServersInBatch(const std::vector<ServerId>& removed,
                                           const std::vector<ServerId>& added) {
    const size_t removed_count = removed.empty() ? 0 : RemoveServersInBatch(removed);
    const size_t added_count = added.empty() ? 0 : AddServersInBatch(added);
    return static_cast<ssize_t>(added_count) - static_cast<ssize_t>(removed_count);
}

bool IsServerUsable(SocketId id, SocketUniquePtr* ptr) {
    return Socket::Address(id, ptr) == 0 && !(*ptr)->IsLogOff();
}

}  // namespace rpc
}  // namespace zelno
