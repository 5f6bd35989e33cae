#include "base/crc32c.h"

#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/cpu_features.h"

namespace {

typedef uint32_t (*ExtendFunction)(uint32_t, const char*, size_t);

struct CrcPath {
    const char* name;
    ExtendFunction extend;
};

std::vector<CrcPath> AvailablePaths() {
    std::vector<CrcPath> paths = {{"dispatch", base::crc32c::Extend},
                                  {"table", base::crc32c::ExtendWithTable}};
    if (base::crc32c::IsFastCrc32Supported()) {
        paths.push_back({"hardware", base::crc32c::ExtendWithHardware});
    }
    if (base::crc32c::IsFoldingSupported()) {
        paths.push_back({"folding", base::crc32c::ExtendWithFolding});
    }
    return paths;
}

TEST(Crc32cTest, KnownValuesOnEveryPath) {
    // Reference values of the iSCSI checksum (RFC 3720, B.4) and the usual check string.
    std::string zeros(32, '\0');
    std::string ones(32, '\xff');
    std::string ascending(32, '\0');
    std::string descending(32, '\0');
    for (int i = 0; i < 32; ++i) {
        ascending[i] = static_cast<char>(i);
        descending[i] = static_cast<char>(31 - i);
    }
    struct Case {
        std::string data;
        uint32_t crc;
    } cases[] = {
        {"123456789", 0xE3069283u}, {zeros, 0x8A9136AAu},      {ones, 0x62A8AB43u},
        {ascending, 0x46DD794Eu},   {descending, 0x113FDB5Cu}, {"a", 0xC1D04330u},
    };
    for (const CrcPath& path : AvailablePaths()) {
        SCOPED_TRACE(path.name);
        for (const Case& c : cases) {
            EXPECT_EQ(c.crc, path.extend(0, c.data.data(), c.data.size())) << c.data.size();
        }
    }
}

TEST(Crc32cTest, EmptyInputReturnsIncomingChecksum) {
    for (const CrcPath& path : AvailablePaths()) {
        SCOPED_TRACE(path.name);
        EXPECT_EQ(0u, path.extend(0, "x", 0));
        EXPECT_EQ(0xDEADBEEFu, path.extend(0xDEADBEEFu, "x", 0));
    }
}

TEST(Crc32cTest, PathsAgreeOnEveryLengthAndAlignment) {
    const std::vector<CrcPath> paths = AvailablePaths();
    if (paths.size() < 3) {
        GTEST_SKIP() << "the processor has no SSE4.2: only the table path exists";
    }
    std::mt19937 random(20240601);
    // 64 spare bytes in front let the data start at every offset modulo 64.
    const size_t kLongest = 4096;
    std::vector<char> buffer(kLongest + 64);
    for (char& c : buffer) {
        c = static_cast<char>(random());
    }
    for (size_t alignment = 0; alignment < 64; ++alignment) {
        const char* data = buffer.data() + alignment;
        for (size_t length = 0; length <= kLongest; ++length) {
            const uint32_t seed = static_cast<uint32_t>(random());
            const uint32_t table = base::crc32c::ExtendWithTable(seed, data, length);
            for (const CrcPath& path : paths) {
                if (path.extend(seed, data, length) != table) {
                    FAIL() << path.name << ": length " << length << " alignment " << alignment;
                }
            }
        }
    }
    // Long inputs run the main loops many times; lengths around whole strides end them exactly.
    std::vector<char> long_buffer((1 << 20) + 300);
    for (char& c : long_buffer) {
        c = static_cast<char>(random());
    }
    for (size_t length : {size_t(1) << 20, (size_t(1) << 20) + 255, size_t(65536 + 64 + 16 + 8 + 7),
                          size_t(768), size_t(511), size_t(512), size_t(513)}) {
        const char* data = long_buffer.data() + 3;
        const uint32_t table = base::crc32c::ExtendWithTable(0, data, length);
        for (const CrcPath& path : paths) {
            EXPECT_EQ(table, path.extend(0, data, length)) << path.name << " " << length;
        }
    }
}

TEST(Crc32cTest, PiecewiseEqualsWhole) {
    std::mt19937 random(7);
    std::string data(3000, '\0');
    for (char& c : data) {
        c = static_cast<char>(random());
    }
    for (const CrcPath& path : AvailablePaths()) {
        SCOPED_TRACE(path.name);
        uint32_t whole = path.extend(0, data.data(), data.size());
        for (int round = 0; round < 200; ++round) {
            uint32_t crc = 0;
            size_t position = 0;
            while (position < data.size()) {
                size_t piece = std::min<size_t>(random() % 67, data.size() - position);
                crc = path.extend(crc, data.data() + position, piece);
                position += piece;
            }
            ASSERT_EQ(whole, crc);
        }
    }
}

TEST(CpuFeaturesTest, AmdLockBarrierBugDecision) {
    auto signature = [](unsigned family, unsigned extended_family, unsigned model,
                        unsigned extended_model) {
        return (extended_family << 20) | (extended_model << 16) | (family << 8) | (model << 4);
    };
    struct Case {
        const char* vendor;
        unsigned signature;
        bool expected;
    } cases[] = {
        {"AuthenticAMD", signature(15, 0, 0, 2), true},    // model 32
        {"AuthenticAMD", signature(15, 0, 15, 3), true},   // model 63
        {"AuthenticAMD", signature(15, 0, 15, 1), false},  // model 31
        {"AuthenticAMD", signature(15, 0, 0, 4), false},   // model 64
        {"AuthenticAMD", signature(15, 1, 0, 2), false},   // family 16
        {"GenuineIntel", signature(15, 0, 0, 2), false},
        // Extended fields count only for base family 15.
        {"AuthenticAMD", signature(6, 9, 0, 2), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, base::HasAmdLockMemoryBarrierBug(c.vendor, c.signature))
            << c.vendor << " " << std::hex << c.signature;
    }
}

}  // namespace
