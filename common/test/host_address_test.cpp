#include "common/host_address.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/log_capture.h"

namespace tovrafs {
namespace {

std::string Join(const std::vector<base::EndPoint>& points) {
    std::string text;
    for (const base::EndPoint& point : points) {
        text += text.empty() ? "" : " ";
        text += base::endpoint2str(point).c_str();
    }
    return text;
}

TEST(ParseEndpointTest, Table) {
    struct Case {
        const char* text;
        int rc;
        const char* endpoints;
    };
    const Case cases[] = {
        {"10.0.0.2:80,10.0.0.1:80,,10.0.0.2:80", 0, "10.0.0.1:80 10.0.0.2:80"},
        {"10.0.0.1:80", 0, "10.0.0.1:80"},
        {",10.0.0.1:81,", 0, "10.0.0.1:81"},
        {"10.0.0.1:81,10.0.0.1:80", 0, "10.0.0.1:80 10.0.0.1:81"},
        {"10.0.0.1:80,bad,10.0.0.3:1", 0, "10.0.0.1:80 10.0.0.3:1"},
        // base::EndPoint order: the stored address word as an unsigned number, then the port
        {"1.0.0.2:1,2.0.0.1:1", 0, "2.0.0.1:1 1.0.0.2:1"},
        {"localhost:8000", 0, "127.0.0.1:8000"},
        {"", 22, ""},
        {",,", 22, ""},
        {"10.0.0.1", 22, ""},
        {"no-such-host.invalid:80", 22, ""},
    };
    for (const Case& c : cases) {
        base::LogCapture capture;
        std::vector<base::EndPoint> out = {base::EndPoint()};
        EXPECT_EQ(c.rc, parse_endpoint(c.text, &out)) << c.text;
        EXPECT_EQ(c.endpoints, Join(out)) << c.text;
        if (c.rc != 0) {
            EXPECT_TRUE(capture.contains(std::string(" gethostbyname failed, host: ") + c.text))
                << capture.text();
        }
    }
}

TEST(ParseIpOrHostnameTest, AddressWithoutPortIsRefused) {
    base::LogCapture capture;
    std::set<base::EndPoint> out;
    EXPECT_EQ(22, parse_ip_or_hostname("10.0.0.1", &out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(capture.contains("invalid addrs 10.0.0.1")) << capture.text();
    EXPECT_EQ(0, parse_ip_or_hostname("10.0.0.1::90", &out));
    EXPECT_EQ(1u, out.size());
}

TEST(HostIpTest, InterfaceAddresses) {
    EXPECT_EQ(inet_addr("127.0.0.1"), get_host_ip_by_interface("lo"));
    EXPECT_EQ(0u, get_host_ip_by_interface("no-such-if0"));
    EXPECT_EQ(0u, get_host_ip_by_interface("an-interface-name-far-too-long"));
    // A named interface comes first, then the others in the system's order ("lo" only by name).
    EXPECT_EQ(inet_addr("127.0.0.1"), get_host_ip("no-such-if0,lo"));
    EXPECT_EQ(get_host_ip(), get_host_ip("no-such-if0"));
    EXPECT_EQ(get_host_ip(), get_host_ip(""));
    EXPECT_NE(inet_addr("127.0.0.1"), get_host_ip());
}

}  // namespace
}  // namespace tovrafs
