// What a crash leaves behind: an appender killed with SIGKILL at random moments, the same under a
// shim that also drops every write not yet fsynced (a power cut), and injected I/O failures. In
// every case each append the storage reported durable must be found by the next start.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raft/configuration_manager.h"
#include "raft/log.h"
#include "raft/test/storage/storage_test_util.h"
#include "raft/test/storage/tools/entry_pattern.h"

namespace raft {
namespace {

const int kEntrySize = 512;

bool is_stress() {
    const char* stress = getenv("TOVRA_STRESS");
    return stress != nullptr && std::string(stress) == "1";
}

// One run of the appender, its standard output read line by line with bounded waits.
class AppenderProcess {
public:
    AppenderProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        int fds[2];
        EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            const int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, STDERR_FILENO);
            for (const std::string& assignment : env) {
                putenv(strdup(assignment.c_str()));
            }
            std::vector<char*> argv;
            for (const std::string& arg : args) {
                argv.push_back(const_cast<char*>(arg.c_str()));
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        out_fd_ = fds[0];
    }

    ~AppenderProcess() {
        kill_and_wait();
        close(out_fd_);
    }

    // The next line, or false at the end of output or after timeout_ms.
    bool read_line(std::string* line, int timeout_ms) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                *line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd pfd = {out_fd_, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = read(out_fd_, buf, sizeof(buf));
            if (n <= 0) {
                return false;
            }
            buffer_.append(buf, n);
        }
    }

    void kill_and_wait() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
    }

    // The exit status after the process ended by itself within timeout_ms; -1 otherwise.
    int wait_exit(int timeout_ms) {
        for (int waited = 0; pid_ > 0 && waited < timeout_ms; waited += 10) {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(10000);
        }
        if (pid_ > 0) {
            kill_and_wait();
            return -1;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int status_ = 0;
    std::string buffer_;
};

class DurabilityTest : public testing::StorageTest {
protected:
    void SetUp() override {
        testing::StorageTest::SetUp();
        log_dir_ = path("log");
        shadow_dir_ = path("shadow");
    }

    std::vector<std::string> appender_args(int64_t count, int64_t keep_behind) const {
        return {TOVRA_RAFT_APPENDER,
                "--dir=" + log_dir_,
                "--count=" + std::to_string(count),
                "--entry_size=" + std::to_string(kEntrySize),
                "--keep_behind=" + std::to_string(keep_behind),
                "--raft_max_segment_size=8192"};
    }

    std::vector<std::string> power_loss_env() const {
        return {std::string("LD_PRELOAD=") + TOVRA_POWER_LOSS_SHIM, "POWER_LOSS_DIR=" + log_dir_,
                "POWER_LOSS_SHADOW=" + shadow_dir_};
    }

    // Loads the log as the next start would and checks it against what was reported.
    void check_log(int64_t reported_durable, int64_t reported_first) {
        SegmentLogStorage storage(log_dir_);
        ConfigurationManager configurations;
        ASSERT_EQ(0, storage.init(&configurations)) << "the log does not load";
        EXPECT_GE(storage.last_log_index(), reported_durable);
        EXPECT_GE(storage.first_log_index(), reported_first);
        for (int64_t i = storage.first_log_index(); i <= storage.last_log_index(); ++i) {
            LogEntry* entry = storage.get_entry(i);
            const std::string mismatch = testing::pattern_mismatch(entry, i, kEntrySize);
            if (entry != nullptr) {
                entry->Release();
            }
            ASSERT_EQ("", mismatch) << "entry " << i;
        }
    }

    // Raises *durable or *first by a "durable <index>" or "first <index>" line; false for any
    // other line.
    static bool take_report(const std::string& line, int64_t* durable, int64_t* first) {
        std::istringstream report(line);
        std::string word;
        int64_t index = 0;
        report >> word >> index;
        if (word == "durable") {
            *durable = std::max(*durable, index);
        } else if (word == "first") {
            *first = std::max(*first, index);
        } else {
            return false;
        }
        return true;
    }

    // Runs the appender again and again, killing it at a random moment each time.
    void kill_loop(bool is_power_loss) {
        std::mt19937 random(is_power_loss ? 7 : 11);
        const int rounds = is_stress() ? 200 : 6;
        int64_t reported_durable = 0;
        int64_t reported_first = 1;
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const int64_t keep_behind = (round % 3 == 2) ? 200 : 0;
            AppenderProcess appender(appender_args(1000000, keep_behind),
                                     is_power_loss ? power_loss_env() : std::vector<std::string>());
            std::string line;
            ASSERT_TRUE(appender.read_line(&line, 30000)) << "the appender did not start";
            std::istringstream start(line);
            std::string word;
            int64_t first = 0;
            int64_t last = 0;
            start >> word >> first >> last;
            ASSERT_EQ("start", word) << line;
            EXPECT_GE(last, reported_durable);
            const auto kill_at = std::chrono::steady_clock::now() +
                                 std::chrono::milliseconds(5 + random() % 60);
            while (std::chrono::steady_clock::now() < kill_at) {
                if (appender.read_line(&line, 5)) {
                    ASSERT_TRUE(take_report(line, &reported_durable, &reported_first)) << line;
                }
            }
            appender.kill_and_wait();
            // Lines written before the kill are claims the storage made.
            while (appender.read_line(&line, 100)) {
                ASSERT_TRUE(take_report(line, &reported_durable, &reported_first)) << line;
            }
            if (is_power_loss) {
                testing::cut_power(log_dir_, shadow_dir_);
            }
            check_log(reported_durable, reported_first);
            if (HasFatalFailure()) {
                return;
            }
        }
        EXPECT_GT(reported_durable, 0);
    }

    // Runs the appender under fiu-run with the failure points enabled, each failing with error.
    int run_with_failure(const std::vector<std::string>& failure_points, int error,
                         const std::string& extra_flag, std::string* output) {
        std::string command = std::string(TOVRA_FIU_RUN) + " -x";
        for (const std::string& point : failure_points) {
            command += " -c " + testing::shell_quote("enable name=" + point +
                                                     ",failinfo=" + std::to_string(error));
        }
        command += std::string(" ") + TOVRA_RAFT_APPENDER + " --dir=" +
                   testing::shell_quote(log_dir_) + " --count=20 " + extra_flag;
        return testing::run_command(command, output);
    }

    std::string log_dir_;
    std::string shadow_dir_;
};

TEST_F(DurabilityTest, EveryReportedAppendSurvivesSigkill) { kill_loop(false); }

TEST_F(DurabilityTest, EveryReportedAppendSurvivesAPowerCut) {
    if (testing::preload_and_trace_unsupported() != nullptr) {
        GTEST_SKIP() << testing::preload_and_trace_unsupported();
    }
    kill_loop(true);
}

TEST_F(DurabilityTest, InjectedIoFailuresSurfaceAsErrors) {
    if (access(TOVRA_FIU_RUN, X_OK) != 0) {
        GTEST_SKIP() << "fiu-run is not installed";
    }
    if (testing::preload_and_trace_unsupported() != nullptr) {
        GTEST_SKIP() << testing::preload_and_trace_unsupported();
    }
    // The buffer library probes pwritev once and writes with pwrite when the probe fails, so a
    // write failure is injected into both.
    const std::vector<std::string> writes = {"posix/io/rw/pwritev", "posix/io/rw/pwrite"};
    const std::vector<std::string> fsyncs = {"posix/io/sync/fsync"};
    const struct {
        const char* name;
        std::vector<std::string> failure_points;
        int error;
        const char* extra_flag;
        bool is_new_log;
        const char* report;
        const char* log_text;
    } cases[] = {
        {"fsync EIO", fsyncs, EIO, "", false, "error append 0",
         "Fail to sync segment"},
        {"fdatasync EIO", {"posix/io/sync/fdatasync"}, EIO,
         "--raft_use_fsync_rather_than_fdatasync=false", false, "error append 0",
         "Fail to sync segment"},
        {"segment write ENOSPC", writes, ENOSPC, "", false, "error append 0",
         "No space left on device"},
        {"log meta write ENOSPC", writes, ENOSPC, "", true, "error init -1",
         "write len failed"},
        {"log meta sync EIO", fsyncs, EIO, "", true, "error init -1",
         "sync failed, path: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(testing::remove_tree(log_dir_));
        if (!c.is_new_log) {
            AppenderProcess create(appender_args(0, 0), {});
            ASSERT_EQ(0, create.wait_exit(30000));
        }
        std::string output;
        const int rc = run_with_failure(c.failure_points, c.error, c.extra_flag, &output);
        EXPECT_EQ(3, rc) << output;
        EXPECT_NE(std::string::npos, output.find(c.report)) << output;
        EXPECT_NE(std::string::npos, output.find(c.log_text)) << output;
        EXPECT_EQ(std::string::npos, output.find("durable ")) << output;
        if (!c.is_new_log) {
            check_log(0, 1);  // whatever was written is sound and loads
        }
    }
}

}  // namespace
}  // namespace raft
