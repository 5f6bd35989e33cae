#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cppsdk/include/zcesdk/common.h"
#include "cppsdk/include/zcesdk/http/curl_pool.h"
#include "cppsdk/include/zcesdk/http/http_request.h"
#include "cppsdk/include/zcesdk/http/http_response.h"
#include "cppsdk/include/zcesdk/io/memory_stream.h"
#include "cppsdk/include/zcesdk/util/ret_code.h"
#include "cppsdk/test/sdk_test_support.h"

namespace zelno {
namespace zobs {
namespace cppsdk {
namespace {

TEST(ClientOptionsTest, DefaultsVerifyTheStoreAndTargetItsPublicEndpoint) {
    ClientOptions options;
    EXPECT_TRUE(options.is_verify_ssl);
    EXPECT_EQ(std::string("http://") + g_default_endpoint_host, options.endpoint);
    EXPECT_EQ(2, options.retry);
    EXPECT_EQ(1200, options.sign_expire_seconds);
    EXPECT_FALSE(options.enable_auto_switch_endpoint);
}

TEST(HttpRequestTest, UrlEncodesPathAndValuesButNotNames) {
    HttpRequest request;
    ClientOptions options;
    request.set_endpoint("http://h:80/ignored", options, "");
    request.set_uri("/b/dir/a b\xE4");
    request.add_parameter("uploadId", "a b/c");
    request.add_parameter("partNumber", 1L);
    request.add_parameter("acl", "");
    EXPECT_EQ("http://h:80/b/dir/a%20b%E4?acl&partNumber=1&uploadId=a%20b%2Fc",
              request.generate_url());
    request.set_method(HTTP_METHOD_DELETE);
    request.add_parameter("authorization", "zce-auth-v1/secret");
    EXPECT_EQ(std::string::npos, request.to_string().find("secret"));
    EXPECT_EQ(0u, request.to_string().find("DELETE http://h:80/b/"));
}

TEST(HttpRequestTest, HeaderFormsAndReset) {
    HttpRequest request;
    request.append_header("Name", "value");
    request.append_header("Empty", "");
    request.append_header("Content-Length", 0LL);
    request.append_header("Raw: line");
    EXPECT_EQ((std::vector<std::string>{"Name:value", "Empty;", "Content-Length:0", "Raw: line"}),
              header_lines(request));

    MemoryInputStream body("abcdef", 6);
    char skip[3];
    body.read(skip, 3);
    request.set_input_stream(&body);
    request.add_parameter("x", "1");
    request.set_uri("/p");
    request.set_method(HTTP_METHOD_PUT);
    request.reset();
    EXPECT_TRUE(header_lines(request).empty());
    EXPECT_EQ("://", request.generate_url());
    EXPECT_EQ(nullptr, request.get_input_stream());
    EXPECT_EQ(0, body.tell());
    EXPECT_EQ(HTTP_METHOD_PUT, request.method());
}

TEST(HttpRequestTest, EndpointAndAddressing) {
    const std::string official = g_official_doamin_end;
    struct Case {
        std::string endpoint;
        std::string bucket;
        bool zns_use_https;
        bool cname_enabled;
        std::string protocol;
        std::string host;
        bool is_bucket_in_host;
    } cases[] = {
        {"10.0.0.1:8080", "b", false, false, "http", "10.0.0.1:8080", false},
        {"10.0.0.1:8080", "b", true, false, "https", "10.0.0.1:8443", false},
        {"http://host:80/some/path", "b", false, false, "http", "host:80", false},
        {"https://region" + official, "b", false, false, "https", "b.region" + official, true},
        {"http://b.region" + official, "b", false, false, "http", "b.region" + official, true},
        {"http://x.b.region" + official, "b", false, false, "http", "x.b.region" + official,
         false},
        {"http://region" + official, g_service_bucket_mock, false, false, "http",
         "region" + official, false},
        {"http://s.region" + official, g_service_bucket_mock, false, false, "http",
         "region" + official, false},
        {"http://my.domain.com", "b", false, true, "http", "my.domain.com", true},
        {"http://region" + official, "", false, false, "http", "region" + official, false},
    };
    for (const Case& c : cases) {
        ClientOptions options;
        options.zns_use_https = c.zns_use_https;
        options.cname_enabled = c.cname_enabled;
        HttpRequest request;
        EXPECT_EQ(c.is_bucket_in_host, request.set_endpoint(c.endpoint, options, c.bucket))
            << c.endpoint;
        EXPECT_EQ(c.protocol, request.protocol()) << c.endpoint;
        EXPECT_EQ(c.host, request.host()) << c.endpoint;
    }
}

TEST(HttpResponseTest, StatusLines) {
    struct Case {
        const char* line;
        int rc;
        int status;
        const char* reason;
    } cases[] = {
        {"HTTP/1.1 200 OK", 0, 200, "OK"},
        {"HTTP/1.1 404 Not Found", 0, 404, "Not Found"},
        {"HTTP/2 200 ", 0, 200, ""},
        {"HTTP/1.1 200", RET_SERVICE_ERROR, 0, ""},
        {"HTTP/1.1 2x0 OK", RET_SERVICE_ERROR, 0, ""},
    };
    for (const Case& c : cases) {
        HttpResponse response;
        EXPECT_EQ(c.rc, response.write_header(c.line)) << c.line;
        EXPECT_EQ(c.status, response.status_code()) << c.line;
        EXPECT_EQ(c.reason, response.reason_phrase()) << c.line;
    }
}

TEST(HttpResponseTest, HeadersAndRedirects) {
    HttpResponse response;
    ASSERT_EQ(0, response.write_header("HTTP/1.1 302 Found"));
    EXPECT_EQ(0, response.write_header("Content-Type: text/plain"));
    EXPECT_EQ(0, response.write_header("x-zce-meta-a: b:c"));
    EXPECT_EQ(0, response.write_header("x-empty:"));
    EXPECT_EQ(0, response.write_header(""));
    EXPECT_EQ(0, response.write_header("HTTP/1.1 200 OK"));
    EXPECT_EQ(200, response.status_code());
    EXPECT_EQ("text/plain", response.header("content-type"));
    EXPECT_EQ("b:c", response.header("x-zce-meta-a"));
    EXPECT_EQ(1u, response.header().count("x-empty"));
    EXPECT_EQ("mock", response.header("mock-parse-header-as-status"));
    EXPECT_EQ(RET_SERVICE_ERROR, response.write_header("HTTP/1.1 200 OK"));
    EXPECT_EQ("", response.header("absent"));
}

TEST(HttpResponseTest, ErrorBodyStaysApartFromTheBodyStream) {
    std::string body = "untouched";
    StringOutputStream stream(&body);
    HttpResponse response;
    response.set_output_stream(&stream);
    response.write_header("HTTP/1.1 404 Not Found");
    std::string json = "{\"code\":\"NoSuchKey\"}";
    EXPECT_EQ(json.size(), response.write_body(&json[0], json.size()));
    EXPECT_EQ("untouched", body);
    EXPECT_EQ(json, response.get_error_message());

    response.reset();
    EXPECT_EQ(0, response.status_code());
    EXPECT_EQ("", response.get_error_message());
    response.write_header("HTTP/1.1 200 OK");
    response.write_header("Content-Length: 3");
    EXPECT_EQ(3, response.total_size);
    std::string data = "new";
    EXPECT_EQ(3u, response.write_body(&data[0], 3));
    EXPECT_EQ("newouched", body);
}

TEST(EasyCurlPoolTest, GrowsInStepsUpToItsMaximum) {
    EasyCurlPool pool(5);
    EXPECT_TRUE(pool.grow_up());
    EXPECT_EQ(2, pool.pool_size());
    EXPECT_TRUE(pool.grow_up());
    EXPECT_EQ(5, pool.pool_size());
    EXPECT_FALSE(pool.grow_up());
    std::vector<void*> taken;
    for (int i = 0; i < 5; ++i) {
        taken.push_back(pool.get());
        EXPECT_NE(nullptr, taken.back());
    }
    for (void* handle : taken) {
        pool.release(handle);
    }
    pool.release(nullptr);
}

}  // namespace
}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
