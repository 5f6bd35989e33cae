#include "common/config.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "common/host_address.h"
#include "common/test/test_wait.h"
#include "vexlog/vexlog_sink.h"

namespace tovrafs {
namespace {

class LocalAddrTest : public ::testing::Test {
protected:
    ~LocalAddrTest() override { set_local_addr(base::EndPoint()); }

    google::FlagSaver flag_saver_;
};

TEST_F(LocalAddrTest, GivenAddressAndPortAreKept) {
    FLAGS_ip_and_port = "10.1.2.3:8500";
    ASSERT_EQ(0, init_local_addr());
    EXPECT_STREQ("10.1.2.3:8500", base::endpoint2str(get_local_addr()).c_str());
}

// Runs init_local_addr in a child process and returns the endpoint it derived ("" on failure),
// with the child's process id in *pid.
std::string EndpointOfChildProcess(pid_t* pid) {
    int fds[2];
    if (pipe(fds) != 0) {
        return "";
    }
    *pid = fork();
    if (*pid == 0) {
        close(fds[0]);
        const std::string text =
            init_local_addr() == 0 ? base::endpoint2str(get_local_addr()).c_str() : "";
        (void)!write(fds[1], text.data(), text.size());
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buffer[128];
    ssize_t n;
    while (*pid > 0 && (n = read(fds[0], buffer, sizeof(buffer))) > 0) {
        text.append(buffer, n);
    }
    close(fds[0]);
    if (*pid > 0) {
        waitpid(*pid, nullptr, 0);
    }
    return text;
}

// The node endpoint keys the metadata server's reply cache: two mounts of one host, even started
// in the same second, must never share one.
TEST_F(LocalAddrTest, ZeroPortNamesTheProcess) {
    FLAGS_ip_and_port = "127.0.0.1:0";
    const time_t before = time(nullptr);
    pid_t first_pid = 0;
    pid_t second_pid = 0;
    const std::string first = EndpointOfChildProcess(&first_pid);
    const std::string second = EndpointOfChildProcess(&second_pid);
    ASSERT_EQ(0, init_local_addr());
    const time_t after = time(nullptr);
    const std::string own = base::endpoint2str(get_local_addr()).c_str();
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    EXPECT_NE(first, own);
    EXPECT_NE(second, own);

    // Each port is the one of its process id and start second, on the given address.
    const struct {
        std::string endpoint;
        pid_t pid;
    } processes[] = {{first, first_pid}, {second, second_pid}, {own, getpid()}};
    for (const auto& process : processes) {
        bool matches = false;
        for (time_t t = before; t <= after; ++t) {
            const int32_t port = node_port_of_process(process.pid, t);
            matches = matches || process.endpoint == "127.0.0.1:" + std::to_string(port);
        }
        EXPECT_TRUE(matches) << process.endpoint << " pid " << process.pid;
    }
}

TEST_F(LocalAddrTest, AnyAddressIsReplacedByTheHosts) {
    if (get_host_ip() == 0 && base::my_ip().s_addr == 0) {
        GTEST_SKIP() << "this host has no address but loopback";
    }
    FLAGS_ip_and_port = "0.0.0.0:0";
    base::LogCapture capture;
    const time_t before = time(nullptr);
    ASSERT_EQ(0, init_local_addr());
    const time_t after = time(nullptr);
    const base::EndPoint point = get_local_addr();
    EXPECT_NE(0u, point.ip.s_addr);
    EXPECT_TRUE(point.port == node_port_of_process(getpid(), before) ||
                point.port == node_port_of_process(getpid(), after))
        << point.port;
    EXPECT_TRUE(capture.contains("succ to init local addr ip:")) << capture.text();
}

TEST_F(LocalAddrTest, BadTextsFail) {
    for (const char* text : {"", "10.1.2.3", "10.1.2.3:70000", "[::1]:80", "host:80"}) {
        base::LogCapture capture;
        set_local_addr(base::EndPoint());
        FLAGS_ip_and_port = text;
        EXPECT_EQ(-1, init_local_addr()) << text;
        EXPECT_TRUE(capture.contains("--ip_and_port bad format")) << text;
        EXPECT_EQ(base::EndPoint(), get_local_addr());
    }
}

TEST(NodePortTest, EveryLiveProcessGetsItsOwnPort) {
    // Process ids 70000 and 4464 share their low 16 bits; started in the same second they must
    // still differ.
    EXPECT_NE(node_port_of_process(70000, 1000), node_port_of_process(4464, 1000));
    EXPECT_NE(node_port_of_process(100, 5), node_port_of_process(101, 5));
    EXPECT_NE(node_port_of_process(100, 5), node_port_of_process(100, 6));
    EXPECT_GE(node_port_of_process(4194303, 0x7fffffff), 0);
    EXPECT_EQ(node_port_of_process(1234, 99), node_port_of_process(1234, 99));
    // The one process id and second whose bits spell the port of host-name endpoints.
    EXPECT_EQ(base::EXTENDED_ENDPOINT_PORT, (241126 << 9) | 277);
    EXPECT_NE(base::EXTENDED_ENDPOINT_PORT, node_port_of_process(241126, 277));
    EXPECT_NE(node_port_of_process(241126, 277), node_port_of_process(241127, 277));
}

class VexlogSetupTest : public ::testing::Test {
protected:
    VexlogSetupTest() {
        char pattern[] = "/tmp/common_vexlog_XXXXXX";
        dir_ = mkdtemp(pattern);
        FLAGS_vexlog_path = dir_ + "/log";
        FLAGS_vexlog_process = "config_test";
    }
    ~VexlogSetupTest() override {
        logging::SetLogSink(nullptr);
        logging::VexlogSink::GetInstance()->Unload();
        system(("rm -rf " + dir_).c_str());
    }
    std::string Read(const std::string& name) {
        std::ifstream in(dir_ + "/log/" + name);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    google::FlagSaver flag_saver_;
    std::string dir_;
};

TEST_F(VexlogSetupTest, WarningsGoToBothFilesAndInfoToTheMainOne) {
    ASSERT_EQ(0, init_vexlog());
    LOG(WARNING) << "a warning line 4711";
    LOG(INFO) << "an info line 4712";
    // The asynchronous writer flushes on its own schedule; closing makes it write everything.
    logging::SetLogSink(nullptr);
    logging::VexlogSink::GetInstance()->Unload();
    const std::string main_log = Read("config_test.log");
    const std::string wf_log = Read("config_test.log.wf");
    EXPECT_NE(std::string::npos, main_log.find("a warning line 4711")) << main_log;
    EXPECT_NE(std::string::npos, main_log.find("an info line 4712")) << main_log;
    EXPECT_NE(std::string::npos, wf_log.find("a warning line 4711")) << wf_log;
    EXPECT_EQ(std::string::npos, wf_log.find("an info line 4712")) << wf_log;
}

TEST(CommonGflagTest, ForcesTheProductsValues) {
    google::FlagSaver saver;
    ASSERT_FALSE(logging::FLAGS_crash_on_fatal_log);
    init_common_gflag();
    EXPECT_TRUE(logging::FLAGS_crash_on_fatal_log);
}

TEST(CommonFlagsTest, Defaults) {
    struct Case {
        const char* name;
        const char* default_value;
    };
    const Case cases[] = {
        {"ip_and_port", ""},           {"vexlog_path", "log"},
        {"vexlog_split_type", "1"},    {"vexlog_quota_size", "4096"},
        {"vexlog_quota_day", "7"},     {"vexlog_quota_hour", "0"},
        {"vexlog_cut_size_mb", "1024"}, {"vexlog_enable_async", "true"},
        {"vexlog_enable_wf", "true"},  {"use_vexlog", "true"},
        {"init_local_addr_retry_count", "5"}, {"tovrafs_master_rg_id", "tovrafs_master"},
        {"tovrafs_namespace_rg_id", "tovrafs_namespace"},
        {"tovrafs_dataset_job_gc_interval_s", "3600"},
        {"tovrafs_max_connections_per_node", "4"},
        {"tovrafs_dataserver_block_size", "4194304"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.default_value, google::GetCommandLineFlagInfoOrDie(c.name).default_value)
            << c.name;
    }
    google::FlagSaver saver;
    EXPECT_TRUE(google::SetCommandLineOption("tovrafs_dataset_job_gc_interval_s", "0").empty());
    EXPECT_EQ(3600, FLAGS_tovrafs_dataset_job_gc_interval_s);
}

}  // namespace
}  // namespace tovrafs
