// The "http" naming source: host names resolved to their IPv4 addresses with the URL's port.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/endpoint.h"
#include "zelno-rpc/policy/domain_naming_service.h"
#include "zelno-rpc/test/server_test_support.h"

namespace zelno {
namespace rpc {
namespace {

TEST(DomainNamingServiceTest, NameGrammar) {
    const struct {
        const char* name;
        int result;
        int port;  // of the first server when the result is 0
    } cases[] = {
        {"localhost:8080", 0, 8080},     {"localhost", 0, 80},
        {"localhost:8080/index", 0, 8080}, {"localhost/index", 0, 80},
        {"localhost:8080x", -1, 0},      {"localhost:", -1, 0},
        {"localhost:70000", -1, 0},      {"localhost:-1", -1, 0},
        {"no-such-host.invalid:80", -1, 0},
    };
    policy::DomainNamingService source;
    for (const auto& c : cases) {
        std::vector<ServerNode> servers;
        EXPECT_EQ(c.result, source.GetServers(c.name, &servers)) << c.name;
        if (c.result == 0) {
            ASSERT_FALSE(servers.empty()) << c.name;
            EXPECT_EQ("127.0.0.1", std::string(base::ip2str(servers[0].addr.ip).c_str()))
                << c.name;
            EXPECT_EQ(c.port, servers[0].addr.port) << c.name;
        } else {
            EXPECT_TRUE(servers.empty()) << c.name;
        }
    }
    std::vector<ServerNode> servers;
    EXPECT_EQ(-1, source.GetServers(nullptr, &servers));
}

TEST(DomainNamingServiceTest, HostLengthLimit) {
    policy::DomainNamingService source;
    std::vector<ServerNode> servers;
    // 126 characters are looked up (and not found); 127 are refused before any lookup.
    const std::string fits(126, 'a');
    const std::string too_long(127, 'a');
    {
        r4test::LogCapture log;
        EXPECT_EQ(-1, source.GetServers((too_long + ":80").c_str(), &servers));
        EXPECT_TRUE(log.Contains("' is too long"));
    }
    r4test::LogCapture log;
    EXPECT_EQ(-1, source.GetServers((fits + ":80").c_str(), &servers));
    EXPECT_FALSE(log.Contains("' is too long"));
    EXPECT_TRUE(log.Contains("result of gethostbyname_r is NULL") ||
                log.Contains("Can't resolve `" + fits + "'"));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
