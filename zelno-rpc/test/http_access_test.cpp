// Private-range peers, client headers believed only from trusted proxies, and the access rule of
// the built-in pages.

#include "zelno-rpc/policy/http_access.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "zelno-rpc/authenticator.h"

namespace zelno {
namespace rpc {
namespace policy {
namespace {

base::EndPoint Peer(const char* ip) {
    base::EndPoint point;
    EXPECT_EQ(0, base::str2endpoint(ip, 1234, &point)) << ip;
    return point;
}

class HttpAccessTest : public ::testing::Test {
protected:
    ~HttpAccessTest() override {
        google::SetCommandLineOption("http_trusted_proxy_addresses", "");
        google::SetCommandLineOption("http_header_of_user_ip", "");
        FLAGS_skip_verify_builtin_services_access = false;
    }

    void TrustProxies(const char* proxies) {
        ASSERT_FALSE(google::SetCommandLineOption("http_trusted_proxy_addresses", proxies).empty());
    }

    // The verdict of the built-in access check for `peer`, with an optional CLIENTIP header.
    bool Allowed(const char* peer, const char* client_ip = nullptr) {
        HttpHeader headers;
        if (client_ip != nullptr) {
            headers.SetHeader("ClientIP", client_ip);
        }
        return VerifyBuiltInServiceAccess(headers, Peer(peer));
    }
};

TEST_F(HttpAccessTest, InternalRanges) {
    struct Case {
        const char* ip;
        bool internal;
    } cases[] = {
        {"10.0.0.1", true},        {"10.255.255.255", true}, {"9.255.255.255", false},
        {"11.0.0.0", false},       {"127.0.0.1", true},      {"0.0.0.0", true},
        {"172.15.255.255", false}, {"172.16.0.0", true},     {"172.31.255.255", true},
        {"172.32.0.1", false},     {"192.168.1.1", true},    {"192.169.0.1", false},
        {"8.8.8.8", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.internal, IsZelnoInternalIP(Peer(c.ip))) << c.ip;
    }
    base::EndPoint unix_peer;
    ASSERT_EQ(0, base::str2endpoint("unix:/tmp/some.sock", &unix_peer));
    EXPECT_TRUE(IsZelnoInternalIP(unix_peer));
    base::EndPoint ipv6_peer;
    ASSERT_EQ(0, base::str2endpoint("[::1]:80", &ipv6_peer));
    EXPECT_FALSE(IsZelnoInternalIP(ipv6_peer));
}

TEST_F(HttpAccessTest, BuiltInPagesWithoutTrustedProxies) {
    base::LogCapture log;
    EXPECT_TRUE(Allowed("10.0.0.1"));
    EXPECT_TRUE(Allowed("10.0.0.1", "8.8.8.8")) << "an untrusted peer's CLIENTIP is ignored";
    EXPECT_TRUE(Allowed("172.31.255.255"));
    EXPECT_FALSE(Allowed("172.32.0.1"));
    EXPECT_FALSE(Allowed("8.8.8.8"));
    EXPECT_FALSE(Allowed("8.8.8.8", "10.0.0.1")) << "an external peer cannot claim an inside client";
    EXPECT_TRUE(log.contains("External ip are not allowed to access builtin services."));
}

TEST_F(HttpAccessTest, BuiltInPagesBehindATrustedProxy) {
    TrustProxies("10.0.0.0/8,192.168.1.7");
    EXPECT_TRUE(Allowed("10.0.0.1"));
    EXPECT_FALSE(Allowed("10.0.0.1", "8.8.8.8"));
    EXPECT_TRUE(Allowed("10.0.0.1", "172.16.0.9"));
    EXPECT_TRUE(Allowed("10.0.0.1", "not an address")) << "an unreadable header is ignored";
    EXPECT_FALSE(Allowed("192.168.1.7", "8.8.8.8:80"));
    EXPECT_TRUE(Allowed("192.168.1.8", "8.8.8.8")) << "not a listed proxy";
    EXPECT_FALSE(Allowed("8.8.8.8", "10.0.0.1"));

    HttpHeader v6;
    v6.SetHeader("CLIENTIP6", "8.8.4.4");
    EXPECT_FALSE(VerifyBuiltInServiceAccess(v6, Peer("10.1.1.1")));
}

TEST_F(HttpAccessTest, SkippingTheCheckOpensEverything) {
    FLAGS_skip_verify_builtin_services_access = true;
    EXPECT_TRUE(Allowed("8.8.8.8"));
}

TEST_F(HttpAccessTest, ClientAddressFromAHeader) {
    HttpHeader headers;
    headers.SetHeader("X-Real-IP", "10.1.2.3:80");
    const base::EndPoint proxy = Peer("10.9.9.9");
    EXPECT_EQ(proxy, GetClientAddress(headers, proxy)) << "no header configured";
    google::SetCommandLineOption("http_header_of_user_ip", "x-real-ip");
    EXPECT_EQ(proxy, GetClientAddress(headers, proxy)) << "the peer is no trusted proxy";
    TrustProxies("10.9.9.0/24");
    EXPECT_EQ("10.1.2.3:80", std::string(base::endpoint2str(GetClientAddress(headers, proxy)).c_str()));
    headers.SetHeader("X-Real-IP", "garbage");
    base::LogCapture log;
    EXPECT_EQ(proxy, GetClientAddress(headers, proxy));
    EXPECT_TRUE(log.contains("Fail to parse ip:port from garbage") ||
                log.contains("Fail to parse ip from garbage"));
}

// Accepts the credential "good" and remembers whom it was asked about.
class RecordingAuthenticator : public Authenticator {
public:
    int GenerateCredential(std::string* auth_str) const override {
        *auth_str = "good";
        return 0;
    }
    int VerifyCredential(const std::string& auth_str, const base::EndPoint& client_addr,
                         AuthContext* out) const override {
        last_client = client_addr;
        if (auth_str != "good") {
            return -1;
        }
        if (out != nullptr) {
            out->set_user("someone");
        }
        return 0;
    }

    mutable base::EndPoint last_client;
};

TEST_F(HttpAccessTest, CredentialOfTheFirstRequest) {
    RecordingAuthenticator auth;
    const base::EndPoint proxy = Peer("10.9.9.9");
    HttpHeader bare;
    EXPECT_TRUE(VerifyHttpCredential(bare, proxy, nullptr, nullptr)) << "no authenticator";
    EXPECT_FALSE(VerifyHttpCredential(bare, proxy, &auth, nullptr)) << "no Authorization";

    HttpHeader refused;
    refused.SetHeader("authorization", "bad");
    EXPECT_FALSE(VerifyHttpCredential(refused, proxy, &auth, nullptr));

    HttpHeader accepted;
    accepted.SetHeader("Authorization", "good");
    accepted.SetHeader("X-Real-IP", "8.8.8.8:1");
    AuthContext context;
    EXPECT_TRUE(VerifyHttpCredential(accepted, proxy, &auth, &context));
    EXPECT_EQ("someone", context.user());
    EXPECT_EQ(proxy, auth.last_client);

    google::SetCommandLineOption("http_header_of_user_ip", "X-Real-IP");
    EXPECT_TRUE(VerifyHttpCredential(accepted, proxy, &auth, nullptr));
    EXPECT_EQ(proxy, auth.last_client) << "an untrusted peer cannot name the client";
    TrustProxies("10.9.9.9");
    EXPECT_TRUE(VerifyHttpCredential(accepted, proxy, &auth, nullptr));
    EXPECT_EQ("8.8.8.8:1", std::string(base::endpoint2str(auth.last_client).c_str()));
}

TEST_F(HttpAccessTest, UserAddressHeaderForms) {
    HttpHeader headers;
    headers.SetHeader("A", "10.1.2.3");
    headers.SetHeader("B", "10.1.2.3:80");
    headers.SetHeader("C", "10.1.2");
    headers.SetHeader("D", "10.1.2.3:x");
    base::EndPoint addr;
    ASSERT_TRUE(GetUserAddressFromHeaderImpl(headers, "a", &addr));
    EXPECT_EQ("10.1.2.3:0", std::string(base::endpoint2str(addr).c_str()));
    ASSERT_TRUE(GetUserAddressFromHeaderImpl(headers, "b", &addr));
    EXPECT_EQ(80, addr.port);
    base::LogCapture log;
    EXPECT_FALSE(GetUserAddressFromHeaderImpl(headers, "c", &addr));
    EXPECT_FALSE(GetUserAddressFromHeaderImpl(headers, "d", &addr));
    EXPECT_FALSE(GetUserAddressFromHeaderImpl(headers, "missing", &addr));
    EXPECT_EQ(80, addr.port) << "failures leave the address alone";
    EXPECT_TRUE(log.contains("Fail to parse ip from 10.1.2"));
    EXPECT_TRUE(log.contains("Fail to parse ip:port from 10.1.2.3:x"));
}

TEST_F(HttpAccessTest, TrustedProxyListIsValidated) {
    for (const char* good : {"", "1.2.3.4", "10.0.0.0/8,1.2.3.4", "0.0.0.0/0", "1.2.3.4/32"}) {
        EXPECT_TRUE(ValidTrustedProxyAddresses("f", good)) << good;
    }
    for (const char* bad : {"1.2.3", "10.0.0.0/33", "10.0.0.0/", "/8", "host", "1.2.3.4/-1",
                            "1.2.3.4, 5.6.7.8"}) {
        EXPECT_FALSE(ValidTrustedProxyAddresses("f", bad)) << bad;
    }
    EXPECT_TRUE(google::SetCommandLineOption("http_trusted_proxy_addresses", "nonsense").empty());
    EXPECT_EQ("", FLAGS_http_trusted_proxy_addresses);
}

}  // namespace
}  // namespace policy
}  // namespace rpc
}  // namespace zelno
