#include "base/thread_local.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

thread_local std::string* g_trace = nullptr;
std::string g_finished;

void append(void* arg) {
    g_trace->push_back(static_cast<char>(reinterpret_cast<intptr_t>(arg)));
}
void finish(void* arg) {
    g_finished = *g_trace;
    delete g_trace;
}
void* tag(char c) { return reinterpret_cast<void*>(static_cast<intptr_t>(c)); }
void write_nothing() {}

// Runs body in a fresh thread whose exit callbacks write into g_finished.
template <typename Body>
std::string RunThread(Body body) {
    g_finished.clear();
    std::thread t([&] {
        g_trace = new std::string;
        ASSERT_EQ(0, base::thread_atexit(finish, nullptr));
        body();
    });
    t.join();
    return g_finished;
}

TEST(ThreadAtExitTest, RunsNewestFirst) {
    EXPECT_EQ("CBA", RunThread([] {
        base::thread_atexit(append, tag('A'));
        base::thread_atexit(append, tag('B'));
        base::thread_atexit(append, tag('C'));
    }));
}

TEST(ThreadAtExitTest, CancelRemovesEveryEqualEntryAndKeepsOrder) {
    EXPECT_EQ("CA", RunThread([] {
        base::thread_atexit(append, tag('A'));
        base::thread_atexit(append, tag('B'));
        base::thread_atexit(append, tag('B'));
        base::thread_atexit(append, tag('C'));
        base::thread_atexit_cancel(append, tag('B'));
    }));
    EXPECT_EQ("AA", RunThread([] {
        base::thread_atexit(append, tag('A'));
        base::thread_atexit(append, tag('A'));
    }));
}

TEST(ThreadAtExitTest, RejectsNullFunction) {
    errno = 0;
    EXPECT_EQ(-1, base::thread_atexit(nullptr, nullptr));
    EXPECT_EQ(EINVAL, errno);
    base::thread_atexit_cancel(nullptr, nullptr);  // must not crash
}

// Cancelling before the thread has a list, or cancelling pairs that were never registered,
// removes nothing that is registered afterwards or besides.
TEST(ThreadAtExitTest, ThreadWithoutRegistrationsCancelsNothing) {
    g_finished.clear();
    std::thread([] {
        base::thread_atexit_cancel(append, tag('A'));  // before the thread has a list
        base::thread_atexit_cancel(write_nothing);
        g_trace = new std::string;
        ASSERT_EQ(0, base::thread_atexit(finish, nullptr));
        base::thread_atexit(append, tag('A'));
        base::thread_atexit(append, tag('B'));
        base::thread_atexit_cancel(append, tag('C'));  // never registered
        base::thread_atexit_cancel(finish, tag('A'));  // same function, other argument
    }).join();
    EXPECT_EQ("BA", g_finished);
}

int g_pipe_fd = -1;
void write_marker() {
    (void)!write(g_pipe_fd, "x", 1);
}

TEST(ThreadAtExitTest, MainThreadListRunsAtProcessExit) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        g_pipe_fd = fds[1];
        base::thread_atexit(write_marker);
        exit(0);
    }
    close(fds[1]);
    char c = 0;
    EXPECT_EQ(1, read(fds[0], &c, 1));
    EXPECT_EQ('x', c);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
}

}  // namespace
