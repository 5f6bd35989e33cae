// TLS settings of client channels and servers. A channel keeps a copy; the shared client
// connection of a server is keyed, among others, by the client settings, so copying copies every
// member.
//
// Clients verify the server by default: its certificate must chain to a trusted CA (the system's
// CAs unless ca_file_path names a file) and carry the server's name (sni_name, or else the
// server's IP address). Setting verify.verify_depth to 0 turns verification off explicitly.
// Connections use TLS 1.2 or later only.

#pragma once

#include <string>
#include <vector>

namespace zelno {
namespace rpc {

struct VerifyOptions {
    VerifyOptions() : verify_depth(0) {}

    // 0 or less: the peer's certificate is not verified; positive: it must verify with at most
    // this chain depth.
    int verify_depth;
    // File of trusted CA certificates; empty means the system's default CA locations.
    std::string ca_file_path;
};

struct CertInfo {
    // A file path, or the PEM text itself; may hold the certificate followed by its chain.
    std::string certificate;
    // A file path or the PEM text.
    std::string private_key;
    // Host names for which a server presents this certificate.
    std::vector<std::string> sni_filters;
};

struct ChannelSSLOptions {
    // The chain depth a client verifies servers with unless told otherwise.
    static const int DEFAULT_VERIFY_DEPTH = 10;

    ChannelSSLOptions() : enable(false), ciphers("DEFAULT"), protocols("TLSv1, TLSv1.1, TLSv1.2") {
        verify.verify_depth = DEFAULT_VERIFY_DEPTH;
    }

    // Use TLS on the channel's connections.
    bool enable;
    // OpenSSL cipher list; empty leaves the library's choice.
    std::string ciphers;
    // Comma-separated protocol names among "SSLv3", "TLSv1", "TLSv1.1" and "TLSv1.2"; versions
    // below TLS 1.2 are never offered, TLS 1.3 always is.
    std::string protocols;
    // Server name sent in the handshake and required in the server's certificate.
    std::string sni_name;
    // Client certificate; none when its certificate is empty.
    CertInfo client_cert;
    // Verification of the server; verify_depth 0 turns it off.
    VerifyOptions verify;
};

struct ServerSSLOptions {
    ServerSSLOptions()
        : strict_sni(false), disable_ssl3(true), release_buffer(false), session_lifetime_s(300),
          session_cache_size(20480), ecdhe_curve_name("prime256v1") {}

    // The certificate presented when no SNI filter matches.
    CertInfo default_cert;
    // Further certificates, selected by the client's SNI.
    std::vector<CertInfo> certs;
    // Refuse a client whose SNI is missing or matches no certificate.
    bool strict_sni;
    // Kept for configurations that name it: SSLv3 (like every version below TLS 1.2) is never
    // offered.
    bool disable_ssl3;
    // Let the TLS library free the buffers of idle connections.
    bool release_buffer;
    // Lifetime of cached sessions, seconds.
    int session_lifetime_s;
    // Number of cached sessions.
    int session_cache_size;
    // OpenSSL cipher list; empty leaves the library's choice.
    std::string ciphers;
    // Named curve of ECDHE key exchange.
    std::string ecdhe_curve_name;
    // Verification of clients; 0 (the default) asks no client certificate.
    VerifyOptions verify;
};

}  // namespace rpc
}  // namespace zelno
