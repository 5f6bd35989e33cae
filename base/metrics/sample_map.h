// base::SampleMap: the samples of a sparse histogram, one count per distinct value (each value is
// a bucket of width one). No lock; the sparse histogram guards it.

#pragma once

#include <map>
#include <memory>

#include "base/metrics/histogram_samples.h"

namespace base {

class SampleMap : public HistogramSamples {
public:
    SampleMap();
    ~SampleMap() override;

    void Accumulate(Sample value, Count count) override;
    Count GetCount(Sample value) const override;
    Count TotalCount() const override;
    std::unique_ptr<SampleCountIterator> Iterator() const override;

protected:
    // Every triple must be a bucket of width one.
    bool AddSubtractImpl(SampleCountIterator* iter, Operator op) override;

private:
    std::map<Sample, Count> sample_counts_;
};

// Visits every entry of a map, also those whose count dropped to zero.
class SampleMapIterator : public SampleCountIterator {
public:
    typedef std::map<HistogramBase::Sample, HistogramBase::Count> SampleToCountMap;

    explicit SampleMapIterator(const SampleToCountMap& sample_counts);
    ~SampleMapIterator() override;

    bool Done() const override;
    void Next() override;
    void Get(HistogramBase::Sample* min, HistogramBase::Sample* max,
             HistogramBase::Count* count) const override;

private:
    SampleToCountMap::const_iterator iter_;
    const SampleToCountMap::const_iterator end_;
};

}  // namespace base
