// IOBuf over TLS connections, against a server built from plain OpenSSL calls on loopback. The
// server's key and certificate are made afresh for each test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/iobuf.h"

namespace {

using base::IOBuf;
using base::IOPortal;

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        c = static_cast<char>(rng());
    }
    return s;
}

void SetTimeouts(int fd) {
    timeval timeout = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

// A throwaway P-256 key and a self-signed certificate for "localhost".
struct Credentials {
    Credentials() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost");
        X509_add_ext(cert, san, -1);
        X509_EXTENSION_free(san);
        X509_sign(cert, key, EVP_sha256());
    }
    ~Credentials() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    EVP_PKEY* key;
    X509* cert;
};

// Accepts one TLS connection on 127.0.0.1 and runs a session function on it in its own thread.
class TlsServer {
public:
    TlsServer(const Credentials& credentials, std::function<void(SSL*)> session)
        : _listen_fd(socket(AF_INET, SOCK_STREAM, 0)), _port(0) {
        _ctx = SSL_CTX_new(TLS_server_method());
        EXPECT_EQ(1, SSL_CTX_use_certificate(_ctx, credentials.cert));
        EXPECT_EQ(1, SSL_CTX_use_PrivateKey(_ctx, credentials.key));
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        EXPECT_EQ(0, listen(_listen_fd, 1));
        socklen_t len = sizeof(addr);
        getsockname(_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
        SetTimeouts(_listen_fd);  // accept() gives up too
        _thread = std::thread([this, session] {
            const int fd = accept(_listen_fd, nullptr, nullptr);
            if (fd < 0) {
                ADD_FAILURE() << "accept: " << strerror(errno);
                return;
            }
            SetTimeouts(fd);
            SSL* ssl = SSL_new(_ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                session(ssl);
                SSL_shutdown(ssl);
            } else {
                ADD_FAILURE() << "SSL_accept failed";
            }
            SSL_free(ssl);
            close(fd);
        });
    }
    ~TlsServer() {
        _thread.join();
        close(_listen_fd);
        SSL_CTX_free(_ctx);
    }
    int port() const { return _port; }

private:
    int _listen_fd;
    int _port;
    SSL_CTX* _ctx;
    std::thread _thread;
};

// The client end: connects, verifies the server against its certificate and name, and hands
// the connection over non-blocking.
class TlsClient {
public:
    TlsClient(const Credentials& credentials, int port) : _fd(socket(AF_INET, SOCK_STREAM, 0)) {
        _ctx = SSL_CTX_new(TLS_client_method());
        X509_STORE_add_cert(SSL_CTX_get_cert_store(_ctx), credentials.cert);
        SSL_CTX_set_verify(_ctx, SSL_VERIFY_PEER, nullptr);
        SetTimeouts(_fd);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        EXPECT_EQ(0, connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        _ssl = SSL_new(_ctx);
        SSL_set1_host(_ssl, "localhost");
        SSL_set_fd(_ssl, _fd);
        EXPECT_EQ(1, SSL_connect(_ssl)) << ERR_error_string(ERR_get_error(), nullptr);
        fcntl(_fd, F_SETFL, fcntl(_fd, F_GETFL) | O_NONBLOCK);
    }
    ~TlsClient() {
        SSL_free(_ssl);
        close(_fd);
        SSL_CTX_free(_ctx);
    }
    SSL* ssl() const { return _ssl; }
    // Waits (at most a second) until the socket is ready for what the last call wanted.
    void Wait(bool want_write) const {
        pollfd pfd = {_fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
        poll(&pfd, 1, 1000);
    }

private:
    int _fd;
    SSL_CTX* _ctx;
    SSL* _ssl;
};

// The server sends back whatever it receives until the client closes.
void EchoSession(SSL* ssl) {
    char chunk[16384];
    for (;;) {
        const int n = SSL_read(ssl, chunk, sizeof(chunk));
        if (n <= 0) {
            return;
        }
        for (int written = 0; written < n;) {
            const int w = SSL_write(ssl, chunk + written, n - written);
            if (w <= 0) {
                return;
            }
            written += w;
        }
    }
}

TEST(IOBufSSLTest, RoundTripThroughEchoServer) {
    Credentials credentials;
    TlsServer server(credentials, EchoSession);
    TlsClient client(credentials, server.port());

    const std::string content = RandomBytes(3 * 1024 * 1024, 11);
    IOBuf pieces[3];
    pieces[0].append(content.substr(0, 100));
    pieces[1].append(content.substr(100, 2 * 1024 * 1024));
    pieces[2].append(content.substr(100 + 2 * 1024 * 1024));
    IOBuf* const pointers[3] = {&pieces[0], &pieces[1], &pieces[2]};

    IOPortal received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received.length() < content.size()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        bool want_write = false;
        if (!pieces[2].empty()) {
            int ssl_error = 0;
            const ssize_t nw = IOBuf::cut_multiple_into_SSL_channel(client.ssl(), pointers, 3, &ssl_error);
            if (nw < 0) {
                ASSERT_EQ(SSL_ERROR_WANT_WRITE, ssl_error);
                want_write = true;
            }
        }
        int ssl_error = 0;
        const ssize_t nr = received.append_from_SSL_channel(client.ssl(), &ssl_error);
        ASSERT_NE(0, nr) << "the server closed early";
        if (nr < 0) {
            ASSERT_EQ(SSL_ERROR_WANT_READ, ssl_error);
            client.Wait(want_write || !pieces[2].empty());
        }
    }
    EXPECT_TRUE(received.equals(content));
    EXPECT_TRUE(pieces[0].empty() && pieces[1].empty() && pieces[2].empty());
    SSL_shutdown(client.ssl());
}

TEST(IOBufSSLTest, ReadReturnsWhatArrivedAndWantRead) {
    Credentials credentials;
    const std::string hello = RandomBytes(100, 3);
    TlsServer server(credentials, [&hello](SSL* ssl) {
        SSL_write(ssl, hello.data(), static_cast<int>(hello.size()));
        char reply[3];
        SSL_read(ssl, reply, sizeof(reply));  // waits for the client's reply
    });
    TlsClient client(credentials, server.port());

    IOPortal received;
    int ssl_error = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    ssize_t nr = -1;
    while (received.empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        client.Wait(false);
        nr = received.append_from_SSL_channel(client.ssl(), &ssl_error);
    }
    EXPECT_EQ(100, nr);
    EXPECT_EQ(SSL_ERROR_WANT_READ, ssl_error);
    EXPECT_TRUE(received.equals(hello));

    IOBuf reply;
    reply.append("bye");
    EXPECT_EQ(3, reply.cut_into_SSL_channel(client.ssl(), &ssl_error));
    EXPECT_EQ(SSL_ERROR_NONE, ssl_error);
    EXPECT_TRUE(reply.empty());
}

}  // namespace
