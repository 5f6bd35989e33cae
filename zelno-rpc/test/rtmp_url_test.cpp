// RTMP URLs: parsing into host, port, app, vhost and stream name, the prefix and query helpers,
// and building URLs back.

#include "zelno-rpc/rtmp_url.h"

#include <gtest/gtest.h>

namespace zelno {
namespace rpc {
namespace {

TEST(RtmpUrlTest, ParseRtmpURL) {
    const struct {
        const char* url;
        const char* host;
        const char* port;
        const char* app;
        const char* vhost;  // "unchanged": not written
        const char* stream_name;
    } cases[] = {
        {"rtmp://srv:1936/live/s1", "srv", "1936", "live", "", "s1"},
        {"rtmp://srv/live?vhost=vh:1935&k=2/s1?x=1", "srv", "1935", "live", "vh", "s1?x=1"},
        {"srv", "srv", "1935", "", "unchanged", ""},
        {"rtmp://srv//live///a/b", "srv", "1935", "live", "", "a/b"},
        // The scheme is matched whatever its case.
        {"RTMP://srv/live", "srv", "1935", "live", "", ""},
        {"Rtmp://srv:1/a/b", "srv", "1", "a", "", "b"},
        {"rtmp://srv/live?k=1&vhost=v2/s", "srv", "1935", "live", "v2", "s"},
    };
    for (const auto& c : cases) {
        base::StringPiece host, port, app, stream_name;
        base::StringPiece vhost("unchanged");
        ParseRtmpURL(c.url, &host, &vhost, &port, &app, &stream_name);
        EXPECT_EQ(c.host, host.as_string()) << c.url;
        EXPECT_EQ(c.port, port.as_string()) << c.url;
        EXPECT_EQ(c.app, app.as_string()) << c.url;
        EXPECT_EQ(c.vhost, vhost.as_string()) << c.url;
        EXPECT_EQ(c.stream_name, stream_name.as_string()) << c.url;
    }
    ParseRtmpURL("rtmp://srv/live/s", nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST(RtmpUrlTest, Helpers) {
    base::StringPiece host, port;
    ParseRtmpHostAndPort("srv:", &host, &port);
    EXPECT_EQ("srv", host.as_string());
    EXPECT_EQ("", port.as_string());
    EXPECT_EQ("", RemoveRtmpPrefix("rtmp://").as_string());
    EXPECT_EQ("rtmp:/", RemoveRtmpPrefix("rtmp:/").as_string());
    EXPECT_EQ("a/b", RemoveProtocolPrefix("http:///a/b").as_string());
    EXPECT_EQ("a/b", RemoveProtocolPrefix("a/b").as_string());
    base::StringPiece query("unset");
    EXPECT_EQ("s1", RemoveQueryStrings("s1?x=1&y", &query).as_string());
    EXPECT_EQ("x=1&y", query.as_string());
    EXPECT_EQ("s1", RemoveQueryStrings("s1", &query).as_string());
    EXPECT_EQ("", query.as_string());
}

TEST(RtmpUrlTest, MakeRtmpURL) {
    EXPECT_EQ("rtmp://srv/live/s1", MakeRtmpURL("srv", "", "live", "s1"));
    EXPECT_EQ("rtmp://srv:1935//s1", MakeRtmpURL("srv", "1935", "", "s1"));
    EXPECT_EQ("rtmp://srv", MakeRtmpURL("srv", "", "", ""));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
