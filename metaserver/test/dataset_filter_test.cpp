// Byte ranges of a file turned into block indexes.

#include "metaserver/subtree_dataset_filter.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace tovrafs {
namespace {

TEST(SubtreeDatasetFilterTest, RangesBecomeTheBlocksThatHoldThem) {
    const uint64_t chunk = 4194304;
    struct Case {
        int32_t begin;
        int32_t end;
        uint64_t file_size;
        std::deque<uint64_t> indexes;
    };
    const std::vector<Case> cases = {
        {0, 0, 4194305, {0, 1}},
        {0, 0, 4194304, {0}},
        {0, 0, 0, {}},
        {0, 0, 3 * chunk + 1, {0, 1, 2, 3}},
        {4194304, 8388608, 100 * chunk, {1}},
        {100, 200, 100 * chunk, {0}},
        {200, 100, 100 * chunk, {}},
        {-5, 10, 100, {0}},
    };
    for (const Case& c : cases) {
        std::deque<uint64_t> indexes;
        SubtreeDatasetFilter::Range range;
        range.begin = c.begin;
        range.end = c.end;
        append_block_indexes(range, c.file_size, chunk, &indexes);
        EXPECT_EQ(c.indexes, indexes) << c.begin << " " << c.end << " " << c.file_size;
    }
    // A whole file far beyond 4 GiB: no overflow near the top of the range.
    std::deque<uint64_t> huge;
    append_block_indexes(SubtreeDatasetFilter::entire_range(), UINT64_MAX, 1ull << 62, &huge);
    EXPECT_EQ((std::deque<uint64_t>{0, 1, 2, 3}), huge);
}

}  // namespace
}  // namespace tovrafs
