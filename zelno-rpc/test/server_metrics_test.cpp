#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "zelno-rpc/builtin/tabbed.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/version.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/test/server_test_support.h"
#include "zvar/variable.h"

namespace zelno {
namespace rpc {

DECLARE_string(customized_server_prefix);
DECLARE_bool(server_info_contains_ip);

namespace {

using r4test::TestService;

// A page service with two tabs.
class TabbedService : public TestService, public Tabbed {
public:
    TabbedService() : TestService("r4test.FileService") {}
    void GetTabInfo(TabInfoList* list) const override {
        TabInfo* a = list->add();
        a->tab_name = "files";
        a->path = "/files";
        TabInfo* b = list->add();
        b->tab_name = "meta";
        b->path = "/meta";
    }
};

class BrokenTabService : public TestService, public Tabbed {
public:
    BrokenTabService() : TestService("PlainService") {}
    void GetTabInfo(TabInfoList* list) const override { list->add()->tab_name = "no path"; }
};

class ServerMetricsTest : public ::testing::Test {
protected:
    void SetUp() override {
        r4test::RegisterR4tpOnce();
        options.has_builtin_services = false;
        ASSERT_EQ(0, server.AddService(&echo, SERVER_DOESNT_OWN_SERVICE));
    }
    TestService echo{"r4test.EchoService"};
    ServerOptions options;
    Server server;
};

TEST_F(ServerMetricsTest, PrefixFollowsTheFlags) {
    ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
    const std::string port = std::to_string(server.listen_address().port);
    EXPECT_EQ("rpc_server_" + port, server.ServerPrefix());
    // The metrics zthread reads the flags once as it starts: let it, before they change.
    for (int i = 0; i < 500 && zvar::Variable::describe_exposed("rpc_server_" + port +
                                                                "_service_count")
                                   .empty();
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FLAGS_server_info_contains_ip = true;
    EXPECT_EQ("rpc_server_127.0.0.1:" + port, server.ServerPrefix());
    FLAGS_customized_server_prefix = "mysrv";
    EXPECT_EQ("mysrv", server.ServerPrefix());
    FLAGS_customized_server_prefix = "";
    FLAGS_server_info_contains_ip = false;
}

TEST_F(ServerMetricsTest, DerivedVariablesAreExposedWhileRunning) {
    ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
    const std::string prefix = "rpc_server_" + std::to_string(server.listen_address().port);
    std::string value;
    for (int i = 0; i < 200 && value.empty(); ++i) {
        value = zvar::Variable::describe_exposed(prefix + "_service_count");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ("1", value);
    EXPECT_EQ("0", zvar::Variable::describe_exposed(prefix + "_builtin_service_count"));
    EXPECT_EQ("0", zvar::Variable::describe_exposed(prefix +
                                                    "_r4test_echo_service_echo_processing"));
    // Only servers with a session-local factory have the pool variable.
    EXPECT_EQ("", zvar::Variable::describe_exposed(prefix + "_session_local_data_count"));
    server.Stop(0);
    server.Join();
    EXPECT_EQ("", zvar::Variable::describe_exposed(prefix + "_service_count"));
}

TEST_F(ServerMetricsTest, VersionNamesTheUserServicesUnlessSet) {
    ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
    EXPECT_EQ("zelno::rpc::r4test::TestService", server.version());
    Server named;
    named.set_version("mine");
    TestService plain("PlainService");
    ASSERT_EQ(0, named.AddService(&plain, SERVER_DOESNT_OWN_SERVICE));
    ASSERT_EQ(0, named.Start("127.0.0.1:0", &options));
    EXPECT_EQ("mine", named.version());
}

TEST_F(ServerMetricsTest, TabsOfTabbedServices) {
    TabbedService tabbed;
    ASSERT_EQ(0, server.AddService(&tabbed, SERVER_DOESNT_OWN_SERVICE));
    EXPECT_TRUE(server.FindMethodPropertyByFullName("r4test.FileService.Get")->params.is_tabbed);
    BrokenTabService broken;
    r4test::LogCapture log;
    EXPECT_EQ(-1, server.AddService(&broken, SERVER_DOESNT_OWN_SERVICE));
    EXPECT_TRUE(log.Contains("Invalid TabInfo: path= tab_name=no path"));
    EXPECT_EQ(nullptr, server.FindServiceByFullName("PlainService"));

    std::ostringstream os;
    server.PrintTabsBody(os, "meta");
    EXPECT_EQ(
        "<ul class='tabs-menu'>\n<li id='/files'>files</li>\n"
        "<li id='/meta' class='current'>meta</li>\n"
        "<li id='/index?as_more' class='help'>?</li>\n</ul>\n<div style='height:40px;'></div>",
        os.str());
    std::ostringstream none;
    server.PrintTabsBody(none, "nothing");
    EXPECT_EQ(std::string::npos, none.str().find("current"));
}

// What the process supports is readable without a server running.
TEST(ProcessWideVariablesTest, NameWhatIsRegistered) {
    GlobalInitializeOrDie();
    const struct {
        const char* name;
        const char* holds;
    } cases[] = {{"rpc_load_balancer", "rr"},    {"rpc_naming_service", "list"},
                 {"rpc_protocols", "http"},      {"rpc_compressions", "gzip"},
                 {"rpc_profilers", "contention"}};
    for (const auto& c : cases) {
        EXPECT_NE(std::string::npos, zvar::Variable::describe_exposed(c.name).find(c.holds))
            << c.name << ": " << zvar::Variable::describe_exposed(c.name);
    }
    EXPECT_EQ(VersionInfo::XDSVersion(), zvar::Variable::describe_exposed("xds_version"));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
