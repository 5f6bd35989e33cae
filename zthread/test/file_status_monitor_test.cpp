#include "zthread/file_status_monitor.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/errno.h"
#include "zthread/fd.h"
#include "zthread/zthread.h"

namespace {

// A non-blocking pipe whose read end is registered with the monitor.
class RegisteredPipe {
public:
    RegisteredPipe() {
        EXPECT_EQ(0, pipe2(fds_, O_NONBLOCK));
        EXPECT_EQ(0, zthread_epoll_add(fds_[0]));
    }
    ~RegisteredPipe() {
        CloseWriter();
        close(fds_[0]);
    }
    int reader() const { return fds_[0]; }
    void Write(const std::string& text) {
        EXPECT_EQ(static_cast<ssize_t>(text.size()), write(fds_[1], text.data(), text.size()));
    }
    void CloseWriter() {
        if (fds_[1] >= 0) {
            close(fds_[1]);
            fds_[1] = -1;
        }
    }

private:
    int fds_[2];
};

struct ReadJob {
    int fd;
    char buf[100];
    ssize_t result = -2;
};

void* read_in_zthread(void* arg) {
    ReadJob* job = static_cast<ReadJob*>(arg);
    job->result = zthread_read(job->fd, job->buf, sizeof(job->buf));
    return nullptr;
}

TEST(FileStatusMonitorTest, ReadReturnsWhatCameBeforeTheWriterClosed) {
    RegisteredPipe pipe;
    ReadJob job;
    job.fd = pipe.reader();
    zthread_t tid;
    ASSERT_EQ(0, zthread_start_background(&tid, nullptr, read_in_zthread, &job));
    usleep(20000);
    pipe.Write("0123456789");
    pipe.CloseWriter();
    ASSERT_EQ(0, zthread_join(tid, nullptr));
    EXPECT_EQ(10, job.result);
    EXPECT_EQ("0123456789", std::string(job.buf, 10));
}

TEST(FileStatusMonitorTest, SnapshotSeesEventsThatCameBeforeTheWait) {
    RegisteredPipe pipe;
    zthread_epoll_t snapshot;
    ASSERT_EQ(0, zthread_epoll_prepare(pipe.reader(), EPOLLIN, &snapshot));
    const int seen = snapshot.read_events;
    pipe.Write("x");
    usleep(20000);  // the monitor counts the event
    const timespec deadline = base::milliseconds_from_now(5000);
    EXPECT_EQ(0, zthread_epoll_wait(&snapshot, &deadline));
    EXPECT_NE(seen, snapshot.read_events);
    snapshot.events = 0;
    EXPECT_EQ(-1, zthread_epoll_wait(&snapshot, nullptr));
    EXPECT_EQ(-1, zthread_epoll_prepare(999999, EPOLLIN, &snapshot));
}

struct Drain {
    std::atomic<int> calls{0};
    std::atomic<int> bytes{0};
    bool keep_going = true;
};

bool drain_pipe(int fd, void* arg) {
    Drain* d = static_cast<Drain*>(arg);
    ++d->calls;
    char buf[64];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) d->bytes += static_cast<int>(n);
    return d->keep_going;
}

TEST(FileStatusMonitorTest, AsyncReaderEndsOnHangUp) {
    RegisteredPipe pipe;
    Drain drain;
    ASSERT_EQ(0, zthread_async_read(pipe.reader(), drain_pipe, &drain));
    pipe.Write("abc");
    usleep(20000);
    pipe.Write("defg");
    usleep(20000);
    pipe.CloseWriter();
    EXPECT_EQ(0, zthread_async_read_join(pipe.reader()));
    EXPECT_EQ(7, drain.bytes.load());
    EXPECT_GE(drain.calls.load(), 1);
}

TEST(FileStatusMonitorTest, AsyncReaderThatDeclinesIsRemoved) {
    RegisteredPipe pipe;
    Drain drain;
    drain.keep_going = false;
    ASSERT_EQ(0, zthread_async_read(pipe.reader(), drain_pipe, &drain));
    EXPECT_EQ(0, zthread_async_read_join(pipe.reader()));
    EXPECT_EQ(1, drain.calls.load());
    pipe.Write("ignored");
    usleep(20000);
    EXPECT_EQ(1, drain.calls.load());  // no reader any more
}

TEST(FileStatusMonitorTest, CancelStopsAReaderAndIsHarmlessWithoutOne) {
    RegisteredPipe pipe;
    EXPECT_EQ(0, zthread_async_read_cancel(pipe.reader()));
    Drain drain;
    ASSERT_EQ(0, zthread_async_read(pipe.reader(), drain_pipe, &drain));
    usleep(20000);
    EXPECT_EQ(0, zthread_async_read_cancel(pipe.reader()));
    const int calls = drain.calls.load();
    pipe.Write("after");
    usleep(20000);
    EXPECT_EQ(calls, drain.calls.load());
}

TEST(FileStatusMonitorTest, RegisteringAgainResetsCounts) {
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_NONBLOCK));
    ASSERT_EQ(0, zthread_epoll_add(fds[0]));
    ASSERT_EQ(1, write(fds[1], "x", 1));
    // The monitor's thread counts the event when it gets to run: wait for it, boundedly.
    zthread_epoll_t before;
    const int64_t give_up_ms = base::monotonic_time_ms() + 10000;
    do {
        ASSERT_EQ(0, zthread_epoll_prepare(fds[0], EPOLLIN, &before));
    } while (before.read_events == 0 && base::monotonic_time_ms() < give_up_ms &&
             usleep(1000) == 0);
    EXPECT_GT(before.read_events, 0);
    const int number = fds[0];
    close(fds[1]);
    // Put a new pipe on the same number. dup2 swaps the descriptions in one step, so no other
    // thread of the process (the sanitizers' own ones included) can take the number meanwhile.
    int again[2];
    ASSERT_EQ(0, pipe2(again, O_NONBLOCK));
    ASSERT_EQ(number, dup2(again[0], number));
    close(again[0]);
    fds[1] = again[1];
    ASSERT_EQ(0, zthread_epoll_add(number));
    zthread::FileStatus* fs = zthread::get_global_file_status_monitor()->get_status(number);
    EXPECT_EQ(0, fs->_read_events->load());
    EXPECT_EQ(0, fs->_write_events->load());
    EXPECT_FALSE(fs->_is_hup.load());
    close(fds[0]);
    close(fds[1]);
}

TEST(FileStatusMonitorTest, ConnectThroughTheMonitor) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(listener, 4));
    socklen_t length = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    GFLAGS_NAMESPACE::FlagSaver saver;
    GFLAGS_NAMESPACE::SetCommandLineOption("zthread_connect_use_file_status_monitor", "true");
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_EQ(0, zthread_epoll_add(client));
    EXPECT_EQ(0, zthread_connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    close(client);
    close(listener);
}

TEST(FileStatusMonitorTest, FailedReaderStartLeavesNothingInstalled) {
    // Once the scheduler stopped no zthread can start: the call reports it and undoes itself.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            int fds[2];
            if (pipe2(fds, O_NONBLOCK) != 0 || zthread_epoll_add(fds[0]) != 0) exit(2);
            zthread::FileStatus* fs = zthread::get_global_file_status_monitor()->get_status(fds[0]);
            zthread_stop_world();
            Drain drain;
            const int rc = zthread_async_read(fds[0], drain_pipe, &drain);
            const bool undone = rc == -1 && errno == ESTOP && fs->_read_callback.load() == nullptr &&
                                fs->_read_events->load() == 0;
            exit(undone ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
