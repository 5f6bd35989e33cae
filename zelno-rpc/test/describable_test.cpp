// One-line descriptions turned into JSON, and the JSON checked by an outside reader.

#include "zelno-rpc/describable.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "zelno-rpc/channel_options.h"

namespace zelno {
namespace rpc {
namespace {

struct Converted {
    bool ok;
    std::string text;
};

Converted Convert(const std::string& description, bool show_class_type = false) {
    DescribeOptions options;
    options.show_class_type = show_class_type;
    std::ostringstream out;
    const bool ok = ConvertDescriptionToJson(description, out, options);
    return {ok, out.str()};
}

TEST(DescribableTest, DescriptionsBecomeJson) {
    struct Case {
        const char* description;
        bool show_class_type;
        const char* json;
    } cases[] = {
        {"{Options timeout_ms=500 name=xyz}", false, "{\"timeout_ms\":500,\"name\":\"xyz\"}"},
        {"{Options timeout_ms=500 name=xyz}", true,
         "{\"__class\":\"Options\",\"timeout_ms\":500,\"name\":\"xyz\"}"},
        {"{A x=[1 2 3]}", false, "{\"x\":[1,2,3]}"},
        {"{A a=1.5 b=-7 c=12ab d=NaN e=-inf f=3.14159265}", false,
         "{\"a\":1.5,\"b\":-7,\"c\":\"12ab\",\"d\":\"NaN\",\"e\":\"-inf\",\"f\":3.14159}"},
        {"{A x={B y=1} z=2}", false, "{\"x\":{\"y\":1},\"z\":2}"},
        {"{A x=1\ny=2}", false, "{\"x\":1,\"y\":2}"},
        {"{A x= y=2}", false, "{\"x\":\"\",\"y\":2}"},
    };
    for (const Case& c : cases) {
        const Converted converted = Convert(c.description, c.show_class_type);
        EXPECT_TRUE(converted.ok) << c.description << " -> " << converted.text;
        EXPECT_EQ(c.json, converted.text) << c.description;
    }
}

TEST(DescribableTest, BrokenDescriptionsFailWithContext) {
    const Converted incomplete = Convert("{A x=1");
    EXPECT_FALSE(incomplete.ok);
    EXPECT_EQ("Convert to json error:Incomplete description origin:{A x=1", incomplete.text);

    EXPECT_EQ("Convert to json error:Incomplete description origin:", Convert("").text);

    const Converted bad_end = Convert("{A x={B y=1}z}");
    EXPECT_FALSE(bad_end.ok);
    EXPECT_EQ("Convert to json error:Invalid char in VALUE_END before: {A x={B y=1} after:z}"
              " origin:{A x={B y=1}z}",
              bad_end.text);
}

TEST(DescribableTest, TextThatIsNoJsonValueIsRefused) {
    // A backslash in a word passes the first stage but is no valid escape in JSON.
    const Converted escaped = Convert("{A x=a\\q}");
    EXPECT_FALSE(escaped.ok);
    EXPECT_EQ("Invalid json format before: {\"x\":\"a after:\\q\"} json:{\"x\":\"a\\q\"}",
              escaped.text);
}

TEST(DescribableTest, DescribePtrNamesNull) {
    std::ostringstream os;
    DescribePtr(os, nullptr);
    EXPECT_EQ("nullptr", os.str());
    int x = 0;
    std::ostringstream with_pointer;
    DescribePtr(with_pointer, &x);
    std::ostringstream expected;
    expected << static_cast<const void*>(&x);
    EXPECT_EQ(expected.str(), with_pointer.str());
}

// The JSON of a real object's description is read by python's own JSON tool, one value a line.
TEST(DescribableTest, ChannelOptionsJsonParsesWithPythonJsonTool) {
    if (system("command -v python3 >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 is not available";
    }
    ChannelOptions options;
    options.channel_id = "svc_1000";
    options.stats_tags = {"idc:a", "env:b"};
    std::ostringstream description;
    options.Describe(description, DescribeOptions());
    char path[] = "/tmp/zelno_rpc_json_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream lines(path);
        for (bool show_class_type : {false, true}) {
            const Converted converted = Convert(description.str(), show_class_type);
            ASSERT_TRUE(converted.ok) << converted.text;
            lines << converted.text << "\n";
        }
    }
    const std::string command =
        std::string("python3 -m json.tool --json-lines ") + path + " >/dev/null 2>&1";
    const int status = system(command.c_str());
    unlink(path);
    EXPECT_EQ(0, status);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
