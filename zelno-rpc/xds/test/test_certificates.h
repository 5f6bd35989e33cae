// A CA and a server certificate for localhost / 127.0.0.1, made with the openssl tool in a
// temporary folder that goes with the object. is_ready is false when the tool failed.

#pragma once

#include <stdlib.h>

#include <string>

namespace zelno {
namespace rpc {
namespace xds {

class TestCertificates {
public:
    TestCertificates() {
        char dir_template[] = "/tmp/xds_tls_XXXXXX";
        if (mkdtemp(dir_template) == nullptr) return;
        dir = dir_template;
        const std::string script =
            "cd " + dir +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
            "-subj /CN=xds-test-ca 2>/dev/null"
            " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
            "-subj /CN=localhost 2>/dev/null"
            " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' > san.ext"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-out server.pem -days 2 -extfile san.ext 2>/dev/null";
        is_ready = system(script.c_str()) == 0;
    }
    ~TestCertificates() {
        if (!dir.empty()) {
            const int rc = system(("rm -rf " + dir).c_str());
            (void)rc;
        }
    }
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    std::string ca() const { return dir + "/ca.pem"; }
    std::string certificate() const { return dir + "/server.pem"; }
    std::string key() const { return dir + "/server.key"; }

    std::string dir;
    bool is_ready = false;
};

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
