// TLS contexts and sessions over OpenSSL: client contexts (one per shared client connection,
// made by the socket map), server contexts (one per certificate, made by a server), one session per
// connection (made by the socket's handshake), and the detection of TLS from the first bytes a
// server connection receives, so one port serves TLS and plain clients alike.
//
// Every function may run in any thread. Failures are logged at ERROR with OpenSSL's error text and
// give null or -1 after freeing what was made; a private key given inline is never logged.

#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "zelno-rpc/socket.h"
#include "zelno-rpc/ssl_option.h"

struct dh_st;
typedef struct dh_st DH;

namespace zelno {
namespace rpc {

// Bits of protocol masks.
enum SSLProtocol {
    SSLv3 = 1 << 0,
    TLSv1 = 1 << 1,
    TLSv1_1 = 1 << 2,
    TLSv1_2 = 1 << 3,
};

// An OpenSSL error code; printed as OpenSSL's text of it.
struct SSLError {
    explicit SSLError(unsigned long error) : error(error) {}
    unsigned long error;
};
std::ostream& operator<<(std::ostream& os, const SSLError& ssl_error);

// "certificate[<file or start of the PEM text>...] private-key[<file or ...>]".
std::ostream& operator<<(std::ostream& os, const CertInfo& cert);

// Subject, validity, host names and issuer of a certificate.
void PrintCertificate(std::ostream& os, X509* certificate);
// Cipher, protocol, verification and the peer's certificate of a session.
void PrintSSLSession(std::ostream& os, SSL* ssl);

// "SSL_UNKNOWN", "SSL_OFF", "SSL_CONNECTING", "SSL_CONNECTED", or "Bad SSLState".
const char* SSLStateToString(SSLState state);

// A client context owned by the caller (SSL_CTX_free), or null: without a log when TLS is not
// enabled, with one when a setting is refused.
SSL_CTX* CreateClientSSLContext(const ChannelSSLOptions& options);

// A server context for one certificate, owned by the caller; the certificate's host names are
// appended to *hostnames when given. Null on failure.
SSL_CTX* CreateServerSSLContext(const std::string& certificate, const std::string& private_key,
                                const ServerSSLOptions& options,
                                std::vector<std::string>* hostnames);

// Loads a certificate (with its chain) and its private key, each a file path or PEM text. 0 or -1.
int LoadCertificate(SSL_CTX* ctx, const std::string& certificate, const std::string& private_key,
                    std::vector<std::string>* hostnames);

// Options shared by both sides: protocols (a mask of SSLProtocol; TLS 1.2 is the floor whatever
// it says), ciphers and verification of the peer. 0 or -1.
int SetSSLOptions(SSL_CTX* ctx, const std::string& ciphers, int protocols,
                  const VerifyOptions& verify);

// Appends the DNS names of the certificate, then its common names.
void ExtractHostnames(X509* certificate, std::vector<std::string>* hostnames);

// A session on fd that carries the socket's id (for callbacks that reach the socket), or null.
SSL* CreateSSLSession(SSL_CTX* ctx, SocketId id, int fd, bool server_mode);

// Puts a buffer of bufsize bytes under the session in each direction.
void AddBIOBuffer(SSL* ssl, int fd, int bufsize);

// From the first bytes of a server connection, without consuming them: SSL_CONNECTING for a TLS
// client hello, SSL_OFF for anything else, SSL_UNKNOWN while too few bytes arrived (*error_code
// EAGAIN), at end of file (0) or on a read error (its errno).
SSLState DetectSSLState(int fd, int* error_code);

// Builds the Diffie-Hellman parameters servers use (2048 bits at least). 0 or -1. Called once by
// the global initialisation.
int SSLDHInit();
// Nothing to do with the TLS library of this system; 0.
int SSLThreadInit();

// The server contexts' Diffie-Hellman callback: parameters of at least 2048 bits, larger for larger
// keys.
DH* SSLGetDHCallback(SSL* ssl, int is_export, int keylength);

}  // namespace rpc
}  // namespace zelno
