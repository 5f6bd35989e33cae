// The HTTP/2 vocabulary shared by the h2 protocol, the server options and the stream channel:
// the SETTINGS values of one side (H2Settings) and the error codes of RFC 7540 (H2Error).

#pragma once

#include <stdint.h>

#include <ostream>

namespace zelno {
namespace rpc {

// The SETTINGS of one side of a connection. A value type; the constructor gives this framework's
// own defaults, which differ from the protocol's initial values (the constants below).
struct H2Settings {
    // The protocol's values before any SETTINGS frame, and its bounds.
    static constexpr uint32_t DEFAULT_HEADER_TABLE_SIZE = 4096;
    static constexpr bool DEFAULT_ENABLE_PUSH = true;
    static constexpr uint32_t DEFAULT_INITIAL_WINDOW_SIZE = 65535;
    static constexpr uint32_t MAX_WINDOW_SIZE = 2147483647;
    static constexpr uint32_t DEFAULT_MAX_FRAME_SIZE = 16384;
    static constexpr uint32_t MAX_OF_MAX_FRAME_SIZE = 16777215;

    // header_table_size 4096, push disabled, streams and header list unlimited (0xffffffff),
    // stream window 262144, connection window 1048576, max frame 16384.
    H2Settings();

    // Whether the windows and the frame size lie within the protocol's bounds: stream window at
    // most MAX_WINDOW_SIZE, connection window from DEFAULT_INITIAL_WINDOW_SIZE to
    // MAX_WINDOW_SIZE, max frame size from DEFAULT_MAX_FRAME_SIZE to MAX_OF_MAX_FRAME_SIZE. The
    // first failing check is logged at ERROR when `log_error`.
    bool IsValid(bool log_error = false) const;

    uint32_t header_table_size;       // SETTINGS_HEADER_TABLE_SIZE
    bool enable_push;                 // SETTINGS_ENABLE_PUSH
    uint32_t max_concurrent_streams;  // SETTINGS_MAX_CONCURRENT_STREAMS
    uint32_t stream_window_size;      // SETTINGS_INITIAL_WINDOW_SIZE
    // The initial window of the whole connection: no setting, announced with a connection-level
    // WINDOW_UPDATE after the SETTINGS frame.
    uint32_t connection_window_size;
    uint32_t max_frame_size;          // SETTINGS_MAX_FRAME_SIZE
    uint32_t max_header_list_size;    // SETTINGS_MAX_HEADER_LIST_SIZE
};

// "{header_table_size=N enable_push=0|1 max_concurrent_streams=N stream_window_size=N
// [conn_window_size=N ]max_frame_size=N max_header_list_size=N}" on one line; conn_window_size
// is left out when it is 0.
std::ostream& operator<<(std::ostream& os, const H2Settings& settings);

// The error codes of RFC 7540, carried by RST_STREAM and GOAWAY. Every 32-bit code a peer sends is
// a value of the type, known or not.
enum H2Error : uint32_t {
    H2_NO_ERROR = 0x0,
    H2_PROTOCOL_ERROR = 0x1,
    H2_INTERNAL_ERROR = 0x2,
    H2_FLOW_CONTROL_ERROR = 0x3,
    H2_SETTINGS_TIMEOUT = 0x4,
    H2_STREAM_CLOSED_ERROR = 0x5,
    H2_FRAME_SIZE_ERROR = 0x6,
    H2_REFUSED_STREAM = 0x7,
    H2_CANCEL = 0x8,
    H2_COMPRESSION_ERROR = 0x9,
    H2_CONNECT_ERROR = 0xa,
    H2_ENHANCE_YOUR_CALM = 0xb,
    H2_INADEQUATE_SECURITY = 0xc,
    H2_HTTP_1_1_REQUIRED = 0xd,
};

// The protocol's name of the code ("NO_ERROR", ..., "STREAM_CLOSED" for
// H2_STREAM_CLOSED_ERROR), "Unknown-H2Error" for other values. A static text.
const char* H2ErrorToString(H2Error e);

// The HTTP status a stream that failed with this code is reported with on the client side;
// 500 for unknown codes.
int H2ErrorToStatusCode(H2Error e);

}  // namespace rpc
}  // namespace zelno
