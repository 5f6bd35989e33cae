#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelno-rpc/restful.h"
#include "zelno-rpc/test/server_test_support.h"

namespace zelno {
namespace rpc {
namespace {

using r4test::LogCapture;

TEST(RestfulPathTest, NormalisedForms) {
    struct Case {
        const char* pattern;
        const char* service_name;
        const char* prefix;
        const char* postfix;
        bool has_wildcard;
        const char* text;
    } cases[] = {
        {"/svc/a/b", "svc", "/a/b/", "/", false, "/svc/a/b"},
        {"svc", "svc", "/", "/", false, "/svc"},
        {"/svc/a/*", "svc", "/a/", "/", true, "/svc/a/*"},
        {"/svc/*/meta", "svc", "/", "/meta/", true, "/svc/*/meta"},
        {"/svc/a//b/*/x/y/", "svc", "/a/b/", "/x/y/", true, "/svc/a/b/*/x/y"},
        {"*.txt", "", "/", ".txt/", true, "/*.txt"},
        {"/*/x", "", "/", "/x/", true, "/*/x"},
        {"  /svc/a/b/  ", "svc", "/a/b/", "/", false, "/svc/a/b"},
    };
    for (const Case& c : cases) {
        RestfulMethodPath path;
        ASSERT_TRUE(ParseRestfulPath(c.pattern, &path)) << c.pattern;
        EXPECT_EQ(c.service_name, path.service_name) << c.pattern;
        EXPECT_EQ(c.prefix, path.prefix) << c.pattern;
        EXPECT_EQ(c.postfix, path.postfix) << c.pattern;
        EXPECT_EQ(c.has_wildcard, path.has_wildcard) << c.pattern;
        EXPECT_EQ(c.text, path.to_string()) << c.pattern;
    }
}

TEST(RestfulPathTest, RefusedPatterns) {
    struct Case {
        const char* pattern;
        const char* message;
    } cases[] = {
        {"/svc/a*", "Pattern A* (A is not ended with /) in path=`"},
        {"svc*", "Pattern A* (A is not ended with /) in path=`"},
        {"/svc/*/*", "More than one wildcard in restful_path=`"},
        {"/svc/a b", "Invalid character=` ' (index=6) in path=`/svc/a b'"},
        {"/svc/a?b", "Invalid character=`?'"},
        {"   ", "Parameter[path] is empty"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        RestfulMethodPath path;
        EXPECT_FALSE(ParseRestfulPath(c.pattern, &path)) << c.pattern;
        EXPECT_TRUE(log.Contains(c.message)) << c.pattern;
    }
}

TEST(RestfulMappingsTest, ParsesItemsAndRefusesBrokenOnes) {
    std::vector<RestfulMapping> list;
    ASSERT_TRUE(ParseRestfulMappings(",, /a/b  ==> Get , c=>  Put ,", &list));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("/a/b", list[0].path.to_string());
    EXPECT_EQ("Get", list[0].method_name);
    EXPECT_EQ("/c", list[1].path.to_string());
    EXPECT_EQ("Put", list[1].method_name);

    ASSERT_TRUE(ParseRestfulMappings("a==>b", &list));
    EXPECT_EQ("/a", list[0].path.to_string());
    EXPECT_EQ("b", list[0].method_name);

    LogCapture log;
    EXPECT_FALSE(ParseRestfulMappings("a=>", &list));
    EXPECT_TRUE(log.Contains("No method name in 1-th mapping"));
    EXPECT_FALSE(ParseRestfulMappings("a => b, c = d", &list));
    EXPECT_TRUE(log.Contains("Invalid mapping:  c = d"));
    EXPECT_TRUE(ParseRestfulMappings("", &list));
    EXPECT_TRUE(list.empty());
}

class RestfulMapTest : public ::testing::Test {
protected:
    RestfulMapTest() : service("r4test.FileService") {}

    bool Add(RestfulMap* map, const char* pattern, const char* method) {
        RestfulMethodPath path;
        return ParseRestfulPath(pattern, &path) &&
               map->AddMethod(path, &service, Server::MethodProperty::OpaqueParams(), method,
                              nullptr);
    }

    // The matched method's name and the unresolved path, or "none".
    std::string Find(const RestfulMap& map, const char* url) {
        std::string unresolved;
        const Server::MethodProperty* mp = map.FindMethodProperty(url, &unresolved);
        if (mp == nullptr) {
            return "none";
        }
        return mp->method->name() + "|" + unresolved;
    }

    r4test::TestService service;
};

TEST_F(RestfulMapTest, FindsTheLongestMatchingPattern) {
    RestfulMap map("svc");
    ASSERT_TRUE(Add(&map, "/svc/a/*", "Get"));
    ASSERT_TRUE(Add(&map, "/svc/a/*/meta", "GetMeta"));
    ASSERT_TRUE(Add(&map, "/svc/a/b", "List"));
    EXPECT_EQ("none", Find(map, "/a/x"));  // not prepared yet
    map.PrepareForFinding();
    struct Case {
        const char* url;
        const char* expected;
    } cases[] = {
        {"/a/x/y", "Get|x/y"},     {"/a", "Get|"},
        {"/ab", "none"},           {"/a/1/meta", "GetMeta|1"},
        {"/a/1/meta/x", "Get|1/meta/x"},
        {"/a/b", "List|"},         {"/a/c", "Get|c"},
        {"//a///x", "Get|x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, Find(map, c.url)) << c.url;
    }
}

TEST_F(RestfulMapTest, GlobalWildcardPatterns) {
    RestfulMap map("");
    ASSERT_TRUE(Add(&map, "*.txt", "Get"));
    map.PrepareForFinding();
    EXPECT_EQ("Get|x/y", Find(map, "/x/y.txt"));
    EXPECT_EQ("none", Find(map, "/x/y.png"));
}

TEST_F(RestfulMapTest, RefusesDuplicatesAndMissingMethods) {
    RestfulMap map("svc");
    ASSERT_TRUE(Add(&map, "/svc/a/*", "Get"));
    LogCapture log;
    EXPECT_FALSE(Add(&map, "/svc/a/*", "List"));
    EXPECT_TRUE(log.Contains("Already mapped `/svc/a/*' to `r4test.FileService.Get'"));
    EXPECT_FALSE(Add(&map, "/svc/b", "Nope"));
    EXPECT_TRUE(log.Contains("r4test.FileService has no method called `Nope'"));
    EXPECT_FALSE(Add(&map, "/other/b", "Get"));
    EXPECT_EQ(1u, map.size());
    EXPECT_EQ(1u, map.RemoveByPathString("/svc/a/*"));
    EXPECT_EQ(0u, map.RemoveByPathString("/svc/a/*"));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
