// The fixed texts the http and h2 protocols share: one process-wide table of header names and
// values (CommonStrings, written in lower case as the framework writes its own names), and the
// radix and printf format of the log-id header.
//
// The table is created once under a once-only guard (the static initialisation of this file does
// it, so it exists before main) and read without locks afterwards; it lives until the process
// ends. The flags http_common_strings_log_id and http_common_strings_log_id_scale are read at
// every use.

#pragma once

#include <string>

#include <gflags/gflags_declare.h>

namespace zelno {
namespace rpc {

DECLARE_string(http_common_strings_log_id);     // name of the log-id header; empty: "log-id"
DECLARE_int32(http_common_strings_log_id_scale);  // radix of log ids: 10 or 16

namespace policy {

struct CommonStrings {
    CommonStrings();

    // The name of the log-id header: http_common_strings_log_id when it is set, else LOG_ID.
    const std::string& get_log_id() const;

    const std::string ACCEPT;
    const std::string DEFAULT_ACCEPT;
    const std::string USER_AGENT;
    const std::string DEFAULT_USER_AGENT;
    const std::string CONTENT_TYPE;
    const std::string CONTENT_TYPE_TEXT;
    const std::string CONTENT_TYPE_JSON;
    const std::string CONTENT_TYPE_PROTO;
    const std::string CONTENT_TYPE_SPRING_PROTO;
    const std::string ERROR_CODE;
    const std::string AUTHORIZATION;
    const std::string ACCEPT_ENCODING;
    const std::string CONTENT_ENCODING;
    const std::string CONTENT_LENGTH;
    const std::string GZIP;
    const std::string CONNECTION;
    const std::string KEEP_ALIVE;
    const std::string CLOSE;
    const std::string LOG_ID;
    const std::string DEFAULT_METHOD;
    const std::string NO_METHOD;
    const std::string H2_SCHEME;
    const std::string H2_SCHEME_HTTP;
    const std::string H2_SCHEME_HTTPS;
    const std::string H2_AUTHORITY;
    const std::string H2_PATH;
    const std::string H2_STATUS;
    const std::string STATUS_200;
    const std::string H2_METHOD;
    const std::string METHOD_GET;
    const std::string METHOD_POST;
    // Empty: the gRPC content types are recognised by ParseContentType instead.
    const std::string CONTENT_TYPE_GRPC;
    const std::string TE;
    const std::string TRAILERS;
    const std::string GRPC_ENCODING;
    const std::string GRPC_ACCEPT_ENCODING;
    const std::string GRPC_ACCEPT_ENCODING_VALUE;
    const std::string GRPC_STATUS;
    const std::string GRPC_MESSAGE;
    const std::string GRPC_TIMEOUT;
    const std::string SNAPPY;
};

// Creates the table once; later calls do nothing.
void InitCommonStrings();

// The table; null before InitCommonStrings.
CommonStrings* get_common_strings();

// The radix of log ids: http_common_strings_log_id_scale (10 or 16), 10 for anything else.
int get_http_common_strings_log_id_scale();
// The printf format of log ids for that radix: "%llu" or "%llx".
const std::string& get_http_common_strings_log_id_format_string();
// The validator of http_common_strings_log_id_scale: accepts exactly 10 and 16.
bool valid_http_common_strings_log_id_scale(const char* flag_name, int value);

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
