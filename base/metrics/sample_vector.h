// base::SampleVector: the samples of a bucketed histogram, one count per bucket of its table
// (base/metrics/bucket_ranges.h, which must outlive it). No lock; see histogram_samples.h.

#pragma once

#include <stddef.h>

#include <memory>
#include <vector>

#include "base/metrics/histogram_samples.h"

namespace base {

class BucketRanges;

class SampleVector : public HistogramSamples {
public:
    // The table needs at least one bucket.
    explicit SampleVector(const BucketRanges* bucket_ranges);
    ~SampleVector() override;

    // value must lie inside the table (the process stops otherwise).
    void Accumulate(Sample value, Count count) override;
    Count GetCount(Sample value) const override;
    Count TotalCount() const override;
    std::unique_ptr<SampleCountIterator> Iterator() const override;

    Count GetCountAtIndex(size_t bucket_index) const;

protected:
    bool AddSubtractImpl(SampleCountIterator* iter, Operator op) override;
    // The bucket holding value (binary search); the process stops for a value outside the table.
    virtual size_t GetBucketIndex(Sample value) const;

private:
    std::vector<Count> counts_;
    const BucketRanges* const bucket_ranges_;
};

// Visits the non-empty buckets of a count vector in order.
class SampleVectorIterator : public SampleCountIterator {
public:
    SampleVectorIterator(const std::vector<HistogramBase::Count>* counts,
                         const BucketRanges* bucket_ranges);
    ~SampleVectorIterator() override;

    bool Done() const override;
    void Next() override;
    void Get(HistogramBase::Sample* min, HistogramBase::Sample* max,
             HistogramBase::Count* count) const override;
    bool GetBucketIndex(size_t* index) const override;

private:
    void SkipEmptyBuckets();

    const std::vector<HistogramBase::Count>* counts_;
    const BucketRanges* bucket_ranges_;
    size_t index_;
};

}  // namespace base
