// The parallel channel over loopback echo servers: fan-out with merged answers, mappers that skip
// or rewrite sub-calls, the fail limit and the code that sums up failed sub-calls, time-outs and
// cancels that cut the call short, and the single run of the caller's completion in every case.

#include <errno.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/parallel_channel.h"
#include "zelno-rpc/test/echo_server_fixture.h"

namespace zelno {
namespace rpc {
namespace {

using echotest::EchoRequest;
using echotest::EchoResponse;
using echotest::EchoServer;

// Appends every sub-response's server name to the caller's, comma-separated.
class NameMerger : public ResponseMerger {
public:
    Result Merge(google::protobuf::Message* response,
                 const google::protobuf::Message* sub_response) override {
        EchoResponse* merged = static_cast<EchoResponse*>(response);
        const EchoResponse* sub = static_cast<const EchoResponse*>(sub_response);
        if (!merged->served_by().empty()) {
            merged->mutable_served_by()->append(",");
        }
        merged->mutable_served_by()->append(sub->served_by());
        return MERGED;
    }
};

class FixedMerger : public ResponseMerger {
public:
    explicit FixedMerger(Result result) : _result(result) {}
    Result Merge(google::protobuf::Message*, const google::protobuf::Message*) override {
        return _result;
    }

private:
    Result _result;
};

// Skips the channels whose index is in `skipped`; sends the others the request unchanged.
class SkippingMapper : public CallMapper {
public:
    explicit SkippingMapper(std::set<int> skipped) : _skipped(std::move(skipped)) {}
    SubCall Map(int index, const google::protobuf::MethodDescriptor* method,
                const google::protobuf::Message* request,
                google::protobuf::Message* response) override {
        if (_skipped.count(index) != 0) {
            return SubCall::Skip();
        }
        return SubCall(method, request, response->New(), SubCall::DELETE_RESPONSE);
    }

private:
    std::set<int> _skipped;
};

// Counts the runs of a caller's completion.
class CountingDone : public google::protobuf::Closure {
public:
    void Run() override { runs.fetch_add(1); }
    // Waits (bounded) until the completion ran once at least.
    bool Wait(int seconds = 10) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (runs.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return runs.load() > 0;
    }
    std::atomic<int> runs{0};
};

// A channel that only counts its destruction.
class CountedChannel : public ChannelBase {
public:
    explicit CountedChannel(int* destroyed) : _destroyed(destroyed) {}
    ~CountedChannel() override { ++*_destroyed; }
    void CallMethod(const google::protobuf::MethodDescriptor*, google::protobuf::RpcController*,
                    const google::protobuf::Message*, google::protobuf::Message*,
                    google::protobuf::Closure* done) override {
        done->Run();
    }
    int Weight() override { return 1; }
    int CheckHealth() override { return 0; }

private:
    int* _destroyed;
};

class ParallelChannelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GlobalInitializeOrDie(); }

    // Starts `count` servers "A", "B", ... and one sub channel to each in `pchan`.
    void StartServers(int count, ParallelChannel* pchan, ResponseMerger* merger = nullptr,
                      CallMapper* mapper = nullptr) {
        for (int i = 0; i < count; ++i) {
            servers.emplace_back(new EchoServer(std::string(1, static_cast<char>('A' + i))));
            ASSERT_TRUE(servers.back()->Start());
            Channel* channel = new Channel;
            ChannelOptions options;
            options.max_retry = 0;
            ASSERT_EQ(0, channel->Init(servers.back()->address().c_str(), &options));
            ASSERT_EQ(0, pchan->AddChannel(channel, OWNS_CHANNEL, mapper, merger));
        }
    }
    // One call; `done` null for a synchronous one.
    void Call(ParallelChannel* pchan, Controller* cntl, EchoResponse* response,
              google::protobuf::Closure* done = nullptr) {
        request.set_message("hi");
        testing::EchoService_Stub stub(pchan);
        stub.Echo(cntl, &request, response, done);
    }

    EchoRequest request;
    std::vector<std::unique_ptr<EchoServer>> servers;
};

TEST_F(ParallelChannelTest, FanOutMergesEveryAnswer) {
    ParallelChannel pchan;
    StartServers(3, &pchan, new NameMerger);
    EXPECT_EQ(3u, pchan.channel_count());
    EXPECT_EQ(0, pchan.CheckHealth());
    Controller cntl;
    EchoResponse response;
    Call(&pchan, &cntl, &response);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ("A,B,C", response.served_by());
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(nullptr, cntl.sub(i));
        EXPECT_FALSE(cntl.sub(i)->Failed());
    }
    EXPECT_EQ(nullptr, cntl.sub(3));
    // Without a merger the response's own merge runs: the last answer's scalar wins.
    ParallelChannel plain;
    StartServers(2, &plain);
    Controller cntl2;
    EchoResponse response2;
    Call(&plain, &cntl2, &response2);
    ASSERT_FALSE(cntl2.Failed()) << cntl2.ErrorText();
    EXPECT_EQ("hi", response2.message());
}

TEST_F(ParallelChannelTest, CallsThatNeverStartFailWithTheirReason) {
    ParallelChannel empty;
    EXPECT_EQ(0, empty.Weight());
    EXPECT_EQ(-1, empty.CheckHealth());
    EXPECT_EQ(-1, empty.AddChannel(nullptr, OWNS_CHANNEL, nullptr, nullptr));
    {
        Controller cntl;
        EchoResponse response;
        CountingDone done;
        Call(&empty, &cntl, &response, &done);
        ASSERT_TRUE(done.Wait());
        EXPECT_EQ(EPERM, cntl.ErrorCode());
        EXPECT_NE(std::string::npos, cntl.ErrorText().find("No channels added"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(1, done.runs.load());
    }
    ParallelChannel skipping;
    StartServers(3, &skipping, nullptr, new SkippingMapper({0, 1, 2}));
    Controller cntl;
    EchoResponse response;
    Call(&skipping, &cntl, &response);
    EXPECT_EQ(ECANCELED, cntl.ErrorCode());
    EXPECT_NE(std::string::npos, cntl.ErrorText().find("Skipped all channels(3)"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(nullptr, cntl.sub(i));
    }
    // A controller used before and not reset cannot start another call.
    CountingDone done;
    Call(&skipping, &cntl, &response, &done);
    EXPECT_EQ(1, done.runs.load());
    EXPECT_EQ(ECANCELED, cntl.ErrorCode());
}

TEST_F(ParallelChannelTest, SkippedChannelsHaveNoSubControllerAndFailuresUseIssuedIndexes) {
    ParallelChannel pchan;
    StartServers(3, &pchan, new NameMerger, new SkippingMapper({1}));
    servers[2]->service.fail_code = 5003;
    Controller cntl;
    EchoResponse response;
    Call(&pchan, &cntl, &response);
    // Two sub-calls, one failed: under the default limit (all issued) the call succeeds.
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ("A", response.served_by());
    EXPECT_EQ(nullptr, cntl.sub(1));
    ASSERT_NE(nullptr, cntl.sub(2));
    EXPECT_EQ(5003, cntl.sub(2)->ErrorCode());

    servers[0]->service.fail_code = 5003;
    Controller failed;
    EchoResponse response2;
    Call(&pchan, &failed, &response2);
    EXPECT_EQ(5003, failed.ErrorCode());
    EXPECT_NE(std::string::npos, failed.ErrorText().find("2/2 channels failed, fail_limit=2"))
        << failed.ErrorText();
    EXPECT_NE(std::string::npos, failed.ErrorText().find(" [C1]")) << failed.ErrorText();
}

TEST_F(ParallelChannelTest, FailLimitDecidesTheOutcomeAndItsCode) {
    struct Case {
        int fail_limit;
        std::vector<int> codes;  // per server; 0 answers
        int expected_code;
        const char* expected_names;  // merged answer when the call succeeds
    };
    const Case cases[] = {
        {-1, {0, 5001, 5002}, 0, "A"},
        {2, {0, 5001, 5002}, ETOOMANYFAILS, nullptr},
        {2, {0, 5001, 5001}, 5001, nullptr},
        {1, {5001, 0, 0}, 5001, nullptr},
        {0, {0, 0, 5002}, 5002, nullptr},
        {5, {0, 0, 0}, 0, "A,B,C"},
    };
    for (const Case& c : cases) {
        ParallelChannel pchan;
        ParallelChannelOptions options;
        options.fail_limit = c.fail_limit;
        options.timeout_ms = 5000;
        ASSERT_EQ(0, pchan.Init(&options));
        servers.clear();
        StartServers(3, &pchan, new NameMerger);
        for (size_t i = 0; i < c.codes.size(); ++i) {
            servers[i]->service.fail_code = c.codes[i];
        }
        Controller cntl;
        cntl.set_max_retry(0);
        EchoResponse response;
        Call(&pchan, &cntl, &response);
        EXPECT_EQ(c.expected_code, cntl.ErrorCode()) << c.fail_limit << " " << cntl.ErrorText();
        if (c.expected_names != nullptr) {
            EXPECT_EQ(c.expected_names, response.served_by()) << c.fail_limit;
        }
    }
}

TEST_F(ParallelChannelTest, ReachingTheLimitCancelsTheOthers) {
    ParallelChannel pchan;
    ParallelChannelOptions options;
    options.fail_limit = 1;
    options.timeout_ms = 5000;
    pchan.Init(&options);
    StartServers(3, &pchan, new NameMerger);
    servers[0]->service.fail_code = 5001;
    servers[1]->service.delay_ms = 2000;
    servers[2]->service.delay_ms = 2000;
    Controller cntl;
    EchoResponse response;
    const auto start = std::chrono::steady_clock::now();
    Call(&pchan, &cntl, &response);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(5001, cntl.ErrorCode()) << cntl.ErrorText();
    EXPECT_EQ(ECANCELED, cntl.sub(1)->ErrorCode());
}

TEST_F(ParallelChannelTest, MergerVerdictsCountAsFailures) {
    ParallelChannel all;
    StartServers(2, &all, new FixedMerger(ResponseMerger::FAIL_ALL));
    Controller cntl;
    EchoResponse response;
    Call(&all, &cntl, &response);
    EXPECT_EQ(ERESPONSE, cntl.ErrorCode());
    EXPECT_NE(std::string::npos, cntl.ErrorText().find("Fail to merge response of channel[0]"));

    ParallelChannel one;
    servers.clear();
    StartServers(2, &one, new FixedMerger(ResponseMerger::FAIL));
    Controller cntl2;
    EchoResponse response2;
    Call(&one, &cntl2, &response2);
    EXPECT_TRUE(cntl2.Failed());
}

TEST_F(ParallelChannelTest, TimeoutCutsSlowSubCallsAndTheRestStillSucceeds) {
    ParallelChannel pchan;
    ParallelChannelOptions options;
    options.timeout_ms = 300;
    pchan.Init(&options);
    StartServers(3, &pchan, new NameMerger);
    servers[1]->service.delay_ms = 3000;
    Controller cntl;
    EchoResponse response;
    CountingDone done;
    const auto start = std::chrono::steady_clock::now();
    Call(&pchan, &cntl, &response, &done);
    ASSERT_TRUE(done.Wait());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(0, cntl.ErrorCode()) << cntl.ErrorText();
    EXPECT_EQ("A,C", response.served_by());
    Join(cntl.call_id());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1, done.runs.load());
}

TEST_F(ParallelChannelTest, TimeoutOrCancelOfEverySubCallRunsDoneOnce) {
    struct Case {
        bool cancel;
        int expected_code;
    };
    for (const Case c : {Case{false, ERPCTIMEDOUT}, Case{true, ECANCELED}}) {
        ParallelChannel pchan;
        ParallelChannelOptions options;
        options.timeout_ms = c.cancel ? 5000 : 200;
        pchan.Init(&options);
        servers.clear();
        StartServers(3, &pchan);
        for (auto& server : servers) {
            server->service.delay_ms = 3000;
        }
        Controller cntl;
        EchoResponse response;
        CountingDone done;
        Call(&pchan, &cntl, &response, &done);
        if (c.cancel) {
            StartCancel(cntl.call_id());
        }
        ASSERT_TRUE(done.Wait());
        EXPECT_EQ(c.expected_code, cntl.ErrorCode()) << cntl.ErrorText();
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(cntl.sub(i)->Failed());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(1, done.runs.load());
    }
}

TEST_F(ParallelChannelTest, ResetDeletesEachOwnedChannelOnce) {
    int destroyed = 0;
    {
        ParallelChannel pchan;
        CountedChannel* owned = new CountedChannel(&destroyed);
        CountedChannel borrowed(&destroyed);
        pchan.AddChannel(owned, OWNS_CHANNEL, nullptr, nullptr);
        pchan.AddChannel(owned, OWNS_CHANNEL, nullptr, nullptr);
        pchan.AddChannel(&borrowed, DOESNT_OWN_CHANNEL, nullptr, nullptr);
        EXPECT_EQ(1, pchan.Weight());
        pchan.Reset();
        EXPECT_EQ(1, destroyed);
        EXPECT_EQ(0u, pchan.channel_count());
    }
    // The borrowed one goes with its own scope.
    EXPECT_EQ(2, destroyed);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
