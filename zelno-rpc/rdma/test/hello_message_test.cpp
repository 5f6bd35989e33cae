#include "zelno-rpc/rdma/hello_message.h"

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelno {
namespace rpc {
namespace rdma {
namespace {

HelloMessage SampleHello() {
    HelloMessage msg;
    msg.hello_ver = 1;
    msg.impl_ver = 1;
    msg.block_size = 8160;
    msg.sq_size = 128;
    msg.rq_size = 64;
    msg.lid = 0x1234;
    for (int i = 0; i < 16; ++i) msg.gid.raw[i] = static_cast<uint8_t>(0xa0 + i);
    msg.qp_num = 0x00abcdef;
    return msg;
}

// Serializes `msg` and reads it back the way a peer does: magic, the 34 fixed bytes, the length
// check, then the option bytes.
int RoundTrip(const HelloMessage& msg, HelloMessage* out) {
    std::vector<char> wire(msg.msg_len);
    msg.Serialize(wire.data());
    if (memcmp(wire.data(), MAGIC_STR, MAGIC_STR_LEN) != 0) return -1;
    out->Deserialize(wire.data() + MAGIC_STR_LEN);
    if (int rc = CheckHelloLength(*out)) return rc;
    return ParseHelloOptions(wire.data() + HELLO_MSG_LEN_MIN, out->msg_len - HELLO_MSG_LEN_MIN, out);
}

TEST(HelloMessageTest, WireLayoutIsBigEndianAt38Bytes) {
    HelloMessage msg = SampleHello();
    std::vector<unsigned char> wire(HELLO_MSG_LEN_MIN);
    msg.Serialize(wire.data());
    const unsigned char expected_head[] = {'R', 'D', 'M', 'A', 0, 38, 0, 1, 0, 1, 0x1f, 0xe0,
                                           0, 128, 0, 64, 0x12, 0x34};
    EXPECT_EQ(0, memcmp(wire.data(), expected_head, sizeof(expected_head)));
    EXPECT_EQ(wire[18], 0xa0);
    EXPECT_EQ(wire[33], 0xaf);
    const unsigned char qp[] = {0x00, 0xab, 0xcd, 0xef};
    EXPECT_EQ(0, memcmp(wire.data() + 34, qp, 4));

    HelloMessage back;
    ASSERT_EQ(RoundTrip(msg, &back), 0);
    EXPECT_EQ(back.block_size, 8160);
    EXPECT_EQ(back.lid, 0x1234);
    EXPECT_EQ(back.qp_num, 0x00abcdefu);
    EXPECT_EQ(0, memcmp(back.gid.raw, msg.gid.raw, 16));
    EXPECT_EQ(back.use_rdma_pod_info, 0u);
}

TEST(HelloMessageTest, PodInfoTravelsAsAnOption) {
    HelloMessage msg = SampleHello();
    ASSERT_TRUE(SetPodInfo(&msg, "pod-7/rack-2"));
    EXPECT_EQ(msg.msg_len, 46 + 12);
    HelloMessage back;
    ASSERT_EQ(RoundTrip(msg, &back), 0);
    EXPECT_EQ(back.use_rdma_pod_info, 1u);
    EXPECT_EQ(back.rdma_pod_info, "pod-7/rack-2");
    // A message can never exceed the largest hello.
    EXPECT_FALSE(SetPodInfo(&msg, std::string(HELLO_MSG_LEN_MAX, 'p')));
    EXPECT_EQ(msg.msg_len, 46 + 12);
}

// A peer's hello must never make the reader read past its buffer: a length outside the bounds
// or an option running past the bytes received is a protocol error.
TEST(HelloMessageTest, MalformedLengthsAreProtocolErrors) {
    struct Case {
        uint16_t msg_len;
        int expected;
    } lengths[] = {{37, EPROTO}, {0, EPROTO}, {38, 0}, {4096, 0}, {4097, EPROTO}, {65535, EPROTO}};
    for (const Case& c : lengths) {
        HelloMessage msg;
        msg.msg_len = c.msg_len;
        EXPECT_EQ(CheckHelloLength(msg), c.expected) << c.msg_len;
    }
    struct OptionCase {
        std::vector<unsigned char> bytes;
        int expected;
        const char* what;
    } options[] = {
        {{0, 0, 0, 1, 0, 0, 0, 3, 'a', 'b', 'c'}, 0, "whole option"},
        {{0, 0, 0, 1, 0, 0, 0, 4, 'a', 'b', 'c'}, EPROTO, "value runs past the bytes"},
        {{0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff}, EPROTO, "huge value length"},
        {{0, 0, 0, 1, 0, 0}, EPROTO, "cut header"},
        {{0, 0, 0, 9, 0, 0, 0, 1, 'x'}, 0, "unknown type ends the walk"},
        {{}, 0, "no options"},
    };
    for (const OptionCase& c : options) {
        HelloMessage msg;
        EXPECT_EQ(ParseHelloOptions(c.bytes.data(), c.bytes.size(), &msg), c.expected) << c.what;
    }
}

TEST(HelloMessageTest, NegotiationNeedsVersionsAndMinimumSizes) {
    struct Case {
        uint16_t hello_ver, impl_ver, block_size, sq_size, rq_size;
        bool is_valid;
    } cases[] = {
        {1, 1, 8160, 128, 128, true},  {1, 1, 1024, 16, 16, true},  {0, 0, 8160, 128, 128, false},
        {2, 1, 8160, 128, 128, false}, {1, 1, 1023, 128, 128, false}, {1, 1, 8160, 15, 128, false},
        {1, 1, 8160, 128, 15, false},
    };
    for (const Case& c : cases) {
        HelloMessage msg;
        msg.hello_ver = c.hello_ver;
        msg.impl_ver = c.impl_ver;
        msg.block_size = c.block_size;
        msg.sq_size = c.sq_size;
        msg.rq_size = c.rq_size;
        EXPECT_EQ(HelloNegotiationValid(msg), c.is_valid)
            << c.hello_ver << " " << c.impl_ver << " " << c.block_size << " " << c.sq_size << " "
            << c.rq_size;
    }
}

TEST(HelloMessageTest, AcknowledgementCarriesTheRdmaBit) {
    unsigned char ack[ACK_MSG_LEN];
    SerializeAck(true, ack);
    EXPECT_EQ(ack[3], 1);
    EXPECT_TRUE(AckAsksForRdma(ack));
    SerializeAck(false, ack);
    EXPECT_FALSE(AckAsksForRdma(ack));
}

}  // namespace
}  // namespace rdma
}  // namespace rpc
}  // namespace zelno
