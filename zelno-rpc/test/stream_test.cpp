// Streams over loopback: the handshake inside a native call, ordered delivery in batches, large
// messages, flow control with a slow consumer, closing and idle ends, a server that accepts no
// stream, and the "STRM" frames on the wire.

#include <arpa/inet.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "proto/zelno/rpc/policy/streaming_rpc_meta.pb.h"
#include "proto/zelno/rpc/policy/zelno_rpc_meta.pb.h"
#include "proto/zelno/rpc/testing/echo.pb.h"
#include "testing/cpp/loopback_client.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/policy/streaming_rpc_protocol.h"
#include "zelno-rpc/policy/zelno_rpc_protocol.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/stream.h"
#include "zelno-rpc/test/native_echo_peer.h"
#include "zelno-rpc/test/server_test_support.h"

namespace zelno {
namespace rpc {
namespace {

using testing::EchoRequest;
using testing::EchoResponse;

const int WAIT_MS = 10000;

timespec AfterMs(int64_t ms) {
    return base::microseconds_to_timespec(base::gettimeofday_us() + ms * 1000);
}

// Records what a stream delivers; optionally holds the consumer until the gate opens.
class Collector : public StreamInputHandler {
public:
    int on_received_messages(StreamId /*id*/, base::IOBuf* const messages[],
                             size_t size) override {
        std::unique_lock<std::mutex> lock(_mutex);
        _cond.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [this] { return _gate_open; });
        for (size_t i = 0; i < size; ++i) {
            _messages.push_back(messages[i]->to_string());
        }
        _batch_sizes.push_back(size);
        _cond.notify_all();
        return 0;
    }
    void on_idle_timeout(StreamId /*id*/) override {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_idle_count;
        _cond.notify_all();
    }
    void on_closed(StreamId /*id*/) override {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_closed_count;
        _cond.notify_all();
    }

    void CloseGate() {
        std::lock_guard<std::mutex> lock(_mutex);
        _gate_open = false;
    }
    void OpenGate() {
        std::lock_guard<std::mutex> lock(_mutex);
        _gate_open = true;
        _cond.notify_all();
    }
    bool WaitForMessages(size_t count) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _cond.wait_for(lock, std::chrono::milliseconds(WAIT_MS),
                              [&] { return _messages.size() >= count; });
    }
    bool WaitClosed() {
        std::unique_lock<std::mutex> lock(_mutex);
        return _cond.wait_for(lock, std::chrono::milliseconds(WAIT_MS),
                              [&] { return _closed_count > 0; });
    }
    bool WaitIdle(int count) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _cond.wait_for(lock, std::chrono::milliseconds(WAIT_MS),
                              [&] { return _idle_count >= count; });
    }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _messages;
    }
    std::vector<size_t> batch_sizes() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _batch_sizes;
    }
    int closed_count() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _closed_count;
    }

private:
    std::mutex _mutex;
    std::condition_variable _cond;
    bool _gate_open = true;
    std::vector<std::string> _messages;
    std::vector<size_t> _batch_sizes;
    int _idle_count = 0;
    int _closed_count = 0;
};

// Accepts the request's stream unless told not to; answers like an echo.
class StreamEchoService : public testing::EchoService {
public:
    void Echo(google::protobuf::RpcController* controller, const EchoRequest* request,
              EchoResponse* response, google::protobuf::Closure* done) override {
        Controller* cntl = static_cast<Controller*>(controller);
        if (accept) {
            StreamId id = INVALID_STREAM_ID;
            if (StreamAccept(&id, *cntl, &accept_options) == 0) {
                accepted.store(id);
                if (close_before_answer) {
                    // A write waits for the connection the answer makes, which never comes.
                    base::IOBuf early;
                    early.append("early");
                    StreamWrite(id, early);
                    StreamClose(id);
                }
            }
        }
        response->set_message(request->message());
        done->Run();
    }

    std::atomic<bool> accept{true};
    bool close_before_answer = false;
    StreamOptions accept_options;
    std::atomic<StreamId> accepted{INVALID_STREAM_ID};
};

class StreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GlobalInitializeOrDie(); }

    void SetUp() override { service.accept_options.handler = &server_side; }

    void StartServer() {
        ASSERT_EQ(0, server.AddService(&service, SERVER_DOESNT_OWN_SERVICE));
        ServerOptions options;
        options.has_builtin_services = false;
        ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
        ChannelOptions channel_options;
        channel_options.timeout_ms = WAIT_MS;
        ASSERT_EQ(0, channel.Init(server.listen_address(), &channel_options));
    }

    void TearDown() override {
        server.Stop(0);
        server.Join();
    }

    // Opens a stream to the server with a call; returns the call's controller state.
    void OpenStream(const StreamOptions& options, StreamId* client_id, Channel* on = nullptr) {
        Controller cntl;
        ASSERT_EQ(0, StreamCreate(client_id, cntl, &options));
        EXPECT_EQ(*client_id, cntl.request_stream());
        EchoRequest request;
        request.set_message("open");
        EchoResponse response;
        testing::EchoService_Stub stub(on != nullptr ? on : &channel);
        stub.Echo(&cntl, &request, &response, nullptr);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        ASSERT_EQ("open", response.message());
        ASSERT_NE(INVALID_STREAM_ID, service.accepted.load());
    }

    // Writes, waiting for room whenever the window is full.
    static int WriteWaiting(StreamId id, const base::IOBuf& message) {
        while (true) {
            const int rc = StreamWrite(id, message);
            if (rc != EAGAIN) {
                return rc;
            }
            const timespec due = AfterMs(WAIT_MS);
            const int wait_rc = StreamWait(id, &due);
            if (wait_rc != 0) {
                return wait_rc;
            }
        }
    }

    Collector server_side;
    Collector client_side;
    StreamEchoService service;
    Server server;
    Channel channel;
};

TEST_F(StreamTest, HandshakeCarriesDataBothWaysInOrderAndInBatches) {
    service.accept_options.messages_in_batch = 300;
    StartServer();
    StreamOptions options;
    options.handler = &client_side;
    StreamId client_id = INVALID_STREAM_ID;
    OpenStream(options, &client_id);
    const StreamId server_id = service.accepted.load();

    const int count = 700;
    for (int i = 0; i < count; ++i) {
        base::IOBuf message;
        message.append("m" + std::to_string(i));
        ASSERT_EQ(0, WriteWaiting(client_id, message));
    }
    ASSERT_TRUE(server_side.WaitForMessages(count));
    const std::vector<std::string> received = server_side.messages();
    ASSERT_EQ(static_cast<size_t>(count), received.size());
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ("m" + std::to_string(i), received[i]);
    }
    for (size_t size : server_side.batch_sizes()) {
        EXPECT_LE(size, 300u);
    }

    for (int i = 0; i < 5; ++i) {
        base::IOBuf message;
        message.append("back" + std::to_string(i));
        ASSERT_EQ(0, WriteWaiting(server_id, message));
    }
    ASSERT_TRUE(client_side.WaitForMessages(5));
    EXPECT_EQ("back0", client_side.messages()[0]);
    EXPECT_EQ("back4", client_side.messages()[4]);

    ASSERT_EQ(0, StreamClose(client_id));
    EXPECT_TRUE(client_side.WaitClosed());
    EXPECT_TRUE(server_side.WaitClosed());
    EXPECT_EQ(EINVAL, StreamWrite(client_id, base::IOBuf()));
}

TEST_F(StreamTest, LargeMessagesArriveByteForByte) {
    StartServer();
    StreamOptions options;
    StreamId client_id = INVALID_STREAM_ID;
    OpenStream(options, &client_id);
    std::vector<std::string> sent;
    for (int i = 0; i < 3; ++i) {
        std::string bytes((4 << 20) + i, '\0');
        for (size_t j = 0; j < bytes.size(); ++j) {
            bytes[j] = static_cast<char>(j * 131 + (j >> 12) + i);
        }
        base::IOBuf message;
        message.append(bytes);
        // The 2 MiB window admits one message at a time: the next waits for feedback.
        ASSERT_EQ(0, WriteWaiting(client_id, message));
        sent.push_back(bytes);
    }
    ASSERT_TRUE(server_side.WaitForMessages(3));
    EXPECT_TRUE(server_side.messages() == sent);
    StreamClose(client_id);
}

TEST_F(StreamTest, FullWindowBlocksWriterUntilConsumerReports) {
    StartServer();
    server_side.CloseGate();
    StreamOptions options;
    options.max_buf_size = 1000;
    StreamId client_id = INVALID_STREAM_ID;
    OpenStream(options, &client_id);

    base::IOBuf chunk;
    chunk.append(std::string(600, 'a'));
    EXPECT_EQ(0, StreamWrite(client_id, chunk));
    // The window is checked before the bytes are added.
    EXPECT_EQ(0, StreamWrite(client_id, chunk));
    EXPECT_EQ(EAGAIN, StreamWrite(client_id, chunk));
    const timespec soon = AfterMs(100);
    EXPECT_EQ(ETIMEDOUT, StreamWait(client_id, &soon));

    std::atomic<int> wait_result{-1};
    std::thread waiter([&] {
        const timespec due = AfterMs(WAIT_MS);
        wait_result = StreamWait(client_id, &due);
    });
    usleep(50 * 1000);
    EXPECT_EQ(-1, wait_result.load()) << "the writer must wait while the reader is stalled";
    server_side.OpenGate();
    waiter.join();
    EXPECT_EQ(0, wait_result.load());
    EXPECT_EQ(0, WriteWaiting(client_id, chunk));
    ASSERT_TRUE(server_side.WaitForMessages(3));
    StreamClose(client_id);
}

TEST_F(StreamTest, ClosingOneSideEndsTheOther) {
    StartServer();
    StreamOptions options;
    options.handler = &client_side;
    StreamId client_id = INVALID_STREAM_ID;
    OpenStream(options, &client_id);

    // A reader stalled in its handler still ends.
    server_side.CloseGate();
    base::IOBuf one;
    one.append("x");
    ASSERT_EQ(0, StreamWrite(client_id, one));
    ASSERT_EQ(0, StreamClose(service.accepted.load()));
    server_side.OpenGate();
    EXPECT_TRUE(server_side.WaitClosed());
    EXPECT_TRUE(client_side.WaitClosed());
    for (int i = 0; i < 1000 && StreamWrite(client_id, one) != EINVAL; ++i) {
        usleep(1000);
    }
    EXPECT_EQ(EINVAL, StreamWrite(client_id, one));
    EXPECT_EQ(1, client_side.closed_count());
}

TEST_F(StreamTest, ConnectionLossClosesBothSides) {
    StartServer();
    StreamOptions options;
    options.handler = &client_side;
    StreamId client_id = INVALID_STREAM_ID;
    OpenStream(options, &client_id);
    server.Stop(0);
    server.Join();
    EXPECT_TRUE(server_side.WaitClosed());
    EXPECT_TRUE(client_side.WaitClosed());
}

TEST_F(StreamTest, WaitOutcomesAndDeadIds) {
    StartServer();
    const StreamId never = 123456789;
    EXPECT_EQ(EINVAL, StreamWrite(never, base::IOBuf()));
    EXPECT_EQ(EINVAL, StreamWait(never, nullptr));
    EXPECT_EQ(0, StreamClose(never));
    struct Result {
        std::mutex mutex;
        std::condition_variable cond;
        int code = -1;
    } result;
    auto on_writable = [](StreamId, void* arg, int code) {
        Result* r = static_cast<Result*>(arg);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->code = code;
        r->cond.notify_all();
    };
    auto wait_result = [&]() {
        std::unique_lock<std::mutex> lock(result.mutex);
        result.cond.wait_for(lock, std::chrono::milliseconds(WAIT_MS),
                             [&] { return result.code != -1; });
        const int code = result.code;
        result.code = -1;
        return code;
    };
    StreamWait(never, nullptr, on_writable, &result);
    EXPECT_EQ(EINVAL, wait_result());

    server_side.CloseGate();
    StreamOptions options;
    options.max_buf_size = 10;
    StreamId client_id = INVALID_STREAM_ID;
    OpenStream(options, &client_id);
    base::IOBuf message;
    message.append(std::string(20, 'z'));
    ASSERT_EQ(0, StreamWrite(client_id, message));
    ASSERT_EQ(EAGAIN, StreamWrite(client_id, message));
    const timespec soon = AfterMs(50);
    StreamWait(client_id, &soon, on_writable, &result);
    EXPECT_EQ(ETIMEDOUT, wait_result());
    StreamWait(client_id, nullptr, on_writable, &result);
    StreamClose(client_id);
    EXPECT_EQ(ECONNRESET, wait_result());
    server_side.OpenGate();
}

TEST_F(StreamTest, IdleTimeoutRepeatsWithoutTraffic) {
    service.accept_options.idle_timeout_ms = 50;
    StartServer();
    StreamOptions options;
    StreamId client_id = INVALID_STREAM_ID;
    OpenStream(options, &client_id);
    EXPECT_TRUE(server_side.WaitIdle(3));
    StreamClose(client_id);
}

TEST_F(StreamTest, ServerThatAcceptsNoStreamFailsTheCall) {
    service.accept = false;
    StartServer();
    std::unique_ptr<NativeEchoPeer> python_peer = NativeEchoPeer::Start("py");
    ASSERT_NE(nullptr, python_peer);
    Channel python_channel;
    ChannelOptions channel_options;
    channel_options.timeout_ms = WAIT_MS;
    ASSERT_EQ(0, python_channel.Init(python_peer->endpoint(), &channel_options));
    for (Channel* target : {&channel, &python_channel}) {
        Collector collector;
        StreamOptions options;
        options.handler = &collector;
        Controller cntl;
        StreamId id = INVALID_STREAM_ID;
        ASSERT_EQ(0, StreamCreate(&id, cntl, &options));
        EXPECT_EQ(-1, StreamCreate(&id, cntl, &options));
        EchoRequest request;
        request.set_message("no stream");
        EchoResponse response;
        testing::EchoService_Stub(target).Echo(&cntl, &request, &response, nullptr);
        EXPECT_EQ(EREQUEST, cntl.ErrorCode());
        EXPECT_NE(std::string::npos, cntl.ErrorText().find("The server didn't accept the stream"))
            << cntl.ErrorText();
        EXPECT_TRUE(collector.WaitClosed());
        EXPECT_EQ(EINVAL, StreamWrite(id, base::IOBuf()));
    }
    // A call without a stream cannot accept one.
    Controller plain;
    StreamId id = INVALID_STREAM_ID;
    EXPECT_EQ(-1, StreamAccept(&id, plain, nullptr));
}

// Stream frames and native answers interleave on one client connection.
TEST_F(StreamTest, PlainCallsShareTheConnectionOfAStream) {
    // A small window: the window counts payload bytes, so a large one would let the writer queue
    // millions of one-byte frames ahead of every answer on a loaded machine.
    service.accept_options.max_buf_size = 1024;
    StartServer();
    StreamOptions options;
    options.max_buf_size = 1024;
    options.handler = &client_side;
    StreamId client_id = INVALID_STREAM_ID;
    OpenStream(options, &client_id);
    const StreamId server_id = service.accepted.load();
    service.accept = false;
    const int calls = 200;
    std::atomic<bool> calling{true};
    std::atomic<int> written{0};
    std::thread writer([&] {
        while (calling.load()) {
            base::IOBuf message;
            message.append("s");
            if (WriteWaiting(server_id, message) != 0) {
                return;
            }
            ++written;
        }
    });
    int failed = 0;
    for (int i = 0; i < calls; ++i) {
        Controller cntl;
        EchoRequest request;
        request.set_message("plain");
        EchoResponse response;
        testing::EchoService_Stub(&channel).Echo(&cntl, &request, &response, nullptr);
        if (cntl.Failed()) {
            ++failed;
            ADD_FAILURE() << "call " << i << ": " << cntl.ErrorCode() << " " << cntl.ErrorText();
        }
    }
    calling = false;
    writer.join();
    EXPECT_EQ(0, failed);
    EXPECT_TRUE(client_side.WaitForMessages(static_cast<size_t>(written.load())));
    EXPECT_EQ(0, client_side.closed_count());
    StreamClose(client_id);
}

TEST_F(StreamTest, StreamClosedBeforeTheAnswerFailsTheCallQuietly) {
    service.close_before_answer = true;
    StartServer();
    r4test::LogCapture logs;
    StreamOptions options;
    options.handler = &client_side;
    Controller cntl;
    StreamId id = INVALID_STREAM_ID;
    ASSERT_EQ(0, StreamCreate(&id, cntl, &options));
    EchoRequest request;
    request.set_message("closing");
    EchoResponse response;
    testing::EchoService_Stub(&channel).Echo(&cntl, &request, &response, nullptr);
    EXPECT_EQ(EREQUEST, cntl.ErrorCode()) << cntl.ErrorText();
    EXPECT_TRUE(client_side.WaitClosed());
    EXPECT_TRUE(server_side.WaitClosed());
    EXPECT_FALSE(logs.Contains("Check failed"));
}

// ---- the frames on the wire, spoken by hand ----

std::string StreamFrame(const StreamFrameMeta& meta, const std::string& data) {
    base::IOBuf out;
    base::IOBuf payload;
    payload.append(data);
    policy::PackStreamMessage(&out, meta, data.empty() ? nullptr : &payload);
    return out.to_string();
}

StreamFrameMeta FrameMeta(int64_t stream_id, int64_t source, FrameType type) {
    StreamFrameMeta meta;
    meta.set_stream_id(stream_id);
    if (source != 0) {
        meta.set_source_stream_id(source);
    }
    meta.set_frame_type(type);
    return meta;
}

// Reads one whole frame of either kind: its magic, meta and data.
bool ReadFrame(tovra::testing::LoopbackClient* client, std::string* magic, std::string* meta,
               std::string* data) {
    std::string header;
    if (!client->ReadExactly(&header, policy::RPC_HEADER_SIZE)) {
        return false;
    }
    base::IOBuf buf;
    buf.append(header);
    uint32_t body_size = 0;
    uint32_t meta_size = 0;
    std::string body;
    *magic = header.substr(0, 4);
    memcpy(&body_size, header.data() + 4, 4);
    memcpy(&meta_size, header.data() + 8, 4);
    body_size = ntohl(body_size);
    meta_size = ntohl(meta_size);
    if (!client->ReadExactly(&body, body_size)) {
        return false;
    }
    *meta = body.substr(0, meta_size);
    *data = body.substr(meta_size);
    return true;
}

TEST_F(StreamTest, FramesOnTheWire) {
    StartServer();
    std::string error;
    std::unique_ptr<tovra::testing::LoopbackClient> client =
        tovra::testing::LoopbackClient::Connect(server.listen_address().port, WAIT_MS, &error);
    ASSERT_NE(nullptr, client) << error;
    std::string magic, meta_bytes, data;

    // An RST for an unknown stream is not answered; a CLOSE is answered with an RST for its
    // sender.
    ASSERT_TRUE(client->WriteAll(StreamFrame(FrameMeta(987654321, 0, FRAME_TYPE_RST), "")));
    ASSERT_TRUE(client->WriteAll(StreamFrame(FrameMeta(987654321, 42, FRAME_TYPE_CLOSE), "")));
    ASSERT_TRUE(ReadFrame(client.get(), &magic, &meta_bytes, &data));
    EXPECT_EQ("STRM", magic);
    StreamFrameMeta answer;
    ASSERT_TRUE(answer.ParseFromString(meta_bytes));
    EXPECT_EQ(42, answer.stream_id());
    EXPECT_EQ(FRAME_TYPE_RST, answer.frame_type());
    EXPECT_FALSE(answer.has_source_stream_id());

    // The handshake by hand: the response comes back as the data of one DATA frame.
    RpcMeta request_meta;
    request_meta.mutable_request()->set_service_name("zelno.rpc.testing.EchoService");
    request_meta.mutable_request()->set_method_name("Echo");
    request_meta.set_correlation_id(7);
    request_meta.mutable_stream_settings()->set_stream_id(777);
    request_meta.mutable_stream_settings()->set_need_feedback(true);
    request_meta.mutable_stream_settings()->set_writable(true);
    EchoRequest request;
    request.set_message("by hand");
    const std::string body = request.SerializeAsString();
    base::IOBuf frame;
    policy::SerializeRpcHeaderAndMeta(&frame, request_meta, static_cast<int>(body.size()));
    frame.append(body);
    ASSERT_TRUE(client->WriteAll(frame.to_string()));
    ASSERT_TRUE(ReadFrame(client.get(), &magic, &meta_bytes, &data));
    ASSERT_EQ("STRM", magic);
    ASSERT_TRUE(answer.ParseFromString(meta_bytes));
    EXPECT_EQ(777, answer.stream_id());
    EXPECT_EQ(FRAME_TYPE_DATA, answer.frame_type());
    const int64_t server_stream = answer.source_stream_id();
    ASSERT_EQ(static_cast<int64_t>(service.accepted.load()), server_stream);
    base::IOBuf response_frame;
    response_frame.append(data);
    uint32_t body_size = 0, meta_size = 0;
    ASSERT_EQ(PARSE_OK, policy::PeekFrameHeader(response_frame, "RERO", &body_size, &meta_size));
    RpcMeta response_meta;
    ASSERT_TRUE(response_meta.ParseFromString(data.substr(policy::RPC_HEADER_SIZE, meta_size)));
    EXPECT_EQ(7, response_meta.correlation_id());
    EXPECT_EQ(0, response_meta.response().error_code());
    EXPECT_EQ(server_stream, response_meta.stream_settings().stream_id());
    EXPECT_TRUE(response_meta.stream_settings().writable());

    // A message in two frames reaches the handler whole; the consumer then reports 6 bytes.
    StreamFrameMeta part = FrameMeta(server_stream, 777, FRAME_TYPE_DATA);
    part.set_has_continuation(true);
    ASSERT_TRUE(client->WriteAll(StreamFrame(part, "abc")));
    part.set_has_continuation(false);
    ASSERT_TRUE(client->WriteAll(StreamFrame(part, "def")));
    ASSERT_TRUE(server_side.WaitForMessages(1));
    EXPECT_EQ("abcdef", server_side.messages()[0]);
    ASSERT_TRUE(ReadFrame(client.get(), &magic, &meta_bytes, &data));
    ASSERT_TRUE(answer.ParseFromString(meta_bytes));
    EXPECT_EQ(FRAME_TYPE_FEEDBACK, answer.frame_type());
    EXPECT_EQ(777, answer.stream_id());
    EXPECT_EQ(6, answer.feedback().consumed_size());

    // Broken frames are refused without ending the stream: feedback with data, a frame type
    // this side does not know.
    StreamFrameMeta feedback = FrameMeta(server_stream, 777, FRAME_TYPE_FEEDBACK);
    feedback.mutable_feedback()->set_consumed_size(5);
    ASSERT_TRUE(client->WriteAll(StreamFrame(feedback, "junk")));
    std::string unknown = StreamFrame(FrameMeta(server_stream, 777, FRAME_TYPE_DATA), "zz");
    // frame_type is field 3; DATA (3) becomes 7.
    const size_t type_at = unknown.find(std::string("\x18\x03", 2), policy::RPC_HEADER_SIZE);
    ASSERT_NE(std::string::npos, type_at);
    unknown[type_at + 1] = 7;
    ASSERT_TRUE(client->WriteAll(unknown));
    ASSERT_TRUE(client->WriteAll(StreamFrame(FrameMeta(server_stream, 777, FRAME_TYPE_DATA), "g")));
    ASSERT_TRUE(server_side.WaitForMessages(2));
    EXPECT_EQ("g", server_side.messages()[1]);
    ASSERT_TRUE(ReadFrame(client.get(), &magic, &meta_bytes, &data));
    ASSERT_TRUE(answer.ParseFromString(meta_bytes));
    EXPECT_EQ(7, answer.feedback().consumed_size());

    // The peer's CLOSE ends the server's stream.
    ASSERT_TRUE(client->WriteAll(StreamFrame(FrameMeta(server_stream, 777, FRAME_TYPE_CLOSE), "")));
    EXPECT_TRUE(server_side.WaitClosed());
}

TEST(StreamingParserTest, CutsOnlyWholeFrames) {
    struct Case {
        std::string bytes;
        ParseError expected;
    } cases[] = {
        {"", PARSE_ERROR_NOT_ENOUGH_DATA},
        {"ST", PARSE_ERROR_NOT_ENOUGH_DATA},
        {"SX", PARSE_ERROR_TRY_OTHERS},
        {"RERO", PARSE_ERROR_TRY_OTHERS},
        {std::string("STRM\0\0\0\x10\0\0\0", 11), PARSE_ERROR_NOT_ENOUGH_DATA},
        {std::string("STRM\0\0\0\x10\0\0\0\x02", 12), PARSE_ERROR_NOT_ENOUGH_DATA},
        {std::string("STRM\xff\xff\xff\xff\0\0\0\x02", 12), PARSE_ERROR_TOO_BIG_DATA},
    };
    for (const Case& c : cases) {
        base::IOBuf source;
        source.append(c.bytes);
        EXPECT_EQ(c.expected,
                  policy::ParseStreamingMessage(&source, nullptr, false, nullptr).error())
            << c.bytes.size();
        EXPECT_EQ(c.bytes.size(), source.size()) << "nothing is consumed";
    }
    // meta_size above body_size: the frame is removed and the rest offered to others.
    base::IOBuf source;
    source.append(std::string("STRM\0\0\0\x01\0\0\0\x05X", 13) + "next");
    EXPECT_EQ(PARSE_ERROR_TRY_OTHERS,
              policy::ParseStreamingMessage(&source, nullptr, false, nullptr).error());
    EXPECT_EQ("next", source.to_string());
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
