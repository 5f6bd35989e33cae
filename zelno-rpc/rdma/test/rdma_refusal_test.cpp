// What a channel or a server asking for RDMA gets: TLS and protocols that cannot run over RDMA are
// refused with their reasons; the rest goes on to the RDMA set-up, which ends a process that has
// no verbs library.

#include <unistd.h>

#include <string>

#include <gflags/gflags.h>

#include <gtest/gtest.h>

#include "zelno-rpc/channel.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/test/server_test_support.h"

DECLARE_string(rdma_verbs_library);

namespace zelno {
namespace rpc {
namespace {

TEST(RdmaChannelTest, UseRdmaIsCheckedAtInit) {
    struct Case {
        const char* protocol;
        bool has_tls;
        const char* message;
    } cases[] = {
        {"zelno_std", true, "Cannot use SSL and RDMA at the same time"},
        {"http", false, "Cannot use http over RDMA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ChannelOptions options;
        options.use_rdma = true;
        options.protocol = c.protocol;
        options.ssl_options.enable = c.has_tls;
        r4test::LogCapture log;
        Channel channel;
        EXPECT_EQ(channel.Init("127.0.0.1:1", &options), -1);
        EXPECT_TRUE(log.Contains(c.message));
    }
}

TEST(RdmaServerTest, UseRdmaIsCheckedAtStart) {
    struct Case {
        bool has_tls;
        const char* message;
    } cases[] = {
        {true, "SSL is not supported by RDMA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ServerOptions options;
        options.use_rdma = true;
        if (c.has_tls) options.ssl_options.default_cert.certificate = "server.pem";
        r4test::LogCapture log;
        Server server;
        EXPECT_EQ(server.Start("127.0.0.1:0", &options), -1);
        EXPECT_TRUE(log.Contains(c.message));
    }
}

TEST(RdmaChannelTest, AcceptedOptionsRunTheRdmaSetUp) {
    FLAGS_rdma_verbs_library = "/nonexistent/libibverbs.so";
    EXPECT_EXIT(
        {
            ChannelOptions options;
            options.use_rdma = true;
            Channel channel;
            channel.Init("127.0.0.1:1", &options);
            _exit(0);
        },
        ::testing::ExitedWithCode(1), "Fail to load rdma dynamic lib");
    EXPECT_EXIT(
        {
            ServerOptions options;
            options.use_rdma = true;
            Server server;
            server.Start("127.0.0.1:0", &options);
            _exit(0);
        },
        ::testing::ExitedWithCode(1), "Fail to load rdma dynamic lib");
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
