// HTTP/2 frames at the byte level: heads, SETTINGS both ways, control frames, padding and
// PRIORITY, and the protocol's flags.

#include "zelno-rpc/policy/http2_frame.h"

#include <sstream>
#include <string>

#include <gflags/gflags.h>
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

std::string Hex(const void* data, size_t n) {
    return ToHex(std::string(static_cast<const char*>(data), n));
}

std::string SettingsHex(const H2Settings& s) {
    char buf[H2_SETTINGS_FRAME_AND_WU_MAX_SIZE];
    return Hex(buf, SerializeH2SettingsFrameAndWU(s, buf));
}

struct Parsed {
    bool ok;
    H2Settings settings;
};

// Applies hexadecimal setting entries to the protocol's initial values.
Parsed ParseSettings(const std::string& hex) {
    const base::IOBuf payload = FromHex(hex);
    base::IOBufBytesIterator it(payload);
    Parsed parsed;
    parsed.settings = InitialH2Settings();
    parsed.ok = ParseH2Settings(&parsed.settings, it, payload.size());
    return parsed;
}

TEST(H2FrameTest, FrameHeadLayout) {
    char head[FRAME_HEAD_SIZE];
    SerializeFrameHead(head, 16384, H2_FRAME_DATA, H2_FLAGS_END_STREAM, 0x7fffffff);
    EXPECT_EQ("004000" "00" "01" "7fffffff", Hex(head, sizeof(head)));
    SerializeFrameHead(head, 0x1234567, H2_FRAME_HEADERS, H2_FLAGS_END_HEADERS, 3);
    EXPECT_EQ("234567" "01" "04" "00000003", Hex(head, sizeof(head)));
    EXPECT_EQ(24u, H2_CONNECTION_PREFACE_PREFIX_SIZE);
    EXPECT_EQ("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", std::string(H2_CONNECTION_PREFACE_PREFIX));
}

TEST(H2FrameTest, FrameHeadIsReadOnlyWithItsWholePayload) {
    struct Case {
        const char* hex;
        ParseError result;
        const char* message;
    } cases[] = {
        {"", PARSE_ERROR_NOT_ENOUGH_DATA, nullptr},
        {"0000", PARSE_ERROR_NOT_ENOUGH_DATA, nullptr},
        {"000004080000000000", PARSE_ERROR_NOT_ENOUGH_DATA, nullptr},
        {"000004080000000000000001", PARSE_ERROR_NOT_ENOUGH_DATA, nullptr},
        {"004001", PARSE_ERROR_ABSOLUTELY_WRONG, "Too large frame length=16385 max=16384"},
        {"0000000400" "80000001", PARSE_ERROR_ABSOLUTELY_WRONG, "Invalid stream_id=2147483649"},
    };
    for (const Case& c : cases) {
        const base::IOBuf buf = FromHex(c.hex);
        base::IOBufBytesIterator it(buf);
        H2FrameHead head;
        LogCapture log;
        EXPECT_EQ(c.result, ConsumeFrameHead(it, 16384, &head)) << c.hex;
        EXPECT_EQ(buf.size(), it.bytes_left()) << c.hex;
        if (c.message != nullptr) {
            EXPECT_TRUE(log.Contains(c.message)) << c.hex;
        }
    }

    // A WINDOW_UPDATE, then a frame of an extension type, which is read like any other.
    const base::IOBuf buf = FromHex("000004" "08" "00" "00000005" "00010000"
                                    "000002" "0a" "ff" "00000000" "abcd");
    base::IOBufBytesIterator it(buf);
    H2FrameHead head;
    ASSERT_EQ(PARSE_OK, ConsumeFrameHead(it, 16384, &head));
    EXPECT_EQ(H2_FRAME_WINDOW_UPDATE, head.type);
    EXPECT_EQ(4u, head.payload_size);
    EXPECT_EQ(0, head.flags);
    EXPECT_EQ(5, head.stream_id);
    EXPECT_EQ(65536u, LoadUint32(it));
    ASSERT_EQ(PARSE_OK, ConsumeFrameHead(it, 16384, &head));
    EXPECT_EQ(10, head.type);
    EXPECT_FALSE(IsKnownH2FrameType(head.type));
    EXPECT_TRUE(IsKnownH2FrameType(H2_FRAME_CONTINUATION));
    EXPECT_EQ(0xff, head.flags);
    EXPECT_EQ(2u, it.forward(head.payload_size));
    EXPECT_EQ(0u, it.bytes_left());
}

TEST(H2FrameTest, SettingsCarryOnlyValuesThatDifferFromTheProtocols) {
    // The settings constructor's defaults: push off, 256 KiB stream windows, a 1 MiB connection.
    EXPECT_EQ("00000c" "04" "00" "00000000" "0002" "00000000" "0004" "00040000"
              "000004" "08" "00" "00000000" "000f0001",
              SettingsHex(H2Settings()));

    H2Settings initial = InitialH2Settings();
    EXPECT_EQ("000000" "04" "00" "00000000", SettingsHex(initial));
    initial.connection_window_size = 65536;
    EXPECT_EQ("000000" "04" "00" "00000000" "000004" "08" "00" "00000000" "00000001",
              SettingsHex(initial));

    H2Settings all;
    all.header_table_size = 0;
    all.enable_push = false;
    all.max_concurrent_streams = 100;
    all.stream_window_size = 65536;
    all.connection_window_size = 65535;
    all.max_frame_size = 16777215;
    all.max_header_list_size = 8192;
    char entries[H2_SETTINGS_MAX_BYTE_SIZE];
    ASSERT_EQ(36u, SerializeH2Settings(all, entries));
    EXPECT_EQ("0001" "00000000" "0002" "00000000" "0003" "00000064" "0004" "00010000"
              "0005" "00ffffff" "0006" "00002000",
              Hex(entries, sizeof(entries)));
    const Parsed parsed = ParseSettings(Hex(entries, sizeof(entries)));
    ASSERT_TRUE(parsed.ok);
    std::ostringstream expected, got;
    all.connection_window_size = InitialH2Settings().connection_window_size;
    expected << all;
    got << parsed.settings;
    EXPECT_EQ(expected.str(), got.str());
}

TEST(H2FrameTest, SettingsEntriesAreChecked) {
    struct Case {
        const char* hex;
        bool ok;
        const char* message;
    } cases[] = {
        {"", true, nullptr},
        {"00020000000000", false, "Invalid payload_size=7"},
        {"000200000000", true, nullptr},
        {"000200000001", true, nullptr},
        {"000200000002", false, "Invalid value=2 for ENABLE_PUSH"},
        {"000500004000", true, nullptr},
        {"000500ffffff", true, nullptr},
        {"000500003fff", false, "Invalid max_frame_size=16383"},
        {"000501000000", false, "Invalid max_frame_size=16777216"},
        {"00047fffffff", true, nullptr},
        {"000480000000", false, "Invalid stream_window_size=2147483648"},
        {"000700000009", true, "Unknown setting, id=7 value=9"},
        {"000000000009", true, "Unknown setting, id=0 value=9"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(c.ok, ParseSettings(c.hex).ok) << c.hex;
        if (c.message != nullptr) {
            EXPECT_TRUE(log.Contains(c.message)) << c.hex;
        }
    }

    // Entries after an unknown one still apply; entries before a bad one stay applied.
    Parsed parsed = ParseSettings("000700000009" "000300000010");
    EXPECT_TRUE(parsed.ok);
    EXPECT_EQ(16u, parsed.settings.max_concurrent_streams);
    parsed = ParseSettings("000100000100" "000200000002" "000300000010");
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(256u, parsed.settings.header_table_size);
    EXPECT_EQ(0xffffffffu, parsed.settings.max_concurrent_streams);
    // A bad length applies nothing.
    parsed = ParseSettings("00010000010000");
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(4096u, parsed.settings.header_table_size);
}

TEST(H2FrameTest, InitialSettingsStartBothWindowsAt65535) {
    const H2Settings s = InitialH2Settings();
    EXPECT_EQ(65535u, s.stream_window_size);
    EXPECT_EQ(65535u, s.connection_window_size);
    EXPECT_TRUE(s.enable_push);
    EXPECT_EQ(4096u, s.header_table_size);
    EXPECT_EQ(16384u, s.max_frame_size);
    EXPECT_EQ(0xffffffffu, s.max_concurrent_streams);
    EXPECT_EQ(0xffffffffu, s.max_header_list_size);
}

TEST(H2FrameTest, ControlFrames) {
    char buf[64];
    EXPECT_EQ("000000" "04" "01" "00000000", Hex(buf, SerializeSettingsAck(buf)));
    EXPECT_EQ("000008" "06" "01" "00000000" "0102030405060708",
              Hex(buf, SerializePingAck(buf, "\x01\x02\x03\x04\x05\x06\x07\x08")));
    EXPECT_EQ("000004" "08" "00" "00000000" "00020000",
              Hex(buf, SerializeWindowUpdate(buf, 0, 131072)));
    EXPECT_EQ("000004" "08" "00" "00000007" "7fffffff",
              Hex(buf, SerializeWindowUpdate(buf, 7, 0x7fffffff)));
    EXPECT_EQ("000004" "03" "00" "00000007" "00000005",
              Hex(buf, SerializeRstStream(buf, 7, H2_STREAM_CLOSED_ERROR)));
    EXPECT_EQ("000008" "07" "00" "00000000" "00000009" "00000001",
              Hex(buf, SerializeGoAway(buf, 9, H2_PROTOCOL_ERROR)));
}

TEST(H2FrameTest, PaddingAndPriorityFieldsAreSkipped) {
    struct Case {
        H2FrameType type;
        uint8_t flags;
        const char* payload_hex;
        bool ok;
        uint32_t fragment_size;
        uint32_t pad_length;
    } cases[] = {
        {H2_FRAME_DATA, 0, "616263", true, 3, 0},
        {H2_FRAME_DATA, H2_FLAGS_PADDED, "02" "61" "0000", true, 1, 2},
        {H2_FRAME_DATA, H2_FLAGS_PADDED, "03" "000000", true, 0, 3},
        {H2_FRAME_DATA, H2_FLAGS_PADDED, "04" "000000", false, 0, 0},
        {H2_FRAME_DATA, H2_FLAGS_PADDED, "", false, 0, 0},
        // PRIORITY means nothing on DATA.
        {H2_FRAME_DATA, H2_FLAGS_PRIORITY, "6162", true, 2, 0},
        {H2_FRAME_HEADERS, H2_FLAGS_PRIORITY, "80000003" "10" "82", true, 1, 0},
        {H2_FRAME_HEADERS, H2_FLAGS_PRIORITY | H2_FLAGS_PADDED, "01" "00000003" "10" "82" "00",
         true, 1, 1},
        {H2_FRAME_HEADERS, H2_FLAGS_PRIORITY | H2_FLAGS_PADDED, "01" "00000003" "10", false, 0,
         0},
        {H2_FRAME_HEADERS, H2_FLAGS_PRIORITY, "00000003", false, 0, 0},
    };
    for (const Case& c : cases) {
        const base::IOBuf payload = FromHex(c.payload_hex);
        H2FrameHead head = {static_cast<uint32_t>(payload.size()), c.type, c.flags, 1};
        base::IOBufBytesIterator it(payload);
        uint32_t fragment_size = 0;
        uint32_t pad_length = 0;
        LogCapture log;
        ASSERT_EQ(c.ok, ConsumeH2PaddingAndPriority(head, it, &fragment_size, &pad_length))
            << c.payload_hex;
        if (!c.ok) {
            EXPECT_TRUE(log.Contains("Invalid payload_size=")) << c.payload_hex;
            continue;
        }
        EXPECT_EQ(c.fragment_size, fragment_size) << c.payload_hex;
        EXPECT_EQ(c.pad_length, pad_length) << c.payload_hex;
        EXPECT_EQ(fragment_size + pad_length, it.bytes_left()) << c.payload_hex;
    }
}

TEST(H2FrameTest, PriorityFramesAreAcceptedAndChecked) {
    struct Case {
        int stream_id;
        const char* payload_hex;
        H2Error error;
    } cases[] = {
        {3, "00000001" "10", H2_NO_ERROR},
        {3, "80000000" "ff", H2_NO_ERROR},  // exclusive dependency on the root
        {0, "00000001" "10", H2_PROTOCOL_ERROR},
        {3, "00000003" "10", H2_PROTOCOL_ERROR},
        {3, "80000003" "10", H2_PROTOCOL_ERROR},
        {3, "00000001", H2_FRAME_SIZE_ERROR},
        {3, "00000001" "1000", H2_FRAME_SIZE_ERROR},
    };
    for (const Case& c : cases) {
        const base::IOBuf payload = FromHex(std::string(c.payload_hex) + "ee");
        H2FrameHead head = {static_cast<uint32_t>(payload.size() - 1), H2_FRAME_PRIORITY, 0,
                            c.stream_id};
        base::IOBufBytesIterator it(payload);
        EXPECT_EQ(c.error, ConsumePriorityFrame(head, it)) << c.payload_hex;
        // The next frame starts where this one ends.
        ASSERT_EQ(1u, it.bytes_left()) << c.payload_hex;
        EXPECT_EQ('\xee', *it);
    }
}

TEST(H2FrameTest, FlagsHaveTheirDefaultsAndRefuseBadValues) {
    EXPECT_EQ(4096, FLAGS_h2_client_header_table_size);
    EXPECT_EQ(262144, FLAGS_h2_client_stream_window_size);
    EXPECT_EQ(1048576, FLAGS_h2_client_connection_window_size);
    EXPECT_EQ(16384, FLAGS_h2_client_max_frame_size);
    EXPECT_FALSE(FLAGS_h2_hpack_encode_name);
    EXPECT_FALSE(FLAGS_h2_hpack_encode_value);

    struct Case {
        const char* flag;
        const char* value;
        bool accepted;
    } cases[] = {
        {"h2_client_stream_window_size", "0", true},
        {"h2_client_stream_window_size", "-1", false},
        {"h2_client_connection_window_size", "65535", true},
        {"h2_client_connection_window_size", "65534", false},
        {"h2_client_max_frame_size", "16777215", true},
        {"h2_client_max_frame_size", "16383", false},
        {"h2_client_max_frame_size", "16777216", false},
    };
    for (const Case& c : cases) {
        gflags::FlagSaver saver;
        EXPECT_EQ(c.accepted, !gflags::SetCommandLineOption(c.flag, c.value).empty())
            << c.flag << "=" << c.value;
    }
    EXPECT_EQ(262144, FLAGS_h2_client_stream_window_size);
}

// The frames in `out` as "TYPE:payload size:flags" items, and their payloads joined into
// *payloads.
std::string FrameList(const base::IOBuf& out, std::string* payloads = nullptr) {
    static const char* const kNames[] = {"DATA", "HEADERS", "", "", "", "", "", "", "",
                                         "CONTINUATION"};
    std::string list;
    base::IOBufBytesIterator it(out);
    H2FrameHead head;
    while (ConsumeFrameHead(it, 1 << 20, &head) == PARSE_OK) {
        list += std::string(list.empty() ? "" : " ") + kNames[head.type] + ":" +
                std::to_string(head.payload_size) + ":" + std::to_string(head.flags) + "@" +
                std::to_string(head.stream_id);
        std::string payload;
        it.copy_and_forward(&payload, head.payload_size);
        if (payloads != nullptr) {
            *payloads += payload;
        }
    }
    EXPECT_EQ(0u, it.bytes_left());
    return list;
}

TEST(H2FrameTest, MessagesAreCutIntoFramesOfThePeersSize) {
    const int END_STREAM = H2_FLAGS_END_STREAM;
    const int END_HEADERS = H2_FLAGS_END_HEADERS;
    base::IOBuf body;
    body.append(std::string(40000, 'd'));
    base::IOBuf out;
    AppendH2DataFrames(&out, body, 3, 16384, true);
    EXPECT_EQ("DATA:16384:0@3 DATA:16384:0@3 DATA:7232:" + std::to_string(END_STREAM) + "@3",
              FrameList(out));
    EXPECT_EQ(40000u, body.size());  // shared, not consumed

    // Header blocks, trailers included, longer than a frame continue in CONTINUATION frames.
    base::IOBuf block;
    block.append(std::string(20000, 'h'));
    out.clear();
    AppendH2HeaderFrames(&out, &block, 5, 16384, true);
    std::string payloads;
    EXPECT_EQ("HEADERS:16384:" + std::to_string(END_STREAM) + "@5 CONTINUATION:3616:" +
                  std::to_string(END_HEADERS) + "@5",
              FrameList(out, &payloads));
    EXPECT_EQ(std::string(20000, 'h'), payloads);
    EXPECT_TRUE(block.empty());

    block.append(std::string(32768, 't'));
    out.clear();
    AppendH2HeaderFrames(&out, &block, 5, 16384, false);
    EXPECT_EQ("HEADERS:16384:0@5 CONTINUATION:16384:" + std::to_string(END_HEADERS) + "@5",
              FrameList(out));

    // A request without a body: one HEADERS frame ends the stream.
    block.append("\x82");
    out.clear();
    AppendH2HeaderFrames(&out, &block, 1, 16384, true);
    EXPECT_EQ("HEADERS:1:" + std::to_string(END_STREAM | END_HEADERS) + "@1", FrameList(out));
    out.clear();
    AppendH2HeaderFrames(&out, &block, 1, 16384, false);
    EXPECT_EQ("HEADERS:0:" + std::to_string(END_HEADERS) + "@1", FrameList(out));

    // Empty data ends a stream with an empty DATA frame, or writes nothing.
    out.clear();
    AppendH2DataFrames(&out, base::IOBuf(), 7, 16384, false);
    EXPECT_TRUE(out.empty());
    AppendH2DataFrames(&out, base::IOBuf(), 7, 16384, true);
    EXPECT_EQ("DATA:0:" + std::to_string(END_STREAM) + "@7", FrameList(out));
}

}  // namespace
}  // namespace policy
}  // namespace rpc
}  // namespace zelno
