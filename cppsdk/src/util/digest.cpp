#include "cppsdk/include/zcesdk/util/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace zelno {
namespace zobs {
namespace cppsdk {

std::string hmac_sha256(const std::string& key, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

namespace {

// One OpenSSL message-digest context of a fixed algorithm.
class EvpDigest {
public:
    explicit EvpDigest(const EVP_MD* type) : _context(EVP_MD_CTX_new()) {
        EVP_DigestInit_ex(_context, type, nullptr);
    }
    ~EvpDigest() { EVP_MD_CTX_free(_context); }
    EvpDigest(const EvpDigest&) = delete;
    EvpDigest& operator=(const EvpDigest&) = delete;

    void update(const void* data, size_t length) { EVP_DigestUpdate(_context, data, length); }
    void final(unsigned char* digest) { EVP_DigestFinal_ex(_context, digest, nullptr); }

private:
    EVP_MD_CTX* _context;
};

class OpenSSLMD5Util : public MD5Util {
public:
    OpenSSLMD5Util() : _digest(EVP_md5()) {}
    void Update(void* data, size_t length) override { _digest.update(data, length); }
    void Final(unsigned char* digest) override { _digest.final(digest); }

private:
    EvpDigest _digest;
};

class OpenSSLSHA256Util : public SHA256Util {
public:
    OpenSSLSHA256Util() : _digest(EVP_sha256()) {}
    void Update(void* data, size_t length) override { _digest.update(data, length); }
    void Final(unsigned char* digest) override { _digest.final(digest); }

private:
    EvpDigest _digest;
};

}  // namespace

MD5Util* create_md5_util() { return new OpenSSLMD5Util(); }

void destroy_md5_util(MD5Util* util) { delete util; }

SHA256Util* create_sha256_util() { return new OpenSSLSHA256Util(); }

void destroy_sha256_uitl(SHA256Util* util) { delete util; }

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
