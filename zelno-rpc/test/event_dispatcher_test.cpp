// The event dispatcher: which loop serves a descriptor, starting and stopping a loop, and the
// registrations it refuses.

#include "zelno-rpc/event_dispatcher.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "zelno-rpc/test/connection_test_support.h"

namespace zelno {
namespace rpc {
namespace {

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
    std::atomic<bool> joined(false);
    std::thread joiner([&] {
        dispatcher.Stop();
        dispatcher.Join();
        joined = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return joined.load(); }, 5000));
    joiner.join();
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

}  // namespace
}  // namespace rpc
}  // namespace zelno
