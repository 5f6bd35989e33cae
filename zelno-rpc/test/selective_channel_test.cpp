// The selective channel and its "_dynpart" policy: sub channels as fake sockets, retries and
// backup tries across them over loopback echo servers, a failed sub channel health-checked and
// revived, cancellation of outstanding sub-calls with one run of done, and the ownership rule of
// AddChannel.

#include <errno.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/policy/dynpart_load_balancer.h"
#include "zelno-rpc/selective_channel.h"
#include "zelno-rpc/socket_map.h"
#include "zelno-rpc/test/echo_server_fixture.h"
#include "zelno-rpc/test/server_test_support.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {
namespace {

using echotest::EchoRequest;
using echotest::EchoResponse;
using echotest::EchoServer;

// A sub channel without servers: answers with its name (or fails with fail_code) from a zthread
// of its own, with the weight and health the test sets; counts its calls and its deletion.
class FakeSubChannel : public ChannelBase {
public:
    FakeSubChannel(const std::string& name, int weight, std::atomic<int>* deleted = nullptr)
        : _name(name), _weight(weight), _deleted(deleted) {}
    ~FakeSubChannel() override {
        if (_deleted != nullptr) {
            _deleted->fetch_add(1);
        }
    }

    void CallMethod(const google::protobuf::MethodDescriptor*,
                    google::protobuf::RpcController* controller,
                    const google::protobuf::Message*, google::protobuf::Message* response,
                    google::protobuf::Closure* done) override {
        calls.fetch_add(1);
        if (fail_code.load() != 0) {
            static_cast<Controller*>(controller)->SetFailed(fail_code.load(), "%s fails",
                                                            _name.c_str());
        } else {
            static_cast<EchoResponse*>(response)->set_served_by(_name);
        }
        zthread_t tid;
        if (zthread_start_background(&tid, nullptr, RunDone, done) != 0) {
            done->Run();
        }
    }
    int Weight() override { return _weight; }
    int CheckHealth() override { return 0; }
    void Describe(std::ostream& os, const DescribeOptions&) const override {
        os << "{Fake " << _name << '}';
    }

    std::atomic<int> calls{0};
    std::atomic<int> fail_code{0};

private:
    static void* RunDone(void* arg) {
        static_cast<google::protobuf::Closure*>(arg)->Run();
        return nullptr;
    }

    std::string _name;
    int _weight;
    std::atomic<int>* _deleted;
};

// A done that counts its runs and keeps what the controller showed at that moment.
class RecordingDone : public google::protobuf::Closure {
public:
    explicit RecordingDone(Controller* cntl) : _cntl(cntl) {}
    void Run() override {
        const Controller* sub = _cntl->sub(0);
        sub_error.store(sub != nullptr ? sub->ErrorCode() : -12345);
        runs.fetch_add(1);
    }
    // Waits at most `timeout_ms` for the first run.
    bool WaitForRun(int timeout_ms) {
        const int64_t deadline = base::gettimeofday_ms() + timeout_ms;
        while (runs.load() == 0 && base::gettimeofday_ms() < deadline) {
            zthread_usleep(2000);
        }
        return runs.load() > 0;
    }

    std::atomic<int> runs{0};
    std::atomic<int> sub_error{0};

private:
    Controller* _cntl;
};

class SelectiveChannelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GlobalInitializeOrDie(); }

    // A channel to one echo server of this test, tries of its own disabled so that the
    // selective channel's retries are what is seen.
    static Channel* ChannelTo(const EchoServer& server) {
        ChannelOptions options;
        options.timeout_ms = 2000;
        options.max_retry = 0;
        std::unique_ptr<Channel> channel(new Channel);
        if (channel->Init(server.address().c_str(), &options) != 0) {
            return nullptr;
        }
        return channel.release();
    }
    static std::string Describe(const ChannelBase& channel, bool verbose) {
        DescribeOptions options;
        options.verbose = verbose;
        std::ostringstream os;
        channel.Describe(os, options);
        return os.str();
    }
    // Waits at most `timeout_ms` for a logged line holding `text`.
    static bool WaitForLine(const r4test::LogCapture& log, const std::string& text,
                            int timeout_ms) {
        const int64_t deadline_ms = base::gettimeofday_ms() + timeout_ms;
        while (!log.Contains(text) && base::gettimeofday_ms() < deadline_ms) {
            zthread_usleep(10000);
        }
        return log.Contains(text);
    }
};

TEST_F(SelectiveChannelTest, InitAddAndDescribeEdges) {
    r4test::LogCapture log;
    SelectiveChannel channel;
    EXPECT_FALSE(channel.initialized());
    EXPECT_EQ(-1, channel.CheckHealth());
    EXPECT_EQ("{SelectiveChannel lb=uninitialized}", Describe(channel, false));
    FakeSubChannel early("early", 1);
    EXPECT_EQ(-1, channel.AddChannel(&early, nullptr));
    EXPECT_TRUE(log.Contains("You must call Init() to initialize a SelectiveChannel"));
    Controller uninitialised;
    EXPECT_EQ("E" + std::to_string(EINVAL), echotest::CallEcho(&channel, &uninitialised));
    EXPECT_NE(std::string::npos, uninitialised.ErrorText().find("is not initialized yet"));

    ASSERT_EQ(0, channel.Init("rr", nullptr));
    EXPECT_EQ(-1, channel.Init("rr", nullptr));
    EXPECT_TRUE(log.Contains("Already initialized"));
    EXPECT_EQ(-1, channel.AddChannel(nullptr, nullptr));
    EXPECT_TRUE(log.Contains("Parameter[sub_channel] is NULL"));
    SelectiveChannel::ChannelHandle first = INVALID_SOCKET_ID;
    ASSERT_EQ(0, channel.AddChannel(new FakeSubChannel("A", 1), &first));
    ASSERT_EQ(0, channel.AddChannel(new FakeSubChannel("B", 1), nullptr));
    EXPECT_NE(INVALID_SOCKET_ID, first);
    EXPECT_EQ("{SelectiveChannel lb=2}", Describe(channel, false));
    EXPECT_NE(std::string::npos,
              Describe(channel, true).find("{ChannelBalancer chans=[{Fake "));
    EXPECT_EQ(0, channel.CheckHealth());
    EXPECT_EQ(-1, channel.Weight());

    SelectiveChannel bad_policy;
    EXPECT_EQ(-1, bad_policy.Init("no_such_policy", nullptr));
    EXPECT_TRUE(log.Contains("Fail to init lb"));
}

// Every refusal leaves the sub channel with the caller, who deletes it once; an accepted one is
// deleted by the selective channel, once, when it is removed.
TEST_F(SelectiveChannelTest, AddChannelOwnershipOnEveryPath) {
    r4test::LogCapture log;
    std::atomic<int> deleted{0};
    {
        SelectiveChannel channel;
        ASSERT_EQ(0, channel.Init("rr", nullptr));
        FakeSubChannel* sub = new FakeSubChannel("A", 1, &deleted);
        SelectiveChannel::ChannelHandle handle = INVALID_SOCKET_ID;
        ASSERT_EQ(0, channel.AddChannel(sub, &handle));
        EXPECT_EQ(-1, channel.AddChannel(sub, nullptr));
        EXPECT_TRUE(log.Contains("Duplicated sub_channel="));
        EXPECT_EQ(0, deleted.load());
        channel.RemoveAndDestroyChannel(handle + 1000000);  // unknown: nothing happens
        EXPECT_EQ(0, deleted.load());
        channel.RemoveAndDestroyChannel(handle);
        EXPECT_EQ(1, deleted.load());
        EXPECT_EQ("{SelectiveChannel lb=0}", Describe(channel, false));
    }
    EXPECT_EQ(1, deleted.load());

    // "wrr" refuses a server without a weight tag: the fake socket goes, the sub channel stays.
    SelectiveChannel weighted_by_tag;
    ASSERT_EQ(0, weighted_by_tag.Init("wrr", nullptr));
    std::unique_ptr<FakeSubChannel> refused(new FakeSubChannel("B", 1, &deleted));
    EXPECT_EQ(-1, weighted_by_tag.AddChannel(refused.get(), nullptr));
    EXPECT_EQ(1, deleted.load());

    // A channel that cannot be weighed is refused by a policy that weighs sub channels.
    SelectiveChannel dynpart;
    ASSERT_EQ(0, dynpart.Init("_dynpart", nullptr));
    std::unique_ptr<SelectiveChannel> unweighable(new SelectiveChannel);
    ASSERT_EQ(0, unweighable->Init("rr", nullptr));
    EXPECT_EQ(-1, dynpart.AddChannel(unweighable.get(), nullptr));
    EXPECT_TRUE(log.Contains("has no weight"));
    SelectiveChannel plain;
    ASSERT_EQ(0, plain.Init("rr", nullptr));
    SelectiveChannel* nested = new SelectiveChannel;
    ASSERT_EQ(0, nested->Init("rr", nullptr));
    EXPECT_EQ(0, plain.AddChannel(nested, nullptr));
}

TEST_F(SelectiveChannelTest, DynPartPolicyListAndDescription) {
    r4test::LogCapture log;
    policy::DynPartLoadBalancer lb;
    DescribeOptions brief;
    brief.verbose = false;
    std::ostringstream os;
    lb.Describe(os, brief);
    EXPECT_EQ("dynpart", os.str());
    SocketUniquePtr chosen;
    LoadBalancer::SelectIn in;
    LoadBalancer::SelectOut out(&chosen);
    EXPECT_EQ(ENODATA, lb.SelectServer(in, &out));
    EXPECT_EQ(1u, lb.AddServersInBatch({ServerId(7), ServerId(7)}));
    EXPECT_TRUE(log.Contains("Fail to AddServersInBatch, expected 2 actually 1"));
    EXPECT_EQ(1u, lb.RemoveServersInBatch({ServerId(7), ServerId(8)}));
    EXPECT_TRUE(log.Contains("Fail to RemoveServersInBatch, expected 2 actually 1"));
    std::unique_ptr<LoadBalancer, void (*)(LoadBalancer*)> copy(
        lb.New(), [](LoadBalancer* p) { p->Destroy(); });
    ASSERT_NE(nullptr, copy);
}

// How "_dynpart" shares calls among sub channels of the given weights.
TEST_F(SelectiveChannelTest, DynPartSharesCallsByWeight) {
    struct Case {
        std::vector<int> weights;
        int calls;
        // Expected share of each sub channel, with a tolerance; -1 means "no call at all" is
        // not asserted (a share of exactly 0 is asserted as 0).
        std::vector<double> shares;
        bool all_fail;
    };
    const std::vector<Case> cases = {
        {{3, 1}, 400, {0.75, 0.25}, false},
        {{0, 5}, 50, {0.0, 1.0}, false},
        {{0}, 10, {1.0}, false},
        {{0, 0}, 10, {0.0, 0.0}, true},
        // More usable sub channels than candidates: the first eight share the calls.
        {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 200,
         {0.125, 0.125, 0.125, 0.125, 0.125, 0.125, 0.125, 0.125, 0.0, 0.0}, false},
    };
    for (const Case& c : cases) {
        r4test::LogCapture log;
        SelectiveChannel channel;
        ChannelOptions options;
        options.max_retry = 0;
        ASSERT_EQ(0, channel.Init("_dynpart", &options));
        std::vector<FakeSubChannel*> subs;
        for (size_t i = 0; i < c.weights.size(); ++i) {
            subs.push_back(new FakeSubChannel(std::string(1, static_cast<char>('A' + i)),
                                              c.weights[i]));
            ASSERT_EQ(0, channel.AddChannel(subs.back(), nullptr));
        }
        int failed = 0;
        for (int i = 0; i < c.calls; ++i) {
            Controller cntl;
            echotest::CallEcho(&channel, &cntl);
            if (cntl.Failed()) {
                ++failed;
                EXPECT_EQ(EHOSTDOWN, cntl.ErrorCode()) << cntl.ErrorText();
            }
        }
        EXPECT_EQ(c.all_fail ? c.calls : 0, failed);
        for (size_t i = 0; i < subs.size(); ++i) {
            const double share = static_cast<double>(subs[i]->calls.load()) / c.calls;
            if (c.shares[i] == 0.0) {
                EXPECT_EQ(0, subs[i]->calls.load()) << "sub " << i;
            } else {
                EXPECT_NEAR(c.shares[i], share, 0.1) << "sub " << i;
            }
        }
        EXPECT_FALSE(log.Contains("Not supported"));
    }
}

// The first try excluded, "_dynpart" takes the other sub channel however light; both tried, it
// chooses among both again.
TEST_F(SelectiveChannelTest, DynPartRetryLeavesTheTriedSubChannelOut) {
    SelectiveChannel channel;
    ChannelOptions options;
    options.max_retry = 1;
    ASSERT_EQ(0, channel.Init("_dynpart", &options));
    FakeSubChannel* heavy = new FakeSubChannel("H", 1000000);
    FakeSubChannel* light = new FakeSubChannel("L", 1);
    ASSERT_EQ(0, channel.AddChannel(heavy, nullptr));
    ASSERT_EQ(0, channel.AddChannel(light, nullptr));
    heavy->fail_code = EFAILEDSOCKET;
    for (int i = 0; i < 5; ++i) {
        Controller cntl;
        EXPECT_EQ("L", echotest::CallEcho(&channel, &cntl)) << cntl.ErrorText();
    }
    light->fail_code = EFAILEDSOCKET;
    Controller both_fail;
    EXPECT_EQ("E" + std::to_string(EFAILEDSOCKET), echotest::CallEcho(&channel, &both_fail));
    EXPECT_EQ(1, both_fail.retried_count());
}

TEST_F(SelectiveChannelTest, RetryGoesToTheOtherSubChannelAndAFailedOneIsRevived) {
    const int saved_interval = FLAGS_health_check_interval;
    FLAGS_health_check_interval = 1;
    EchoServer a("A");
    EchoServer b("B");
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    r4test::LogCapture log;
    SelectiveChannel channel;
    ChannelOptions options;
    options.timeout_ms = 3000;
    options.max_retry = 1;
    ASSERT_EQ(0, channel.Init("rr", &options));
    ASSERT_EQ(0, channel.AddChannel(ChannelTo(a), nullptr));
    ASSERT_EQ(0, channel.AddChannel(ChannelTo(b), nullptr));
    const std::string a_description = "{Channel server_addr=" + a.address() + "}";

    a.Stop();
    int retried_late = 0;
    for (int i = 0; i < 12; ++i) {
        Controller cntl;
        EXPECT_EQ("B", echotest::CallEcho(&channel, &cntl)) << cntl.ErrorText();
        if (i >= 6) {
            retried_late += cntl.retried_count();
        }
    }
    // The sub channel that answered EHOSTDOWN is out of the selection and health-checked (the
    // first check comes a moment after the failure).
    EXPECT_EQ(0, retried_late);
    EXPECT_TRUE(WaitForLine(log, "Checking " + a_description, 5000));

    ASSERT_TRUE(a.Start(a.port()));
    bool is_revived = false;
    const int64_t deadline_ms = base::gettimeofday_ms() + 15000;
    while (!is_revived && base::gettimeofday_ms() < deadline_ms) {
        Controller cntl;
        is_revived = echotest::CallEcho(&channel, &cntl) == "A";
        if (!is_revived) {
            zthread_usleep(50000);
        }
    }
    EXPECT_TRUE(is_revived);
    EXPECT_TRUE(WaitForLine(log, "Revived " + a_description, 5000));
    FLAGS_health_check_interval = saved_interval;
}

TEST_F(SelectiveChannelTest, BackupTryThatAnswersFirstFillsTheResponse) {
    EchoServer slow("S");
    EchoServer fast("F");
    ASSERT_TRUE(slow.Start());
    ASSERT_TRUE(fast.Start());
    slow.service.delay_ms = 300;
    SelectiveChannel channel;
    ChannelOptions options;
    options.timeout_ms = 3000;
    options.backup_request_ms = 50;
    ASSERT_EQ(0, channel.Init("rr", &options));
    ASSERT_EQ(0, channel.AddChannel(ChannelTo(slow), nullptr));
    ASSERT_EQ(0, channel.AddChannel(ChannelTo(fast), nullptr));
    int backups = 0;
    for (int i = 0; i < 10; ++i) {
        Controller cntl;
        EXPECT_EQ("F", echotest::CallEcho(&channel, &cntl)) << cntl.ErrorText();
        ASSERT_NE(nullptr, cntl.sub(0));
        EXPECT_EQ(fast.port(), cntl.sub(0)->remote_side().port);
        EXPECT_EQ(nullptr, cntl.sub(1));
        backups += cntl.retried_count();
    }
    EXPECT_GT(backups, 0);
}

// A call that ends early (time-out or cancel) cancels its outstanding sub-call with the matching
// code and runs done once, after the sub-call is back.
TEST_F(SelectiveChannelTest, EndedCallCancelsSubCallsAndRunsDoneOnce) {
    EchoServer slow("S");
    ASSERT_TRUE(slow.Start());
    slow.service.delay_ms = 400;
    struct Case {
        bool cancels;
        int expected_code;
    };
    for (const Case& c : {Case{false, ERPCTIMEDOUT}, Case{true, ECANCELED}}) {
        SelectiveChannel channel;
        ChannelOptions options;
        options.timeout_ms = c.cancels ? 3000 : 100;
        ASSERT_EQ(0, channel.Init("rr", &options));
        ASSERT_EQ(0, channel.AddChannel(ChannelTo(slow), nullptr));
        Controller cntl;
        RecordingDone done(&cntl);
        EchoRequest request;
        request.set_message("hi");
        EchoResponse response;
        testing::EchoService_Stub stub(&channel);
        stub.Echo(&cntl, &request, &response, &done);
        if (c.cancels) {
            StartCancel(cntl.call_id());
        }
        ASSERT_TRUE(done.WaitForRun(5000));
        zthread_usleep(50000);
        EXPECT_EQ(1, done.runs.load());
        EXPECT_EQ(c.expected_code, cntl.ErrorCode()) << cntl.ErrorText();
        EXPECT_EQ(c.expected_code, done.sub_error.load());
    }
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
