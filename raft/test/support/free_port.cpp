#include "raft/test/support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/logging.h"

namespace raft {
namespace testing {

int pick_free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    CHECK_GE(fd, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    CHECK_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    socklen_t len = sizeof(addr);
    CHECK_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len));
    close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace testing
}  // namespace raft
