#include "base/socket_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/errno.h"
#include "base/zthread_seam.h"

namespace base {
namespace {

// A descriptor closed when the test ends, pass or fail.
class ScopedFd {
public:
    explicit ScopedFd(int fd = -1) : _fd(fd) {}
    ~ScopedFd() {
        if (_fd >= 0) {
            close(_fd);
        }
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

// A fresh directory for socket files, removed with its contents at the end.
class SocketHelpersTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/socket-helpers-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        _dir = pattern;
    }
    void TearDown() override {
        if (!_dir.empty()) {
            system(("rm -rf '" + _dir + "'").c_str());
        }
    }

    std::string UnixText(const char* name) const { return "unix:" + _dir + "/" + name; }

    static EndPoint Parse(const std::string& text) {
        EndPoint point;
        EXPECT_EQ(0, str2endpoint(text.c_str(), &point)) << text;
        return point;
    }

    // Accepts one connection on listener, echoes what arrives until the peer closes.
    static std::thread EchoOnce(int listener) {
        return std::thread([listener] {
            pollfd waiter = {listener, POLLIN, 0};
            if (poll(&waiter, 1, 10000) != 1) {
                return;
            }
            ScopedFd conn(accept(listener, nullptr, nullptr));
            char buffer[256];
            ssize_t n;
            while ((n = read(conn.get(), buffer, sizeof(buffer))) > 0) {
                if (write(conn.get(), buffer, n) != n) {
                    return;
                }
            }
        });
    }

    // Sends text over fd and expects it back.
    static void ExpectEcho(int fd, const std::string& text) {
        ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
        std::string got;
        char buffer[256];
        while (got.size() < text.size()) {
            pollfd waiter = {fd, POLLIN, 0};
            ASSERT_EQ(1, poll(&waiter, 1, 10000)) << "no echo within 10 s";
            const ssize_t n = read(fd, buffer, sizeof(buffer));
            ASSERT_GT(n, 0);
            got.append(buffer, n);
        }
        EXPECT_EQ(text, got);
    }

    std::string _dir;
};

TEST_F(SocketHelpersTest, TcpEchoOverLoopbackOnEphemeralPort) {
    ScopedFd listener(tcp_listen(Parse("127.0.0.1:0"), true));
    ASSERT_GE(listener.get(), 0) << berror(errno);
    EndPoint bound;
    ASSERT_EQ(0, get_local_side(listener.get(), &bound));
    EXPECT_GT(bound.port, 0);
    EXPECT_EQ(0, get_local_side(listener.get(), nullptr));

    std::thread server = EchoOnce(listener.get());
    int self_port = -1;
    ScopedFd client(tcp_connect(bound, &self_port));
    ASSERT_GE(client.get(), 0) << berror(errno);
    EndPoint local;
    EndPoint remote;
    ASSERT_EQ(0, get_local_side(client.get(), &local));
    ASSERT_EQ(0, get_remote_side(client.get(), &remote));
    EXPECT_EQ(local.port, self_port);
    EXPECT_EQ(bound, remote);
    EXPECT_EQ(0, make_no_delay(client.get()));
    int no_delay = 0;
    socklen_t size = sizeof(no_delay);
    getsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &no_delay, &size);
    EXPECT_EQ(1, no_delay);
    ExpectEcho(client.get(), "hello over tcp");
    shutdown(client.get(), SHUT_WR);
    server.join();
}

TEST_F(SocketHelpersTest, UnixEndpointConnectsToListener) {
    const EndPoint point = Parse(UnixText("echo.sock"));
    ScopedFd listener(tcp_listen(point, false));
    ASSERT_GE(listener.get(), 0) << berror(errno);
    EndPoint bound;
    ASSERT_EQ(0, get_local_side(listener.get(), &bound));
    EXPECT_EQ(point, bound);

    std::thread server = EchoOnce(listener.get());
    ScopedFd client(tcp_connect(point, nullptr));
    ASSERT_GE(client.get(), 0) << berror(errno);
    EndPoint remote;
    ASSERT_EQ(0, get_remote_side(client.get(), &remote));
    EXPECT_EQ(point, remote);
    // The client's own end is unnamed.
    EndPoint local;
    ASSERT_EQ(0, get_local_side(client.get(), &local));
    EXPECT_STREQ("unix:", endpoint2str(local).c_str());
    ExpectEcho(client.get(), "hello over a unix socket");
    shutdown(client.get(), SHUT_WR);
    server.join();
}

TEST_F(SocketHelpersTest, ExistingUnixPathNeedsReuse) {
    const EndPoint point = Parse(UnixText("taken.sock"));
    {
        ScopedFd first(tcp_listen(point, false, false, false));
        ASSERT_GE(first.get(), 0);
    }
    // The file outlives the socket.
    errno = 0;
    EXPECT_EQ(-1, tcp_listen(point, false, false, false));
    EXPECT_EQ(EADDRINUSE, errno);
    ScopedFd again(tcp_listen(point, false, false, true));
    EXPECT_GE(again.get(), 0) << berror(errno);
}

TEST_F(SocketHelpersTest, IPv6LoopbackWorks) {
    ScopedFd listener(tcp_listen(Parse("[::1]:0"), true));
    if (listener.get() < 0 && (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT)) {
        GTEST_SKIP() << "no IPv6 loopback here: " << berror(errno);
    }
    ASSERT_GE(listener.get(), 0) << berror(errno);
    EndPoint bound;
    ASSERT_EQ(0, get_local_side(listener.get(), &bound));
    EXPECT_EQ(AF_INET6, get_endpoint_type(bound));
    const std::string text = endpoint2str(bound).c_str();
    ASSERT_EQ(0u, text.find("[::1]:"));

    std::thread server = EchoOnce(listener.get());
    ScopedFd client(tcp_connect(Parse(text), nullptr));
    ASSERT_GE(client.get(), 0) << berror(errno);
    ExpectEcho(client.get(), "hello over ipv6");
    shutdown(client.get(), SHUT_WR);
    server.join();
}

TEST_F(SocketHelpersTest, RefusedConnectLeavesNoDescriptor) {
    // A port that was just free: bind, read it, close.
    EndPoint point;
    {
        ScopedFd probe(tcp_listen(Parse("127.0.0.1:0"), true));
        ASSERT_GE(probe.get(), 0);
        ASSERT_EQ(0, get_local_side(probe.get(), &point));
    }
    const int next_fd_before = dup(0);
    close(next_fd_before);
    errno = 0;
    EXPECT_EQ(-1, tcp_connect(point, nullptr));
    EXPECT_EQ(ECONNREFUSED, errno);
    const int next_fd_after = dup(0);
    close(next_fd_after);
    EXPECT_EQ(next_fd_before, next_fd_after);
}

TEST_F(SocketHelpersTest, ConnectGoesThroughTheThreadSeam) {
    static int calls = 0;
    static ZthreadServices services = *GetZthreadServices();
    services.connect = [](int fd, const sockaddr* address, socklen_t length) {
        ++calls;
        return ::connect(fd, address, length);
    };
    ScopedFd listener(tcp_listen(Parse("127.0.0.1:0"), true));
    ASSERT_GE(listener.get(), 0);
    EndPoint bound;
    ASSERT_EQ(0, get_local_side(listener.get(), &bound));
    SetZthreadServices(&services);
    ScopedFd client(tcp_connect(bound, nullptr));
    SetZthreadServices(nullptr);
    EXPECT_GE(client.get(), 0);
    EXPECT_EQ(1, calls);
}

TEST_F(SocketHelpersTest, DescriptorModes) {
    ScopedFd fd(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(fd.get(), 0);
    EXPECT_EQ(0, make_non_blocking(fd.get()));
    EXPECT_TRUE(fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(0, make_non_blocking(fd.get()));
    EXPECT_EQ(0, make_blocking(fd.get()));
    EXPECT_FALSE(fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(0, make_blocking(fd.get()));
    EXPECT_EQ(0, make_close_on_exec(fd.get()));
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd.get(), F_GETFD));

    EndPoint remote;
    EXPECT_EQ(-1, get_remote_side(fd.get(), &remote));
    EXPECT_EQ(ENOTCONN, errno);
    EXPECT_LT(make_non_blocking(-1), 0);
    EXPECT_LT(make_blocking(-1), 0);
}

TEST_F(SocketHelpersTest, UdpListenBindsWithoutListening) {
    ScopedFd fd(udp_listen(Parse("127.0.0.1:0"), true));
    ASSERT_GE(fd.get(), 0);
    int type = 0;
    socklen_t size = sizeof(type);
    getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &size);
    EXPECT_EQ(SOCK_DGRAM, type);
    EndPoint bound;
    ASSERT_EQ(0, get_local_side(fd.get(), &bound));
    EXPECT_GT(bound.port, 0);
}

}  // namespace
}  // namespace base
