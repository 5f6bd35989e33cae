// The RTMP client over real sockets: client handles, client streams playing and publishing
// through our relay (shared and dedicated connections, normal and simplified start), refused
// creations, misuse, the transaction table, the retry rules on a fake clock, the retrying stream
// against a restarted server, and nginx's RTMP module as the other side.

#include "zelno-rpc/rtmp_client_stream.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/iobuf_zero_copy_stream.h"
#include "zelno-rpc/amf_io.h"
#include "proto/zelno/rpc/rtmp.pb.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/rtmp_handshake.h"
#include "zelno-rpc/policy/rtmp_protocol.h"
#include "zelno-rpc/rtmp_retrying_client_stream.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/test/rtmp_test_nginx.h"
#include "zelno-rpc/test/rtmp_test_peer.h"
#include "zelno-rpc/test/rtmp_test_relay.h"
#include "zvar/variable.h"

namespace zelno {
namespace rpc {
namespace {

using policy::rtmp_test::Amf;
using policy::rtmp_test::Child;
using policy::rtmp_test::LoopbackListener;
using policy::rtmp_test::PeerMessage;
using policy::rtmp_test::RawRtmpPeer;
using policy::rtmp_test::RelayService;
using policy::rtmp_test::WaitFor;

int64_t CounterValue(const char* name) {
    const std::string text = zvar::Variable::describe_exposed(name);
    return text.empty() ? 0 : atoll(text.c_str());
}

// Established TCP connections whose far end is the port, as `ss` lists them.
int EstablishedConnectionsTo(int port) {
    const std::string command =
        "ss -Htn state established '( dport = :" + std::to_string(port) + " )' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    int lines = 0;
    char line[512];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        ++lines;
    }
    pclose(pipe);
    return lines;
}

base::IOBuf Bytes(const std::string& text) {
    base::IOBuf buf;
    buf.append(text);
    return buf;
}

// A client stream that records what it receives.
class RecordingClientStream : public RtmpClientStream {
public:
    void OnMetaData(RtmpMetaData* metadata, const base::StringPiece& name) override {
        std::lock_guard<std::mutex> guard(mutex);
        metadata_names.push_back(name.as_string());
        metadata_objects.push_back(*metadata);
    }
    void OnAudioMessage(RtmpAudioMessage* msg) override {
        std::lock_guard<std::mutex> guard(mutex);
        audio.push_back(msg->data.to_string());
    }
    void OnVideoMessage(RtmpVideoMessage* msg) override {
        std::lock_guard<std::mutex> guard(mutex);
        video.push_back(msg->data.to_string());
    }
    void OnStop() override { ++stop_count; }

    size_t video_count() {
        std::lock_guard<std::mutex> guard(mutex);
        return video.size();
    }
    size_t audio_count() {
        std::lock_guard<std::mutex> guard(mutex);
        return audio.size();
    }

    std::mutex mutex;
    std::vector<std::string> metadata_names;
    std::vector<RtmpMetaData> metadata_objects;
    std::vector<std::string> audio;
    std::vector<std::string> video;
    std::atomic<int> stop_count{0};
};

RtmpClientStreamOptions PlayOptions(const std::string& name) {
    RtmpClientStreamOptions options;
    options.play_name = name;
    return options;
}

RtmpClientStreamOptions PublishOptions(const std::string& name) {
    RtmpClientStreamOptions options;
    options.publish_name = name;
    return options;
}

// Our server with the relay, stopped cleanly whatever the test did.
class RelayServer {
public:
    int Start(int port = 0) {
        ServerOptions options;
        options.rtmp_service = &relay;
        const std::string address = "127.0.0.1:" + std::to_string(port);
        if (server.Start(address.c_str(), &options) != 0) {
            return -1;
        }
        return server.listen_address().port;
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> guard(relay.mutex);
            relay.players.clear();
        }
        server.Stop(0);
        server.Join();
    }
    ~RelayServer() { Stop(); }

    RelayService relay;
    Server server;
};

RtmpClientOptions ClientOptions(bool simplified = false) {
    RtmpClientOptions options;
    options.app = "live";
    options.timeout_ms = 5000;
    options.connect_timeout_ms = 2000;
    options.simplified_rtmp = simplified;
    return options;
}

// Destroys a stream whatever the test did.
template <typename Stream>
struct DestroyOnExit {
    boost::intrusive_ptr<Stream> stream;
    ~DestroyOnExit() {
        if (stream != nullptr) {
            stream->Destroy();
        }
    }
};

// ---------------------------------------------------------------- client handles

TEST(RtmpClientTest, DefaultHandleHasTheDefaultOptions) {
    RtmpClient client;
    EXPECT_FALSE(client.initialized());
    const RtmpClientOptions& options = client.options();
    EXPECT_EQ(1000, options.timeout_ms);
    EXPECT_EQ(500, options.connect_timeout_ms);
    EXPECT_EQ(60000u, options.chunk_size);
    EXPECT_EQ(2500000u, options.window_ack_size);
    EXPECT_EQ(1000u, options.buffer_length_ms);
    EXPECT_EQ(3575, (int)options.audioCodecs);
    EXPECT_EQ(252, (int)options.videoCodecs);
    EXPECT_FALSE(options.simplified_rtmp);
}

TEST(RtmpClientTest, ReinitializingKeepsCopiesOnTheirImplementationAndFailureKeepsTheOld) {
    const int64_t clients_before = get_rtmp_zvars()->client_count.get_value();
    RtmpClientOptions options = ClientOptions();
    RtmpClient client;
    ASSERT_EQ(0, client.Init("127.0.0.1:1935", options));
    RtmpClient copy = client;
    options.app = "other";
    ASSERT_EQ(0, client.Init("127.0.0.1", 1936, options));
    EXPECT_EQ("live", copy.options().app);
    EXPECT_EQ("other", client.options().app);
    EXPECT_NE(copy.impl(), client.impl());
    EXPECT_EQ(clients_before + 2, get_rtmp_zvars()->client_count.get_value());

    options.app = "third";
    EXPECT_EQ(-1, client.Init("not an address at all", options));
    EXPECT_EQ("other", client.options().app);
    copy = RtmpClient();
    EXPECT_EQ(clients_before + 1, get_rtmp_zvars()->client_count.get_value());
}

// ---------------------------------------------------------------- client streams

TEST(RtmpClientStreamTest, WhatOneStreamPublishesAnotherPlaysOverOneSharedConnection) {
    const struct {
        const char* name;
        bool simplified;
    } cases[] = {{"normal start", false}, {"simplified start", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayServer server;
        const int port = server.Start();
        ASSERT_GT(port, 0);
        RtmpClient client;
        ASSERT_EQ(0, client.Init(("127.0.0.1:" + std::to_string(port)).c_str(),
                                 ClientOptions(c.simplified)));
        DestroyOnExit<RecordingClientStream> player{new RecordingClientStream};
        player.stream->Init(&client, PlayOptions("s"));
        ASSERT_TRUE(WaitFor([&] { return player.stream->is_server_accepted(); }));
        DestroyOnExit<RecordingClientStream> publisher{new RecordingClientStream};
        publisher.stream->Init(&client, PublishOptions("s"));
        ASSERT_TRUE(WaitFor([&] { return publisher.stream->is_server_accepted(); }));

        ASSERT_NE(nullptr, player.stream->socket());
        EXPECT_EQ(player.stream->socket()->id(), publisher.stream->socket()->id());
        EXPECT_NE(player.stream->stream_id(), publisher.stream->stream_id());
        EXPECT_EQ(1, EstablishedConnectionsTo(port));

        RtmpMetaData metadata;
        metadata.data.SetNumber("width", 1280);
        metadata.data.SetString("encoder", "test");
        ASSERT_EQ(0, publisher.stream->SendMetaData(metadata, "onMetaData"));
        std::vector<std::string> sent_video;
        for (int i = 0; i < 5; ++i) {
            RtmpVideoMessage video;
            video.timestamp = i * 40;
            video.codec = FLV_VIDEO_AVC;
            video.frame_type = i == 0 ? FLV_VIDEO_FRAME_KEYFRAME : FLV_VIDEO_FRAME_INTERFRAME;
            video.data = Bytes("\x01\x00\x00\x00 frame " + std::to_string(i));
            sent_video.push_back(video.data.to_string());
            ASSERT_EQ(0, publisher.stream->SendVideoMessage(video));
        }
        std::vector<std::string> sent_audio;
        for (int i = 0; i < 3; ++i) {
            RtmpAudioMessage audio;
            audio.timestamp = i * 23;
            audio.codec = FLV_AUDIO_AAC;
            audio.data = Bytes(std::string("\x01", 1) + " sound " + std::to_string(i));
            sent_audio.push_back(audio.data.to_string());
            ASSERT_EQ(0, publisher.stream->SendAudioMessage(audio));
        }
        ASSERT_TRUE(WaitFor([&] {
            return player.stream->video_count() >= sent_video.size() &&
                   player.stream->audio_count() >= sent_audio.size();
        }));
        {
            std::lock_guard<std::mutex> guard(player.stream->mutex);
            EXPECT_EQ(sent_video, player.stream->video);
            EXPECT_EQ(sent_audio, player.stream->audio);
            ASSERT_EQ(1u, player.stream->metadata_objects.size());
            EXPECT_EQ("onMetaData", player.stream->metadata_names[0]);
            const AMFField* width = player.stream->metadata_objects[0].data.Find("width");
            ASSERT_NE(nullptr, width);
            EXPECT_EQ(1280, width->AsNumber());
        }

        publisher.stream->Destroy();
        player.stream->Destroy();
        EXPECT_EQ(1, publisher.stream->stop_count.load());
        EXPECT_EQ(1, player.stream->stop_count.load());
        // closeStream/deleteStream reached the server: its streams are gone.
        EXPECT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> guard(server.relay.mutex);
            return server.relay.players.empty();
        }));
        publisher.stream.reset();
        player.stream.reset();
    }
}

TEST(RtmpClientStreamTest, StreamsThatDoNotShareGetConnectionsOfTheirOwn) {
    RelayServer server;
    const int port = server.Start();
    ASSERT_GT(port, 0);
    RtmpClient client;
    ASSERT_EQ(0, client.Init(("127.0.0.1:" + std::to_string(port)).c_str(), ClientOptions()));
    RtmpClientStreamOptions options = PlayOptions("s");
    options.share_connection = false;
    DestroyOnExit<RecordingClientStream> first{new RecordingClientStream};
    DestroyOnExit<RecordingClientStream> second{new RecordingClientStream};
    first.stream->Init(&client, options);
    second.stream->Init(&client, options);
    ASSERT_TRUE(WaitFor([&] {
        return first.stream->is_server_accepted() && second.stream->is_server_accepted();
    }));
    EXPECT_NE(first.stream->socket()->id(), second.stream->socket()->id());
    EXPECT_EQ(2, EstablishedConnectionsTo(port));
    first.stream->Destroy();
    second.stream->Destroy();
    // A dedicated connection closes once its stream is released.
    first.stream.reset();
    second.stream.reset();
    EXPECT_TRUE(WaitFor([&] { return EstablishedConnectionsTo(port) == 0; }));
}

// Refuses connects of the app "forbidden" and every createStream.
class RefusingService : public RtmpService {
public:
    bool AcceptConnect(const RtmpConnectRequest& request) override {
        return request.app() != "forbidden";
    }
    RtmpServerStream* NewStream(const RtmpConnectRequest&) override { return nullptr; }
};

TEST(RtmpClientStreamTest, RefusedConnectOrCreationStopsTheStreamOnce) {
    RefusingService service;
    Server server;
    ServerOptions server_options;
    server_options.rtmp_service = &service;
    ASSERT_EQ(0, server.Start("127.0.0.1:0", &server_options));
    const std::string address = "127.0.0.1:" + std::to_string(server.listen_address().port);
    for (const char* app : {"forbidden", "live"}) {
        SCOPED_TRACE(app);
        RtmpClientOptions options = ClientOptions();
        options.app = app;
        RtmpClient client;
        ASSERT_EQ(0, client.Init(address.c_str(), options));
        RtmpClientStreamOptions stream_options = PlayOptions("s");
        stream_options.wait_until_play_or_publish_is_sent = true;
        boost::intrusive_ptr<RecordingClientStream> stream(new RecordingClientStream);
        stream->Init(&client, stream_options);
        EXPECT_EQ(1, stream->stop_count.load());
        EXPECT_FALSE(stream->is_server_accepted());
        stream->Destroy();
        EXPECT_EQ(1, stream->stop_count.load());
    }
    server.Stop(0);
    server.Join();
}

TEST(RtmpClientStreamTest, MisuseIsLoggedAndStopsAtMostOnce) {
    RelayServer server;
    const int port = server.Start();
    ASSERT_GT(port, 0);

    RtmpClient uninitialized;
    boost::intrusive_ptr<RecordingClientStream> orphan(new RecordingClientStream);
    orphan->Init(&uninitialized, PlayOptions("s"));
    EXPECT_EQ(1, orphan->stop_count.load());
    orphan->Destroy();

    RtmpClient client;
    ASSERT_EQ(0, client.Init(("127.0.0.1:" + std::to_string(port)).c_str(), ClientOptions()));
    boost::intrusive_ptr<RecordingClientStream> destroyed(new RecordingClientStream);
    destroyed->Destroy();
    EXPECT_EQ(1, destroyed->stop_count.load());
    destroyed->Init(&client, PlayOptions("s"));
    EXPECT_EQ(1, destroyed->stop_count.load());
    EXPECT_EQ(nullptr, destroyed->socket());

    // A second Init changes nothing of the first one's stream.
    DestroyOnExit<RecordingClientStream> twice{new RecordingClientStream};
    twice.stream->Init(&client, PlayOptions("s"));
    twice.stream->Init(&client, PublishOptions("other"));
    EXPECT_EQ("s", twice.stream->options().play_name);
    EXPECT_TRUE(twice.stream->options().publish_name.empty());
    EXPECT_TRUE(WaitFor([&] { return twice.stream->is_server_accepted(); }));
    EXPECT_EQ(0, twice.stream->stop_count.load());
}

TEST(RtmpClientStreamTest, ReplyToACancelledCreationIsUnknown) {
    LoopbackListener listener;
    ASSERT_GT(listener.port(), 0);
    RtmpClient client;
    RtmpClientOptions options = ClientOptions(true);
    options.timeout_ms = 10000;
    ASSERT_EQ(0, client.Init(("127.0.0.1:" + std::to_string(listener.port())).c_str(), options));
    DestroyOnExit<RecordingClientStream> stream{new RecordingClientStream};
    stream.stream->Init(&client, PlayOptions("s"));
    // Keeps the shared connection open after the first stream left it.
    DestroyOnExit<RecordingClientStream> other{new RecordingClientStream};
    other.stream->Init(&client, PlayOptions("t"));

    RawRtmpPeer server;
    const int fd = listener.Accept(10000);
    ASSERT_GE(fd, 0);
    server.Adopt(fd);
    std::string start;
    ASSERT_TRUE(server.ReadBytes(5, &start));
    EXPECT_EQ(std::string("\x03ZLQV"), start);
    PeerMessage msg;
    ASSERT_TRUE(server.Receive(&msg));
    EXPECT_EQ("connect", msg.name);
    EXPECT_EQ(1, msg.transaction_id);
    // The simplified start does not wait for the connect reply: createStream follows at once,
    // asking to play within it.
    // The command names the stream to play: the destroyed stream's is "s".
    double transaction_id = -1;
    for (int received = 0; received < 2;) {
        ASSERT_TRUE(server.Receive(&msg));
        if (msg.name != "createStream") {
            continue;
        }
        ++received;
        base::IOBufAsZeroCopyInputStream zc(msg.body);
        AMFInputStream body(&zc);
        std::string name;
        double id = 0;
        AMFObject command_object;
        ASSERT_TRUE(ReadAMFString(&name, &body) && ReadAMFNumber(&id, &body) &&
                    ReadAMFObject(&command_object, &body));
        const AMFField* stream_name = command_object.Find("StreamName");
        ASSERT_NE(nullptr, stream_name);
        if (stream_name->AsString() == "s") {
            transaction_id = id;
        }
    }
    ASSERT_GE(transaction_id, 2);

    stream.stream->Destroy();
    EXPECT_TRUE(WaitFor([&] { return stream.stream->stop_count.load() == 1; }));
    const int64_t errors_before = CounterValue("rtmp_client_in_error");
    RtmpConnectResponse response;
    response.set_create_stream_with_play_or_publish(true);
    ASSERT_TRUE(server.Send(3, policy::RTMP_MESSAGE_COMMAND_AMF0, 0,
                            Amf([&](AMFOutputStream* s) {
                                WriteAMFString("_result", s);
                                WriteAMFNumber(1, s);
                                WriteAMFObject(response, s);
                            })));
    ASSERT_TRUE(server.Send(3, policy::RTMP_MESSAGE_COMMAND_AMF0, 0,
                            Amf([&](AMFOutputStream* s) {
                                WriteAMFString("_result", s);
                                WriteAMFNumber(transaction_id, s);
                                WriteAMFNull(s);
                                WriteAMFNumber(1, s);
                            })));
    // The reply finds no transaction: counted as a refused message of the client side.
    EXPECT_TRUE(WaitFor([&] { return CounterValue("rtmp_client_in_error") > errors_before; }));
    EXPECT_EQ(1, stream.stream->stop_count.load());
    EXPECT_EQ(0, other.stream->stop_count.load());
}

// Plays the server's end of an accepted connection: the handshake, then the connect answered
// with or without the offer to create streams with play or publish in one command.
void ServeHandshakeAndConnect(RawRtmpPeer* server, bool create_stream_with_play_or_publish) {
    std::string c0c1;
    ASSERT_TRUE(server->ReadBytes(1537, &c0c1));
    base::IOBuf s0s1s2;
    std::string digest;
    ASSERT_TRUE(policy::MakeS0S1S2(c0c1.data(), base::EndPoint(), &s0s1s2, &digest));
    ASSERT_TRUE(server->WriteBytes(s0s1s2.to_string()));
    std::string c2;
    ASSERT_TRUE(server->ReadBytes(1536, &c2));
    PeerMessage msg;
    do {
        ASSERT_TRUE(server->Receive(&msg));
    } while (msg.name != "connect");
    RtmpConnectResponse response;
    response.set_create_stream_with_play_or_publish(create_stream_with_play_or_publish);
    ASSERT_TRUE(server->Send(3, policy::RTMP_MESSAGE_COMMAND_AMF0, 0,
                             Amf([&](AMFOutputStream* s) {
                                 WriteAMFString("_result", s);
                                 WriteAMFNumber(1, s);
                                 WriteAMFObject(response, s);
                             })));
}

// The next command message, skipping control messages; its input positioned after the
// transaction id.
struct ReceivedCommand {
    PeerMessage msg;
    std::unique_ptr<base::IOBufAsZeroCopyInputStream> zc;
    std::unique_ptr<AMFInputStream> body;
};
void ReceiveCommand(RawRtmpPeer* server, ReceivedCommand* command) {
    do {
        ASSERT_TRUE(server->Receive(&command->msg));
    } while (command->msg.header.message_type != policy::RTMP_MESSAGE_COMMAND_AMF0 &&
             command->msg.header.message_type != policy::RTMP_MESSAGE_USER_CONTROL);
    command->body.reset();
    command->zc.reset(new base::IOBufAsZeroCopyInputStream(command->msg.body));
    command->body.reset(new AMFInputStream(command->zc.get()));
    if (command->msg.header.message_type == policy::RTMP_MESSAGE_COMMAND_AMF0) {
        std::string name;
        double transaction_id = 0;
        ASSERT_TRUE(ReadAMFString(&name, command->body.get()) &&
                    ReadAMFNumber(&transaction_id, command->body.get()));
    }
}

void SendStatus(RawRtmpPeer* server, uint32_t stream_id, const char* level, const char* code) {
    RtmpInfo info;
    info.set_level(level);
    info.set_code(code);
    ASSERT_TRUE(server->Send(5, policy::RTMP_MESSAGE_COMMAND_AMF0, stream_id,
                             Amf([&](AMFOutputStream* s) {
                                 WriteAMFString("onStatus", s);
                                 WriteAMFNumber(0, s);
                                 WriteAMFNull(s);
                                 WriteAMFObject(info, s);
                             })));
}

TEST(RtmpClientStreamTest, CommandsFollowWhatTheConnectReplyOffers) {
    const struct {
        const char* name;
        bool create_stream_with_play_or_publish;
        uint32_t buffer_length_ms;
        const char* play_name;
        // What the createStream command carries: "null" or the play name of its object.
        const char* expected_create_argument;
        // Expected after creation: "play+buffer", "play", "nothing" or "stop".
        const char* expected_after;
    } cases[] = {
        {"separate play with Set Buffer Length", false, 1000, "s", "null", "play+buffer"},
        {"separate play without buffer length", false, 0, "s", "null", "play"},
        {"play within createStream", true, 1000, "s", "s", "nothing"},
        {"no name to play or publish", true, 1000, "", "null", "stop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackListener listener;
        RtmpClientOptions options = ClientOptions();
        options.buffer_length_ms = c.buffer_length_ms;
        RtmpClient client;
        ASSERT_EQ(0, client.Init(("127.0.0.1:" + std::to_string(listener.port())).c_str(),
                                 options));
        DestroyOnExit<RecordingClientStream> stream{new RecordingClientStream};
        stream.stream->Init(&client, PlayOptions(c.play_name));
        RawRtmpPeer server;
        const int fd = listener.Accept(10000);
        ASSERT_GE(fd, 0);
        server.Adopt(fd);
        ServeHandshakeAndConnect(&server, c.create_stream_with_play_or_publish);

        ReceivedCommand command;
        ReceiveCommand(&server, &command);
        ASSERT_EQ("createStream", command.msg.name);
        AMFObject create_argument;
        ASSERT_TRUE(ReadAMFObject(&create_argument, command.body.get()));
        const AMFField* stream_name = create_argument.Find("StreamName");
        EXPECT_EQ(c.expected_create_argument,
                  stream_name != nullptr ? stream_name->AsString().as_string() : "null");
        const uint32_t stream_id = 7;
        AMFObject reply_object;
        if (c.create_stream_with_play_or_publish && *c.play_name != '\0') {
            reply_object.SetBool("PlayOrPublishAccepted", true);
        }
        ASSERT_TRUE(server.Send(3, policy::RTMP_MESSAGE_COMMAND_AMF0, 0,
                                Amf([&](AMFOutputStream* s) {
                                    WriteAMFString("_result", s);
                                    WriteAMFNumber(command.msg.transaction_id, s);
                                    WriteAMFObject(reply_object, s);
                                    WriteAMFNumber(stream_id, s);
                                })));
        const std::string after = c.expected_after;
        if (after == "stop") {
            ReceiveCommand(&server, &command);
            EXPECT_EQ("closeStream", command.msg.name);
            EXPECT_EQ(stream_id, command.msg.header.stream_id);
            ReceiveCommand(&server, &command);
            EXPECT_EQ("deleteStream", command.msg.name);
            EXPECT_TRUE(WaitFor([&] { return stream.stream->stop_count.load() == 1; }));
            continue;
        }
        if (after != "nothing") {
            ReceiveCommand(&server, &command);
            ASSERT_EQ("play", command.msg.name);
            EXPECT_EQ(stream_id, command.msg.header.stream_id);
            std::string name;
            ASSERT_TRUE(ReadAMFNull(command.body.get()) &&
                        ReadAMFString(&name, command.body.get()));
            EXPECT_EQ("s", name);
        }
        if (after == "play+buffer") {
            ReceiveCommand(&server, &command);
            ASSERT_EQ(policy::RTMP_MESSAGE_USER_CONTROL, command.msg.header.message_type);
            ASSERT_EQ(10u, command.msg.body.size());
            EXPECT_EQ(policy::RTMP_USER_CONTROL_EVENT_SET_BUFFER_LENGTH,
                      (int)RawRtmpPeer::FourBytes(command.msg.body) >> 16);
            EXPECT_EQ(stream_id, RawRtmpPeer::FourBytes(command.msg.body, 2));
            EXPECT_EQ(1000u, RawRtmpPeer::FourBytes(command.msg.body, 6));
        }
        // Play.Start makes the stream accepted; what it sends next is the seek asked for.
        SendStatus(&server, stream_id, "status", "NetStream.Play.Start");
        ASSERT_TRUE(WaitFor([&] { return stream.stream->is_server_accepted(); }));
        ASSERT_EQ(0, stream.stream->Seek(1500));
        ReceiveCommand(&server, &command);
        EXPECT_EQ("seek", command.msg.name);
        // An error status ends the stream, which closes and deletes it on the server.
        SendStatus(&server, stream_id, "error", "NetStream.Play.Failed");
        ReceiveCommand(&server, &command);
        EXPECT_EQ("closeStream", command.msg.name);
        ReceiveCommand(&server, &command);
        EXPECT_EQ("deleteStream", command.msg.name);
        EXPECT_TRUE(WaitFor([&] { return stream.stream->stop_count.load() == 1; }));
    }
}

// Some servers (nginx among them) number every stream of a connection alike: the second stream
// must fail without disturbing the first one that holds the id.
TEST(RtmpClientStreamTest, StreamIdInUseFailsTheNewStreamOnly) {
    LoopbackListener listener;
    RtmpClient client;
    ASSERT_EQ(0, client.Init(("127.0.0.1:" + std::to_string(listener.port())).c_str(),
                             ClientOptions()));
    DestroyOnExit<RecordingClientStream> first{new RecordingClientStream};
    first.stream->Init(&client, PlayOptions("a"));
    RawRtmpPeer server;
    const int fd = listener.Accept(10000);
    ASSERT_GE(fd, 0);
    server.Adopt(fd);
    ServeHandshakeAndConnect(&server, false);
    const uint32_t stream_id = 1;
    auto answer_create_stream = [&] {
        ReceivedCommand command;
        ReceiveCommand(&server, &command);
        ASSERT_EQ("createStream", command.msg.name);
        ASSERT_TRUE(server.Send(3, policy::RTMP_MESSAGE_COMMAND_AMF0, 0,
                                Amf([&](AMFOutputStream* s) {
                                    WriteAMFString("_result", s);
                                    WriteAMFNumber(command.msg.transaction_id, s);
                                    WriteAMFNull(s);
                                    WriteAMFNumber(stream_id, s);
                                })));
    };
    answer_create_stream();
    ReceivedCommand command;
    ReceiveCommand(&server, &command);
    ASSERT_EQ("play", command.msg.name);
    ReceiveCommand(&server, &command);
    ASSERT_EQ(policy::RTMP_MESSAGE_USER_CONTROL, command.msg.header.message_type);

    RtmpClientStreamOptions second_options = PlayOptions("b");
    second_options.create_stream_max_retry = 0;
    DestroyOnExit<RecordingClientStream> second{new RecordingClientStream};
    second.stream->Init(&client, second_options);
    answer_create_stream();
    EXPECT_TRUE(WaitFor([&] { return second.stream->stop_count.load() == 1; }));

    // The first stream still owns the id: its status and its commands get through.
    SendStatus(&server, stream_id, "status", "NetStream.Play.Start");
    ASSERT_TRUE(WaitFor([&] { return first.stream->is_server_accepted(); }));
    ASSERT_EQ(0, first.stream->Seek(10));
    ReceiveCommand(&server, &command);
    EXPECT_EQ("seek", command.msg.name);
    EXPECT_EQ(stream_id, command.msg.header.stream_id);
    EXPECT_EQ(0, first.stream->stop_count.load());
}

// ---------------------------------------------------------------- the transaction table

class CountingHandler : public policy::RtmpTransactionHandler {
public:
    explicit CountingHandler(std::atomic<int>* cancels) : _cancels(cancels) {}
    void Run(bool, const policy::RtmpMessageHeader&, AMFInputStream*, Socket*) override {
        delete this;
    }
    void Cancel() override {
        ++*_cancels;
        delete this;
    }

private:
    std::atomic<int>* _cancels;
};

TEST(RtmpTransactionTableTest, IdsStartAtTwoAndWhatIsLeftIsCancelledWithTheConnection) {
    std::atomic<int> cancels{0};
    RtmpClientOptions options = ClientOptions();
    policy::RtmpContext* ctx = new policy::RtmpContext(&options, nullptr);
    std::vector<uint32_t> ids;
    for (int i = 0; i < 4; ++i) {
        uint32_t id = 0;
        ASSERT_TRUE(ctx->AddTransaction(&id, new CountingHandler(&cancels)));
        ids.push_back(id);
    }
    EXPECT_EQ((std::vector<uint32_t>{2, 3, 4, 5}), ids);
    policy::RtmpTransactionHandler* handler = ctx->RemoveTransaction(3);
    ASSERT_NE(nullptr, handler);
    handler->Cancel();
    EXPECT_EQ(nullptr, ctx->RemoveTransaction(3));
    EXPECT_EQ(nullptr, ctx->RemoveTransaction(1));
    EXPECT_EQ(1, cancels.load());
    ctx->Destroy();
    EXPECT_EQ(4, cancels.load());
}

// ---------------------------------------------------------------- the retry rules

// Time in the rules' own microseconds; a creation is recorded when the rules say to create.
TEST(RtmpRetryRulesTest, DecisionsFollowTheTimingRulesOnAFakeClock) {
    const int64_t ms = 1000;
    struct Stop {
        int64_t at_ms;
        bool sub_stream_worked;  // received data (player) or was accepted (publisher)
        RtmpRetryAction expected;
        int64_t expected_wait_ms;
    };
    const struct {
        const char* name;
        bool publisher;
        int32_t max_retry_duration_ms;
        bool quit_when_no_data_ever;
        std::vector<Stop> stops;
    } cases[] = {
        {"a player that never gets data: two fast retries, then give up", false, -1, true,
         {{10, false, RTMP_RETRY_NOW, 0},
          {20, false, RTMP_RETRY_NOW, 0},
          {30, false, RTMP_GIVE_UP, 0}}},
        {"without quitting, retries are spaced by the interval for ever", false, -1, false,
         {{10, false, RTMP_RETRY_NOW, 0},
          {20, false, RTMP_RETRY_NOW, 0},
          {30, false, RTMP_RETRY_LATER, 990},
          {2100, false, RTMP_RETRY_NOW, 0},
          {2200, false, RTMP_RETRY_LATER, 900},
          {600000, false, RTMP_RETRY_NOW, 0}}},
        {"max_retry_duration_ms 0 never retries", false, 0, false,
         {{10, false, RTMP_GIVE_UP, 0}}},
        {"no retry once the period is older than max_retry_duration_ms", false, 2500, false,
         {{10, false, RTMP_RETRY_NOW, 0},
          {20, false, RTMP_RETRY_NOW, 0},
          {2600, false, RTMP_GIVE_UP, 0}}},
        {"a publisher lost 5 s into its period gets its fast retries back", true, -1, true,
         {{10, false, RTMP_RETRY_NOW, 0},
          {20, false, RTMP_RETRY_NOW, 0},
          {5000, true, RTMP_RETRY_NOW, 0},
          {5010, false, RTMP_RETRY_NOW, 0},
          {5020, false, RTMP_RETRY_LATER, 990}}},
        {"working again within 3 intervals of the period start keeps the count", true, -1, true,
         {{10, false, RTMP_RETRY_NOW, 0},
          {20, false, RTMP_RETRY_NOW, 0},
          {2000, true, RTMP_RETRY_NOW, 0},
          {2500, true, RTMP_RETRY_LATER, 500}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RtmpRetryingClientStreamOptions options;
        if (c.publisher) {
            options.publish_name = "s";
        } else {
            options.play_name = "s";
        }
        options.max_retry_duration_ms = c.max_retry_duration_ms;
        options.quit_when_no_data_ever = c.quit_when_no_data_ever;
        RtmpRetryState state;
        state.last_retry_start_time_us = 0;
        state.last_creation_time_us = 0;
        bool parent_has_data = false;
        for (const Stop& stop : c.stops) {
            SCOPED_TRACE(stop.at_ms);
            RtmpStoppedSubStream stopped;
            stopped.has_data_ever = stop.sub_stream_worked && !c.publisher;
            stopped.is_server_accepted = stop.sub_stream_worked;
            parent_has_data = parent_has_data || stopped.has_data_ever;
            stopped.parent_has_data_ever = parent_has_data;
            int64_t wait_us = -1;
            const RtmpRetryAction action =
                DecideRtmpRetry(options, stopped, stop.at_ms * ms, &state, &wait_us);
            ASSERT_EQ(stop.expected, action);
            if (action == RTMP_RETRY_NOW) {
                state.last_creation_time_us = stop.at_ms * ms;
            } else if (action == RTMP_RETRY_LATER) {
                EXPECT_EQ(stop.expected_wait_ms * ms, wait_us);
                state.last_creation_time_us = stop.at_ms * ms + wait_us;
            }
        }
    }
}

// ---------------------------------------------------------------- the retrying stream

// A sub stream that reports to its handler, as SubStreamCreator asks.
class SubStream : public RtmpClientStream {
public:
    SubStream(RtmpMessageHandler* handler, std::atomic<int>* stopped)
        : _handler(handler), _stopped(stopped) {}
    void OnMetaData(RtmpMetaData* metadata, const base::StringPiece& name) override {
        _handler->OnMetaData(metadata, name);
    }
    void OnAudioMessage(RtmpAudioMessage* msg) override { _handler->OnAudioMessage(msg); }
    void OnVideoMessage(RtmpVideoMessage* msg) override { _handler->OnVideoMessage(msg); }
    // Counted after the retrying stream decided what follows.
    void OnStop() override {
        _handler->OnSubStreamStop(this);
        ++*_stopped;
    }

protected:
    ~SubStream() override { delete _handler; }

private:
    RtmpMessageHandler* _handler;
    std::atomic<int>* _stopped;
};

class TestSubStreamCreator : public SubStreamCreator {
public:
    TestSubStreamCreator(const RtmpClient& client, std::atomic<int>* created,
                         std::atomic<int>* stopped)
        : _client(client), _created(created), _stopped(stopped) {}
    void NewSubStream(RtmpMessageHandler* handler,
                      boost::intrusive_ptr<RtmpStreamBase>* sub_stream) override {
        sub_stream->reset(new SubStream(handler, _stopped));
        ++*_created;
    }
    void LaunchSubStream(RtmpStreamBase* sub_stream,
                         RtmpRetryingClientStreamOptions* options) override {
        static_cast<RtmpClientStream*>(sub_stream)->Init(&_client, *options);
    }

private:
    RtmpClient _client;
    std::atomic<int>* _created;
    std::atomic<int>* _stopped;
};

class CountingRetryingStream : public RtmpRetryingClientStream {
public:
    void OnStop() override { ++stop_count; }
    std::atomic<int> stop_count{0};
};

TEST(RtmpRetryingClientStreamTest, RestartedServerGetsTheStreamRecreated) {
    RelayServer server;
    const int port = server.Start();
    ASSERT_GT(port, 0);
    RtmpClient client;
    ASSERT_EQ(0, client.Init(("127.0.0.1:" + std::to_string(port)).c_str(), ClientOptions()));
    std::atomic<int> created{0};
    std::atomic<int> stopped{0};
    RtmpRetryingClientStreamOptions options;
    options.publish_name = "s";
    options.retry_interval_ms = 200;
    DestroyOnExit<CountingRetryingStream> stream{new CountingRetryingStream};
    RtmpAudioMessage audio;
    audio.codec = FLV_AUDIO_AAC;
    audio.data = Bytes("\x01 sound");
    // Nothing is accepted before Init.
    EXPECT_EQ(-1, stream.stream->SendAudioMessage(audio));
    EXPECT_EQ(EPERM, errno);
    stream.stream->Init(new TestSubStreamCreator(client, &created, &stopped), options);
    ASSERT_TRUE(WaitFor([&] {
        errno = 0;
        return stream.stream->SendAudioMessage(audio) == -1 && errno == ERTMPPUBLISHABLE;
    }));
    EXPECT_EQ(0, stream.stream->SendAudioMessage(audio));
    EXPECT_EQ(1, created.load());
    EXPECT_EQ(port, stream.stream->remote_side().port);

    server.Stop();
    ASSERT_EQ(port, server.Start(port));
    // The lost sub stream had been accepted: a new period, a fast retry, a new sub stream that
    // says once that the headers must be sent again.
    ASSERT_TRUE(WaitFor(
        [&] {
            errno = 0;
            return stream.stream->SendAudioMessage(audio) == -1 && errno == ERTMPPUBLISHABLE;
        },
        20000));
    EXPECT_GE(created.load(), 2);
    EXPECT_EQ(0, stream.stream->SendAudioMessage(audio));
    EXPECT_EQ(0, stream.stream->stop_count.load());
    stream.stream->Destroy();
    EXPECT_EQ(1, stream.stream->stop_count.load());
}

TEST(RtmpRetryingClientStreamTest, DestroyCancelsAPendingRecreationAndStopsOnce) {
    // Nothing listens on the port once the listener is gone.
    int port = 0;
    {
        LoopbackListener listener;
        port = listener.port();
    }
    ASSERT_GT(port, 0);
    RtmpClient client;
    ASSERT_EQ(0, client.Init(("127.0.0.1:" + std::to_string(port)).c_str(), ClientOptions()));
    const int64_t streams_before = get_rtmp_zvars()->retrying_client_stream_count.get_value();
    std::atomic<int> created{0};
    std::atomic<int> stopped{0};
    RtmpRetryingClientStreamOptions options;
    options.play_name = "s";
    options.fast_retry_count = 0;
    options.quit_when_no_data_ever = false;
    options.retry_interval_ms = 600000;
    boost::intrusive_ptr<CountingRetryingStream> stream(new CountingRetryingStream);
    stream->Init(new TestSubStreamCreator(client, &created, &stopped), options);
    // The first sub stream fails to connect; the next creation waits for the interval.
    ASSERT_TRUE(WaitFor([&] { return stopped.load() == 1; }));
    EXPECT_EQ(base::EndPoint(), stream->remote_side());
    EXPECT_EQ(1, created.load());
    EXPECT_EQ(0, stream->stop_count.load());
    stream->Destroy();
    EXPECT_EQ(1, stream->stop_count.load());
    stream.reset();
    // Freed once the stopped sub stream's creation call has let go of it (and with it the
    // handler's reference); the cancelled timer holds none.
    EXPECT_TRUE(WaitFor([&] {
        return get_rtmp_zvars()->retrying_client_stream_count.get_value() == streams_before;
    }));
}

// ---------------------------------------------------------------- nginx as the server

using policy::rtmp_test::NginxRtmp;

TEST(RtmpNginxInteropTest, FlvPublishedToNginxPlaysBackWithEqualPayloads) {
    if (!NginxRtmp::IsInstalled()) {
        GTEST_SKIP() << "nginx with its RTMP module (libnginx-mod-rtmp) is not installed";
    }
    if (system("command -v ffmpeg >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    base::FilePath dir;
    ASSERT_TRUE(base::CreateNewTempDirectory("rtmp_nginx_flv", &dir));
    struct Cleanup {
        base::FilePath dir;
        ~Cleanup() { base::DeleteFile(dir, true); }
    } cleanup{dir};
    const std::string flv_path = dir.Append("in.flv").value();
    Child ffmpeg({"timeout", "60", "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                  "-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10", "-f", "lavfi",
                  "-i", "sine=duration=2", "-c:v", "libx264", "-g", "10", "-c:a", "aac",
                  "-f", "flv", flv_path});
    ASSERT_TRUE(ffmpeg.started());
    ASSERT_EQ(0, ffmpeg.Wait(60000));
    std::string flv;
    ASSERT_TRUE(base::ReadFileToString(base::FilePath(flv_path), &flv));
    base::IOBuf flv_buf;
    flv_buf.append(flv);
    FlvReader reader(&flv_buf);
    std::vector<RtmpVideoMessage> video;
    std::vector<RtmpAudioMessage> audio;
    RtmpMetaData metadata;
    FlvTagType type;
    while (reader.PeekMessageType(&type).ok()) {
        if (type == FLV_TAG_VIDEO) {
            video.emplace_back();
            ASSERT_TRUE(reader.Read(&video.back()).ok());
        } else if (type == FLV_TAG_AUDIO) {
            audio.emplace_back();
            ASSERT_TRUE(reader.Read(&audio.back()).ok());
        } else {
            std::string name;
            ASSERT_TRUE(reader.Read(&metadata, &name).ok());
        }
    }
    ASSERT_GE(video.size(), 10u);
    ASSERT_GE(audio.size(), 10u);

    NginxRtmp nginx;
    ASSERT_TRUE(nginx.Start());
    RtmpClient client;
    ASSERT_EQ(0, client.Init(("127.0.0.1:" + std::to_string(nginx.port())).c_str(),
                             ClientOptions()));
    // nginx gives every stream of a connection the message stream id 1: one connection each.
    RtmpClientStreamOptions play_options = PlayOptions("s");
    play_options.share_connection = false;
    DestroyOnExit<RecordingClientStream> player{new RecordingClientStream};
    player.stream->Init(&client, play_options);
    ASSERT_TRUE(WaitFor([&] { return player.stream->is_server_accepted(); }));
    RtmpClientStreamOptions publish_options = PublishOptions("s");
    publish_options.share_connection = false;
    DestroyOnExit<RecordingClientStream> publisher{new RecordingClientStream};
    publisher.stream->Init(&client, publish_options);
    ASSERT_TRUE(WaitFor([&] { return publisher.stream->is_server_accepted(); }));
    ASSERT_EQ(0, publisher.stream->SendMetaData(metadata, "onMetaData"));
    size_t next_audio = 0;
    for (const RtmpVideoMessage& msg : video) {
        while (next_audio < audio.size() && audio[next_audio].timestamp <= msg.timestamp) {
            ASSERT_EQ(0, publisher.stream->SendAudioMessage(audio[next_audio++]));
        }
        ASSERT_EQ(0, publisher.stream->SendVideoMessage(msg));
    }
    while (next_audio < audio.size()) {
        ASSERT_EQ(0, publisher.stream->SendAudioMessage(audio[next_audio++]));
    }
    ASSERT_TRUE(WaitFor([&] {
        return player.stream->video_count() >= video.size() &&
               player.stream->audio_count() >= audio.size();
    }, 20000)) << player.stream->video_count() << " of " << video.size() << " video, "
               << player.stream->audio_count() << " of " << audio.size() << " audio";
    std::lock_guard<std::mutex> guard(player.stream->mutex);
    // nginx repeats the sequence headers to a player that joins; the media that follows is ours.
    for (size_t i = 0; i < video.size(); ++i) {
        const size_t offset = player.stream->video.size() - video.size();
        EXPECT_EQ(video[i].data.to_string(), player.stream->video[offset + i]) << "video " << i;
    }
    for (size_t i = 0; i < audio.size(); ++i) {
        const size_t offset = player.stream->audio.size() - audio.size();
        EXPECT_EQ(audio[i].data.to_string(), player.stream->audio[offset + i]) << "audio " << i;
    }
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
