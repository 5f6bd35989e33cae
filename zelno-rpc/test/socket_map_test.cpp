// The client socket map: channels with equal keys share one connection, which closes with its
// last user (or after a grace period), and a main connection whose server restarts comes back
// under the same id through the health check.

#include "zelno-rpc/socket_map.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "zelno-rpc/authenticator.h"
#include "zelno-rpc/details/socket_vars.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/input_messenger.h"
#include "zelno-rpc/test/connection_test_support.h"
#include "zelno-rpc/test/toy_protocol.h"

namespace zelno {
namespace rpc {
namespace {

class NobodyAuthenticator : public Authenticator {
public:
    int GenerateCredential(std::string*) const override { return 0; }
    int VerifyCredential(const std::string&, const base::EndPoint&, AuthContext*) const override {
        return 0;
    }
};

base::EndPoint Loopback(int port) {
    base::EndPoint point;
    base::str2endpoint("127.0.0.1", port, &point);
    return point;
}

bool SameChecksum(const SocketMapKey& a, const SocketMapKey& b) {
    SocketMap::SocketMapKeyChecksum ca;
    SocketMap::SocketMapKeyChecksum cb;
    ComputeSocketMapKeyChecksum(a, &ca);
    ComputeSocketMapKeyChecksum(b, &cb);
    return ca.peer == cb.peer && memcmp(ca.checksum, cb.checksum, sizeof(ca.checksum)) == 0;
}

int WriteFrame(SocketId id, const std::string& payload) {
    SocketUniquePtr socket;
    if (Socket::Address(id, &socket) != 0) {
        return -1;
    }
    base::IOBuf frame = toy::Frame(payload);
    return socket->Write(&frame);
}

TEST(SocketMapKeyTest, KeysShareAConnectionExactlyWhenTheirSettingsMatch) {
    NobodyAuthenticator first_auth;
    NobodyAuthenticator second_auth;
    const SocketMapKey plain(Loopback(8000));
    ChannelSSLOptions tls;
    tls.enable = true;
    ChannelSSLOptions other_tls = tls;
    other_tls.sni_name = "other";
    ChannelSSLOptions filtered_tls = tls;
    filtered_tls.client_cert.sni_filters.push_back("whatever");
    ChannelSSLOptions off_with_ciphers;
    off_with_ciphers.ciphers = "HIGH";

    EXPECT_TRUE(SameChecksum(plain, SocketMapKey(Loopback(8000))));
    EXPECT_FALSE(SameChecksum(plain, SocketMapKey(Loopback(8001))));
    EXPECT_FALSE(SameChecksum(plain, SocketMapKey(Loopback(8000), true, ChannelSSLOptions(), nullptr)));
    EXPECT_FALSE(SameChecksum(SocketMapKey(Loopback(8000), false, ChannelSSLOptions(), &first_auth),
                              SocketMapKey(Loopback(8000), false, ChannelSSLOptions(), &second_auth)));
    EXPECT_FALSE(SameChecksum(SocketMapKey(Loopback(8000), false, tls, nullptr),
                              SocketMapKey(Loopback(8000), false, other_tls, nullptr)));
    EXPECT_FALSE(SameChecksum(plain, SocketMapKey(Loopback(8000), false, tls, nullptr)));
    // Settings that do not change the connection do not split it.
    EXPECT_TRUE(SameChecksum(SocketMapKey(Loopback(8000), false, tls, nullptr),
                             SocketMapKey(Loopback(8000), false, filtered_tls, nullptr)));
    EXPECT_TRUE(SameChecksum(plain, SocketMapKey(Loopback(8000), false, off_with_ciphers, nullptr)));
}

class SocketMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        toy::RegisterOnce();
        toy::Inbox::Get()->Take();
    }
};

TEST_F(SocketMapTest, EqualKeysShareOneConnectionUntilTheLastUserLeaves) {
    std::unique_ptr<LoopbackPeer> peer = LoopbackPeer::Start();
    ASSERT_NE(nullptr, peer);
    const SocketMapKey key(peer->endpoint());
    SocketId first = INVALID_SOCKET_ID;
    SocketId second = INVALID_SOCKET_ID;
    ASSERT_EQ(0, SocketMapInsert(key, &first));
    ASSERT_EQ(0, SocketMapInsert(key, &second));
    EXPECT_EQ(first, second);
    ASSERT_EQ(0, WriteFrame(first, "from the first channel"));
    ASSERT_EQ(0, WriteFrame(second, "from the second channel"));
    ASSERT_TRUE(WaitUntil([&] { return peer->Stat("received_bytes") > 0; }, 10000));
    ASSERT_TRUE(WaitUntil(
        [&] { return peer->Stat("received_bytes") == static_cast<int64_t>(
                         toy::Frame("from the first channel").size() +
                         toy::Frame("from the second channel").size()); },
        10000));
    EXPECT_EQ(1, peer->Stat("accepted"));

    SocketId found;
    SocketMapRemove(key);
    ASSERT_EQ(0, SocketMapFind(key, &found));
    EXPECT_EQ(first, found);
    SocketUniquePtr still_open;
    EXPECT_EQ(0, Socket::Address(first, &still_open));
    still_open.reset();
    SocketMapRemove(key);
    EXPECT_EQ(-1, SocketMapFind(key, &found));
    EXPECT_TRUE(WaitUntil([&] { return Socket::Status(first) < 0; }, 5000));
    EXPECT_TRUE(WaitUntil([&] { return peer->Stat("open") == 0; }, 5000));
}

// A map of its own, with a deferred close and main sockets that are not health-checked.
class PlainSocketCreator : public SocketCreator {
public:
    int CreateSocket(const SocketOptions& options, SocketId* id) override {
        return get_or_new_client_side_messenger()->Create(options, id);
    }
};

TEST_F(SocketMapTest, UnusedConnectionWaitsOutItsGracePeriod) {
    SocketMap socket_map;
    SocketMapOptions options;
    options.socket_creator = new PlainSocketCreator;
    options.idle_timeout_second = 10;
    options.defer_close_second = 1;
    ASSERT_EQ(0, socket_map.Init(options));
    const SocketMapKey key(Loopback(PickFreePort()));
    SocketId id;
    ASSERT_EQ(0, socket_map.Insert(key, &id));
    socket_map.Remove(key, INVALID_SOCKET_ID);
    SocketId found;
    ASSERT_EQ(0, socket_map.Find(key, &found));
    // Taken back within the grace period: the same connection.
    SocketId again;
    ASSERT_EQ(0, socket_map.Insert(key, &again));
    EXPECT_EQ(id, again);
    // A removal naming another socket changes nothing.
    socket_map.Remove(key, id + 1);
    socket_map.Remove(key, id);
    std::vector<base::EndPoint> orphans;
    socket_map.ListOrphans(0, &orphans);
    EXPECT_EQ(1u, orphans.size());
    EXPECT_TRUE(WaitUntil([&] { return socket_map.Find(key, &found) != 0; }, 5000));
    EXPECT_TRUE(WaitUntil([&] { return Socket::Status(id) < 0; }, 5000));
}

TEST_F(SocketMapTest, FailedConnectionWithoutHealthCheckIsReplacedOnNextInsert) {
    SocketMap socket_map;
    SocketMapOptions options;
    options.socket_creator = new PlainSocketCreator;
    ASSERT_EQ(0, socket_map.Init(options));
    const SocketMapKey key(Loopback(PickFreePort()));
    SocketId first;
    ASSERT_EQ(0, socket_map.Insert(key, &first));
    Socket::SetFailed(first);
    SocketId second;
    ASSERT_EQ(0, socket_map.Insert(key, &second));
    EXPECT_NE(first, second);
    socket_map.Remove(key, INVALID_SOCKET_ID);
}

TEST_F(SocketMapTest, FailedConnectionWithHealthCheckKeepsItsIdInTheMap) {
    FLAGS_health_check_interval = 1;
    const SocketMapKey key(Loopback(PickFreePort()));
    SocketId first;
    ASSERT_EQ(0, SocketMapInsert(key, &first));
    base::LogCapture logs;
    Socket::SetFailed(first);
    SocketId second;
    ASSERT_EQ(0, SocketMapInsert(key, &second));
    EXPECT_EQ(first, second);
    SocketMapRemove(key);
    SocketMapRemove(key);
}

TEST_F(SocketMapTest, RestartedServerIsRevivedUnderTheSameId) {
    FLAGS_health_check_interval = 1;
    std::unique_ptr<LoopbackPeer> peer = LoopbackPeer::Start({"--echo"});
    ASSERT_NE(nullptr, peer);
    const int port = peer->port();
    const SocketMapKey key(peer->endpoint());
    SocketId id;
    ASSERT_EQ(0, SocketMapInsert(key, &id));
    ASSERT_EQ(0, WriteFrame(id, "before"));
    ASSERT_TRUE(toy::Inbox::Get()->WaitFor(1, 10000));

    base::LogCapture logs;
    const int64_t checks_before = GetSocketVars()->nhealthcheck.get_value();
    peer->Kill();
    ASSERT_TRUE(WaitUntil([&] { return Socket::Status(id) == 1; }, 10000));
    // Down for more than one interval: at least one failed check.
    ASSERT_TRUE(WaitUntil(
        [&] { return GetSocketVars()->nhealthcheck.get_value() > checks_before; }, 10000));
    std::unique_ptr<LoopbackPeer> restarted =
        LoopbackPeer::Start({"--echo", "--port", std::to_string(port)});
    ASSERT_NE(nullptr, restarted);
    ASSERT_TRUE(WaitUntil([&] { return Socket::Status(id) == 0; }, 10000));
    SocketId found;
    ASSERT_EQ(0, SocketMapFind(key, &found));
    EXPECT_EQ(id, found);
    // Logged right after the revival, in the checker's thread.
    EXPECT_TRUE(WaitUntil([&] { return logs.contains("Revived "); }, 5000));

    toy::Inbox::Get()->Take();
    ASSERT_EQ(0, WriteFrame(id, "after"));
    ASSERT_TRUE(toy::Inbox::Get()->WaitFor(1, 10000));
    EXPECT_EQ("after", toy::Inbox::Get()->Take().at(0));
    SocketMapRemove(key);
    EXPECT_TRUE(WaitUntil([&] { return Socket::Status(id) < 0; }, 5000));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
