#include "base/metrics/histogram_base.h"

#include <limits.h>

#include <memory>

#include "base/json/json_string_value_serializer.h"
#include "base/metrics/histogram.h"
#include "base/metrics/sparse_histogram.h"
#include "base/pickle.h"
#include "base/process_handle.h"
#include "base/strings/string_printf.h"
#include "base/values.h"

namespace base {

std::string HistogramTypeToString(HistogramType type) {
    switch (type) {
        case HISTOGRAM: return "HISTOGRAM";
        case LINEAR_HISTOGRAM: return "LINEAR_HISTOGRAM";
        case BOOLEAN_HISTOGRAM: return "BOOLEAN_HISTOGRAM";
        case CUSTOM_HISTOGRAM: return "CUSTOM_HISTOGRAM";
        case SPARSE_HISTOGRAM: return "SPARSE_HISTOGRAM";
    }
    return "UNKNOWN";
}

HistogramBase* DeserializeHistogramInfo(PickleIterator* iter) {
    int type;
    if (!iter->ReadInt(&type)) {
        return nullptr;
    }
    switch (type) {
        case HISTOGRAM: return Histogram::DeserializeInfoImpl(iter);
        case LINEAR_HISTOGRAM: return LinearHistogram::DeserializeInfoImpl(iter);
        case BOOLEAN_HISTOGRAM: return BooleanHistogram::DeserializeInfoImpl(iter);
        case CUSTOM_HISTOGRAM: return CustomHistogram::DeserializeInfoImpl(iter);
        case SPARSE_HISTOGRAM: return SparseHistogram::DeserializeInfoImpl(iter);
        default: return nullptr;
    }
}

const HistogramBase::Sample HistogramBase::kSampleType_MAX = INT_MAX;

HistogramBase::HistogramBase(const std::string& name) : histogram_name_(name), flags_(kNoFlags) {}

HistogramBase::~HistogramBase() {}

void HistogramBase::AddTime(const TimeDelta& time) {
    Add(static_cast<Sample>(time.InMilliseconds()));
}

void HistogramBase::AddBoolean(bool value) { Add(value ? 1 : 0); }

bool HistogramBase::SerializeInfo(Pickle* pickle) const {
    if (!pickle->WriteInt(GetHistogramType())) {
        return false;
    }
    return SerializeInfoImpl(pickle);
}

int HistogramBase::FindCorruption(const HistogramSamples&) const { return NO_INCONSISTENCIES; }

void HistogramBase::WriteJSON(std::string* output) const {
    Count count = 0;
    int64_t sum = 0;
    std::unique_ptr<ListValue> buckets(new ListValue());
    GetCountAndBucketData(&count, &sum, buckets.get());
    std::unique_ptr<DictionaryValue> parameters(new DictionaryValue());
    GetParameters(parameters.get());

    JSONStringValueSerializer serializer(output);
    DictionaryValue root;
    root.SetString("name", histogram_name());
    root.SetInteger("count", count);
    root.SetDouble("sum", static_cast<double>(sum));
    root.SetInteger("flags", flags());
    root.Set("params", parameters.release());
    root.Set("buckets", buckets.release());
    root.SetInteger("pid", GetCurrentProcId());
    serializer.Serialize(root);
}

void HistogramBase::WriteAsciiBucketGraph(double current_size, double max_size,
                                          std::string* output) const {
    const int k_line_length = 72;
    // An all-empty set has no scale; it draws empty bars.
    int x_count = max_size > 0 ? static_cast<int>(k_line_length * (current_size / max_size) + 0.5) : 0;
    int x_remainder = k_line_length - x_count;
    while (0 < x_count--) {
        output->push_back('-');
    }
    output->push_back('O');
    while (0 < x_remainder--) {
        output->push_back(' ');
    }
}

const std::string HistogramBase::GetSimpleAsciiBucketRange(Sample sample) const {
    std::string result;
    if (kHexRangePrintingFlag & flags()) {
        StringAppendF(&result, "%#x", sample);
    } else {
        StringAppendF(&result, "%d", sample);
    }
    return result;
}

void HistogramBase::WriteAsciiBucketValue(Count current, double scaled_sum,
                                          std::string* output) const {
    StringAppendF(output, " (%d = %3.1f%%)", current, scaled_sum > 0 ? current / scaled_sum : 0.0);
}

}  // namespace base
