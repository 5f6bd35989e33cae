// Known answers of the "zce-auth-v1" signature, worked out from its rules: the canonical requests
// are written out here, the HMAC values were computed apart from this code.

#include <curl/curl.h>

#include <string>

#include <gtest/gtest.h>

#include "cppsdk/include/zcesdk/auth/signer.h"

namespace zelno {
namespace zobs {
namespace cppsdk {
namespace {

const time_t kSigningTime = 1704164645;  // 2024-01-02T03:04:05Z

std::string header_value(const HttpRequest& request, const std::string& name) {
    for (const curl_slist* line = request.header_list(); line != nullptr; line = line->next) {
        std::string text = line->data;
        if (text.compare(0, name.size() + 1, name + ":") == 0) {
            return text.substr(name.size() + 1);
        }
    }
    return "<absent>";
}

TEST(SignerTest, PlainKeysWithoutParameters) {
    ClientOptions options;
    DefaultSigner signer(options);
    signer.set_credential(Credential("AKID", "SECRET"));
    HttpRequest request;
    request.set_endpoint("http://10.0.0.1:8080", options, "bucket");
    request.set_method(HTTP_METHOD_GET);
    request.set_uri("/bucket/dir/a b");
    EXPECT_EQ("GET\n/bucket/dir/a%20b\n\nhost:10.0.0.1%3A8080",
              DefaultSigner::canonical_request(request, ""));
    EXPECT_EQ("zce-auth-v1/AKID/2024-01-02T03:04:05Z/1200/host/"
              "c6c08861a3513df0c3c28940eefdfbb0671a9934dbfacb0a8d1552e9a7935534",
              signer.generate_auth_at(&request, 1200, kSigningTime));
    EXPECT_EQ("<absent>", header_value(request, "x-zce-security-token"));
}

TEST(SignerTest, TemporaryKeysWithParameters) {
    ClientOptions options;
    DefaultSigner signer(options);
    signer.set_credential(Credential("AKID", "SECRET", "tok/en"));
    HttpRequest request;
    request.set_endpoint("h", options, "");
    request.set_method(HTTP_METHOD_PUT);
    request.set_uri("/b/k");
    request.add_parameter("b", "2");
    request.add_parameter("a", "1");
    request.add_parameter("acl", "");
    request.add_parameter("partNumber", " 7 ");
    EXPECT_EQ("PUT\n/b/k\na=1&acl=&b=2&partNumber=7\nhost:h\nx-zce-security-token:tok%2Fen",
              DefaultSigner::canonical_request(request, "tok/en"));
    EXPECT_EQ("zce-auth-v1/AKID/2024-01-02T03:04:05Z/1200/host;x-zce-security-token/"
              "97377480413e473b7fe99472c0c6cfbbc9a2be40a5ca6b47436dd4a272ada6fb",
              signer.generate_auth_at(&request, 1200, kSigningTime));
    EXPECT_EQ("tok/en", header_value(request, "x-zce-security-token"));
    // Signed trimmed, sent as given.
    EXPECT_NE(std::string::npos, request.generate_url().find("partNumber=%207%20"));
}

TEST(SignerTest, SignAppendsTheAuthorizationWithTheOptionsExpiry) {
    ClientOptions options;
    options.sign_expire_seconds = 77;
    DefaultSigner signer(options);
    signer.set_credential(Credential("AKID", "SECRET"));
    HttpRequest request;
    request.set_endpoint("h", options, "");
    request.set_method(HTTP_METHOD_HEAD);
    request.set_uri("/b");
    signer.sign(&request);
    std::string authorization = header_value(request, "Authorization");
    EXPECT_EQ(0u, authorization.find("zce-auth-v1/AKID/"));
    EXPECT_NE(std::string::npos, authorization.find("Z/77/host/"));
    EXPECT_EQ("AKID", signer.get_ak());
}

}  // namespace
}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
