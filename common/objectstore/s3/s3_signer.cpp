#include "common/objectstore/s3/s3_signer.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "cppsdk/include/zcesdk/util/digest.h"
#include "cppsdk/include/zcesdk/util/string_util.h"

namespace tovrafs {

namespace sdk = zelno::zobs::cppsdk;

namespace {

const char kAlgorithm[] = "AWS4-HMAC-SHA256";

// A header value with its ends trimmed and every run of blanks inside made one space.
std::string canonical_value(const std::string& value) {
    std::string out;
    bool is_blank_run = false;
    for (char c : sdk::StringUtil::trim(value)) {
        if (c == ' ' || c == '\t') {
            is_blank_run = true;
            continue;
        }
        if (is_blank_run) {
            out.push_back(' ');
            is_blank_run = false;
        }
        out.push_back(c);
    }
    return out;
}

std::string signed_header_names(const S3HeaderMap& headers) {
    std::string names;
    for (const auto& header : headers) {
        if (!names.empty()) {
            names.push_back(';');
        }
        names.append(header.first);
    }
    return names;
}

}  // namespace

std::string sha256_hex(const std::string& data) {
    sdk::SHA256Util* digest = sdk::create_sha256_util();
    digest->Update(const_cast<char*>(data.data()), data.size());
    unsigned char out[32];
    digest->Final(out);
    sdk::destroy_sha256_uitl(digest);
    return sdk::StringUtil::hex(reinterpret_cast<const char*>(out), sizeof(out));
}

S3Signer::S3Signer(const std::string& access_key_id, const std::string& secret_access_key,
                   const std::string& region, const std::string& service)
    : _access_key_id(access_key_id),
      _secret_access_key(secret_access_key),
      _region(region),
      _service(service) {}

std::string S3Signer::canonical_request(const std::string& method, const std::string& path,
                                        const std::map<std::string, std::string>& parameters,
                                        const S3HeaderMap& signed_headers,
                                        const std::string& payload_hash) {
    std::vector<std::pair<std::string, std::string>> query;
    for (const auto& parameter : parameters) {
        query.emplace_back(sdk::StringUtil::url_encode(parameter.first, true),
                           sdk::StringUtil::url_encode(parameter.second, true));
    }
    std::sort(query.begin(), query.end());
    std::string out = method + "\n" + sdk::StringUtil::url_encode(path, false) + "\n";
    for (size_t i = 0; i < query.size(); ++i) {
        out.append(i == 0 ? "" : "&").append(query[i].first).append("=").append(query[i].second);
    }
    out.append("\n");
    for (const auto& header : signed_headers) {
        out.append(header.first).append(":").append(canonical_value(header.second)).append("\n");
    }
    out.append("\n").append(signed_header_names(signed_headers)).append("\n").append(payload_hash);
    return out;
}

std::string S3Signer::scope(const std::string& amz_date) const {
    return amz_date.substr(0, 8) + "/" + _region + "/" + _service + "/aws4_request";
}

std::string S3Signer::string_to_sign(const std::string& canonical_request,
                                     const std::string& amz_date) const {
    return std::string(kAlgorithm) + "\n" + amz_date + "\n" + scope(amz_date) + "\n" +
           sha256_hex(canonical_request);
}

std::string S3Signer::signing_key(const std::string& amz_date) const {
    const std::string date_key =
        sdk::hmac_sha256("AWS4" + _secret_access_key, amz_date.substr(0, 8));
    const std::string region_key = sdk::hmac_sha256(date_key, _region);
    const std::string service_key = sdk::hmac_sha256(region_key, _service);
    return sdk::hmac_sha256(service_key, "aws4_request");
}

std::string S3Signer::authorization(const std::string& method, const std::string& path,
                                    const std::map<std::string, std::string>& parameters,
                                    const S3HeaderMap& signed_headers,
                                    const std::string& payload_hash,
                                    const std::string& amz_date) const {
    const std::string to_sign = string_to_sign(
        canonical_request(method, path, parameters, signed_headers, payload_hash), amz_date);
    const std::string signature =
        sdk::StringUtil::hex(sdk::hmac_sha256(signing_key(amz_date), to_sign));
    return std::string(kAlgorithm) + " Credential=" + _access_key_id + "/" + scope(amz_date) +
           ",SignedHeaders=" + signed_header_names(signed_headers) + ",Signature=" + signature;
}

std::string S3Signer::amz_date(time_t seconds) {
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char text[32];
    strftime(text, sizeof(text), "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

}  // namespace tovrafs
