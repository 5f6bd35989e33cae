#include "proto/cidr.h"

#include <errno.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/test/captured_log.h"

namespace {

uint32_t Address(int a, int b, int c, int d) {
    return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
           static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d);
}

TEST(CidrTest, ReadsNetworksAndSingleAddresses) {
    struct Case {
        std::string text;
        uint32_t address;
        int prefix_length;
    };
    const std::vector<Case> cases = {
        {"10.1.0.0/16", Address(10, 1, 0, 0), 16},
        {"0.0.0.0/0", 0, 0},
        {"192.168.1.7", Address(192, 168, 1, 7), 32},
        {"192.168.1.6/31", Address(192, 168, 1, 6), 31},
        {"  10.0.0.0/8", Address(10, 0, 0, 0), 8},
        {"10.0.0.0/008", Address(10, 0, 0, 0), 8},
        {"255.255.255.255", 0xFFFFFFFFu, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        tovrafs::CidrRange range;
        const base::Status status = tovrafs::parse_cidr(c.text, &range);
        ASSERT_TRUE(status.ok()) << status;
        EXPECT_EQ(c.address, range.address);
        EXPECT_EQ(c.prefix_length, range.prefix_length);
    }
}

TEST(CidrTest, RefusesBadTextsWithTheirReasonAndLogsNothing) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "invalid cidr or empty"},
        {"10.1.0.0/", "invalid cidr or empty"},
        {"/", "invalid cidr or empty"},
        {"10.1.0/16", "invalid cidr ip"},
        {"1.2.3/24", "invalid cidr ip"},
        {"01.2.3.4", "invalid cidr ip"},
        {"1.2.3.256", "invalid cidr ip"},
        {"1.2.3.4 ", "invalid cidr ip"},
        {"/8", "invalid cidr ip"},
        {std::string("10.0.0.1\0/8", 11), "invalid cidr ip"},
        {"192.168.1.7/32", "invalid cidr bit"},
        {"1.2.3.0/24/8", "invalid cidr bit"},
        {"10.1.0.0/16 ", "invalid cidr bit"},
        {"10.1.0.0/+16", "invalid cidr bit"},
        {"10.0.0.0/99999999999999999999", "invalid cidr bit"},
        {"10.1.2.3/16", "cidr range do not match bit"},
        {"10.1.2.3/24", "cidr range do not match bit"},
        {"0.0.0.1/0", "cidr range do not match bit"},
    };
    proto_test::CapturedLog log;
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        tovrafs::CidrRange range;
        range.address = 12345;
        range.prefix_length = 7;
        const base::Status status = tovrafs::parse_cidr(text, &range);
        EXPECT_EQ(EINVAL, status.error_code());
        EXPECT_EQ(reason, status.error_str());
        EXPECT_EQ(12345u, range.address);
        EXPECT_EQ(7, range.prefix_length);
    }
    // Callers decide whether a bad rule is an error to log or an input to refuse.
    EXPECT_TRUE(log.lines().empty());
}

TEST(CidrTest, ContainsComparesTheLeadingBits) {
    tovrafs::CidrRange range;
    ASSERT_TRUE(tovrafs::parse_cidr("10.1.0.0/16", &range).ok());
    EXPECT_TRUE(tovrafs::cidr_contains(range, Address(10, 1, 2, 3)));
    EXPECT_TRUE(tovrafs::cidr_contains(range, Address(10, 1, 255, 255)));
    EXPECT_FALSE(tovrafs::cidr_contains(range, Address(10, 2, 0, 0)));

    ASSERT_TRUE(tovrafs::parse_cidr("0.0.0.0/0", &range).ok());
    EXPECT_TRUE(tovrafs::cidr_contains(range, 0xFFFFFFFFu));

    ASSERT_TRUE(tovrafs::parse_cidr("10.1.2.3", &range).ok());
    EXPECT_TRUE(tovrafs::cidr_contains(range, Address(10, 1, 2, 3)));
    EXPECT_FALSE(tovrafs::cidr_contains(range, Address(10, 1, 2, 2)));
}

}  // namespace
