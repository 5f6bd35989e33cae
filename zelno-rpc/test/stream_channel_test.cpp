// StreamChannel against a python3-grpcio server's bidirectional handler: a thousand messages
// both ways, 40 KiB requests among them and more than 256 MiB of responses in total, which
// passes the channel's advertised windows only when it gives credit back as it reads; the end of
// the stream; and the refusals of a second stream and of a channel without a server.

#include <string>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "proto/zelno/rpc/testing/stream_echo.pb.h"
#include "testing/cpp/fake_process.h"
#include "zelno-rpc/details/stream_channel.h"
#include "zelno-rpc/errno.h"

namespace zelno {
namespace rpc {
namespace {

typedef void (testing::StreamEchoService_Stub::*EchoMethod)(google::protobuf::RpcController*,
                                                             const testing::EchoRequest*,
                                                             testing::EchoResponse*,
                                                             google::protobuf::Closure*);
typedef GrpcReaderWriter<EchoMethod, testing::StreamEchoService_Stub, testing::EchoRequest,
                         testing::EchoResponse>
    EchoStream;

bool HasGrpcio() {
    return system((std::string(TOVRA_PYTHON3) + " -c 'import grpc' >/dev/null 2>&1").c_str()) ==
           0;
}

// Whether `s` is the pattern the server makes for "bytes:N".
bool IsPattern(const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const char expected = i % 997 == 0 ? static_cast<char>('a' + (i / 997) % 26) : 'x';
        if (s[i] != expected) {
            return false;
        }
    }
    return true;
}

class StreamChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HasGrpcio()) {
            GTEST_SKIP() << "python3-grpcio is not installed";
        }
        tovra::testing::FakeProcess::Options options;
        options.args = {"server"};
        std::string error;
        server = tovra::testing::FakeProcess::Start(ZELNO_RPC_GRPC_PEER_SCRIPT, options, &error);
        ASSERT_NE(nullptr, server) << error;
    }

    std::unique_ptr<tovra::testing::FakeProcess> server;
};

TEST_F(StreamChannelTest, ExchangesAThousandMessagesBeyondTheWindows) {
    StreamChannel channel;
    ASSERT_EQ(0, channel.Init(("127.0.0.1:" + std::to_string(server->port())).c_str()));
    testing::StreamEchoService_Stub stub(&channel);
    // The writer and the reader run at once, so each has its own controller: a call's flags
    // live in its controller.
    StreamController cntl;
    EchoStream stream(&testing::StreamEchoService_Stub::Echo, &stub, &cntl);
    StreamController write_cntl;
    EchoStream write_stream(&testing::StreamEchoService_Stub::Echo, &stub, &write_cntl);

    const int kMessages = 1000;
    const size_t kLargeResponse = 360 << 10;
    size_t received_bytes = 0;
    // The writer runs ahead of the reader, so both directions are in flight at once, by a
    // bounded number of messages as the discovery client's requests and responses are.
    const int kLead = 16;
    std::atomic<int> read_count{0};
    std::thread writer([&] {
        for (int i = 0; i < kMessages; ++i) {
            const int64_t deadline = base::gettimeofday_ms() + 30000;
            while (i - read_count.load() >= kLead && base::gettimeofday_ms() < deadline) {
                usleep(200);
            }
            testing::EchoRequest req;
            if (i % 4 == 0) {
                req.set_message(std::string(40 << 10, static_cast<char>('A' + i % 26)));
            } else {
                req.set_message("bytes:" + std::to_string(kLargeResponse + i));
            }
            if (!write_stream.Write(req)) {
                ADD_FAILURE() << "write " << i;
                return;
            }
        }
    });
    for (int i = 0; i < kMessages; ++i) {
        testing::EchoResponse res;
        if (!stream.Read(&res, 30000)) {
            ADD_FAILURE() << "read " << i;
            break;
        }
        if (cntl.is_stream_read_timeout()) {
            ADD_FAILURE() << "read " << i << " timed out";
            break;
        }
        if (i % 4 == 0) {
            EXPECT_EQ(std::string(40 << 10, static_cast<char>('A' + i % 26)), res.message()) << i;
        } else {
            EXPECT_EQ(kLargeResponse + i, res.message().size()) << i;
            EXPECT_TRUE(IsPattern(res.message())) << i;
        }
        received_bytes += res.message().size();
        read_count.fetch_add(1);
    }
    writer.join();
    EXPECT_GT(received_bytes, size_t(256) << 20);
    EXPECT_EQ(1, write_cntl.stream_id());

    // Half-closing ends the server's side too: its trailers end the stream for the reader.
    EXPECT_TRUE(write_stream.WritesDone());
    testing::EchoResponse res;
    EXPECT_FALSE(stream.Read(&res, 10000));
    EXPECT_TRUE(cntl.is_remote_end_stream());

    // One channel carries one stream.
    StreamController other;
    testing::EchoRequest req;
    req.set_message("second stream");
    stub.Echo(&other, &req, nullptr, nullptr);
    EXPECT_TRUE(other.Failed());
    EXPECT_EQ("Invalid grpc Stream id < 0", other.ErrorText().substr(other.ErrorText().find('I')));
}

TEST_F(StreamChannelTest, ReadTimesOutAndServerExitEndsTheStream) {
    StreamChannel channel;
    ASSERT_EQ(0, channel.Init(("127.0.0.1:" + std::to_string(server->port())).c_str()));
    testing::StreamEchoService_Stub stub(&channel);
    StreamController cntl;
    EchoStream stream(&testing::StreamEchoService_Stub::Echo, &stub, &cntl);
    testing::EchoRequest req;
    req.set_message("ping");
    ASSERT_TRUE(stream.Write(req));
    testing::EchoResponse res;
    ASSERT_TRUE(stream.Read(&res, 10000));
    EXPECT_EQ("ping", res.message());

    // Nothing more comes: a timed read reports the timeout, not the end.
    EXPECT_TRUE(stream.Read(&res, 200));
    EXPECT_TRUE(cntl.is_stream_read_timeout());

    // The server goes away: a reader waiting without limit wakes up to the end of the stream.
    std::thread stopper([&] {
        usleep(200 * 1000);
        server->Stop();
    });
    EXPECT_FALSE(stream.Read(&res));
    EXPECT_TRUE(cntl.is_remote_end_stream());
    stopper.join();
    // Writes fail once the connection is gone.
    EXPECT_FALSE(stream.Write(req));
}

TEST(StreamChannelInitTest, RefusesAddressesThatDoNotParse) {
    StreamChannel channel;
    EXPECT_EQ(-1, channel.Init("not an address"));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
