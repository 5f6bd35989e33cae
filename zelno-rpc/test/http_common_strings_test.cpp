// The http protocols' shared texts: header names, content types, the gRPC prefix, log-id radix
// and the debugging printout of messages.

#include "zelno-rpc/policy/http_common_strings.h"

#include <stdio.h>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "zelno-rpc/details/http_message.h"
#include "zelno-rpc/policy/http_content_type.h"
#include "zelno-rpc/policy/http_message_printer.h"

namespace zelno {
namespace rpc {
namespace policy {
namespace {

TEST(CommonStringsTest, TableExistsBeforeMainAndOnce) {
    CommonStrings* strings = get_common_strings();
    ASSERT_NE(nullptr, strings);
    InitCommonStrings();
    EXPECT_EQ(strings, get_common_strings());
    EXPECT_EQ("x-zl-error-code", strings->ERROR_CODE);
    EXPECT_EQ("zelno-rpc/1.0 curl/7.0", strings->DEFAULT_USER_AGENT);
    EXPECT_EQ("identity,gzip", strings->GRPC_ACCEPT_ENCODING_VALUE);
    EXPECT_EQ("", strings->CONTENT_TYPE_GRPC);
    EXPECT_EQ("snappy", strings->SNAPPY);
}

TEST(CommonStringsTest, LogIdHeaderNameFollowsTheFlag) {
    EXPECT_EQ("log-id", get_common_strings()->get_log_id());
    ASSERT_FALSE(google::SetCommandLineOption("http_common_strings_log_id", "x-request-id").empty());
    EXPECT_EQ("x-request-id", get_common_strings()->get_log_id());
    google::SetCommandLineOption("http_common_strings_log_id", "");
    EXPECT_EQ("log-id", get_common_strings()->get_log_id());
}

TEST(CommonStringsTest, LogIdRadixIsTenOrSixteen) {
    EXPECT_EQ(10, get_http_common_strings_log_id_scale());
    EXPECT_EQ("%llu", get_http_common_strings_log_id_format_string());
    EXPECT_TRUE(google::SetCommandLineOption("http_common_strings_log_id_scale", "8").empty())
        << "8 is refused";
    EXPECT_EQ(10, get_http_common_strings_log_id_scale());
    ASSERT_FALSE(google::SetCommandLineOption("http_common_strings_log_id_scale", "16").empty());
    EXPECT_EQ(16, get_http_common_strings_log_id_scale());
    char text[32];
    snprintf(text, sizeof(text), get_http_common_strings_log_id_format_string().c_str(), 255ULL);
    EXPECT_STREQ("ff", text);
    google::SetCommandLineOption("http_common_strings_log_id_scale", "10");
}

TEST(ContentTypeTest, Classification) {
    struct Case {
        const char* content_type;
        HttpContentType type;
        bool is_grpc;  // the answer stays false (untouched) for non-gRPC types
    } cases[] = {
        {"application/json", HTTP_CONTENT_JSON, false},
        {"application/json;", HTTP_CONTENT_JSON, false},
        {"application/json; charset=utf-8", HTTP_CONTENT_JSON, false},
        {"application/proto", HTTP_CONTENT_PROTO, false},
        {"application/x-protobuf", HTTP_CONTENT_PROTO, false},
        {"application/grpc", HTTP_CONTENT_PROTO, true},
        {"application/grpc;x=1", HTTP_CONTENT_PROTO, true},
        {"application/grpc+proto", HTTP_CONTENT_PROTO, true},
        {"application/grpc+json; charset=utf-8", HTTP_CONTENT_JSON, true},
        {"application/grpc+x-protobuf", HTTP_CONTENT_PROTO, true},
        {"application/grpc+foo", HTTP_CONTENT_OTHERS, true},
        {"application/grpcx", HTTP_CONTENT_OTHERS, false},
        {"application/json2", HTTP_CONTENT_OTHERS, false},
        {"Application/json", HTTP_CONTENT_OTHERS, false},
        {"text/json", HTTP_CONTENT_OTHERS, false},
        {"application/jso", HTTP_CONTENT_OTHERS, false},
        {"application/", HTTP_CONTENT_OTHERS, false},
        {"", HTTP_CONTENT_OTHERS, false},
    };
    for (const Case& c : cases) {
        bool is_grpc = false;
        EXPECT_EQ(c.type, ParseContentType(c.content_type, &is_grpc)) << c.content_type;
        EXPECT_EQ(c.is_grpc, is_grpc) << c.content_type;
        EXPECT_EQ(c.type, ParseContentType(c.content_type, nullptr)) << c.content_type;
    }
}

TEST(GrpcPrefixTest, AddAndRemove) {
    base::IOBuf body;
    body.append("abc");
    AddGrpcPrefix(&body, true);
    EXPECT_EQ(std::string("\x01\x00\x00\x00\x03" "abc", 8), body.to_string());
    bool compressed = false;
    EXPECT_TRUE(RemoveGrpcPrefix(&body, &compressed));
    EXPECT_TRUE(compressed);
    EXPECT_EQ("abc", body.to_string());

    base::IOBuf exact;
    exact.append(std::string("\x00\x00\x00\x00\x03" "xyz", 8));
    EXPECT_TRUE(RemoveGrpcPrefix(&exact, &compressed));
    EXPECT_FALSE(compressed);
    EXPECT_EQ("xyz", exact.to_string());

    base::IOBuf one_more;
    one_more.append(std::string("\x00\x00\x00\x00\x03" "wxyz", 9));
    EXPECT_FALSE(RemoveGrpcPrefix(&one_more, &compressed));

    base::IOBuf short_prefix;
    short_prefix.append(std::string("\x00\x00\x00", 3));
    EXPECT_FALSE(RemoveGrpcPrefix(&short_prefix, &compressed));
    EXPECT_EQ(3u, short_prefix.size()) << "a short prefix is left in place";

    base::IOBuf empty;
    compressed = true;
    EXPECT_TRUE(RemoveGrpcPrefix(&empty, &compressed));
    EXPECT_FALSE(compressed);

    base::IOBuf nothing;
    AddGrpcPrefix(&nothing, false);
    EXPECT_EQ(std::string(5, '\0'), nothing.to_string());
}

TEST(PrintMessageTest, HeadLineByLineWithCredentialsLeftOut) {
    const int32_t saved = FLAGS_http_verbose_max_body_length;
    FLAGS_http_verbose_max_body_length = 4;
    base::IOBuf message;
    message.append(
        "POST /p HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\ncookie: s=secret\r\n"
        "Host: h\r\n\r\n0123456789");
    testing::internal::CaptureStderr();
    PrintMessage(message, true, true);
    const std::string printed = testing::internal::GetCapturedStderr();
    FLAGS_http_verbose_max_body_length = saved;
    EXPECT_EQ(0u, printed.find("[HTTP REQUEST @")) << printed;
    EXPECT_NE(std::string::npos,
              printed.find("]\r\n> POST /p HTTP/1.1\r\n> Authorization: <redacted>\r\n"
                           "> cookie: <redacted>\r\n> Host: h\r\n0123\n<skipped 6 bytes>\n"))
        << printed;
    EXPECT_EQ(std::string::npos, printed.find("secret")) << printed;
    EXPECT_EQ(std::string::npos, printed.find("c2VjcmV0")) << printed;

    base::IOBuf response;
    response.append("HTTP/1.1 200 OK\r\n\r\n0123456789");
    testing::internal::CaptureStderr();
    PrintMessage(response, false, false);
    const std::string whole = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, whole.find("[HTTP RESPONSE @")) << whole;
    EXPECT_NE(std::string::npos, whole.find("> HTTP/1.1 200 OK\r\n0123456789\n")) << whole;
}

}  // namespace
}  // namespace policy
}  // namespace rpc
}  // namespace zelno
