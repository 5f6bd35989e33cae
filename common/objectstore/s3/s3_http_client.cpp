#include "common/objectstore/s3/s3_http_client.h"

#include <time.h>

#include <algorithm>
#include <atomic>

#include <curl/curl.h>

#include "base/logging.h"
#include "cppsdk/include/zcesdk/http/http_client.h"
#include "cppsdk/include/zcesdk/http/http_request.h"
#include "cppsdk/include/zcesdk/http/http_response.h"
#include "cppsdk/include/zcesdk/io/memory_stream.h"
#include "cppsdk/include/zcesdk/util/digest.h"
#include "cppsdk/include/zcesdk/util/string_util.h"
#include "cppsdk/include/zcesdk/zobs/model/object_metadata.h"

namespace tovrafs {

namespace sdk = zelno::zobs::cppsdk;

namespace {

std::atomic<int> g_s3_log_level{5};

const char kUnsignedPayload[] = "UNSIGNED-PAYLOAD";
const char kUserMetaPrefix[] = "x-amz-meta-";

S3Outcome refused(const std::string& message) {
    S3Outcome outcome;
    outcome.response_code = 22;
    outcome.error_code = "InvalidArgument";
    outcome.error_message = message;
    return outcome;
}

bool has_line_break(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// "Tue, 15 Nov 1994 12:45:26 GMT" as seconds since the epoch; 0 when it does not read.
time_t parse_http_date(const std::string& text) {
    struct tm parts = {};
    if (strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &parts) == nullptr) {
        return 0;
    }
    return timegm(&parts);
}

void read_object_info(const sdk::HttpResponse& response, S3ObjectInfo* info) {
    if (info == nullptr) {
        return;
    }
    const std::string& length = response.header("content-length");
    info->content_length = length.empty() ? -1 : strtoll(length.c_str(), nullptr, 10);
    info->content_type = response.header("content-type");
    info->last_modified = parse_http_date(response.header("last-modified"));
    info->etag = sdk::unquote_etag(response.header("etag"));
    info->user_meta.clear();
    const size_t prefix_length = sizeof(kUserMetaPrefix) - 1;
    for (const auto& header : response.header()) {
        if (header.first.compare(0, prefix_length, kUserMetaPrefix) == 0) {
            info->user_meta[header.first.substr(prefix_length)] = header.second;
        }
    }
}

std::string base64_md5(const std::string& data) {
    sdk::MD5Util* digest = sdk::create_md5_util();
    digest->Update(const_cast<char*>(data.data()), data.size());
    unsigned char out[16];
    digest->Final(out);
    sdk::destroy_md5_util(digest);
    return sdk::StringUtil::base64_encode(std::string(reinterpret_cast<char*>(out), sizeof(out)));
}

// The copy source as S3 wants it: the bucket and key percent-encoded, "/" kept.
std::string encoded_copy_source(const std::string& copy_source) {
    return sdk::StringUtil::url_encode(copy_source, false);
}

}  // namespace

void set_s3_log_level(int level) { g_s3_log_level.store(level); }

struct S3HttpClient::Exchange {
    Exchange(sdk::HttpMethod method_in, const std::string& bucket_in, const std::string& key_in)
        : method(method_in), bucket(bucket_in), key(key_in) {}

    const sdk::HttpMethod method;
    const std::string bucket;
    const std::string key;  // empty for a request on the bucket
    std::map<std::string, std::string> parameters;
    S3HeaderMap headers;  // lower-case names; every one is signed
    sdk::InputStream* body = nullptr;
    sdk::OutputStream* sink = nullptr;  // null: the reply body goes to reply_body
    std::string reply_body;
    sdk::HttpResponse response;
};

S3HttpClient::S3HttpClient(const S3ClientConfiguration& configuration)
    : _configuration(configuration),
      _signer(configuration.access_key_id, configuration.secret_access_key, configuration.region) {
    _transport_options.endpoint = configuration.endpoint;
    _transport_options.connect_timeout_ms = configuration.connect_timeout_ms;
    _transport_options.is_verify_ssl = configuration.verify_ssl;
    _transport_options.ca_file = configuration.ca_file;
    _transport_options.is_use_curl_pool = true;
    _transport_options.curl_pool_size = std::max(1, configuration.max_connections);
    _transport_options.auto_cname_enabled = false;
    _pool.reset(new sdk::EasyCurlPool(_transport_options.curl_pool_size));
}

S3HttpClient::~S3HttpClient() {}

S3Outcome S3HttpClient::send(Exchange* exchange) {
    sdk::HttpRequest request;
    request.set_endpoint(_configuration.endpoint, _transport_options, std::string());
    std::string path = "/" + exchange->bucket;
    if (!exchange->key.empty()) {
        path += "/" + exchange->key;
    }
    request.set_uri(path);
    request.set_method(exchange->method);
    // A stalled transfer is caught by the low-speed limit below; a long one may go on.
    request.set_timeout(0);
    request.set_connect_timeout_ms(_configuration.connect_timeout_ms);
    for (const auto& parameter : exchange->parameters) {
        request.add_parameter(parameter.first, parameter.second);
    }
    exchange->headers["host"] = request.host();
    exchange->headers["x-amz-date"] = S3Signer::amz_date(time(nullptr));
    exchange->headers["x-amz-content-sha256"] = kUnsignedPayload;
    for (const auto& header : exchange->headers) {
        if (has_line_break(header.second)) {
            return refused("a value of header " + header.first + " holds a line break");
        }
        request.append_header(header.first, header.second);
    }
    request.append_header("authorization",
                          _signer.authorization(sdk::method_str(exchange->method), path,
                                                exchange->parameters, exchange->headers,
                                                kUnsignedPayload, exchange->headers["x-amz-date"]));
    if (exchange->body != nullptr) {
        exchange->body->seek(0);
        request.set_input_stream(exchange->body);
    }
    sdk::StringOutputStream text_sink(&exchange->reply_body);
    sdk::HttpResponse& response = exchange->response;
    response.set_output_stream(exchange->sink != nullptr ? exchange->sink : &text_sink);

    sdk::HttpClient client;
    client.set_curl_pool(_pool.get());
    client.set_options(&_transport_options);
    S3Outcome outcome;
    void* handle = client.prepare_curl(request, &response);
    if (handle == nullptr) {
        outcome.response_code = -1;
        outcome.error_code = "no transfer handle";
        return outcome;
    }
    const long stall_seconds = std::max(1, (_configuration.request_timeout_ms + 999) / 1000);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 0L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stall_seconds);
    const CURLcode code = curl_easy_perform(static_cast<CURL*>(handle));
    _pool->release(handle);

    if (code != CURLE_OK) {
        outcome.response_code = -1;
        outcome.error_code = curl_easy_strerror(code);
        if (g_s3_log_level.load() >= 3) {
            LOG(WARNING) << "s3 request failed: " << request.to_string() << " "
                         << curl_easy_strerror(code);
        }
        return outcome;
    }
    outcome.response_code = response.status_code();
    outcome.request_id = response.header("x-amz-request-id");
    if (!outcome.ok()) {
        S3ErrorBody error;
        if (parse_s3_error(response.get_error_message(), &error)) {
            outcome.error_code = error.code;
            outcome.error_message = error.message;
        } else {
            outcome.error_code = response.reason_phrase();
        }
    }
    if (g_s3_log_level.load() >= 5) {
        LOG(INFO) << "s3 request " << request.to_string() << " status: " << outcome.response_code
                  << " " << outcome.error_code;
    }
    return outcome;
}

// Some results come as "200 OK" with an <Error> body (the service failed after it had started
// answering): such a reply is a server failure.
static S3Outcome error_in_body(const S3Outcome& sent, const std::string& body) {
    S3Outcome outcome = sent;
    S3ErrorBody error;
    if (parse_s3_error(body, &error)) {
        outcome.response_code = 500;
        outcome.error_code = error.code;
        outcome.error_message = error.message;
    } else {
        outcome.response_code = -1;
        outcome.error_code = "MalformedReply";
        outcome.error_message = "the reply body does not read";
    }
    return outcome;
}

S3Outcome S3HttpClient::get_object(const std::string& bucket, const std::string& key,
                                   const std::string& range, sdk::OutputStream* body,
                                   S3ObjectInfo* info) {
    Exchange exchange(sdk::HTTP_METHOD_GET, bucket, key);
    if (!range.empty()) {
        exchange.headers["range"] = range;
    }
    exchange.sink = body;
    const S3Outcome outcome = send(&exchange);
    if (outcome.ok()) {
        read_object_info(exchange.response, info);
    }
    return outcome;
}

S3Outcome S3HttpClient::head_object(const std::string& bucket, const std::string& key,
                                    S3ObjectInfo* info) {
    Exchange exchange(sdk::HTTP_METHOD_HEAD, bucket, key);
    const S3Outcome outcome = send(&exchange);
    if (outcome.ok()) {
        read_object_info(exchange.response, info);
    }
    return outcome;
}

S3Outcome S3HttpClient::put_object(const std::string& bucket, const std::string& key,
                                   sdk::InputStream* body, const S3UserMeta& user_meta,
                                   std::string* etag) {
    Exchange exchange(sdk::HTTP_METHOD_PUT, bucket, key);
    exchange.body = body;
    for (const auto& meta : user_meta) {
        exchange.headers[kUserMetaPrefix + sdk::StringUtil::lower(meta.first)] = meta.second;
    }
    const S3Outcome outcome = send(&exchange);
    if (outcome.ok()) {
        *etag = sdk::unquote_etag(exchange.response.header("etag"));
    }
    return outcome;
}

S3Outcome S3HttpClient::delete_object(const std::string& bucket, const std::string& key) {
    Exchange exchange(sdk::HTTP_METHOD_DELETE, bucket, key);
    return send(&exchange);
}

S3Outcome S3HttpClient::delete_objects(const std::string& bucket,
                                       const std::vector<std::string>& keys,
                                       std::vector<S3DeleteError>* errors) {
    const std::string content = build_s3_delete_body(keys);
    sdk::BufferInputStream body(content.data(), static_cast<int64_t>(content.size()));
    Exchange exchange(sdk::HTTP_METHOD_POST, bucket, std::string());
    exchange.parameters["delete"] = "";
    exchange.headers["content-md5"] = base64_md5(content);
    exchange.headers["content-type"] = "application/xml";
    exchange.body = &body;
    S3Outcome outcome = send(&exchange);
    if (outcome.ok() && !parse_s3_delete_result(exchange.reply_body, errors)) {
        outcome = error_in_body(outcome, exchange.reply_body);
    }
    return outcome;
}

S3Outcome S3HttpClient::list_objects_v2(const std::string& bucket, const std::string& prefix,
                                        const std::string& continuation_token,
                                        const std::string& delimiter, int32_t max_keys,
                                        S3ListPage* page) {
    Exchange exchange(sdk::HTTP_METHOD_GET, bucket, std::string());
    exchange.parameters["list-type"] = "2";
    exchange.parameters["max-keys"] = std::to_string(max_keys);
    if (!prefix.empty()) {
        exchange.parameters["prefix"] = prefix;
    }
    if (!continuation_token.empty()) {
        exchange.parameters["continuation-token"] = continuation_token;
    }
    if (!delimiter.empty()) {
        exchange.parameters["delimiter"] = delimiter;
    }
    S3Outcome outcome = send(&exchange);
    if (outcome.ok() && !parse_s3_list_page(exchange.reply_body, page)) {
        outcome = error_in_body(outcome, exchange.reply_body);
    }
    return outcome;
}

S3Outcome S3HttpClient::copy_object(const std::string& bucket, const std::string& key,
                                    const std::string& copy_source, const S3UserMeta* replace_meta,
                                    std::string* etag) {
    Exchange exchange(sdk::HTTP_METHOD_PUT, bucket, key);
    exchange.headers["x-amz-copy-source"] = encoded_copy_source(copy_source);
    if (replace_meta != nullptr) {
        exchange.headers["x-amz-metadata-directive"] = "REPLACE";
        for (const auto& meta : *replace_meta) {
            exchange.headers[kUserMetaPrefix + sdk::StringUtil::lower(meta.first)] = meta.second;
        }
    }
    S3Outcome outcome = send(&exchange);
    if (outcome.ok() && !parse_s3_etag_result(exchange.reply_body, "CopyObjectResult", etag)) {
        outcome = error_in_body(outcome, exchange.reply_body);
    }
    return outcome;
}

S3Outcome S3HttpClient::create_multipart_upload(const std::string& bucket, const std::string& key,
                                                std::string* upload_id) {
    Exchange exchange(sdk::HTTP_METHOD_POST, bucket, key);
    exchange.parameters["uploads"] = "";
    S3Outcome outcome = send(&exchange);
    if (outcome.ok() && !parse_s3_upload_id(exchange.reply_body, upload_id)) {
        outcome = error_in_body(outcome, exchange.reply_body);
    }
    return outcome;
}

S3Outcome S3HttpClient::upload_part(const std::string& bucket, const std::string& key,
                                    const std::string& upload_id, int part_number,
                                    sdk::InputStream* body, std::string* etag) {
    Exchange exchange(sdk::HTTP_METHOD_PUT, bucket, key);
    exchange.parameters["partNumber"] = std::to_string(part_number);
    exchange.parameters["uploadId"] = upload_id;
    exchange.body = body;
    const S3Outcome outcome = send(&exchange);
    if (outcome.ok()) {
        *etag = sdk::unquote_etag(exchange.response.header("etag"));
    }
    return outcome;
}

S3Outcome S3HttpClient::upload_part_copy(const std::string& bucket, const std::string& key,
                                         const std::string& upload_id, int part_number,
                                         const std::string& copy_source, const std::string& range,
                                         std::string* etag) {
    Exchange exchange(sdk::HTTP_METHOD_PUT, bucket, key);
    exchange.parameters["partNumber"] = std::to_string(part_number);
    exchange.parameters["uploadId"] = upload_id;
    exchange.headers["x-amz-copy-source"] = encoded_copy_source(copy_source);
    exchange.headers["x-amz-copy-source-range"] = range;
    S3Outcome outcome = send(&exchange);
    if (outcome.ok() && !parse_s3_etag_result(exchange.reply_body, "CopyPartResult", etag)) {
        outcome = error_in_body(outcome, exchange.reply_body);
    }
    return outcome;
}

S3Outcome S3HttpClient::complete_multipart_upload(
    const std::string& bucket, const std::string& key, const std::string& upload_id,
    const std::vector<std::pair<int, std::string>>& parts, std::string* etag) {
    const std::string content = build_s3_complete_body(parts);
    sdk::BufferInputStream body(content.data(), static_cast<int64_t>(content.size()));
    Exchange exchange(sdk::HTTP_METHOD_POST, bucket, key);
    exchange.parameters["uploadId"] = upload_id;
    exchange.headers["content-type"] = "application/xml";
    exchange.body = &body;
    S3Outcome outcome = send(&exchange);
    if (outcome.ok() &&
        !parse_s3_etag_result(exchange.reply_body, "CompleteMultipartUploadResult", etag)) {
        outcome = error_in_body(outcome, exchange.reply_body);
    }
    return outcome;
}

S3Outcome S3HttpClient::abort_multipart_upload(const std::string& bucket, const std::string& key,
                                               const std::string& upload_id) {
    Exchange exchange(sdk::HTTP_METHOD_DELETE, bucket, key);
    exchange.parameters["uploadId"] = upload_id;
    return send(&exchange);
}

}  // namespace tovrafs
