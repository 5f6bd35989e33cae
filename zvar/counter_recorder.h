// zvar::CounterRecorder: the one object fed with a stream of counts (for instance how many entries
// each write batch carried); exposes under one name prefix the average and maximum over a window,
// how many counts were recorded and how many per second, three configurable percentiles
// (zvar_counter_p1..p3), the 99.9th and 99.99th percentiles, a distribution curve and the four
// main percentiles as one vector.
//
//   zvar::CounterRecorder g_flush_batch("raft_storage_flush_batch_counter");
//   g_flush_batch << entries_in_batch;     // lock-free, from any thread
//
// The names are the prefix with a trailing "counter" cut off, then "avg_counter", "max_counter",
// "total_times", "qps", "counter_<p>", "counter_999", "counter_9999", "counter_cdf" and
// "counter_percentiles". Recording touches only per-thread slots; every derived value is
// computed when read and is 0 until the sampler has taken two samples.

#pragma once

#include <stdint.h>
#include <time.h>

#include <ostream>
#include <string>

#include <gflags/gflags_declare.h>

#include "zvar/latency_recorder.h"

namespace zvar {

DECLARE_int32(zvar_counter_p1);  // first exposed percentile, 1..99 (default 80)
DECLARE_int32(zvar_counter_p2);  // default 90
DECLARE_int32(zvar_counter_p3);  // default 99

namespace detail {

// Every part of a counter recorder, built in this order and destroyed in reverse.
class CounterRecorderBase {
public:
    // window_size of 0 or less means zvar_dump_interval.
    explicit CounterRecorderBase(time_t window_size);
    time_t window_size() const { return _avg_counter_window.window_size(); }

protected:
    IntRecorder _avg_counter;
    // Compared as signed counts: a negative count never passes for a large one.
    Maxer<int64_t> _max_counter;
    Percentile _counter_percentile;

    RecorderWindow _avg_counter_window;
    MaxWindow _max_counter_window;
    PercentileWindow _counter_percentile_window;

    PassiveStatus<int64_t> _total_times;
    PassiveStatus<int64_t> _qps;
    PassiveStatus<int64_t> _counter_p1;
    PassiveStatus<int64_t> _counter_p2;
    PassiveStatus<int64_t> _counter_p3;
    PassiveStatus<int64_t> _counter_999;
    PassiveStatus<int64_t> _counter_9999;
    CDF _counter_cdf;
    PassiveStatus<Vector<int64_t, 4>> _counter_percentiles;
};

}  // namespace detail

// Any thread may record and read at once; exposure and hiding come from one thread at a time.
class CounterRecorder : public detail::CounterRecorderBase {
    typedef detail::CounterRecorderBase Base;

public:
    CounterRecorder() : Base(-1) {}
    explicit CounterRecorder(time_t window_size) : Base(window_size) {}
    explicit CounterRecorder(const base::StringPiece& prefix) : Base(-1) { expose(prefix); }
    CounterRecorder(const base::StringPiece& prefix, time_t window_size) : Base(window_size) {
        expose(prefix);
    }
    CounterRecorder(const base::StringPiece& prefix1, const base::StringPiece& prefix2)
        : Base(-1) {
        expose(prefix1, prefix2);
    }
    CounterRecorder(const base::StringPiece& prefix1, const base::StringPiece& prefix2,
                    time_t window_size)
        : Base(window_size) {
        expose(prefix1, prefix2);
    }
    ~CounterRecorder() { hide(); }

    // Records one count.
    CounterRecorder& operator<<(int64_t count);

    // Exposes the parts under prefix1 + "_" + prefix2 (a trailing "counter"/"Counter" of prefix2
    // cut off). 0, or -1 when prefix2 is empty or only "counter", or a name is taken (the parts
    // exposed before stay exposed).
    int expose(const base::StringPiece& prefix) { return expose(base::StringPiece(), prefix); }
    int expose(const base::StringPiece& prefix1, const base::StringPiece& prefix2);
    // Hides every part; recording goes on.
    void hide();

    // Average count over the window (or over window_size seconds): the integer quotient.
    int64_t avg_counter(time_t window_size) const;
    int64_t avg_counter() const { return avg_counter(window_size()); }
    int64_t max_counter() const;
    int64_t total_times() const;
    // Counts recorded per second in the last sampled second, rounded.
    int64_t qps() const;
    // Counts per second over window_size seconds, rounded; 0 (after a FATAL line) for a size of 0
    // or less.
    int64_t qps(time_t window_size) const;
    // The count at ratio (0..1) of the window's counts.
    int64_t counter_percentile(double ratio) const;
    // The percentiles zvar_counter_p1..p3 and 99.9, from one combination of the window.
    Vector<int64_t, 4> counter_percentiles() const;

    const std::string& avg_counter_name() const { return _avg_counter_window.name(); }
    const std::string& max_counter_name() const { return _max_counter_window.name(); }
    const std::string& total_times_name() const { return _total_times.name(); }
    const std::string& qps_name() const { return _qps.name(); }
    const std::string& counter_cdf_name() const { return _counter_cdf.name(); }
    const std::string& counter_percentiles_name() const { return _counter_percentiles.name(); }
};

// "{avg=A max<window>=M qps=Q count=C}".
std::ostream& operator<<(std::ostream& os, const CounterRecorder& recorder);

}  // namespace zvar
