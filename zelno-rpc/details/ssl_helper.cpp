// The server's Diffie-Hellman parameters travel through OpenSSL's temporary-DH callback, which
// OpenSSL 3 marks deprecated but keeps working; this file alone uses it.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "zelno-rpc/details/ssl_helper.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include <ostream>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/errno.h"
#include "base/logging.h"
#include "zelno-rpc/errno.h"

namespace zelno {
namespace rpc {

namespace {

DH* g_dh_2048 = nullptr;
DH* g_dh_4096 = nullptr;
DH* g_dh_8192 = nullptr;

// PEM text (after any leading line breaks) rather than a file name.
bool IsPemString(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == '\n' || text[i] == '\r')) {
        ++i;
    }
    return text.compare(i, 10, "-----BEGIN") == 0;
}

SSLError LastSSLError() { return SSLError(ERR_get_error()); }

// What a log may say about a private key: its file name, never inline key text.
std::string NameOfKey(const std::string& private_key) {
    return IsPemString(private_key) ? std::string("the given private key") : private_key;
}

int LoadPrivateKey(SSL_CTX* ctx, const std::string& private_key) {
    if (IsPemString(private_key)) {
        BIO* bio = BIO_new_mem_buf(private_key.data(), static_cast<int>(private_key.size()));
        EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                                       : nullptr;
        BIO_free(bio);
        const int ok = key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1;
        EVP_PKEY_free(key);
        if (!ok) {
            LOG(ERROR) << "Fail to load " << NameOfKey(private_key) << ": " << LastSSLError();
            return -1;
        }
        return 0;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, private_key.c_str(), SSL_FILETYPE_PEM) != 1) {
        LOG(ERROR) << "Fail to load " << private_key << ": " << LastSSLError();
        return -1;
    }
    return 0;
}

// Parses "TLSv1, TLSv1.1, TLSv1.2" into a mask. -1 on an unknown name.
int ParseSSLProtocols(const std::string& text) {
    static const char* const kNames[] = {"SSLv3", "TLSv1", "TLSv1.1", "TLSv1.2"};
    static const int kBits[] = {SSLv3, TLSv1, TLSv1_1, TLSv1_2};
    int mask = 0;
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find(',', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        size_t first = begin;
        size_t last = end;
        while (first < last && isspace(static_cast<unsigned char>(text[first]))) {
            ++first;
        }
        while (last > first && isspace(static_cast<unsigned char>(text[last - 1]))) {
            --last;
        }
        if (first < last) {
            const std::string field = text.substr(first, last - first);
            bool known = false;
            for (size_t i = 0; i < sizeof(kNames) / sizeof(kNames[0]); ++i) {
                if (strncasecmp(field.c_str(), kNames[i], field.size()) == 0) {
                    mask |= kBits[i];
                    known = true;
                    break;
                }
            }
            if (!known) {
                LOG(ERROR) << "Unknown SSL protocol=" << field;
                return -1;
            }
        }
        begin = end + 1;
    }
    return mask;
}

DH* MakeDH(BIGNUM* (*get_prime)(BIGNUM*)) {
    DH* dh = DH_new();
    if (dh == nullptr) {
        return nullptr;
    }
    BIGNUM* p = get_prime(nullptr);
    BIGNUM* g = BN_new();
    if (p == nullptr || g == nullptr || BN_set_word(g, 2) != 1 ||
        DH_set0_pqg(dh, p, nullptr, g) != 1) {
        BN_free(p);
        BN_free(g);
        DH_free(dh);
        return nullptr;
    }
    return dh;
}

// A renegotiation on a connected TLS socket reopens it to attacks on renegotiation: the socket is
// closed. TLS 1.3 has no renegotiation; its post-handshake messages also start "handshakes" here.
void SSLInfoCallback(const SSL* ssl, int where, int ret) {
    if ((where & SSL_CB_HANDSHAKE_START) == 0 || SSL_version(ssl) >= TLS1_3_VERSION) {
        return;
    }
    const SocketId id = reinterpret_cast<uintptr_t>(SSL_get_app_data(ssl));
    SocketUniquePtr socket;
    if (Socket::Address(id, &socket) == 0 && socket->ssl_state() == SSL_CONNECTED) {
        LOG(WARNING) << "Close " << *socket << " due to insecure "
                     << "renegotiation detected (CVE-2009-3555)";
        socket->SetFailed();
    }
}

void SSLMessageCallback(int write_p, int version, int content_type, const void* buf, size_t len,
                        SSL* ssl, void* arg) {}

}  // namespace

std::ostream& operator<<(std::ostream& os, const SSLError& ssl_error) {
    char buf[128];
    ERR_error_string_n(ssl_error.error, buf, sizeof(buf));
    return os << buf;
}

std::ostream& operator<<(std::ostream& os, const CertInfo& cert) {
    os << "certificate[";
    if (IsPemString(cert.certificate)) {
        const size_t newline = cert.certificate.find('\n');
        const size_t start = newline == std::string::npos ? 0 : newline + 1;
        os << cert.certificate.substr(start, 16) << "...";
    } else {
        os << cert.certificate;
    }
    os << "] private-key[";
    if (IsPemString(cert.private_key)) {
        os << "...";
    } else {
        os << cert.private_key;
    }
    return os << "]";
}

void PrintCertificate(std::ostream& os, X509* certificate) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        return;
    }
    BIO_printf(bio, "[CERTIFICATE]\n* subject: ");
    X509_NAME_print(bio, X509_get_subject_name(certificate), 0);
    BIO_printf(bio, "\n* start date: ");
    ASN1_TIME_print(bio, X509_get0_notBefore(certificate));
    BIO_printf(bio, "\n* expire date: ");
    ASN1_TIME_print(bio, X509_get0_notAfter(certificate));
    BIO_printf(bio, "\n* common name: ");
    std::vector<std::string> hostnames;
    ExtractHostnames(certificate, &hostnames);
    for (const std::string& name : hostnames) {
        BIO_printf(bio, "%s; ", name.c_str());
    }
    BIO_printf(bio, "\n* issuer: ");
    X509_NAME_print(bio, X509_get_issuer_name(certificate), 0);
    BIO_printf(bio, "\n");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    os.write(data, size);
    BIO_free(bio);
}

void PrintSSLSession(std::ostream& os, SSL* ssl) {
    os << "[SSL HANDSHAKE]"
       << "\n* cipher: " << SSL_get_cipher(ssl) << "\n* protocol: " << SSL_get_version(ssl)
       << "\n* verify: " << ((SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) ? "success" : "none")
       << "\n";
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (peer != nullptr) {
        os << "\n";
        PrintCertificate(os, peer);
        X509_free(peer);
    }
}

const char* SSLStateToString(SSLState state) {
    switch (state) {
    case SSL_UNKNOWN:
        return "SSL_UNKNOWN";
    case SSL_OFF:
        return "SSL_OFF";
    case SSL_CONNECTING:
        return "SSL_CONNECTING";
    case SSL_CONNECTED:
        return "SSL_CONNECTED";
    }
    return "Bad SSLState";
}

int LoadCertificate(SSL_CTX* ctx, const std::string& certificate, const std::string& private_key,
                    std::vector<std::string>* hostnames) {
    if (LoadPrivateKey(ctx, private_key) != 0) {
        return -1;
    }
    BIO* bio = nullptr;
    if (IsPemString(certificate)) {
        bio = BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size()));
    } else {
        bio = BIO_new_file(certificate.c_str(), "r");
        if (bio == nullptr) {
            LOG(ERROR) << "Fail to read " << certificate << ": " << LastSSLError();
            return -1;
        }
    }
    // The text of the certificate in logs: its file name, or the start of the PEM text.
    CertInfo named;
    named.certificate = certificate;
    X509* x = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
    if (x == nullptr) {
        LOG(ERROR) << "Fail to parse " << named << ": " << LastSSLError();
        BIO_free(bio);
        return -1;
    }
    if (SSL_CTX_use_certificate(ctx, x) != 1) {
        LOG(ERROR) << "Fail to load " << named << ": " << LastSSLError();
        X509_free(x);
        BIO_free(bio);
        return -1;
    }
    SSL_CTX_clear_chain_certs(ctx);
    while (true) {
        X509* chain = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (chain == nullptr) {
            break;
        }
        // add0 takes the certificate on success only.
        if (SSL_CTX_add0_chain_cert(ctx, chain) != 1) {
            LOG(ERROR) << "Fail to load chain certificate in " << named << ": " << LastSSLError();
            X509_free(chain);
            X509_free(x);
            BIO_free(bio);
            return -1;
        }
    }
    BIO_free(bio);
    const unsigned long error = ERR_peek_last_error();
    if (error != 0 &&
        !(ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE)) {
        LOG(ERROR) << "Fail to read chain certificate in " << named << ": " << LastSSLError();
        X509_free(x);
        return -1;
    }
    ERR_clear_error();
    if (SSL_CTX_check_private_key(ctx) != 1) {
        LOG(ERROR) << "Fail to verify " << NameOfKey(private_key) << ": " << LastSSLError();
        X509_free(x);
        return -1;
    }
    if (hostnames != nullptr) {
        ExtractHostnames(x, hostnames);
    }
    X509_free(x);
    return 0;
}

int SetSSLOptions(SSL_CTX* ctx, const std::string& ciphers, int protocols,
                  const VerifyOptions& verify) {
    long options = SSL_OP_ALL | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                   SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION | SSL_OP_NO_SSLv3 |
                   SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1;
    if ((protocols & TLSv1_2) == 0) {
        options |= SSL_OP_NO_TLSv1_2;
    }
    SSL_CTX_set_options(ctx, options);
    // Versions below TLS 1.2 have known weaknesses: they are never offered, whatever the mask.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    if (!ciphers.empty() && SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) {
        LOG(ERROR) << "Fail to set cipher list to " << ciphers << ": " << LastSSLError();
        return -1;
    }

    if (verify.verify_depth <= 0) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        SSL_CTX_set_verify_depth(ctx, verify.verify_depth);
        if (!verify.ca_file_path.empty()) {
            if (SSL_CTX_load_verify_locations(ctx, verify.ca_file_path.c_str(), nullptr) != 1) {
                LOG(ERROR) << "Fail to load CA file " << verify.ca_file_path << ": "
                           << LastSSLError();
                return -1;
            }
        } else {
            const std::string default_file = std::string(X509_get_default_cert_area()) + "/cert.pem";
            if (SSL_CTX_load_verify_locations(ctx, default_file.c_str(), nullptr) != 1) {
                LOG(WARNING) << "Fail to load default CA file " << default_file << ": "
                             << LastSSLError();
                // The system's CA folder may still hold what the file would have.
                SSL_CTX_set_default_verify_paths(ctx);
            }
        }
    }
    SSL_CTX_set_info_callback(ctx, SSLInfoCallback);
    SSL_CTX_set_msg_callback(ctx, SSLMessageCallback);
    return 0;
}

SSL_CTX* CreateClientSSLContext(const ChannelSSLOptions& options) {
    if (!options.enable) {
        return nullptr;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        LOG(ERROR) << "Fail to new SSL_CTX: " << LastSSLError();
        return nullptr;
    }
    if (!options.client_cert.certificate.empty() &&
        LoadCertificate(ctx, options.client_cert.certificate, options.client_cert.private_key,
                        nullptr) != 0) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    const int protocols = ParseSSLProtocols(options.protocols);
    if (protocols < 0 ||
        SetSSLOptions(ctx, options.ciphers, protocols, options.verify) != 0) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
    return ctx;
}

SSL_CTX* CreateServerSSLContext(const std::string& certificate, const std::string& private_key,
                                const ServerSSLOptions& options,
                                std::vector<std::string>* hostnames) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        LOG(ERROR) << "Fail to new SSL_CTX: " << LastSSLError();
        return nullptr;
    }
    if (LoadCertificate(ctx, certificate, private_key, hostnames) != 0) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    const int protocols = options.disable_ssl3 ? (TLSv1 | TLSv1_1 | TLSv1_2)
                                               : (SSLv3 | TLSv1 | TLSv1_1 | TLSv1_2);
    if (SetSSLOptions(ctx, options.ciphers, protocols, options.verify) != 0) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (options.release_buffer) {
        SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    }
    SSL_CTX_set_timeout(ctx, options.session_lifetime_s);
    SSL_CTX_sess_set_cache_size(ctx, options.session_cache_size);
    SSL_CTX_set_tmp_dh_callback(ctx, SSLGetDHCallback);
    const int nid = OBJ_sn2nid(options.ecdhe_curve_name.c_str());
    if (nid == NID_undef || SSL_CTX_set1_groups(ctx, &nid, 1) != 1) {
        LOG(ERROR) << "Fail to find ECDHE named curve=" << options.ecdhe_curve_name << ": "
                   << LastSSLError();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

void ExtractHostnames(X509* certificate, std::vector<std::string>* hostnames) {
    STACK_OF(GENERAL_NAME)* names = static_cast<STACK_OF(GENERAL_NAME)*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (names != nullptr) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
            if (name->type != GEN_DNS) {
                continue;
            }
            unsigned char* utf8 = nullptr;
            const int length = ASN1_STRING_to_UTF8(&utf8, name->d.dNSName);
            if (length < 0) {
                continue;
            }
            hostnames->push_back(std::string(reinterpret_cast<char*>(utf8),
                                             strnlen(reinterpret_cast<char*>(utf8), length)));
            OPENSSL_free(utf8);
        }
        GENERAL_NAMES_free(names);
    }
    X509_NAME* subject = X509_get_subject_name(certificate);
    int i = -1;
    while ((i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) != -1) {
        ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, value);
        if (length < 0) {
            continue;
        }
        hostnames->push_back(std::string(reinterpret_cast<char*>(utf8), length));
        OPENSSL_free(utf8);
    }
}

SSL* CreateSSLSession(SSL_CTX* ctx, SocketId id, int fd, bool server_mode) {
    if (ctx == nullptr) {
        LOG(WARNING) << "Lack SSL_ctx to create an SSL session";
        return nullptr;
    }
    SSL* ssl = SSL_new(ctx);
    if (ssl == nullptr) {
        LOG(ERROR) << "Fail to SSL_new: " << LastSSLError();
        return nullptr;
    }
    if (SSL_set_fd(ssl, fd) != 1) {
        LOG(ERROR) << "Fail to SSL_set_fd: " << LastSSLError();
        SSL_free(ssl);
        return nullptr;
    }
    if (server_mode) {
        SSL_set_accept_state(ssl);
    } else {
        SSL_set_connect_state(ssl);
    }
    SSL_set_app_data(ssl, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
    return ssl;
}

void AddBIOBuffer(SSL* ssl, int fd, int bufsize) {
    BIO* rbio = BIO_new(BIO_f_buffer());
    BIO* wbio = BIO_new(BIO_f_buffer());
    BIO* rfd = BIO_new_socket(fd, BIO_NOCLOSE);
    BIO* wfd = BIO_new_socket(fd, BIO_NOCLOSE);
    if (rbio == nullptr || wbio == nullptr || rfd == nullptr || wfd == nullptr) {
        // Without buffers the session keeps reading and writing the descriptor directly.
        BIO_free(rbio);
        BIO_free(wbio);
        BIO_free(rfd);
        BIO_free(wfd);
        return;
    }
    BIO_set_buffer_size(rbio, bufsize);
    BIO_set_buffer_size(wbio, bufsize);
    SSL_set_bio(ssl, BIO_push(rbio, rfd), BIO_push(wbio, wfd));
}

SSLState DetectSSLState(int fd, int* error_code) {
    // A TLS record header (5 bytes) and the type of the first handshake message.
    unsigned char header[6];
    const ssize_t n = recv(fd, header, sizeof(header), MSG_PEEK);
    if (n < 0) {
        if (errno == ENOTSOCK) {
            return SSL_OFF;
        }
        *error_code = errno;
        return SSL_UNKNOWN;
    }
    if (n == 0) {
        *error_code = 0;
        return SSL_UNKNOWN;
    }
    if (n < static_cast<ssize_t>(sizeof(header))) {
        *error_code = EAGAIN;
        return SSL_UNKNOWN;
    }
    if (header[0] == 0x16) {
        return header[5] == 0x01 ? SSL_CONNECTING : SSL_OFF;
    }
    if (header[0] & 0x80) {
        // An SSLv2-format record header; byte 2 is the message type.
        return header[2] == 0x01 ? SSL_CONNECTING : SSL_OFF;
    }
    return SSL_OFF;
}

int SSLDHInit() {
    if ((g_dh_2048 = MakeDH(BN_get_rfc3526_prime_2048)) == nullptr) {
        LOG(ERROR) << "Fail to initialize DH-2048";
        return -1;
    }
    if ((g_dh_4096 = MakeDH(BN_get_rfc3526_prime_4096)) == nullptr) {
        LOG(ERROR) << "Fail to initialize DH-4096";
        return -1;
    }
    if ((g_dh_8192 = MakeDH(BN_get_rfc3526_prime_8192)) == nullptr) {
        LOG(ERROR) << "Fail to initialize DH-8192";
        return -1;
    }
    return 0;
}

int SSLThreadInit() { return 0; }

DH* SSLGetDHCallback(SSL* ssl, int is_export, int keylength) {
    EVP_PKEY* key = SSL_get_privatekey(ssl);
    if (key != nullptr) {
        const int type = EVP_PKEY_get_base_id(key);
        if (type == EVP_PKEY_RSA || type == EVP_PKEY_DSA) {
            keylength = EVP_PKEY_get_bits(key);
        }
    }
    if (keylength >= 8192) {
        return g_dh_8192;
    }
    if (keylength >= 4096) {
        return g_dh_4096;
    }
    // Parameters below 2048 bits can be broken: smaller keys get 2048 bits as well.
    return g_dh_2048;
}

}  // namespace rpc
}  // namespace zelno
