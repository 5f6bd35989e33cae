// The input messenger on server connections: cutting frames however they arrive, closing
// connections that send what no protocol accepts, authentication, the end of file, and the table
// of handlers.

#include "zelno-rpc/input_messenger.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/test/connection_test_support.h"
#include "zelno-rpc/test/toy_protocol.h"

namespace zelno {
namespace rpc {
namespace {

std::atomic<int> g_verify_calls(0);
bool AcceptEveryone(const InputMessageBase*) {
    ++g_verify_calls;
    return true;
}
bool RefuseEveryone(const InputMessageBase*) {
    ++g_verify_calls;
    return false;
}

// One server connection of the toy protocol over a socket pair: the test plays the client on the
// other end.
class ServerConnection {
public:
    explicit ServerConnection(InputMessenger* messenger) {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, _fds));
        SocketOptions options;
        options.fd = _fds[0];
        options.user = messenger;
        options.on_edge_triggered_events = InputMessenger::OnNewMessages;
        EXPECT_EQ(0, Socket::Create(options, &_id));
        EXPECT_EQ(0, Socket::Address(_id, &_socket));
        _socket->NotifyOnFailed(_failure.id());
    }
    ~ServerConnection() {
        _socket->SetFailed();
        _socket.reset();
        if (_fds[1] >= 0) {
            close(_fds[1]);
        }
    }

    void Send(const std::string& bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(_fds[1], bytes.data(), bytes.size()));
    }
    void CloseClientSide() {
        close(_fds[1]);
        _fds[1] = -1;
    }
    // The payloads of the frames answered within timeout_ms, at most count of them.
    std::vector<std::string> Replies(size_t count, int timeout_ms) {
        std::string bytes;
        std::vector<std::string> replies;
        while (replies.size() < count) {
            pollfd ready = {_fds[1], POLLIN, 0};
            if (poll(&ready, 1, timeout_ms) != 1) {
                break;
            }
            char buf[4096];
            const ssize_t n = read(_fds[1], buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            bytes.append(buf, n);
            toy::SplitFrames(bytes, &replies);
        }
        std::sort(replies.begin(), replies.end());
        return replies;
    }
    // The error the connection failed with, 0 when it did not within timeout_ms.
    int Failure(int timeout_ms, std::string* text = nullptr) {
        return _failure.Wait(timeout_ms, text);
    }
    Socket* socket() { return _socket.get(); }

private:
    int _fds[2];
    SocketId _id;
    SocketUniquePtr _socket;
    FailureWatch _failure;
};

// Messengers live as long as the process, as a server's do: a socket calls its messenger while
// it is recycled, which may come after the test has let go of it.
InputMessenger* MakeServerMessenger(bool (*verify)(const InputMessageBase*)) {
    InputMessenger* messenger = new InputMessenger;
    toy::AddServerHandler(messenger, verify);
    return messenger;
}

class InputMessengerTest : public ::testing::Test {
protected:
    InputMessenger* messenger() {
        static InputMessenger* const messenger = MakeServerMessenger(nullptr);
        return messenger;
    }
};

TEST_F(InputMessengerTest, FramesAreAnsweredHoweverTheyAreSplit) {
    ServerConnection connection(messenger());
    const std::string frames = toy::Frame("first").to_string() + toy::Frame("second").to_string() +
                               toy::Frame(std::string(100000, 'x')).to_string();
    // Byte by byte over the header and the first frame, then the rest at once.
    for (size_t i = 0; i < 13; ++i) {
        connection.Send(frames.substr(i, 1));
    }
    EXPECT_EQ((std::vector<std::string>{"echo:first"}), connection.Replies(1, 5000));
    connection.Send(frames.substr(13));
    const std::vector<std::string> replies = connection.Replies(2, 5000);
    ASSERT_EQ(2u, replies.size());
    EXPECT_EQ("echo:second", replies[0]);
    EXPECT_TRUE(replies[1] == "echo:" + std::string(100000, 'x')) << replies[1].size();
    EXPECT_EQ(0, connection.Failure(0));
}

TEST_F(InputMessengerTest, BytesNoProtocolAcceptsCloseTheConnection) {
    base::LogCapture logs;
    ServerConnection connection(messenger());
    connection.Send("GET / HTTP/1.1\r\n\r\n");
    std::string text;
    EXPECT_EQ(EINVAL, connection.Failure(5000, &text));
    EXPECT_NE(std::string::npos, text.find("due to unknown message")) << text;
    EXPECT_TRUE(WaitUntil([&] { return logs.contains("due to unknown message: GET / HTTP"); }, 5000));
    EXPECT_TRUE(connection.Replies(1, 100).empty());
}

TEST_F(InputMessengerTest, OverLargeMessageClosesTheConnection) {
    base::LogCapture logs;
    ServerConnection connection(messenger());
    // A header announcing more than the toy protocol takes.
    connection.Send(std::string("TOYP\x7f\xff\xff\xff", 8));
    std::string text;
    EXPECT_EQ(EINVAL, connection.Failure(5000, &text));
    EXPECT_NE(std::string::npos, text.find("too big data")) << text;
    EXPECT_TRUE(WaitUntil([&] { return logs.contains("is bigger than"); }, 5000));
}

TEST_F(InputMessengerTest, ServerConnectionFailsAtTheEndOfFile) {
    ServerConnection connection(messenger());
    connection.Send(toy::Frame("bye").to_string());
    EXPECT_EQ((std::vector<std::string>{"echo:bye"}), connection.Replies(1, 5000));
    connection.CloseClientSide();
    std::string text;
    EXPECT_EQ(EEOF, connection.Failure(5000, &text));
    EXPECT_NE(std::string::npos, text.find("Got EOF of")) << text;
}

TEST(InputMessengerAuthTest, ConnectionIsAuthenticatedOnceByItsFirstMessage) {
    static InputMessenger* const messenger = MakeServerMessenger(AcceptEveryone);
    g_verify_calls = 0;
    ServerConnection connection(messenger);
    connection.Send(toy::Frame("a").to_string() + toy::Frame("b").to_string());
    EXPECT_EQ((std::vector<std::string>{"echo:a", "echo:b"}), connection.Replies(2, 5000));
    connection.Send(toy::Frame("c").to_string());
    EXPECT_EQ((std::vector<std::string>{"echo:c"}), connection.Replies(1, 5000));
    EXPECT_EQ(1, g_verify_calls.load());
}

TEST(InputMessengerAuthTest, RefusedConnectionProcessesNothing) {
    static InputMessenger* const messenger = MakeServerMessenger(RefuseEveryone);
    base::LogCapture logs;
    ServerConnection connection(messenger);
    connection.Send(toy::Frame("a").to_string() + toy::Frame("b").to_string());
    std::string text;
    EXPECT_EQ(EAUTH, connection.Failure(5000, &text));
    EXPECT_NE(std::string::npos, text.find("Fail to authenticate")) << text;
    EXPECT_TRUE(connection.Replies(1, 200).empty());
    int auth_error = 0;
    EXPECT_EQ(EINVAL, connection.socket()->FightAuthentication(&auth_error));
    EXPECT_EQ(EAUTH, auth_error);
}

TEST(InputMessengerTableTest, HandlersBelongToRegisteredProtocols) {
    toy::RegisterOnce();
    InputMessenger messenger;
    InputMessageHandler toy_handler = {toy::Parse, toy::ProcessRequest, nullptr, nullptr, "toy"};
    EXPECT_EQ(0, messenger.AddHandler(toy_handler));
    EXPECT_EQ(0, messenger.AddHandler(toy_handler));  // the same handler twice
    EXPECT_EQ(static_cast<int>(toy::PROTOCOL_TOY), messenger.FindProtocolIndex("toy"));
    EXPECT_STREQ("toy", messenger.NameOfProtocol(toy::PROTOCOL_TOY));
    EXPECT_STREQ("unknown", messenger.NameOfProtocol(-1));
    EXPECT_STREQ("unknown", messenger.NameOfProtocol(MAX_PROTOCOL_SIZE));

    base::LogCapture logs;
    InputMessageHandler stranger = {
        [](base::IOBuf*, Socket*, bool, const void*) { return MakeParseError(PARSE_ERROR_TRY_OTHERS); },
        toy::ProcessRequest, nullptr, nullptr, "stranger"};
    EXPECT_EQ(-1, messenger.AddHandler(stranger));
    EXPECT_EQ(-1, messenger.AddNonProtocolHandler(stranger));  // the table holds protocols
    InputMessenger non_protocol;
    EXPECT_EQ(0, non_protocol.AddNonProtocolHandler(stranger));
    EXPECT_EQ(0, non_protocol.FindProtocolIndex("stranger"));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
