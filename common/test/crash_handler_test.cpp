#include "common/crash_handler.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace tovrafs {
namespace {

const char kChildDirVariable[] = "COMMON_CRASH_CHILD_DIR";
const char kChildWritesVariable[] = "COMMON_CRASH_CHILD_WRITES";

// Runs only inside the child that the tests below start: installs the handler and crashes.
TEST(CrashHandlerChild, RaisesSegv) {
    const char* dir = getenv(kChildDirVariable);
    if (dir == nullptr) {
        GTEST_SKIP() << "runs only as the crashing child of CrashHandlerTest";
    }
    ASSERT_EQ(0, chdir(dir));
    FLAGS_tovrafs_enable_write_core_stack_trace_file = strcmp(getenv(kChildWritesVariable), "1") == 0;
    install_core_signal_handler();
    raise(SIGSEGV);
    ADD_FAILURE() << "still alive after SIGSEGV";
}

class CrashHandlerTest : public ::testing::Test {
protected:
    CrashHandlerTest() {
        char pattern[] = "/tmp/common_crash_XXXXXX";
        dir_ = mkdtemp(pattern);
        mkdir((dir_ + "/log").c_str(), 0755);
    }
    ~CrashHandlerTest() override { system(("rm -rf " + dir_).c_str()); }

    // Starts the crashing child and waits for it (at most 60 s). Returns its wait status.
    int RunChild(bool writes_file, pid_t* child_pid) {
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            env_text.push_back(*e);
        }
        env_text.push_back(std::string(kChildDirVariable) + "=" + dir_);
        env_text.push_back(std::string(kChildWritesVariable) + "=" + (writes_file ? "1" : "0"));
        std::vector<char*> envp;
        for (std::string& e : env_text) {
            envp.push_back(&e[0]);
        }
        envp.push_back(nullptr);
        std::string exe = "/proc/self/exe";
        std::string filter = "--gtest_filter=CrashHandlerChild.RaisesSegv";
        char* argv[] = {&exe[0], &filter[0], nullptr};
        pid_t pid = -1;
        EXPECT_EQ(0, posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()));
        *child_pid = pid;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "the crashing child did not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status;
    }

    std::string dir_;
};

TEST_F(CrashHandlerTest, SegvLeavesTheStackFileAndEndsByAbort) {
    pid_t pid = -1;
    const int status = RunChild(true, &pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGABRT, WTERMSIG(status));
    std::ifstream in(dir_ + "/log/core.stack." + std::to_string(pid));
    ASSERT_TRUE(in.good());
    std::string empty_line, head_line, first_frame;
    std::getline(in, empty_line);
    std::getline(in, head_line);
    std::getline(in, first_frame);
    EXPECT_EQ("", empty_line);
    const std::string head = "Program terminated with signal 11 in thread ";
    EXPECT_EQ(0u, head_line.find(head)) << head_line;
    const std::string tail = " in process " + std::to_string(pid);
    EXPECT_EQ(head_line.size() - tail.size(), head_line.rfind(tail)) << head_line;
    EXPECT_EQ(0u, first_frame.find("#0 0x")) << first_frame;
    // The stack names the program's code and data: only its owner reads it.
    struct stat file_status;
    ASSERT_EQ(0, stat((dir_ + "/log/core.stack." + std::to_string(pid)).c_str(), &file_status));
    EXPECT_EQ(0600u, file_status.st_mode & 0777);
}

TEST_F(CrashHandlerTest, SwitchedOffWritesNothingButStillAborts) {
    pid_t pid = -1;
    const int status = RunChild(false, &pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGABRT, WTERMSIG(status));
    EXPECT_FALSE(std::ifstream(dir_ + "/log/core.stack." + std::to_string(pid)).good());
}

}  // namespace
}  // namespace tovrafs
