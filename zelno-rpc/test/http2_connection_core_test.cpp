// The socket-free state of an HTTP/2 connection: control frames in, the frames answered with out,
// windows both ways, the stream table, stream ids and GOAWAY.

#include "zelno-rpc/policy/http2_connection_core.h"

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/iobuf.h"
#include "zelno-rpc/test/h2_test_util.h"

namespace zelno {
namespace rpc {
namespace policy {
namespace {

using testutil::FromHex;
using testutil::LogCapture;
using testutil::ToHex;

typedef H2Error (H2ConnectionCore::*Handler)(const H2FrameHead&, base::IOBufBytesIterator&,
                                             base::IOBuf*);

class H2ConnectionCoreTest : public testing::Test {
protected:
    // A core of the given side advertising `local`, ready for frames.
    std::unique_ptr<H2ConnectionCore> MakeCore(bool is_client,
                                               const H2Settings& local = H2Settings()) {
        std::unique_ptr<H2ConnectionCore> core(new H2ConnectionCore(is_client, local));
        EXPECT_EQ(0, core->Init());
        core->SetReady();
        return core;
    }

    // Runs one frame, given as its hexadecimal head and payload, through `handler`. The bytes
    // answered go to *answer (hexadecimal); the whole frame must be read whatever the outcome.
    H2Error Run(H2ConnectionCore* core, Handler handler, const std::string& frame_hex,
                std::string* answer = nullptr) {
        const base::IOBuf frame = FromHex(frame_hex);
        base::IOBufBytesIterator it(frame);
        H2FrameHead head;
        EXPECT_EQ(PARSE_OK, ConsumeFrameHead(it, 16384, &head)) << frame_hex;
        base::IOBuf out;
        const H2Error error = (core->*handler)(head, it, &out);
        EXPECT_EQ(0u, it.bytes_left()) << frame_hex;
        if (answer != nullptr) {
            *answer = ToHex(out);
        }
        return error;
    }

    H2Error WindowUpdate(H2ConnectionCore* core, const std::string& frame_hex,
                         bool* window_opened = nullptr) {
        const base::IOBuf frame = FromHex(frame_hex);
        base::IOBufBytesIterator it(frame);
        H2FrameHead head;
        EXPECT_EQ(PARSE_OK, ConsumeFrameHead(it, 16384, &head)) << frame_hex;
        bool opened = false;
        const H2Error error = core->OnWindowUpdate(head, it, &opened);
        EXPECT_EQ(0u, it.bytes_left()) << frame_hex;
        if (window_opened != nullptr) {
            *window_opened = opened;
        }
        return error;
    }

    // Inserts client streams with the given ids; the core owns them.
    std::vector<H2StreamFlow*> OpenClientStreams(H2ConnectionCore* core, std::vector<int> ids) {
        std::vector<H2StreamFlow*> streams;
        for (int id : ids) {
            H2StreamFlow* stream = new H2StreamFlow;
            EXPECT_EQ(H2ConnectionCore::STREAM_INSERTED, core->TryToInsertStream(id, stream));
            streams.push_back(stream);
        }
        return streams;
    }
};

const char SETTINGS_ACK[] = "000000" "04" "01" "00000000";

TEST_F(H2ConnectionCoreTest, PeerSettingsAreAcknowledgedAndMoveOpenStreamWindows) {
    std::unique_ptr<H2ConnectionCore> core = MakeCore(true);
    std::vector<H2StreamFlow*> streams = OpenClientStreams(core.get(), {1, 3});
    EXPECT_EQ(65535, streams[0]->remote_window_left());
    EXPECT_EQ(65535, core->remote_connection_window_left());

    // INITIAL_WINDOW_SIZE 131071, MAX_FRAME_SIZE 32768, MAX_CONCURRENT_STREAMS 2.
    std::string answer;
    EXPECT_EQ(H2_NO_ERROR, Run(core.get(), &H2ConnectionCore::OnSettings,
                               "000012" "04" "00" "00000000" "00040001ffff" "000500008000"
                               "000300000002", &answer));
    EXPECT_EQ(SETTINGS_ACK, answer);
    EXPECT_TRUE(core->remote_settings_received());
    EXPECT_EQ(131071, streams[0]->remote_window_left());
    EXPECT_EQ(131071, streams[1]->remote_window_left());
    // The connection window moves only with WINDOW_UPDATE.
    EXPECT_EQ(65535, core->remote_connection_window_left());
    EXPECT_EQ(32768u, core->remote_max_frame_size());
    EXPECT_EQ(2u, core->remote_max_concurrent_streams());
    H2StreamFlow* later = OpenClientStreams(core.get(), {5})[0];
    EXPECT_EQ(131071, later->remote_window_left());

    // Shrinking the initial window lowers every open stream's window, below zero if need be.
    EXPECT_EQ(H2_NO_ERROR, Run(core.get(), &H2ConnectionCore::OnSettings,
                               "000006" "04" "00" "00000000" "000400000000"));
    EXPECT_EQ(0, streams[0]->remote_window_left());
    EXPECT_EQ(0, later->remote_window_left());

    // A change that would take a stream's window past 2^31 - 1 is a flow-control error.
    ASSERT_EQ(H2_NO_ERROR, WindowUpdate(core.get(), "000004" "08" "00" "00000001" "7fffffff"));
    LogCapture log;
    EXPECT_EQ(H2_FLOW_CONTROL_ERROR, Run(core.get(), &H2ConnectionCore::OnSettings,
                                         "000006" "04" "00" "00000000" "000400000001"));
}

TEST_F(H2ConnectionCoreTest, BadSettingsAreConnectionErrors) {
    struct Case {
        const char* frame_hex;
        H2Error error;
        const char* message;
    } cases[] = {
        {"000000" "04" "00" "00000001", H2_PROTOCOL_ERROR, "Invalid stream_id=1"},
        {"000006" "04" "01" "00000000" "000100000000", H2_PROTOCOL_ERROR,
         "Non-zero payload_size=6 for settings-ACK"},
        {"000006" "04" "00" "00000000" "000200000002", H2_PROTOCOL_ERROR,
         "Fail to parse from SETTINGS"},
        {"000005" "04" "00" "00000000" "0002000000", H2_PROTOCOL_ERROR, "Invalid payload_size=5"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<H2ConnectionCore> core = MakeCore(false);
        LogCapture log;
        std::string answer;
        EXPECT_EQ(c.error, Run(core.get(), &H2ConnectionCore::OnSettings, c.frame_hex, &answer))
            << c.frame_hex;
        EXPECT_EQ("", answer) << c.frame_hex;
        EXPECT_TRUE(log.Contains(c.message)) << c.frame_hex;
    }
}

TEST_F(H2ConnectionCoreTest, OurSettingsTakeEffectWhenAcknowledged) {
    H2Settings local;
    local.max_frame_size = 65536;
    std::unique_ptr<H2ConnectionCore> core = MakeCore(false, local);
    base::IOBuf advertised;
    core->AppendLocalSettings(&advertised);
    EXPECT_EQ("000012" "04" "00" "00000000" "000200000000" "000400040000" "000500010000"
              "000004" "08" "00" "00000000" "000f0001",
              ToHex(advertised));
    EXPECT_EQ(16384u, core->local_settings().max_frame_size);
    std::string answer;
    EXPECT_EQ(H2_NO_ERROR, Run(core.get(), &H2ConnectionCore::OnSettings, SETTINGS_ACK, &answer));
    EXPECT_EQ("", answer);
    EXPECT_EQ(65536u, core->local_settings().max_frame_size);
    EXPECT_EQ(262144u, core->local_settings().stream_window_size);
}

TEST_F(H2ConnectionCoreTest, PeerHeaderTableSizeReachesOurEncoderBetweenBlocks) {
    std::unique_ptr<H2ConnectionCore> core = MakeCore(true);
    ASSERT_EQ(H2_NO_ERROR, Run(core.get(), &H2ConnectionCore::OnSettings,
                               "000006" "04" "00" "00000000" "000100000000"));
    core->PrepareEncoder();
    base::IOBufAppender appender;
    core->hpacker().Encode(&appender, HPacker::Header(":method", "GET"), HPackOptions());
    base::IOBuf block;
    appender.move_to(block);
    // A table size update to 0, then the indexed field.
    EXPECT_EQ("20" "82", ToHex(block));
}

TEST_F(H2ConnectionCoreTest, PingsAreAnsweredWithTheirBytes) {
    struct Case {
        const char* frame_hex;
        H2Error error;
        const char* answer_hex;
    } cases[] = {
        {"000008" "06" "00" "00000000" "0102030405060708", H2_NO_ERROR,
         "000008" "06" "01" "00000000" "0102030405060708"},
        {"000008" "06" "01" "00000000" "0102030405060708", H2_NO_ERROR, ""},
        {"000007" "06" "00" "00000000" "01020304050607", H2_FRAME_SIZE_ERROR, ""},
        {"000009" "06" "00" "00000000" "010203040506070809", H2_FRAME_SIZE_ERROR, ""},
        {"000008" "06" "00" "00000001" "0102030405060708", H2_PROTOCOL_ERROR, ""},
    };
    std::unique_ptr<H2ConnectionCore> core = MakeCore(false);
    for (const Case& c : cases) {
        LogCapture log;
        std::string answer;
        EXPECT_EQ(c.error, Run(core.get(), &H2ConnectionCore::OnPing, c.frame_hex, &answer))
            << c.frame_hex;
        EXPECT_EQ(c.answer_hex, answer) << c.frame_hex;
    }
}

TEST_F(H2ConnectionCoreTest, WindowUpdatesRaiseWindowsWithinTheProtocolsBounds) {
    std::unique_ptr<H2ConnectionCore> core = MakeCore(true);
    H2StreamFlow* stream = OpenClientStreams(core.get(), {1})[0];
    bool opened = false;
    EXPECT_EQ(H2_NO_ERROR, WindowUpdate(core.get(), "000004" "08" "00" "00000000" "00000010",
                                        &opened));
    EXPECT_TRUE(opened);
    EXPECT_EQ(65535 + 16, core->remote_connection_window_left());
    EXPECT_EQ(H2_NO_ERROR, WindowUpdate(core.get(), "000004" "08" "00" "00000001" "00000020",
                                        &opened));
    EXPECT_TRUE(opened);
    EXPECT_EQ(65535 + 32, stream->remote_window_left());
    // A stream that is not open: ignored.
    EXPECT_EQ(H2_NO_ERROR, WindowUpdate(core.get(), "000004" "08" "00" "00000009" "00000020",
                                        &opened));
    EXPECT_FALSE(opened);

    struct Case {
        const char* frame_hex;
        H2Error error;
        const char* message;
    } cases[] = {
        {"000004" "08" "00" "00000000" "00000000", H2_PROTOCOL_ERROR,
         "Invalid window_size_increment=0"},
        {"000004" "08" "00" "00000001" "80000001", H2_PROTOCOL_ERROR,
         "Invalid window_size_increment=2147483649"},
        {"000003" "08" "00" "00000000" "000001", H2_FRAME_SIZE_ERROR, "Invalid payload_size=3"},
        {"000004" "08" "00" "00000000" "7fffffff", H2_FLOW_CONTROL_ERROR,
         "Invalid connection-level window_size_increment=2147483647"},
        {"000004" "08" "00" "00000001" "7fffffff", H2_FLOW_CONTROL_ERROR,
         "Invalid stream-level window_size_increment=2147483647"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<H2ConnectionCore> fresh = MakeCore(true);
        OpenClientStreams(fresh.get(), {1});
        ASSERT_EQ(H2_NO_ERROR, WindowUpdate(fresh.get(), "000004" "08" "00" "00000001" "00000001"));
        LogCapture log;
        EXPECT_EQ(c.error, WindowUpdate(fresh.get(), c.frame_hex)) << c.frame_hex;
        EXPECT_TRUE(log.Contains(c.message)) << c.frame_hex;
    }
}

TEST_F(H2ConnectionCoreTest, SendingTakesFromBothWindowsAndWaitsForUpdates) {
    std::unique_ptr<H2ConnectionCore> core = MakeCore(true);
    std::vector<H2StreamFlow*> streams = OpenClientStreams(core.get(), {1, 3});
    EXPECT_EQ(40000, core->TakeSendWindow(streams[0], 40000));
    // The connection window is shared: 25535 left for the other stream.
    EXPECT_EQ(25535, core->TakeSendWindow(streams[1], 100000));
    EXPECT_EQ(0, core->TakeSendWindow(streams[0], 1));
    ASSERT_EQ(H2_NO_ERROR, WindowUpdate(core.get(), "000004" "08" "00" "00000000" "00100000"));
    // Stream 3's own window is spent too.
    EXPECT_EQ(25535, core->TakeSendWindow(streams[0], 100000));
    EXPECT_EQ(40000, core->TakeSendWindow(streams[1], 100000));
    EXPECT_EQ(0, core->TakeSendWindow(streams[1], 1));
    EXPECT_EQ(1048576 - 25535 - 40000, core->remote_connection_window_left());
}

TEST_F(H2ConnectionCoreTest, WindowUpdatesDuringSendingAreNeverLost) {
    std::unique_ptr<H2ConnectionCore> core = MakeCore(true);
    H2StreamFlow* stream = OpenClientStreams(core.get(), {1})[0];
    const int updates = 2000;
    const int64_t increment = 1000;
    const int64_t expected = 65535 + updates * increment;
    std::thread parse_step([&] {
        for (int i = 0; i < updates; ++i) {
            WindowUpdate(core.get(), "000004" "08" "00" "00000000" "000003e8");
            WindowUpdate(core.get(), "000004" "08" "00" "00000001" "000003e8");
        }
    });
    int64_t taken = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (taken < expected && std::chrono::steady_clock::now() < deadline) {
        taken += core->TakeSendWindow(stream, 700);
    }
    parse_step.join();
    taken += core->TakeSendWindow(stream, expected);
    EXPECT_EQ(expected, taken);
    EXPECT_EQ(0, core->remote_connection_window_left());
    EXPECT_EQ(0, stream->remote_window_left());
}

TEST_F(H2ConnectionCoreTest, ReceivedDataIsGivenBackInHalfWindows) {
    // Advertised: streams 262144, connection 1048576; acknowledged below.
    std::unique_ptr<H2ConnectionCore> core = MakeCore(false);
    ASSERT_EQ(H2_NO_ERROR, Run(core.get(), &H2ConnectionCore::OnSettings, SETTINGS_ACK));
    std::vector<H2StreamFlow*> streams;
    for (int id = 1; id <= 9; id += 2) {
        H2StreamFlow* stream = new H2StreamFlow;
        ASSERT_EQ(H2_NO_ERROR, core->OpenPeerStream(id, stream));
        streams.push_back(stream);
    }

    base::IOBuf out;
    EXPECT_EQ(H2_NO_ERROR, core->OnDataReceived(streams[0], 131071, &out));
    EXPECT_EQ("", ToHex(out));
    EXPECT_EQ(H2_NO_ERROR, core->OnDataReceived(streams[0], 1, &out));
    EXPECT_EQ("000004" "08" "00" "00000001" "00020000", ToHex(out));
    out.clear();

    // Streams each owing just under half their window still get the connection's credit back
    // once half the connection window is owed.
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(H2_NO_ERROR, core->OnDataReceived(streams[i], 131071, &out));
    }
    EXPECT_EQ("", ToHex(out));
    EXPECT_EQ(H2_NO_ERROR, core->OnDataReceived(streams[4], 131071, &out));
    // 131072 + 4 * 131071 bytes, given back as the fifth stream crosses half of 1048576.
    EXPECT_EQ("000004" "08" "00" "00000000" "0009fffc", ToHex(out));
    out.clear();

    // Data for a stream that is not open counts for the connection only.
    EXPECT_EQ(H2_NO_ERROR, core->OnDataReceived(nullptr, 1000, &out));
    EXPECT_EQ("", ToHex(out));
    EXPECT_EQ(1000, core->TakeConnectionCredit());
    EXPECT_EQ(0, core->TakeConnectionCredit());

    // A peer that sends more than the stream's window without waiting for an update.
    LogCapture log;
    EXPECT_EQ(H2_FLOW_CONTROL_ERROR, core->OnDataReceived(streams[1], 131074, &out));
    EXPECT_TRUE(log.Contains("Fail to satisfy the stream-level flow control policy"));
}

TEST_F(H2ConnectionCoreTest, PeerStreamsAreOddNewAndWithinOurLimit) {
    H2Settings local;
    local.max_concurrent_streams = 1;
    std::unique_ptr<H2ConnectionCore> core = MakeCore(false, local);
    LogCapture log;
    H2StreamFlow refused;
    EXPECT_EQ(H2_PROTOCOL_ERROR, core->OpenPeerStream(2, &refused));
    EXPECT_TRUE(log.Contains("stream_id=2 created by client is not odd"));

    H2StreamFlow* first = new H2StreamFlow;
    ASSERT_EQ(H2_NO_ERROR, core->OpenPeerStream(5, first));
    EXPECT_EQ(5, first->stream_id());
    EXPECT_EQ(65535, first->remote_window_left());
    EXPECT_EQ(first, core->FindStream(5));
    EXPECT_EQ(5, core->last_received_stream_id());
    // The advertised limit refuses the stream alone; its id is used up all the same.
    EXPECT_EQ(H2_REFUSED_STREAM, core->OpenPeerStream(7, &refused));
    EXPECT_EQ(7, core->last_received_stream_id());
    EXPECT_EQ(H2_PROTOCOL_ERROR, core->OpenPeerStream(3, &refused));
    EXPECT_TRUE(log.Contains("Fail to find stream_id=3"));

    std::unique_ptr<H2StreamFlow> removed = core->RemoveStream(5);
    EXPECT_EQ(first, removed.get());
    EXPECT_TRUE(core->RemoveStream(5) == nullptr);
    EXPECT_EQ(0u, core->VolatilePendingStreamSize());
    H2StreamFlow* next = new H2StreamFlow;
    EXPECT_EQ(H2_NO_ERROR, core->OpenPeerStream(9, next));
}

TEST_F(H2ConnectionCoreTest, ClientStreamsAreOddAndAdmittedBelowThePeersLimit) {
    std::unique_ptr<H2ConnectionCore> core = MakeCore(true);
    EXPECT_EQ(1, core->AllocateClientStreamId());
    EXPECT_EQ(3, core->AllocateClientStreamId());
    ASSERT_EQ(H2_NO_ERROR, Run(core.get(), &H2ConnectionCore::OnSettings,
                               "000006" "04" "00" "00000000" "000300000001"));
    EXPECT_TRUE(core->CanOpenClientStream());
    OpenClientStreams(core.get(), {1});
    EXPECT_FALSE(core->CanOpenClientStream());
    H2StreamFlow again;
    EXPECT_EQ(H2ConnectionCore::STREAM_EXISTS, core->TryToInsertStream(1, &again));
}

TEST_F(H2ConnectionCoreTest, GoAwayCutsOffTheClientStreamsAboveItsLastId) {
    std::unique_ptr<H2ConnectionCore> core = MakeCore(true);
    OpenClientStreams(core.get(), {1, 3, 5, 7});
    std::vector<std::unique_ptr<H2StreamFlow>> cut_off;
    const base::IOBuf frame = FromHex("00000b" "07" "00" "00000000" "00000003" "00000000" "646267");
    base::IOBufBytesIterator it(frame);
    H2FrameHead head;
    ASSERT_EQ(PARSE_OK, ConsumeFrameHead(it, 16384, &head));
    EXPECT_EQ(H2_NO_ERROR, core->OnGoAway(head, it, &cut_off));
    EXPECT_EQ(0u, it.bytes_left());
    ASSERT_EQ(2u, cut_off.size());
    EXPECT_EQ(12, cut_off[0]->stream_id() + cut_off[1]->stream_id());
    EXPECT_EQ(2u, core->VolatilePendingStreamSize());
    EXPECT_NE(nullptr, core->FindStream(1));
    EXPECT_NE(nullptr, core->FindStream(3));
    EXPECT_EQ(3, core->goaway_stream_id());
    H2StreamFlow late;
    EXPECT_EQ(H2ConnectionCore::STREAM_AFTER_GOAWAY, core->TryToInsertStream(9, &late));

    // Last stream id 0: every stream.
    cut_off.clear();
    const base::IOBuf all = FromHex("000008" "07" "00" "00000000" "00000000" "00000000");
    base::IOBufBytesIterator all_it(all);
    ASSERT_EQ(PARSE_OK, ConsumeFrameHead(all_it, 16384, &head));
    EXPECT_EQ(H2_NO_ERROR, core->OnGoAway(head, all_it, &cut_off));
    EXPECT_EQ(2u, cut_off.size());
    EXPECT_EQ(0u, core->VolatilePendingStreamSize());

    // A server keeps its streams: the id names streams the server would have opened.
    std::unique_ptr<H2ConnectionCore> server = MakeCore(false);
    ASSERT_EQ(H2_NO_ERROR, server->OpenPeerStream(1, new H2StreamFlow));
    cut_off.clear();
    base::IOBufBytesIterator server_it(all);
    ASSERT_EQ(PARSE_OK, ConsumeFrameHead(server_it, 16384, &head));
    EXPECT_EQ(H2_NO_ERROR, server->OnGoAway(head, server_it, &cut_off));
    EXPECT_TRUE(cut_off.empty());
    EXPECT_EQ(1u, server->VolatilePendingStreamSize());
}

TEST_F(H2ConnectionCoreTest, BadGoAwaysAreConnectionErrors) {
    struct Case {
        const char* frame_hex;
        H2Error error;
    } cases[] = {
        {"000007" "07" "00" "00000000" "00000000000000", H2_FRAME_SIZE_ERROR},
        {"000008" "07" "00" "00000001" "0000000000000000", H2_PROTOCOL_ERROR},
        {"000008" "07" "01" "00000000" "0000000000000000", H2_PROTOCOL_ERROR},
    };
    for (const Case& c : cases) {
        std::unique_ptr<H2ConnectionCore> core = MakeCore(true);
        const base::IOBuf frame = FromHex(c.frame_hex);
        base::IOBufBytesIterator it(frame);
        H2FrameHead head;
        ASSERT_EQ(PARSE_OK, ConsumeFrameHead(it, 16384, &head));
        std::vector<std::unique_ptr<H2StreamFlow>> cut_off;
        LogCapture log;
        EXPECT_EQ(c.error, core->OnGoAway(head, it, &cut_off)) << c.frame_hex;
        EXPECT_EQ(0u, it.bytes_left()) << c.frame_hex;
        EXPECT_EQ(-1, core->goaway_stream_id());
    }
}

TEST_F(H2ConnectionCoreTest, ConnectionErrorSendsGoAwayAndStopsTheConnection) {
    std::unique_ptr<H2ConnectionCore> server = MakeCore(false);
    ASSERT_EQ(H2_NO_ERROR, server->OpenPeerStream(7, new H2StreamFlow));
    base::IOBuf out;
    server->OnConnectionError(H2_FRAME_SIZE_ERROR, &out);
    EXPECT_EQ("000008" "07" "00" "00000000" "00000007" "00000006", ToHex(out));
    EXPECT_EQ(H2_CONNECTION_GOAWAY, server->state());
    // A client never receives streams: its GOAWAY names none.
    std::unique_ptr<H2ConnectionCore> client = MakeCore(true);
    out.clear();
    client->OnConnectionError(H2_PROTOCOL_ERROR, &out);
    EXPECT_EQ("000008" "07" "00" "00000000" "00000000" "00000001", ToHex(out));
}

TEST_F(H2ConnectionCoreTest, DescribesItsState) {
    std::unique_ptr<H2ConnectionCore> core = MakeCore(false);
    std::ostringstream line;
    core->Describe(line, false);
    EXPECT_EQ(0u, line.str().find("conn_state=READY last_received_stream_id=0 "));
    EXPECT_NE(std::string::npos, line.str().find(" hpacker={encode_table={start_index=62"));
    EXPECT_NE(std::string::npos, line.str().find("} pending_streams=0"));
    std::ostringstream verbose;
    core->Describe(verbose, true);
    // The coder's lines nest two blanks deeper.
    EXPECT_NE(std::string::npos, verbose.str().find("hpacker={\n  encode_table="));
    EXPECT_EQ("UNKNOWN(H2ConnectionState)",
              std::string(H2ConnectionStateToString(static_cast<H2ConnectionState>(7))));
}

}  // namespace
}  // namespace policy
}  // namespace rpc
}  // namespace zelno
