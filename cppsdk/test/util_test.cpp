#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cppsdk/include/zcesdk/util/digest.h"
#include "cppsdk/include/zcesdk/util/log_util.h"
#include "cppsdk/include/zcesdk/util/ret_code.h"
#include "cppsdk/include/zcesdk/util/string_util.h"
#include "cppsdk/include/zcesdk/util/time_util.h"

namespace zelno {
namespace zobs {
namespace cppsdk {
namespace {

TEST(StringUtilTest, PercentEncodingKeepsTheUnreservedSet) {
    EXPECT_EQ("a%20b/c~", StringUtil::url_encode("a b/c~", false));
    EXPECT_EQ("a%20b%2Fc~", StringUtil::url_encode("a b/c~", true));
    EXPECT_EQ("%E4-_.", StringUtil::url_encode("\xE4-_.", false));
    EXPECT_EQ("a b/+", StringUtil::url_decode("a%20b%2f+"));
    EXPECT_EQ("100%", StringUtil::url_decode("100%"));
    EXPECT_EQ("%4", StringUtil::url_decode("%4"));
}

TEST(StringUtilTest, Base64AndHex) {
    EXPECT_EQ("Y2F0", StringUtil::base64_encode("cat"));
    EXPECT_EQ("Y2E=", StringUtil::base64_encode("ca"));
    EXPECT_EQ("Yw==", StringUtil::base64_encode("c"));
    EXPECT_EQ("", StringUtil::base64_encode(""));
    EXPECT_EQ("ca", StringUtil::base64_decode("Y2E="));
    EXPECT_EQ("a", StringUtil::base64_decode("YQ==Y2F0"));
    std::string binary = StringUtil::base64_decode(StringUtil::base64_encode(std::string("\0\xff\x10", 3)));
    EXPECT_EQ(std::string("\0\xff\x10", 3), binary);
    EXPECT_EQ("00ab", StringUtil::hex(std::string("\x00\xab", 2)));
    // RFC 4231, test case 2.
    EXPECT_EQ("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
              StringUtil::hmac_sha256_hex("Jefe", "what do ya want for nothing?"));
}

TEST(StringUtilTest, TrimSplitAndNumbers) {
    EXPECT_EQ("x y", StringUtil::trim("  x y \n"));
    EXPECT_EQ("", StringUtil::trim("   "));
    std::vector<std::string> parts;
    StringUtil::split("a b  c", &parts, " ", 3);
    EXPECT_EQ((std::vector<std::string>{"a", "b", " c"}), parts);
    StringUtil::split("a::b", &parts, ":");
    EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), parts);

    int value = -1;
    EXPECT_TRUE(StringUtil::str2int("12", &value));
    EXPECT_EQ(12, value);
    EXPECT_FALSE(StringUtil::str2int("12a", &value));
    EXPECT_EQ(12, value);
    EXPECT_TRUE(StringUtil::str2int("", &value));
    EXPECT_EQ(0, value);
    uint64_t offset = 7;
    EXPECT_FALSE(StringUtil::str2uint64("-5", &offset));
    EXPECT_EQ(0u, offset);
    EXPECT_EQ(10, StringUtil::hexchar2int('a'));
    EXPECT_EQ(35, StringUtil::hexchar2int('Z'));
    EXPECT_EQ(-1, StringUtil::hexchar2int('%'));

    struct Case {
        const char* text;
        bool is_valid;
        double bytes;
    } cases[] = {{"10", true, 10},          {"1.5k", true, 1536}, {"2MB", true, 2097152},
                 {"3b", true, 3},           {"1G", false, 0},     {"-1K", false, 0},
                 {" 1K", false, 0},         {"1e3", false, 0},    {"", false, 0}};
    for (const Case& c : cases) {
        double bytes = 0;
        EXPECT_EQ(c.is_valid, StringUtil::byteunit2double(c.text, &bytes)) << c.text;
        if (c.is_valid) {
            EXPECT_EQ(c.bytes, bytes) << c.text;
        }
    }
    int64_t whole = 0;
    EXPECT_TRUE(StringUtil::byteunit2int("1.5", &whole));
    EXPECT_EQ(1, whole);
}

TEST(TimeUtilTest, DateTextsAreUtcWhateverTheZone) {
    const char* saved = getenv("TZ");
    std::string saved_zone = saved != nullptr ? saved : "";
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    EXPECT_EQ(10, TimeUtil::utctime_to_timestamp("1970-01-01T00:00:10Z"));
    EXPECT_EQ(10, TimeUtil::utctime_to_timestamp("1970-01-01T00:00:10Zjunk"));
    EXPECT_EQ(-1, TimeUtil::utctime_to_timestamp("1970-1-01T00:00:10Z"));
    EXPECT_EQ(10, DateUtil::parse_iso8601_date("1970-01-01T00:00:10.123Z"));
    EXPECT_EQ("2024-01-02T03:04:05Z", DateUtil::format_iso8601_date(1704164645));
    EXPECT_EQ("Tue, 02 Jan 2024 03:04:05 GMT", DateUtil::format_rfc822_date(1704164645));
    EXPECT_EQ(1704164645, DateUtil::parse_rfc822_date("Tue, 02 Jan 2024 03:04:05 GMT"));
    EXPECT_EQ(1704164645, TimeUtil::gmttime_to_timestamp("Tue, 02 Jan 2024 03:04:05 GMT"));
    EXPECT_EQ(-1, TimeUtil::gmttime_to_timestamp("yesterday"));
    if (saved != nullptr) {
        setenv("TZ", saved_zone.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(RetCodeTest, TextsOfTheCodes) {
    EXPECT_STREQ("OK", stringfy_ret_code(RET_OK));
    EXPECT_STREQ("ZOBS client occurs error", stringfy_ret_code(RET_CLIENT_ERROR));
    EXPECT_STREQ("argument is illegal", stringfy_ret_code(RET_ILLEGAL_ARGUMENT));
    EXPECT_STREQ("Unknown Error", stringfy_ret_code(RET_KEY_NOT_EXIST));
    EXPECT_STREQ("Unknown Error", stringfy_ret_code(-5));
    std::string package = sdk_package_string();
    EXPECT_EQ(0u, package.find("zelno/zobs/cppsdk@inner-build:"));
    EXPECT_EQ(strlen("zelno/zobs/cppsdk@inner-build:") + 40, package.size());
}

// The SDK log pointed at a file of a temporary folder, put back on standard error at the end.
class SdkLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/sdk_log_test.XXXXXX";
        _folder = mkdtemp(folder);
        _path = _folder + "/zobs_sdk.log";
        sdk_set_log_filename(_path);
    }
    void TearDown() override {
        sdk_set_log_rotate_size(1073741824);
        sdk_set_log_stream(stderr);
        sdk_set_log_level(SDK_LOG_WARN);
        system(("rm -rf " + _folder).c_str());
    }
    std::string contents(const std::string& path) {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::string _folder;
    std::string _path;
};

TEST_F(SdkLogTest, LevelFiltersAndLinesCarryLevelTimeAndSource) {
    sdk_set_log_level(SDK_LOG_WARN);
    SDK_LOG(SDK_LOG_DEBUG) << "hidden detail";
    SDK_LOG(SDK_LOG_ERROR) << "shown 100% as written";
    SDK_LOGF(SDK_LOG_WARN, "formatted %d", 42);
    std::string text = contents(_path);
    EXPECT_EQ(std::string::npos, text.find("hidden detail"));
    EXPECT_NE(std::string::npos, text.find("shown 100% as written\n"));
    EXPECT_EQ(0u, text.find("[ERROR] "));
    EXPECT_NE(std::string::npos, text.find("util_test.cpp:"));
    EXPECT_NE(std::string::npos, text.find("[WARN] "));
    EXPECT_NE(std::string::npos, text.find("formatted 42\n"));
    EXPECT_STREQ("DEBUG", LogUtil::level_to_string(2));
    EXPECT_EQ(SDK_LOG_WARN, LogUtil::string_to_level("Warn"));
    EXPECT_EQ(-1, LogUtil::string_to_level("trace"));
}

TEST_F(SdkLogTest, RotationMovesTheFileAsideAndStartsANewOne) {
    sdk_set_log_level(SDK_LOG_INFO);
    sdk_set_log_rotate_size(300);
    SDK_LOG(SDK_LOG_INFO) << std::string(400, 'a');  // grows past the size: moved aside
    SDK_LOG(SDK_LOG_INFO) << "second";                // still into the moved file; reopens
    SDK_LOG(SDK_LOG_INFO) << "third";                 // into the new file
    std::string listing;
    FILE* pipe = popen(("ls " + _folder).c_str(), "r");
    char name[256];
    int files = 0;
    while (fgets(name, sizeof(name), pipe) != nullptr) {
        listing += name;
        ++files;
    }
    pclose(pipe);
    EXPECT_EQ(2, files) << listing;
    std::string current = contents(_path);
    EXPECT_NE(std::string::npos, current.find("third"));
    EXPECT_EQ(std::string::npos, current.find("aaaa"));
}

}  // namespace
}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
