// zvar::LatencyRecorder: the one object an operation feeds with its latencies; exposes under one
// name prefix the average latency over a window, the maximum, the rate of calls, the count, three
// configurable percentiles (zvar_latency_p1..p3), the 99.9th and 99.99th percentiles, a CDF and
// the vector of four percentiles.
//
//   zvar::LatencyRecorder g_open("tovrafs_open");     // tovrafs_open_latency, ..._qps, ...
//   g_open << elapsed_us;                             // lock-free, from any thread
//
// Recording touches only per-thread slots; every derived value is computed when read. Reads give
// 0 until about one second after construction.

#pragma once

#include <stdint.h>
#include <time.h>

#include <ostream>
#include <string>

#include <gflags/gflags_declare.h>

#include "zvar/detail/percentile.h"
#include "zvar/passive_status.h"
#include "zvar/recorder.h"
#include "zvar/reducer.h"
#include "zvar/vector.h"
#include "zvar/window.h"

namespace zvar {

DECLARE_int32(zvar_latency_p1);  // first exposed percentile, 1..99 (default 80)
DECLARE_int32(zvar_latency_p2);  // default 90
DECLARE_int32(zvar_latency_p3);  // default 99

// The current value of zvar_latency_p1..p3 (index 1..3). The flags can be reloaded while the
// sampler thread reads them, so readers take this copy, which every accepted setting updates;
// set the flags through gflags (SetCommandLineOption), never by assigning the variable.
int32_t latency_percentile_setting(int index);

namespace detail {

typedef Window<IntRecorder, SERIES_IN_SECOND> RecorderWindow;
typedef Window<Maxer<int64_t>, SERIES_IN_SECOND> MaxWindow;
typedef Window<Percentile, SERIES_IN_SECOND> PercentileWindow;

// The value at ratio (0..1) of the window's per-second samples combined.
int64_t window_percentile(const PercentileWindow* w, double ratio);
// The values at p1, p2 and p3 percent and at 99.9 percent, from one combination of the window.
Vector<int64_t, 4> window_percentiles(const PercentileWindow* w, int p1, int p2, int p3);

// The distribution of a recorder's window for plotting: describe() writes "click to view",
// describe_series() the points.
class CDF : public Variable {
public:
    explicit CDF(PercentileWindow* w);
    ~CDF() override;
    void describe(std::ostream& os, bool quote_string) const override;
    int describe_series(std::ostream& os, const SeriesOptions& options) const override;

private:
    PercentileWindow* _w;
};

// Every part of a latency recorder, built in this order and destroyed in reverse.
class LatencyRecorderBase {
public:
    // window_size of 0 or less means zvar_dump_interval.
    explicit LatencyRecorderBase(time_t window_size);
    time_t window_size() const { return _latency_window.window_size(); }

protected:
    IntRecorder _latency;
    Maxer<int64_t> _max_latency;
    Percentile _latency_percentile;

    RecorderWindow _latency_window;
    MaxWindow _max_latency_window;
    PassiveStatus<int64_t> _count;
    PassiveStatus<int64_t> _qps;
    PercentileWindow _latency_percentile_window;
    PassiveStatus<int64_t> _latency_p1;
    PassiveStatus<int64_t> _latency_p2;
    PassiveStatus<int64_t> _latency_p3;
    PassiveStatus<int64_t> _latency_999;
    PassiveStatus<int64_t> _latency_9999;
    CDF _latency_cdf;
    PassiveStatus<Vector<int64_t, 4>> _latency_percentiles;
};

}  // namespace detail

// Parts of a recorder, as the mask of a multi-dimension dump names them (a set bit leaves the
// part out).
enum LatencyRecorderPart {
    LATENCY_RECORDER_LATENCY = 2,
    LATENCY_RECORDER_MAX_LATENCY = 4,
    LATENCY_RECORDER_COUNT = 8,
    LATENCY_RECORDER_QPS = 16,
    LATENCY_RECORDER_P1 = 32,
    LATENCY_RECORDER_P2 = 64,
    LATENCY_RECORDER_P3 = 128,
    LATENCY_RECORDER_999 = 256,
    LATENCY_RECORDER_9999 = 512,
};

// Any thread may record and read at once.
class LatencyRecorder : public detail::LatencyRecorderBase {
    typedef detail::LatencyRecorderBase Base;

public:
    LatencyRecorder() : Base(-1) {}
    explicit LatencyRecorder(time_t window_size) : Base(window_size) {}
    explicit LatencyRecorder(const base::StringPiece& prefix) : Base(-1) {
        expose(prefix);
    }
    LatencyRecorder(const base::StringPiece& prefix, time_t window_size) : Base(window_size) {
        expose(prefix);
    }
    LatencyRecorder(const base::StringPiece& prefix1, const base::StringPiece& prefix2)
        : Base(-1) {
        expose(prefix1, prefix2);
    }
    LatencyRecorder(const base::StringPiece& prefix1, const base::StringPiece& prefix2,
                    time_t window_size)
        : Base(window_size) {
        expose(prefix1, prefix2);
    }
    ~LatencyRecorder() { hide(); }

    // Records one latency (microseconds by convention).
    LatencyRecorder& operator<<(int64_t latency);

    // Exposes the eleven parts under prefix (a trailing "latency"/"Latency" is cut off first);
    // 0, or -1 when the prefix is empty or only "latency", or a part's name is taken (the parts
    // before it stay exposed).
    int expose(const base::StringPiece& prefix) { return expose(base::StringPiece(), prefix); }
    int expose(const base::StringPiece& prefix1, const base::StringPiece& prefix2);

    // Hides every part; recording goes on.
    void hide();

    // Average over the window (or over window_size seconds); 0 when nothing was recorded.
    int64_t latency(time_t window_size) const;
    int64_t latency() const;
    // Maximum over the window.
    int64_t max_latency() const;
    // Values recorded since creation.
    int64_t count() const;
    // Calls per second over the window; a rate below 1 reads 1 with that probability.
    int64_t qps() const;
    // Calls per second over window_size seconds, rounded half away from zero.
    int64_t qps(time_t window_size) const;
    // The latency at ratio (0..1) of the window's values.
    int64_t latency_percentile(double ratio) const;
    // The percentiles zvar_latency_p1..p3 and 99.9, from one combination of the window.
    Vector<int64_t, 4> latency_percentiles() const;

    const std::string& latency_name() const { return _latency_window.name(); }
    const std::string& max_latency_name() const { return _max_latency_window.name(); }
    const std::string& count_name() const { return _count.name(); }
    const std::string& qps_name() const { return _qps.name(); }
    const std::string& latency_percentiles_name() const { return _latency_percentiles.name(); }
    const std::string& latency_cdf_name() const { return _latency_cdf.name(); }
};

// "{latency=L max<window>=M qps=Q count=C}".
std::ostream& operator<<(std::ostream& os, const LatencyRecorder& recorder);

}  // namespace zvar
