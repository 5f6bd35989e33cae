// Request signing with the "zce-auth-v1" scheme.
//
// The authorization text is "zce-auth-v1/<access key id>/<signing time>/<expiry seconds>/
// <signed headers>/<signature>". The signing key is HMAC-SHA256(secret key, the text up to the
// expiry) in hexadecimal; the signature is HMAC-SHA256(signing key as text, canonical request) in
// hexadecimal. The canonical request is four lines: the method; the path percent-encoded with "/"
// kept; the query parameters as "name=value" (both trimmed and percent-encoded with "/" encoded,
// "=" also for empty values), sorted and without repeats, joined by "&"; and "host:" with the
// percent-encoded host (plus a line "x-zce-security-token:" and the encoded token for temporary
// credentials). Other headers travel unsigned; the signing time bounds the signature's validity.
//
// A signer belongs to one client; sign() and generate_auth() only read it and may run in many
// threads at once. Neither the secret key, the signing key nor the token is ever logged.

#pragma once

#include <time.h>

#include <string>

#include "cppsdk/include/zcesdk/auth/credential.h"
#include "cppsdk/include/zcesdk/client_options.h"
#include "cppsdk/include/zcesdk/http/http_request.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

class Signer {
public:
    virtual ~Signer() {}
    // The authorization text for the finished request, valid for expire_seconds.
    virtual std::string generate_auth(HttpRequest* request, int expire_seconds) = 0;
    // Appends the "Authorization" header.
    virtual void sign(HttpRequest* request) = 0;
    virtual std::string get_ak() = 0;
    virtual std::string get_sk() = 0;
};

class DefaultSigner : public Signer {
public:
    // Takes the signature lifetime from options.sign_expire_seconds; the credential starts empty.
    explicit DefaultSigner(const ClientOptions& options);

    void set_credential(const Credential& credential) { _credential = credential; }

    // With a security token, also appends the header "x-zce-security-token" to request.
    std::string generate_auth(HttpRequest* request, int expire_seconds) override;
    // generate_auth() with the given signing time (seconds since the epoch).
    std::string generate_auth_at(HttpRequest* request, int expire_seconds, time_t signing_time);
    void sign(HttpRequest* request) override;
    std::string get_ak() override { return _credential.ak(); }
    std::string get_sk() override { return _credential.sk(); }

    // The canonical request that the signature covers. Holds the token when there is one: never
    // log the result.
    static std::string canonical_request(const HttpRequest& request,
                                         const std::string& sts_token);

private:
    int _sign_expire_seconds;
    Credential _credential;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
