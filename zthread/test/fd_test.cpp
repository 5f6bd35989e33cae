#include "zthread/fd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "zthread/task_group.h"
#include "zthread/task_meta.h"
#include "zthread/zthread.h"

namespace {

timespec milliseconds_from_now(int ms) {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_nsec += (ms % 1000) * 1000000L;
    t.tv_sec += ms / 1000 + t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
    return t;
}

class Pipe {
public:
    Pipe() { EXPECT_EQ(0, pipe(_fds)); }
    ~Pipe() {
        for (int fd : _fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    int read_end() const { return _fds[0]; }
    int write_end() const { return _fds[1]; }
    void forget_read_end() { _fds[0] = -1; }

private:
    int _fds[2];
};

struct Wait {
    int fd;
    unsigned events;
    const timespec* deadline;
    std::atomic<int> result{-2};
    int error = 0;
};

// Waits, at most 10 s, until the zthread is parked in a zutex wait: for a zthread in an fd wait,
// its registration and the value it waits on are then settled.
bool wait_until_parked(zthread_t tid) {
    for (int i = 0; i < 10000; ++i) {
        zthread::TaskMeta* const m = zthread::TaskGroup::address_meta(tid);
        if (m != nullptr && m->current_waiter.load(std::memory_order_acquire) != nullptr) {
            return true;
        }
        usleep(1000);
    }
    return false;
}

void* wait_on_fd(void* arg) {
    Wait* w = static_cast<Wait*>(arg);
    w->result = zthread_fd_timedwait(w->fd, w->events, w->deadline);
    w->error = errno;
    return nullptr;
}

TEST(FdTest, WaitOnAPipeIsWokenByAWrite) {
    Pipe p;
    Wait w{p.read_end(), EPOLLIN, nullptr, {-2}};
    zthread_t tid;
    ASSERT_EQ(0, zthread_start_background(&tid, nullptr, wait_on_fd, &w));
    usleep(20000);
    EXPECT_EQ(-2, w.result);
    ASSERT_EQ(1, write(p.write_end(), "x", 1));
    ASSERT_EQ(0, zthread_join(tid, nullptr));
    EXPECT_EQ(0, w.result);
}

TEST(FdTest, TimedWaitEndsAtItsDeadlineInZthreadsAndPthreads) {
    Pipe p;
    const timespec deadline = milliseconds_from_now(30);
    Wait w{p.read_end(), EPOLLIN, &deadline, {-2}};
    zthread_t tid;
    ASSERT_EQ(0, zthread_start_background(&tid, nullptr, wait_on_fd, &w));
    ASSERT_EQ(0, zthread_join(tid, nullptr));
    EXPECT_EQ(-1, w.result);
    EXPECT_EQ(ETIMEDOUT, w.error);

    const timespec passed = milliseconds_from_now(-10);
    EXPECT_EQ(-1, zthread_fd_timedwait(p.read_end(), EPOLLIN, &passed));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_EQ(-1, zthread_fd_wait(-1, EPOLLIN));
    EXPECT_EQ(EINVAL, errno);
    // The poll fallback drops EPOLLET (a logged failed check) and still waits for data. A pipe
    // of its own: the timed-out wait left its registration on the first one.
    Pipe q;
    ASSERT_EQ(1, write(q.write_end(), "x", 1));
    EXPECT_EQ(0, zthread::pthread_fd_wait(q.read_end(), EPOLLIN | EPOLLET, nullptr));
}

TEST(FdTest, CloseWakesTheWaitersOfItsFd) {
    Pipe p;
    Wait w{p.read_end(), EPOLLIN, nullptr, {-2}};
    zthread_t tid;
    ASSERT_EQ(0, zthread_start_background(&tid, nullptr, wait_on_fd, &w));
    ASSERT_TRUE(wait_until_parked(tid));
    p.forget_read_end();
    EXPECT_EQ(0, zthread_close(w.fd));
    ASSERT_EQ(0, zthread_join(tid, nullptr));
    EXPECT_EQ(0, w.result);
    // An fd nobody waited on is simply closed.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    EXPECT_EQ(0, zthread_close(fds[0]));
    EXPECT_EQ(0, zthread_close(fds[1]));
    EXPECT_EQ(-1, zthread_close(-1));
    EXPECT_EQ(EBADF, errno);
}

struct Connect {
    sockaddr_in address;
    int result = -2;
    int error = 0;
};

void* connect_in_zthread(void* arg) {
    Connect* c = static_cast<Connect*>(arg);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    c->result = zthread_connect(fd, reinterpret_cast<sockaddr*>(&c->address), sizeof(c->address));
    c->error = errno;
    zthread_close(fd);
    return nullptr;
}

sockaddr_in loopback_listener(int* listen_fd) {
    *listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(*listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    socklen_t size = sizeof(address);
    EXPECT_EQ(0, getsockname(*listen_fd, reinterpret_cast<sockaddr*>(&address), &size));
    return address;
}

TEST(FdTest, ConnectParksTheZthreadUntilTheConnectionIsMadeOrRefused) {
    int listen_fd = -1;
    Connect good;
    good.address = loopback_listener(&listen_fd);
    ASSERT_EQ(0, listen(listen_fd, 8));
    zthread_t tid;
    ASSERT_EQ(0, zthread_start_background(&tid, nullptr, connect_in_zthread, &good));
    ASSERT_EQ(0, zthread_join(tid, nullptr));
    EXPECT_EQ(0, good.result);

    // A bound socket that does not listen: the port is closed.
    int closed_fd = -1;
    Connect refused;
    refused.address = loopback_listener(&closed_fd);
    ASSERT_EQ(0, zthread_start_background(&tid, nullptr, connect_in_zthread, &refused));
    ASSERT_EQ(0, zthread_join(tid, nullptr));
    EXPECT_EQ(-1, refused.result);
    EXPECT_EQ(ECONNREFUSED, refused.error);
    close(listen_fd);
    close(closed_fd);
}

}  // namespace
