// Bucketed histograms: base::Histogram (exponentially growing buckets), base::LinearHistogram
// (equal widths, optionally labelled), base::BooleanHistogram (0 and 1) and base::CustomHistogram
// (caller-chosen boundaries).
//
//   base::HistogramBase* h = base::Histogram::FactoryGet(
//       "Disk.ReadLatencyMs", 1, 10000, 50, base::HistogramBase::kUmaTargetedHistogramFlag);
//   if (h != nullptr) h->Add(latency_ms);
//
// The factories share one histogram per name and one bucket table per set of boundaries through
// the statistics recorder (base/metrics/statistics_recorder.h); while it is inactive every call
// makes a new histogram. Histograms are owned by the process and never freed. Recording takes no
// lock: concurrent Add calls may lose updates, which FindCorruption reports as a count mismatch
// (up to 5 is an ordinary race).

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/metrics/histogram_base.h"
#include "base/time/time.h"

namespace base {

class BucketRanges;
class HistogramMaker;
class SampleVector;

class Histogram : public HistogramBase {
public:
    static const size_t kBucketCount_MAX;            // 16384
    static const int kCommonRaceBasedCountMismatch;  // 5

    // The histogram of name with exponential buckets over [minimum, maximum] after adjusting the
    // arguments (see InspectConstructionArguments). Null when the name is registered with other
    // construction arguments, or when fewer than three buckets remain.
    static HistogramBase* FactoryGet(const std::string& name, Sample minimum, Sample maximum,
                                     size_t bucket_count, int32_t flags);
    // The same with both bounds in whole milliseconds.
    static HistogramBase* FactoryTimeGet(const std::string& name, TimeDelta minimum,
                                         TimeDelta maximum, size_t bucket_count, int32_t flags);

    // Adjusts the arguments (a minimum below 1 becomes 1, a maximum of 2147483647 or more
    // 2147483646, a bucket count of 16384 or more 16383) and tells whether they are then valid.
    static bool InspectConstructionArguments(const std::string& name, Sample* minimum,
                                             Sample* maximum, size_t* bucket_count);
    // Fills a table of bucket count + 1 boundaries exponentially; resets its checksum.
    static void InitializeBucketRanges(Sample minimum, Sample maximum, BucketRanges* ranges);
    // Always the null tick value.
    static TimeTicks DebugNow();

    const BucketRanges* bucket_ranges() const { return bucket_ranges_; }
    Sample declared_min() const { return declared_min_; }
    Sample declared_max() const { return declared_max_; }
    virtual Sample ranges(size_t i) const;
    virtual size_t bucket_count() const;

    HistogramType GetHistogramType() const override;
    bool HasConstructionArguments(Sample expected_minimum, Sample expected_maximum,
                                  size_t expected_bucket_count) const override;
    // Negative values count as 0, 2147483647 as 2147483646.
    void Add(Sample value) override;
    std::unique_ptr<HistogramSamples> SnapshotSamples() const override;
    void AddSamples(const HistogramSamples& samples) override;
    bool AddSamplesFromPickle(PickleIterator* iter) override;
    int FindCorruption(const HistogramSamples& samples) const override;
    void WriteHTMLGraph(std::string* output) const override;
    void WriteAscii(std::string* output) const override;

protected:
    Histogram(const std::string& name, Sample minimum, Sample maximum, const BucketRanges* ranges);
    ~Histogram() override;

    bool SerializeInfoImpl(Pickle* pickle) const override;
    void GetParameters(DictionaryValue* params) const override;
    void GetCountAndBucketData(Count* count, int64_t* sum, ListValue* buckets) const override;

    // The count scaled for the graph: divided by the bucket's width, at most 5.
    virtual double GetBucketSize(Count current, size_t i) const;
    virtual const std::string GetAsciiBucketRange(size_t it) const;
    virtual bool PrintEmptyBucket(size_t index) const;

private:
    friend class HistogramMaker;
    friend HistogramBase* DeserializeHistogramInfo(PickleIterator* iter);
    static HistogramBase* DeserializeInfoImpl(PickleIterator* iter);

    std::unique_ptr<SampleVector> SnapshotSampleVector() const;
    void WriteAsciiImpl(bool graph_it, const std::string& newline, std::string* output) const;
    double GetPeakBucketSize(const SampleVector& samples) const;
    void WriteAsciiHeader(const SampleVector& samples, Count sample_count,
                          std::string* output) const;
    void WriteAsciiBucketContext(int64_t past, Count current, int64_t remaining, size_t i,
                                 std::string* output) const;

    const BucketRanges* bucket_ranges_;
    Sample declared_min_;
    Sample declared_max_;
    std::unique_ptr<SampleVector> samples_;
};

class LinearHistogram : public Histogram {
public:
    // A label for the bucket starting at sample; arrays end with a null description.
    struct DescriptionPair {
        Sample sample;
        const char* description;
    };

    static HistogramBase* FactoryGet(const std::string& name, Sample minimum, Sample maximum,
                                     size_t bucket_count, int32_t flags);
    static HistogramBase* FactoryTimeGet(const std::string& name, TimeDelta minimum,
                                         TimeDelta maximum, size_t bucket_count, int32_t flags);
    static HistogramBase* FactoryGetWithRangeDescription(const std::string& name, Sample minimum,
                                                         Sample maximum, size_t bucket_count,
                                                         int32_t flags,
                                                         const DescriptionPair descriptions[]);
    // Fills a table of bucket count + 1 boundaries linearly; resets its checksum.
    static void InitializeBucketRanges(Sample minimum, Sample maximum, BucketRanges* ranges);

    HistogramType GetHistogramType() const override;

protected:
    LinearHistogram(const std::string& name, Sample minimum, Sample maximum,
                    const BucketRanges* ranges);
    ~LinearHistogram() override;

    double GetBucketSize(Count current, size_t i) const override;
    const std::string GetAsciiBucketRange(size_t i) const override;
    // An empty bucket with a label is left out.
    bool PrintEmptyBucket(size_t index) const override;

private:
    friend class HistogramMaker;
    friend HistogramBase* DeserializeHistogramInfo(PickleIterator* iter);
    static HistogramBase* DeserializeInfoImpl(PickleIterator* iter);

    std::map<Sample, std::string> bucket_description_;
};

class BooleanHistogram : public LinearHistogram {
public:
    // Any histogram registered under name, or a new one with the table 0, 1, 2, 2147483647.
    static HistogramBase* FactoryGet(const std::string& name, int32_t flags);

    HistogramType GetHistogramType() const override;

private:
    friend HistogramBase* DeserializeHistogramInfo(PickleIterator* iter);
    BooleanHistogram(const std::string& name, const BucketRanges* ranges);
    static HistogramBase* DeserializeInfoImpl(PickleIterator* iter);
};

class CustomHistogram : public Histogram {
public:
    // Any histogram registered under name, or a new one whose boundaries are custom_ranges plus 0
    // and 2147483647. The values must pass ValidateCustomRanges (the process stops otherwise).
    static HistogramBase* FactoryGet(const std::string& name,
                                     const std::vector<Sample>& custom_ranges, int32_t flags);
    // For every value v the two values v and v + 1, giving each value a bucket of its own.
    static std::vector<Sample> ArrayToCustomRanges(const Sample* values, size_t num_values);
    // Non-empty, every value in 0..2147483646, at least one not 0.
    static bool ValidateCustomRanges(const std::vector<Sample>& custom_ranges);

    HistogramType GetHistogramType() const override;

protected:
    CustomHistogram(const std::string& name, const BucketRanges* ranges);

    bool SerializeInfoImpl(Pickle* pickle) const override;
    // Always 1.
    double GetBucketSize(Count current, size_t i) const override;

private:
    friend HistogramBase* DeserializeHistogramInfo(PickleIterator* iter);
    static HistogramBase* DeserializeInfoImpl(PickleIterator* iter);
    static BucketRanges* CreateBucketRangesFromCustomRanges(const std::vector<Sample>& custom_ranges);
};

}  // namespace base
