#include "common/config.h"

#include <stdlib.h>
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

TEST_F(LocalAddrTest, ZeroPortBecomesARandomPortFrom7000) {
    FLAGS_ip_and_port = "127.0.0.1:0";
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(0, init_local_addr());
        const base::EndPoint point = get_local_addr();
        EXPECT_STREQ("127.0.0.1", base::ip2str(point.ip).c_str());
        EXPECT_GE(point.port, 7000);
        EXPECT_LE(point.port, 65535);
    }
}

TEST_F(LocalAddrTest, AnyAddressIsReplacedByTheHosts) {
    if (get_host_ip() == 0 && base::my_ip().s_addr == 0) {
        GTEST_SKIP() << "this host has no address but loopback";
    }
    FLAGS_ip_and_port = "0.0.0.0:0";
    base::LogCapture capture;
    ASSERT_EQ(0, init_local_addr());
    const base::EndPoint point = get_local_addr();
    EXPECT_NE(0u, point.ip.s_addr);
    EXPECT_GE(point.port, 7000);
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
