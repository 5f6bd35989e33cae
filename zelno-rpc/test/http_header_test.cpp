// Header fields without regard to case, versions, and the flat form of a header.

#include "zelno-rpc/http_header.h"

#include <string>

#include <gtest/gtest.h>

namespace zelno {
namespace rpc {
namespace {

TEST(HttpHeaderTest, FreshHeader) {
    HttpHeader h;
    EXPECT_EQ(nullptr, h.GetHeader("anything"));
    EXPECT_EQ(0u, h.HeaderCount());
    h.RemoveHeader("anything");  // nothing to remove, nothing breaks
    EXPECT_EQ(1, h.major_version());
    EXPECT_EQ(1, h.minor_version());
    EXPECT_EQ(HTTP_METHOD_GET, h.method());
    EXPECT_EQ(200, h.status_code());
    EXPECT_STREQ("OK", h.reason_phrase());
    EXPECT_FALSE(h.before_http_1_1());
    EXPECT_FALSE(h.is_http2());
    h.set_version(1, 0);
    EXPECT_TRUE(h.before_http_1_1());
    h.set_version(2, 0);
    EXPECT_TRUE(h.is_http2());
    EXPECT_FALSE(h.before_http_1_1());
}

TEST(HttpHeaderTest, FieldsIgnoreCaseAndKeepTheirFirstName) {
    HttpHeader h;
    h.SetHeader("X-Key", "a");
    ASSERT_NE(nullptr, h.GetHeader("x-key"));
    EXPECT_EQ("a", *h.GetHeader("x-key"));
    h.SetHeader("x-key", "b");
    EXPECT_EQ(1u, h.HeaderCount());
    EXPECT_EQ("X-Key", h.HeaderBegin()->first);
    EXPECT_EQ("b", h.HeaderBegin()->second);
    h.RemoveHeader(std::string("X-KEY"));
    EXPECT_EQ(nullptr, h.GetHeader("x-key"));
}

TEST(HttpHeaderTest, AppendJoinsWithAComma) {
    HttpHeader h;
    h.AppendHeader("Accept", "a");
    h.AppendHeader("accept", "b");
    ASSERT_NE(nullptr, h.GetHeader("ACCEPT"));
    EXPECT_EQ("a,b", *h.GetHeader("ACCEPT"));
    EXPECT_EQ("Accept", h.HeaderBegin()->first);
    h.SetHeader("Empty", "");
    h.AppendHeader("empty", "x");
    EXPECT_EQ("x", *h.GetHeader("Empty"));
}

TEST(HttpHeaderTest, ClearAndSwap) {
    HttpHeader a;
    a.SetHeader("k", "v");
    a.set_status_code(404);
    a.set_method(HTTP_METHOD_POST);
    a.set_content_type("text/plain");
    a.set_version(1, 0);
    ASSERT_EQ(0, a.uri().SetHttpURL("http://h/p"));
    HttpHeader b;
    a.Swap(b);
    EXPECT_EQ(0u, a.HeaderCount());
    EXPECT_EQ(404, b.status_code());
    EXPECT_EQ("h", b.uri().host());
    b.Clear();
    EXPECT_EQ(0u, b.HeaderCount());
    EXPECT_EQ(200, b.status_code());
    EXPECT_EQ(HTTP_METHOD_GET, b.method());
    EXPECT_EQ("", b.content_type());
    EXPECT_EQ("", b.uri().host());
    EXPECT_FALSE(b.before_http_1_1());
}

TEST(HttpHeaderTest, FlatFormOfAFreshHeader) {
    const HttpHeader::HeaderMap flat = HttpHeader().SerializeHeader();
    EXPECT_EQ(6u, flat.size());
    EXPECT_EQ("/", *flat.seek(":uri"));
    EXPECT_EQ("200", *flat.seek(":status_code"));
    EXPECT_EQ("GET", *flat.seek(":method"));
    EXPECT_EQ("", *flat.seek(":content_type"));
    EXPECT_EQ("1", *flat.seek(":major_version"));
    EXPECT_EQ("1", *flat.seek(":minor_version"));
}

TEST(HttpHeaderTest, FlatFormRoundTrips) {
    HttpHeader h;
    h.SetHeader("Cookie", "c=1");
    h.SetHeader(":status_code", "shadowed");
    h.set_status_code(503);
    h.set_method(HTTP_METHOD_PUT);
    h.set_content_type("application/json");
    h.set_version(1, 0);
    ASSERT_EQ(0, h.uri().SetHttpURL("http://h:81/p?x=1"));
    const HttpHeader::HeaderMap flat = h.SerializeHeader();
    EXPECT_EQ("503", *flat.seek(":status_code")) << "a pseudo-key overwrites a field of its name";

    HttpHeader back;
    EXPECT_TRUE(back.DeserializeHeader(flat));
    EXPECT_EQ(503, back.status_code());
    EXPECT_EQ(HTTP_METHOD_PUT, back.method());
    EXPECT_EQ("application/json", back.content_type());
    EXPECT_EQ(0, back.minor_version());
    EXPECT_EQ("h", back.uri().host());
    EXPECT_EQ(81, back.uri().port());
    EXPECT_EQ("x=1", back.uri().query());
    ASSERT_NE(nullptr, back.GetHeader("cookie"));
    EXPECT_EQ("c=1", *back.GetHeader("cookie"));
}

TEST(HttpHeaderTest, BadFlatFormsAreRefusedWithoutThrowing) {
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {
        {":status_code", "none"}, {":status_code", "99999999999"}, {":status_code", "20x"},
        {":status_code", ""},     {":major_version", " 1"},        {":minor_version", "+"},
        {":method", "FOO"},       {":uri", "a b"},
    };
    for (const Case& c : cases) {
        HttpHeader::HeaderMap flat;
        flat.init(8);
        flat[c.key] = c.value;
        flat["X-Other"] = "applied";
        HttpHeader h;
        h.set_method(HTTP_METHOD_HEAD);
        EXPECT_FALSE(h.DeserializeHeader(flat)) << c.key << "=" << c.value;
        EXPECT_EQ(200, h.status_code()) << c.key << "=" << c.value;
        EXPECT_EQ(HTTP_METHOD_HEAD, h.method()) << "an unknown method leaves the method as it was";
        ASSERT_NE(nullptr, h.GetHeader("x-other")) << "the other entries are applied";
    }
    HttpHeader::HeaderMap flat;
    flat.init(8);
    flat[":uri"] = "a b";
    HttpHeader h;
    EXPECT_FALSE(h.DeserializeHeader(flat));
    EXPECT_FALSE(h.uri().status().ok()) << "the URI carries its parse failure";
}

TEST(HttpHeaderTest, DefaultHeaderIsInItsInitialState) {
    const HttpHeader& h = DefaultHttpHeader();
    EXPECT_EQ(&h, &DefaultHttpHeader());
    EXPECT_EQ(200, h.status_code());
    EXPECT_EQ(0u, h.HeaderCount());
}

TEST(HttpHeaderTest, CredentialFields) {
    for (const char* name : {"Authorization", "proxy-authorization", "COOKIE", "Set-Cookie"}) {
        EXPECT_TRUE(IsCredentialHttpHeader(name)) << name;
    }
    for (const char* name : {"Accept", "Cookies", "Author", "", "x-authorization"}) {
        EXPECT_FALSE(IsCredentialHttpHeader(name)) << name;
    }
}

TEST(HttpHeaderTest, CredentialLinesOfRawBytesAreRedacted) {
    const std::string redacted = RedactedHttpHeaderValue();
    struct Case {
        std::string raw;
        std::string logged;
    } cases[] = {
        {"GET / HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\nAccept: */*\r\n\r\nbody",
         "GET / HTTP/1.1\r\nAuthorization: " + redacted + "\r\nAccept: */*\r\n\r\nbody"},
        {"cookie:a=1\nX: y", "cookie: " + redacted + "\nX: y"},
        {" Proxy-Authorization \t: secret", " Proxy-Authorization \t: " + redacted},
        {"Set-Cookie: s=1; secure\r\n", "Set-Cookie: " + redacted + "\r\n"},
        {"Authorizations: kept\nno colon here\n", "Authorizations: kept\nno colon here\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.logged, RedactCredentialLines(c.raw)) << c.raw;
    }
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
