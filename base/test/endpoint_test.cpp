#include "base/endpoint.h"

#include <string.h>
#include <sys/un.h>

#include <algorithm>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "base/extended_endpoint.h"
#include "base/test/log_capture.h"

namespace base {
namespace {

EndPoint Parse(const std::string& text) {
    EndPoint point;
    EXPECT_EQ(0, str2endpoint(text.c_str(), &point)) << text;
    return point;
}

// The record behind an extended endpoint, read without taking a reference.
const details::ExtendedEndPoint* Record(const EndPoint& point) {
    return ResourcePool<details::ExtendedEndPoint>::address_resource(
        ResourceId<details::ExtendedEndPoint>{ip2int(point.ip)});
}

TEST(EndPointTest, ParsesAndPrintsIPv4) {
    struct Case {
        const char* text;
        bool ok;
        const char* printed;
    } cases[] = {
        {"127.0.0.1:8000", true, "127.0.0.1:8000"},
        {"  127.0.0.1:8000  ", true, "127.0.0.1:8000"},
        {"0.0.0.0:0", true, "0.0.0.0:0"},
        {"10.1.2.3:65535", true, "10.1.2.3:65535"},
        {"127.0.0.1:8000x", false, nullptr},
        {"127.0.0.1", false, nullptr},
        {"127.0.0.1:", false, nullptr},
        {"127.0.0.1:65536", false, nullptr},
        {"127.0.0.1:-1", false, nullptr},
        {"127.0.0.1:99999999999999999999", false, nullptr},
        {"127.0.0.256:80", false, nullptr},
        {"localhost:80", false, nullptr},
        {"", false, nullptr},
    };
    for (const Case& c : cases) {
        EndPoint point(int2ip(htonl(0x01020304)), 7);
        EXPECT_EQ(c.ok ? 0 : -1, str2endpoint(c.text, &point)) << c.text;
        if (c.ok) {
            EXPECT_STREQ(c.printed, endpoint2str(point).c_str()) << c.text;
            EXPECT_EQ(AF_INET, get_endpoint_type(point));
        } else {
            // A failed parse leaves the endpoint as it was.
            EXPECT_STREQ("1.2.3.4:7", endpoint2str(point).c_str()) << c.text;
        }
    }
    // A colon beyond the first 64 characters is not found.
    EndPoint point;
    EXPECT_EQ(-1, str2endpoint((std::string(70, ' ') + "1.2.3.4:5").c_str(), &point));
    EXPECT_EQ(-1, str2endpoint(nullptr, &point));

    EXPECT_EQ(0, str2endpoint(" 10.0.0.1", 80, &point));
    EXPECT_STREQ("10.0.0.1:80", endpoint2str(point).c_str());
    EXPECT_EQ(-1, str2endpoint("10.0.0.1", 65536, &point));
    EXPECT_EQ(-1, str2endpoint("10.0.0.1", -1, &point));

    ip_t ip;
    EXPECT_EQ(0, str2ip(" 192.168.1.2", &ip));
    EXPECT_STREQ("192.168.1.2", ip2str(ip).c_str());
    EXPECT_EQ(-1, str2ip(nullptr, &ip));
    EXPECT_EQ(-1, str2ip("1.2.3", &ip));
}

TEST(EndPointTest, ExtendedPortIsRefusedForPlainEndpoints) {
    LogCapture log;
    EndPoint point(int2ip(htonl(0x7f000001)), EXTENDED_ENDPOINT_PORT);
    EXPECT_EQ(IP_ANY.s_addr, point.ip.s_addr);
    EXPECT_EQ(0, point.port);
    EXPECT_TRUE(log.contains("Check failed: 0. EndPoint construct with value that points to an "
                             "extended EndPoint"));
}

TEST(EndPointTest, OrdersByStoredWordThenPort) {
    EXPECT_TRUE(Parse("10.0.0.1:5") < Parse("10.0.0.1:6"));
    EXPECT_FALSE(Parse("10.0.0.1:6") < Parse("10.0.0.1:5"));
    // 10.0.0.2 is stored as 0x0200000a, 11.0.0.1 as 0x0100000b: the word decides.
    EXPECT_TRUE(Parse("11.0.0.1:1") < Parse("10.0.0.2:1"));
    EXPECT_TRUE(Parse("1.2.3.4:5") == Parse("1.2.3.4:5"));
    EXPECT_TRUE(Parse("1.2.3.4:5") != Parse("1.2.3.4:6"));
    EXPECT_STREQ("0.0.0.0:0", endpoint2str(EndPoint()).c_str());
}

TEST(EndPointTest, UnixPaths) {
    EndPoint point = Parse("unix:/tmp/sock");
    EXPECT_TRUE(is_endpoint_extended(point));
    EXPECT_EQ(AF_UNIX, get_endpoint_type(point));
    EXPECT_STREQ("unix:/tmp/sock", endpoint2str(point).c_str());

    const std::string longest(107, 'p');
    EndPoint longest_point = Parse("unix:" + longest);
    EXPECT_EQ("unix:" + longest, endpoint2str(longest_point).c_str());

    EndPoint untouched;
    EXPECT_EQ(-1, str2endpoint(("unix:" + std::string(108, 'p')).c_str(), &untouched));
    EXPECT_EQ(-1, str2endpoint("unix:", &untouched));
    EXPECT_EQ(-1, str2endpoint("unix:   ", &untouched));
    EXPECT_FALSE(is_endpoint_extended(untouched));

    // With a separate port, the port is ignored.
    EndPoint with_port;
    EXPECT_EQ(0, str2endpoint("unix:/tmp/sock", 80, &with_port));
    EXPECT_EQ(point, with_port);

    sockaddr_storage address;
    socklen_t size = 0;
    ASSERT_EQ(0, endpoint2sockaddr(point, &address, &size));
    EXPECT_EQ(AF_UNIX, address.ss_family);
    EXPECT_EQ(offsetof(sockaddr_un, sun_path) + strlen("/tmp/sock") + 1, size);
    EXPECT_STREQ("/tmp/sock", reinterpret_cast<sockaddr_un*>(&address)->sun_path);

    std::string host;
    ASSERT_EQ(0, endpoint2hostname(point, &host));
    EXPECT_EQ("unix:/tmp/sock", host);
}

TEST(EndPointTest, IPv6Addresses) {
    EndPoint point = Parse("[::1]:80");
    EXPECT_TRUE(is_endpoint_extended(point));
    EXPECT_EQ(AF_INET6, get_endpoint_type(point));
    EXPECT_STREQ("[::1]:80", endpoint2str(point).c_str());
    EXPECT_STREQ("[fe80::1:2]:65535", endpoint2str(Parse(" [fe80::1:2]:65535 ")).c_str());

    struct Case {
        const char* text;
    } failures[] = {{"[::1]"}, {"[]:80"}, {"[::1]:123456"}, {"[::1]:"}, {"[::1]80"},
                    {"[::1]:8x"}, {"[::g]:80"}, {"[::1]:-1"}};
    for (const Case& c : failures) {
        EndPoint untouched;
        EXPECT_EQ(-1, str2endpoint(c.text, &untouched)) << c.text;
        EXPECT_EQ(EndPoint(), untouched) << c.text;
    }

    EndPoint with_port;
    ASSERT_EQ(0, str2endpoint("[::1]", 80, &with_port));
    EXPECT_EQ(point, with_port);
    EXPECT_EQ(-1, str2endpoint("[::1]", 65536, &with_port));
    EXPECT_EQ(-1, str2endpoint("[]", 80, &with_port));

    sockaddr_storage address;
    socklen_t size = 0;
    ASSERT_EQ(0, endpoint2sockaddr(point, &address, &size));
    EXPECT_EQ(AF_INET6, address.ss_family);
    EXPECT_EQ(sizeof(sockaddr_in6), size);
    EXPECT_EQ(htons(80), reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);

    // Back from a socket address: the same record.
    EndPoint from_address;
    ASSERT_EQ(0, sockaddr2endpoint(&address, size, &from_address));
    EXPECT_EQ(point, from_address);
}

TEST(EndPointTest, EqualAddressesShareOneRecordUntilTheLastRelease) {
    const details::ExtendedEndPoint* record = nullptr;
    {
        EndPoint a = Parse("unix:/tmp/shared-record-test");
        EndPoint b = Parse("unix:/tmp/shared-record-test");
        EXPECT_EQ(a.ip.s_addr, b.ip.s_addr);
        EXPECT_EQ(a, b);
        EXPECT_NE(a, Parse("unix:/tmp/shared-record-test2"));
        EXPECT_EQ(std::hash<EndPoint>()(a), std::hash<EndPoint>()(b));
        record = Record(a);
        ASSERT_NE(nullptr, record);
        EXPECT_EQ(AF_UNIX, record->family());

        // Copies and assignments keep the record alive.
        std::vector<EndPoint> copies(5, a);
        EndPoint assigned;
        assigned = b;
        assigned = assigned;
        EXPECT_EQ(a, assigned);
        b.reset();
        EXPECT_EQ(EndPoint(), b);
        EXPECT_EQ(AF_UNIX, record->family());
    }
    // Every endpoint is gone: the record went back to the pool.
    EXPECT_EQ(AF_UNSPEC, record->family());
}

TEST(EndPointTest, SharingHoldsAcrossThreads) {
    // Threads parse, copy and drop endpoints of a few addresses at once; afterwards every record
    // is free again and live endpoints of one address always compare equal.
    const int kThreads = 8;
    std::vector<std::thread> threads;
    std::atomic<int> mismatches(0);
    EndPoint keeper = Parse("unix:/tmp/threads-0");
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&mismatches, t] {
            for (int i = 0; i < 2000; ++i) {
                const std::string text = "unix:/tmp/threads-" + std::to_string((i + t) % 3);
                EndPoint a;
                EndPoint b;
                if (str2endpoint(text.c_str(), &a) != 0 || str2endpoint(text.c_str(), &b) != 0 ||
                    a != b || text != endpoint2str(a).c_str()) {
                    ++mismatches;
                }
                EndPoint c(a);
                c = b;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, mismatches.load());
    EXPECT_STREQ("unix:/tmp/threads-0", endpoint2str(keeper).c_str());
    EXPECT_EQ(keeper, Parse("unix:/tmp/threads-0"));
}

TEST(EndPointTest, HostNames) {
    EndPoint point;
    ASSERT_EQ(0, hostname2endpoint("localhost:8080", &point));
    EXPECT_STREQ("127.0.0.1:8080", endpoint2str(point).c_str());
    EXPECT_EQ(-1, hostname2endpoint("localhost", &point));
    EXPECT_EQ(-1, hostname2endpoint("localhost:99999", &point));
    EXPECT_EQ(-1, hostname2endpoint((std::string(63, 'h') + ":80").c_str(), &point));
    ASSERT_EQ(0, hostname2endpoint(" localhost", 81, &point));
    EXPECT_EQ(81, point.port);
    EXPECT_EQ(-1, hostname2endpoint("localhost", 65536, &point));
    EXPECT_EQ(-1, hostname2endpoint("no-such-host.invalid", 80, &point));

    char host[1];
    errno = 0;
    EXPECT_EQ(-1, ip2hostname(IP_ANY, nullptr, 10));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(-1, ip2hostname(IP_ANY, host, 0));
    EXPECT_EQ(EINVAL, errno);

    std::string name;
    ip_t loopback;
    ASSERT_EQ(0, str2ip("127.0.0.1", &loopback));
    if (ip2hostname(loopback, &name) == 0) {
        EXPECT_FALSE(name.empty());
        std::string with_port;
        ASSERT_EQ(0, endpoint2hostname(EndPoint(loopback, 22), &with_port));
        EXPECT_EQ(name + ":22", with_port);
    }

    // This machine: the name as the system gives it, and an address that resolves from it.
    char system_name[256] = "";
    gethostname(system_name, sizeof(system_name));
    EXPECT_STREQ(system_name, my_hostname());
    ip_t resolved = IP_ANY;
    hostname2ip(nullptr, &resolved);
    EXPECT_EQ(resolved.s_addr, my_ip().s_addr);
    EXPECT_STREQ(ip2str(my_ip()).c_str(), my_ip_cstr());
}

}  // namespace
}  // namespace base
