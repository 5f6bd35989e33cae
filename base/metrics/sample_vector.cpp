#include "base/metrics/sample_vector.h"

#include "base/debug/fatal_check.h"
#include "base/metrics/bucket_ranges.h"

namespace base {

SampleVector::SampleVector(const BucketRanges* bucket_ranges)
    : counts_(bucket_ranges->bucket_count()), bucket_ranges_(bucket_ranges) {
    CHECK_GE(bucket_ranges_->bucket_count(), 1u);
}

SampleVector::~SampleVector() {}

void SampleVector::Accumulate(Sample value, Count count) {
    const size_t bucket_index = GetBucketIndex(value);
    counts_[bucket_index] += count;
    IncreaseSum(static_cast<int64_t>(count) * value);
    IncreaseRedundantCount(count);
}

HistogramBase::Count SampleVector::GetCount(Sample value) const {
    return counts_[GetBucketIndex(value)];
}

HistogramBase::Count SampleVector::TotalCount() const {
    uint32_t count = 0;
    for (Count c : counts_) {
        count += static_cast<uint32_t>(c);
    }
    return static_cast<Count>(count);
}

HistogramBase::Count SampleVector::GetCountAtIndex(size_t bucket_index) const {
    return counts_[bucket_index];
}

std::unique_ptr<SampleCountIterator> SampleVector::Iterator() const {
    return std::unique_ptr<SampleCountIterator>(new SampleVectorIterator(&counts_, bucket_ranges_));
}

bool SampleVector::AddSubtractImpl(SampleCountIterator* iter, Operator op) {
    size_t index = 0;
    while (index < counts_.size() && !iter->Done()) {
        Sample min, max;
        Count count;
        iter->Get(&min, &max, &count);
        if (min == bucket_ranges_->range(index) && max == bucket_ranges_->range(index + 1)) {
            counts_[index] += (op == ADD) ? count : -count;
            iter->Next();
        } else if (min > bucket_ranges_->range(index)) {
            ++index;
        } else {
            return false;
        }
    }
    return iter->Done();
}

size_t SampleVector::GetBucketIndex(Sample value) const {
    const size_t bucket_count = bucket_ranges_->bucket_count();
    FATAL_CHECK(bucket_count >= 1u);
    FATAL_CHECK(value >= bucket_ranges_->range(0));
    FATAL_CHECK(value < bucket_ranges_->range(bucket_count));
    size_t under = 0;
    size_t over = bucket_count;
    size_t mid;
    for (;;) {
        mid = under + (over - under) / 2;
        if (mid == under) {
            break;
        }
        if (bucket_ranges_->range(mid) <= value) {
            under = mid;
        } else {
            over = mid;
        }
    }
    FATAL_CHECK(bucket_ranges_->range(mid + 1) > value);
    return mid;
}

SampleVectorIterator::SampleVectorIterator(const std::vector<HistogramBase::Count>* counts,
                                           const BucketRanges* bucket_ranges)
    : counts_(counts), bucket_ranges_(bucket_ranges), index_(0) {
    FATAL_CHECK(bucket_ranges_->bucket_count() >= counts_->size());
    SkipEmptyBuckets();
}

SampleVectorIterator::~SampleVectorIterator() {}

bool SampleVectorIterator::Done() const { return index_ >= counts_->size(); }

void SampleVectorIterator::Next() {
    ++index_;
    SkipEmptyBuckets();
}

void SampleVectorIterator::Get(HistogramBase::Sample* min, HistogramBase::Sample* max,
                               HistogramBase::Count* count) const {
    if (min != nullptr) *min = bucket_ranges_->range(index_);
    if (max != nullptr) *max = bucket_ranges_->range(index_ + 1);
    if (count != nullptr) *count = (*counts_)[index_];
}

bool SampleVectorIterator::GetBucketIndex(size_t* index) const {
    if (index != nullptr) *index = index_;
    return true;
}

void SampleVectorIterator::SkipEmptyBuckets() {
    while (index_ < counts_->size() && (*counts_)[index_] == 0) {
        ++index_;
    }
}

}  // namespace base
