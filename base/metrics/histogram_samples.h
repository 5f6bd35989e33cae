// base::HistogramSamples: the sample set behind a histogram, with its serialized form, and
// base::SampleCountIterator, a cursor over its (minimum, exclusive maximum, count) buckets in
// ascending order. base::SampleVector (bucketed histograms) and base::SampleMap (sparse ones)
// implement it.
//
// Sample sets carry no lock. Counts, sum and the redundant count are plain values: concurrent
// recording may lose updates, which the redundant count lets FindCorruption notice.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "base/metrics/histogram_base.h"

namespace base {

class Pickle;
class PickleIterator;
class SampleCountIterator;

class HistogramSamples {
public:
    typedef HistogramBase::Sample Sample;
    typedef HistogramBase::Count Count;

    enum Operator { ADD, SUBTRACT };

    HistogramSamples();
    virtual ~HistogramSamples();

    // Adds count to the bucket of value, count × value to the sum and count to the redundant
    // count.
    virtual void Accumulate(Sample value, Count count) = 0;
    virtual Count GetCount(Sample value) const = 0;
    virtual Count TotalCount() const = 0;

    virtual void Add(const HistogramSamples& other);
    // Reads a serialized sample set and adds it; false when the sum or redundant count is missing
    // or a bucket fits none of this set (what was added before stays).
    virtual bool AddFromPickle(PickleIterator* iter);
    virtual void Subtract(const HistogramSamples& other);

    // A cursor owned by the caller; this set must outlive it unchanged.
    virtual std::unique_ptr<SampleCountIterator> Iterator() const = 0;
    // The sum, the redundant count, then one (min, max, count) triple per bucket visited. True.
    virtual bool Serialize(Pickle* pickle) const;

    int64_t sum() const { return sum_; }
    Count redundant_count() const { return redundant_count_; }

protected:
    // Merges what iter visits; false when a bucket does not fit.
    virtual bool AddSubtractImpl(SampleCountIterator* iter, Operator op) = 0;

    void IncreaseSum(int64_t diff) { sum_ += diff; }
    void IncreaseRedundantCount(Count diff) {
        redundant_count_ = static_cast<Count>(static_cast<uint32_t>(redundant_count_) +
                                              static_cast<uint32_t>(diff));
    }

private:
    int64_t sum_;
    Count redundant_count_;

    HistogramSamples(const HistogramSamples&) = delete;
    HistogramSamples& operator=(const HistogramSamples&) = delete;
};

class SampleCountIterator {
public:
    virtual ~SampleCountIterator();
    virtual bool Done() const = 0;
    virtual void Next() = 0;
    // Each output may be null.
    virtual void Get(HistogramBase::Sample* min, HistogramBase::Sample* max,
                     HistogramBase::Count* count) const = 0;
    // The bucket position, when the iterator has them (false here).
    virtual bool GetBucketIndex(size_t* index) const;
};

}  // namespace base
