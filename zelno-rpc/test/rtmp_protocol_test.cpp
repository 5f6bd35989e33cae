// RTMP over real sockets against our server: the connect answer, control messages, the stream
// table through createStream/publish/play/deleteStream, media delivery both ways, refusals, the
// simplified start, and ffmpeg publishing to us. Also the stream base's callback serialisation.

#include "zelno-rpc/policy/rtmp_protocol.h"

#include <fcntl.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/iobuf_zero_copy_stream.h"
#include "proto/zelno/rpc/rtmp.pb.h"
#include "zelno-rpc/amf_io.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/rtmp.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/test/rtmp_test_peer.h"
#include "zelno-rpc/test/rtmp_test_relay.h"
#include "zvar/variable.h"

namespace zelno {
namespace rpc {
namespace policy {
namespace {

using rtmp_test::Amf;
using rtmp_test::Child;
using rtmp_test::PeerMessage;
using rtmp_test::RawRtmpPeer;
using rtmp_test::WaitFor;



// ---------------------------------------------------------------- stream base

// Exposes the protected callback bracket and records what the callbacks saw.
class ProbeStream : public RtmpStreamBase {
public:
    ProbeStream() : RtmpStreamBase(false) {}
    using RtmpStreamBase::CallOnAudioMessage;
    using RtmpStreamBase::CallOnMetaData;
    using RtmpStreamBase::CallOnStop;
    using RtmpStreamBase::CallOnVideoMessage;

    void OnAudioMessage(RtmpAudioMessage*) override {
        if (running.fetch_add(1) != 0) {
            overlapped = true;
        }
        if (stop_count.load() != 0) {
            called_after_stop = true;
        }
        if (on_audio) {
            on_audio();
        }
        ++audio_count;
        running.fetch_sub(1);
    }
    void OnVideoMessage(RtmpVideoMessage*) override { ++video_count; }
    void OnMetaData(RtmpMetaData*, const base::StringPiece&) override { ++metadata_count; }
    void OnFirstMessage() override { ++first_message_count; }
    void OnStop() override {
        if (running.load() != 0) {
            overlapped = true;
        }
        ++stop_count;
    }

    std::function<void()> on_audio;
    std::atomic<int> running{0};
    std::atomic<int> audio_count{0};
    std::atomic<int> video_count{0};
    std::atomic<int> metadata_count{0};
    std::atomic<int> first_message_count{0};
    std::atomic<int> stop_count{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> called_after_stop{false};
};

TEST(RtmpStreamBaseTest, StopDuringCallbackRunsOnStopAfterItAndRefusesLaterCallbacks) {
    boost::intrusive_ptr<ProbeStream> stream(new ProbeStream);
    RtmpMetaData metadata;
    stream->CallOnMetaData(&metadata, "onMetaData");
    EXPECT_EQ(1, stream->first_message_count.load());
    stream->on_audio = [&] {
        stream->CallOnStop();
        EXPECT_EQ(0, stream->stop_count.load()) << "OnStop ran inside the callback";
    };
    RtmpAudioMessage audio;
    stream->CallOnAudioMessage(&audio);
    EXPECT_EQ(1, stream->stop_count.load());
    RtmpVideoMessage video;
    stream->CallOnVideoMessage(&video);
    EXPECT_EQ(0, stream->video_count.load());
    stream->CallOnStop();  // logged, ignored
    EXPECT_EQ(1, stream->stop_count.load());
    EXPECT_EQ(1, stream->first_message_count.load());
}

TEST(RtmpStreamBaseTest, OnStopRunsExactlyOnceUnderRacingStopsAndCallbacks) {
    const int rounds = getenv("TOVRA_STRESS") != nullptr ? 5000 : 200;
    for (int round = 0; round < rounds; ++round) {
        boost::intrusive_ptr<ProbeStream> stream(new ProbeStream);
        std::atomic<bool> go{false};
        std::thread receiver([&] {
            while (!go.load()) {
            }
            for (int i = 0; i < 50; ++i) {
                RtmpAudioMessage audio;
                stream->CallOnAudioMessage(&audio);
            }
        });
        std::vector<std::thread> stoppers;
        for (int i = 0; i < 2; ++i) {
            stoppers.emplace_back([&] {
                while (!go.load()) {
                }
                stream->CallOnStop();
            });
        }
        go = true;
        receiver.join();
        for (std::thread& t : stoppers) {
            t.join();
        }
        ASSERT_EQ(1, stream->stop_count.load()) << "round " << round;
        ASSERT_FALSE(stream->overlapped.load()) << "round " << round;
        ASSERT_FALSE(stream->called_after_stop.load()) << "round " << round;
    }
}

TEST(RtmpStreamBaseTest, SendsWithoutConnectionFailWithEperm) {
    boost::intrusive_ptr<ProbeStream> stream(new ProbeStream);
    const std::vector<std::pair<const char*, std::function<int()>>> sends = {
        {"audio", [&] { return stream->SendAudioMessage(RtmpAudioMessage()); }},
        {"aac", [&] { return stream->SendAACMessage(RtmpAACMessage()); }},
        {"video", [&] { return stream->SendVideoMessage(RtmpVideoMessage()); }},
        {"avc", [&] { return stream->SendAVCMessage(RtmpAVCMessage()); }},
        {"metadata", [&] { return stream->SendMetaData(RtmpMetaData(), "onMetaData"); }},
        {"cuepoint", [&] { return stream->SendCuePoint(RtmpCuePoint()); }},
        {"user message", [&] { return stream->SendUserMessage(nullptr); }},
        {"shared object", [&] { return stream->SendSharedObjectMessage(RtmpSharedObjectMessage()); }},
    };
    for (const auto& send : sends) {
        errno = 0;
        EXPECT_EQ(-1, send.second()) << send.first;
        EXPECT_EQ(EPERM, errno) << send.first;
    }
    EXPECT_EQ(-1, stream->SendStopMessage("x"));
}

TEST(RtmpStreamBaseTest, PublishTypeNames) {
    const struct {
        const char* text;
        bool ok;
        RtmpPublishType type;
    } cases[] = {{"record", true, RTMP_PUBLISH_RECORD},
                 {"append", true, RTMP_PUBLISH_APPEND},
                 {"live", true, RTMP_PUBLISH_LIVE},
                 {"Live", false, RTMP_PUBLISH_RECORD},
                 {"", false, RTMP_PUBLISH_RECORD}};
    for (const auto& c : cases) {
        RtmpPublishType type = RTMP_PUBLISH_RECORD;
        EXPECT_EQ(c.ok, Str2RtmpPublishType(c.text, &type)) << c.text;
        EXPECT_EQ(c.type, type) << c.text;
        if (c.ok) {
            EXPECT_STREQ(c.text, RtmpPublishType2Str(type));
        }
    }
    EXPECT_STREQ("Unknown RtmpPublishType", RtmpPublishType2Str((RtmpPublishType)9));
}

// ---------------------------------------------------------------- server over loopback

class TestService;

// A server stream that accepts or refuses by its service's settings and records what it got.
class RecordingStream : public RtmpServerStream {
public:
    explicit RecordingStream(TestService* service) : _service(service) {}

    void OnPlay(const RtmpPlayOptions& opt, base::Status* status,
                google::protobuf::Closure* done) override;
    void OnPublish(const std::string& name, RtmpPublishType type, base::Status* status,
                   google::protobuf::Closure* done) override;
    void OnAudioMessage(RtmpAudioMessage* msg) override {
        std::lock_guard<std::mutex> guard(mutex);
        audio.push_back(*msg);
    }
    void OnVideoMessage(RtmpVideoMessage* msg) override {
        std::lock_guard<std::mutex> guard(mutex);
        video.push_back(*msg);
    }
    void OnMetaData(RtmpMetaData* metadata, const base::StringPiece& name) override {
        std::lock_guard<std::mutex> guard(mutex);
        metadata_names.push_back(name.as_string());
    }
    void OnStop() override { ++stop_count; }

    size_t video_count() {
        std::lock_guard<std::mutex> guard(mutex);
        return video.size();
    }

    std::mutex mutex;
    std::vector<RtmpAudioMessage> audio;
    std::vector<RtmpVideoMessage> video;
    std::vector<std::string> metadata_names;
    std::string play_name;
    std::string publish_name;
    RtmpPublishType publish_type = RTMP_PUBLISH_RECORD;
    std::atomic<int> stop_count{0};

private:
    TestService* _service;
};

class TestService : public RtmpService {
public:
    RtmpServerStream* NewStream(const RtmpConnectRequest& request) override {
        std::lock_guard<std::mutex> guard(mutex);
        connect_requests.push_back(request);
        streams.emplace_back(new RecordingStream(this));
        return streams.back().get();
    }
    bool AcceptConnect(const RtmpConnectRequest& request) override {
        return request.app() != "forbidden";
    }
    void OnPingResponse(const base::EndPoint&, uint32_t timestamp) override {
        ping_timestamp = timestamp;
    }

    boost::intrusive_ptr<RecordingStream> stream(size_t i) {
        std::lock_guard<std::mutex> guard(mutex);
        return i < streams.size() ? streams[i] : nullptr;
    }
    size_t stream_count() {
        std::lock_guard<std::mutex> guard(mutex);
        return streams.size();
    }

    std::mutex mutex;
    std::vector<RtmpConnectRequest> connect_requests;
    std::vector<boost::intrusive_ptr<RecordingStream>> streams;
    std::atomic<uint32_t> ping_timestamp{0};
    std::atomic<bool> refuse{false};
};

void RecordingStream::OnPlay(const RtmpPlayOptions& opt, base::Status* status,
                             google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    play_name = opt.stream_name;
    if (_service->refuse) {
        status->set_error(EPERM, "no such stream");
    }
}

void RecordingStream::OnPublish(const std::string& name, RtmpPublishType type,
                                base::Status* status, google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    publish_name = name;
    publish_type = type;
    if (_service->refuse) {
        status->set_error(EPERM, "not allowed");
    }
}

int64_t ServerInErrors() {
    const std::string text = zvar::Variable::describe_exposed("rtmp_server_in_error");
    return text.empty() ? 0 : atoll(text.c_str());
}

class RtmpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServerOptions options;
        options.rtmp_service = &service;
        ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
        port = server.listen_address().port;
    }
    void TearDown() override {
        // A stream holds its connection: the server's Join waits until the test lets go.
        {
            std::lock_guard<std::mutex> guard(service.mutex);
            service.streams.clear();
        }
        server.Stop(0);
        server.Join();
    }

    // A connect with the given request; the five answers are read and checked loosely.
    void Connect(RawRtmpPeer* peer, bool multiplexing) {
        RtmpConnectRequest request;
        request.set_app("live");
        request.set_tcurl("rtmp://127.0.0.1/live");
        if (multiplexing) {
            request.set_stream_multiplexing(true);
        }
        ASSERT_TRUE(peer->Send(3, RTMP_MESSAGE_COMMAND_AMF0, 0, Amf([&](AMFOutputStream* s) {
            WriteAMFString("connect", s);
            WriteAMFNumber(1, s);
            WriteAMFObject(request, s);
        })));
        PeerMessage msg;
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(peer->Receive(&msg)) << "answer " << i;
        }
        EXPECT_EQ("onBWDone", msg.name);
    }

    // createStream; returns the new message stream id.
    uint32_t CreateStream(RawRtmpPeer* peer) {
        EXPECT_TRUE(peer->Send(3, RTMP_MESSAGE_COMMAND_AMF0, 0, Amf([](AMFOutputStream* s) {
            WriteAMFString("createStream", s);
            WriteAMFNumber(2, s);
            WriteAMFNull(s);
        })));
        PeerMessage msg;
        EXPECT_TRUE(peer->Receive(&msg));
        EXPECT_EQ("_result", msg.name);
        EXPECT_EQ(2, msg.transaction_id);
        base::IOBufAsZeroCopyInputStream zc(msg.body);
        AMFInputStream s(&zc);
        std::string name;
        double tid = 0;
        uint32_t stream_id = 0;
        EXPECT_TRUE(ReadAMFString(&name, &s) && ReadAMFNumber(&tid, &s) && ReadAMFNull(&s) &&
                    ReadAMFUint32(&stream_id, &s));
        return stream_id;
    }

    void SendStreamCommand(RawRtmpPeer* peer, uint32_t stream_id, const std::string& name,
                           const std::vector<std::string>& args) {
        ASSERT_TRUE(peer->Send(4, RTMP_MESSAGE_COMMAND_AMF0, stream_id,
                               Amf([&](AMFOutputStream* s) {
                                   WriteAMFString(name, s);
                                   WriteAMFNumber(0, s);
                                   WriteAMFNull(s);
                                   for (const std::string& arg : args) {
                                       WriteAMFString(arg, s);
                                   }
                               })));
    }

    // A command that the server answers at once: every message sent before it has been handled
    // when its answer arrives.
    void Sync(RawRtmpPeer* peer) {
        ASSERT_TRUE(peer->Send(3, RTMP_MESSAGE_COMMAND_AMF0, 0, Amf([](AMFOutputStream* s) {
            WriteAMFString("releaseStream", s);
            WriteAMFNumber(7, s);
            WriteAMFNull(s);
            WriteAMFString("sync", s);
        })));
        PeerMessage msg;
        do {
            ASSERT_TRUE(peer->Receive(&msg));
        } while (msg.name != "_result" || msg.transaction_id != 7);
    }

    TestService service;
    Server server;
    int port = 0;
};

TEST_F(RtmpServerTest, ConnectIsAnsweredWithWindowBandwidthChunkSizeResultAndBWDone) {
    RawRtmpPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(peer.SimpleHandshake());
    RtmpConnectRequest request;
    request.set_app("live");
    request.set_objectencoding(0);
    ASSERT_TRUE(peer.Send(3, RTMP_MESSAGE_COMMAND_AMF0, 0, Amf([&](AMFOutputStream* s) {
        WriteAMFString("connect", s);
        WriteAMFNumber(5, s);
        WriteAMFObject(request, s);
    })));
    PeerMessage msg;
    ASSERT_TRUE(peer.Receive(&msg));
    EXPECT_EQ(RTMP_MESSAGE_WINDOW_ACK_SIZE, msg.header.message_type);
    EXPECT_EQ(2500000u, RawRtmpPeer::FourBytes(msg.body));
    EXPECT_EQ(RTMP_CONTROL_CHUNK_STREAM_ID, msg.chunk_stream_id);
    ASSERT_TRUE(peer.Receive(&msg));
    EXPECT_EQ(RTMP_MESSAGE_SET_PEER_BANDWIDTH, msg.header.message_type);
    ASSERT_EQ(5u, msg.body.size());
    EXPECT_EQ(2500000u, RawRtmpPeer::FourBytes(msg.body));
    EXPECT_EQ("\x02", msg.body.to_string().substr(4));
    ASSERT_TRUE(peer.Receive(&msg));
    EXPECT_EQ(RTMP_MESSAGE_SET_CHUNK_SIZE, msg.header.message_type);
    EXPECT_EQ(60000u, RawRtmpPeer::FourBytes(msg.body));
    ASSERT_TRUE(peer.Receive(&msg));
    EXPECT_EQ("_result", msg.name);
    EXPECT_EQ(1, msg.transaction_id) << "the connect reply always carries 1";
    EXPECT_EQ(3u, msg.chunk_stream_id) << "commands answer on the chunk stream of the request";
    {
        base::IOBufAsZeroCopyInputStream zc(msg.body);
        AMFInputStream s(&zc);
        std::string name;
        double tid;
        RtmpConnectResponse props;
        RtmpInfo info;
        ASSERT_TRUE(ReadAMFString(&name, &s) && ReadAMFNumber(&tid, &s) &&
                    ReadAMFObject(&props, &s) && ReadAMFObject(&info, &s));
        EXPECT_EQ("FMS/3,5,3,888", props.fmsver());
        EXPECT_EQ(127, props.capabilities());
        EXPECT_TRUE(props.create_stream_with_play_or_publish());
        EXPECT_EQ("NetConnection.Connect.Success", info.code());
        EXPECT_EQ("status", info.level());
    }
    ASSERT_TRUE(peer.Receive(&msg));
    EXPECT_EQ("onBWDone", msg.name);
    EXPECT_EQ(0, msg.transaction_id);
}

TEST_F(RtmpServerTest, RefusedConnectGetsErrorAndNoStreams) {
    RawRtmpPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(peer.SimpleHandshake());
    RtmpConnectRequest request;
    request.set_app("forbidden");
    ASSERT_TRUE(peer.Send(3, RTMP_MESSAGE_COMMAND_AMF0, 0, Amf([&](AMFOutputStream* s) {
        WriteAMFString("connect", s);
        WriteAMFNumber(1, s);
        WriteAMFObject(request, s);
    })));
    for (const char* command : {"connect", "createStream"}) {
        PeerMessage msg;
        ASSERT_TRUE(peer.Receive(&msg)) << command;
        EXPECT_EQ("_error", msg.name) << command;
        base::IOBufAsZeroCopyInputStream zc(msg.body);
        AMFInputStream s(&zc);
        std::string name;
        double tid;
        RtmpInfo info;
        ASSERT_TRUE(ReadAMFString(&name, &s) && ReadAMFNumber(&tid, &s) && ReadAMFNull(&s) &&
                    ReadAMFObject(&info, &s));
        EXPECT_EQ("error", info.level());
        if (std::string(command) == "connect") {
            EXPECT_EQ(1, tid);
            EXPECT_EQ("NetConnection.Connect.Rejected", info.code());
            ASSERT_TRUE(peer.Send(3, RTMP_MESSAGE_COMMAND_AMF0, 0, Amf([](AMFOutputStream* s) {
                WriteAMFString("createStream", s);
                WriteAMFNumber(2, s);
                WriteAMFNull(s);
            })));
        } else {
            EXPECT_EQ("NetConnection.CreateStream.Rejected", info.code());
        }
    }
    EXPECT_EQ(0u, service.stream_count());
}

// Destroys itself; stands for another protocol's context on a socket.
class ForeignContext : public Destroyable {
public:
    void Destroy() override { delete this; }
};

TEST_F(RtmpServerTest, ParseHookClaimsOnlyItsOwnConnections) {
    const struct {
        const char* what;
        std::string bytes;
        bool read_eof;
        bool with_server;
        bool foreign_context;
        ParseError expected;
        bool creates_context;
    } cases[] = {
        {"no server", "\x03", false, false, false, PARSE_ERROR_TRY_OTHERS, false},
        {"no byte yet", "", false, true, false, PARSE_ERROR_NOT_ENOUGH_DATA, false},
        {"eof", "\x03", true, true, false, PARSE_ERROR_NOT_ENOUGH_DATA, false},
        {"not version 3", "\x04", false, true, false, PARSE_ERROR_TRY_OTHERS, false},
        {"another protocol's context", "\x03", false, true, true, PARSE_ERROR_TRY_OTHERS,
         false},
        {"version 3", "\x03", false, true, false, PARSE_ERROR_NOT_ENOUGH_DATA, true},
    };
    for (const auto& c : cases) {
        SocketOptions options;
        SocketId id;
        ASSERT_EQ(0, Socket::Create(options, &id));
        SocketUniquePtr socket;
        ASSERT_EQ(0, Socket::Address(id, &socket));
        if (c.foreign_context) {
            socket->reset_parsing_context(new ForeignContext);
        }
        base::IOBuf source;
        source.append(c.bytes);
        const ParseResult result = ParseRtmpMessage(&source, socket.get(), c.read_eof,
                                                    c.with_server ? &server : nullptr);
        EXPECT_EQ(c.expected, result.error()) << c.what;
        EXPECT_EQ(c.creates_context,
                  dynamic_cast<RtmpContext*>(socket->parsing_context()) != nullptr)
            << c.what;
        EXPECT_EQ(c.bytes.size(), source.size()) << c.what;
        socket->SetFailed();
    }
}

TEST_F(RtmpServerTest, StatusPageShowsTheMessagesOfTheSidesThatRan) {
    RawRtmpPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(peer.SimpleHandshake());
    Connect(&peer, false);
    ASSERT_NE(nullptr, policy::RtmpMessageStatusIfUsed(true));
    EXPECT_EQ(nullptr, policy::RtmpMessageStatusIfUsed(false)) << "no RTMP client ran here";

    Channel http;
    ChannelOptions options;
    options.protocol = PROTOCOL_HTTP;
    ASSERT_EQ(0, http.Init("127.0.0.1", port, &options));
    Controller cntl;
    cntl.http_request().uri().SetHttpURL("/status?console=1");
    http.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    const std::string page = cntl.response_attachment().to_string();
    EXPECT_NE(std::string::npos, page.find("[RtmpServer Messages (in)]\n")) << page;
    EXPECT_EQ(std::string::npos, page.find("RtmpClient Messages")) << page;
}

TEST(RtmpWriteAllTest, GivesUpOnAPeerThatDoesNotRead) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    struct CloseFds {
        int* fds;
        ~CloseFds() {
            close(fds[0]);
            close(fds[1]);
        }
    } close_fds{fds};
    ASSERT_EQ(0, fcntl(fds[0], F_SETFL, O_NONBLOCK));
    base::IOBuf buf;
    buf.append(std::string(8 << 20, 'x'));
    errno = 0;
    EXPECT_EQ(-1, WriteAll(fds[0], &buf, 50));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_GT(buf.size(), 0u);
}

TEST_F(RtmpServerTest, SimplifiedStartSkipsTheHandshake) {
    RawRtmpPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(peer.WriteBytes(std::string("\x03ZLQV", 5)));
    Connect(&peer, false);
}

TEST_F(RtmpServerTest, UnknownAndWrongSideCommandsAreRefusedSilently) {
    RawRtmpPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(peer.SimpleHandshake());
    Connect(&peer, false);
    for (const char* name : {"Connect", "onStatus", "noSuchCommand"}) {
        const int64_t errors_before = ServerInErrors();
        SendStreamCommand(&peer, 0, name, {});
        Sync(&peer);
        EXPECT_EQ(errors_before + 1, ServerInErrors()) << name;
    }
}

TEST_F(RtmpServerTest, ControlMessagesAreTakenOrRefusedByTheirRules) {
    RawRtmpPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(peer.SimpleHandshake());
    Connect(&peer, false);
    const struct {
        const char* what;
        uint8_t type;
        std::string payload;
        bool taken;
    } rows[] = {
        {"chunk size 0", RTMP_MESSAGE_SET_CHUNK_SIZE, std::string("\0\0\0\0", 4), false},
        {"chunk size with MSB", RTMP_MESSAGE_SET_CHUNK_SIZE, std::string("\x80\0\0\0", 4), false},
        {"chunk size above 24 bits", RTMP_MESSAGE_SET_CHUNK_SIZE, std::string("\x01\0\0\0", 4),
         false},
        {"chunk size of 5 bytes", RTMP_MESSAGE_SET_CHUNK_SIZE, std::string("\0\0\x10\0\0", 5),
         false},
        {"abort 65599", RTMP_MESSAGE_ABORT, std::string("\0\x01\0\x3f", 4), true},
        {"abort 65600", RTMP_MESSAGE_ABORT, std::string("\0\x01\0\x40", 4), false},
        {"ack", RTMP_MESSAGE_ACK, std::string("\0\0\0\x10", 4), true},
        {"ack of 3 bytes", RTMP_MESSAGE_ACK, std::string("\0\0\x10", 3), false},
        {"peer bandwidth type 3", RTMP_MESSAGE_SET_PEER_BANDWIDTH, std::string("\0\0\x10\0\x03", 5),
         true},
        {"user control of 1 byte", RTMP_MESSAGE_USER_CONTROL, std::string("\0", 1), false},
        {"user control of 33 bytes", RTMP_MESSAGE_USER_CONTROL, std::string(33, '\0'), false},
        {"unknown event 5", RTMP_MESSAGE_USER_CONTROL, std::string("\0\x05\0\0\0\0", 6), false},
        {"stream begin on a server", RTMP_MESSAGE_USER_CONTROL, std::string("\0\0\0\0\0\x01", 6),
         false},
        {"ping request on a server", RTMP_MESSAGE_USER_CONTROL,
         std::string("\0\x06\0\0\x12\x34", 6), false},
        {"buffer empty", RTMP_MESSAGE_USER_CONTROL, std::string("\0\x1f\0\0\0\x01", 6), true},
        {"set buffer length of stream 0", RTMP_MESSAGE_USER_CONTROL,
         std::string("\0\x03\0\0\0\0\0\0\x03\xe8", 10), true},
        {"set buffer length of unknown stream", RTMP_MESSAGE_USER_CONTROL,
         std::string("\0\x03\0\0\0\x09\0\0\x03\xe8", 10), false},
        {"ping response", RTMP_MESSAGE_USER_CONTROL, std::string("\0\x07\0\0\x01\0", 6), true},
        {"chunk size 4096", RTMP_MESSAGE_SET_CHUNK_SIZE, std::string("\0\0\x10\0", 4), true},
    };
    for (const auto& row : rows) {
        const int64_t errors_before = ServerInErrors();
        ASSERT_TRUE(peer.SendControl(row.type, row.payload)) << row.what;
        Sync(&peer);
        EXPECT_EQ(errors_before + (row.taken ? 0 : 1), ServerInErrors()) << row.what;
    }
    EXPECT_EQ(256u, service.ping_timestamp.load());
    // The server now reads chunks of 4096: a long command in few chunks is still understood.
    peer.SetChunkSize(4096);
    ASSERT_TRUE(peer.Send(3, RTMP_MESSAGE_COMMAND_AMF0, 0, Amf([](AMFOutputStream* s) {
        WriteAMFString("releaseStream", s);
        WriteAMFNumber(8, s);
        WriteAMFNull(s);
        WriteAMFString(std::string(3000, 'n'), s);
    })));
    PeerMessage msg;
    ASSERT_TRUE(peer.Receive(&msg));
    EXPECT_EQ(8, msg.transaction_id);
}

TEST_F(RtmpServerTest, ReceivedBytesAreAcknowledgedWhenTheWindowIsCrossed) {
    RawRtmpPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(peer.SimpleHandshake());
    Connect(&peer, false);
    ASSERT_TRUE(peer.SendControl(RTMP_MESSAGE_WINDOW_ACK_SIZE, std::string("\0\0\x10\0", 4)));
    base::IOBuf padding = Amf([](AMFOutputStream* s) {
        WriteAMFString("onStatus", s);
        WriteAMFString(std::string(5000, 'p'), s);
    });
    ASSERT_TRUE(peer.Send(5, RTMP_MESSAGE_DATA_AMF0, 0, padding));
    PeerMessage msg;
    ASSERT_TRUE(peer.Receive(&msg));
    EXPECT_EQ(RTMP_MESSAGE_ACK, msg.header.message_type);
    // The handshake is not counted; the connect and the window message are.
    EXPECT_GT(RawRtmpPeer::FourBytes(msg.body), 4096u);
}

TEST_F(RtmpServerTest, PublishedMediaReachesTheStreamAndDeleteStreamStopsIt) {
    RawRtmpPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(peer.SimpleHandshake());
    Connect(&peer, false);
    const uint32_t stream_id = CreateStream(&peer);
    EXPECT_EQ(1u, stream_id);
    ASSERT_EQ(1u, service.stream_count());
    EXPECT_EQ("live", service.connect_requests[0].app());
    SendStreamCommand(&peer, stream_id, "publish", {"s", "live"});
    PeerMessage msg;
    ASSERT_TRUE(peer.Receive(&msg));
    EXPECT_EQ("onStatus", msg.name);
    EXPECT_EQ(stream_id, msg.header.stream_id);
    boost::intrusive_ptr<RecordingStream> stream = service.stream(0);
    EXPECT_EQ("s", stream->publish_name);
    EXPECT_EQ(RTMP_PUBLISH_LIVE, stream->publish_type);

    ASSERT_TRUE(peer.Send(4, RTMP_MESSAGE_DATA_AMF0, stream_id, Amf([](AMFOutputStream* s) {
        WriteAMFString("@setDataFrame", s);
        WriteAMFString("onMetaData", s);
        AMFObject meta;
        meta.SetNumber("width", 160);
        WriteAMFObject(meta, s);
    })));
    base::IOBuf video;
    video.append("\x17\x01\x00\x00\x00\xAA", 6);
    ASSERT_TRUE(peer.Send(4, RTMP_MESSAGE_VIDEO, stream_id, video, 40));
    base::IOBuf audio;
    audio.append("\xAF", 1);
    ASSERT_TRUE(peer.Send(4, RTMP_MESSAGE_AUDIO, stream_id, audio, 40));
    Sync(&peer);
    {
        std::lock_guard<std::mutex> guard(stream->mutex);
        ASSERT_EQ(1u, stream->metadata_names.size());
        EXPECT_EQ("onMetaData", stream->metadata_names[0]);
        ASSERT_EQ(1u, stream->video.size());
        EXPECT_EQ(FLV_VIDEO_FRAME_KEYFRAME, stream->video[0].frame_type);
        EXPECT_EQ(FLV_VIDEO_AVC, stream->video[0].codec);
        EXPECT_EQ(40u, stream->video[0].timestamp);
        EXPECT_EQ(5u, stream->video[0].data.size());
        ASSERT_EQ(1u, stream->audio.size());
        EXPECT_EQ(FLV_AUDIO_AAC, stream->audio[0].codec);
        EXPECT_EQ(FLV_SOUND_RATE_44100HZ, stream->audio[0].rate);
        EXPECT_TRUE(stream->audio[0].data.empty());
    }
    ASSERT_TRUE(peer.Send(3, RTMP_MESSAGE_COMMAND_AMF0, 0, Amf([&](AMFOutputStream* s) {
        WriteAMFString("deleteStream", s);
        WriteAMFNumber(0, s);
        WriteAMFNull(s);
        WriteAMFNumber(stream_id, s);
    })));
    ASSERT_TRUE(WaitFor([&] { return stream->stop_count.load() == 1; }));
    // The id goes back to the pool.
    EXPECT_EQ(1u, CreateStream(&peer));
    EXPECT_EQ(1, stream->stop_count.load());
}

TEST_F(RtmpServerTest, AcceptedPlayIsAnsweredAndTheStreamSendsTaggedMedia) {
    RawRtmpPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(peer.SimpleHandshake());
    Connect(&peer, false);
    const uint32_t stream_id = CreateStream(&peer);
    boost::intrusive_ptr<RecordingStream> stream = service.stream(0);
    errno = 0;
    EXPECT_EQ(-1, stream->SendAudioMessage(RtmpAudioMessage())) << "before play";
    EXPECT_EQ(EPERM, errno);

    SendStreamCommand(&peer, stream_id, "play", {"s"});
    const struct {
        uint8_t type;
        uint32_t chunk_stream_id;
        const char* name;
    } expected[] = {
        {RTMP_MESSAGE_USER_CONTROL, RTMP_CONTROL_CHUNK_STREAM_ID, ""},
        {RTMP_MESSAGE_COMMAND_AMF0, 4, "onStatus"},
        {RTMP_MESSAGE_COMMAND_AMF0, 4, "onStatus"},
        {RTMP_MESSAGE_DATA_AMF0, 4, ""},
        {RTMP_MESSAGE_DATA_AMF0, 4, ""},
    };
    for (const auto& e : expected) {
        PeerMessage msg;
        ASSERT_TRUE(peer.Receive(&msg));
        EXPECT_EQ(e.type, msg.header.message_type);
        EXPECT_EQ(e.chunk_stream_id, msg.chunk_stream_id);
        EXPECT_EQ(e.name, msg.name);
    }
    EXPECT_EQ("s", stream->play_name);

    RtmpAACMessage aac;
    aac.rate = FLV_SOUND_RATE_44100HZ;
    aac.bits = FLV_SOUND_16BIT;
    aac.type = FLV_SOUND_STEREO;
    aac.packet_type = FLV_AAC_PACKET_RAW;
    aac.data.append("x", 1);
    ASSERT_EQ(0, stream->SendAACMessage(aac));
    RtmpAVCMessage avc;
    avc.frame_type = FLV_VIDEO_FRAME_KEYFRAME;
    avc.packet_type = FLV_AVC_PACKET_NALU;
    avc.composition_time = 0x000102;
    ASSERT_EQ(0, stream->SendAVCMessage(avc));
    avc.composition_time = 1 << 24;
    errno = 0;
    EXPECT_EQ(-1, stream->SendAVCMessage(avc));
    EXPECT_EQ(EINVAL, errno);
    PeerMessage msg;
    ASSERT_TRUE(peer.Receive(&msg));
    EXPECT_EQ(RTMP_MESSAGE_AUDIO, msg.header.message_type);
    EXPECT_EQ(std::string("\xAF\x01x", 3), msg.body.to_string());
    EXPECT_EQ(stream_id, msg.header.stream_id);
    ASSERT_TRUE(peer.Receive(&msg));
    EXPECT_EQ(RTMP_MESSAGE_VIDEO, msg.header.message_type);
    EXPECT_EQ(std::string("\x17\x01\x00\x01\x02", 5), msg.body.to_string());
}

TEST_F(RtmpServerTest, RefusedPlayClosesTheConnectionOrNotifiesByMultiplexing) {
    service.refuse = true;
    for (bool multiplexing : {false, true}) {
        RawRtmpPeer peer;
        ASSERT_TRUE(peer.Connect(port));
        ASSERT_TRUE(peer.SimpleHandshake());
        Connect(&peer, multiplexing);
        const uint32_t stream_id = CreateStream(&peer);
        SendStreamCommand(&peer, stream_id, "play", {"s"});
        PeerMessage msg;
        if (!multiplexing) {
            // The connection fails, which stops the stream; it closes once the stream is let go.
            boost::intrusive_ptr<RecordingStream> stream = service.stream(0);
            ASSERT_TRUE(WaitFor([&] { return stream->stop_count.load() == 1; }));
            stream.reset();
            {
                std::lock_guard<std::mutex> guard(service.mutex);
                service.streams.clear();
            }
            EXPECT_TRUE(peer.WaitForClose(10000));
            continue;
        }
        ASSERT_TRUE(peer.Receive(&msg));
        EXPECT_EQ("onStatus", msg.name) << "no Play.Start before the stream accepts";
        base::IOBufAsZeroCopyInputStream zc(msg.body);
        AMFInputStream s(&zc);
        std::string name;
        double tid;
        RtmpInfo info;
        ASSERT_TRUE(ReadAMFString(&name, &s) && ReadAMFNumber(&tid, &s) && ReadAMFNull(&s) &&
                    ReadAMFObject(&info, &s));
        EXPECT_EQ("NetStream.Play.StreamNotFound", info.code());
        EXPECT_EQ("error", info.level());
        EXPECT_EQ("no such stream", info.description());
    }
}

TEST_F(RtmpServerTest, StreamsPerConnectionAreCapped) {
    RawRtmpPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(peer.SimpleHandshake());
    Connect(&peer, false);
    for (size_t i = 1; i <= RTMP_MAX_STREAMS_PER_CONNECTION; ++i) {
        ASSERT_EQ(i, CreateStream(&peer));
    }
    ASSERT_TRUE(peer.Send(3, RTMP_MESSAGE_COMMAND_AMF0, 0, Amf([](AMFOutputStream* s) {
        WriteAMFString("createStream", s);
        WriteAMFNumber(9, s);
        WriteAMFNull(s);
    })));
    PeerMessage msg;
    ASSERT_TRUE(peer.Receive(&msg));
    EXPECT_EQ("_error", msg.name);
    EXPECT_EQ(9, msg.transaction_id);
}

TEST_F(RtmpServerTest, ClosingTheConnectionStopsItsStreams) {
    {
        RawRtmpPeer peer;
        ASSERT_TRUE(peer.Connect(port));
        ASSERT_TRUE(peer.SimpleHandshake());
        Connect(&peer, false);
        CreateStream(&peer);
        CreateStream(&peer);
    }
    ASSERT_EQ(2u, service.stream_count());
    for (size_t i = 0; i < 2; ++i) {
        boost::intrusive_ptr<RecordingStream> stream = service.stream(i);
        EXPECT_TRUE(WaitFor([&] { return stream->stop_count.load() == 1; })) << i;
    }
}

TEST_F(RtmpServerTest, FfmpegPublishesThroughTheDigestHandshake) {
    if (system("command -v ffmpeg >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    Child ffmpeg({"timeout", "60", "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                  "-re", "-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10", "-c:v",
                  "libx264", "-f", "flv",
                  "rtmp://127.0.0.1:" + std::to_string(port) + "/live/s"});
    ASSERT_TRUE(ffmpeg.started());
    EXPECT_EQ(0, ffmpeg.Wait(60000)) << "ffmpeg failed to publish";
    ASSERT_GE(service.stream_count(), 1u);
    EXPECT_EQ("live", service.connect_requests[0].app());
    boost::intrusive_ptr<RecordingStream> stream;
    for (size_t i = 0; i < service.stream_count(); ++i) {
        if (!service.stream(i)->publish_name.empty()) {
            stream = service.stream(i);
        }
    }
    ASSERT_NE(nullptr, stream);
    EXPECT_EQ("s", stream->publish_name);
    EXPECT_EQ(RTMP_PUBLISH_LIVE, stream->publish_type);
    std::lock_guard<std::mutex> guard(stream->mutex);
    EXPECT_GE(stream->video.size(), 10u);
    ASSERT_FALSE(stream->video.empty());
    EXPECT_TRUE(stream->video[0].IsAVCSequenceHeader());
    EXPECT_FALSE(stream->metadata_names.empty());
}

// ---------------------------------------------------------------- a relay served to ffmpeg

using rtmp_test::RelayService;

TEST(RtmpRelayTest, FfmpegPlaysWhatFfmpegPublishes) {
    if (system("command -v ffmpeg >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    RelayService relay;
    Server server;
    ServerOptions options;
    options.rtmp_service = &relay;
    ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
    struct StopServer {
        Server* server;
        RelayService* relay;
        ~StopServer() {
            {
                std::lock_guard<std::mutex> guard(relay->mutex);
                relay->players.clear();
            }
            server->Stop(0);
            server->Join();
        }
    } stop_server{&server, &relay};
    const std::string url =
        "rtmp://127.0.0.1:" + std::to_string(server.listen_address().port) + "/live/s";
    Child publisher({"timeout", "60", "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                     "-re", "-f", "lavfi", "-i", "testsrc=duration=6:size=160x120:rate=10",
                     "-c:v", "libx264", "-g", "10", "-f", "flv", url});
    ASSERT_TRUE(publisher.started());
    ASSERT_TRUE(WaitFor([&] { return relay.published_video.load() > 0; }, 20000));
    base::FilePath dir;
    ASSERT_TRUE(base::CreateNewTempDirectory("rtmp_relay_test", &dir));
    struct Cleanup {
        base::FilePath dir;
        ~Cleanup() { base::DeleteFile(dir, true); }
    } cleanup{dir};
    const std::string frames_file = dir.Append("frames.txt").value();
    Child player({"timeout", "60", "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                  "-analyzeduration", "500000", "-i", url, "-frames:v", "5", "-f", "framecrc",
                  frames_file});
    ASSERT_TRUE(player.started());
    EXPECT_EQ(0, player.Wait(30000)) << "ffmpeg could not play the relayed stream";
    EXPECT_EQ(0, publisher.Wait(30000));
    std::string frames;
    ASSERT_TRUE(base::ReadFileToString(base::FilePath(frames_file), &frames));
    int frame_count = 0;
    for (size_t pos = 0; pos < frames.size(); pos = frames.find('\n', pos) + 1) {
        if (frames[pos] != '#') {
            ++frame_count;
        }
        if (frames.find('\n', pos) == std::string::npos) {
            break;
        }
    }
    EXPECT_EQ(5, frame_count) << frames;
}

}  // namespace
}  // namespace policy
}  // namespace rpc
}  // namespace zelno
