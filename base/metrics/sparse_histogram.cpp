#include "base/metrics/sparse_histogram.h"

#include "base/metrics/statistics_recorder.h"
#include "base/pickle.h"
#include "base/strings/string_printf.h"

namespace base {

HistogramBase* SparseHistogram::FactoryGet(const std::string& name, int32_t flags) {
    HistogramBase* histogram = StatisticsRecorder::FindHistogram(name);
    if (histogram == nullptr) {
        HistogramBase* tentative = new SparseHistogram(name);
        tentative->SetFlags(flags);
        histogram = StatisticsRecorder::RegisterOrDeleteDuplicate(tentative);
    }
    return histogram;
}

SparseHistogram::SparseHistogram(const std::string& name) : HistogramBase(name) {}

SparseHistogram::~SparseHistogram() {}

HistogramType SparseHistogram::GetHistogramType() const { return SPARSE_HISTOGRAM; }

bool SparseHistogram::HasConstructionArguments(Sample, Sample, size_t) const { return false; }

void SparseHistogram::Add(Sample value) {
    AutoLock auto_lock(lock_);
    samples_.Accumulate(value, 1);
}

void SparseHistogram::AddSamples(const HistogramSamples& samples) {
    AutoLock auto_lock(lock_);
    samples_.Add(samples);
}

bool SparseHistogram::AddSamplesFromPickle(PickleIterator* iter) {
    AutoLock auto_lock(lock_);
    return samples_.AddFromPickle(iter);
}

std::unique_ptr<HistogramSamples> SparseHistogram::SnapshotSamples() const {
    std::unique_ptr<SampleMap> snapshot(new SampleMap());
    AutoLock auto_lock(lock_);
    snapshot->Add(samples_);
    return snapshot;
}

void SparseHistogram::WriteHTMLGraph(std::string* output) const {
    output->append("<PRE>");
    WriteAsciiImpl(true, "<br>", output);
    output->append("</PRE>");
}

void SparseHistogram::WriteAscii(std::string* output) const { WriteAsciiImpl(true, "\n", output); }

bool SparseHistogram::SerializeInfoImpl(Pickle* pickle) const {
    return pickle->WriteString(histogram_name()) && pickle->WriteInt(flags());
}

HistogramBase* SparseHistogram::DeserializeInfoImpl(PickleIterator* iter) {
    std::string histogram_name;
    int flags;
    if (!iter->ReadString(&histogram_name) || !iter->ReadInt(&flags)) {
        return nullptr;
    }
    flags &= ~HistogramBase::kIPCSerializationSourceFlag;
    return SparseHistogram::FactoryGet(histogram_name, flags);
}

void SparseHistogram::GetParameters(DictionaryValue*) const {}

void SparseHistogram::GetCountAndBucketData(Count*, int64_t*, ListValue*) const {}

void SparseHistogram::WriteAsciiImpl(bool graph_it, const std::string& newline,
                                     std::string* output) const {
    std::unique_ptr<HistogramSamples> snapshot = SnapshotSamples();
    const Count total_count = snapshot->TotalCount();
    const double scaled_total_count = total_count / 100.0;
    WriteAsciiHeader(total_count, output);
    output->append(newline);

    Count largest_count = 0;
    Sample largest_sample = 0;
    for (std::unique_ptr<SampleCountIterator> it = snapshot->Iterator(); !it->Done(); it->Next()) {
        Sample min;
        Count count;
        it->Get(&min, nullptr, &count);
        largest_sample = std::max(largest_sample, min);
        largest_count = std::max(largest_count, count);
    }
    const size_t print_width = GetSimpleAsciiBucketRange(largest_sample).size() + 1;
    for (std::unique_ptr<SampleCountIterator> it = snapshot->Iterator(); !it->Done(); it->Next()) {
        Sample min;
        Count count;
        it->Get(&min, nullptr, &count);
        const std::string range = GetSimpleAsciiBucketRange(min);
        output->append(range);
        if (range.size() < print_width + 1) {
            output->append(print_width + 1 - range.size(), ' ');
        }
        if (graph_it) {
            WriteAsciiBucketGraph(count, largest_count, output);
        }
        WriteAsciiBucketValue(count, scaled_total_count, output);
        output->append(newline);
    }
}

void SparseHistogram::WriteAsciiHeader(Count total_count, std::string* output) const {
    StringAppendF(output, "Histogram: %s recorded %d samples", histogram_name().c_str(),
                  total_count);
    if (flags() & ~kHexRangePrintingFlag) {
        StringAppendF(output, " (flags = 0x%x)", flags() & ~kHexRangePrintingFlag);
    }
}

}  // namespace base
