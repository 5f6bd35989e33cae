// The HTTP/2 settings record and error names.

#include "zelno-rpc/http2.h"

#include <sstream>

#include <gtest/gtest.h>

namespace zelno {
namespace rpc {
namespace {

std::string Print(const H2Settings& s) {
    std::ostringstream os;
    os << s;
    return os.str();
}

TEST(H2SettingsTest, DefaultsAreValidAndPrintable) {
    const H2Settings s;
    EXPECT_TRUE(s.IsValid(true));
    EXPECT_EQ(
        "{header_table_size=4096 enable_push=0 max_concurrent_streams=4294967295 "
        "stream_window_size=262144 conn_window_size=1048576 max_frame_size=16384 "
        "max_header_list_size=4294967295}",
        Print(s));
}

TEST(H2SettingsTest, WindowsAndFrameSizeAreBounded) {
    struct Case {
        uint32_t stream_window_size;
        uint32_t connection_window_size;
        uint32_t max_frame_size;
        bool is_valid;
    } cases[] = {
        {262144, 65535, 16384, true},       {262144, 65534, 16384, false},
        {262144, 2147483647, 16384, true},  {262144, 2147483648u, 16384, false},
        {0, 1048576, 16384, true},          {2147483647, 1048576, 16384, true},
        {2147483648u, 1048576, 16384, false}, {262144, 1048576, 16383, false},
        {262144, 1048576, 16777215, true},  {262144, 1048576, 16777216, false},
    };
    for (const Case& c : cases) {
        H2Settings s;
        s.stream_window_size = c.stream_window_size;
        s.connection_window_size = c.connection_window_size;
        s.max_frame_size = c.max_frame_size;
        EXPECT_EQ(c.is_valid, s.IsValid()) << s;
    }
}

TEST(H2SettingsTest, ZeroConnectionWindowIsNotPrinted) {
    H2Settings s;
    s.connection_window_size = 0;
    s.enable_push = true;
    EXPECT_FALSE(s.IsValid());
    EXPECT_EQ(
        "{header_table_size=4096 enable_push=1 max_concurrent_streams=4294967295 "
        "stream_window_size=262144 max_frame_size=16384 max_header_list_size=4294967295}",
        Print(s));
}

TEST(H2ErrorTest, NamesAndStatusCodes) {
    struct Case {
        int code;
        const char* name;
        int status;
    } cases[] = {
        {0, "NO_ERROR", 200},          {1, "PROTOCOL_ERROR", 500},
        {3, "FLOW_CONTROL_ERROR", 500}, {4, "SETTINGS_TIMEOUT", 504},
        {5, "STREAM_CLOSED", 400},     {7, "REFUSED_STREAM", 503},
        {8, "CANCEL", 503},            {11, "ENHANCE_YOUR_CALM", 503},
        {12, "INADEQUATE_SECURITY", 401}, {13, "HTTP_1_1_REQUIRED", 505},
        {14, "Unknown-H2Error", 500},  {99, "Unknown-H2Error", 500},
        {-1, "Unknown-H2Error", 500},
    };
    for (const Case& c : cases) {
        const H2Error e = static_cast<H2Error>(c.code);
        EXPECT_STREQ(c.name, H2ErrorToString(e)) << c.code;
        EXPECT_EQ(c.status, H2ErrorToStatusCode(e)) << c.code;
    }
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
