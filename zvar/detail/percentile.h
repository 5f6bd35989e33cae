// zvar::detail::Percentile: records non-negative integers (latencies in microseconds) from any
// number of threads and answers which value lies at a given ratio of everything recorded, with
// bounded memory.
//
// Values are grouped by magnitude into 32 intervals; each interval keeps a bounded, uniformly
// random subset of its values together with the number of values it stands for. Each thread
// fills small intervals of its own; full ones move into a process-wide set; once a second the
// sampler thread takes and empties everything into one per-second set, and readers merge the sets
// of the last seconds.

#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "base/fast_rand.h"
#include "base/logging.h"
#include "zvar/detail/combiner.h"
#include "zvar/detail/operators.h"
#include "zvar/detail/sampler.h"

namespace zvar {
namespace detail {

static const size_t NUM_INTERVALS = 32;

// a / b, plus one with probability (a % b) / b: an unbiased integer estimate of a / b.
inline size_t round_of_expectation(size_t a, size_t b) {
    if (b == 0) {
        return 0;
    }
    return a / b + (base::fast_rand_less_than(b) < a % b);
}

// The interval of x >= 0: 0 for x <= 2, else ceil(log2 x) - 1, so interval i (1..31) holds
// 2^i + 1 to 2^(i+1). Values above 4294967295 are clamped to it (interval 31).
inline size_t get_interval_index(int64_t& x) {
    if (x <= 2) {
        return 0;
    }
    if (x > std::numeric_limits<uint32_t>::max()) {
        x = std::numeric_limits<uint32_t>::max();
        return 31;
    }
    return 31 - __builtin_clz(static_cast<uint32_t>(x - 1));
}

// Up to SAMPLE_SIZE retained values of one interval and the number of values they stand for.
template <size_t SAMPLE_SIZE_IN>
class PercentileInterval {
public:
    static const size_t SAMPLE_SIZE = SAMPLE_SIZE_IN;

    PercentileInterval() : _num_added(0), _sorted(false), _num_samples(0) {}

    // The sample at index of the ascending order (sorts in place on first need).
    uint32_t get_sample_at(size_t index) {
        const size_t saved_num = _num_samples;
        if (!_sorted) {
            std::sort(_samples, _samples + _num_samples);
            _sorted = true;
        }
        CHECK_EQ(saved_num, _num_samples)
            << "You must call get_number() on a unchanging PercentileInterval";
        return _samples[index];
    }

    // Merges rhs so that every retained value stays equally representative: when the two stand
    // for more than SAMPLE_SIZE values, each side keeps a share of the slots proportional to the
    // number of values it stands for, chosen at random.
    template <size_t size2>
    void merge(const PercentileInterval<size2>& rhs) {
        static_assert(SAMPLE_SIZE_IN >= size2, "must merge small interval into larger one");
        if (rhs._num_added == 0) {
            return;
        }
        const size_t total = static_cast<size_t>(_num_added) + rhs._num_added;
        if (total <= SAMPLE_SIZE) {
            CHECK_EQ(_num_samples, _num_added)
                << "_num_added=" << _num_added << " rhs._num_added" << rhs._num_added
                << " _num_samples=" << _num_samples << " rhs._num_samples=" << rhs._num_samples
                << " SAMPLE_SIZE=" << SAMPLE_SIZE << " size2=" << size2;
            const size_t room = SAMPLE_SIZE - _num_samples;
            const size_t copied = std::min<size_t>(room, rhs._num_samples);
            memcpy(_samples + _num_samples, rhs._samples, sizeof(uint32_t) * copied);
            _num_samples += copied;
        } else {
            size_t num_remain = round_of_expectation(_num_added * SAMPLE_SIZE, total);
            CHECK_LE(num_remain, _num_samples);
            num_remain = std::min<size_t>(num_remain, _num_samples);
            // Drop random samples of this side until num_remain are left.
            for (size_t i = _num_samples; i > num_remain; --i) {
                _samples[base::fast_rand_less_than(i)] = _samples[i - 1];
            }
            size_t num_remain_from_rhs = SAMPLE_SIZE - num_remain;
            CHECK_LE(num_remain_from_rhs, rhs._num_samples);
            num_remain_from_rhs = std::min<size_t>(num_remain_from_rhs, rhs._num_samples);
            uint32_t tmp[size2];
            memcpy(tmp, rhs._samples, sizeof(uint32_t) * rhs._num_samples);
            for (size_t i = 0; i < num_remain_from_rhs; ++i) {
                const size_t index = base::fast_rand_less_than(rhs._num_samples - i);
                _samples[num_remain++] = tmp[index];
                tmp[index] = tmp[rhs._num_samples - i - 1];
            }
            _num_samples = num_remain;
            CHECK_EQ(_num_samples, SAMPLE_SIZE);
        }
        _num_added = total;
        _sorted = false;
    }

    // Adds n randomly chosen samples of mutable_rhs (which it permutes) and counts all the values
    // rhs stands for; once full, further picks overwrite random retained samples.
    template <size_t size2>
    void merge_with_expectation(PercentileInterval<size2>& mutable_rhs, size_t n) {
        CHECK(n <= mutable_rhs._num_samples);
        n = std::min<size_t>(n, mutable_rhs._num_samples);
        _num_added += mutable_rhs._num_added;
        if (n == 0) {
            return;
        }
        _sorted = false;
        if (n == mutable_rhs._num_samples && _num_samples + n <= SAMPLE_SIZE) {
            memcpy(_samples + _num_samples, mutable_rhs._samples, sizeof(uint32_t) * n);
            _num_samples += n;
            return;
        }
        for (size_t i = 0; i < n; ++i) {
            const size_t index = base::fast_rand_less_than(mutable_rhs._num_samples - i);
            const uint32_t element = mutable_rhs._samples[index];
            if (_num_samples < SAMPLE_SIZE) {
                _samples[_num_samples++] = element;
            } else {
                _samples[base::fast_rand_less_than(_num_samples)] = element;
            }
            std::swap(mutable_rhs._samples[index],
                      mutable_rhs._samples[mutable_rhs._num_samples - i - 1]);
        }
    }

    // Appends x; false (after an ERROR line) when the interval is full.
    bool add32(uint32_t x) {
        if (__builtin_expect(_num_samples >= SAMPLE_SIZE, 0)) {
            LOG(ERROR) << "This interval was full";
            return false;
        }
        ++_num_added;
        _samples[_num_samples++] = x;
        _sorted = false;
        return true;
    }
    // Ignores a negative x.
    bool add64(int64_t x) {
        if (x >= 0) {
            return add32(static_cast<uint32_t>(x));
        }
        return false;
    }

    void clear() {
        _num_added = 0;
        _sorted = false;
        _num_samples = 0;
    }

    bool full() const { return _num_samples == SAMPLE_SIZE; }
    bool empty() const { return !_num_samples; }
    uint32_t added_count() const { return _num_added; }
    size_t sample_count() const { return _num_samples; }

    bool operator==(const PercentileInterval& rhs) const {
        return _num_added == rhs._num_added && _num_samples == rhs._num_samples &&
               memcmp(_samples, rhs._samples, _num_samples * sizeof(uint32_t)) == 0;
    }

    // " interval[...]" body: "(num_added=N)[ s1 s2 ... ]".
    void describe(std::ostream& os) const {
        os << "(num_added=" << added_count() << ")[";
        for (size_t j = 0; j < _num_samples; ++j) {
            os << ' ' << _samples[j];
        }
        os << " ]";
    }

private:
    template <size_t size2>
    friend class PercentileInterval;

    uint32_t _num_added;
    bool _sorted;
    uint16_t _num_samples;
    uint32_t _samples[SAMPLE_SIZE];
};

// 32 intervals (each created on first need) and the number of values they stand for.
template <size_t SAMPLE_SIZE_IN>
class PercentileSamples {
public:
    static const size_t SAMPLE_SIZE = SAMPLE_SIZE_IN;

    PercentileSamples() : _num_added(0) { memset(_intervals, 0, sizeof(_intervals)); }
    ~PercentileSamples() {
        for (size_t i = 0; i < NUM_INTERVALS; ++i) {
            delete _intervals[i];
        }
    }
    // Copies the non-empty intervals only.
    PercentileSamples(const PercentileSamples& rhs) : _num_added(rhs._num_added) {
        for (size_t i = 0; i < NUM_INTERVALS; ++i) {
            if (rhs._intervals[i] != nullptr && !rhs._intervals[i]->empty()) {
                _intervals[i] = new PercentileInterval<SAMPLE_SIZE>(*rhs._intervals[i]);
            } else {
                _intervals[i] = nullptr;
            }
        }
    }
    PercentileSamples(PercentileSamples&& rhs) noexcept : _num_added(rhs._num_added) {
        memcpy(_intervals, rhs._intervals, sizeof(_intervals));
        memset(rhs._intervals, 0, sizeof(rhs._intervals));
        rhs._num_added = 0;
    }
    // Keeps this set's interval objects (cleared where rhs has none), so references into them
    // stay valid.
    PercentileSamples& operator=(const PercentileSamples& rhs) {
        if (this == &rhs) {
            return *this;
        }
        _num_added = rhs._num_added;
        for (size_t i = 0; i < NUM_INTERVALS; ++i) {
            if (rhs._intervals[i] != nullptr && !rhs._intervals[i]->empty()) {
                get_interval_at(i) = *rhs._intervals[i];
            } else if (_intervals[i] != nullptr) {
                _intervals[i]->clear();
            }
        }
        return *this;
    }
    PercentileSamples& operator=(PercentileSamples&& rhs) noexcept {
        if (this != &rhs) {
            std::swap(_num_added, rhs._num_added);
            for (size_t i = 0; i < NUM_INTERVALS; ++i) {
                std::swap(_intervals[i], rhs._intervals[i]);
            }
        }
        return *this;
    }

    // The value at ratio (0..1) of everything this set stands for; 0 for an empty set. Sorts
    // intervals in place: use it on private sets only.
    uint32_t get_number(double ratio) {
        size_t n = static_cast<size_t>(ceil(ratio * _num_added));
        if (n > _num_added) {
            n = _num_added;
        } else if (n == 0) {
            return 0;
        }
        for (size_t i = 0; i < NUM_INTERVALS; ++i) {
            if (_intervals[i] == nullptr) {
                continue;
            }
            PercentileInterval<SAMPLE_SIZE>& interval = *_intervals[i];
            if (n <= interval.added_count()) {
                const size_t sample_count = interval.sample_count();
                if (sample_count == 0) {
                    return 0;
                }
                const size_t sample_n = n * sample_count / interval.added_count();
                size_t sample_index = sample_n ? sample_n - 1 : 0;
                if (sample_index >= sample_count) {
                    sample_index = sample_count - 1;
                }
                return interval.get_sample_at(sample_index);
            }
            n -= interval.added_count();
        }
        CHECK(false) << "Can't reach here";
        return std::numeric_limits<uint32_t>::max();
    }

    // Merges rhs interval by interval.
    template <size_t size2>
    void merge(const PercentileSamples<size2>& rhs) {
        _num_added += rhs._num_added;
        for (size_t i = 0; i < NUM_INTERVALS; ++i) {
            if (rhs._intervals[i] != nullptr && !rhs._intervals[i]->empty()) {
                get_interval_at(i).merge(*rhs._intervals[i]);
            }
        }
    }

    // Becomes the combination of the sets in [begin, end), each interval index keeping at most
    // SAMPLE_SIZE samples drawn in proportion to what each input stands for. Permutes the
    // inputs' samples: pass private copies.
    template <typename Iterator>
    void combine_of(const Iterator& begin, const Iterator& end) {
        if (_num_added) {
            for (size_t i = 0; i < NUM_INTERVALS; ++i) {
                if (_intervals[i] != nullptr) {
                    _intervals[i]->clear();
                }
            }
            _num_added = 0;
        }
        for (Iterator iter = begin; iter != end; ++iter) {
            _num_added += iter->_num_added;
        }
        for (size_t i = 0; i < NUM_INTERVALS; ++i) {
            size_t total = 0;
            for (Iterator iter = begin; iter != end; ++iter) {
                if (iter->_intervals[i] != nullptr) {
                    total += iter->_intervals[i]->added_count();
                }
            }
            if (total == 0) {
                continue;
            }
            for (Iterator iter = begin; iter != end; ++iter) {
                if (iter->_intervals[i] == nullptr || iter->_intervals[i]->empty()) {
                    continue;
                }
                auto& input = *iter->_intervals[i];
                if (total <= SAMPLE_SIZE) {
                    get_interval_at(i).merge_with_expectation(input, input.sample_count());
                    continue;
                }
                size_t n = round_of_expectation(input.added_count() * SAMPLE_SIZE, total);
                n = std::min(n, input.sample_count());
                get_interval_at(i).merge_with_expectation(input, n);
            }
        }
    }

    // The set's address, "{num_added=N", " interval[i]=(num_added=M)[ s ... ]" for every interval
    // that keeps samples, "}".
    void describe(std::ostream& os) const {
        os << (const void*)this << "{num_added=" << _num_added;
        for (size_t i = 0; i < NUM_INTERVALS; ++i) {
            if (_intervals[i] != nullptr && !_intervals[i]->empty()) {
                os << " interval[" << i << "]=";
                _intervals[i]->describe(os);
            }
        }
        os << '}';
    }

    bool operator==(const PercentileSamples& rhs) const {
        for (size_t i = 0; i < NUM_INTERVALS; ++i) {
            const bool lhs_empty = _intervals[i] == nullptr || _intervals[i]->empty();
            const bool rhs_empty = rhs._intervals[i] == nullptr || rhs._intervals[i]->empty();
            if (lhs_empty != rhs_empty) {
                return false;
            }
            if (!lhs_empty && !(*_intervals[i] == *rhs._intervals[i])) {
                return false;
            }
        }
        return true;
    }

    PercentileInterval<SAMPLE_SIZE>& get_interval_at(size_t index) {
        if (_intervals[index] == nullptr) {
            _intervals[index] = new PercentileInterval<SAMPLE_SIZE>;
        }
        return *_intervals[index];
    }

    size_t num_added() const { return _num_added; }

private:
    template <size_t size1>
    friend class PercentileSamples;
    friend class Percentile;
    friend struct AddLatency;

    size_t _num_added;
    PercentileInterval<SAMPLE_SIZE>* _intervals[NUM_INTERVALS];
};

template <size_t SAMPLE_SIZE>
std::ostream& operator<<(std::ostream& os, const PercentileSamples<SAMPLE_SIZE>& samples) {
    samples.describe(os);
    return os;
}

typedef PercentileSamples<254> GlobalPercentileSamples;
typedef PercentileSamples<30> ThreadLocalPercentileSamples;
typedef PercentileSamples<1022> CombinedPercentileSamples;

// The per-thread values and the process-wide set of one percentile metric.
class Percentile {
public:
    struct AddPercentileSamples {
        template <size_t size1, size_t size2>
        void operator()(PercentileSamples<size1>& b1, const PercentileSamples<size2>& b2) const {
            b1.merge(b2);
        }
    };

    typedef GlobalPercentileSamples value_type;
    typedef ReducerSampler<Percentile, value_type, AddPercentileSamples, VoidOp> sampler_type;
    typedef AgentCombiner<GlobalPercentileSamples, ThreadLocalPercentileSamples,
                          AddPercentileSamples>
        combiner_type;
    typedef combiner_type::Agent agent_type;

    Percentile();
    ~Percentile();

    AddPercentileSamples op() const { return AddPercentileSamples(); }
    VoidOp inv_op() const { return VoidOp(); }

    // Everything recorded and not yet taken by reset(); changes nothing.
    value_type get_value() const;
    // The same, emptying the process-wide set and every thread's set (the sampler takes this
    // once a second).
    value_type reset();

    // Records one value; a negative value is dropped with a warning.
    Percentile& operator<<(int64_t latency);

    // The per-second sampler for windows, created and scheduled by the first call.
    sampler_type* get_sampler();

    bool valid() const { return _combiner != nullptr && _combiner->valid(); }
    void set_debug_name(const base::StringPiece& name) {
        _debug_name.assign(name.data(), name.size());
    }

private:
    combiner_type* _combiner;
    sampler_type* _sampler;
    std::string _debug_name;

    Percentile(const Percentile&) = delete;
    Percentile& operator=(const Percentile&) = delete;
};

}  // namespace detail
}  // namespace zvar
