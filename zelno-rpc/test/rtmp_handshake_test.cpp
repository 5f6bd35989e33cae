// The RTMP handshake blocks: HMAC and Diffie-Hellman primitives, the simple and Adobe-style
// answers of both sides, the simplified start, and a real ffmpeg client whose digest handshake we
// answer and whose first command we read back through the chunk reader.

#include "zelno-rpc/policy/rtmp_handshake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files/file_operations.h"
#include "base/iobuf.h"
#include "base/iobuf_zero_copy_stream.h"
#include "proto/zelno/rpc/rtmp.pb.h"
#include "zelno-rpc/amf_io.h"
#include "zelno-rpc/policy/dh.h"
#include "zelno-rpc/policy/rtmp_chunk.h"
#include "zelno-rpc/test/rtmp_test_peer.h"

namespace zelno {
namespace rpc {
namespace policy {
namespace {

std::string Hex(const void* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = ((const unsigned char*)data)[i];
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

TEST(RtmpHandshakeTest, HmacAndDigest) {
    char digest[32];
    const char data[] = "what do ya want for nothing?";
    ASSERT_EQ(0, openssl_HMACsha256("Jefe", 4, data, (int)strlen(data), digest));
    EXPECT_EQ("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
              Hex(digest, 32));
    ASSERT_EQ(0, openssl_HMACsha256(nullptr, 0, "abc", 3, digest));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
              Hex(digest, 32));
}

TEST(RtmpHandshakeTest, DiffieHellmanAgreesAndRefusesValuesOutsideTheGroup) {
    DHWrapper a, b;
    ASSERT_EQ(0, a.initialize(true));
    ASSERT_EQ(0, b.initialize(true));
    char pub_a[128], pub_b[128];
    int size_a = sizeof(pub_a), size_b = sizeof(pub_b);
    ASSERT_EQ(0, a.copy_public_key(pub_a, &size_a));
    ASSERT_EQ(0, b.copy_public_key(pub_b, &size_b));
    EXPECT_EQ(128, size_a);
    EXPECT_EQ(128, size_b);
    char secret_a[128], secret_b[128];
    int secret_size_a = sizeof(secret_a), secret_size_b = sizeof(secret_b);
    ASSERT_EQ(0, a.copy_shared_key(pub_b, size_b, secret_a, &secret_size_a));
    ASSERT_EQ(0, b.copy_shared_key(pub_a, size_a, secret_b, &secret_size_b));
    EXPECT_EQ(128, secret_size_a);
    EXPECT_EQ(Hex(secret_a, 128), Hex(secret_b, 128));

    const char one = 1;
    EXPECT_EQ(-1, a.copy_shared_key(&one, 1, secret_a, &secret_size_a));
    const std::string all_ones(128, '\xFF');  // above the prime
    EXPECT_EQ(-1, a.copy_shared_key(all_ones.data(), 128, secret_a, &secret_size_a));
    char small[4];
    int small_size = sizeof(small);
    EXPECT_EQ(-1, a.copy_public_key(small, &small_size));
}

// What an Adobe-style client sends in the given schema: C0 and C1.
std::string AdobeC0C1(adobe_hs::C1S1Schema schema, adobe_hs::C1* c1) {
    EXPECT_TRUE(c1->Generate(schema));
    char block[1536];
    EXPECT_TRUE(c1->Save(block));
    return std::string(1, '\x03') + std::string(block, sizeof(block));
}

TEST(RtmpHandshakeTest, ServerAnswersAdobeStyleInTheClientsSchema) {
    for (adobe_hs::C1S1Schema schema : {adobe_hs::SCHEMA0, adobe_hs::SCHEMA1}) {
        adobe_hs::C1 c1;
        const std::string c0c1 = AdobeC0C1(schema, &c1);
        adobe_hs::C1 loaded;
        ASSERT_TRUE(loaded.Load(c0c1.data() + 1));
        EXPECT_EQ(schema, loaded.schema());

        base::IOBuf reply;
        std::string s1_digest;
        ASSERT_TRUE(MakeS0S1S2(c0c1.data(), base::EndPoint(), &reply, &s1_digest));
        const std::string bytes = reply.to_string();
        ASSERT_EQ(3073u, bytes.size());
        EXPECT_EQ(3, bytes[0]);
        adobe_hs::S1 s1;
        ASSERT_TRUE(s1.Load(bytes.data() + 1, schema));
        EXPECT_EQ(adobe_hs::FMS_VERSION, s1.version);
        EXPECT_EQ(Hex(s1.digest(), 32), Hex(s1_digest.data(), s1_digest.size()));
        adobe_hs::S2 s2;
        EXPECT_TRUE(s2.Load(c1.digest(), bytes.data() + 1 + 1536));

        // S1's key field is the server's own public value: a client can agree on a secret with
        // it, which a value derived from the client's own bytes would not allow.
        DHWrapper client;
        ASSERT_EQ(0, client.initialize(true));
        char secret[128];
        int secret_size = sizeof(secret);
        EXPECT_EQ(0, client.copy_shared_key(s1.key(), 128, secret, &secret_size));

        // The client verifies S1 in its own schema and answers with a C2 the server can check.
        if (schema == adobe_hs::SCHEMA1) {
            base::IOBuf c2_bytes;
            ASSERT_TRUE(MakeC2(bytes.data(), false, base::EndPoint(), &c2_bytes));
            ASSERT_EQ(1536u, c2_bytes.size());
            adobe_hs::C2 c2;
            EXPECT_TRUE(c2.Load(s1.digest(), c2_bytes.to_string().data()));
        }
    }
}

TEST(RtmpHandshakeTest, SimpleBlocksGetTheSimpleAnswer) {
    base::IOBuf c0c1_buf;
    bool is_simple = false;
    MakeC0C1(true, &c0c1_buf, &is_simple);
    EXPECT_TRUE(is_simple);
    std::string c0c1 = c0c1_buf.to_string();
    ASSERT_EQ(1537u, c0c1.size());
    EXPECT_EQ(std::string("\x03", 1) + std::string(8, '\0'), c0c1.substr(0, 9));
    c0c1[5] = 7;  // bytes 4 to 7 of C1 are echoed as zeros

    base::IOBuf reply;
    std::string s1_digest = "stale";
    ASSERT_TRUE(MakeS0S1S2(c0c1.data(), base::EndPoint(), &reply, &s1_digest));
    EXPECT_TRUE(s1_digest.empty());
    const std::string bytes = reply.to_string();
    ASSERT_EQ(3073u, bytes.size());
    EXPECT_EQ(std::string("\x03", 1) + std::string(8, '\0'), bytes.substr(0, 9));
    std::string echo = c0c1.substr(1);
    memset(&echo[4], 0, 4);
    EXPECT_EQ(echo, bytes.substr(1537));

    // A client echoes an S1 that does not verify, and every S1 when it sent the simple form.
    for (bool only_simple : {false, true}) {
        base::IOBuf c2;
        ASSERT_TRUE(MakeC2(bytes.data(), only_simple, base::EndPoint(), &c2));
        std::string s1_echo = bytes.substr(1, 1536);
        memset(&s1_echo[4], 0, 4);
        EXPECT_EQ(s1_echo, c2.to_string());
    }

    base::IOBuf adobe;
    MakeC0C1(false, &adobe, &is_simple);
    EXPECT_FALSE(is_simple);
    adobe_hs::C1 c1;
    ASSERT_TRUE(c1.Load(adobe.to_string().data() + 1));
    EXPECT_EQ(adobe_hs::SCHEMA1, c1.schema());
    EXPECT_EQ(adobe_hs::FP_VERSION, c1.version);
}

TEST(RtmpHandshakeTest, SimplifiedStart) {
    const struct {
        std::string bytes;
        bool expected;
    } cases[] = {{"\x03ZLQV", true},
                 {"\x03ZLQVchunks", true},
                 {"\x03ZLQ", false},
                 {"\x03ZLQX", false},
                 {std::string("\x03\0\0\0\0", 5), false}};
    for (const auto& c : cases) {
        base::IOBuf buf;
        buf.append(c.bytes);
        EXPECT_EQ(c.expected, IsSimplifiedRtmpStart(buf)) << c.bytes;
    }
}

// ---- a real client ----

class ListeningSocket {
public:
    ListeningSocket() : _fd(socket(AF_INET, SOCK_STREAM, 0)), _port(0) {
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (_fd >= 0 && bind(_fd, (sockaddr*)&addr, sizeof(addr)) == 0 && listen(_fd, 1) == 0 &&
            getsockname(_fd, (sockaddr*)&addr, &len) == 0) {
            _port = ntohs(addr.sin_port);
        }
    }
    ~ListeningSocket() {
        if (_fd >= 0) {
            close(_fd);
        }
    }
    int port() const { return _port; }
    // The accepted connection, or -1 when none came within the timeout.
    int Accept(int timeout_ms) {
        pollfd p = {_fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) {
            return -1;
        }
        return accept(_fd, nullptr, nullptr);
    }

private:
    int _fd;
    int _port;
};

using rtmp_test::Child;
using rtmp_test::ReadAtLeast;

TEST(RtmpHandshakeFfmpegTest, AnswersFfmpegDigestHandshakeAndReadsItsConnect) {
    if (system("command -v ffmpeg >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    base::FilePath dir;
    ASSERT_TRUE(base::CreateNewTempDirectory("rtmp_handshake_test", &dir));
    struct Cleanup {
        base::FilePath dir;
        ~Cleanup() { base::DeleteFile(dir, true); }
    } cleanup{dir};
    const std::string flv = dir.Append("t.flv").value();
    ASSERT_EQ(0, system(("timeout 60 ffmpeg -hide_banner -loglevel error -f lavfi -i "
                         "testsrc=duration=1:size=160x120:rate=10 -c:v libx264 -f flv " +
                         flv + " </dev/null")
                            .c_str()));

    ListeningSocket listener;
    ASSERT_NE(0, listener.port());
    Child ffmpeg({"timeout", "30", "ffmpeg", "-hide_banner", "-loglevel", "quiet", "-nostdin",
                  "-re", "-i", flv, "-c", "copy", "-f", "flv",
                  "rtmp://127.0.0.1:" + std::to_string(listener.port()) + "/live/s"});
    ASSERT_TRUE(ffmpeg.started());
    const int fd = listener.Accept(20000);
    ASSERT_GE(fd, 0) << "ffmpeg did not connect";
    struct CloseFd {
        int fd;
        ~CloseFd() { close(fd); }
    } close_fd{fd};
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 20;

    base::IOBuf in;
    ASSERT_TRUE(ReadAtLeast(fd, 1537, &in, deadline));
    char c0c1[1537];
    in.cutn(c0c1, sizeof(c0c1));
    EXPECT_EQ(RTMP_DEFAULT_VERSION, c0c1[0]);
    adobe_hs::C1 c1;
    ASSERT_TRUE(c1.Load(c0c1 + 1)) << "ffmpeg's C1 digest does not verify";
    EXPECT_EQ(adobe_hs::SCHEMA1, c1.schema());

    base::IOBuf reply;
    std::string s1_digest;
    ASSERT_TRUE(MakeS0S1S2(c0c1, base::EndPoint(), &reply, &s1_digest));
    EXPECT_EQ(32u, s1_digest.size());
    ASSERT_TRUE(rtmp_test::WriteAllBytes(fd, reply.to_string()));
    ASSERT_TRUE(ReadAtLeast(fd, 1536, &in, deadline));
    in.pop_front(1536);  // C2

    // Messages until the first command; chunk size changes are applied as they come.
    RtmpChunkReader reader;
    RtmpChunk chunk;
    while (true) {
        const ParseError err = reader.ReadChunk(&in, &chunk);
        if (err == PARSE_ERROR_NOT_ENOUGH_DATA) {
            ASSERT_TRUE(ReadAtLeast(fd, in.size() + 1, &in, deadline));
            continue;
        }
        ASSERT_EQ(PARSE_OK, err);
        if (!chunk.is_message_complete) {
            continue;
        }
        if (chunk.message_header.message_type == RTMP_MESSAGE_SET_CHUNK_SIZE) {
            unsigned char size[4];
            ASSERT_EQ(4u, chunk.message_body.copy_to(size, 4));
            ASSERT_TRUE(reader.set_chunk_size(((uint32_t)size[0] << 24) | (size[1] << 16) |
                                              (size[2] << 8) | size[3]));
            continue;
        }
        if (chunk.message_header.message_type == RTMP_MESSAGE_COMMAND_AMF0) {
            break;
        }
    }
    EXPECT_EQ(0u, chunk.message_header.stream_id);
    base::IOBufAsZeroCopyInputStream zc(chunk.message_body);
    AMFInputStream stream(&zc);
    std::string name;
    ASSERT_TRUE(ReadAMFString(&name, &stream));
    EXPECT_EQ("connect", name);
    double transaction_id = 0;
    ASSERT_TRUE(ReadAMFNumber(&transaction_id, &stream));
    EXPECT_EQ(1, transaction_id);
    RtmpConnectRequest request;
    ASSERT_TRUE(ReadAMFObject(&request, &stream));
    EXPECT_EQ("live", request.app());
    EXPECT_EQ("rtmp://127.0.0.1:" + std::to_string(listener.port()) + "/live", request.tcurl());
}

}  // namespace
}  // namespace policy
}  // namespace rpc
}  // namespace zelno
