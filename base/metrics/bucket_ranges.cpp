#include "base/metrics/bucket_ranges.h"

#include "base/debug/fatal_check.h"

namespace base {
namespace {

struct CrcTableMaker {
    uint32_t table[256];
    constexpr CrcTableMaker() : table() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            table[i] = c;
        }
    }
};

constexpr CrcTableMaker kMadeTable;

}  // namespace

const uint32_t kCrcTable[256] = {
#define CRC_ENTRY(i) kMadeTable.table[i]
#define CRC_ROW(r) CRC_ENTRY(r * 8 + 0), CRC_ENTRY(r * 8 + 1), CRC_ENTRY(r * 8 + 2), CRC_ENTRY(r * 8 + 3), \
                   CRC_ENTRY(r * 8 + 4), CRC_ENTRY(r * 8 + 5), CRC_ENTRY(r * 8 + 6), CRC_ENTRY(r * 8 + 7)
    CRC_ROW(0),  CRC_ROW(1),  CRC_ROW(2),  CRC_ROW(3),  CRC_ROW(4),  CRC_ROW(5),  CRC_ROW(6),  CRC_ROW(7),
    CRC_ROW(8),  CRC_ROW(9),  CRC_ROW(10), CRC_ROW(11), CRC_ROW(12), CRC_ROW(13), CRC_ROW(14), CRC_ROW(15),
    CRC_ROW(16), CRC_ROW(17), CRC_ROW(18), CRC_ROW(19), CRC_ROW(20), CRC_ROW(21), CRC_ROW(22), CRC_ROW(23),
    CRC_ROW(24), CRC_ROW(25), CRC_ROW(26), CRC_ROW(27), CRC_ROW(28), CRC_ROW(29), CRC_ROW(30), CRC_ROW(31),
#undef CRC_ROW
#undef CRC_ENTRY
};

BucketRanges::BucketRanges(size_t num_ranges) : ranges_(num_ranges, 0), checksum_(0) {}

BucketRanges::~BucketRanges() {}

void BucketRanges::set_range(size_t i, HistogramBase::Sample value) {
    FATAL_CHECK(i < ranges_.size());
    FATAL_CHECK(value >= 0);
    ranges_[i] = value;
}

uint32_t BucketRanges::CalculateChecksum() const {
    uint32_t checksum = static_cast<uint32_t>(ranges_.size());
    for (HistogramBase::Sample range : ranges_) {
        const uint32_t bits = static_cast<uint32_t>(range);
        for (int byte = 0; byte < 4; ++byte) {
            const uint32_t value = (bits >> (8 * byte)) & 0xFF;
            checksum = kCrcTable[(checksum ^ value) & 0xFF] ^ (checksum >> 8);
        }
    }
    return checksum;
}

bool BucketRanges::Equals(const BucketRanges* other) const {
    return checksum_ == other->checksum_ && ranges_ == other->ranges_;
}

}  // namespace base
