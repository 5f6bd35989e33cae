// Channels and the client call path against the Python peer of the native protocol: what a caller
// sees of a call (payload, attachment, error code and text, time-out, retries, backup requests)
// and the compressed bodies that Python's own gzip, zlib and snappy read and write.

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "proto/zelno/rpc/testing/echo.pb.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/test/connection_test_support.h"
#include "zelno-rpc/test/native_echo_peer.h"

namespace zelno {
namespace rpc {
namespace {

using testing::EchoRequest;
using testing::EchoResponse;
using testing::EchoService_Stub;

// A completion that tests can wait for, bounded.
class Completion : public google::protobuf::Closure {
public:
    void Run() override {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_runs;
        _ran_in = std::this_thread::get_id();
        _cond.notify_all();
    }
    // True when it ran within timeout_ms.
    bool Wait(int timeout_ms) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _cond.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [this] { return _runs > 0; });
    }
    int runs() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _runs;
    }
    std::thread::id ran_in() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _ran_in;
    }

private:
    std::mutex _mutex;
    std::condition_variable _cond;
    int _runs = 0;
    std::thread::id _ran_in;
};

std::string PatternBytes(size_t size) {
    std::string bytes(size, '\0');
    uint32_t state = 12345;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245 + 12345;
        bytes[i] = static_cast<char>(state >> 16);
    }
    return bytes;
}

int64_t ElapsedMs(int64_t start_us) { return (base::gettimeofday_us() - start_us) / 1000; }

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        _peer = NativeEchoPeer::Start();
        ASSERT_NE(nullptr, _peer);
    }

    // A channel to the peer with the given options; by default a time-out long enough for a
    // Python peer on a loaded machine.
    std::unique_ptr<Channel> Connect() {
        ChannelOptions options;
        options.timeout_ms = 10000;
        return Connect(options);
    }
    std::unique_ptr<Channel> Connect(const ChannelOptions& options) {
        std::unique_ptr<Channel> channel(new Channel);
        EXPECT_EQ(0, channel->Init(_peer->address().c_str(), &options));
        return channel;
    }

    // A synchronous Echo of `message`.
    void Echo(Channel* channel, Controller* cntl, const std::string& message,
              EchoResponse* response, int sleep_ms = 0) {
        EchoRequest request;
        request.set_message(message);
        if (sleep_ms > 0) {
            request.set_sleep_ms(sleep_ms);
        }
        EchoService_Stub(channel).Echo(cntl, &request, response, nullptr);
    }

    std::unique_ptr<NativeEchoPeer> _peer;
};

TEST_F(ChannelTest, SynchronousAndAsynchronousCallsCarryPayloadAndAttachment) {
    std::unique_ptr<Channel> channel = Connect();
    const std::string attachment = PatternBytes(4 << 20);
    for (bool asynchronous : {false, true}) {
        SCOPED_TRACE(asynchronous ? "asynchronous" : "synchronous");
        Controller cntl;
        cntl.set_timeout_ms(10000);
        cntl.request_attachment().append(attachment);
        EchoRequest request;
        request.set_message("hello \x01\x02 world");
        EchoResponse response;
        Completion done;
        EchoService_Stub(channel.get())
            .Echo(&cntl, &request, &response, asynchronous ? &done : nullptr);
        if (asynchronous) {
            ASSERT_TRUE(done.Wait(15000));
            EXPECT_EQ(1, done.runs());
        }
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_EQ(request.message(), response.message());
        EXPECT_EQ("echo", response.served_by());
        EXPECT_TRUE(cntl.response_attachment().equals(attachment));
        EXPECT_EQ(_peer->endpoint(), cntl.remote_side());
        EXPECT_TRUE(cntl.ErrorText().empty());
    }
}

TEST_F(ChannelTest, EveryConnectionTypeCarriesConcurrentCalls) {
    for (ConnectionType type :
         {CONNECTION_TYPE_SINGLE, CONNECTION_TYPE_POOLED, CONNECTION_TYPE_SHORT}) {
        SCOPED_TRACE(ConnectionTypeToString(type));
        ChannelOptions options;
        options.connection_type = type;
        options.timeout_ms = 5000;
        std::unique_ptr<Channel> channel = Connect(options);
        const int kCalls = 8;
        Controller cntls[kCalls];
        EchoResponse responses[kCalls];
        Completion dones[kCalls];
        for (int i = 0; i < kCalls; ++i) {
            EchoRequest request;
            request.set_message("call " + std::to_string(i));
            request.set_sleep_ms(50);
            EchoService_Stub(channel.get()).Echo(&cntls[i], &request, &responses[i], &dones[i]);
        }
        for (int i = 0; i < kCalls; ++i) {
            ASSERT_TRUE(dones[i].Wait(10000));
            EXPECT_FALSE(cntls[i].Failed()) << cntls[i].ErrorText();
            EXPECT_EQ("call " + std::to_string(i), responses[i].message());
        }
    }
}

TEST_F(ChannelTest, ServerErrorFailsTheCallWithItsCodeAndText) {
    std::unique_ptr<Channel> channel = Connect();
    Controller cntl;
    EchoRequest request;
    request.set_message("x");
    request.set_error_code(EINTERNAL);
    request.set_error_text("disk on fire");
    EchoResponse response;
    EchoService_Stub(channel.get()).Echo(&cntl, &request, &response, nullptr);
    ASSERT_TRUE(cntl.Failed());
    EXPECT_EQ(EINTERNAL, cntl.ErrorCode());
    EXPECT_EQ("[E2001]disk on fire", cntl.ErrorText());
    // An internal error is not retried by the default policy.
    EXPECT_EQ(1, _peer->Stat("requests"));
}

TEST_F(ChannelTest, CallThatSucceedsAfterARetryKeepsNoErrorText) {
    ASSERT_NE("", _peer->Command("{\"cmd\": \"fail_first_try\", \"code\": 1011, "
                                 "\"text\": \"too busy\"}"));
    std::unique_ptr<Channel> channel = Connect();
    Controller cntl;
    EchoResponse response;
    Echo(channel.get(), &cntl, "again", &response);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ("again", response.message());
    EXPECT_EQ("", cntl.ErrorText());
    EXPECT_EQ(1, cntl.retried_count());
    const std::string requests = _peer->Command("{\"cmd\": \"requests\"}");
    EXPECT_NE(std::string::npos, requests.find("\"retried_count\": 1")) << requests;
}

TEST_F(ChannelTest, SilentPeerTimesOutAfterTheSetTime) {
    ASSERT_NE("", _peer->Command("{\"cmd\": \"silent\", \"on\": true}"));
    ChannelOptions options;
    options.timeout_ms = 300;
    std::unique_ptr<Channel> channel = Connect(options);
    Controller cntl;
    EchoResponse response;
    const int64_t start_us = base::gettimeofday_us();
    Echo(channel.get(), &cntl, "anyone?", &response);
    const int64_t elapsed_ms = ElapsedMs(start_us);
    ASSERT_TRUE(cntl.Failed());
    EXPECT_EQ(ERPCTIMEDOUT, cntl.ErrorCode());
    EXPECT_EQ("[E1008]Reached timeout=300ms @" + _peer->address(), cntl.ErrorText());
    EXPECT_GE(elapsed_ms, 295);
    EXPECT_LT(elapsed_ms, 3000);
}

TEST(ChannelRetryTest, ClosedPortMakesMaxRetryPlusOneTries) {
    ChannelOptions options;
    options.max_retry = 3;
    options.timeout_ms = 5000;
    Channel channel;
    const std::string address = "127.0.0.1:" + std::to_string(PickFreePort());
    ASSERT_EQ(0, channel.Init(address.c_str(), &options));
    Controller cntl;
    EchoRequest request;
    request.set_message("x");
    EchoResponse response;
    EchoService_Stub(&channel).Echo(&cntl, &request, &response, nullptr);
    ASSERT_TRUE(cntl.Failed());
    const std::string text = cntl.ErrorText();
    // One part per try: the first without a retry mark, then [R1] to [R3].
    EXPECT_EQ(std::string::npos, text.find("[R4]")) << text;
    for (const char* mark : {"[R1]", "[R2]", "[R3]"}) {
        EXPECT_NE(std::string::npos, text.find(mark)) << text;
    }
    EXPECT_EQ(0u, text.find("[E")) << text;
    size_t parts = 0;
    for (size_t at = text.find("[E"); at != std::string::npos; at = text.find("[E", at + 1)) {
        ++parts;
    }
    EXPECT_EQ(4u, parts) << text;
}

TEST_F(ChannelTest, BackupRequestAnswersFirstWhenTheFirstTryIsSlow) {
    ASSERT_NE("", _peer->Command(
                      "{\"cmd\": \"delay_ms\", \"ms\": 4000, \"first_try_only\": true}"));
    ChannelOptions options;
    options.backup_request_ms = 50;
    options.timeout_ms = 10000;
    std::unique_ptr<Channel> channel = Connect(options);
    Controller cntl;
    EchoResponse response;
    const int64_t start_us = base::gettimeofday_us();
    Echo(channel.get(), &cntl, "race", &response);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ("race", response.message());
    EXPECT_LT(ElapsedMs(start_us), 3500);
    EXPECT_TRUE(cntl.has_backup_request());
    EXPECT_TRUE(cntl.ErrorText().empty());
    EXPECT_EQ(2, _peer->Stat("requests"));
}

TEST_F(ChannelTest, BackupTimerWithoutRetriesLeavesTheCallRunning) {
    ChannelOptions options;
    options.backup_request_ms = 30;
    options.max_retry = 0;
    options.timeout_ms = 10000;
    std::unique_ptr<Channel> channel = Connect(options);
    Controller cntl;
    EchoResponse response;
    Echo(channel.get(), &cntl, "patience", &response, 300);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ("patience", response.message());
    EXPECT_EQ(1, _peer->Stat("requests"));
}

TEST_F(ChannelTest, ReusedControllerIsRefusedAndItsCompletionRunsAtOnce) {
    std::unique_ptr<Channel> channel = Connect();
    Controller cntl;
    EchoResponse response;
    Echo(channel.get(), &cntl, "first", &response);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();

    EchoRequest request;
    request.set_message("second");
    Completion done;
    EchoService_Stub(channel.get()).Echo(&cntl, &request, &response, &done);
    EXPECT_EQ(1, done.runs());
    EXPECT_EQ(std::this_thread::get_id(), done.ran_in());
    EXPECT_EQ(EINVAL, cntl.ErrorCode());
    EXPECT_NE(std::string::npos, cntl.ErrorText().find("Fail to lock call_id="))
        << cntl.ErrorText();
    EXPECT_EQ(1, _peer->Stat("requests"));

    cntl.Reset();
    Echo(channel.get(), &cntl, "third", &response);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ("third", response.message());
}

TEST_F(ChannelTest, DestroyingTheChannelMidCallIsHarmless) {
    std::unique_ptr<Channel> channel = Connect();
    Controller cntl;
    EchoRequest request;
    request.set_message("orphan");
    request.set_sleep_ms(200);
    EchoResponse response;
    Completion done;
    EchoService_Stub(channel.get()).Echo(&cntl, &request, &response, &done);
    channel.reset();
    ASSERT_TRUE(done.Wait(5000));
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ("orphan", response.message());
}

TEST_F(ChannelTest, CancelEndsACallThatGetsNoAnswer) {
    ASSERT_NE("", _peer->Command("{\"cmd\": \"silent\", \"on\": true}"));
    ChannelOptions options;
    options.timeout_ms = 10000;
    std::unique_ptr<Channel> channel = Connect(options);
    Controller cntl;
    EchoRequest request;
    request.set_message("never");
    EchoResponse response;
    Completion done;
    EchoService_Stub(channel.get()).Echo(&cntl, &request, &response, &done);
    const CallId id = cntl.call_id();
    StartCancel(id);
    ASSERT_TRUE(done.Wait(5000));
    EXPECT_EQ(ECANCELED, cntl.ErrorCode());
    StartCancel(id);  // an ended call ignores it
    EXPECT_EQ(1, done.runs());
}

TEST_F(ChannelTest, MirroredCallReachesTheMirrorAndAnswersFromTheMain) {
    std::unique_ptr<NativeEchoPeer> mirror_peer = NativeEchoPeer::Start("mirror");
    ASSERT_NE(nullptr, mirror_peer);
    std::unique_ptr<Channel> main_channel = Connect();
    ChannelOptions options;
    options.timeout_ms = 10000;
    Channel mirror;
    ASSERT_EQ(0, mirror.Init(mirror_peer->address().c_str(), &options));
    Controller cntl;
    EchoRequest request;
    request.set_message("twice");
    EchoResponse response;
    Channel::CallMethodAndMirror(testing::EchoService::descriptor()->method(0), &cntl, &request,
                                 &response, nullptr, main_channel.get(), {&mirror});
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ("twice", response.message());
    EXPECT_EQ("echo", response.served_by());
    EXPECT_TRUE(WaitUntil([&] { return mirror_peer->Stat("requests") == 1; }, 10000));
    EXPECT_EQ(1, _peer->Stat("requests"));
}

TEST(ControllerInPlaceFailureTest, CompletionRunsOnceWithTheCodeAndNothingIsSent) {
    Controller cntl;
    Completion done;
    cntl.FailWithInPlaceError(EREQUEST, "no partition", &done);
    ASSERT_TRUE(done.Wait(5000));
    EXPECT_EQ(1, done.runs());
    EXPECT_EQ(EREQUEST, cntl.ErrorCode());
    EXPECT_EQ("[E1003]no partition", cntl.ErrorText());
    EXPECT_TRUE(cntl.is_used_by_rpc());
}

TEST(ChannelInitTest, RefusesBadAddressesAndKeepsGoodOnes) {
    Channel bad_port;
    base::EndPoint point;
    ASSERT_EQ(0, base::str2endpoint("127.0.0.1", 1, &point));
    point.port = -1;
    EXPECT_EQ(-1, bad_port.Init(point, nullptr));
    Channel naming_url;
    EXPECT_EQ(-1, naming_url.Init("zns://some.service", nullptr));
    Channel garbage;
    EXPECT_EQ(-1, garbage.Init("not an address", nullptr));
    Channel by_host;
    EXPECT_EQ(0, by_host.Init("localhost:8000", nullptr));
    EXPECT_EQ(CONNECTION_TYPE_SINGLE,
              static_cast<ConnectionType>(by_host.options().connection_type));
    Channel by_parts;
    EXPECT_EQ(0, by_parts.Init("127.0.0.1", 8000, nullptr));
    std::ostringstream description;
    by_parts.Describe(description, DescribeOptions());
    EXPECT_EQ(0u, description.str().find("{Channel server_addr=127.0.0.1:8000"));
}

// Request bodies compressed by us are read by Python's gzip, zlib and snappy, and the response
// bodies Python compresses are read by us; a cut or corrupt response body fails the call.
class CompressedBodyTest : public ChannelTest,
                           public ::testing::WithParamInterface<CompressType> {};

TEST_P(CompressedBodyTest, BodiesInteroperateWithPython) {
    std::unique_ptr<Channel> channel = Connect();
    Controller cntl;
    cntl.set_request_compress_type(GetParam());
    cntl.request_attachment().append("raw attachment");
    std::string message = PatternBytes(3000);
    for (char& c : message) {
        c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);  // a text field
    }
    message += std::string(5000, 'z');
    EchoResponse response;
    Echo(channel.get(), &cntl, message, &response);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(message, response.message());
    EXPECT_EQ(GetParam(), cntl.response_compress_type());
    EXPECT_TRUE(cntl.response_attachment().equals("raw attachment"));
    const std::string requests = _peer->Command("{\"cmd\": \"requests\"}");
    EXPECT_NE(std::string::npos,
              requests.find("\"compress_type\": " + std::to_string(GetParam())))
        << requests;
}

TEST_P(CompressedBodyTest, CutOrCorruptResponseBodyFailsTheCall) {
    std::unique_ptr<Channel> channel = Connect();
    for (const char* mode : {"cut", "flip"}) {
        SCOPED_TRACE(mode);
        ASSERT_NE("", _peer->Command(std::string("{\"cmd\": \"corrupt\", \"mode\": \"") + mode +
                                     "\", \"bytes\": 3}"));
        Controller cntl;
        cntl.set_request_compress_type(GetParam());
        EchoResponse response;
        Echo(channel.get(), &cntl, std::string(4000, 'q') + "tail", &response);
        ASSERT_TRUE(cntl.Failed()) << "a damaged body passed as " << response.message().size()
                                   << " bytes";
        EXPECT_EQ(ERESPONSE, cntl.ErrorCode());
        EXPECT_NE(std::string::npos, cntl.ErrorText().find("Fail to parse response message"))
            << cntl.ErrorText();
    }
}

INSTANTIATE_TEST_SUITE_P(Types, CompressedBodyTest,
                         ::testing::Values(COMPRESS_TYPE_GZIP, COMPRESS_TYPE_ZLIB,
                                           COMPRESS_TYPE_SNAPPY),
                         [](const ::testing::TestParamInfo<CompressType>& info) {
                             return std::string(CompressType_Name(info.param));
                         });

}  // namespace
}  // namespace rpc
}  // namespace zelno
