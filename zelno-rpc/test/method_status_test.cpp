#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/cpp/loopback_client.h"
#include "zelno-rpc/details/method_status.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/test/server_test_support.h"

namespace zelno {
namespace rpc {
namespace {

using r4test::TestService;
using tovra::testing::LoopbackClient;

// Calls of the method "Block" wait until the test opens the gate (bounded).
class Gate {
public:
    void Wait() {
        std::unique_lock<std::mutex> lock(_mutex);
        _cond.wait_for(lock, std::chrono::seconds(10), [this] { return _open; });
    }
    void Open() {
        std::lock_guard<std::mutex> guard(_mutex);
        _open = true;
        _cond.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _cond;
    bool _open = false;
};

class AdmissionTest : public ::testing::Test {
protected:
    void SetUp() override {
        r4test::RegisterR4tpOnce();
        options.has_builtin_services = false;
        ASSERT_EQ(0, server.AddService(&echo, SERVER_DOESNT_OWN_SERVICE));
    }
    void TearDown() override {
        gate.Open();
        for (std::thread& t : callers) {
            t.join();
        }
    }

    void Start() {
        ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
        port = server.listen_address().port;
    }

    // One call on a connection of its own; its error code and text.
    std::pair<int, std::string> Call(const std::string& method) {
        std::string error;
        std::unique_ptr<LoopbackClient> client = LoopbackClient::Connect(port, 15000, &error);
        if (client == nullptr ||
            !client->WriteAll(r4test::RequestFrame("r4test.EchoService." + method, "x"))) {
            return {-1, error};
        }
        std::string bytes;
        std::pair<int, std::string> result(-1, std::string());
        while (!r4test::CutResponse(&bytes, &result.first, &result.second)) {
            if (client->ReadSome(&bytes, 4096) <= 0) {
                return {-1, "no answer"};
            }
        }
        return result;
    }

    // Starts a blocking call in the background.
    void CallInBackground() {
        callers.emplace_back([this] { EXPECT_EQ(0, Call("Block").first); });
    }

    bool WaitUntil(const std::function<bool()>& condition) {
        for (int i = 0; i < 1000 && !condition(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return condition();
    }

    MethodStatus* Status(const std::string& method) {
        return server.FindMethodPropertyByFullName("r4test.EchoService." + method)->status;
    }

    Gate gate;
    TestService echo{"r4test.EchoService",
                     [this](const google::protobuf::MethodDescriptor* method, Controller*,
                            const google::protobuf::Message& request,
                            google::protobuf::Message* response) {
                         if (method->name() == "Block") {
                             gate.Wait();
                         }
                         r4test::SetText(response, r4test::GetText(request));
                     }};
    ServerOptions options;
    Server server;
    int port = 0;
    std::vector<std::thread> callers;
};

TEST_F(AdmissionTest, MethodLimitRefusesTheThirdCall) {
    server.MaxConcurrencyOf("r4test.EchoService.Block") = 2;
    Start();
    MethodStatus* status = Status("Block");
    const int64_t all_errors_before = MethodStatus::all_error_count();
    CallInBackground();
    CallInBackground();
    ASSERT_TRUE(WaitUntil([&] { return status->nprocessing() == 2; }));

    const std::pair<int, std::string> refused = Call("Block");
    EXPECT_EQ(ELIMIT, refused.first);
    EXPECT_EQ("Reached r4test.EchoService.Block's max_concurrency=2", refused.second);
    EXPECT_EQ(2, status->nprocessing());
    EXPECT_EQ(1, status->nerror());
    EXPECT_EQ(all_errors_before + 1, MethodStatus::all_error_count());

    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return status->nprocessing() == 0; }));
    EXPECT_EQ(0, Call("Block").first);
    EXPECT_EQ(3, status->latency_recorder().count());
}

TEST_F(AdmissionTest, ServerLimitRefusesBeforeTheMethodIsCounted) {
    options.max_concurrency = 1;
    Start();
    CallInBackground();
    ASSERT_TRUE(WaitUntil([&] { return Status("Block")->nprocessing() == 1; }));
    const std::pair<int, std::string> refused = Call("Echo");
    EXPECT_EQ(ELIMIT, refused.first);
    EXPECT_EQ("Reached server's max_concurrency=1", refused.second);
    EXPECT_EQ(1, server.concurrency());
    EXPECT_EQ(0, Status("Echo")->nprocessing());
    EXPECT_EQ(0, Status("Echo")->nerror());
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return server.concurrency() == 0; }));
}

TEST_F(AdmissionTest, JoinWaitsForTheCallInFlight) {
    Start();
    CallInBackground();
    ASSERT_TRUE(WaitUntil([&] { return Status("Block")->nprocessing() == 1; }));
    server.Stop(0);
    EXPECT_FALSE(server.IsRunning());
    gate.Open();
    server.Join();
    EXPECT_EQ(Server::READY, server.status());
}

TEST(MethodStatusTest, ZeroOrNegativeLimitAdmitsEveryCall) {
    for (int limit : {0, -1}) {
        MethodStatus status;
        status.max_concurrency() = limit;
        for (int i = 0; i < 100; ++i) {
            EXPECT_TRUE(status.OnRequested());
        }
        EXPECT_EQ(100, status.nprocessing());
    }
}

TEST(MethodStatusTest, DescribesAnIdleMethodInTwelveZeroLines) {
    MethodStatus status;
    std::ostringstream os;
    DescribeOptions options;
    options.use_html = false;
    status.Describe(os, options);
    const char* labels[] = {"count", "error", "error_qps", "latency", "latency_50", "latency_90",
                            "latency_99", "latency_999", "latency_9999", "max_latency", "qps",
                            "processing"};
    std::string expected;
    for (const char* label : labels) {
        expected += std::string(label) + ": 0\n";
    }
    EXPECT_EQ(expected, os.str());
}

TEST(MethodStatusTest, ExposesUnderThePrefixAndHidesOnDestruction) {
    std::unique_ptr<MethodStatus> status(new MethodStatus);
    ASSERT_EQ(0, status->Expose("r4_method_status_test"));
    status->OnRequested();
    status->OnResponded(true, 10);
    std::ostringstream html;
    DescribeOptions options;
    options.use_html = true;
    status->Describe(html, options);
    EXPECT_NE(std::string::npos,
              html.str().find("<span id=\"value-r4_method_status_test_processing\">0</span>"));
    // A second method cannot take the same names.
    MethodStatus other;
    EXPECT_EQ(-1, other.Expose("r4_method_status_test"));
    status.reset();
    EXPECT_EQ(0, other.Expose("r4_method_status_test"));
}

TEST(MethodStatusTest, NoTagStatisticsWithoutAKey) {
    MethodStatus status;
    status.OnRequested();
    status.OnResponded(true, 5, nullptr);
    EXPECT_EQ(0u, MethodStatus::tag_latency_size());
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
