#include "base/metrics/histogram.h"

#include <limits.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "base/debug/fatal_check.h"
#include "base/metrics/bucket_ranges.h"
#include "base/metrics/sample_vector.h"
#include "base/metrics/statistics_recorder.h"
#include "base/pickle.h"
#include "base/strings/string_printf.h"
#include "base/values.h"

namespace base {
namespace {

bool ReadHistogramArguments(PickleIterator* iter, std::string* histogram_name, int* flags,
                            int* declared_min, int* declared_max, uint64_t* bucket_count,
                            uint32_t* range_checksum) {
    if (!iter->ReadString(histogram_name) || !iter->ReadInt(flags) ||
        !iter->ReadInt(declared_min) || !iter->ReadInt(declared_max) ||
        !iter->ReadUInt64(bucket_count) || !iter->ReadUInt32(range_checksum)) {
        return false;
    }
    // The description may come from another process: refuse what no local histogram could be.
    if (*declared_max <= 0 || *declared_min <= 0 || *declared_max < *declared_min ||
        INT_MAX / sizeof(HistogramBase::Count) <= *bucket_count || *bucket_count < 2) {
        return false;
    }
    *flags &= ~HistogramBase::kIPCSerializationSourceFlag;
    return true;
}

// The local histogram when it is bucketed and its table has the checksum read.
HistogramBase* ValidateRangeChecksum(HistogramBase* histogram, uint32_t range_checksum) {
    if (histogram == nullptr || histogram->GetHistogramType() == SPARSE_HISTOGRAM) {
        return nullptr;
    }
    const Histogram* bucketed = static_cast<const Histogram*>(histogram);
    return bucketed->bucket_ranges()->checksum() == range_checksum ? histogram : nullptr;
}

// Reads a bucketed description and finds or makes its local histogram with factory(name, flags,
// minimum, maximum, bucket count); null for anything unreadable or inconsistent.
template <typename Factory>
HistogramBase* DeserializeBucketed(PickleIterator* iter, const Factory& factory) {
    std::string histogram_name;
    int flags, declared_min, declared_max;
    uint64_t bucket_count;
    uint32_t range_checksum;
    if (!ReadHistogramArguments(iter, &histogram_name, &flags, &declared_min, &declared_max,
                                &bucket_count, &range_checksum)) {
        return nullptr;
    }
    return ValidateRangeChecksum(
        factory(histogram_name, flags, declared_min, declared_max, bucket_count), range_checksum);
}

// The bucket width beyond which the graph stops scaling counts down.
const double kTransitionWidth = 5;

// Which filling a factory builds its table with.
enum BucketLayout { EXPONENTIAL_BUCKETS, LINEAR_BUCKETS };

}  // namespace

const size_t Histogram::kBucketCount_MAX = 16384u;
const int Histogram::kCommonRaceBasedCountMismatch = 5;

namespace {

// The factory of the exponential and linear kinds. make builds the histogram on a registered
// table.
HistogramBase* FactoryGetBucketed(const std::string& name, HistogramBase::Sample minimum,
                                  HistogramBase::Sample maximum, size_t bucket_count,
                                  int32_t flags, BucketLayout layout,
                                  Histogram* (*make)(const std::string&, HistogramBase::Sample,
                                                     HistogramBase::Sample, const BucketRanges*,
                                                     const void*),
                                  const void* make_argument) {
    Histogram::InspectConstructionArguments(name, &minimum, &maximum, &bucket_count);
    if (bucket_count < 3) {
        return nullptr;  // no formula fills fewer buckets
    }
    HistogramBase* histogram = StatisticsRecorder::FindHistogram(name);
    if (histogram == nullptr) {
        BucketRanges* ranges = new BucketRanges(bucket_count + 1);
        if (layout == EXPONENTIAL_BUCKETS) {
            Histogram::InitializeBucketRanges(minimum, maximum, ranges);
        } else {
            LinearHistogram::InitializeBucketRanges(minimum, maximum, ranges);
        }
        const BucketRanges* registered_ranges =
            StatisticsRecorder::RegisterOrDeleteDuplicateRanges(ranges);
        Histogram* tentative = make(name, minimum, maximum, registered_ranges, make_argument);
        tentative->SetFlags(flags);
        histogram = StatisticsRecorder::RegisterOrDeleteDuplicate(tentative);
    }
    if (!histogram->HasConstructionArguments(minimum, maximum, bucket_count)) {
        return nullptr;
    }
    return histogram;
}

}  // namespace

class HistogramMaker {
public:
    static Histogram* MakeExponential(const std::string& name, HistogramBase::Sample minimum,
                                      HistogramBase::Sample maximum, const BucketRanges* ranges,
                                      const void*) {
        return new Histogram(name, minimum, maximum, ranges);
    }
    static Histogram* MakeLinear(const std::string& name, HistogramBase::Sample minimum,
                                 HistogramBase::Sample maximum, const BucketRanges* ranges,
                                 const void* descriptions) {
        LinearHistogram* histogram = new LinearHistogram(name, minimum, maximum, ranges);
        const LinearHistogram::DescriptionPair* pairs =
            static_cast<const LinearHistogram::DescriptionPair*>(descriptions);
        for (int i = 0; pairs != nullptr && pairs[i].description != nullptr; ++i) {
            histogram->bucket_description_[pairs[i].sample] = pairs[i].description;
        }
        return histogram;
    }
};

HistogramBase* Histogram::FactoryGet(const std::string& name, Sample minimum, Sample maximum,
                                     size_t bucket_count, int32_t flags) {
    return FactoryGetBucketed(name, minimum, maximum, bucket_count, flags, EXPONENTIAL_BUCKETS,
                              &HistogramMaker::MakeExponential, nullptr);
}

HistogramBase* Histogram::FactoryTimeGet(const std::string& name, TimeDelta minimum,
                                         TimeDelta maximum, size_t bucket_count, int32_t flags) {
    return FactoryGet(name, static_cast<Sample>(minimum.InMilliseconds()),
                      static_cast<Sample>(maximum.InMilliseconds()), bucket_count, flags);
}

TimeTicks Histogram::DebugNow() { return TimeTicks(); }

bool Histogram::InspectConstructionArguments(const std::string& name, Sample* minimum,
                                             Sample* maximum, size_t* bucket_count) {
    if (*minimum < 1) {
        *minimum = 1;
    }
    if (*maximum >= kSampleType_MAX) {
        *maximum = kSampleType_MAX - 1;
    }
    if (*bucket_count >= kBucketCount_MAX) {
        *bucket_count = kBucketCount_MAX - 1;
    }
    if (*minimum >= *maximum || *bucket_count < 3) {
        return false;
    }
    return *bucket_count <= static_cast<size_t>(*maximum - *minimum + 2);
}

void Histogram::InitializeBucketRanges(Sample minimum, Sample maximum, BucketRanges* ranges) {
    const double log_max = std::log(static_cast<double>(maximum));
    const size_t bucket_count = ranges->bucket_count();
    size_t bucket_index = 1;
    Sample current = minimum;
    if (bucket_count >= 1) {
        ranges->set_range(bucket_index, current);
    }
    while (bucket_count > ++bucket_index) {
        const double log_current = std::log(static_cast<double>(current));
        const double log_ratio = (log_max - log_current) / (bucket_count - bucket_index);
        const double log_next = log_current + log_ratio;
        const Sample next = static_cast<Sample>(std::floor(std::exp(log_next) + 0.5));
        if (next > current) {
            current = next;
        } else {
            ++current;
        }
        ranges->set_range(bucket_index, current);
    }
    if (bucket_count >= 1) {
        ranges->set_range(bucket_count, kSampleType_MAX);
    }
    ranges->ResetChecksum();
}

Histogram::Histogram(const std::string& name, Sample minimum, Sample maximum,
                     const BucketRanges* ranges)
    : HistogramBase(name),
      bucket_ranges_(ranges),
      declared_min_(minimum),
      declared_max_(maximum),
      samples_(new SampleVector(ranges)) {}

Histogram::~Histogram() {}

HistogramBase::Sample Histogram::ranges(size_t i) const { return bucket_ranges_->range(i); }

size_t Histogram::bucket_count() const { return bucket_ranges_->bucket_count(); }

HistogramType Histogram::GetHistogramType() const { return HISTOGRAM; }

bool Histogram::HasConstructionArguments(Sample expected_minimum, Sample expected_maximum,
                                         size_t expected_bucket_count) const {
    return expected_minimum == declared_min_ && expected_maximum == declared_max_ &&
           expected_bucket_count == bucket_count();
}

void Histogram::Add(Sample value) {
    if (value > kSampleType_MAX - 1) {
        value = kSampleType_MAX - 1;
    }
    if (value < 0) {
        value = 0;
    }
    samples_->Accumulate(value, 1);
}

std::unique_ptr<HistogramSamples> Histogram::SnapshotSamples() const {
    return SnapshotSampleVector();
}

std::unique_ptr<SampleVector> Histogram::SnapshotSampleVector() const {
    std::unique_ptr<SampleVector> samples(new SampleVector(bucket_ranges_));
    samples->Add(*samples_);
    return samples;
}

void Histogram::AddSamples(const HistogramSamples& samples) { samples_->Add(samples); }

bool Histogram::AddSamplesFromPickle(PickleIterator* iter) { return samples_->AddFromPickle(iter); }

int Histogram::FindCorruption(const HistogramSamples& samples) const {
    int inconsistencies = NO_INCONSISTENCIES;
    Sample previous_range = -1;
    for (size_t index = 0; index < bucket_count(); ++index) {
        const Sample new_range = ranges(index);
        if (previous_range >= new_range) {
            inconsistencies |= BUCKET_ORDER_ERROR;
        }
        previous_range = new_range;
    }
    if (!bucket_ranges_->HasValidChecksum()) {
        inconsistencies |= RANGE_CHECKSUM_ERROR;
    }
    const Count delta = static_cast<Count>(static_cast<uint32_t>(samples.redundant_count()) -
                                           static_cast<uint32_t>(samples.TotalCount()));
    if (delta != 0) {
        // Made on first use and kept; a race may call the factory twice, which returns the same
        // histogram while the recorder is active.
        static std::atomic<HistogramBase*> count_high(nullptr);
        static std::atomic<HistogramBase*> count_low(nullptr);
        const bool high = delta > 0;
        std::atomic<HistogramBase*>& kept = high ? count_high : count_low;
        HistogramBase* mismatch = kept.load(std::memory_order_acquire);
        if (mismatch == nullptr) {
            mismatch = Histogram::FactoryGet(
                high ? "Histogram.InconsistentCountHigh" : "Histogram.InconsistentCountLow", 1,
                1000000, 50, kUmaTargetedHistogramFlag);
            kept.store(mismatch, std::memory_order_release);
        }
        const Count size = high ? delta : -delta;
        if (mismatch != nullptr) {
            mismatch->Add(size);
        }
        if (size > kCommonRaceBasedCountMismatch) {
            inconsistencies |= high ? COUNT_HIGH_ERROR : COUNT_LOW_ERROR;
        }
    }
    return inconsistencies;
}

void Histogram::WriteHTMLGraph(std::string* output) const {
    output->append("<PRE>");
    WriteAsciiImpl(true, "<br>", output);
    output->append("</PRE>");
}

void Histogram::WriteAscii(std::string* output) const { WriteAsciiImpl(true, "\n", output); }

bool Histogram::SerializeInfoImpl(Pickle* pickle) const {
    return pickle->WriteString(histogram_name()) && pickle->WriteInt(flags()) &&
           pickle->WriteInt(declared_min()) && pickle->WriteInt(declared_max()) &&
           pickle->WriteUInt64(bucket_count()) &&
           pickle->WriteUInt32(bucket_ranges()->checksum());
}

HistogramBase* Histogram::DeserializeInfoImpl(PickleIterator* iter) {
    return DeserializeBucketed(iter, [](const std::string& name, int flags, int minimum, int maximum,
                                           uint64_t bucket_count) {
        return Histogram::FactoryGet(name, minimum, maximum, bucket_count, flags);
    });
}

void Histogram::GetParameters(DictionaryValue* params) const {
    params->SetString("type", HistogramTypeToString(GetHistogramType()));
    params->SetInteger("min", declared_min());
    params->SetInteger("max", declared_max());
    params->SetInteger("bucket_count", static_cast<int>(bucket_count()));
}

void Histogram::GetCountAndBucketData(Count* count, int64_t* sum, ListValue* buckets) const {
    std::unique_ptr<SampleVector> snapshot = SnapshotSampleVector();
    *count = snapshot->TotalCount();
    *sum = snapshot->sum();
    size_t index = 0;
    for (size_t i = 0; i < bucket_count(); ++i) {
        const Sample count_at_index = snapshot->GetCountAtIndex(i);
        if (count_at_index > 0) {
            DictionaryValue* bucket_value = new DictionaryValue;
            bucket_value->SetInteger("low", ranges(i));
            if (i != bucket_count() - 1) {
                bucket_value->SetInteger("high", ranges(i + 1));
            }
            bucket_value->SetInteger("count", count_at_index);
            buckets->Set(index, bucket_value);
            ++index;
        }
    }
}

double Histogram::GetBucketSize(Count current, size_t i) const {
    double denominator = ranges(i + 1) - ranges(i);
    if (denominator > kTransitionWidth) {
        denominator = kTransitionWidth;
    }
    return current / denominator;
}

const std::string Histogram::GetAsciiBucketRange(size_t i) const {
    return GetSimpleAsciiBucketRange(ranges(i));
}

bool Histogram::PrintEmptyBucket(size_t index) const { return true; }

void Histogram::WriteAsciiImpl(bool graph_it, const std::string& newline,
                               std::string* output) const {
    std::unique_ptr<SampleVector> snapshot = SnapshotSampleVector();
    const Count sample_count = snapshot->TotalCount();
    WriteAsciiHeader(*snapshot, sample_count, output);
    output->append(newline);

    double max_size = 0;
    if (graph_it) {
        max_size = GetPeakBucketSize(*snapshot);
    }
    size_t print_width = 1;
    for (size_t i = 0; i < bucket_count(); ++i) {
        if (snapshot->GetCountAtIndex(i)) {
            print_width = std::max(print_width, GetAsciiBucketRange(i).size() + 1);
        }
    }
    int64_t remaining = sample_count;
    int64_t past = 0;
    for (size_t i = 0; i < bucket_count(); ++i) {
        const Count current = snapshot->GetCountAtIndex(i);
        if (!current && !PrintEmptyBucket(i)) {
            continue;
        }
        remaining -= current;
        const std::string range = GetAsciiBucketRange(i);
        output->append(range);
        if (range.size() < print_width + 1) {
            output->append(print_width + 1 - range.size(), ' ');
        }
        if (current == 0 && i < bucket_count() - 1 && snapshot->GetCountAtIndex(i + 1) == 0) {
            while (i < bucket_count() - 1 && snapshot->GetCountAtIndex(i + 1) == 0) {
                ++i;
            }
            output->append("... ");
            output->append(newline);
            continue;
        }
        if (graph_it) {
            WriteAsciiBucketGraph(GetBucketSize(current, i), max_size, output);
        }
        WriteAsciiBucketContext(past, current, remaining, i, output);
        output->append(newline);
        past += current;
    }
}

double Histogram::GetPeakBucketSize(const SampleVector& samples) const {
    double max = 0;
    for (size_t i = 0; i < bucket_count(); ++i) {
        max = std::max(max, GetBucketSize(samples.GetCountAtIndex(i), i));
    }
    return max;
}

void Histogram::WriteAsciiHeader(const SampleVector& samples, Count sample_count,
                                 std::string* output) const {
    StringAppendF(output, "Histogram: %s recorded %d samples", histogram_name().c_str(),
                  sample_count);
    if (sample_count != 0) {
        const double average = static_cast<float>(samples.sum()) / sample_count;
        StringAppendF(output, ", average = %.1f", average);
    }
    if (flags() & ~kHexRangePrintingFlag) {
        StringAppendF(output, " (flags = 0x%x)", flags() & ~kHexRangePrintingFlag);
    }
}

void Histogram::WriteAsciiBucketContext(int64_t past, Count current, int64_t remaining, size_t i,
                                        std::string* output) const {
    const double scaled_sum = (past + current + remaining) / 100.0;
    WriteAsciiBucketValue(current, scaled_sum, output);
    if (0 < i) {
        const double percentage = scaled_sum > 0 ? past / scaled_sum : 0.0;
        StringAppendF(output, " {%3.1f%%}", percentage);
    }
}

HistogramBase* LinearHistogram::FactoryGet(const std::string& name, Sample minimum,
                                           Sample maximum, size_t bucket_count, int32_t flags) {
    return FactoryGetWithRangeDescription(name, minimum, maximum, bucket_count, flags, nullptr);
}

HistogramBase* LinearHistogram::FactoryTimeGet(const std::string& name, TimeDelta minimum,
                                               TimeDelta maximum, size_t bucket_count,
                                               int32_t flags) {
    return FactoryGet(name, static_cast<Sample>(minimum.InMilliseconds()),
                      static_cast<Sample>(maximum.InMilliseconds()), bucket_count, flags);
}

HistogramBase* LinearHistogram::FactoryGetWithRangeDescription(
    const std::string& name, Sample minimum, Sample maximum, size_t bucket_count, int32_t flags,
    const DescriptionPair descriptions[]) {
    return FactoryGetBucketed(name, minimum, maximum, bucket_count, flags, LINEAR_BUCKETS,
                              &HistogramMaker::MakeLinear, descriptions);
}

void LinearHistogram::InitializeBucketRanges(Sample minimum, Sample maximum,
                                             BucketRanges* ranges) {
    const double min = minimum;
    const double max = maximum;
    const size_t bucket_count = ranges->bucket_count();
    for (size_t i = 1; i < bucket_count && bucket_count > 2; ++i) {
        const double linear_range = (min * (bucket_count - 1 - i) + max * (i - 1)) / (bucket_count - 2);
        ranges->set_range(i, static_cast<Sample>(linear_range + 0.5));
    }
    if (bucket_count >= 1) {
        ranges->set_range(bucket_count, kSampleType_MAX);
    }
    ranges->ResetChecksum();
}

HistogramType LinearHistogram::GetHistogramType() const { return LINEAR_HISTOGRAM; }

LinearHistogram::LinearHistogram(const std::string& name, Sample minimum, Sample maximum,
                                 const BucketRanges* ranges)
    : Histogram(name, minimum, maximum, ranges) {}

LinearHistogram::~LinearHistogram() {}

double LinearHistogram::GetBucketSize(Count current, size_t i) const {
    const double denominator = ranges(i + 1) - ranges(i);
    return current / denominator;
}

const std::string LinearHistogram::GetAsciiBucketRange(size_t i) const {
    const int range = ranges(i);
    const std::map<Sample, std::string>::const_iterator it = bucket_description_.find(range);
    if (it == bucket_description_.end()) {
        return Histogram::GetAsciiBucketRange(i);
    }
    return it->second;
}

bool LinearHistogram::PrintEmptyBucket(size_t index) const {
    return bucket_description_.find(ranges(index)) == bucket_description_.end();
}

HistogramBase* LinearHistogram::DeserializeInfoImpl(PickleIterator* iter) {
    return DeserializeBucketed(iter, [](const std::string& name, int flags, int minimum, int maximum,
                                           uint64_t bucket_count) {
        return LinearHistogram::FactoryGet(name, minimum, maximum, bucket_count, flags);
    });
}

HistogramBase* BooleanHistogram::FactoryGet(const std::string& name, int32_t flags) {
    HistogramBase* histogram = StatisticsRecorder::FindHistogram(name);
    if (histogram == nullptr) {
        BucketRanges* ranges = new BucketRanges(4);
        LinearHistogram::InitializeBucketRanges(1, 2, ranges);
        const BucketRanges* registered_ranges =
            StatisticsRecorder::RegisterOrDeleteDuplicateRanges(ranges);
        BooleanHistogram* tentative = new BooleanHistogram(name, registered_ranges);
        tentative->SetFlags(flags);
        histogram = StatisticsRecorder::RegisterOrDeleteDuplicate(tentative);
    }
    return histogram;
}

HistogramType BooleanHistogram::GetHistogramType() const { return BOOLEAN_HISTOGRAM; }

BooleanHistogram::BooleanHistogram(const std::string& name, const BucketRanges* ranges)
    : LinearHistogram(name, 1, 2, ranges) {}

HistogramBase* BooleanHistogram::DeserializeInfoImpl(PickleIterator* iter) {
    return DeserializeBucketed(iter, [](const std::string& name, int flags, int, int, uint64_t) {
        return BooleanHistogram::FactoryGet(name, flags);
    });
}

HistogramBase* CustomHistogram::FactoryGet(const std::string& name,
                                           const std::vector<Sample>& custom_ranges,
                                           int32_t flags) {
    FATAL_CHECK(ValidateCustomRanges(custom_ranges));
    HistogramBase* histogram = StatisticsRecorder::FindHistogram(name);
    if (histogram == nullptr) {
        BucketRanges* ranges = CreateBucketRangesFromCustomRanges(custom_ranges);
        const BucketRanges* registered_ranges =
            StatisticsRecorder::RegisterOrDeleteDuplicateRanges(ranges);
        CustomHistogram* tentative = new CustomHistogram(name, registered_ranges);
        tentative->SetFlags(flags);
        histogram = StatisticsRecorder::RegisterOrDeleteDuplicate(tentative);
    }
    return histogram;
}

HistogramType CustomHistogram::GetHistogramType() const { return CUSTOM_HISTOGRAM; }

std::vector<HistogramBase::Sample> CustomHistogram::ArrayToCustomRanges(const Sample* values,
                                                                        size_t num_values) {
    std::vector<Sample> all_values;
    for (size_t i = 0; i < num_values; ++i) {
        const Sample value = values[i];
        all_values.push_back(value);
        // Closes the bucket of value, so that it counts value alone (2147483647 itself fails
        // the validation anyway).
        all_values.push_back(value < kSampleType_MAX ? value + 1 : value);
    }
    return all_values;
}

bool CustomHistogram::ValidateCustomRanges(const std::vector<Sample>& custom_ranges) {
    bool has_valid_range = false;
    for (Sample sample : custom_ranges) {
        if (sample < 0 || sample > kSampleType_MAX - 1) {
            return false;
        }
        if (sample != 0) {
            has_valid_range = true;
        }
    }
    return has_valid_range;
}

CustomHistogram::CustomHistogram(const std::string& name, const BucketRanges* ranges)
    : Histogram(name, ranges->range(1), ranges->range(ranges->bucket_count() - 1), ranges) {}

bool CustomHistogram::SerializeInfoImpl(Pickle* pickle) const {
    if (!Histogram::SerializeInfoImpl(pickle)) {
        return false;
    }
    for (size_t i = 1; i < bucket_ranges()->bucket_count(); ++i) {
        if (!pickle->WriteInt(bucket_ranges()->range(i))) {
            return false;
        }
    }
    return true;
}

double CustomHistogram::GetBucketSize(Count current, size_t i) const { return 1; }

HistogramBase* CustomHistogram::DeserializeInfoImpl(PickleIterator* iter) {
    return DeserializeBucketed(iter, [iter](const std::string& name, int flags, int, int,
                                            uint64_t bucket_count) -> HistogramBase* {
        std::vector<Sample> sample_ranges(bucket_count - 1);
        for (Sample& range : sample_ranges) {
            if (!iter->ReadInt(&range)) {
                return nullptr;
            }
        }
        // Read values are untrusted: refuse them rather than let the factory stop the process.
        if (!ValidateCustomRanges(sample_ranges)) {
            return nullptr;
        }
        return CustomHistogram::FactoryGet(name, sample_ranges, flags);
    });
}

BucketRanges* CustomHistogram::CreateBucketRangesFromCustomRanges(
    const std::vector<Sample>& custom_ranges) {
    std::vector<Sample> ranges = custom_ranges;
    ranges.push_back(0);
    ranges.push_back(kSampleType_MAX);
    std::sort(ranges.begin(), ranges.end());
    ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
    BucketRanges* bucket_ranges = new BucketRanges(ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
        bucket_ranges->set_range(i, ranges[i]);
    }
    bucket_ranges->ResetChecksum();
    return bucket_ranges;
}

}  // namespace base
