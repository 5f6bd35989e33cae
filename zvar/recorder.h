// zvar::IntRecorder: keeps the number and the sum of recorded integers and reads as their
// average.
//
//   zvar::IntRecorder g_batch_size("raft", "batch_size");
//   g_batch_size << entries;              // lock-free
//   zvar::Stat s = g_batch_size.get_value();   // s.num values summing to s.sum
//
// Each thread keeps count and sum packed into one word, so both change in one atomic step; the
// word moves to the global result just before either field would overflow, so the combined
// value is exact. Values outside the signed 32-bit range are clamped (with a warning).

#pragma once

#include <stdint.h>

#include <ostream>
#include <string>

#include "zvar/detail/combiner.h"
#include "zvar/detail/sampler.h"
#include "zvar/variable.h"

namespace zvar {

// Count and sum of an integer recorder.
struct Stat {
    Stat() : sum(0), num(0) {}
    Stat(int64_t sum2, int64_t num2) : sum(sum2), num(num2) {}

    int64_t get_average_int() const { return num == 0 ? 0 : sum / num; }
    double get_average_double() const {
        return num == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(num);
    }
    Stat operator-(const Stat& rhs) const { return Stat(sum - rhs.sum, num - rhs.num); }
    void operator-=(const Stat& rhs) {
        sum -= rhs.sum;
        num -= rhs.num;
    }
    Stat operator+(const Stat& rhs) const { return Stat(sum + rhs.sum, num + rhs.num); }
    void operator+=(const Stat& rhs) {
        sum += rhs.sum;
        num += rhs.num;
    }

    int64_t sum;
    int64_t num;
};

// The integer average when it is not 0, else the floating-point average: nothing recorded prints
// 0, a sum of 3 over 4 values 0.75, a sum of 8 over 4 values 2.
std::ostream& operator<<(std::ostream& os, const Stat& stat);

class IntRecorder : public Variable {
public:
    // Bits 63..44 of a thread's word count values, bits 43..0 hold their signed sum.
    static const int SUM_BIT_WIDTH = 44;
    static const uint64_t MAX_SUM_PER_THREAD = (1ul << SUM_BIT_WIDTH) - 1;
    static const uint64_t MAX_NUM_PER_THREAD = (1ul << (64ul - SUM_BIT_WIDTH)) - 1;

    struct AddStat {
        void operator()(Stat& s1, const Stat& s2) const { s1 += s2; }
    };
    struct MinusStat {
        void operator()(Stat& s1, const Stat& s2) const { s1 -= s2; }
    };
    // Folds one thread's packed word into a Stat.
    struct AddToStat {
        void operator()(Stat& lhs, uint64_t rhs) const {
            lhs.sum += extend_sign_bit(get_sum(rhs));
            lhs.num += get_num(rhs);
        }
    };

    typedef Stat value_type;
    typedef detail::ReducerSampler<IntRecorder, Stat, AddStat, MinusStat> sampler_type;
    typedef detail::AgentCombiner<Stat, uint64_t, AddToStat> combiner_type;
    typedef combiner_type::Agent agent_type;

    IntRecorder() : _sampler(nullptr) {}
    IntRecorder(const base::StringPiece& prefix, const base::StringPiece& name)
        : _sampler(nullptr) {
        expose_as(prefix, name);
    }
    ~IntRecorder() override;

    // Records one value; values outside the signed 32-bit range are clamped to it.
    IntRecorder& operator<<(int64_t value);

    // Count and sum of every value recorded.
    Stat get_value() const { return _combiner.combine_agents(); }
    Stat reset() { return _combiner.reset_all_agents(); }

    AddStat op() const { return AddStat(); }
    MinusStat inv_op() const { return MinusStat(); }

    void describe(std::ostream& os, bool quote_string) const override;

    // The per-second sampler for windows, created and scheduled by the first call.
    sampler_type* get_sampler();

    // Names the recorder in warnings while it is not exposed.
    void set_debug_name(const base::StringPiece& name) { _debug_name.assign(name.data(), name.size()); }

    static int64_t extend_sign_bit(uint64_t sum) {
        return static_cast<int64_t>(sum << (64 - SUM_BIT_WIDTH)) >> (64 - SUM_BIT_WIDTH);
    }
    static uint64_t get_sum(uint64_t word) { return word & MAX_SUM_PER_THREAD; }
    static uint64_t get_num(uint64_t word) { return word >> SUM_BIT_WIDTH; }

protected:
    std::string get_prometheus_type() const override { return "gauge"; }

private:
    combiner_type _combiner;
    sampler_type* _sampler;
    std::string _debug_name;
};

}  // namespace zvar
