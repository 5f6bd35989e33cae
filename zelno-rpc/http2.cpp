#include "zelno-rpc/http2.h"

#include "base/logging.h"

namespace zelno {
namespace rpc {

H2Settings::H2Settings()
    : header_table_size(DEFAULT_HEADER_TABLE_SIZE), enable_push(false),
      max_concurrent_streams(0xffffffffu), stream_window_size(262144),
      connection_window_size(1048576), max_frame_size(DEFAULT_MAX_FRAME_SIZE),
      max_header_list_size(0xffffffffu) {}

bool H2Settings::IsValid(bool log_error) const {
    if (stream_window_size > MAX_WINDOW_SIZE) {
        LOG_IF(ERROR, log_error) << "Invalid stream_window_size=" << stream_window_size;
        return false;
    }
    if (connection_window_size < DEFAULT_INITIAL_WINDOW_SIZE ||
        connection_window_size > MAX_WINDOW_SIZE) {
        LOG_IF(ERROR, log_error) << "Invalid connection_window_size=" << connection_window_size;
        return false;
    }
    if (max_frame_size < DEFAULT_MAX_FRAME_SIZE || max_frame_size > MAX_OF_MAX_FRAME_SIZE) {
        LOG_IF(ERROR, log_error) << "Invalid max_frame_size=" << max_frame_size;
        return false;
    }
    return true;
}

std::ostream& operator<<(std::ostream& os, const H2Settings& s) {
    os << "{header_table_size=" << s.header_table_size << " enable_push=" << s.enable_push
       << " max_concurrent_streams=" << s.max_concurrent_streams
       << " stream_window_size=" << s.stream_window_size;
    if (s.connection_window_size != 0) {
        os << " conn_window_size=" << s.connection_window_size;
    }
    return os << " max_frame_size=" << s.max_frame_size
              << " max_header_list_size=" << s.max_header_list_size << '}';
}

namespace {

struct H2ErrorInfo {
    const char* name;
    int status_code;
};

const H2ErrorInfo s_h2_errors[] = {
    {"NO_ERROR", 200},
    {"PROTOCOL_ERROR", 500},
    {"INTERNAL_ERROR", 500},
    {"FLOW_CONTROL_ERROR", 500},
    {"SETTINGS_TIMEOUT", 504},
    {"STREAM_CLOSED", 400},
    {"FRAME_SIZE_ERROR", 500},
    {"REFUSED_STREAM", 503},
    {"CANCEL", 503},
    {"COMPRESSION_ERROR", 500},
    {"CONNECT_ERROR", 500},
    {"ENHANCE_YOUR_CALM", 503},
    {"INADEQUATE_SECURITY", 401},
    {"HTTP_1_1_REQUIRED", 505},
};

const H2ErrorInfo* FindH2Error(H2Error e) {
    const unsigned value = static_cast<unsigned>(e);
    return value < sizeof(s_h2_errors) / sizeof(s_h2_errors[0]) ? &s_h2_errors[value] : nullptr;
}

}  // namespace

const char* H2ErrorToString(H2Error e) {
    const H2ErrorInfo* info = FindH2Error(e);
    return info ? info->name : "Unknown-H2Error";
}

int H2ErrorToStatusCode(H2Error e) {
    const H2ErrorInfo* info = FindH2Error(e);
    return info ? info->status_code : 500;
}

}  // namespace rpc
}  // namespace zelno
