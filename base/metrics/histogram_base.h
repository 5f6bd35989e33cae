// base::HistogramBase: what every histogram kind offers (recording, snapshots, serialized
// descriptions, text/HTML/JSON output), with the kinds, flags and consistency findings they
// share. The kinds are in base/metrics/histogram.h (bucketed) and base/metrics/sparse_histogram.h;
// their registry is base/metrics/statistics_recorder.h.
//
// Histograms are made by the kinds' factories, owned by the process and never deleted once
// handed out. Each kind states its own thread-safety; this base holds no lock.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "base/strings/string_piece.h"
#include "base/time/time.h"

namespace base {

class DictionaryValue;
class HistogramBase;
class HistogramSamples;
class ListValue;
class Pickle;
class PickleIterator;

enum HistogramType {
    HISTOGRAM,
    LINEAR_HISTOGRAM,
    BOOLEAN_HISTOGRAM,
    CUSTOM_HISTOGRAM,
    SPARSE_HISTOGRAM,
};

// "HISTOGRAM", ... "SPARSE_HISTOGRAM"; "UNKNOWN" for any other value.
std::string HistogramTypeToString(HistogramType type);

// Reads a serialized description (the kind, then that kind's fields) and finds or makes the
// local histogram it names; null for anything unreadable, unknown or inconsistent.
HistogramBase* DeserializeHistogramInfo(PickleIterator* iter);

class HistogramBase {
public:
    typedef int32_t Sample;
    typedef int32_t Count;

    static const Sample kSampleType_MAX;  // 2147483647: the largest sample, every table's end

    enum Flags {
        kNoFlags = 0,
        kUmaTargetedHistogramFlag = 0x1,
        kUmaStabilityHistogramFlag = 0x3,
        // Cleared whenever a description is read back.
        kIPCSerializationSourceFlag = 0x10,
        // Bucket bounds are printed in hexadecimal.
        kHexRangePrintingFlag = 0x8000,
    };

    enum Inconsistency {
        NO_INCONSISTENCIES = 0x0,
        RANGE_CHECKSUM_ERROR = 0x1,
        BUCKET_ORDER_ERROR = 0x2,
        COUNT_HIGH_ERROR = 0x4,
        COUNT_LOW_ERROR = 0x8,
        NEVER_EXCEEDED_VALUE = 0x10,
    };

    explicit HistogramBase(const std::string& name);
    virtual ~HistogramBase();

    const std::string& histogram_name() const { return histogram_name_; }
    // Every name is accepted.
    void CheckName(const StringPiece& name) const {}

    int32_t flags() const { return flags_; }
    void SetFlags(int32_t flags) { flags_ |= flags; }
    void ClearFlags(int32_t flags) { flags_ &= ~flags; }

    virtual HistogramType GetHistogramType() const = 0;
    virtual bool HasConstructionArguments(Sample expected_minimum, Sample expected_maximum,
                                          size_t expected_bucket_count) const = 0;

    virtual void Add(Sample value) = 0;
    // The duration in whole milliseconds.
    void AddTime(const TimeDelta& time);
    void AddBoolean(bool value);

    virtual void AddSamples(const HistogramSamples& samples) = 0;
    virtual bool AddSamplesFromPickle(PickleIterator* iter) = 0;

    // The kind, then the kind's own description. True when it was written.
    bool SerializeInfo(Pickle* pickle) const;

    // The Inconsistency bits that samples show; here none.
    virtual int FindCorruption(const HistogramSamples& samples) const;

    // A copy of the samples, owned by the caller.
    virtual std::unique_ptr<HistogramSamples> SnapshotSamples() const = 0;

    virtual void WriteHTMLGraph(std::string* output) const = 0;
    virtual void WriteAscii(std::string* output) const = 0;
    // Compact JSON with the keys buckets, count, flags, name, params, pid, sum.
    void WriteJSON(std::string* output) const;

protected:
    virtual bool SerializeInfoImpl(Pickle* pickle) const = 0;
    virtual void GetParameters(DictionaryValue* params) const = 0;
    virtual void GetCountAndBucketData(Count* count, int64_t* sum, ListValue* buckets) const = 0;

    // A bar of 72 characters scaled to current_size / max_size: "-" for the filled part, "O",
    // spaces for the rest (a zero scale draws an empty bar).
    void WriteAsciiBucketGraph(double current_size, double max_size, std::string* output) const;
    // The sample in decimal, or "%#x" with kHexRangePrintingFlag.
    const std::string GetSimpleAsciiBucketRange(Sample sample) const;
    // " (<current> = <share>%)" with scaled_sum the total divided by 100 (0.0% for an empty total).
    void WriteAsciiBucketValue(Count current, double scaled_sum, std::string* output) const;

private:
    const std::string histogram_name_;
    int32_t flags_;

    HistogramBase(const HistogramBase&) = delete;
    HistogramBase& operator=(const HistogramBase&) = delete;
};

}  // namespace base
