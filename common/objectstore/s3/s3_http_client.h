// S3HttpClient: the S3 API over the object-storage SDK's curl transport, signed with AWS
// Signature Version 4 over an unsigned payload, with path-style addresses ("/<bucket>/<key>").
//
// The endpoint's scheme decides the protocol ("https://host:port" is TLS with the peer's
// certificate verified, "http://" or no scheme is plain HTTP). One instance keeps a pool of curl
// handles (and so their connections) for one endpoint and one key pair; it is safe to call from
// any number of threads at once, and every call blocks until the exchange is over. Nothing is
// retried here: callers decide.
//
// Results: an S3Outcome whose response_code is the HTTP status of the reply (2xx success), -1
// when no reply came, or 22 when the request was refused before sending (a header value with a
// line break). ETags are always given without their quotes.

#pragma once

#include <stdint.h>
#include <time.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/objectstore/s3/s3_signer.h"
#include "common/objectstore/s3/s3_xml.h"
#include "cppsdk/include/zcesdk/client_options.h"
#include "cppsdk/include/zcesdk/http/curl_pool.h"
#include "cppsdk/include/zcesdk/io/stream.h"

namespace tovrafs {

struct S3ClientConfiguration {
    // "[http://|https://]host[:port]"; without a scheme plain HTTP.
    std::string endpoint;
    std::string access_key_id;
    std::string secret_access_key;  // never logged
    std::string region = "us-east-1";
    // A transfer that moves no byte for this long fails.
    int request_timeout_ms = 10000;
    int connect_timeout_ms = 5000;
    // Transfers (and kept connections) at once.
    int max_connections = 32;
    bool verify_ssl = true;
    std::string ca_file;  // empty: the system's trust store
};

struct S3Outcome {
    int response_code = 0;
    std::string error_code;  // the service's error code text, or the transport's failure
    std::string error_message;
    std::string request_id;

    bool ok() const { return response_code >= 200 && response_code < 300; }
};

// What a head or a get tells about an object.
struct S3ObjectInfo {
    int64_t content_length = -1;
    std::string content_type;
    time_t last_modified = 0;                      // seconds since the epoch
    std::string etag;                              // unquoted
    std::map<std::string, std::string> user_meta;  // from the x-amz-meta- headers
};

typedef std::map<std::string, std::string> S3UserMeta;

class S3HttpClient {
public:
    explicit S3HttpClient(const S3ClientConfiguration& configuration);
    ~S3HttpClient();

    // range: "bytes=a-b", or empty for the whole object. The body goes into *body (borrowed).
    S3Outcome get_object(const std::string& bucket, const std::string& key,
                         const std::string& range, zelno::zobs::cppsdk::OutputStream* body,
                         S3ObjectInfo* info);
    S3Outcome head_object(const std::string& bucket, const std::string& key, S3ObjectInfo* info);
    // body (borrowed) is sent whole from position 0; its size is its get_size().
    S3Outcome put_object(const std::string& bucket, const std::string& key,
                         zelno::zobs::cppsdk::InputStream* body, const S3UserMeta& user_meta,
                         std::string* etag);
    S3Outcome delete_object(const std::string& bucket, const std::string& key);
    // At most 1000 keys (the service's limit); *errors gets the keys that were not removed.
    S3Outcome delete_objects(const std::string& bucket, const std::vector<std::string>& keys,
                             std::vector<S3DeleteError>* errors);
    // continuation_token, prefix and delimiter are sent when not empty.
    S3Outcome list_objects_v2(const std::string& bucket, const std::string& prefix,
                              const std::string& continuation_token, const std::string& delimiter,
                              int32_t max_keys, S3ListPage* page);
    // copy_source "<bucket>/<key>"; with replace_meta the copy takes that user metadata
    // (directive REPLACE), without it the source's.
    S3Outcome copy_object(const std::string& bucket, const std::string& key,
                          const std::string& copy_source, const S3UserMeta* replace_meta,
                          std::string* etag);
    S3Outcome create_multipart_upload(const std::string& bucket, const std::string& key,
                                      std::string* upload_id);
    S3Outcome upload_part(const std::string& bucket, const std::string& key,
                          const std::string& upload_id, int part_number,
                          zelno::zobs::cppsdk::InputStream* body, std::string* etag);
    // range: "bytes=a-b" of the source.
    S3Outcome upload_part_copy(const std::string& bucket, const std::string& key,
                               const std::string& upload_id, int part_number,
                               const std::string& copy_source, const std::string& range,
                               std::string* etag);
    S3Outcome complete_multipart_upload(const std::string& bucket, const std::string& key,
                                        const std::string& upload_id,
                                        const std::vector<std::pair<int, std::string>>& parts,
                                        std::string* etag);
    S3Outcome abort_multipart_upload(const std::string& bucket, const std::string& key,
                                     const std::string& upload_id);

    const S3ClientConfiguration& configuration() const { return _configuration; }

private:
    struct Exchange;
    // Signs and sends one request; the body of a successful reply goes to exchange's sink or
    // into exchange->reply_body.
    S3Outcome send(Exchange* exchange);

    const S3ClientConfiguration _configuration;
    const S3Signer _signer;
    zelno::zobs::cppsdk::ClientOptions _transport_options;
    std::unique_ptr<zelno::zobs::cppsdk::EasyCurlPool> _pool;

    S3HttpClient(const S3HttpClient&) = delete;
    S3HttpClient& operator=(const S3HttpClient&) = delete;
};

// Sets the detail of the S3 client's own log lines: 0 none, 1 fatal, 2 error, 3 warn (failed
// transfers), 4 info, 5 debug and 6 trace (every request). Thread-safe.
void set_s3_log_level(int level);

}  // namespace tovrafs
