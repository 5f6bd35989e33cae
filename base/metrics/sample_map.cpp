#include "base/metrics/sample_map.h"

namespace base {

SampleMap::SampleMap() {}

SampleMap::~SampleMap() {}

void SampleMap::Accumulate(Sample value, Count count) {
    sample_counts_[value] += count;
    IncreaseSum(static_cast<int64_t>(count) * value);
    IncreaseRedundantCount(count);
}

HistogramBase::Count SampleMap::GetCount(Sample value) const {
    const std::map<Sample, Count>::const_iterator it = sample_counts_.find(value);
    return it == sample_counts_.end() ? 0 : it->second;
}

HistogramBase::Count SampleMap::TotalCount() const {
    uint32_t count = 0;
    for (const auto& entry : sample_counts_) {
        count += static_cast<uint32_t>(entry.second);
    }
    return static_cast<Count>(count);
}

std::unique_ptr<SampleCountIterator> SampleMap::Iterator() const {
    return std::unique_ptr<SampleCountIterator>(new SampleMapIterator(sample_counts_));
}

bool SampleMap::AddSubtractImpl(SampleCountIterator* iter, Operator op) {
    for (; !iter->Done(); iter->Next()) {
        Sample min, max;
        Count count;
        iter->Get(&min, &max, &count);
        if (static_cast<int64_t>(min) + 1 != max) {
            return false;
        }
        sample_counts_[min] += (op == ADD) ? count : -count;
    }
    return true;
}

SampleMapIterator::SampleMapIterator(const SampleToCountMap& sample_counts)
    : iter_(sample_counts.begin()), end_(sample_counts.end()) {}

SampleMapIterator::~SampleMapIterator() {}

bool SampleMapIterator::Done() const { return iter_ == end_; }

void SampleMapIterator::Next() { ++iter_; }

void SampleMapIterator::Get(HistogramBase::Sample* min, HistogramBase::Sample* max,
                            HistogramBase::Count* count) const {
    if (min != nullptr) *min = iter_->first;
    if (max != nullptr) *max = static_cast<HistogramBase::Sample>(static_cast<uint32_t>(iter_->first) + 1);
    if (count != nullptr) *count = iter_->second;
}

}  // namespace base
