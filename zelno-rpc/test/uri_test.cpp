// URLs parsed, printed and edited; the light address parsers; percent encoding; query iterators.

#include "zelno-rpc/uri.h"

#include <sstream>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

namespace zelno {
namespace rpc {
namespace {

class BackslashFlag {
public:
    explicit BackslashFlag(bool on) : _saved(FLAGS_uri_allow_backslash) {
        FLAGS_uri_allow_backslash = on;
    }
    ~BackslashFlag() { FLAGS_uri_allow_backslash = _saved; }

private:
    bool _saved;
};

std::string Printed(const URI& uri) {
    std::ostringstream os;
    uri.Print(os);
    return os.str();
}

std::string RequestTarget(const URI& uri) {
    std::ostringstream os;
    uri.PrintWithoutHost(os);
    return os.str();
}

TEST(URITest, ParsesEveryPart) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* user_info;
        const char* host;
        int port;
        const char* path;
        const char* query;
        const char* fragment;
    } cases[] = {
        {"http://someone@h:8080/a/b?x=1&y=2#frag", "http", "someone", "h", 8080, "/a/b",
         "x=1&y=2", "frag"},
        {"http://user:secret@h/p", "http", "user:secret", "h", -1, "/p", "", ""},
        {"/index?x=1", "", "", "", -1, "/index", "x=1", ""},
        {"host:", "", "", "host", 0, "", "", ""},
        {":80", "", "", ":80", -1, "", "", ""},
        {"80", "", "", "80", -1, "", "", ""},
        {"  http://h/p  ", "http", "", "h", -1, "/p", "", ""},
        {"h?q/x?y#f#g?", "", "", "h", -1, "", "q/x?y", "f#g?"},
        {"a@b@c", "", "a", "b@c", -1, "", "", ""},
        {"x://y://z", "x", "", "y", 0, "//z", "", ""},
        {"h:99999999999/p", "", "", "h", -1, "/p", "", ""},
        {"", "", "", "", -1, "", "", ""},
    };
    for (const Case& c : cases) {
        URI uri;
        ASSERT_EQ(0, uri.SetHttpURL(c.url)) << c.url;
        EXPECT_TRUE(uri.status().ok()) << c.url;
        EXPECT_EQ(c.scheme, uri.scheme()) << c.url;
        EXPECT_EQ(c.user_info, uri.user_info()) << c.url;
        EXPECT_EQ(c.host, uri.host()) << c.url;
        EXPECT_EQ(c.port, uri.port()) << c.url;
        EXPECT_EQ(c.path, uri.path()) << c.url;
        EXPECT_EQ(c.query, uri.query()) << c.url;
        EXPECT_EQ(c.fragment, uri.fragment()) << c.url;
    }
}

TEST(URITest, SpacesInsideFail) {
    struct Case {
        const char* url;
        const char* error;
    } cases[] = {
        {"a b", "Invalid space in url"},
        {"http://h/p q", "Invalid space in path"},
        {"http://h/?a=1 b", "Invalid space in query"},
        {"http://h/#f g", "Invalid space in fragment"},
    };
    for (const Case& c : cases) {
        URI uri;
        EXPECT_EQ(-1, uri.SetHttpURL(c.url)) << c.url;
        EXPECT_EQ(EINVAL, uri.status().error_code()) << c.url;
        EXPECT_EQ(c.error, uri.status().error_str()) << c.url;
    }
    URI uri;
    ASSERT_EQ(-1, uri.SetHttpURL("http://h/p q"));
    EXPECT_EQ("h", uri.host()) << "fields parsed before the failure stay";
    ASSERT_EQ(0, uri.SetHttpURL("http://h/p"));
    EXPECT_TRUE(uri.status().ok()) << "a new parse clears the old failure";
}

TEST(URITest, BackslashFollowsTheFlag) {
    {
        BackslashFlag off(false);
        URI uri;
        ASSERT_EQ(0, uri.SetHttpURL("h\\p"));
        EXPECT_EQ("h\\p", uri.host());
        EXPECT_EQ("", uri.path());
    }
    {
        BackslashFlag on(true);
        URI uri;
        ASSERT_EQ(0, uri.SetHttpURL("h\\p\\q"));
        EXPECT_EQ("h", uri.host());
        EXPECT_EQ("\\p\\q", uri.path());
    }
}

TEST(URITest, HostAndPortFromText) {
    struct Case {
        const char* text;
        const char* host;
        int port;
    } cases[] = {
        {"h:81", "h", 81}, {"h:", "h", 0}, {"h", "h", -1}, {":80", ":80", -1},
        {"", "", -1},      {"1.2.3.4:5", "1.2.3.4", 5},
    };
    for (const Case& c : cases) {
        URI uri;
        uri.SetHostAndPort(c.text);
        EXPECT_EQ(c.host, uri.host()) << c.text;
        EXPECT_EQ(c.port, uri.port()) << c.text;
    }
}

TEST(URITest, QueryMapIsBuiltChangedAndPrinted) {
    URI uri;
    ASSERT_EQ(0, uri.SetHttpURL("/p?a=1&&b&=3&a=4#f"));
    EXPECT_EQ(2u, uri.QueryCount());
    ASSERT_NE(nullptr, uri.GetQuery("a"));
    EXPECT_EQ("4", *uri.GetQuery("a"));
    ASSERT_NE(nullptr, uri.GetQuery("b"));
    EXPECT_EQ("", *uri.GetQuery("b"));
    EXPECT_EQ(nullptr, uri.GetQuery("c"));
    EXPECT_EQ("/p?a=1&&b&=3&a=4#f", RequestTarget(uri)) << "an unchanged query prints as received";

    uri.SetQuery("c", "5");
    // The map decides the order; check the pieces, then that the text follows the map's order.
    std::vector<std::string> expected_order;
    for (URI::QueryIterator it = uri.QueryBegin(); it != uri.QueryEnd(); ++it) {
        expected_order.push_back(it->second.empty() ? it->first : it->first + "=" + it->second);
    }
    ASSERT_EQ(3u, expected_order.size());
    std::string query;
    for (const std::string& piece : expected_order) {
        query += (query.empty() ? "?" : "&") + piece;
    }
    EXPECT_EQ("/p" + query + "#f", RequestTarget(uri));
    std::string appended = "x";
    uri.AppendQueryString(&appended, false);
    EXPECT_EQ("x" + query.substr(1), appended);

    EXPECT_EQ(1u, uri.RemoveQuery("a"));
    EXPECT_EQ(0u, uri.RemoveQuery("a"));
    EXPECT_EQ(std::string::npos, RequestTarget(uri).find("a=4"));
}

TEST(URITest, DecodedQuery) {
    URI uri;
    ASSERT_EQ(0, uri.SetHttpURL("/p?name=a+b%41&x"));
    std::unique_ptr<std::string> decoded = uri.GetDecodedQuery("name");
    ASSERT_TRUE(decoded != nullptr);
    EXPECT_EQ("a bA", *decoded);
    EXPECT_TRUE(uri.GetDecodedQuery("missing") == nullptr);
}

TEST(URITest, PrintedForms) {
    URI uri;
    uri.set_host("h");
    EXPECT_EQ("http://h/", Printed(uri));
    ASSERT_EQ(0, uri.SetHttpURL("https://u:pw@h:8443/a?x=1#f"));
    EXPECT_EQ("https://h:8443/a?x=1#f", Printed(uri)) << "user information is never printed";
    ASSERT_EQ(0, uri.SetHttpURL("/a"));
    EXPECT_EQ("/a", Printed(uri)) << "no host, no scheme";
    std::string h2_path = "stale";
    ASSERT_EQ(0, uri.SetHttpURL("http://h/a?x=1#f"));
    uri.GenerateH2Path(&h2_path);
    EXPECT_EQ("/a?x=1#f", h2_path);
}

TEST(URITest, H2PathReplacesOnlyTheTarget) {
    URI uri;
    ASSERT_EQ(0, uri.SetHttpURL("https://u@h:1/old?o=1#g"));
    uri.SetQuery("z", "9");
    uri.SetH2Path("/new?a=1#f?x");
    EXPECT_EQ("/new", uri.path());
    EXPECT_EQ("a=1", uri.query());
    EXPECT_EQ("f?x", uri.fragment());
    EXPECT_EQ("h", uri.host());
    EXPECT_EQ(1, uri.port());
    EXPECT_EQ("u", uri.user_info());
    EXPECT_EQ(nullptr, uri.GetQuery("z")) << "the map is rebuilt from the new query";
    uri.SetH2Path("nothing");
    EXPECT_EQ("nothing", uri.path());
    EXPECT_EQ("", uri.query());
}

TEST(URITest, SwapAndClear) {
    URI a;
    URI b;
    ASSERT_EQ(0, a.SetHttpURL("http://a:1/x?q=1"));
    a.SetQuery("k", "v");
    a.Swap(b);
    EXPECT_EQ("", a.host());
    EXPECT_EQ("a", b.host());
    ASSERT_NE(nullptr, b.GetQuery("k"));
    b.Clear();
    EXPECT_EQ("", b.host());
    EXPECT_EQ(-1, b.port());
    EXPECT_EQ(0u, b.QueryCount());
}

TEST(URLParsersTest, HostAndPortWithSchemeDefaults) {
    struct Case {
        const char* url;
        int port;
    } cases[] = {
        {"h", 80},          {"http://h", 80},   {"h/x", 80},
        {"https://h", 443}, {"ftp://h", -1},    {"HTTPS://h", -1},
        {"https://h:81", 81}, {"http://u@h:7/p", 7}, {"https://h:99999999999", 443},
    };
    for (const Case& c : cases) {
        std::string host;
        int port = 0;
        ASSERT_EQ(0, ParseHostAndPortFromURL(c.url, &host, &port)) << c.url;
        EXPECT_EQ("h", host) << c.url;
        EXPECT_EQ(c.port, port) << c.url;
    }
    std::string host;
    int port = 0;
    EXPECT_EQ(-1, ParseHostAndPortFromURL("h x", &host, &port));
}

TEST(URLParsersTest, ParseURLReportsWhatIsThere) {
    std::string scheme = "kept";
    std::string host;
    int port = 0;
    ASSERT_EQ(0, ParseURL("h:8000/x", &scheme, &host, &port));
    EXPECT_EQ("kept", scheme);
    EXPECT_EQ("h", host);
    EXPECT_EQ(8000, port);
    ASSERT_EQ(0, ParseURL("https://u@h\\x", &scheme, &host, &port));
    EXPECT_EQ("https", scheme);
    EXPECT_EQ("h\\x", host) << "a backslash is ordinary here";
    EXPECT_EQ(-1, port);
    EXPECT_EQ(0, ParseURL("h", nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, ParseURL("a b", nullptr, nullptr, nullptr));
}

TEST(UrlEncodeTest, EncodeAndDecode) {
    EXPECT_EQ("a%20b%7E", UrlEncode::Encode("a b~", 0));
    EXPECT_EQ("a+b~", UrlEncode::Encode("a b~", UrlEncode::SPACE_TO_PLUS | UrlEncode::KEEP_TILDE));
    EXPECT_EQ("%FF%2F-._", UrlEncode::Encode("\xff/-._", 0));
    EXPECT_EQ("a bA%4", UrlEncode::Decode("a+b%41%4"));
    EXPECT_EQ("%zz", UrlEncode::Decode("%zz"));
    EXPECT_EQ("% 5", UrlEncode::Decode("%+5")) << "only hexadecimal digits form a pair";
    EXPECT_EQ("\xab\xcd", UrlEncode::Decode("%aB%Cd"));
    EXPECT_EQ("%", UrlEncode::Decode("%"));
    const std::string every_byte = [] {
        std::string all;
        for (int c = 0; c < 256; ++c) {
            all.push_back(static_cast<char>(c));
        }
        return all;
    }();
    EXPECT_EQ(every_byte, UrlEncode::Decode(UrlEncode::Encode(every_byte, 0)));
}

TEST(AppendQueryTest, SeparatorOnlyBetweenPairs) {
    std::string query;
    append_query(&query, "a", "1");
    EXPECT_EQ("a=1", query);
    append_query(&query, "b", "");
    EXPECT_EQ("a=1&b=", query);
    std::string with_mark = "/p?";
    append_query(&with_mark, "x", "y");
    EXPECT_EQ("/p?x=y", with_mark);
}

TEST(QuerySplitterTest, PiecesKeysAndValues) {
    std::vector<std::string> seen;
    for (QuerySplitter sp("&a=1&&b&c=x=y&"); sp; ++sp) {
        seen.push_back(sp.key().as_string() + "|" + sp.value().as_string() + "|" +
                       sp.key_and_value().as_string());
    }
    EXPECT_EQ((std::vector<std::string>{"a|1|a=1", "b||b", "c|x=y|c=x=y"}), seen);
}

std::string RemoveKeys(const std::string& query, const std::vector<std::string>& keys) {
    QueryRemover remover(&query);
    for (; remover; ++remover) {
        for (const std::string& key : keys) {
            if (remover.key() == key) {
                remover.remove_current_key_and_value();
            }
        }
    }
    return remover.modified_query();
}

TEST(QueryRemoverTest, DropsPiecesAndCollapsesSeparators) {
    EXPECT_EQ("a=1&b=2", RemoveKeys("a=1&b=2", {}));
    EXPECT_EQ("b=2&c=3", RemoveKeys("a=1&b=2&c=3", {"a"}));
    EXPECT_EQ("a=1&c=3", RemoveKeys("a=1&b=2&c=3", {"b"}));
    EXPECT_EQ("a=1&b=2", RemoveKeys("a=1&b=2&c=3", {"c"}));
    EXPECT_EQ("a=1&c=3", RemoveKeys("a=1&b=2&&&c=3", {"b"}));
    EXPECT_EQ("", RemoveKeys("a=1&b=2", {"a", "b"}));
    EXPECT_EQ("b=2&d=4", RemoveKeys("a=1&b=2&&c=3&&d=4", {"a", "c"}));
}

TEST(QueryRemoverTest, ModifiedQueryMidWay) {
    const std::string query = "a=1&b=2&c=3&d=4";
    QueryRemover remover(&query);
    ++remover;  // at b
    remover.remove_current_key_and_value();
    EXPECT_EQ("a=1&c=3&d=4", remover.modified_query());
    ++remover;  // at c, kept
    EXPECT_EQ("a=1&c=3&d=4", remover.modified_query());
    ++remover;  // at d
    remover.remove_current_key_and_value();
    EXPECT_EQ("a=1&c=3", remover.modified_query());
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
