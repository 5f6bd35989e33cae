// RDMA connections end to end against the emulated verbs library: native-protocol echo over queue
// pairs connected in memory, fall-back to TCP, queue-pair errors; and the endpoint's data path
// (send sizes, solicitation, credits, receive copies) driven directly on two connected endpoints.
//
// The RDMA set-up runs once for this whole process (it cannot be undone), before any test.

#include "zelno-rpc/rdma/rdma_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/iobuf.h"
#include "proto/zelno/rpc/testing/echo.pb.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/event_dispatcher.h"
#include "zelno-rpc/rdma/block_pool.h"
#include "zelno-rpc/rdma/rdma_helper.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/socket_map.h"
#include "zelno-rpc/test/server_test_support.h"

DECLARE_string(rdma_verbs_library);
DECLARE_int32(rdma_memory_pool_initial_size_mb);
DECLARE_int32(rdma_memory_pool_increase_size_mb);
DECLARE_int32(rdma_zerocopy_min_size);

namespace zelno {
namespace rpc {
namespace rdma {

// Reaches the endpoint's insides for the data-path tests.
class RdmaEndpointTestPeer {
public:
    static RdmaEndpoint* EndpointOf(Socket* s) { return s->_rdma_ep; }
    static uint32_t QpNumOf(RdmaEndpoint* ep) {
        return ep->_resource != nullptr ? ep->_resource->qp->qp_num : 0;
    }
    // Attaches a queue pair, takes its completion channel away from the event loop (the test
    // polls by hand) and applies the peer's sizes as a valid hello would.
    static bool Attach(RdmaEndpoint* ep, uint16_t peer_block_size, uint16_t peer_queue_size) {
        if (ep->AllocateResources() != 0) return false;
        const int fd = ep->_resource->comp_channel->fd;
        GetGlobalEventDispatcher(fd).RemoveConsumer(fd);
        HelloMessage peer;
        peer.block_size = peer_block_size;
        peer.sq_size = peer_queue_size;
        peer.rq_size = peer_queue_size;
        ep->ApplyPeerHello(peer);
        return true;
    }
    static bool Connect(RdmaEndpoint* a, RdmaEndpoint* b) {
        return a->BringUpQp(GetRdmaLid(), GetRdmaGid(), QpNumOf(b)) == 0 &&
               b->BringUpQp(GetRdmaLid(), GetRdmaGid(), QpNumOf(a)) == 0;
    }
    static ssize_t Send(RdmaEndpoint* ep, base::IOBuf** from, size_t n) {
        return ep->CutFromIOBufList(from, n);
    }
    // Handles every completion waiting on the endpoint's queue; the payload bytes, or -1 when a
    // completion failed or could not be handled.
    static ssize_t Drain(RdmaEndpoint* ep) {
        ssize_t total = 0;
        ibv_wc wc[16];
        int n;
        while ((n = ibv_poll_cq(ep->_resource->cq, 16, wc)) > 0) {
            for (int i = 0; i < n; ++i) {
                if (wc[i].status != IBV_WC_SUCCESS) return -1;
                const ssize_t nr = ep->HandleCompletion(wc[i]);
                if (nr < 0) return -1;
                total += nr;
            }
        }
        return total;
    }
    static ssize_t HandleRecv(RdmaEndpoint* ep, uint32_t byte_len, uint32_t acks) {
        ibv_wc wc;
        memset(&wc, 0, sizeof(wc));
        wc.opcode = IBV_WC_RECV;
        wc.byte_len = byte_len;
        wc.imm_data = htonl(acks);
        return ep->HandleCompletion(wc);
    }
    static int SendImm(RdmaEndpoint* ep, uint32_t imm) { return ep->SendImm(imm); }
    static uint16_t Window(RdmaEndpoint* ep) { return ep->_window_size.load(); }
    static uint16_t LocalCapacity(RdmaEndpoint* ep) { return ep->_local_window_capacity; }
    static uint16_t OwedAcks(RdmaEndpoint* ep) { return ep->_new_rq_wrs.load(); }
    static uint16_t ReceiveSlot(RdmaEndpoint* ep) { return ep->_rq_received; }
    static void* ReceivePayload(RdmaEndpoint* ep, uint16_t slot) { return ep->_rbuf_data[slot]; }
    static base::IOBuf& ReadBuffer(Socket* s) { return s->_read_buf; }
    static void SetState(RdmaEndpoint* ep, RdmaEndpoint::State state) { ep->set_state(state); }
};

namespace {

using zelno::rpc::testing::EchoRequest;
using zelno::rpc::testing::EchoResponse;

template <typename T>
T ControlOf(const char* name) {
    void* handle = dlopen(TOVRA_FAKE_VERBS_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
    return handle != nullptr ? reinterpret_cast<T>(dlsym(handle, name)) : nullptr;
}

void SetFault(const char* name, bool on) {
    ControlOf<void (*)(const char*, int)>("tovra_fake_verbs_set_fail")(name, on ? 1 : 0);
}

// Runs fn on a thread that has no IOBuf blocks cached from before the RDMA set-up (those are heap
// blocks, which RDMA cannot send).
void RunOnFreshThread(const std::function<void()>& fn) {
    std::thread t(fn);
    t.join();
}

bool WaitUntil(const std::function<bool()>& condition, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

class EchoService : public zelno::rpc::testing::EchoService {
public:
    void Echo(google::protobuf::RpcController* controller, const EchoRequest* request,
              EchoResponse* response, google::protobuf::Closure* done) override {
        Controller* cntl = static_cast<Controller*>(controller);
        if (request->sleep_ms() > 0) usleep(request->sleep_ms() * 1000);
        response->set_message(request->message());
        cntl->response_attachment().append(cntl->request_attachment());
        done->Run();
    }
};

// One echo server on loopback, with or without RDMA.
class EchoServer {
public:
    bool Start(bool use_rdma) {
        if (_server.AddService(&_service, SERVER_DOESNT_OWN_SERVICE) != 0) return false;
        ServerOptions options;
        options.has_builtin_services = false;
        options.use_rdma = use_rdma;
        if (_server.Start("127.0.0.1:0", &options) != 0) return false;
        return true;
    }
    ~EchoServer() {
        _server.Stop(0);
        _server.Join();
    }
    std::string address() const {
        return "127.0.0.1:" + std::to_string(_server.listen_address().port);
    }
    base::EndPoint endpoint() const { return _server.listen_address(); }

private:
    EchoService _service;
    Server _server;
};

class RdmaEndpointTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        FLAGS_rdma_verbs_library = TOVRA_FAKE_VERBS_LIBRARY;
        FLAGS_rdma_memory_pool_initial_size_mb = 64;
        FLAGS_rdma_memory_pool_increase_size_mb = 64;
        FLAGS_rdma_prepared_qp_cnt = 4;
        GlobalRdmaInitializeOrDie();
    }

    // A channel to `server`; false when Init fails.
    static bool InitChannel(Channel* channel, const EchoServer& server, bool use_rdma,
                            int timeout_ms = 5000) {
        ChannelOptions options;
        options.use_rdma = use_rdma;
        options.timeout_ms = timeout_ms;
        options.max_retry = 0;
        return channel->Init(server.address().c_str(), &options) == 0;
    }

    // One echo of `message` and `attachment`; the controller tells how it went.
    static void Echo(Channel* channel, const std::string& message, const base::IOBuf& attachment,
                     Controller* cntl, EchoResponse* response, int sleep_ms = 0) {
        RunOnFreshThread([&] {
            EchoRequest request;
            request.set_message(message);
            if (sleep_ms > 0) request.set_sleep_ms(sleep_ms);
            cntl->request_attachment().append(attachment);
            zelno::rpc::testing::EchoService_Stub stub(channel);
            stub.Echo(cntl, &request, response, nullptr);
        });
    }

    // The client's main socket to `server` over RDMA.
    static SocketUniquePtr ClientSocket(const EchoServer& server, bool use_rdma) {
        SocketId id = INVALID_SOCKET_ID;
        SocketUniquePtr s;
        if (SocketMapFind(SocketMapKey(server.endpoint(), use_rdma, ChannelSSLOptions(), nullptr),
                          &id) == 0) {
            Socket::Address(id, &s);
        }
        return s;
    }

    static uint64_t SentBytes() {
        return ControlOf<uint64_t (*)()>("tovra_fake_verbs_sent_bytes")();
    }
};

// A 4 MiB attachment of a pattern that shows misplaced or lost bytes.
base::IOBuf PatternedAttachment(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 8191) & 0xFF);
    base::IOBuf buf;
    buf.append(bytes);
    return buf;
}

TEST_F(RdmaEndpointTest, EchoOverRdmaIsByteIdentical) {
    EchoServer server;
    ASSERT_TRUE(server.Start(true));
    Channel channel;
    ASSERT_TRUE(InitChannel(&channel, server, true));
    const uint64_t sent_before = SentBytes();
    base::IOBuf attachment;
    RunOnFreshThread([&] { attachment = PatternedAttachment(4 << 20); });
    for (int round = 0; round < 3; ++round) {
        Controller cntl;
        EchoResponse response;
        Echo(&channel, "payload-" + std::to_string(round), attachment, &cntl, &response);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_EQ(response.message(), "payload-" + std::to_string(round));
        EXPECT_TRUE(cntl.response_attachment().equals(attachment.to_string()));
    }
    SocketUniquePtr s = ClientSocket(server, true);
    ASSERT_TRUE(s != nullptr);
    EXPECT_EQ(s->rdma_state(), RDMA_ON);
    EXPECT_EQ(RdmaEndpointTestPeer::EndpointOf(s.get())->state(), RdmaEndpoint::ESTABLISHED);
    // Both directions of every round went through the queue pairs.
    EXPECT_GE(SentBytes() - sent_before, 6u * (4u << 20));
    std::ostringstream debug;
    Socket::DebugSocket(debug, s->id());
    EXPECT_NE(debug.str().find("rdma_state=ON"), std::string::npos) << debug.str();
}

TEST_F(RdmaEndpointTest, PeersThatCannotUseRdmaKeepWorkingOverTcp) {
    struct Case {
        const char* name;
        bool client_uses_rdma;
        const char* fault;
        int sq_size;
    } cases[] = {
        {"client without RDMA", false, "", 128},
        // Larger than the prepared pairs: the client creates one, which fails.
        {"client cannot get a queue pair", true, "create_qp", 256},
        // The server's bring-up fails: it refuses with versions 0.
        {"server cannot post receives", true, "post_recv", 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EchoServer server;
        ASSERT_TRUE(server.Start(true));
        const int saved_sq_size = FLAGS_rdma_sq_size;
        FLAGS_rdma_sq_size = c.sq_size;
        if (*c.fault != '\0') SetFault(c.fault, true);
        Channel channel;
        ASSERT_TRUE(InitChannel(&channel, server, c.client_uses_rdma));
        Controller cntl;
        EchoResponse response;
        base::IOBuf attachment;
        attachment.append(std::string(100000, 'x'));
        Echo(&channel, "over tcp", attachment, &cntl, &response);
        if (*c.fault != '\0') SetFault(c.fault, false);
        FLAGS_rdma_sq_size = saved_sq_size;
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_EQ(response.message(), "over tcp");
        EXPECT_EQ(cntl.response_attachment().size(), 100000u);
        SocketUniquePtr s = ClientSocket(server, c.client_uses_rdma);
        ASSERT_TRUE(s != nullptr);
        EXPECT_EQ(s->rdma_state(), RDMA_OFF);
    }
}

TEST_F(RdmaEndpointTest, QueuePairErrorFailsCallsInFlightAndTheSocket) {
    EchoServer server;
    ASSERT_TRUE(server.Start(true));
    Channel channel;
    ASSERT_TRUE(InitChannel(&channel, server, true));
    {
        Controller cntl;
        EchoResponse response;
        Echo(&channel, "warm up", base::IOBuf(), &cntl, &response);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    }
    SocketUniquePtr s = ClientSocket(server, true);
    ASSERT_TRUE(s != nullptr);
    ASSERT_EQ(s->rdma_state(), RDMA_ON);
    const uint32_t qp_num = RdmaEndpointTestPeer::QpNumOf(RdmaEndpointTestPeer::EndpointOf(s.get()));
    Controller cntl;
    EchoResponse response;
    std::thread breaker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ControlOf<int (*)(uint32_t)>("tovra_fake_verbs_fail_qp")(qp_num);
    });
    Echo(&channel, "in flight", base::IOBuf(), &cntl, &response, 1000);
    breaker.join();
    EXPECT_TRUE(cntl.Failed());
    EXPECT_EQ(cntl.ErrorCode(), ERDMA) << cntl.ErrorText();
    EXPECT_TRUE(WaitUntil([&] { return s->Failed(); }, 5000));
    s.reset();
    // The health check revives the connection, which shakes hands again on a fresh queue pair.
    EXPECT_TRUE(WaitUntil(
        [&] {
            Controller again;
            EchoResponse answer;
            Echo(&channel, "revived", base::IOBuf(), &again, &answer);
            return !again.Failed();
        },
        15000));
    SocketUniquePtr revived = ClientSocket(server, true);
    ASSERT_TRUE(revived != nullptr);
    EXPECT_EQ(revived->rdma_state(), RDMA_ON);
}

// A raw TCP connection to `server`, blocking, with a receive timeout so that no read can hang.
int ConnectRaw(const EchoServer& server) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    timeval timeout = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.endpoint().port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads exactly n bytes; false at end of file, error or timeout.
bool ReadExactly(int fd, void* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t nr = read(fd, static_cast<char*>(data) + done, n - done);
        if (nr <= 0) return false;
        done += static_cast<size_t>(nr);
    }
    return true;
}

// Whether the peer closed the connection (within the receive timeout).
bool ClosedByPeer(int fd) {
    char c;
    return read(fd, &c, 1) == 0;
}

TEST_F(RdmaEndpointTest, ServerAnswersClientHellos) {
    EchoServer server;
    ASSERT_TRUE(server.Start(true));
    HelloMessage valid;
    valid.hello_ver = 1;
    valid.impl_ver = 1;
    valid.block_size = 8160;
    valid.sq_size = 128;
    valid.rq_size = 128;
    valid.qp_num = 0x7fffff;  // no such queue pair: the test never acknowledges RDMA
    struct Case {
        const char* name;
        uint16_t block_size;
        uint16_t msg_len;  // 0: the hello's own
        bool is_refused;   // a hello of versions 0 comes back
        bool is_closed;    // the server ends the connection instead
    } cases[] = {
        {"valid hello", 8160, 0, false, false},
        {"receive buffer below 1024 bytes", 512, 0, true, false},
        {"length beyond the largest hello", 8160, 5000, false, true},
        {"length below the smallest hello", 8160, 20, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ConnectRaw(server);
        ASSERT_GE(fd, 0);
        HelloMessage hello = valid;
        hello.block_size = c.block_size;
        char data[HELLO_MSG_LEN_MAX];
        hello.Serialize(data);
        if (c.msg_len != 0) {
            const uint16_t wire_len = htons(c.msg_len);
            memcpy(data + 4, &wire_len, 2);
        }
        ASSERT_EQ(static_cast<ssize_t>(HELLO_MSG_LEN_MIN), write(fd, data, HELLO_MSG_LEN_MIN));
        if (c.is_closed) {
            EXPECT_TRUE(ClosedByPeer(fd));
            close(fd);
            continue;
        }
        char answer[HELLO_MSG_LEN_MIN];
        ASSERT_TRUE(ReadExactly(fd, answer, sizeof(answer)));
        EXPECT_EQ(0, memcmp(answer, MAGIC_STR, MAGIC_STR_LEN));
        HelloMessage reply;
        reply.Deserialize(answer + MAGIC_STR_LEN);
        EXPECT_EQ(reply.hello_ver, c.is_refused ? 0 : 1);
        if (c.is_refused) {
            // Asking for RDMA after a refusal contradicts the server: the connection ends.
            char ack[ACK_MSG_LEN];
            SerializeAck(true, ack);
            ASSERT_EQ(static_cast<ssize_t>(ACK_MSG_LEN), write(fd, ack, ACK_MSG_LEN));
            EXPECT_TRUE(ClosedByPeer(fd));
        }
        close(fd);
    }
}

TEST_F(RdmaEndpointTest, ClientFailsOnServerThatDoesNotAnswerTheHello) {
    // A listener that answers every connection with bytes that are not a hello.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, listen(listener, 4));
    socklen_t len = sizeof(addr);
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
    std::thread peer([&] {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        char hello[HELLO_MSG_LEN_MIN];
        ReadExactly(fd, hello, sizeof(hello));
        const char answer[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
        ssize_t n = write(fd, answer, sizeof(answer) - 1);
        (void)n;
        char c;
        timeval timeout = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        while (read(fd, &c, 1) > 0) {
        }
        close(fd);
    });
    Channel channel;
    ChannelOptions options;
    options.use_rdma = true;
    options.timeout_ms = 5000;
    options.max_retry = 0;
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    ASSERT_EQ(0, channel.Init(address.c_str(), &options));
    r4test::LogCapture log;
    Controller cntl;
    EchoResponse response;
    Echo(&channel, "hello?", base::IOBuf(), &cntl, &response);
    EXPECT_TRUE(cntl.Failed());
    EXPECT_EQ(cntl.ErrorCode(), EPROTO) << cntl.ErrorText();
    EXPECT_TRUE(log.Contains("Read unexpected data during handshake:"));
    peer.join();
    close(listener);
}

TEST_F(RdmaEndpointTest, SilentServerTimesTheCallOutAndFreesTheHandshake) {
    // A listener whose connections are accepted by the kernel and never answered.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, listen(listener, 4));
    socklen_t len = sizeof(addr);
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    SocketId id = INVALID_SOCKET_ID;
    {
        Channel channel;
        ChannelOptions options;
        options.use_rdma = true;
        options.timeout_ms = 300;
        options.max_retry = 0;
        ASSERT_EQ(0, channel.Init(address.c_str(), &options));
        Controller cntl;
        EchoResponse response;
        Echo(&channel, "anyone?", base::IOBuf(), &cntl, &response);
        EXPECT_EQ(cntl.ErrorCode(), ERPCTIMEDOUT) << cntl.ErrorText();
        base::EndPoint endpoint;
        ASSERT_EQ(0, base::str2endpoint(address.c_str(), &endpoint));
        ASSERT_EQ(0, SocketMapFind(SocketMapKey(endpoint, true, ChannelSSLOptions(), nullptr), &id));
    }
    // Without its channel the connection is closed; the waiting handshake ends with it and the
    // socket is recycled.
    EXPECT_TRUE(WaitUntil([&] { return Socket::Status(id) < 0; }, 5000));
    close(listener);
}

TEST_F(RdmaEndpointTest, StrayByteOnTcpAfterEstablishmentEndsTheConnection) {
    EchoServer server;
    ASSERT_TRUE(server.Start(true));
    Channel channel;
    ASSERT_TRUE(InitChannel(&channel, server, true));
    Controller cntl;
    EchoResponse response;
    Echo(&channel, "establish", base::IOBuf(), &cntl, &response);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    SocketUniquePtr s = ClientSocket(server, true);
    ASSERT_TRUE(s != nullptr);
    ASSERT_EQ(s->rdma_state(), RDMA_ON);
    r4test::LogCapture log;
    ASSERT_EQ(1, write(s->fd(), "x", 1));
    // The server fails its side with EPROTO and closes; the client sees the end of the connection.
    EXPECT_TRUE(WaitUntil([&] { return s->Failed(); }, 5000));
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("Read unexpected data from"); }, 5000));
}

// ---------------------------------------------------------------------------- the data path

// Two endpoints on sockets of their own, their queue pairs connected to each other; completions
// are handled by the test.
class RdmaDataPathTest : public RdmaEndpointTest {
protected:
    void SetUp() override {
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, _fds));
        for (int i = 0; i < 2; ++i) {
            SocketOptions options;
            options.fd = _fds[i];
            options.use_rdma = true;
            ASSERT_EQ(0, Socket::Create(options, &_ids[i]));
            ASSERT_EQ(0, Socket::Address(_ids[i], &_sockets[i]));
        }
        a = RdmaEndpointTestPeer::EndpointOf(_sockets[0].get());
        b = RdmaEndpointTestPeer::EndpointOf(_sockets[1].get());
        ASSERT_TRUE(RdmaEndpointTestPeer::Attach(a, kBlock, 128));
        ASSERT_TRUE(RdmaEndpointTestPeer::Attach(b, kBlock, 128));
        ASSERT_TRUE(RdmaEndpointTestPeer::Connect(a, b));
        RdmaEndpointTestPeer::SetState(a, RdmaEndpoint::ESTABLISHED);
        RdmaEndpointTestPeer::SetState(b, RdmaEndpoint::ESTABLISHED);
    }
    void TearDown() override {
        for (int i = 0; i < 2; ++i) {
            if (_sockets[i] != nullptr) {
                _sockets[i]->SetFailed();
                _sockets[i].reset();
            }
        }
    }

    // The sends the fake delivered after `from`: (bytes, scatter-gather entries, solicited).
    struct Sent {
        uint32_t bytes;
        int sge_count;
        bool is_solicited;
    };
    static std::vector<Sent> SendsSince(uint64_t from) {
        auto count = ControlOf<uint64_t (*)()>("tovra_fake_verbs_sent_messages");
        auto get = ControlOf<int (*)(uint64_t, uint32_t*, int*, int*)>("tovra_fake_verbs_sent_message");
        std::vector<Sent> sends;
        for (uint64_t i = from; i < count(); ++i) {
            Sent s;
            int solicited = 0;
            if (get(i, &s.bytes, &s.sge_count, &solicited) == 0) {
                s.is_solicited = solicited != 0;
                sends.push_back(s);
            }
        }
        return sends;
    }
    static uint64_t SentMessages() {
        return ControlOf<uint64_t (*)()>("tovra_fake_verbs_sent_messages")();
    }

    // A buffer of `size` bytes made of blocks of at most 8160 bytes from the registered pool.
    static base::IOBuf PoolBuffer(size_t size, char fill) {
        base::IOBuf buf;
        RunOnFreshThread([&] { buf.append(std::string(size, fill)); });
        return buf;
    }

    static const uint16_t kBlock = 8160;
    int _fds[2];
    SocketId _ids[2];
    SocketUniquePtr _sockets[2];
    RdmaEndpoint* a = nullptr;
    RdmaEndpoint* b = nullptr;
};

TEST_F(RdmaDataPathTest, LargeBufferLeavesInReceiveSizedSolicitedSends) {
    base::IOBuf one = PoolBuffer(20000, 'a');
    base::IOBuf* batch[] = {&one};
    const uint64_t before = SentMessages();
    ASSERT_EQ(20000, RdmaEndpointTestPeer::Send(a, batch, 1));
    std::vector<Sent> sends = SendsSince(before);
    ASSERT_EQ(sends.size(), 3u);
    const uint32_t sizes[] = {8160, 8160, 3680};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sends[i].bytes, sizes[i]);
        EXPECT_TRUE(sends[i].is_solicited) << i;
    }
    ASSERT_EQ(20000, RdmaEndpointTestPeer::Drain(b));
    EXPECT_TRUE(RdmaEndpointTestPeer::ReadBuffer(_sockets[1].get()).equals(std::string(20000, 'a')));

    // In a batch of two, the sends cut from the first buffer alone are not solicited.
    base::IOBuf first = PoolBuffer(20000, 'b');
    base::IOBuf second = PoolBuffer(20000, 'c');
    base::IOBuf* pair[] = {&first, &second};
    const uint64_t before_pair = SentMessages();
    ASSERT_EQ(40000, RdmaEndpointTestPeer::Send(a, pair, 2));
    sends = SendsSince(before_pair);
    ASSERT_GE(sends.size(), 5u);
    EXPECT_FALSE(sends[0].is_solicited);
    EXPECT_FALSE(sends[1].is_solicited);
    EXPECT_TRUE(sends.back().is_solicited);
}

TEST_F(RdmaDataPathTest, SmallBuffersShareOneSend) {
    base::IOBuf x = PoolBuffer(100, 'x'), y = PoolBuffer(100, 'y'), z = PoolBuffer(100, 'z');
    base::IOBuf* batch[] = {&x, &y, &z};
    const uint64_t before = SentMessages();
    ASSERT_EQ(300, RdmaEndpointTestPeer::Send(a, batch, 3));
    std::vector<Sent> sends = SendsSince(before);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].bytes, 300u);
    EXPECT_EQ(sends[0].sge_count, 3);
    ASSERT_EQ(300, RdmaEndpointTestPeer::Drain(b));
    EXPECT_TRUE(RdmaEndpointTestPeer::ReadBuffer(_sockets[1].get())
                    .equals(std::string(100, 'x') + std::string(100, 'y') + std::string(100, 'z')));
}

TEST_F(RdmaDataPathTest, CreditsRunOutAndComeBack) {
    const uint16_t capacity = RdmaEndpointTestPeer::LocalCapacity(a);
    ASSERT_EQ(capacity, 125);
    // One send per credit, none left over.
    for (uint16_t i = 0; i < capacity; ++i) {
        base::IOBuf piece = PoolBuffer(10, 'p');
        base::IOBuf* batch[] = {&piece};
        ASSERT_EQ(10, RdmaEndpointTestPeer::Send(a, batch, 1)) << i;
    }
    EXPECT_EQ(RdmaEndpointTestPeer::Window(a), 0);
    EXPECT_FALSE(a->IsWritable());
    base::IOBuf more = PoolBuffer(10, 'm');
    base::IOBuf* batch[] = {&more};
    errno = 0;
    EXPECT_EQ(-1, RdmaEndpointTestPeer::Send(a, batch, 1));
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(more.size(), 10u);
    // The receiver re-posts every receive; once more than half are owed it announces them alone,
    // and the sender gets its credits back.
    ASSERT_EQ(capacity * 10, RdmaEndpointTestPeer::Drain(b));
    ASSERT_EQ(0, RdmaEndpointTestPeer::Drain(a));
    EXPECT_TRUE(a->IsWritable());
    EXPECT_EQ(RdmaEndpointTestPeer::Window(a) + RdmaEndpointTestPeer::OwedAcks(b), capacity);
    EXPECT_EQ(10, RdmaEndpointTestPeer::Send(a, batch, 1));
}

TEST_F(RdmaDataPathTest, AckBeyondOutstandingSendsIsAProtocolError) {
    base::IOBuf piece = PoolBuffer(10, 'p');
    base::IOBuf* batch[] = {&piece};
    ASSERT_EQ(10, RdmaEndpointTestPeer::Send(a, batch, 1));
    const uint16_t window = RdmaEndpointTestPeer::Window(a);
    errno = 0;
    EXPECT_EQ(-1, RdmaEndpointTestPeer::HandleRecv(a, 0, 2));
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(RdmaEndpointTestPeer::Window(a), window);
    // The one outstanding send may be acknowledged.
    ASSERT_EQ(10, RdmaEndpointTestPeer::Drain(b));
    ASSERT_EQ(0, RdmaEndpointTestPeer::SendImm(b, 1));
    ASSERT_EQ(0, RdmaEndpointTestPeer::Drain(a));
    EXPECT_EQ(RdmaEndpointTestPeer::Window(a), window + 1);
}

TEST_F(RdmaDataPathTest, SmallReceivesAreCopiedLargeOnesLent) {
    struct Case {
        size_t size;
        bool is_lent;
    } cases[] = {{100, false}, {4096, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const uint16_t slot = RdmaEndpointTestPeer::ReceiveSlot(b);
        void* payload = RdmaEndpointTestPeer::ReceivePayload(b, slot);
        base::IOBuf data = PoolBuffer(c.size, 'r');
        base::IOBuf* batch[] = {&data};
        ASSERT_EQ(static_cast<ssize_t>(c.size), RdmaEndpointTestPeer::Send(a, batch, 1));
        base::IOBuf& read_buf = RdmaEndpointTestPeer::ReadBuffer(_sockets[1].get());
        read_buf.clear();
        ASSERT_EQ(static_cast<ssize_t>(c.size), RdmaEndpointTestPeer::Drain(b));
        ASSERT_EQ(read_buf.size(), c.size);
        // A lent block is the receive buffer itself, and the slot gets a new one.
        EXPECT_EQ(read_buf.backing_block(0).data() == payload, c.is_lent);
        EXPECT_EQ(RdmaEndpointTestPeer::ReceivePayload(b, slot) != payload, c.is_lent);
        read_buf.clear();
    }
}

TEST_F(RdmaDataPathTest, UnregisteredMemoryFailsTheSend) {
    static char user_memory[256];
    base::IOBuf user;
    user.append_user_data(user_memory, sizeof(user_memory), [](void*) {});
    base::IOBuf* batch[] = {&user};
    const uint64_t before = SentMessages();
    r4test::LogCapture log;
    errno = 0;
    EXPECT_EQ(-1, RdmaEndpointTestPeer::Send(a, batch, 1));
    EXPECT_EQ(errno, ERDMAMEM);
    EXPECT_TRUE(log.Contains("Memory not registered for rdma. "));
    EXPECT_EQ(SentMessages(), before);
}

}  // namespace
}  // namespace rdma
}  // namespace rpc
}  // namespace zelno
