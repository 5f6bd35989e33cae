// The event dispatcher: which loop serves a descriptor, starting and stopping a loop, and the
// registrations it refuses.

#include "zelno-rpc/event_dispatcher.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "zelno-rpc/test/connection_test_support.h"

namespace zelno {
namespace rpc {
namespace {

// Stops the dispatcher and waits for its loop to leave; false when it did not within timeout_ms.
bool StopsWithin(EventDispatcher* dispatcher, int timeout_ms) {
    std::atomic<bool> joined(false);
    std::thread joiner([&] {
        dispatcher->Stop();
        dispatcher->Join();
        joined = true;
    });
    const bool stopped = WaitUntil([&] { return joined.load(); }, timeout_ms);
    // A loop that never leaves keeps the joiner: the test fails rather than hangs.
    if (stopped) {
        joiner.join();
    } else {
        joiner.detach();
    }
    return stopped;
}

TEST(EventDispatcherTest, DescriptorsSpreadOverDispatchersByTheirHash) {
    const int expected[] = {0, 3, 2, 3, 1, 1, 0, 0};
    for (int fd = 0; fd < 8; ++fd) {
        EXPECT_EQ(expected[fd], EventDispatcherIndexOf(fd, 4)) << fd;
        EXPECT_EQ(0, EventDispatcherIndexOf(fd, 1));
    }
}

TEST(EventDispatcherTest, DispatcherCountBelowOneIsRefused) {
    const int32_t saved = FLAGS_event_dispatcher_num;
    EXPECT_TRUE(GFLAGS_NAMESPACE::SetCommandLineOption("event_dispatcher_num", "0").empty());
    EXPECT_TRUE(GFLAGS_NAMESPACE::SetCommandLineOption("event_dispatcher_num", "-3").empty());
    EXPECT_EQ(saved, FLAGS_event_dispatcher_num);
}

TEST(EventDispatcherTest, LoopStartsOnceAndLeavesWhenStopped) {
    EventDispatcher dispatcher;
    ASSERT_EQ(0, dispatcher.Start(nullptr));
    EXPECT_TRUE(dispatcher.Running());
    {
        base::LogCapture logs;
        EXPECT_EQ(-1, dispatcher.Start(nullptr));
        EXPECT_TRUE(logs.contains("Already started this dispatcher("));
    }
    EXPECT_TRUE(StopsWithin(&dispatcher, 5000));
    EXPECT_FALSE(dispatcher.Running());
}

TEST(EventDispatcherTest, RegistrationsThatCannotWorkAreRefused) {
    EventDispatcher dispatcher;
    {
        base::LogCapture logs;
        EXPECT_EQ(-1, dispatcher.RemoveConsumer(-1));
        EXPECT_EQ("", logs.text());
    }
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    ASSERT_EQ(0, dispatcher.AddConsumer(1, fds[0]));
    EXPECT_EQ(0, dispatcher.AddEpollOut(1, fds[0], true));
    EXPECT_EQ(0, dispatcher.RemoveEpollOut(1, fds[0], true));
    EXPECT_EQ(0, dispatcher.RemoveConsumer(fds[0]));
    errno = 0;
    EXPECT_EQ(-1, dispatcher.AddEpollOut(1, fds[0], true));  // no longer registered
    EXPECT_EQ(ENOENT, errno);
    close(fds[0]);
    close(fds[1]);
}

// The descriptors of epoll instances this process has open.
std::set<int> EpollDescriptors() {
    std::set<int> found;
    for (int fd = 0; fd < 4096; ++fd) {
        char link[64];
        char target[64] = {};
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        if (readlink(link, target, sizeof(target) - 1) > 0 &&
            strcmp(target, "anon_inode:[eventpoll]") == 0) {
            found.insert(fd);
        }
    }
    return found;
}

TEST(EventDispatcherTest, FailingWaitIsLoggedAndRetriedNotLeftDead) {
    const std::set<int> before = EpollDescriptors();
    EventDispatcher dispatcher;
    int epfd = -1;
    for (int fd : EpollDescriptors()) {
        if (before.count(fd) == 0) {
            epfd = fd;
        }
    }
    ASSERT_GE(epfd, 0);
    base::LogCapture logs;
    ASSERT_EQ(0, dispatcher.Start(nullptr));
    // The loop's epoll descriptor turns into something that is no epoll instance.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    ASSERT_EQ(epfd, dup2(fds[0], epfd));
    // Stop must reach the loop even so: it wakes it through the epoll instance, which is gone
    // now; the retries notice the stop flag instead.
    ASSERT_TRUE(WaitUntil([&] {
        const std::string text = logs.text();
        const size_t first = text.find("Fail to epoll_wait");
        return first != std::string::npos &&
               text.find("Fail to epoll_wait", first + 1) != std::string::npos;
    }, 5000));
    // A working instance again: the loop goes on with it.
    const int replacement = epoll_create(1);
    ASSERT_EQ(epfd, dup2(replacement, epfd));
    close(replacement);
    EXPECT_TRUE(StopsWithin(&dispatcher, 5000));
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
