// RTMP chunk framing: basic-header forms, header compression types 0-3, extended timestamps,
// reassembly from any split of the bytes, the limits on what a peer can make us hold, and the id
// allocators.

#include "zelno-rpc/policy/rtmp_chunk.h"
#include "zelno-rpc/policy/rtmp_id_allocator.h"

#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "base/fast_rand.h"
#include "base/iobuf.h"
#include "base/test/log_capture.h"
#include "zelno-rpc/test/rtmp_test_bytes.h"

namespace zelno {
namespace rpc {
namespace policy {
namespace {

struct Message {
    uint32_t cs_id;
    RtmpMessageHeader header;
    std::string body;
};

RtmpMessageHeader Header(uint32_t timestamp, uint32_t length, uint8_t type, uint32_t stream) {
    RtmpMessageHeader mh;
    mh.timestamp = timestamp;
    mh.message_length = length;
    mh.message_type = type;
    mh.stream_id = stream;
    return mh;
}

class RtmpChunkTest : public ::testing::Test {
protected:
    // The chunks of one message as this side sends them.
    std::string Send(uint32_t cs_id, const RtmpMessageHeader& mh, uint32_t chunk_size = 128,
                     const std::string& body_text = std::string()) {
        base::IOBuf body;
        body.append(body_text.empty() ? std::string(mh.message_length, 'b') : body_text);
        base::IOBuf out;
        EXPECT_EQ(0, SerializeRtmpMessage(&_write_states[cs_id], cs_id, chunk_size, mh, &body,
                                          &out));
        return out.to_string();
    }

    // Every message that the bytes complete; fails the test on a parse error.
    std::vector<Message> Receive(const std::string& bytes) {
        base::IOBuf source;
        source.append(bytes);
        std::vector<Message> messages;
        while (!source.empty()) {
            RtmpChunk chunk;
            const size_t before = source.size();
            const ParseError err = _reader.ReadChunk(&source, &chunk);
            if (err == PARSE_ERROR_NOT_ENOUGH_DATA) {
                EXPECT_EQ(before, source.size());
                break;
            }
            EXPECT_EQ(PARSE_OK, err);
            if (err != PARSE_OK) {
                break;
            }
            EXPECT_EQ(before - source.size(), chunk.consumed_bytes);
            if (chunk.is_message_complete) {
                EXPECT_EQ(chunk.message_header.message_length, chunk.message_body.size());
                messages.push_back(Message{chunk.basic_header.chunk_stream_id,
                                           chunk.message_header, chunk.message_body.to_string()});
            }
        }
        return messages;
    }

    std::map<uint32_t, RtmpChunkWriteState> _write_states;
    RtmpChunkReader _reader;
};

TEST_F(RtmpChunkTest, BasicHeaderForms) {
    const struct {
        uint32_t cs_id;
        RtmpChunkType fmt;
        std::string bytes;
    } cases[] = {
        {2, RTMP_CHUNK_TYPE0, Bytes({0x02})},
        {3, RTMP_CHUNK_TYPE0, Bytes({0x03})},
        {63, RTMP_CHUNK_TYPE3, Bytes({0xFF})},
        {64, RTMP_CHUNK_TYPE0, Bytes({0x00, 0x00})},
        {319, RTMP_CHUNK_TYPE1, Bytes({0x40, 0xFF})},
        {320, RTMP_CHUNK_TYPE0, Bytes({0x01, 0x00, 0x01})},
        {320, RTMP_CHUNK_TYPE2, Bytes({0x81, 0x00, 0x01})},
        {65599, RTMP_CHUNK_TYPE0, Bytes({0x01, 0xFF, 0xFF})},
    };
    for (const auto& c : cases) {
        char buf[3];
        const size_t n = WriteBasicHeader(buf, c.fmt, c.cs_id);
        EXPECT_EQ(c.bytes, std::string(buf, n)) << c.cs_id;
        base::IOBuf source;
        source.append(c.bytes);
        RtmpBasicHeader bh;
        ASSERT_TRUE(ReadBasicHeader(source, &bh)) << c.cs_id;
        EXPECT_EQ(c.cs_id, bh.chunk_stream_id);
        EXPECT_EQ(c.fmt, bh.fmt);
        EXPECT_EQ(n, bh.header_length);
        EXPECT_EQ(c.bytes.size(), source.size());  // nothing consumed
    }
    // The reader also takes the longer forms for small ids.
    base::IOBuf long_form;
    long_form.append(Bytes({0x01, 0x05, 0x00}));
    RtmpBasicHeader bh;
    ASSERT_TRUE(ReadBasicHeader(long_form, &bh));
    EXPECT_EQ(69u, bh.chunk_stream_id);
    // 0x00 needs one more byte, 0x01 two more.
    for (const std::string& partial : {Bytes({0x00}), Bytes({0x01, 0x05})}) {
        base::IOBuf source;
        source.append(partial);
        EXPECT_FALSE(ReadBasicHeader(source, &bh));
    }
    base::LogCapture logs;
    char buf[3];
    EXPECT_EQ(0u, WriteBasicHeader(buf, RTMP_CHUNK_TYPE0, 1));
    EXPECT_EQ(0u, WriteBasicHeader(buf, RTMP_CHUNK_TYPE0, 65600));
    EXPECT_TRUE(logs.contains("Reserved chunk_stream_id=1"));
    EXPECT_TRUE(logs.contains("Invalid chunk_stream_id=65600"));
}

// The first chunk's type follows from the previous message on the chunk stream, and the reader
// restores every header field from the compressed ones.
TEST_F(RtmpChunkTest, HeaderCompressionTypes) {
    const struct {
        RtmpMessageHeader mh;
        RtmpChunkType expected;
    } cases[] = {
        {Header(1000, 10, 9, 1), RTMP_CHUNK_TYPE0},
        {Header(1040, 10, 9, 1), RTMP_CHUNK_TYPE2},  // delta 40
        {Header(1080, 10, 9, 1), RTMP_CHUNK_TYPE3},  // delta 40 again
        {Header(1120, 12, 9, 1), RTMP_CHUNK_TYPE1},  // other length
        {Header(1160, 12, 8, 1), RTMP_CHUNK_TYPE1},  // other type
        {Header(1100, 12, 8, 1), RTMP_CHUNK_TYPE0},  // earlier timestamp
        {Header(1200, 12, 8, 2), RTMP_CHUNK_TYPE0},  // other message stream
        {Header(1200, 12, 8, 2), RTMP_CHUNK_TYPE2},  // delta 0 after a type-0 delta of 1200
    };
    std::string wire;
    for (const auto& c : cases) {
        const std::string bytes = Send(5, c.mh);
        EXPECT_EQ(c.expected, (uint8_t)bytes[0] >> 6) << c.mh.timestamp;
        wire += bytes;
    }
    const std::vector<Message> received = Receive(wire);
    ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), received.size());
    for (size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(cases[i].mh.timestamp, received[i].header.timestamp) << i;
        EXPECT_EQ(cases[i].mh.message_length, received[i].header.message_length) << i;
        EXPECT_EQ(cases[i].mh.message_type, received[i].header.message_type) << i;
        EXPECT_EQ(cases[i].mh.stream_id, received[i].header.stream_id) << i;
    }
}

TEST_F(RtmpChunkTest, ExtendedTimestampsRepeatInEveryChunk) {
    const std::string body(300, 'x');
    const std::string bytes = Send(3, Header(0x1000000, 300, 9, 1), 128, body);
    const std::string ext = Bytes({0x01, 0x00, 0x00, 0x00});
    const std::string expected = Bytes({0x03, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x2C, 0x09, 1, 0, 0,
                                        0}) +
                                 ext + std::string(128, 'x') + Bytes({0xC3}) + ext +
                                 std::string(128, 'x') + Bytes({0xC3}) + ext +
                                 std::string(44, 'x');
    EXPECT_EQ(expected, bytes);
    const std::vector<Message> received = Receive(bytes);
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ(0x1000000u, received[0].header.timestamp);
    EXPECT_EQ(body, received[0].body);

    // A delta of exactly 0xFFFFFF is extended as well; a type-3 message after it repeats it.
    std::string next = Send(3, Header(0x1000000 + 0xFFFFFF, 300, 9, 1), 128, body);
    next += Send(3, Header(0x1000000 + 2 * 0xFFFFFF, 300, 9, 1), 128, body);
    EXPECT_EQ(RTMP_CHUNK_TYPE3, (uint8_t)next[next.size() - 300 - 2 * 5 - 5] >> 6);
    const std::vector<Message> more = Receive(next);
    ASSERT_EQ(2u, more.size());
    EXPECT_EQ(0x1000000u + 0xFFFFFF, more[0].header.timestamp);
    EXPECT_EQ(0x1000000u + 2 * 0xFFFFFF, more[1].header.timestamp);
    EXPECT_EQ(body, more[1].body);
}

// Some peers do not repeat the extended timestamp in continuation chunks: bytes that differ from
// it are body.
TEST_F(RtmpChunkTest, ContinuationWithoutRepeatedExtendedTimestamp) {
    const std::string body = "ABCD" + std::string(196, 'y');
    const std::string bytes = Bytes({0x04, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xC8, 0x09, 1, 0, 0, 0,
                                     0x01, 0x00, 0x00, 0x00}) +
                              body.substr(0, 128) + Bytes({0xC4}) + body.substr(128);
    const std::vector<Message> received = Receive(bytes);
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ(body, received[0].body);
    EXPECT_EQ(0x1000000u, received[0].header.timestamp);
}

TEST_F(RtmpChunkTest, TypeThreeStartsMessageWithTheLastDelta) {
    // Type 0 at 1000 (its timestamp counts as the delta), then type 3 starting a new message.
    const std::string bytes = Bytes({0x05, 0x00, 0x03, 0xE8, 0, 0, 10, 8, 1, 0, 0, 0}) +
                              std::string(10, 'a') + Bytes({0xC5}) + std::string(10, 'b');
    const std::vector<Message> received = Receive(bytes);
    ASSERT_EQ(2u, received.size());
    EXPECT_EQ(1000u, received[0].header.timestamp);
    EXPECT_EQ(2000u, received[1].header.timestamp);
    EXPECT_EQ(std::string(10, 'b'), received[1].body);
}

TEST_F(RtmpChunkTest, ChunkSizeBoundariesAndEmptyMessages) {
    EXPECT_EQ(1u + 11u + 128u, Send(3, Header(0, 128, 9, 1)).size());
    EXPECT_EQ(1u + 11u + 128u + 1u + 1u, Send(4, Header(0, 129, 9, 1)).size());
    EXPECT_EQ(1u + 11u + 129u, Send(6, Header(0, 129, 9, 1), 60000).size());
    EXPECT_EQ("", Send(7, Header(0, 0, 9, 1)));
    // A received message of length 0 is complete with its first chunk.
    const std::vector<Message> received =
        Receive(Bytes({0x03, 0, 0, 0, 0, 0, 0, 0x14, 0, 0, 0, 0}));
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ("", received[0].body);

    base::LogCapture logs;
    base::IOBuf body, out;
    body.resize(0x1000000);
    RtmpChunkWriteState state;
    EXPECT_EQ(-1, SerializeRtmpMessage(&state, 3, 128, Header(0, 0x1000000, 9, 1), &body, &out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(logs.contains("exceeds 16777215"));
    EXPECT_EQ(-1, SerializeRtmpMessage(&state, 3, 0, Header(0, 10, 9, 1), &body, &out));
    EXPECT_EQ(-1, SerializeRtmpMessage(&state, 1, 128, Header(0, 10, 9, 1), &body, &out));
    EXPECT_EQ(0u, state.last_msg_header.message_type);

    EXPECT_FALSE(_reader.set_chunk_size(0));
    EXPECT_FALSE(_reader.set_chunk_size(0x1000000));
    EXPECT_EQ(RTMP_INITIAL_CHUNK_SIZE, _reader.chunk_size());
    EXPECT_TRUE(_reader.set_chunk_size(0xFFFFFF));
}

// Messages on several chunk streams with random sizes, timestamps and chunk sizes, cut at random
// points: the reader gives back exactly what was sent, consuming nothing of incomplete chunks.
TEST_F(RtmpChunkTest, RandomSplitsRoundTrip) {
    const int rounds = getenv("TOVRA_STRESS") != nullptr ? 2000 : 200;
    for (int round = 0; round < rounds; ++round) {
        _write_states.clear();
        RtmpChunkReader reader;
        const uint32_t chunk_size = (uint32_t)base::fast_rand_in(1, 700);
        ASSERT_TRUE(reader.set_chunk_size(chunk_size));
        std::vector<Message> sent;
        std::string wire;
        uint32_t timestamps[4] = {0, 0, 0, 0};
        const uint32_t cs_ids[4] = {3, 64, 320, 65599};
        for (int i = 0; i < 12; ++i) {
            const int k = (int)base::fast_rand_less_than(4);
            timestamps[k] += base::fast_rand_less_than(3) == 0 ? 0x1000000 : 40;
            const uint32_t length = (uint32_t)base::fast_rand_less_than(1500);
            std::string body(length, '\0');
            for (char& c : body) {
                c = (char)base::fast_rand();
            }
            Message m{cs_ids[k], Header(timestamps[k], length, 9, 1 + k % 2), body};
            wire += Send(m.cs_id, m.header, chunk_size, body.empty() ? std::string() : body);
            if (length != 0) {
                sent.push_back(m);
            }
        }
        base::IOBuf source;
        std::vector<Message> received;
        size_t offset = 0;
        while (offset < wire.size()) {
            const size_t piece = 1 + base::fast_rand_less_than(200);
            source.append(wire.substr(offset, piece));
            offset += piece;
            while (true) {
                RtmpChunk chunk;
                const size_t before = source.size();
                const ParseError err = reader.ReadChunk(&source, &chunk);
                if (err == PARSE_ERROR_NOT_ENOUGH_DATA) {
                    ASSERT_EQ(before, source.size());
                    break;
                }
                ASSERT_EQ(PARSE_OK, err);
                if (chunk.is_message_complete) {
                    received.push_back(Message{chunk.basic_header.chunk_stream_id,
                                               chunk.message_header,
                                               chunk.message_body.to_string()});
                }
            }
        }
        EXPECT_TRUE(source.empty());
        ASSERT_EQ(sent.size(), received.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].cs_id, received[i].cs_id);
            EXPECT_EQ(sent[i].header.timestamp, received[i].header.timestamp);
            EXPECT_EQ(sent[i].header.stream_id, received[i].header.stream_id);
            EXPECT_EQ(sent[i].body, received[i].body);
        }
        EXPECT_EQ(0u, reader.buffered_bytes());
    }
}

TEST_F(RtmpChunkTest, NewHeaderInTheMiddleDropsTheUnfinishedMessage) {
    base::LogCapture logs;
    // 200-byte message: only its first chunk arrives, then a type-0 header starts a 5-byte one.
    const std::string bytes = Bytes({0x03, 0, 0, 1, 0, 0, 200, 9, 1, 0, 0, 0}) +
                              std::string(128, 'o') +
                              Bytes({0x03, 0, 0, 2, 0, 0, 5, 9, 1, 0, 0, 0}) + "fresh";
    const std::vector<Message> received = Receive(bytes);
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ("fresh", received[0].body);
    EXPECT_EQ(0u, _reader.buffered_bytes());
    EXPECT_TRUE(logs.contains("Drop 128 bytes of an unfinished message"));
}

TEST_F(RtmpChunkTest, AbortAndMissingFirstHeader) {
    Receive(Bytes({0x03, 0, 0, 1, 0, 0, 200, 9, 1, 0, 0, 0}) + std::string(128, 'o'));
    EXPECT_EQ(128u, _reader.buffered_bytes());
    EXPECT_TRUE(_reader.ClearChunkStream(3));
    EXPECT_FALSE(_reader.ClearChunkStream(3));
    EXPECT_EQ(0u, _reader.buffered_bytes());

    base::LogCapture logs;
    for (int fmt = 1; fmt <= 3; ++fmt) {
        base::IOBuf source;
        source.append(Bytes({(fmt << 6) | 3}) + std::string(11, '\0'));
        RtmpChunk chunk;
        EXPECT_EQ(PARSE_ERROR_ABSOLUTELY_WRONG, _reader.ReadChunk(&source, &chunk));
        EXPECT_TRUE(logs.contains("No last message in chunk_stream=3 for ChunkType" +
                                  std::to_string(fmt)));
    }
}

TEST(RtmpChunkReaderLimitsTest, ChunkStreamsAndBufferedBytesAreCapped) {
    RtmpChunkReaderOptions options;
    options.max_chunk_streams = 3;
    options.max_buffered_bytes = 300;
    RtmpChunkReader reader(options);
    base::LogCapture logs;
    auto feed = [&](const std::string& bytes) {
        base::IOBuf source;
        source.append(bytes);
        RtmpChunk chunk;
        return reader.ReadChunk(&source, &chunk);
    };
    // Three chunk streams, each holding 128 bytes of a 1000-byte message: the third passes the
    // byte limit.
    const std::string head = Bytes({0, 0, 0, 0, 0x03, 0xE8, 9, 1, 0, 0, 0}) + std::string(128, 'p');
    EXPECT_EQ(PARSE_OK, feed(Bytes({0x03}) + head));
    EXPECT_EQ(PARSE_OK, feed(Bytes({0x04}) + head));
    EXPECT_EQ(PARSE_ERROR_ABSOLUTELY_WRONG, feed(Bytes({0x05}) + head));
    EXPECT_TRUE(logs.contains("bytes of unfinished messages"));
    EXPECT_EQ(256u, reader.buffered_bytes());
    // Complete messages are not held, whatever their size.
    const std::string small = Bytes({0, 0, 0, 0, 0, 10, 9, 1, 0, 0, 0}) + std::string(10, 's');
    EXPECT_EQ(PARSE_OK, feed(Bytes({0x05}) + small));
    EXPECT_EQ(3u, reader.chunk_stream_count());
    EXPECT_EQ(PARSE_ERROR_ABSOLUTELY_WRONG, feed(Bytes({0x06}) + small));
    EXPECT_TRUE(logs.contains("Refuse chunk_stream_id=6"));
}

TEST(RtmpIdAllocatorTest, ChunkStreamIdsWrapAndSkipIdsInUse) {
    RtmpChunkStreamIdAllocator ids;
    uint32_t id = 0;
    for (uint32_t expected = 3; expected <= 5; ++expected) {
        ASSERT_TRUE(ids.Allocate(&id));
        EXPECT_EQ(expected, id);
    }
    ids.Deallocate(4);
    ids.Deallocate(3);
    ASSERT_TRUE(ids.Allocate(&id));
    EXPECT_EQ(3u, id);  // most recently released first
    ASSERT_TRUE(ids.Allocate(&id));
    EXPECT_EQ(4u, id);
    ASSERT_TRUE(ids.Allocate(&id));
    EXPECT_EQ(6u, id);
    // Use every id up to 65599; the counter wraps to 3 and finds every id taken.
    while (ids.Allocate(&id) && id != RTMP_MAX_CHUNK_STREAM_ID) {
    }
    EXPECT_EQ(RTMP_MAX_CHUNK_STREAM_ID, id);
    EXPECT_EQ(RTMP_MAX_CHUNK_STREAM_ID - 2, ids.in_use_count());
    EXPECT_FALSE(ids.Allocate(&id));
    // Released ids come back before the counter, which then skips the ones still in use.
    ids.Deallocate(10);
    ids.Deallocate(20);
    ASSERT_TRUE(ids.Allocate(&id));
    EXPECT_EQ(20u, id);
    ASSERT_TRUE(ids.Allocate(&id));
    EXPECT_EQ(10u, id);
    EXPECT_FALSE(ids.Allocate(&id));

    base::LogCapture logs;
    RtmpChunkStreamIdAllocator fresh;
    fresh.Deallocate(3);
    EXPECT_TRUE(logs.contains("chunk_stream_id=3 is not allocated"));
    ASSERT_TRUE(fresh.Allocate(&id));
    EXPECT_EQ(3u, id);
}

TEST(RtmpIdAllocatorTest, MessageStreamIdsCountFromOne) {
    RtmpMessageStreamIdAllocator ids;
    uint32_t id = 0;
    ASSERT_TRUE(ids.Allocate(&id));
    EXPECT_EQ(1u, id);
    ASSERT_TRUE(ids.Allocate(&id));
    EXPECT_EQ(2u, id);
    ids.Deallocate(1);
    ASSERT_TRUE(ids.Allocate(&id));
    EXPECT_EQ(1u, id);
    ASSERT_TRUE(ids.Allocate(&id));
    EXPECT_EQ(3u, id);
}

TEST(RtmpMessageTypeTest, Texts) {
    EXPECT_STREQ("SetChunkSize", messagetype2str(RTMP_MESSAGE_SET_CHUNK_SIZE));
    EXPECT_STREQ("CommandMessage_AMF0", messagetype2str((uint8_t)20));
    EXPECT_STREQ("Unknown RtmpMessageType", messagetype2str((uint8_t)7));
    EXPECT_STREQ("Unknown RtmpMessageType", messagetype2str((uint8_t)0));
}

}  // namespace
}  // namespace policy
}  // namespace rpc
}  // namespace zelno
