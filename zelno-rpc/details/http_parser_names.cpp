#include "zelno-rpc/details/http_parser_names.h"

static_assert(HTTP_PARSER_VERSION_MAJOR == 2 && HTTP_PARSER_VERSION_MINOR == 9,
              "the state tables below follow http-parser 2.9");

namespace zelno {
namespace rpc {

namespace {

// http-parser's parser states, numbered as in the library (the first is 1).
enum HttpParserState {
    s_dead = 1,
    s_start_req_or_res,
    s_res_or_resp_H,
    s_start_res,
    s_res_H,
    s_res_HT,
    s_res_HTT,
    s_res_HTTP,
    s_res_http_major,
    s_res_http_dot,
    s_res_http_minor,
    s_res_http_end,
    s_res_first_status_code,
    s_res_status_code,
    s_res_status_start,
    s_res_status,
    s_res_line_almost_done,
    s_start_req,
    s_req_method,
    s_req_spaces_before_url,
    s_req_schema,
    s_req_schema_slash,
    s_req_schema_slash_slash,
    s_req_server_start,
    s_req_server,
    s_req_server_with_at,
    s_req_path,
    s_req_query_string_start,
    s_req_query_string,
    s_req_fragment_start,
    s_req_fragment,
    s_req_http_start,
    s_req_http_H,
    s_req_http_HT,
    s_req_http_HTT,
    s_req_http_HTTP,
    s_req_http_I,
    s_req_http_IC,
    s_req_http_major,
    s_req_http_dot,
    s_req_http_minor,
    s_req_http_end,
    s_req_line_almost_done,
    s_header_field_start,
    s_header_field,
    s_header_value_discard_ws,
    s_header_value_discard_ws_almost_done,
    s_header_value_discard_lws,
    s_header_value_start,
    s_header_value,
    s_header_value_lws,
    s_header_almost_done,
    s_chunk_size_start,
    s_chunk_size,
    s_chunk_parameters,
    s_chunk_size_almost_done,
    s_headers_almost_done,
    s_headers_done,
    s_chunk_data,
    s_chunk_data_almost_done,
    s_chunk_data_done,
    s_body_identity,
    s_body_identity_eof,
    s_message_done,
};

const char* const kStateNames[] = {
    "s_dead",
    "s_start_req_or_res",
    "s_res_or_resp_H",
    "s_start_res",
    "s_res_H",
    "s_res_HT",
    "s_res_HTT",
    "s_res_HTTP",
    "s_res_http_major",
    "s_res_http_dot",
    "s_res_http_minor",
    "s_res_http_end",
    "s_res_first_status_code",
    "s_res_status_code",
    "s_res_status_start",
    "s_res_status",
    "s_res_line_almost_done",
    "s_start_req",
    "s_req_method",
    "s_req_spaces_before_url",
    "s_req_schema",
    "s_req_schema_slash",
    "s_req_schema_slash_slash",
    "s_req_server_start",
    "s_req_server",
    "s_req_server_with_at",
    "s_req_path",
    "s_req_query_string_start",
    "s_req_query_string",
    "s_req_fragment_start",
    "s_req_fragment",
    "s_req_http_start",
    "s_req_http_H",
    "s_req_http_HT",
    "s_req_http_HTT",
    "s_req_http_HTTP",
    "s_req_http_I",
    "s_req_http_IC",
    "s_req_http_major",
    "s_req_http_dot",
    "s_req_http_minor",
    "s_req_http_end",
    "s_req_line_almost_done",
    "s_header_field_start",
    "s_header_field",
    "s_header_value_discard_ws",
    "s_header_value_discard_ws_almost_done",
    "s_header_value_discard_lws",
    "s_header_value_start",
    "s_header_value",
    "s_header_value_lws",
    "s_header_almost_done",
    "s_chunk_size_start",
    "s_chunk_size",
    "s_chunk_parameters",
    "s_chunk_size_almost_done",
    "s_headers_almost_done",
    "s_headers_done",
    "s_chunk_data",
    "s_chunk_data_almost_done",
    "s_chunk_data_done",
    "s_body_identity",
    "s_body_identity_eof",
    "s_message_done",
};
static_assert(sizeof(kStateNames) / sizeof(kStateNames[0]) == s_message_done,
              "one name per state");

// Numbered from 0, as in the library.
const char* const kHeaderStateNames[] = {
    "h_general",
    "h_C",
    "h_CO",
    "h_CON",
    "h_matching_connection",
    "h_matching_proxy_connection",
    "h_matching_content_length",
    "h_matching_transfer_encoding",
    "h_matching_upgrade",
    "h_connection",
    "h_content_length",
    "h_content_length_num",
    "h_content_length_ws",
    "h_transfer_encoding",
    "h_upgrade",
    "h_matching_transfer_encoding_token_start",
    "h_matching_transfer_encoding_chunked",
    "h_matching_transfer_encoding_token",
    "h_matching_connection_token_start",
    "h_matching_connection_keep_alive",
    "h_matching_connection_close",
    "h_matching_connection_upgrade",
    "h_matching_connection_token",
    "h_transfer_encoding_chunked",
    "h_connection_keep_alive",
    "h_connection_close",
    "h_connection_upgrade",
};

bool IsRequestLineState(unsigned int state) {
    return state >= s_start_req && state <= s_req_line_almost_done;
}

bool IsStatusLineState(unsigned int state) {
    return state >= s_start_res && state <= s_res_line_almost_done;
}

}  // namespace

const char* http_parser_type_name(unsigned int type) {
    switch (type) {
    case HTTP_REQUEST:
        return "HTTP_REQUEST";
    case HTTP_RESPONSE:
        return "HTTP_RESPONSE";
    case HTTP_BOTH:
        return "HTTP_BOTH";
    }
    return "UNKNOWN";
}

const char* http_parser_state_name(unsigned int state) {
    if (state < s_dead || state > s_message_done) {
        return "UNKNOWN";
    }
    return kStateNames[state - s_dead];
}

const char* http_parser_header_state_name(unsigned int header_state) {
    if (header_state >= sizeof(kHeaderStateNames) / sizeof(kHeaderStateNames[0])) {
        return "UNKNOWN";
    }
    return kHeaderStateNames[header_state];
}

bool HttpMethodFromParserMethod(unsigned int parser_method, HttpMethod* method) {
    switch (parser_method) {
#define ZELNO_RPC_METHOD_CASE(name)   \
    case HTTP_##name:                 \
        *method = HTTP_METHOD_##name; \
        return true;
        ZELNO_RPC_METHOD_CASE(DELETE)
        ZELNO_RPC_METHOD_CASE(GET)
        ZELNO_RPC_METHOD_CASE(HEAD)
        ZELNO_RPC_METHOD_CASE(POST)
        ZELNO_RPC_METHOD_CASE(PUT)
        ZELNO_RPC_METHOD_CASE(CONNECT)
        ZELNO_RPC_METHOD_CASE(OPTIONS)
        ZELNO_RPC_METHOD_CASE(TRACE)
        ZELNO_RPC_METHOD_CASE(COPY)
        ZELNO_RPC_METHOD_CASE(LOCK)
        ZELNO_RPC_METHOD_CASE(MKCOL)
        ZELNO_RPC_METHOD_CASE(MOVE)
        ZELNO_RPC_METHOD_CASE(PROPFIND)
        ZELNO_RPC_METHOD_CASE(PROPPATCH)
        ZELNO_RPC_METHOD_CASE(SEARCH)
        ZELNO_RPC_METHOD_CASE(UNLOCK)
        ZELNO_RPC_METHOD_CASE(REPORT)
        ZELNO_RPC_METHOD_CASE(MKACTIVITY)
        ZELNO_RPC_METHOD_CASE(CHECKOUT)
        ZELNO_RPC_METHOD_CASE(MERGE)
        ZELNO_RPC_METHOD_CASE(MSEARCH)
        ZELNO_RPC_METHOD_CASE(NOTIFY)
        ZELNO_RPC_METHOD_CASE(SUBSCRIBE)
        ZELNO_RPC_METHOD_CASE(UNSUBSCRIBE)
        ZELNO_RPC_METHOD_CASE(PATCH)
        ZELNO_RPC_METHOD_CASE(PURGE)
        ZELNO_RPC_METHOD_CASE(MKCALENDAR)
#undef ZELNO_RPC_METHOD_CASE
    }
    return false;
}

bool is_url_char(unsigned char c) {
    if (c >= 128) {
        return true;
    }
    if (c == '\t' || c == '\f') {
        return true;
    }
    return c >= 33 && c <= 126 && c != '#' && c != '?';
}

bool is_failed_after_queries(const http_parser* parser) {
    if (parser->http_errno == HPE_OK) {
        return false;
    }
    const unsigned int state = parser->state;
    // Past the target of a request line, or past the start line of any message.
    return (IsRequestLineState(state) && state >= s_req_http_start) ||
           state >= s_header_field_start;
}

bool is_failed_after_http_version(const http_parser* parser) {
    if (parser->http_errno == HPE_OK) {
        return false;
    }
    const unsigned int state = parser->state;
    return (IsStatusLineState(state) && state >= s_res_http_end) ||
           (IsRequestLineState(state) && state >= s_req_http_end) ||
           state >= s_header_field_start;
}

}  // namespace rpc
}  // namespace zelno

std::ostream& operator<<(std::ostream& os, const http_parser& parser) {
    using namespace zelno::rpc;
    os << "{type=" << http_parser_type_name(parser.type) << " flags=`";
    static const struct {
        unsigned int flag;
        const char* name;
    } kFlagNames[] = {
        {F_CHUNKED, "F_CHUNKED|"},   {F_CONNECTION_KEEP_ALIVE, "F_CONNECTION_KEEP_ALIVE|"},
        {F_CONNECTION_CLOSE, "F_CONNECTION_CLOSE|"}, {F_TRAILING, "F_TRAILING|"},
        {F_UPGRADE, "F_UPGRADE|"},   {F_SKIPBODY, "F_SKIPBODY|"},
    };
    for (const auto& entry : kFlagNames) {
        if (parser.flags & entry.flag) {
            os << entry.name;
        }
    }
    os << "' state=" << http_parser_state_name(parser.state)
       << " header_state=" << http_parser_header_state_name(parser.header_state)
       << " http_errno=`" << http_errno_description(static_cast<http_errno>(parser.http_errno))
       << "' index=" << parser.index << " nread=" << parser.nread
       << " content_length=" << parser.content_length << " http_major=" << parser.http_major
       << " http_minor=" << parser.http_minor;
    if (parser.type != HTTP_REQUEST) {
        os << " status_code=" << parser.status_code;
    }
    if (parser.type != HTTP_RESPONSE) {
        os << " method=" << http_method_str(static_cast<http_method>(parser.method));
    }
    os << " upgrade=" << parser.upgrade << " data=" << parser.data << '}';
    return os;
}
