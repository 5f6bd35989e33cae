// base::BucketRanges: the boundaries of a bucketed histogram's buckets with a checksum over them.
// Bucket i holds the samples from boundary i up to but excluding boundary i + 1; the first
// boundary is 0 and, once filled, the last is 2147483647.
//
// A table is filled once, then registered (base/metrics/statistics_recorder.h), shared by every
// histogram with the same boundaries, never changed or freed; from then on any thread may read
// it. Filling is not locked.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "base/metrics/histogram_base.h"

namespace base {

// The CRC-32 table of the reflected polynomial 0xEDB88320 (zlib's).
extern const uint32_t kCrcTable[256];

class BucketRanges {
public:
    typedef std::vector<HistogramBase::Sample> Ranges;

    // num_ranges boundaries, all 0; checksum 0.
    explicit BucketRanges(size_t num_ranges);
    ~BucketRanges();

    size_t size() const { return ranges_.size(); }
    HistogramBase::Sample range(size_t i) const { return ranges_[i]; }
    // value must not be negative (the process stops otherwise).
    void set_range(size_t i, HistogramBase::Sample value);
    uint32_t checksum() const { return checksum_; }
    void set_checksum(uint32_t checksum) { checksum_ = checksum; }
    size_t bucket_count() const { return ranges_.empty() ? 0 : ranges_.size() - 1; }

    // The CRC-32 steps over the boundaries' bytes, started from the number of boundaries,
    // without a final inversion.
    uint32_t CalculateChecksum() const;
    bool HasValidChecksum() const { return CalculateChecksum() == checksum_; }
    void ResetChecksum() { checksum_ = CalculateChecksum(); }
    // Same stored checksum and same boundaries.
    bool Equals(const BucketRanges* other) const;

private:
    Ranges ranges_;
    uint32_t checksum_;

    BucketRanges(const BucketRanges&) = delete;
    BucketRanges& operator=(const BucketRanges&) = delete;
};

}  // namespace base
