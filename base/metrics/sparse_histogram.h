// base::SparseHistogram: counts every distinct sample value in a bucket of its own, for values
// that are few but scattered (error numbers, enumeration values). Needs no bucket table.
//
//   base::HistogramBase* h = base::SparseHistogram::FactoryGet(
//       "PlatformFile.UnknownErrors.Posix", base::HistogramBase::kUmaTargetedHistogramFlag);
//   h->Add(errno_value);
//
// Any thread may record and read: every access to the samples holds the histogram's own lock,
// and output works on a snapshot. Recording a value for the first time allocates its entry.

#pragma once

#include <memory>
#include <string>

#include "base/metrics/histogram_base.h"
#include "base/metrics/sample_map.h"
#include "base/synchronization/lock.h"

namespace base {

class SparseHistogram : public HistogramBase {
public:
    // Any histogram registered under name (whatever its kind), else a new sparse one. While the
    // statistics recorder is inactive every call makes a new histogram that is never freed, so
    // callers keep the one they got.
    static HistogramBase* FactoryGet(const std::string& name, int32_t flags);

    ~SparseHistogram() override;

    HistogramType GetHistogramType() const override;
    // Always false: bucketed factories never hand out a sparse histogram.
    bool HasConstructionArguments(Sample expected_minimum, Sample expected_maximum,
                                  size_t expected_bucket_count) const override;
    // Every value counts as itself, negative ones included.
    void Add(Sample value) override;
    void AddSamples(const HistogramSamples& samples) override;
    bool AddSamplesFromPickle(PickleIterator* iter) override;
    std::unique_ptr<HistogramSamples> SnapshotSamples() const override;
    void WriteHTMLGraph(std::string* output) const override;
    void WriteAscii(std::string* output) const override;

protected:
    bool SerializeInfoImpl(Pickle* pickle) const override;
    // Both supply nothing and leave their outputs unchanged.
    void GetParameters(DictionaryValue* params) const override;
    void GetCountAndBucketData(Count* count, int64_t* sum, ListValue* buckets) const override;

private:
    friend HistogramBase* DeserializeHistogramInfo(PickleIterator* iter);

    explicit SparseHistogram(const std::string& name);
    static HistogramBase* DeserializeInfoImpl(PickleIterator* iter);
    void WriteAsciiImpl(bool graph_it, const std::string& newline, std::string* output) const;
    void WriteAsciiHeader(Count total_count, std::string* output) const;

    mutable Lock lock_;
    SampleMap samples_;
};

}  // namespace base
