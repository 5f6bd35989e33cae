// HTTP method names and status reason phrases.

#include "zelno-rpc/http_method.h"

#include <string.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "zelno-rpc/http_status_code.h"

namespace zelno {
namespace rpc {
namespace {

TEST(HttpMethodTest, NamesParseWithoutRegardToCase) {
    struct Case {
        const char* text;
        HttpMethod method;
    } cases[] = {
        {"get", HTTP_METHOD_GET},           {"Get", HTTP_METHOD_GET},
        {"gEt", HTTP_METHOD_GET},           {"post", HTTP_METHOD_POST},
        {"PUT", HTTP_METHOD_PUT},           {"m-search", HTTP_METHOD_MSEARCH},
        {"mkcalendar", HTTP_METHOD_MKCALENDAR}, {"MKCOL", HTTP_METHOD_MKCOL},
        {"delete", HTTP_METHOD_DELETE},     {"unsubscribe", HTTP_METHOD_UNSUBSCRIBE},
        {"Patch", HTTP_METHOD_PATCH},       {"purge", HTTP_METHOD_PURGE},
    };
    for (const Case& c : cases) {
        HttpMethod method = HTTP_METHOD_HEAD;
        EXPECT_TRUE(Str2HttpMethod(c.text, &method)) << c.text;
        EXPECT_EQ(c.method, method) << c.text;
    }
}

TEST(HttpMethodTest, EveryNameRoundTrips) {
    for (int value = HTTP_METHOD_DELETE; value <= HTTP_METHOD_MKCALENDAR; ++value) {
        const HttpMethod method = static_cast<HttpMethod>(value);
        HttpMethod parsed = HTTP_METHOD_GET;
        ASSERT_TRUE(Str2HttpMethod(HttpMethod2Str(method), &parsed)) << value;
        EXPECT_EQ(method, parsed);
    }
}

TEST(HttpMethodTest, OtherTextsFailAndLeaveTheOutputAlone) {
    for (const char* text : {"", "G", "GETX", "1GET", " GET", "Z", "PO", "POSTS", "M", "-"}) {
        HttpMethod method = HTTP_METHOD_TRACE;
        EXPECT_FALSE(Str2HttpMethod(text, &method)) << text;
        EXPECT_EQ(HTTP_METHOD_TRACE, method) << text;
    }
}

TEST(HttpMethodTest, ValuesWithoutNameAreUnknown) {
    EXPECT_STREQ("M-SEARCH", HttpMethod2Str(HTTP_METHOD_MSEARCH));
    EXPECT_STREQ("GET", HttpMethod2Str(HTTP_METHOD_GET));
    for (int value : {27, 63, 64, -1}) {
        EXPECT_STREQ("UNKNOWN", HttpMethod2Str(static_cast<HttpMethod>(value))) << value;
    }
}

TEST(HttpStatusCodeTest, ReasonPhrases) {
    EXPECT_STREQ("OK", HttpReasonPhrase(HTTP_STATUS_OK));
    EXPECT_STREQ("Not Found", HttpReasonPhrase(404));
    EXPECT_STREQ("Request-URI Too Long", HttpReasonPhrase(HTTP_STATUS_REQUEST_URI_TOO_LARG));
    EXPECT_STREQ("Non-Authoritative Informational", HttpReasonPhrase(203));
    EXPECT_STREQ("HTTP Version Not Supported", HttpReasonPhrase(505));
    EXPECT_STREQ("Unknown status code (306)", HttpReasonPhrase(306));
    EXPECT_STREQ("Unknown status code (-1)", HttpReasonPhrase(-1));
    EXPECT_STREQ("Unknown status code (1024)", HttpReasonPhrase(1024));
}

TEST(HttpStatusCodeTest, EachThreadKeepsItsOwnUnknownText) {
    const char* mine = HttpReasonPhrase(306);
    std::string theirs;
    std::thread other([&theirs] {
        const char* text = HttpReasonPhrase(999);
        // Our own text is still intact while the other thread formats its own.
        theirs = text;
    });
    other.join();
    EXPECT_STREQ("Unknown status code (306)", mine);
    EXPECT_EQ("Unknown status code (999)", theirs);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
