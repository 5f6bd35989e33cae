// S3Signer: AWS Signature Version 4 for S3 requests sent in the "Authorization" header.
//
// The canonical URI is the path percent-encoded with "/" kept, exactly as the transport encodes
// the path it sends (S3 does not encode a second time); query names and values are
// percent-encoded with "/" encoded and sorted. The caller decides which headers are signed and
// passes them by lower-case name; "host" and "x-amz-date" must be among them.
// Stateless apart from the keys: one signer serves any number of threads.

#pragma once

#include <time.h>

#include <map>
#include <string>

namespace tovrafs {

typedef std::map<std::string, std::string> S3HeaderMap;  // lower-case name -> value

class S3Signer {
public:
    S3Signer(const std::string& access_key_id, const std::string& secret_access_key,
             const std::string& region, const std::string& service = "s3");

    // "AWS4-HMAC-SHA256 Credential=<key>/<date>/<region>/<service>/aws4_request,
    // SignedHeaders=<names>,Signature=<hex>" for the request; amz_date is the value of its
    // x-amz-date header ("YYYYMMDDTHHMMSSZ").
    std::string authorization(const std::string& method, const std::string& path,
                              const std::map<std::string, std::string>& parameters,
                              const S3HeaderMap& signed_headers, const std::string& payload_hash,
                              const std::string& amz_date) const;

    // The canonical request, the string to sign and the signing key, for tests and diagnostics.
    static std::string canonical_request(const std::string& method, const std::string& path,
                                         const std::map<std::string, std::string>& parameters,
                                         const S3HeaderMap& signed_headers,
                                         const std::string& payload_hash);
    std::string string_to_sign(const std::string& canonical_request,
                               const std::string& amz_date) const;
    // The raw 32-byte key of the day (the first eight characters of amz_date).
    std::string signing_key(const std::string& amz_date) const;

    // "YYYYMMDDTHHMMSSZ" of a time in UTC.
    static std::string amz_date(time_t seconds);

private:
    std::string scope(const std::string& amz_date) const;

    const std::string _access_key_id;
    const std::string _secret_access_key;  // never logged
    const std::string _region;
    const std::string _service;
};

// Lower-case hexadecimal SHA-256 of data.
std::string sha256_hex(const std::string& data);

}  // namespace tovrafs
