#include "proto/build_version.h"

#include <gtest/gtest.h>

namespace {

TEST(BuildVersionTest, PacksFourParts) {
    uint64_t packed = 1;
    EXPECT_EQ(4, tovrafs::pack_build_version("1-2-4-2481", &packed));
    EXPECT_EQ(0x01020004000009B1ull, packed);
    EXPECT_EQ(72620561171220913ull, packed);
    EXPECT_EQ(4, tovrafs::pack_build_version("255-255-65535-4294967295", &packed));
    EXPECT_EQ(0xFFFFFFFFFFFFFFFFull, packed);
}

TEST(BuildVersionTest, MissingPartsStayZero) {
    uint64_t packed = 1;
    EXPECT_EQ(2, tovrafs::pack_build_version("3-7", &packed));
    EXPECT_EQ(0x0307000000000000ull, packed);
    EXPECT_EQ(1, tovrafs::pack_build_version("3-x-1-1", &packed));
    EXPECT_EQ(0x0300000000000000ull, packed);
    EXPECT_EQ(0, tovrafs::pack_build_version("", &packed));
    EXPECT_EQ(0u, packed);
    EXPECT_EQ(0, tovrafs::pack_build_version("dev", &packed));
    EXPECT_EQ(0u, packed);
}

}  // namespace
