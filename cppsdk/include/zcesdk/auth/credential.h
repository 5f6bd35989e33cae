// The key pair a client signs with: access key id, secret access key and, for temporary
// credentials, a security token. The secret key never leaves the process: it only keys an HMAC,
// and no log line carries it or the token.

#pragma once

#include <string>

namespace zelno {
namespace zobs {
namespace cppsdk {

class Credential {
public:
    Credential() {}
    Credential(const std::string& ak, const std::string& sk) : _ak(ak), _sk(sk) {}
    Credential(const std::string& ak, const std::string& sk, const std::string& sts_token)
        : _ak(ak), _sk(sk), _sts_token(sts_token) {}

    const std::string& ak() const { return _ak; }
    const std::string& sk() const { return _sk; }
    // Empty for permanent keys.
    const std::string& sts_token() const { return _sts_token; }

private:
    std::string _ak;
    std::string _sk;
    std::string _sts_token;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
