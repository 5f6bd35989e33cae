#include "proto/build_version.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/test/captured_log.h"

namespace {

TEST(BuildVersionTest, PacksFourPartsWithoutLogging) {
    proto_test::CapturedLog log;
    EXPECT_EQ(0x01020004000009B1ull, tovrafs::pack_build_version("1-2-4-2481"));
    EXPECT_EQ(72620561171220913ull, tovrafs::pack_build_version("1-2-4-2481"));
    EXPECT_EQ(0xFFFFFFFFFFFFFFFFull, tovrafs::pack_build_version("255-255-65535-4294967295"));
    EXPECT_TRUE(log.lines().empty());
}

TEST(BuildVersionTest, MissingPartsStayZeroAndAreLoggedAtError) {
    struct Case {
        std::string text;
        uint64_t packed;
        int parts_read;
    };
    const std::vector<Case> cases = {
        {"3-7", 0x0307000000000000ull, 2},
        {"3-x-1-1", 0x0300000000000000ull, 1},
        {"1-2-4", 0x0102000400000000ull, 3},
        {"dev", 0, 0},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        proto_test::CapturedLog log;
        EXPECT_EQ(c.packed, tovrafs::pack_build_version(c.text));
        EXPECT_EQ(std::vector<std::string>{"parse tovrafs version failed:" + c.text +
                                           ", split version seg num:" +
                                           std::to_string(c.parts_read)},
                  log.errors());
        EXPECT_EQ(1u, log.lines().size());
    }
}

}  // namespace
