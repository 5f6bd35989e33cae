// TLS: contexts from options, certificates, telling TLS from plain text on a server connection,
// and connections against the openssl command's own client and server.

#include "zelno-rpc/details/ssl_helper.h"

#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/dh.h>
#include <openssl/ssl.h>

#include "base/socket_helpers.h"
#include "base/test/log_capture.h"
#include "testing/cpp/fake_process.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/input_messenger.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/test/connection_test_support.h"
#include "zelno-rpc/test/toy_protocol.h"

namespace zelno {
namespace rpc {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ToHex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(kDigits[c >> 4]);
        hex.push_back(kDigits[c & 15]);
    }
    return hex;
}

// A CA and a server certificate for "localhost" and 127.0.0.1 signed by it, made with the openssl
// command in a temporary folder that goes with the fixture.
class Certificates {
public:
    Certificates() {
        char folder[] = "/tmp/zelno_ssl_test.XXXXXX";
        _dir = mkdtemp(folder);
        const std::string curve = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        std::ofstream(_dir + "/ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        const std::string script =
            "cd " + _dir + " && openssl req -x509" + curve +
            "-keyout ca.key -out ca.pem -days 2 -subj /CN=ZelnoTestCA && openssl req" + curve +
            "-keyout server.key -out server.csr -subj /CN=localhost && openssl x509 -req -in "
            "server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile ext";
        _ok = system((script + " > /dev/null 2>&1").c_str()) == 0;
    }
    ~Certificates() { std::filesystem::remove_all(_dir); }

    bool ok() const { return _ok; }
    std::string path(const char* name) const { return _dir + "/" + name; }

private:
    std::string _dir;
    bool _ok;
};

class SSLTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        OPENSSL_init_ssl(0, nullptr);
        ASSERT_EQ(0, SSLDHInit());
        toy::RegisterOnce();
    }
    void SetUp() override { ASSERT_TRUE(_certs.ok()) << "openssl could not make certificates"; }

    Certificates _certs;
};

// --------------------------------------------------------------------------- pure functions

TEST(SSLDetectTest, FirstBytesTellTLSFromPlainText) {
    struct Case {
        std::string bytes;
        SSLState state;
        int error;
    };
    const Case cases[] = {
        {std::string("\x16\x03\x01\x00\x2e\x01", 6), SSL_CONNECTING, 0},
        {std::string("\x16\x03\x01\x00\x2e\x02", 6), SSL_OFF, 0},
        {std::string("\x80\x2e\x01\x03\x01\x00", 6), SSL_CONNECTING, 0},
        {"GET / HTTP/1.1\r\n", SSL_OFF, 0},
        {"TOY", SSL_UNKNOWN, EAGAIN},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        ASSERT_EQ(static_cast<ssize_t>(c.bytes.size()), write(fds[1], c.bytes.data(), c.bytes.size()));
        int error = -1;
        EXPECT_EQ(c.state, DetectSSLState(fds[0], &error)) << ToHex(c.bytes);
        if (c.state == SSL_UNKNOWN) {
            EXPECT_EQ(c.error, error);
        }
        char first;
        EXPECT_EQ(1, recv(fds[0], &first, 1, MSG_DONTWAIT));  // nothing was consumed
        close(fds[0]);
        close(fds[1]);
    }
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    close(fds[1]);
    int error = -1;
    EXPECT_EQ(SSL_UNKNOWN, DetectSSLState(fds[0], &error));
    EXPECT_EQ(0, error);  // the peer closed before sending anything
    close(fds[0]);
}

TEST(SSLContextTest, ProtocolsParseAndNeverGoBelowTLS12) {
    OPENSSL_init_ssl(0, nullptr);
    ChannelSSLOptions options;
    options.enable = true;
    options.verify.verify_depth = 0;
    for (const char* protocols : {"TLSv1.2", " tlsv1.1 , TLSv1.2 ", "TLSv1, TLSv1.1, TLSv1.2"}) {
        options.protocols = protocols;
        SSL_CTX* ctx = CreateClientSSLContext(options);
        ASSERT_NE(nullptr, ctx) << protocols;
        EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(ctx));
        EXPECT_EQ(0u, SSL_CTX_get_options(ctx) & SSL_OP_NO_TLSv1_2);
        SSL_CTX_free(ctx);
    }
    base::LogCapture logs;
    options.protocols = "TLSv1.2,TLSv1.3";
    EXPECT_EQ(nullptr, CreateClientSSLContext(options));
    EXPECT_TRUE(logs.contains("Unknown SSL protocol=TLSv1.3"));
    options.enable = false;
    EXPECT_EQ(nullptr, CreateClientSSLContext(options));
}

TEST(SSLContextTest, ClientsVerifyServersUnlessToldNotTo) {
    OPENSSL_init_ssl(0, nullptr);
    ChannelSSLOptions options;
    options.enable = true;
    SSL_CTX* verifying = CreateClientSSLContext(options);
    ASSERT_NE(nullptr, verifying);
    EXPECT_TRUE(SSL_CTX_get_verify_mode(verifying) & SSL_VERIFY_PEER);
    SSL_CTX_free(verifying);
    options.verify.verify_depth = 0;
    SSL_CTX* trusting = CreateClientSSLContext(options);
    ASSERT_NE(nullptr, trusting);
    EXPECT_EQ(SSL_VERIFY_NONE, SSL_CTX_get_verify_mode(trusting));
    SSL_CTX_free(trusting);
}

TEST(SSLContextTest, DiffieHellmanParametersHaveAtLeast2048Bits) {
    OPENSSL_init_ssl(0, nullptr);
    ASSERT_EQ(0, SSLDHInit());
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL* ssl = SSL_new(ctx);
    for (int keylength : {512, 1024, 2048, 3072}) {
        DH* dh = SSLGetDHCallback(ssl, 0, keylength);
        ASSERT_NE(nullptr, dh);
        EXPECT_EQ(2048, DH_bits(dh)) << keylength;
    }
    EXPECT_EQ(4096, DH_bits(SSLGetDHCallback(ssl, 0, 4096)));
    EXPECT_EQ(8192, DH_bits(SSLGetDHCallback(ssl, 0, 9000)));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

TEST(SSLContextTest, StateNames) {
    EXPECT_STREQ("SSL_UNKNOWN", SSLStateToString(SSL_UNKNOWN));
    EXPECT_STREQ("SSL_CONNECTED", SSLStateToString(SSL_CONNECTED));
    EXPECT_STREQ("Bad SSLState", SSLStateToString(static_cast<SSLState>(9)));
}

// --------------------------------------------------------------------------------- certificates

TEST_F(SSLTest, CertificatesLoadFromFilesOrTextWithTheirChain) {
    ServerSSLOptions options;
    std::vector<std::string> hostnames;
    SSL_CTX* from_files = CreateServerSSLContext(_certs.path("server.pem"),
                                                 _certs.path("server.key"), options, &hostnames);
    ASSERT_NE(nullptr, from_files);
    EXPECT_EQ((std::vector<std::string>{"localhost", "localhost"}), hostnames);  // DNS, then CN
    SSL_CTX_free(from_files);

    // The certificate followed by two chain certificates, all as text.
    const std::string chain = ReadFile(_certs.path("server.pem")) +
                              ReadFile(_certs.path("ca.pem")) + ReadFile(_certs.path("ca.pem"));
    SSL_CTX* from_text =
        CreateServerSSLContext(chain, ReadFile(_certs.path("server.key")), options, nullptr);
    ASSERT_NE(nullptr, from_text);
    STACK_OF(X509)* extra = nullptr;
    SSL_CTX_get0_chain_certs(from_text, &extra);
    EXPECT_EQ(2, sk_X509_num(extra));
    SSL_CTX_free(from_text);
}

TEST_F(SSLTest, BrokenCertificatesAreRefusedWithoutShowingTheKey) {
    ServerSSLOptions options;
    const std::string key_text = ReadFile(_certs.path("server.key"));
    {
        base::LogCapture logs;
        EXPECT_EQ(nullptr, CreateServerSSLContext(ReadFile(_certs.path("server.pem")) +
                                                      "-----BEGIN CERTIFICATE-----\nnot base64\n"
                                                      "-----END CERTIFICATE-----\n",
                                                  key_text, options, nullptr));
        EXPECT_TRUE(logs.contains("Fail to read chain certificate in"));
    }
    {
        base::LogCapture logs;
        EXPECT_EQ(nullptr, CreateServerSSLContext(_certs.path("server.pem"),
                                                  ReadFile(_certs.path("ca.key")), options, nullptr));
        EXPECT_TRUE(logs.contains("Fail to verify "));
        EXPECT_FALSE(logs.contains("PRIVATE KEY"));
    }
    {
        base::LogCapture logs;
        options.ecdhe_curve_name = "no-such-curve";
        EXPECT_EQ(nullptr, CreateServerSSLContext(_certs.path("server.pem"),
                                                  _certs.path("server.key"), options, nullptr));
        EXPECT_TRUE(logs.contains("Fail to find ECDHE named curve=no-such-curve"));
    }
}

// ---------------------------------------------------------------- against the openssl command

// openssl_peer.py: the openssl command behind the fakes' command interface.
std::unique_ptr<tovra::testing::FakeProcess> StartOpenssl(const std::vector<std::string>& args) {
    tovra::testing::FakeProcess::Options options;
    options.args = args;
    std::string error;
    std::unique_ptr<tovra::testing::FakeProcess> process =
        tovra::testing::FakeProcess::Start("openssl_peer.py", options, &error);
    EXPECT_NE(nullptr, process) << error;
    return process;
}

bool OutputShows(tovra::testing::FakeProcess* process, const std::string& text,
                 int timeout_ms = 10000) {
    std::string reply;
    process->Command("{\"cmd\": \"wait_output\", \"text\": \"" + text +
                         "\", \"timeout_ms\": " + std::to_string(timeout_ms) + "}",
                     &reply, timeout_ms + 5000);
    return reply.find("\"found\": true") != std::string::npos;
}

class SSLClientTest : public SSLTest {
protected:
    void SetUp() override {
        SSLTest::SetUp();
        _server = StartOpenssl({"server", "--cert", _certs.path("server.pem"), "--key",
                                _certs.path("server.key")});
        ASSERT_NE(nullptr, _server);
        base::str2endpoint("127.0.0.1", _server->port(), &_server_point);
    }

    // Writes a frame to the server over a client TLS connection made with options. True when
    // the server shows the frame; false when the write's call got the error *error instead.
    bool WriteOverTLS(const ChannelSSLOptions& options, const std::string& payload, int* error) {
        SocketOptions socket_options;
        socket_options.remote_side = _server_point;
        socket_options.ssl_ctx = CreateClientSSLContext(options);
        EXPECT_NE(nullptr, socket_options.ssl_ctx);
        socket_options.owns_ssl_ctx = true;
        socket_options.sni_name = options.sni_name;
        SocketId id;
        EXPECT_EQ(0, get_or_new_client_side_messenger()->Create(socket_options, &id));
        SocketUniquePtr socket;
        EXPECT_EQ(0, Socket::Address(id, &socket));
        FailureWatch call;
        Socket::WriteOptions write_options;
        write_options.id_wait = call.id();
        base::IOBuf frame = toy::Frame(payload);
        socket->Write(&frame, &write_options);
        // Either the call fails (the handshake did) or the server shows the frame.
        bool delivered = false;
        for (int waited_ms = 0; waited_ms < 20000 && !delivered; waited_ms += 100) {
            if ((*error = call.Wait(50)) != 0) {
                break;
            }
            delivered = OutputShows(_server.get(), payload, 50);
        }
        if (delivered) {
            EXPECT_TRUE(socket->is_ssl());
        }
        socket->SetFailed();
        return delivered;
    }

    std::unique_ptr<tovra::testing::FakeProcess> _server;
    base::EndPoint _server_point;
};

TEST_F(SSLClientTest, ClientReachesServerWhoseCertificateNamesIt) {
    ChannelSSLOptions options;
    options.enable = true;
    options.verify.ca_file_path = _certs.path("ca.pem");
    options.sni_name = "localhost";
    int error = 0;
    EXPECT_TRUE(WriteOverTLS(options, "hello-by-name", &error)) << error;
    // Without a name the address dialled must be in the certificate, which it is.
    options.sni_name.clear();
    EXPECT_TRUE(WriteOverTLS(options, "hello-by-address", &error)) << error;
}

TEST_F(SSLClientTest, ClientRefusesServerWithAnotherNameOrAnUnknownCA) {
    base::LogCapture logs;
    ChannelSSLOptions options;
    options.enable = true;
    options.verify.ca_file_path = _certs.path("ca.pem");
    options.sni_name = "wrong.example";
    int error = 0;
    EXPECT_FALSE(WriteOverTLS(options, "never-delivered", &error));
    EXPECT_EQ(ESSL, error);
    EXPECT_TRUE(logs.contains("Fail to SSL_do_handshake"));
    // The system's CAs do not know the test's CA.
    ChannelSSLOptions system_cas;
    system_cas.enable = true;
    system_cas.sni_name = "localhost";
    EXPECT_FALSE(WriteOverTLS(system_cas, "never-delivered-either", &error));
    EXPECT_EQ(ESSL, error);
    // Verification turned off explicitly accepts any server.
    options.verify.verify_depth = 0;
    EXPECT_TRUE(WriteOverTLS(options, "hello-unverified", &error)) << error;
}

// A listening port whose connections become server sockets of the toy protocol, with TLS told
// from plain text on each connection's first bytes.
class ToyServer {
public:
    explicit ToyServer(SSL_CTX* ssl_ctx) : _ssl_ctx(ssl_ctx), _stop(false) {
        _listen_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        bind(_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(_listen_fd, 16);
        getsockname(_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
        _acceptor = std::thread([this] { Accept(); });
    }
    ~ToyServer() {
        _stop = true;
        _acceptor.join();
        close(_listen_fd);
        for (SocketId id : _accepted) {
            Socket::SetFailed(id);
        }
        // The sockets use the context until they are recycled: wait for that.
        WaitUntil([this] {
            for (SocketId id : _accepted) {
                if (Socket::Status(id) >= 0) {
                    return false;
                }
            }
            return true;
        }, 5000);
        SSL_CTX_free(_ssl_ctx);
    }
    int port() const { return _port; }

private:
    void Accept() {
        while (!_stop) {
            pollfd ready = {_listen_fd, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0) {
                continue;
            }
            const int fd = accept(_listen_fd, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            SocketOptions options;
            options.fd = fd;
            base::get_remote_side(fd, &options.remote_side);
            options.user = Messenger();
            options.on_edge_triggered_events = InputMessenger::OnNewMessages;
            options.ssl_ctx = _ssl_ctx;
            SocketId id;
            if (Socket::Create(options, &id) == 0) {
                _accepted.push_back(id);
            }
        }
    }

    // Lives as long as the process: a socket calls it while it is recycled.
    static InputMessenger* Messenger() {
        static InputMessenger* const messenger = [] {
            InputMessenger* created = new InputMessenger;
            toy::AddServerHandler(created, nullptr);
            return created;
        }();
        return messenger;
    }

    SSL_CTX* _ssl_ctx;
    int _listen_fd;
    int _port;
    std::atomic<bool> _stop;
    std::thread _acceptor;
    std::vector<SocketId> _accepted;
};

TEST_F(SSLTest, ServerAnswersOpensslClientAndPlainClientsOnOnePort) {
    ServerSSLOptions options;
    SSL_CTX* ctx = CreateServerSSLContext(_certs.path("server.pem"), _certs.path("server.key"),
                                          options, nullptr);
    ASSERT_NE(nullptr, ctx);
    ToyServer server(ctx);

    std::unique_ptr<tovra::testing::FakeProcess> client =
        StartOpenssl({"client", "--port", std::to_string(server.port()), "--servername",
                      "localhost", "--ca", _certs.path("ca.pem"), "--", "-verify_return_error"});
    ASSERT_NE(nullptr, client);
    std::string reply;
    ASSERT_TRUE(client->Command(
        "{\"cmd\": \"send\", \"hex\": \"" + ToHex(toy::Frame("over-tls").to_string()) + "\"}",
        &reply));
    EXPECT_TRUE(OutputShows(client.get(), "echo:over-tls"));

    // A plain client on the same port is told apart by its first bytes and answered in plain.
    const int plain = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server.port());
    ASSERT_EQ(0, connect(plain, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    const std::string request = toy::Frame("in-plain").to_string();
    ASSERT_EQ(static_cast<ssize_t>(request.size()), write(plain, request.data(), request.size()));
    const std::string expected = toy::Frame("echo:in-plain").to_string();
    std::string answer;
    while (answer.size() < expected.size()) {
        pollfd ready = {plain, POLLIN, 0};
        ASSERT_EQ(1, poll(&ready, 1, 10000));
        char buf[256];
        const ssize_t n = read(plain, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        answer.append(buf, n);
    }
    EXPECT_EQ(expected, answer);
    close(plain);
}

// Reads and writes of one TLS session take turns: frames written from two threads while their
// echoes arrive all come back intact.
TEST_F(SSLTest, ConnectionCarriesFramesBothWaysAtOnce) {
    ServerSSLOptions server_options;
    SSL_CTX* server_ctx = CreateServerSSLContext(_certs.path("server.pem"),
                                                 _certs.path("server.key"), server_options, nullptr);
    ASSERT_NE(nullptr, server_ctx);
    ToyServer server(server_ctx);
    toy::Inbox::Get()->Take();

    ChannelSSLOptions options;
    options.enable = true;
    options.verify.ca_file_path = _certs.path("ca.pem");
    options.sni_name = "localhost";
    SocketOptions socket_options;
    base::str2endpoint("127.0.0.1", server.port(), &socket_options.remote_side);
    socket_options.ssl_ctx = CreateClientSSLContext(options);
    socket_options.owns_ssl_ctx = true;
    socket_options.sni_name = options.sni_name;
    SocketId id;
    ASSERT_EQ(0, get_or_new_client_side_messenger()->Create(socket_options, &id));
    SocketUniquePtr socket;
    ASSERT_EQ(0, Socket::Address(id, &socket));

    const int per_writer = 100;
    std::vector<std::string> expected;
    for (int w = 0; w < 2; ++w) {
        for (int i = 0; i < per_writer; ++i) {
            expected.push_back("echo:" + std::to_string(w) + ":" + std::to_string(i) + ":" +
                               std::string(static_cast<size_t>(i) * 7919 % 200000, 'a' + w));
        }
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < per_writer; ++i) {
                base::IOBuf frame = toy::Frame(expected[w * per_writer + i].substr(5));
                EXPECT_EQ(0, socket->Write(&frame));
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    ASSERT_TRUE(toy::Inbox::Get()->WaitFor(expected.size(), 30000));
    std::vector<std::string> received = toy::Inbox::Get()->Take();
    std::sort(received.begin(), received.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(received == expected);
    EXPECT_TRUE(socket->is_ssl());
    socket->SetFailed();
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
