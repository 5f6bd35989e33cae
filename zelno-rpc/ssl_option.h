// TLS settings of client channels. The channel keeps a copy; the shared client connection of a
// server is keyed, among others, by these settings, so copying copies every member.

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
    // File of trusted CA certificates; empty means the TLS library's default.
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
    ChannelSSLOptions() : enable(false), ciphers("DEFAULT"), protocols("TLSv1, TLSv1.1, TLSv1.2") {}

    // Use TLS on the channel's connections.
    bool enable;
    // OpenSSL cipher list; empty leaves the library's choice.
    std::string ciphers;
    // Comma-separated protocol names.
    std::string protocols;
    // Server name sent in the handshake.
    std::string sni_name;
    // Client certificate; none when its certificate is empty.
    CertInfo client_cert;
    // Verification of the server.
    VerifyOptions verify;
};

}  // namespace rpc
}  // namespace zelno
