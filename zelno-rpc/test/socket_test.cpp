// The life of a socket: versioned ids, references, failure, recycling and the descriptor it owns.

#include "zelno-rpc/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "zelno-rpc/details/socket_vars.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/test/connection_test_support.h"

namespace zelno {
namespace rpc {
namespace {

// A socket without a descriptor: it would connect on its first write.
SocketId CreateUnconnected() {
    SocketOptions options;
    base::str2endpoint("127.0.0.1", 1, &options.remote_side);
    SocketId id = INVALID_SOCKET_ID;
    EXPECT_EQ(0, Socket::Create(options, &id));
    return id;
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(SocketTest, FailedSocketIsReachableOnlyAsFailedUntilRecycled) {
    const SocketId id = CreateUnconnected();
    SocketUniquePtr holder;
    ASSERT_EQ(0, Socket::Address(id, &holder));
    int32_t nref = 0;
    ASSERT_EQ(0, Socket::Status(id, &nref));
    EXPECT_EQ(2, nref);  // the additional reference and the holder's

    ASSERT_EQ(0, holder->SetFailed(ECONNRESET, "reset by %s", "test"));
    SocketUniquePtr other;
    EXPECT_EQ(-1, Socket::Address(id, &other));
    EXPECT_EQ(nullptr, other);
    ASSERT_EQ(1, Socket::Status(id, &nref));
    EXPECT_EQ(1, nref);  // SetFailed released the additional reference; Address left none
    EXPECT_EQ(1, Socket::AddressFailedAsWell(id, &other));
    other.reset();

    holder.reset();  // the last reference: recycled
    EXPECT_EQ(-1, Socket::Status(id));
    EXPECT_EQ(-1, Socket::Address(id, &other));
    EXPECT_EQ(-1, Socket::AddressFailedAsWell(id, &other));
}

TEST(SocketTest, OnlyOneConcurrentSetFailedWinsAndCallsSeeItsCode) {
    const SocketId id = CreateUnconnected();
    SocketUniquePtr holder;
    ASSERT_EQ(0, Socket::Address(id, &holder));
    FailureWatch waiting_call;
    holder->NotifyOnFailed(waiting_call.id());

    std::atomic<int> winners(0);
    std::atomic<int> winner_code(0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            if (holder->SetFailed(1000 + i, "failure %d", i) == 0) {
                ++winners;
                winner_code = 1000 + i;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(1, winners.load());
    std::string text;
    EXPECT_EQ(winner_code.load(), waiting_call.Wait(5000, &text));
    EXPECT_EQ("failure " + std::to_string(winner_code.load() - 1000), text);
    EXPECT_EQ(-1, holder->SetFailed());
}

TEST(SocketTest, FailingWithCodeZeroIsReportedAsBrokenSocket) {
    const SocketId id = CreateUnconnected();
    SocketUniquePtr holder;
    ASSERT_EQ(0, Socket::Address(id, &holder));
    {
        base::LogCapture logs;
        ASSERT_EQ(0, holder->SetFailed(0, "zero"));
        EXPECT_TRUE(logs.contains("error_code is 0"));
    }
    base::IOBuf data;
    data.append("x");
    errno = 0;
    EXPECT_EQ(-1, holder->Write(&data));
    EXPECT_EQ(EFAILEDSOCKET, errno);
}

TEST(SocketTest, NotifyOnFailedReportsAtOnceOnAFailedSocket) {
    const SocketId id = CreateUnconnected();
    SocketUniquePtr holder;
    ASSERT_EQ(0, Socket::Address(id, &holder));
    ASSERT_EQ(0, holder->SetFailed());
    FailureWatch call;
    holder->NotifyOnFailed(call.id());
    EXPECT_EQ(EFAILEDSOCKET, call.Wait(0));
}

TEST(SocketTest, AdditionalReferenceIsReleasedOnce) {
    const SocketId id = CreateUnconnected();
    SocketUniquePtr holder;
    ASSERT_EQ(0, Socket::Address(id, &holder));
    EXPECT_EQ(0, holder->ReleaseAdditionalReference());
    EXPECT_EQ(-1, holder->ReleaseAdditionalReference());
    int32_t nref = 0;
    ASSERT_EQ(0, Socket::Status(id, &nref));
    EXPECT_EQ(1, nref);
    // Not failed: still addressable while held, recycled when the holder lets go.
    SocketUniquePtr other;
    EXPECT_EQ(0, Socket::Address(id, &other));
    other.reset();
    holder.reset();
    EXPECT_EQ(-1, Socket::Status(id));
}

TEST(SocketTest, RecycledSlotComesBackWithANewerVersion) {
    const SocketId first = CreateUnconnected();
    Socket::SetFailed(first);
    ASSERT_EQ(-1, Socket::Status(first));
    const SocketId second = CreateUnconnected();
    EXPECT_EQ(SlotOfSocketId(first), SlotOfSocketId(second));
    EXPECT_EQ(VersionOfSocketId(first) + 2, VersionOfSocketId(second));
    SocketUniquePtr stale;
    EXPECT_EQ(-1, Socket::Address(first, &stale));
    Socket::SetFailed(second);
}

// A stale Address may be the last to let go of a failed socket: it must recycle it, and exactly
// once (the socket count would drift otherwise).
TEST(SocketTest, StaleAddressesRecycleEachSocketOnce) {
    const int64_t sockets_before = GetSocketVars()->nsocket.get_value();
    const int rounds = getenv("TOVRA_STRESS") != nullptr ? 20000 : 500;
    std::atomic<SocketId> current(INVALID_SOCKET_ID);
    std::atomic<bool> stop(false);
    std::thread prober([&] {
        SocketUniquePtr probe;
        while (!stop.load()) {
            Socket::AddressFailedAsWell(current.load(), &probe);
            probe.reset();
            Socket::Address(current.load(), &probe);
            probe.reset();
        }
    });
    for (int i = 0; i < rounds; ++i) {
        const SocketId id = CreateUnconnected();
        current = id;
        SocketUniquePtr holder;
        ASSERT_EQ(0, Socket::Address(id, &holder));
        holder->SetFailed();
        holder.reset();
    }
    stop = true;
    prober.join();
    EXPECT_TRUE(WaitUntil([&] { return GetSocketVars()->nsocket.get_value() == sockets_before; },
                          5000))
        << GetSocketVars()->nsocket.get_value() << " vs " << sockets_before;
}

TEST(SocketTest, SocketOwnsItsDescriptorAndClosesItWhenRecycled) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    SocketOptions options;
    options.fd = fds[0];
    SocketId id;
    ASSERT_EQ(0, Socket::Create(options, &id));
    {
        SocketUniquePtr socket;
        ASSERT_EQ(0, Socket::Address(id, &socket));
        EXPECT_EQ(fds[0], socket->fd());
        EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
        socket->SetFailed();
        EXPECT_TRUE(IsOpen(fds[0]));  // held: not recycled yet
    }
    // The failure's own work may hold the last reference for a moment after ours goes.
    EXPECT_TRUE(WaitUntil([&] { return !IsOpen(fds[0]); }, 5000));
    close(fds[1]);
}

TEST(SocketTest, FailedCreationClosesTheGivenDescriptor) {
    // A regular file cannot be watched by epoll: registering its input handler fails.
    FILE* file = tmpfile();
    ASSERT_TRUE(file != nullptr);
    const int fd = dup(fileno(file));
    fclose(file);
    ASSERT_GE(fd, 0);
    SocketOptions options;
    options.fd = fd;
    options.on_edge_triggered_events = [](Socket*) {};
    SocketId id;
    {
        base::LogCapture logs;
        EXPECT_EQ(-1, Socket::Create(options, &id));
    }
    EXPECT_FALSE(IsOpen(fd));
}

TEST(SocketTest, WritesAreCheckedBeforeTheyAreQueued) {
    const SocketId id = CreateUnconnected();
    SocketUniquePtr socket;
    ASSERT_EQ(0, Socket::Address(id, &socket));

    base::IOBuf empty;
    errno = 0;
    EXPECT_EQ(-1, socket->Write(&empty));
    EXPECT_EQ(EINVAL, errno);
    FailureWatch call;
    Socket::WriteOptions options;
    options.id_wait = call.id();
    EXPECT_EQ(0, socket->Write(&empty, &options));  // reported on the id instead
    EXPECT_EQ(EINVAL, call.Wait(1000));

    base::IOBuf data;
    data.append("x");
    Socket::WriteOptions too_many;
    too_many.pipelined_count = Socket::MAX_PIPELINED_COUNT + 1;
    base::LogCapture logs;
    errno = 0;
    EXPECT_EQ(-1, socket->Write(&data, &too_many));
    EXPECT_EQ(EOVERFLOW, errno);
    EXPECT_TRUE(logs.contains("pipelined_count=32769 is too large"));
    EXPECT_FALSE(data.empty());  // a refused write leaves the caller's bytes
    socket->SetFailed();
}

TEST(SocketTest, StreamsCannotJoinAFailedSocket) {
    const SocketId id = CreateUnconnected();
    SocketUniquePtr socket;
    ASSERT_EQ(0, Socket::Address(id, &socket));
    {
        base::LogCapture logs;
        EXPECT_EQ(-1, socket->RemoveStream(7));
        EXPECT_TRUE(logs.contains("AddStream was not called"));
    }
    EXPECT_EQ(0, socket->AddStream(7));
    EXPECT_EQ(0, socket->RemoveStream(7));
    socket->SetFailed();
    EXPECT_EQ(-1, socket->AddStream(8));
}

TEST(SocketTest, DescriptionNamesDescriptorIdAndPeer) {
    const SocketId id = CreateUnconnected();
    SocketUniquePtr socket;
    ASSERT_EQ(0, Socket::Address(id, &socket));
    EXPECT_EQ("SocketId=" + std::to_string(id) + "@127.0.0.1:1", socket->description());
    std::ostringstream debug;
    Socket::DebugSocket(debug, id);
    EXPECT_NE(std::string::npos, debug.str().find("this_id=" + std::to_string(id)));
    EXPECT_NE(std::string::npos, debug.str().find("agent_socket_id=(none)"));
    socket->SetFailed();
    std::ostringstream broken;
    Socket::DebugSocket(broken, id);
    EXPECT_EQ(0u, broken.str().find("# This is a broken Socket\n"));
    socket.reset();
    std::ostringstream recycled;
    Socket::DebugSocket(recycled, id);
    EXPECT_EQ("SocketId=" + std::to_string(id) + " is invalid or recycled", recycled.str());
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
