#include "fuse/fuse_op_daemonize_util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace tovrafs {
namespace {

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(0, pipe(fds)); }
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
    void close_end(int i) {
        close(fds[i]);
        fds[i] = -1;
    }
};

TEST(DaemonizeStatusTest, TheParentNeedsExactlyFourBytesOfAKnownStatus) {
    struct Case {
        std::string bytes;
        int expected;
    };
    const int32_t mounted = 0;
    const int32_t failed = 32;
    const int32_t out_of_range = 256;
    const int32_t negative = -1;
    const Case cases[] = {
        {std::string(reinterpret_cast<const char*>(&mounted), 4), 0},
        {std::string(reinterpret_cast<const char*>(&failed), 4), 32},
        {std::string(reinterpret_cast<const char*>(&out_of_range), 4), 32},
        {std::string(reinterpret_cast<const char*>(&negative), 4), 32},
        {std::string(2, '\0'), 32},  // cut short: the child died while writing
        {"", 32},                    // the child died before reporting
    };
    for (const Case& c : cases) {
        Pipe channel;
        ASSERT_EQ(static_cast<ssize_t>(c.bytes.size()), write(channel.fds[1], c.bytes.data(), c.bytes.size()));
        channel.close_end(1);
        EXPECT_EQ(c.expected, read_daemonize_status(channel.fds[0])) << c.bytes.size() << " bytes";
    }
}

TEST(DaemonizeContextTest, OnlyTheWriteEndOfAnInheritedPipeIsAdopted) {
    Pipe channel;
    char file_name[] = "/tmp/daemonize_test.XXXXXX";
    const int file_fd = mkstemp(file_name);
    ASSERT_GE(file_fd, 0);
    unlink(file_name);
    const std::string refused[] = {"", "abc", "1", "2", "12x", "99999999999", std::to_string(file_fd),
                                   std::to_string(channel.fds[0]), "1000000"};
    for (const std::string& value : refused) {
        DaemonizeContext context;
        std::string error;
        EXPECT_EQ(-1, context.adopt_pipe(value, &error)) << value;
        EXPECT_FALSE(context.has_pipe_guard());
        EXPECT_FALSE(error.empty());
    }
    char byte;
    EXPECT_EQ(0, read(file_fd, &byte, 1));  // nothing was written into the file
    close(file_fd);
}

TEST(DaemonizeContextTest, AStatusIsSentOnceAndAFailureWhenTheContextEndsOwingOne) {
    {
        Pipe channel;
        {
            DaemonizeContext context;
            std::string error;
            ASSERT_EQ(0, context.adopt_pipe(std::to_string(channel.fds[1]), &error)) << error;
            channel.fds[1] = -1;  // the context owns it now
            EXPECT_TRUE(context.has_pipe_guard());
            context.signal_status(kDaemonizeStatusMounted);
            EXPECT_FALSE(context.has_pipe_guard());
        }
        EXPECT_EQ(0, read_daemonize_status(channel.fds[0]));
        char byte;
        EXPECT_EQ(0, read(channel.fds[0], &byte, 1));  // closed after the one status
    }
    {
        Pipe channel;
        {
            DaemonizeContext context;
            std::string error;
            ASSERT_EQ(0, context.adopt_pipe(std::to_string(channel.fds[1]), &error)) << error;
            channel.fds[1] = -1;
        }
        EXPECT_EQ(32, read_daemonize_status(channel.fds[0]));
    }
}

TEST(DaemonizeContextTest, AGoneParentDoesNotKillTheMount) {
    Pipe channel;
    channel.close_end(0);
    DaemonizeContext context;
    std::string error;
    ASSERT_EQ(0, context.adopt_pipe(std::to_string(channel.fds[1]), &error)) << error;
    channel.fds[1] = -1;
    context.signal_status(kDaemonizeStatusMounted);  // EPIPE, no SIGPIPE
    EXPECT_FALSE(context.has_pipe_guard());
}

}  // namespace
}  // namespace tovrafs
