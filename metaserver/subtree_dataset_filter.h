// What a subtree dataset job takes of each file it walks: a filter looks at the walk's current
// file and names byte ranges of it (or skips it), and append_block_indexes turns a range into the
// indexes of the blocks that hold it.

#pragma once

#include <stdint.h>

#include <deque>
#include <vector>

namespace tovrafs {

class SubtreeIterator;

class SubtreeDatasetFilter {
public:
    // A byte range [begin, end) of the current file; {0, 0} is the whole file, whatever its size.
    struct Range {
        int32_t begin = 0;
        int32_t end = 0;
        bool is_entire() const { return begin == 0 && end == 0; }
    };
    static Range entire_range() { return Range(); }

    virtual ~SubtreeDatasetFilter() {}
    // Appends the ranges to take of the iterator's current file and returns true, or returns
    // false to skip the file. Called in the job's execution queue only.
    virtual bool filter(SubtreeIterator* iterator, std::vector<Range>* ranges) = 0;
};

// Takes every file whole.
class AllPassSubtreeDatasetFilter : public SubtreeDatasetFilter {
public:
    bool filter(SubtreeIterator* iterator, std::vector<Range>* ranges) override;
};

// Appends, in increasing order, the index of every block of chunk_size bytes that holds a byte of
// range within a file of file_size bytes (the whole file for the entire range); nothing for an
// empty range. chunk_size must not be 0.
void append_block_indexes(const SubtreeDatasetFilter::Range& range, uint64_t file_size,
                          uint64_t chunk_size, std::deque<uint64_t>* indexes);

}  // namespace tovrafs
