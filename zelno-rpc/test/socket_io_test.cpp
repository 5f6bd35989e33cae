// Client connections over loopback against the Python peer: connecting on the first write, the
// order of concurrent writes, the limit on unwritten bytes, refused connects, reading echoed
// frames, the end of file, and descriptors.

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/test/log_capture.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/input_messenger.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/test/connection_test_support.h"
#include "zelno-rpc/test/toy_protocol.h"

namespace zelno {
namespace rpc {
namespace {

class SocketIOTest : public ::testing::Test {
protected:
    void SetUp() override {
        toy::RegisterOnce();
        toy::Inbox::Get()->Take();
    }

    // A client connection to `peer` without health checking, connected on its first write.
    SocketUniquePtr Connect(const base::EndPoint& peer) {
        SocketId id;
        EXPECT_EQ(0, get_or_new_client_side_messenger()->Create(peer, -1, &id));
        SocketUniquePtr socket;
        EXPECT_EQ(0, Socket::Address(id, &socket));
        return socket;
    }

    static int WriteFrame(Socket* socket, const std::string& payload,
                          const Socket::WriteOptions* options = nullptr) {
        base::IOBuf frame = toy::Frame(payload);
        return socket->Write(&frame, options);
    }
};

std::string PayloadOf(int writer, int seq) {
    std::string payload = std::to_string(writer) + ":" + std::to_string(seq) + ":";
    // Mostly a few KiB, which are written in place; now and then more than one in-place write
    // takes, which leaves the rest to the background writer while others push.
    const size_t size = seq % 60 == 59 ? 1200 * 1024 : static_cast<size_t>(seq) * 7919 % 40000;
    payload.append(size, 'a' + writer);
    return payload;
}

TEST_F(SocketIOTest, MessagesOfTwoWritersArriveInPushOrder) {
    std::unique_ptr<LoopbackPeer> peer = LoopbackPeer::Start();
    ASSERT_NE(nullptr, peer);
    SocketUniquePtr socket = Connect(peer->endpoint());
    const int per_writer = 150;
    std::mutex push_mutex;
    std::vector<std::string> pushed;
    size_t total_bytes = 0;
    auto writer = [&](int w) {
        for (int i = 0; i < per_writer; ++i) {
            const std::string payload = PayloadOf(w, i);
            // The lock makes the order of the pushes known; the writes themselves still race
            // with the background writer draining the queue.
            std::lock_guard<std::mutex> guard(push_mutex);
            ASSERT_EQ(0, WriteFrame(socket.get(), payload));
            pushed.push_back(payload);
            total_bytes += toy::Frame(payload).size();
        }
    };
    std::thread first(writer, 0);
    std::thread second(writer, 1);
    first.join();
    second.join();
    ASSERT_TRUE(WaitUntil(
        [&] { return peer->Stat("received_bytes") == static_cast<int64_t>(total_bytes); }, 30000))
        << peer->Stat("received_bytes") << " of " << total_bytes;
    std::vector<std::string> received;
    ASSERT_TRUE(toy::SplitFrames(peer->Received(), &received));
    EXPECT_TRUE(received == pushed);
    EXPECT_EQ(1, peer->Stat("accepted"));
    EXPECT_EQ(0, SocketTestPeer::unwritten_bytes(socket.get()));
    socket->SetFailed();
}

TEST_F(SocketIOTest, WritesFromManyThreadsKeepEachWritersOrder) {
    std::unique_ptr<LoopbackPeer> peer = LoopbackPeer::Start();
    ASSERT_NE(nullptr, peer);
    SocketUniquePtr socket = Connect(peer->endpoint());
    const int writers = 4;
    const int per_writer = 200;
    std::vector<std::thread> threads;
    std::atomic<size_t> total_bytes(0);
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < per_writer; ++i) {
                const std::string payload = std::to_string(w) + ":" + std::to_string(i);
                total_bytes += toy::Frame(payload).size();
                ASSERT_EQ(0, WriteFrame(socket.get(), payload));
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    ASSERT_TRUE(WaitUntil(
        [&] { return peer->Stat("received_bytes") == static_cast<int64_t>(total_bytes); }, 30000));
    std::vector<std::string> received;
    ASSERT_TRUE(toy::SplitFrames(peer->Received(), &received));
    ASSERT_EQ(static_cast<size_t>(writers * per_writer), received.size());
    std::vector<int> next(writers, 0);
    for (const std::string& payload : received) {
        const int w = std::stoi(payload.substr(0, payload.find(':')));
        EXPECT_EQ(next[w], std::stoi(payload.substr(payload.find(':') + 1))) << payload;
        ++next[w];
    }
    socket->SetFailed();
}

TEST_F(SocketIOTest, BacklogOverTheLimitIsRefusedWithEOVERCROWDEDUntilItDrains) {
    std::unique_ptr<LoopbackPeer> peer = LoopbackPeer::Start({"--paused", "--no-record"});
    ASSERT_NE(nullptr, peer);
    SocketUniquePtr socket = Connect(peer->endpoint());
    // One megabyte shared by every write: the backlog costs no memory of its own.
    base::IOBuf chunk;
    chunk.append(std::string(1024 * 1024, 'x'));
    int64_t written = 0;
    bool overcrowded = false;
    for (int i = 0; i < 400 && !overcrowded; ++i) {
        base::IOBuf data = chunk;
        if (socket->Write(&data) == 0) {
            written += chunk.size();
        } else {
            ASSERT_EQ(EOVERCROWDED, errno);
            overcrowded = true;
        }
    }
    ASSERT_TRUE(overcrowded);
    EXPECT_GE(SocketTestPeer::unwritten_bytes(socket.get()), FLAGS_socket_max_unwritten_bytes);
    // A write that may ignore the limit still goes.
    Socket::WriteOptions options;
    options.ignore_eovercrowded = true;
    base::IOBuf urgent = chunk;
    ASSERT_EQ(0, socket->Write(&urgent, &options));
    written += chunk.size();

    peer->Command("{\"cmd\": \"resume\"}");
    ASSERT_TRUE(WaitUntil([&] { return !socket->is_overcrowded(); }, 30000));
    base::IOBuf after = chunk;
    ASSERT_EQ(0, socket->Write(&after));
    written += chunk.size();
    ASSERT_TRUE(WaitUntil([&] { return peer->Stat("received_bytes") == written; }, 60000))
        << peer->Stat("received_bytes") << " of " << written;
    // The writer counts its bytes out after the write returns, which the peer can outrun.
    EXPECT_TRUE(WaitUntil([&] { return SocketTestPeer::unwritten_bytes(socket.get()) == 0; }, 5000))
        << SocketTestPeer::unwritten_bytes(socket.get());
    EXPECT_FALSE(socket->Failed());
    socket->SetFailed();
}

TEST_F(SocketIOTest, RefusedConnectFailsEveryQueuedWriteWithECONNREFUSED) {
    // A bound port that does not listen refuses connections, and nobody else can take it.
    const int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(0, bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len));
    base::EndPoint refusing;
    base::str2endpoint("127.0.0.1", ntohs(addr.sin_port), &refusing);

    base::LogCapture logs;
    SocketUniquePtr socket = Connect(refusing);
    const int writers = 4;
    const int per_writer = 8;
    std::vector<std::unique_ptr<FailureWatch>> calls;
    for (int i = 0; i < writers * per_writer; ++i) {
        calls.emplace_back(new FailureWatch);
    }
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < per_writer; ++i) {
                Socket::WriteOptions options;
                options.id_wait = calls[w * per_writer + i]->id();
                EXPECT_EQ(0, WriteFrame(socket.get(), "never sent", &options));
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (std::unique_ptr<FailureWatch>& call : calls) {
        std::string text;
        EXPECT_EQ(ECONNREFUSED, call->Wait(10000, &text)) << text;
        EXPECT_NE(std::string::npos, text.find("Fail to connect")) << text;
    }
    EXPECT_TRUE(socket->Failed());
    EXPECT_EQ(0, SocketTestPeer::unwritten_bytes(socket.get()));
    close(blocker);
}

TEST_F(SocketIOTest, ConnectTimeoutsInARowCountAsAnUnreachableNetwork) {
    EXPECT_TRUE(GFLAGS_NAMESPACE::SetCommandLineOption("connect_timeout_as_unreachable", "1").empty());
    EXPECT_TRUE(
        GFLAGS_NAMESPACE::SetCommandLineOption("connect_timeout_as_unreachable", "1000").empty());
    ASSERT_EQ(3, FLAGS_connect_timeout_as_unreachable);
    // A listener whose queue is full drops further connection requests: connects hang until
    // their deadline.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, listen(listener, 0));
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
    // The queue holds one connection; later ones wait without an answer.
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
        fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        connect(fillers.back(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    base::EndPoint stuck;
    base::str2endpoint("127.0.0.1", ntohs(addr.sin_port), &stuck);
    SocketUniquePtr main_socket = Connect(stuck);
    base::LogCapture logs;
    // Every connection to the endpoint counts: here short ones beside one main socket.
    std::vector<int> errors;
    for (int i = 0; i < 4; ++i) {
        SocketUniquePtr short_socket;
        ASSERT_EQ(0, Socket::GetShortSocket(main_socket.get(), &short_socket));
        FailureWatch call;
        const timespec deadline = base::milliseconds_from_now(200);
        Socket::WriteOptions options;
        options.id_wait = call.id();
        options.abstime = &deadline;
        ASSERT_EQ(0, WriteFrame(short_socket.get(), "stuck", &options));
        errors.push_back(call.Wait(10000));
    }
    EXPECT_EQ((std::vector<int>{ETIMEDOUT, ETIMEDOUT, ENETUNREACH, ETIMEDOUT}), errors);
    main_socket->SetFailed();
    for (int fd : fillers) {
        close(fd);
    }
    close(listener);
}

TEST_F(SocketIOTest, EchoedFramesAreCutIntoResponsesInOrder) {
    std::unique_ptr<LoopbackPeer> peer = LoopbackPeer::Start({"--echo"});
    ASSERT_NE(nullptr, peer);
    SocketUniquePtr socket = Connect(peer->endpoint());
    // Three frames in one write come back in one or more reads; a large one spans many reads.
    base::IOBuf frames = toy::Frame("one");
    frames.append(toy::Frame("two"));
    frames.append(toy::Frame(std::string(3 * 1024 * 1024, 'z')));
    ASSERT_EQ(0, socket->Write(&frames));
    ASSERT_TRUE(toy::Inbox::Get()->WaitFor(3, 10000));
    // Messages cut from one read are processed concurrently: their order is not kept.
    std::vector<std::string> responses = toy::Inbox::Get()->Take();
    std::sort(responses.begin(), responses.end());
    ASSERT_EQ(3u, responses.size());
    EXPECT_EQ("one", responses[0]);
    EXPECT_EQ("two", responses[1]);
    EXPECT_EQ(std::string(3 * 1024 * 1024, 'z'), responses[2]);
    socket->SetFailed();
}

TEST_F(SocketIOTest, ClientConnectionClosedByThePeerFailsWithEEOFAfterItsResponses) {
    std::unique_ptr<LoopbackPeer> peer = LoopbackPeer::Start({"--echo"});
    ASSERT_NE(nullptr, peer);
    SocketUniquePtr socket = Connect(peer->endpoint());
    FailureWatch waiting_call;
    Socket::WriteOptions options;
    options.id_wait = waiting_call.id();
    ASSERT_EQ(0, WriteFrame(socket.get(), "last words", &options));
    ASSERT_TRUE(toy::Inbox::Get()->WaitFor(1, 10000));
    peer->Command("{\"cmd\": \"close\"}");
    std::string text;
    EXPECT_EQ(EEOF, waiting_call.Wait(10000, &text));
    EXPECT_NE(std::string::npos, text.find("Got EOF of")) << text;
    EXPECT_EQ("last words", toy::Inbox::Get()->Take().at(0));
}

TEST_F(SocketIOTest, ConnectionsLeaveNoDescriptorsBehind) {
    // Warm up what lives for the whole process: dispatchers, the timer thread, fd waits.
    {
        std::unique_ptr<LoopbackPeer> warmup = LoopbackPeer::Start({"--echo"});
        ASSERT_NE(nullptr, warmup);
        SocketUniquePtr socket = Connect(warmup->endpoint());
        ASSERT_EQ(0, WriteFrame(socket.get(), "warm-up"));
        ASSERT_TRUE(toy::Inbox::Get()->WaitFor(1, 10000));
        socket->SetFailed();
    }
    toy::Inbox::Get()->Take();
    const int before = CountOpenDescriptors();
    {
        std::unique_ptr<LoopbackPeer> peer = LoopbackPeer::Start({"--echo"});
        ASSERT_NE(nullptr, peer);
        std::vector<SocketUniquePtr> sockets;
        for (int i = 0; i < 20; ++i) {
            sockets.push_back(Connect(peer->endpoint()));
            ASSERT_EQ(0, WriteFrame(sockets.back().get(), "hello"));
        }
        ASSERT_TRUE(toy::Inbox::Get()->WaitFor(20, 10000));
        // Half are closed by this side, half by the peer going away.
        for (int i = 0; i < 10; ++i) {
            sockets[i]->SetFailed();
        }
        peer->Kill();
        for (int i = 10; i < 20; ++i) {
            ASSERT_TRUE(WaitUntil([&] { return sockets[i]->Failed(); }, 10000));
        }
        // A connect that cannot even start a connection.
        base::EndPoint refused;
        base::str2endpoint("127.0.0.1", PickFreePort(), &refused);
        SocketUniquePtr refused_socket = Connect(refused);
        base::LogCapture logs;
        WriteFrame(refused_socket.get(), "nobody");
        ASSERT_TRUE(WaitUntil([&] { return refused_socket->Failed(); }, 10000));
    }
    EXPECT_TRUE(WaitUntil([&] { return CountOpenDescriptors() == before; }, 10000))
        << CountOpenDescriptors() << " descriptors open, " << before << " before";
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
