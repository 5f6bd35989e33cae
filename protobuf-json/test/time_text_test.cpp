// The text of durations and timestamps, both ways.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protobuf-json/src/detail/google_protobuf_util.h"

namespace {

using protobuf_json::DurationToString;
using protobuf_json::StringToDuration;
using protobuf_json::StringToTimestamp;
using protobuf_json::TimestampToString;

struct Pair {
    int64_t seconds;
    int32_t nanos;
};

struct TextCase {
    Pair pair;
    std::string text;  // "" when refused
};

TEST(TimeTextTest, WritesDurations) {
    const TextCase cases[] = {
        {{0, 0}, "0s"},
        {{3600, 0}, "3600s"},
        {{1, 500000000}, "1.500s"},
        {{1, 1000}, "1.000001s"},
        {{0, 1}, "0.000000001s"},
        {{-1, -500000000}, "-1.500s"},
        {{0, -1000}, "-0.000001s"},
        {{-1, 1}, ""},
        {{1, -1}, ""},
        {{315576000000, 999999999}, "315576000000.999999999s"},
        {{-315576000000, -999999999}, "-315576000000.999999999s"},
        {{315576000001, 0}, ""},
        {{0, 1000000000}, ""},
        {{0, -1000000000}, ""},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(c.text, DurationToString(c.pair.seconds, c.pair.nanos))
            << c.pair.seconds << " " << c.pair.nanos;
    }
}

TEST(TimeTextTest, ReadsExactlyTheDurationGrammar) {
    const TextCase accepted[] = {
        {{1, 500000000}, "1.5s"},
        {{-1, -500000000}, "-1.5s"},
        {{0, -500000000}, "-0.5s"},
        {{3, 0}, "3s"},
        {{7, 0}, "007s"},
        {{1, 1}, "1.0000000019s"},
        {{-315576000000, 0}, "-315576000000s"},
        {{315576000000, 999999999}, "315576000000.999999999s"},
    };
    for (const TextCase& c : accepted) {
        int64_t seconds = -99;
        int32_t nanos = -99;
        ASSERT_TRUE(StringToDuration(c.text, seconds, nanos)) << c.text;
        EXPECT_EQ(c.pair.seconds, seconds) << c.text;
        EXPECT_EQ(c.pair.nanos, nanos) << c.text;
    }
    const std::string refused[] = {"",
                                   "s",
                                   " 7s",
                                   "7s ",
                                   "1.5xs",
                                   "1.5",
                                   "1.5S",
                                   "1.s",
                                   ".5s",
                                   "+1s",
                                   "--1s",
                                   "-s",
                                   "1e3s",
                                   "0x10s",
                                   "1..5s",
                                   "1.5.5s",
                                   "315576000001s",
                                   "99999999999999999999s",
                                   std::string("1\0s", 3)};
    for (const std::string& text : refused) {
        int64_t seconds = 0;
        int32_t nanos = 0;
        EXPECT_FALSE(StringToDuration(text, seconds, nanos)) << text;
    }
}

TEST(TimeTextTest, WritesTimestamps) {
    const TextCase cases[] = {
        {{0, 0}, "1970-01-01T00:00:00Z"},
        {{1432128575, 120000000}, "2015-05-20T13:29:35.120Z"},
        {{951782400, 0}, "2000-02-29T00:00:00Z"},
        {{-1, 999999999}, "1969-12-31T23:59:59.999999999Z"},
        {{-62135596800, 0}, "0001-01-01T00:00:00Z"},
        {{253402300799, 999999999}, "9999-12-31T23:59:59.999999999Z"},
        {{253402300800, 0}, ""},
        {{-62135596801, 0}, ""},
        {{0, -1}, ""},
        {{0, 1000000000}, ""},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(c.text, TimestampToString(c.pair.seconds, c.pair.nanos)) << c.pair.seconds;
    }
}

TEST(TimeTextTest, ReadsTimestamps) {
    const TextCase accepted[] = {
        {{0, 0}, "1970-01-01T00:00:00Z"},
        {{1432128575, 120000000}, "2015-05-20T13:29:35.120Z"},
        {{0, 0}, "1970-01-01T08:00:00+08:00"},
        {{5400, 0}, "1970-01-01T00:00:00-01:30"},
        {{0, 0}, "1970-1-1T0:0:0Z"},
        {{0, 0}, "1970-01-01T08:00:00+8:0"},
        {{0, 123456789}, "1970-01-01T00:00:00.1234567899Z"},
        {{1582934400, 0}, "2020-02-29T00:00:00Z"},
        {{951782400, 0}, "2000-02-29T00:00:00Z"},
        {{-62135600400, 0}, "0001-01-01T00:00:00+01:00"},
        {{253402300799, 0}, "9999-12-31T23:59:59Z"},
    };
    for (const TextCase& c : accepted) {
        int64_t seconds = -99;
        int32_t nanos = -99;
        ASSERT_TRUE(StringToTimestamp(c.text, seconds, nanos)) << c.text;
        EXPECT_EQ(c.pair.seconds, seconds) << c.text;
        EXPECT_EQ(c.pair.nanos, nanos) << c.text;
    }
    const std::string refused[] = {
        "1970-01-01T00:00:00z",
        "1970-01-01 00:00:00Z",
        "1970-01-01T00:00:00",
        "1970-01-01T00:00:00Z ",
        " 1970-01-01T00:00:00Z",
        "1970-01-01T00:00:00+0800",
        "1970-01-01T00:00:00+08",
        "1970-01-01T00:00:00+24:00",
        "1970-01-01T00:00:00.Z",
        "1970-01-01T00:00:60Z",
        "0000-01-01T00:00:00Z",
        "19700-01-01T00:00:00Z",
        "2021-02-29T00:00:00Z",
        "2021-04-31T00:00:00Z",
        "2100-02-29T00:00:00Z",
        "1970-13-01T00:00:00Z",
        "1970-01-01T24:00:00Z",
        "",
        std::string("1970-01-01T00:00:00Z\0", 21),
    };
    for (const std::string& text : refused) {
        int64_t seconds = 0;
        int32_t nanos = 0;
        EXPECT_FALSE(StringToTimestamp(text, seconds, nanos)) << text;
    }
}

// The calendar agrees with date(1) over the whole range, and every text reads back.
TEST(TimeTextTest, TimestampTextMatchesDate) {
    std::mt19937_64 random(20240611);
    std::uniform_int_distribution<int64_t> any_second(-62135596800, 253402300799);
    std::vector<int64_t> seconds = {0, -1, 951782400, -62135596800, 253402300799, 4102444800};
    while (seconds.size() < 400) {
        seconds.push_back(any_second(random));
    }
    char input_path[] = "/tmp/protobuf_json_dates_XXXXXX";
    const int fd = mkstemp(input_path);
    ASSERT_GE(fd, 0);
    FILE* input = fdopen(fd, "w");
    for (int64_t second : seconds) {
        fprintf(input, "@%ld\n", static_cast<long>(second));
    }
    fclose(input);
    const std::string command =
        std::string("date -u -f ") + input_path + " +%Y-%m-%dT%H:%M:%SZ 2>&1";
    FILE* output = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, output);
    char line[128];
    for (int64_t second : seconds) {
        ASSERT_NE(nullptr, fgets(line, sizeof(line), output)) << second;
        std::string expected(line);
        expected.pop_back();
        // date(1) pads years below 1000 with blanks or nothing; ours are always four digits.
        while (expected.find('-') < 4) {
            expected.insert(0, "0");
        }
        const std::string text = TimestampToString(second, 0);
        EXPECT_EQ(expected, text) << second;
        int64_t read_seconds = 0;
        int32_t read_nanos = -1;
        EXPECT_TRUE(StringToTimestamp(text, read_seconds, read_nanos));
        EXPECT_EQ(second, read_seconds);
        EXPECT_EQ(0, read_nanos);
    }
    pclose(output);
    unlink(input_path);
}

}  // namespace
