#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelno-rpc/server.h"
#include "zelno-rpc/test/server_test_support.h"

namespace zelno {
namespace rpc {
namespace {

using r4test::LogCapture;
using r4test::TestService;

std::string RunCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        output.append(buf, n);
    }
    pclose(pipe);
    return output;
}

class ServerSSLTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (system("command -v openssl >/dev/null 2>&1") != 0) {
            return;
        }
        char pattern[] = "/tmp/r4_ssl_XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            return;
        }
        s_dir = new std::string(pattern);
        for (const char* name : {"default.test", "exact.example.com", "wild.example.org",
                                 "other.example.net"}) {
            const std::string command =
                "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                "-days 1 -keyout '" + *s_dir + "/" + name + ".key' -out '" + *s_dir + "/" + name +
                ".crt' -subj '/CN=" + name + "' -addext 'subjectAltName=DNS:" + name +
                "' >/dev/null 2>&1";
            if (system(command.c_str()) != 0) {
                delete s_dir;
                s_dir = nullptr;
                return;
            }
        }
    }
    static void TearDownTestSuite() {
        if (s_dir != nullptr) {
            const std::string command = "rm -rf '" + *s_dir + "'";
            if (system(command.c_str()) != 0) {
                ADD_FAILURE() << "cannot remove " << *s_dir;
            }
            delete s_dir;
            s_dir = nullptr;
        }
    }

    void SetUp() override {
        if (s_dir == nullptr) {
            GTEST_SKIP() << "the openssl command cannot make certificates here";
        }
        r4test::RegisterR4tpOnce();
        options.has_builtin_services = false;
        options.ssl_options.default_cert = Cert("default.test");
        options.ssl_options.certs.push_back(Cert("exact.example.com"));
        CertInfo wild = Cert("wild.example.org");
        wild.sni_filters.push_back("*.example.com");
        options.ssl_options.certs.push_back(wild);
        ASSERT_EQ(0, server.AddService(&echo, SERVER_DOESNT_OWN_SERVICE));
    }

    static CertInfo Cert(const std::string& name) {
        CertInfo cert;
        cert.certificate = *s_dir + "/" + name + ".crt";
        cert.private_key = *s_dir + "/" + name + ".key";
        return cert;
    }

    void Start() {
        ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
        port = server.listen_address().port;
    }

    // The common name of the certificate the server presents for `server_name` (empty: no SNI),
    // or "refused" when the handshake fails.
    std::string PresentedName(const std::string& server_name) {
        const std::string sni =
            server_name.empty() ? "-noservername" : "-servername '" + server_name + "'";
        const std::string output =
            RunCommand("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " +
                sni + " </dev/null 2>&1");
        const size_t subject = output.find("subject=");
        if (subject == std::string::npos || output.find("Cipher is (NONE)") != std::string::npos) {
            return "refused";
        }
        const size_t cn = output.find("CN = ", subject);
        if (cn == std::string::npos) {
            return "refused";
        }
        return output.substr(cn + 5, output.find('\n', cn) - cn - 5);
    }

    static std::string* s_dir;
    TestService echo{"r4test.EchoService"};
    ServerOptions options;
    Server server;
    int port = 0;
};

std::string* ServerSSLTest::s_dir = nullptr;

TEST_F(ServerSSLTest, ChoosesTheCertificateByServerName) {
    Start();
    struct Case {
        const char* server_name;
        const char* presented;
    } cases[] = {
        {"exact.example.com", "exact.example.com"},  // exact beats the wildcard
        {"EXACT.Example.COM", "exact.example.com"},
        {"foo.EXAMPLE.com", "wild.example.org"},
        {"a.b.example.com", "default.test"},  // only the first dot is tried
        {"example.com", "default.test"},
        {"unknown.test", "default.test"},
        {"", "default.test"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.presented, PresentedName(c.server_name)) << c.server_name;
    }
}

TEST_F(ServerSSLTest, StrictSniRefusesNamelessAndUnknownClients) {
    options.ssl_options.strict_sni = true;
    Start();
    EXPECT_EQ("refused", PresentedName(""));
    EXPECT_EQ("refused", PresentedName("unknown.test"));
    EXPECT_EQ("exact.example.com", PresentedName("exact.example.com"));
}

TEST_F(ServerSSLTest, CertificatesChangeWhileRunning) {
    Start();
    // The same certificate twice is one context.
    EXPECT_EQ(0, server.AddCertificate(Cert("exact.example.com")));
    LogCapture log;
    EXPECT_EQ(-1, server.RemoveCertificate(Cert("default.test")));
    EXPECT_TRUE(log.Contains("since it's the default certificate"));
    EXPECT_EQ(0, server.RemoveCertificate(Cert("other.example.net")));
    EXPECT_TRUE(log.Contains("doesn't exist"));

    CertInfo other = Cert("other.example.net");
    other.sni_filters.push_back("exact.example.com");  // claimed already: the first keeps it
    ASSERT_EQ(0, server.AddCertificate(other));
    EXPECT_TRUE(log.Contains("Duplicate certificate hostname=exact.example.com"));
    EXPECT_EQ("exact.example.com", PresentedName("exact.example.com"));
    EXPECT_EQ("other.example.net", PresentedName("other.example.net"));
    ASSERT_EQ(0, server.RemoveCertificate(other));
    EXPECT_EQ("exact.example.com", PresentedName("exact.example.com"));
    EXPECT_EQ("default.test", PresentedName("other.example.net"));

    // A list naming one certificate twice changes nothing.
    EXPECT_EQ(0, server.ResetCertificates({Cert("other.example.net"), Cert("other.example.net")}));
    EXPECT_EQ("exact.example.com", PresentedName("exact.example.com"));
    // An empty list leaves only the default certificate.
    ASSERT_EQ(0, server.ResetCertificates({}));
    EXPECT_EQ("default.test", PresentedName("exact.example.com"));
    EXPECT_EQ("default.test", PresentedName("foo.example.com"));
    ASSERT_EQ(0, server.ResetCertificates({Cert("other.example.net")}));
    EXPECT_EQ("other.example.net", PresentedName("other.example.net"));
}

TEST_F(ServerSSLTest, EmptyDefaultCertificateServesPlainOnly) {
    options.ssl_options.default_cert = CertInfo();
    Start();
    EXPECT_EQ("refused", PresentedName("exact.example.com"));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
