#include "base/metrics/histogram_samples.h"

#include "base/pickle.h"

namespace base {
namespace {

// Reads (min, max, count) triples from a pickle: one on construction and on every Next; done as
// soon as a triple cannot be read whole.
class SampleCountPickleIterator : public SampleCountIterator {
public:
    explicit SampleCountPickleIterator(PickleIterator* iter) : iter_(iter), is_done_(false) {
        Next();
    }
    bool Done() const override { return is_done_; }
    void Next() override {
        if (!iter_->ReadInt(&min_) || !iter_->ReadInt(&max_) || !iter_->ReadInt(&count_)) {
            is_done_ = true;
        }
    }
    void Get(HistogramBase::Sample* min, HistogramBase::Sample* max,
             HistogramBase::Count* count) const override {
        if (min != nullptr) *min = min_;
        if (max != nullptr) *max = max_;
        if (count != nullptr) *count = count_;
    }

private:
    PickleIterator* const iter_;
    HistogramBase::Sample min_ = 0;
    HistogramBase::Sample max_ = 0;
    HistogramBase::Count count_ = 0;
    bool is_done_;
};

}  // namespace

HistogramSamples::HistogramSamples() : sum_(0), redundant_count_(0) {}

HistogramSamples::~HistogramSamples() {}

void HistogramSamples::Add(const HistogramSamples& other) {
    IncreaseSum(other.sum());
    IncreaseRedundantCount(other.redundant_count());
    std::unique_ptr<SampleCountIterator> it = other.Iterator();
    AddSubtractImpl(it.get(), ADD);
}

bool HistogramSamples::AddFromPickle(PickleIterator* iter) {
    int64_t sum;
    Count redundant_count;
    if (!iter->ReadInt64(&sum) || !iter->ReadInt(&redundant_count)) {
        return false;
    }
    IncreaseSum(sum);
    IncreaseRedundantCount(redundant_count);
    SampleCountPickleIterator pickle_iter(iter);
    return AddSubtractImpl(&pickle_iter, ADD);
}

void HistogramSamples::Subtract(const HistogramSamples& other) {
    IncreaseSum(-other.sum());
    IncreaseRedundantCount(-other.redundant_count());
    std::unique_ptr<SampleCountIterator> it = other.Iterator();
    AddSubtractImpl(it.get(), SUBTRACT);
}

bool HistogramSamples::Serialize(Pickle* pickle) const {
    if (!pickle->WriteInt64(sum_) || !pickle->WriteInt(redundant_count_)) {
        return false;
    }
    std::unique_ptr<SampleCountIterator> it = Iterator();
    for (; !it->Done(); it->Next()) {
        HistogramBase::Sample min, max;
        HistogramBase::Count count;
        it->Get(&min, &max, &count);
        if (!pickle->WriteInt(min) || !pickle->WriteInt(max) || !pickle->WriteInt(count)) {
            return false;
        }
    }
    return true;
}

SampleCountIterator::~SampleCountIterator() {}

bool SampleCountIterator::GetBucketIndex(size_t*) const { return false; }

}  // namespace base
