#include "zulib/zu_net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

int OpenDescriptorCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

int LocalPort(int fd) {
    sockaddr_in address;
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A listening socket on a port the kernel picks.
class Listener {
public:
    Listener() : fd_(zu_tcplisten(0, 16)), port_(LocalPort(fd_)) {}
    ~Listener() { close(fd_); }
    int fd() const { return fd_; }
    int port() const { return port_; }
    // The next client, waited for at most 5 s; -1 when none came.
    int Accept() {
        if (zu_sreadable_ms(fd_, 5000) <= 0) return -1;
        return zu_accept(fd_, nullptr, nullptr);
    }

private:
    int fd_;
    int port_;
};

// A socat process started with the given arguments; killed and reaped when the test ends.
class Socat {
public:
    static bool Available() { return access("/usr/bin/socat", X_OK) == 0; }

    explicit Socat(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        std::vector<std::string> all = {"/usr/bin/socat"};
        all.insert(all.end(), args.begin(), args.end());
        for (std::string& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Socat() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

class SocatPeerTest : public testing::Test {
protected:
    void SetUp() override {
        if (!Socat::Available()) GTEST_SKIP() << "socat is not installed (scripts/install-deps.sh)";
    }
    std::string Target() const { return "TCP:127.0.0.1:" + std::to_string(listener_.port()); }

    Listener listener_;
};

TEST_F(SocatPeerTest, PartialSendThenCloseIsAnError) {
    Socat peer({"-u", "SYSTEM:printf hello", Target()});
    const int fd = listener_.Accept();
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    errno = 0;
    EXPECT_EQ(-1, zu_sreado_ms_ex2(fd, buf, 10, 5000));
    EXPECT_EQ(ECONNRESET, errno);
    EXPECT_STREQ("hello", buf);  // what came is in the buffer
    close(fd);
}

TEST_F(SocatPeerTest, PeerCloseBeforeAnyByte) {
    Socat peer({"-u", "SYSTEM:true", Target()});
    const int fd = listener_.Accept();
    ASSERT_GE(fd, 0);
    char buf[4];
    EXPECT_EQ(-1, zu_sreado_ms_ex(fd, buf, sizeof(buf), 5000));
    EXPECT_EQ(ECONNRESET, errno);
    close(fd);
}

TEST_F(SocatPeerTest, ExactReadOfWhatWasSent) {
    Socat peer({"-u", "SYSTEM:printf hello", Target()});
    const int fd = listener_.Accept();
    ASSERT_GE(fd, 0);
    char buf[6] = {};
    EXPECT_EQ(5, zu_sreado_ms_ex(fd, buf, 5, 5000));
    EXPECT_STREQ("hello", buf);
    close(fd);
}

TEST_F(SocatPeerTest, SlowReaderTimesOutThenIsServed) {
    // The peer reads nothing for a while, then everything.
    Socat peer({"-u", Target(), "SYSTEM:sleep 1; cat >/dev/null"});
    const int fd = listener_.Accept();
    ASSERT_GE(fd, 0);
    int small = 4096;
    ASSERT_EQ(0, zu_opsockopt_sndbuf(fd, &small, 0));
    timeval before = {7, 0};
    ASSERT_EQ(0, zu_opsockopt_sndtimeo(fd, &before, 0));
    const std::string data(8 << 20, 'x');
    errno = 0;
    EXPECT_EQ(-1, zu_swriteo_ms_ex2(fd, data.data(), data.size(), 200));
    EXPECT_EQ(ETIMEDOUT, errno);
    timeval after = {};
    ASSERT_EQ(0, zu_opsockopt_sndtimeo(fd, &after, 1));
    EXPECT_EQ(7, after.tv_sec);  // the socket's own timeout is given back
    EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
    const std::string more(1 << 20, 'y');
    EXPECT_EQ(static_cast<ssize_t>(more.size()),
              zu_swriteo_ms_ex(fd, const_cast<char*>(more.data()), more.size(), 20000));
    close(fd);
}

TEST(ZuNetConnectTest, RefusedConnectLeavesNoDescriptor) {
    int port;
    {
        Listener gone;
        port = gone.port();
    }
    const int before = OpenDescriptorCount();
    char host[] = "127.0.0.1";
    EXPECT_EQ(-1, zu_tcpconnecto_ms(host, port, 1000));
    EXPECT_EQ(ECONNREFUSED, errno);
    EXPECT_EQ(before, OpenDescriptorCount());
}

TEST(ZuNetConnectTest, ConnectAndAcceptOnLoopback) {
    Listener listener;
    char host[] = "localhost";
    const int client = zu_tcpconnecto_ms(host, listener.port(), 1000);
    ASSERT_GT(client, 0);
    zu_ipaccess_grant[0] = '\0';
    const int server = listener.Accept();
    EXPECT_GE(server, 0);  // an empty list admits loopback clients
    close(server);
    close(client);
}

TEST(ZuNetConnectTest, TimeoutClosesEvenWithoutIsclose) {
    // With a backlog of 0 the second connection's handshake is never answered.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address;
    zu_fillsa4(&address, const_cast<char*>("127.0.0.1"), 0);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(listener, 0));
    address.sin_port = htons(LocalPort(listener));
    const int first = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, zu_connecto_ms_ex(first, reinterpret_cast<sockaddr*>(&address), sizeof(address),
                                   1000));
    const int second = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv = {0, 200000};
    EXPECT_EQ(-1, zu_xconnecto_tv(second, reinterpret_cast<sockaddr*>(&address), sizeof(address),
                                  &tv, 0));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_EQ(-1, fcntl(second, F_GETFD));  // closed
    EXPECT_EQ(0, tv.tv_sec);
    EXPECT_EQ(0, tv.tv_usec);
    close(first);
    close(listener);
}

class SocketPairTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds_)); }
    void TearDown() override {
        close(fds_[0]);
        close(fds_[1]);
    }
    void Send(const std::string& text) {
        ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fds_[1], text.data(), text.size()));
    }
    int reader() const { return fds_[0]; }

    int fds_[2];
};

TEST_F(SocketPairTest, QueuedBytesLeaveSocketUntouched) {
    ASSERT_EQ(0, zu_setsocktonoblock(reader()));
    timeval tv = {3, 0};
    ASSERT_EQ(0, zu_opsockopt_rcvtimeo(reader(), &tv, 0));
    Send("abcd");
    char buf[5] = {};
    EXPECT_EQ(4, zu_sreado_ms_ex2(reader(), buf, 4, 1000));
    EXPECT_STREQ("abcd", buf);
    EXPECT_NE(0, fcntl(reader(), F_GETFL) & O_NONBLOCK);
    timeval after = {};
    ASSERT_EQ(0, zu_opsockopt_rcvtimeo(reader(), &after, 1));
    EXPECT_EQ(3, after.tv_sec);
}

TEST_F(SocketPairTest, ZeroTimeoutLeavesShortDataQueued) {
    Send("ab");
    char buf[5] = {};
    EXPECT_EQ(-1, zu_sreado_ms_ex2(reader(), buf, 4, 0));
    EXPECT_EQ(ETIMEDOUT, errno);
    Send("cd");
    EXPECT_EQ(4, zu_sreado_ms_ex2(reader(), buf, 4, 1000));
    EXPECT_STREQ("abcd", buf);
}

TEST_F(SocketPairTest, FirstPartialReadIsKept) {
    Send("abc");
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Send("def");
    });
    char buf[7] = {};
    EXPECT_EQ(6, zu_sreado_ms_ex2(reader(), buf, 6, 5000));
    late.join();
    EXPECT_STREQ("abcdef", buf);
}

TEST_F(SocketPairTest, ListReadFillsEveryBuffer) {
    Send("abc");
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Send("defgh");
    });
    char one[2] = {}, two[7] = {};
    iovec list[2] = {{one, 1}, {two, 6}};
    EXPECT_EQ(7, zu_sreadv_ms(reader(), list, 2, 5000));
    late.join();
    EXPECT_STREQ("a", one);
    EXPECT_STREQ("bcdefg", two);
    EXPECT_EQ(-1, zu_sreadv_ms(reader(), list, 0, 100));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, zu_swritev_ms(reader(), list, 1024, 100));
    EXPECT_EQ(EINVAL, errno);
}

TEST_F(SocketPairTest, OneTotalTimeoutAcrossPasses) {
    // A trickle of bytes keeps every pass alive; the whole read must still end near its limit.
    std::atomic<bool> stop(false);
    std::thread trickle([this, &stop] {
        while (!stop) {
            if (write(fds_[1], "x", 1) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    char buf[1000];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, zu_sreado_ms_ex2(reader(), buf, sizeof(buf), 300));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    stop = true;
    trickle.join();
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_LT(elapsed, std::chrono::seconds(3));
}

TEST_F(SocketPairTest, WaitsAndSingleReads) {
    char c;
    EXPECT_EQ(-2, zu_reado_ms(reader(), &c, 1, 10));
    EXPECT_EQ(0, zu_sreadable_ms(reader(), 0));
    EXPECT_EQ(ETIMEDOUT, errno);
    timeval tv = {0, 20000};
    EXPECT_EQ(0, zu_sreadable_tv(reader(), &tv));
    EXPECT_EQ(0, tv.tv_usec);
    Send("z");
    EXPECT_EQ(1, zu_reado_ms(reader(), &c, 1, 1000));
    EXPECT_EQ(1, zu_swriteable_ms(reader(), 1000));
    EXPECT_EQ(1, zu_issocket(reader()));
    EXPECT_EQ(0, zu_getrecvqueuesize(reader()));
    Send("12345");
    EXPECT_EQ(5, zu_getrecvqueuesize(reader()));
}

TEST_F(SocketPairTest, LineReaders) {
    Send("first\nsecond\nlast");
    shutdown(fds_[1], SHUT_WR);
    char line[64];
    EXPECT_EQ(6, zu_readlineo_ms(reader(), line, sizeof(line), 1000));
    EXPECT_STREQ("first\n", line);
    Rline state;
    memset(&state, 0, sizeof(state));
    EXPECT_EQ(7, zu_readline_speedo_ms_ex(reader(), line, sizeof(line), &state, 1000));
    EXPECT_STREQ("second\n", line);
    EXPECT_EQ(4, zu_readline_speedo_ms_ex(reader(), line, sizeof(line), &state, 1000));
    EXPECT_STREQ("last", line);
    EXPECT_EQ(0, zu_readline_speedo_ms_ex(reader(), line, sizeof(line), &state, 1000));
    EXPECT_EQ(-1, zu_readlineo_ms(reader(), line, 1, 1000));
}

TEST_F(SocketPairTest, HighDescriptorsWork) {
    // Far above what an fd_set holds: 60000 where the limit allows (as root it is raised), else
    // the highest descriptor the hard limit leaves.
    rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    const rlimit saved = limit;
    limit.rlim_max = std::max<rlim_t>(limit.rlim_max, 60001);
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        limit = saved;
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    const int high = static_cast<int>(std::min<rlim_t>(limit.rlim_cur - 1, 60000));
    if (high < 8 * FD_SETSIZE) GTEST_SKIP() << "the descriptor limit is too low";
    ASSERT_EQ(high, dup2(reader(), high));
    Send("0123456789");
    char buf[11] = {};
    EXPECT_EQ(10, zu_sreado_ms_ex(high, buf, 10, 1000));
    EXPECT_STREQ("0123456789", buf);
    EXPECT_EQ(3, zu_swriteo_ms_ex(high, const_cast<char*>("abc"), 3, 1000));
    EXPECT_EQ(0, zu_sreadable_ms(high, 10));
    close(high);
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(ZuNetOptionsTest, ModesAndPauses) {
    int value = 1;
    EXPECT_EQ(-1, zu_opsockopt_ruseaddr(5, &value, 2));
    EXPECT_EQ(-1, zu_opsockopt_ruseaddr(0, &value, 1));
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    value = 1;
    EXPECT_EQ(0, zu_opsockopt_ruseaddr(fd, &value, 0));
    value = 0;
    EXPECT_EQ(0, zu_opsockopt_ruseaddr(fd, &value, 1));
    EXPECT_NE(0, value);
    close(fd);
    EXPECT_EQ(10000, zu_send_retry_pause_us(40));
    EXPECT_EQ(5000, zu_send_retry_pause_us(20));
    EXPECT_EQ(1, zu_send_retry_pause_us(0));
    EXPECT_EQ(1234, zu_gethostbyteorder());
}

TEST(ZuNetNamesTest, AddressesAndLookups) {
    sockaddr_in address;
    EXPECT_EQ(-1, zu_fillsa4(&address, const_cast<char*>("300.1.1.1"), 80));
    EXPECT_EQ(0, zu_fillsa4(&address, const_cast<char*>("10.1.2.3"), 80));
    EXPECT_EQ(htons(80), address.sin_port);
    char text[16];
    EXPECT_EQ(0, zu_gethostipbyname_r("localhost", &address, 0, text));
    EXPECT_STREQ("127.0.0.1", text);
    EXPECT_EQ(-1, zu_gethostipbyname_r("", &address, 0, text));
    EXPECT_EQ(-2, zu_gethostipbyname_r("no-such-host.invalid", &address, 0, text));
    int port = 0;
    EXPECT_EQ(-1, zu_getportbyserv("", "tcp", &port));
}

TEST(ZuNetAccessTest, PatternMatching) {
    const struct {
        const char* ip;
        const char* pattern;
        int result;
    } cases[] = {
        {"10.0.5.7", "10.0.0-9.*", 1},  {"10.0.10.7", "10.0.0-9.*", 0},
        {"10.0.5.7", "a.b.c.d", 2},     {"10.0.5", "10.0.5.*", 2},
        {"192.168.1.20", "192.168.1.*", 1}, {"127.0.0.1", "127.0.0.1", 1},
        {"127.0.0.2", "127.0.0.1", 0},  {"10.0.5.7", "10.0.x-9.*", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, zu_is_in_subnet(c.ip, c.pattern)) << c.ip << " " << c.pattern;
    }
}

TEST(ZuNetAccessTest, ListDecidesWhoStays) {
    zu_read_ipaccess_grant(nullptr);
    EXPECT_STREQ("127.0.0.1;192.168.1.*", zu_ipaccess_grant);
    Listener listener;
    char host[] = "127.0.0.1";
    snprintf(zu_ipaccess_grant, sizeof(zu_ipaccess_grant), "%s", "10.0.0-9.*;a.b.c.d");
    int client = zu_tcpconnecto_ms(host, listener.port(), 1000);
    ASSERT_GT(client, 0);
    EXPECT_EQ(-1, listener.Accept());
    close(client);
    snprintf(zu_ipaccess_grant, sizeof(zu_ipaccess_grant), "%s", "10.0.0-9.*;127.0.0.*");
    client = zu_tcpconnecto_ms(host, listener.port(), 1000);
    const int server = listener.Accept();
    EXPECT_GE(server, 0);
    close(server);
    close(client);
    zu_ipaccess_grant[0] = '\0';
}

TEST(ZuNetAccessTest, EmptyListRefusesOtherHosts) {
    // A client bound to one of this host's own non-loopback addresses is not a loopback client.
    ifaddrs* all = nullptr;
    ASSERT_EQ(0, getifaddrs(&all));
    in_addr outside = {0};
    for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        const in_addr addr = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
        if ((ntohl(addr.s_addr) >> 24) != 127) {
            outside = addr;
            break;
        }
    }
    freeifaddrs(all);
    if (outside.s_addr == 0) GTEST_SKIP() << "no non-loopback IPv4 address on this host";
    Listener listener;
    zu_ipaccess_grant[0] = '\0';
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr = outside;
    ASSERT_EQ(0, bind(client, reinterpret_cast<sockaddr*>(&local), sizeof(local)));
    sockaddr_in target = local;
    target.sin_port = htons(listener.port());
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&target), sizeof(target)));
    EXPECT_EQ(-1, listener.Accept());
    EXPECT_EQ(EACCES, errno);
    close(client);
}

}  // namespace
