#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "zelno-rpc/data_factory.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/simple_data_pool.h"
#include "zelno-rpc/test/server_test_support.h"
#include "zelno-rpc/thread_local_data.h"
#include "zvar/variable.h"

namespace zelno {
namespace rpc {
namespace {

using r4test::TestService;

class IntFactory : public DataFactory {
public:
    void* CreateData() const override {
        ++created;
        return new int(0);
    }
    void DestroyData(void* data) const override { delete static_cast<int*>(data); }
    mutable std::atomic<int> created{0};
};

class ServerLocalDataTest : public ::testing::Test {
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

TEST_F(ServerLocalDataTest, SessionPoolIsReservedAtStartAndEmptiedAtJoin) {
    IntFactory factory;
    options.session_local_data_factory = &factory;
    options.reserved_session_local_data = 3;
    ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
    ASSERT_NE(nullptr, server.session_local_data_pool());
    EXPECT_EQ(3u, server.session_local_data_pool()->stat().nfree);
    const std::string name =
        "rpc_server_" + std::to_string(server.listen_address().port) + "_session_local_data_count";
    std::string value;
    for (int i = 0; i < 200 && value.empty(); ++i) {
        value = zvar::Variable::describe_exposed(name);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ("\"[0,3]\"", value);
    server.Stop(0);
    server.Join();
    EXPECT_EQ(0u, server.session_local_data_pool()->stat().nfree);
}

TEST_F(ServerLocalDataTest, ThreadLocalDataOutsideAServerThreadIsNull) {
    r4test::LogCapture log;
    EXPECT_EQ(nullptr, thread_local_data());
    EXPECT_FALSE(log.Contains("tls"));
}

bool FailOnce(void* arg) {
    // The third of the four calls fails.
    return static_cast<std::atomic<int>*>(arg)->fetch_add(1) != 2;
}

TEST_F(ServerLocalDataTest, FailingInitFunctionFailsTheStartAfterAllRan) {
    std::atomic<int> calls(0);
    options.zthread_init_fn = FailOnce;
    options.zthread_init_args = &calls;
    options.zthread_init_count = 4;
    r4test::LogCapture log;
    EXPECT_EQ(-1, server.Start("127.0.0.1:0", &options));
    EXPECT_EQ(4, calls.load());
    EXPECT_TRUE(log.Contains("1 zthread_init_fn failed"));
    EXPECT_EQ(Server::READY, server.status());
    // A later start without the function works.
    options.zthread_init_fn = nullptr;
    EXPECT_EQ(0, server.Start("127.0.0.1:0", &options));
}

TEST_F(ServerLocalDataTest, ThreadLocalFactoryMakesTheReservedObjects) {
    IntFactory factory;
    options.thread_local_data_factory = &factory;
    options.reserved_thread_local_data = 2;
    ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
    EXPECT_EQ(&factory, server.thread_local_options().thread_local_data_factory);
    EXPECT_EQ(2, factory.created.load());
    server.Stop(0);
    server.Join();
    EXPECT_EQ(nullptr, server.thread_local_options().thread_local_data_factory);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
