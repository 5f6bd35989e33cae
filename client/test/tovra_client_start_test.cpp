// The client facade's configuration (the order of the sources of a flag's value, the log file
// name) and its start and stop, which run in child processes so that the singletons they start
// and the exit handler they register stay out of the other tests.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/test/log_capture.h"
#include "client/backend_client.h"
#include "client/cache_path.h"
#include "client/cache_space_manager.h"
#include "client/meta_manager.h"
#include "client/testing/memory_backend.h"
#include "client/tovra_client.h"
#include "common/config.h"
#include "common/rpc_call.h"
#include "common/types.h"

namespace tovrafs {
namespace {

// A temporary directory removed at the end of the test.
class TempDir {
public:
    TempDir() {
        char dir[] = "/tmp/tovra_client_start_test.XXXXXX";
        _path = mkdtemp(dir) == nullptr ? "" : dir;
    }
    ~TempDir() { base::DeleteFile(base::FilePath(_path), true); }
    const std::string& path() const { return _path; }
    std::string Write(const std::string& name, const std::string& content) const {
        const std::string file = _path + "/" + name;
        std::ofstream(file) << content;
        return file;
    }

private:
    std::string _path;
};

TEST(TovraClientConfigTest, SourcesOverrideInOrder) {
    google::FlagSaver saver;
    TempDir dir;
    TovraClientOptions options;
    options.use_vexlog = true;
    options.master_addr = "10.0.0.1:8000";
    options.namespace_str = "ns1";
    options.min_log_level = 0;

    base::LogCapture capture;
    // Without a flags file the fixed values stand.
    ASSERT_EQ(0, TovraClient::GetInstance()->load_config(options));
    EXPECT_EQ(60000, FLAGS_call_total_timeout_ms);
    EXPECT_EQ("0.0.0.0:8500", FLAGS_ip_and_port);
    EXPECT_EQ("10.0.0.1:8000", FLAGS_tovrafs_master);
    EXPECT_EQ("tovrafs", FLAGS_vexlog_process);

    // The flags file beats the fixed values; sections of other programs do not apply.
    options.internal_conf_path = dir.Write(
        "client.conf",
        "--call_total_timeout_ms=1234\n--tovrafs_client_log_file_tag=namespace\n"
        "otherprogram\n--connect_timeout_ms=777\n");
    ASSERT_EQ(0, TovraClient::GetInstance()->load_config(options));
    EXPECT_EQ(1234, FLAGS_call_total_timeout_ms);
    EXPECT_EQ(3000, FLAGS_connect_timeout_ms);
    EXPECT_EQ("tovrafs_ns1", FLAGS_vexlog_process);
    // The start-up applies the command line afterwards, which beats both.
    google::SetCommandLineOption("call_total_timeout_ms", "8");
    EXPECT_EQ(8, FLAGS_call_total_timeout_ms);

    // A level of -1 leaves what the fixed values and the file set; options beat the file.
    options.internal_conf_path = dir.Write("levels.conf", "--min_log_level=3\n");
    options.min_log_level = -1;
    options.attr_cache_seconds = 2;
    options.data_cache_dir = "/data/cache/";
    ASSERT_EQ(0, TovraClient::GetInstance()->load_config(options));
    EXPECT_EQ(3, logging::FLAGS_min_log_level);
    EXPECT_EQ(2000, FLAGS_tovrafs_client_attr_cache_lifecycle_ms);
    EXPECT_EQ("/data/cache/", FLAGS_tovrafs_client_data_cache_path);
    options.internal_conf_path.clear();
    ASSERT_EQ(0, TovraClient::GetInstance()->load_config(options));
    EXPECT_EQ(1, logging::FLAGS_min_log_level);
    options.min_log_level = 0;

    // A missing file is no failure; an unreadable one is.
    options.internal_conf_path = dir.path() + "/absent.conf";
    EXPECT_EQ(0, TovraClient::GetInstance()->load_config(options));
    options.internal_conf_path = dir.Write("bad.conf", "--call_total_timeout_ms=soon\n");
    EXPECT_EQ(-1, TovraClient::GetInstance()->load_config(options));
    EXPECT_TRUE(capture.contains("Failed load " + options.internal_conf_path));
}

TEST(TovraClientConfigTest, LogFileNames) {
    google::FlagSaver saver;
    struct Case {
        const char* tag;
        const char* namespace_name;
        std::string expected;
    };
    const Case cases[] = {
        {"namespace", "ns1", "tovrafs_ns1"},
        {"namespace", "", "tovrafs_10.0.0.1:8000"},
        {"pid", "ns1", "tovrafs_" + std::to_string(getpid())},
        {"PID", "ns1", "tovrafs"},
        {"", "ns1", "tovrafs"},
    };
    for (const Case& c : cases) {
        FLAGS_tovrafs_client_log_file_tag = c.tag;
        TovraClientOptions options;
        options.master_addr = "10.0.0.1:8000";
        options.namespace_str = c.namespace_name;
        ASSERT_EQ(0, TovraClient::GetInstance()->load_config(options));
        EXPECT_EQ(c.expected, FLAGS_vexlog_process) << c.tag << "/" << c.namespace_name;
    }
    TovraClientOptions to_stdout;
    to_stdout.use_vexlog = false;
    ASSERT_EQ(0, TovraClient::GetInstance()->load_config(to_stdout));
    EXPECT_FALSE(FLAGS_use_vexlog);
}

// Writes every log statement to standard error, where the death-test machinery reads it.
class StderrSink : public logging::LogSink {
public:
    bool OnLogMessage(int, const char*, int, const base::StringPiece& content) override {
        fprintf(stderr, "%.*s\n", static_cast<int>(content.size()), content.data());
        return true;
    }
};

std::atomic<int> g_backend_starts{0};

int start_memory_backend() {
    g_backend_starts.fetch_add(1);
    g_backend_client = new MemoryBackend;
    return 0;
}

int fail_backend() {
    g_backend_starts.fetch_add(1);
    return -1;
}

void stop_report() { LOG(INFO) << "report stopper called"; }

// The child's set-up: logs to standard error, a private cache directory, no log files.
void prepare_child(const std::string& cache_dir) {
    logging::SetLogSink(new StderrSink);
    FLAGS_use_vexlog = false;
    FLAGS_ip_and_port = "127.0.0.1:8500";
    FLAGS_tovrafs_client_data_cache_path = cache_dir;
    // The cache managers judge the disk the test runs on: let any fill level pass.
    FLAGS_tovrafs_client_data_low_safe_threshold = 99;
    FLAGS_tovrafs_client_data_high_safe_threshold = 100;
    set_report_client_stopper(stop_report);
}

TEST(TovraClientStartDeathTest, InitRunsOnceAndShutdownStopsInOrder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    EXPECT_EXIT(
        {
            prepare_child(dir.path() + "/cache");
            set_backend_client_initializer(start_memory_backend);
            TovraClient client;
            const time_t before = time(nullptr);
            if (client.init() != 0 || client.init() != 0 || g_backend_starts.load() != 1) {
                _exit(3);
            }
            // The node port names this process at the time init ran.
            bool port_matches = false;
            for (time_t t = before; t <= time(nullptr); ++t) {
                port_matches |= get_local_addr().port == node_port_of_process(getpid(), t);
            }
            if (FLAGS_tovrafs_client_data_cache_path != dir.path() + "/cache/" ||
                FLAGS_tovrafs_client_data_cache_path_internal.size() !=
                    FLAGS_tovrafs_client_data_cache_path.size() + 36 ||
                g_tovrafs_client_version.load() != (1ULL << 56) + (2ULL << 48) + (4ULL << 32) + 2481 ||
                !port_matches) {
                _exit(4);
            }
            exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Success TovraInit.*Success stop file manager.*Success stop meta cache.*"
        "report stopper called.*Success stop report client.*Success TovraShutdown");
}

TEST(TovraClientStartDeathTest, FailedInitIsNotRetried) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    EXPECT_EXIT(
        {
            prepare_child(dir.path() + "/cache");
            set_backend_client_initializer(fail_backend);
            TovraClient client;
            if (client.init() != -1 || client.init() != -1 || g_backend_starts.load() != 1) {
                _exit(3);
            }
            // No exit handler was registered: nothing is stopped.
            exit(0);
        },
        ::testing::ExitedWithCode(0), "init backend client failed");
}

TEST(TovraClientStartDeathTest, ShutdownWithoutStartStopsTheSingletons) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            logging::SetLogSink(new StderrSink);
            set_report_client_stopper(stop_report);
            TovraShutdown();
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "report stopper called.*Success TovraShutdown");
}

}  // namespace
}  // namespace tovrafs
