#include "metaserver/subtree_dataset_filter.h"

#include <algorithm>

namespace tovrafs {

bool AllPassSubtreeDatasetFilter::filter(SubtreeIterator*, std::vector<Range>* ranges) {
    ranges->push_back(entire_range());
    return true;
}

void append_block_indexes(const SubtreeDatasetFilter::Range& range, uint64_t file_size,
                          uint64_t chunk_size, std::deque<uint64_t>* indexes) {
    // A negative bound names no byte of the file: it counts as the file's start.
    const uint64_t begin = static_cast<uint64_t>(std::max<int32_t>(range.begin, 0));
    const uint64_t end =
        range.is_entire() ? file_size : static_cast<uint64_t>(std::max<int32_t>(range.end, 0));
    if (end <= begin) {
        return;
    }
    const uint64_t first = begin / chunk_size;
    const uint64_t bound = end / chunk_size + (end % chunk_size != 0 ? 1 : 0);
    for (uint64_t index = first; index < bound; ++index) {
        indexes->push_back(index);
    }
}

}  // namespace tovrafs
