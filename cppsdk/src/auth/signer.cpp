#include "cppsdk/include/zcesdk/auth/signer.h"

#include <set>

#include "cppsdk/include/zcesdk/util/log_util.h"
#include "cppsdk/include/zcesdk/util/string_util.h"
#include "cppsdk/include/zcesdk/util/time_util.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

namespace {

const char kTokenHeader[] = "x-zce-security-token";

std::string canonical_query(const StringMap& parameters) {
    std::set<std::string> items;
    for (const auto& parameter : parameters) {
        items.insert(StringUtil::url_encode(StringUtil::trim(parameter.first), true) + "=" +
                     StringUtil::url_encode(StringUtil::trim(parameter.second), true));
    }
    std::string query;
    for (const std::string& item : items) {
        if (!query.empty()) {
            query.push_back('&');
        }
        query.append(item);
    }
    return query;
}

std::string canonical_without_token(const HttpRequest& request) {
    return std::string(method_str(request.method())) + "\n" +
           StringUtil::url_encode(request.uri(), false) + "\n" +
           canonical_query(request.parameters()) + "\n" + "host:" +
           StringUtil::url_encode(request.host(), true);
}

}  // namespace

DefaultSigner::DefaultSigner(const ClientOptions& options)
    : _sign_expire_seconds(options.sign_expire_seconds) {}

std::string DefaultSigner::canonical_request(const HttpRequest& request,
                                             const std::string& sts_token) {
    std::string canonical = canonical_without_token(request);
    if (!sts_token.empty()) {
        canonical.append("\n").append(kTokenHeader).append(":").append(
            StringUtil::url_encode(sts_token, true));
    }
    return canonical;
}

std::string DefaultSigner::generate_auth(HttpRequest* request, int expire_seconds) {
    return generate_auth_at(request, expire_seconds, TimeUtil::now());
}

std::string DefaultSigner::generate_auth_at(HttpRequest* request, int expire_seconds,
                                            time_t signing_time) {
    std::string prefix = "zce-auth-v1/" + _credential.ak() + "/" +
                         DateUtil::format_iso8601_date(signing_time) + "/" +
                         std::to_string(expire_seconds);
    std::string signing_key = StringUtil::hmac_sha256_hex(_credential.sk(), prefix);
    const std::string& token = _credential.sts_token();
    std::string canonical = canonical_request(*request, token);
    SDK_LOG(SDK_LOG_DEBUG) << "canonical request: [" << canonical_without_token(*request)
                           << (token.empty() ? "" : "\nx-zce-security-token:<hidden>") << "]";
    std::string signature = StringUtil::hmac_sha256_hex(signing_key, canonical);
    std::string signed_headers = "host";
    if (!token.empty()) {
        signed_headers.append(";").append(kTokenHeader);
        request->append_header(kTokenHeader, token);
    }
    return prefix + "/" + signed_headers + "/" + signature;
}

void DefaultSigner::sign(HttpRequest* request) {
    request->append_header("Authorization", generate_auth(request, _sign_expire_seconds));
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
