#include "zvar/latency_recorder.h"

#include <math.h>

#include <atomic>
#include <memory>
#include <vector>

#include <gflags/gflags.h>

#include "base/fast_rand.h"
#include "base/strings/string_appendf.h"

namespace zvar {

namespace {

std::atomic<int32_t> s_percentile_settings[3] = {{80}, {90}, {99}};

template <int kIndex>
bool accept_percentile(const char*, int32_t v) {
    if (v <= 0 || v >= 100) {
        return false;
    }
    s_percentile_settings[kIndex].store(v, std::memory_order_relaxed);
    return true;
}

}  // namespace

DEFINE_int32(zvar_latency_p1, 80, "First latency percentile");
DEFINE_int32(zvar_latency_p2, 90, "Second latency percentile");
DEFINE_int32(zvar_latency_p3, 99, "Third latency percentile");

namespace {

const bool s_p1_validator_registered =
    GFLAGS_NAMESPACE::RegisterFlagValidator(&FLAGS_zvar_latency_p1, accept_percentile<0>);
const bool s_p2_validator_registered =
    GFLAGS_NAMESPACE::RegisterFlagValidator(&FLAGS_zvar_latency_p2, accept_percentile<1>);
const bool s_p3_validator_registered =
    GFLAGS_NAMESPACE::RegisterFlagValidator(&FLAGS_zvar_latency_p3, accept_percentile<2>);

}  // namespace

int32_t latency_percentile_setting(int index) {
    CHECK(index >= 1 && index <= 3) << "no latency percentile setting " << index;
    return s_percentile_settings[index - 1].load(std::memory_order_relaxed);
}

namespace detail {

namespace {

// The window's per-second samples combined into one set; the copies are private, as combining
// permutes them.
void combine(const PercentileWindow* w, CombinedPercentileSamples* result) {
    std::vector<GlobalPercentileSamples> buckets;
    w->get_samples(&buckets);
    result->combine_of(buckets.begin(), buckets.end());
}

}  // namespace

int64_t window_percentile(const PercentileWindow* w, double ratio) {
    std::unique_ptr<CombinedPercentileSamples> combined(new CombinedPercentileSamples);
    combine(w, combined.get());
    return combined->get_number(ratio);
}

Vector<int64_t, 4> window_percentiles(const PercentileWindow* w, int p1, int p2, int p3) {
    std::unique_ptr<CombinedPercentileSamples> combined(new CombinedPercentileSamples);
    combine(w, combined.get());
    Vector<int64_t, 4> result;
    result[0] = combined->get_number(p1 / 100.0);
    result[1] = combined->get_number(p2 / 100.0);
    result[2] = combined->get_number(p3 / 100.0);
    result[3] = combined->get_number(0.999);
    return result;
}

namespace {

int64_t get_recorder_count(void* arg) {
    return static_cast<const IntRecorder*>(arg)->get_value().num;
}

// Calls per second over the latency window. A rate below one call per second reads 1 with that
// probability, so that rare calls still show in sums over many processes.
int64_t get_window_recorder_qps(void* arg) {
    Sample<Stat> s;
    if (!static_cast<const RecorderWindow*>(arg)->get_span(&s) || s.time_us <= 0) {
        return 0;
    }
    const double qps = static_cast<double>(s.data.num) * 1000000.0 / s.time_us;
    if (qps >= 1) {
        return static_cast<int64_t>(round(qps));
    }
    return qps > base::fast_rand_double() ? 1 : 0;
}

int64_t get_p1(void* arg) {
    return window_percentile(static_cast<PercentileWindow*>(arg), latency_percentile_setting(1) / 100.0);
}
int64_t get_p2(void* arg) {
    return window_percentile(static_cast<PercentileWindow*>(arg), latency_percentile_setting(2) / 100.0);
}
int64_t get_p3(void* arg) {
    return window_percentile(static_cast<PercentileWindow*>(arg), latency_percentile_setting(3) / 100.0);
}
int64_t get_p999(void* arg) {
    return window_percentile(static_cast<PercentileWindow*>(arg), 0.999);
}
int64_t get_p9999(void* arg) {
    return window_percentile(static_cast<PercentileWindow*>(arg), 0.9999);
}

Vector<int64_t, 4> get_latencies(void* arg) {
    return window_percentiles(static_cast<PercentileWindow*>(arg), latency_percentile_setting(1),
                              latency_percentile_setting(2), latency_percentile_setting(3));
}

}  // namespace

CDF::CDF(PercentileWindow* w) : _w(w) {}

CDF::~CDF() { hide(); }

void CDF::describe(std::ostream& os, bool) const { os << "\"click to view\""; }

int CDF::describe_series(std::ostream& os, const SeriesOptions& options) const {
    if (_w == nullptr) {
        return 1;
    }
    if (options.test_only) {
        return 0;
    }
    std::unique_ptr<CombinedPercentileSamples> combined(new CombinedPercentileSamples);
    combine(_w, combined.get());
    std::pair<int, int> values[20];
    size_t n = 0;
    for (int i = 1; i < 10; ++i) {
        values[n++] = std::make_pair(i * 10, static_cast<int>(combined->get_number(i * 0.1)));
    }
    for (int i = 91; i < 100; ++i) {
        values[n++] = std::make_pair(i, static_cast<int>(combined->get_number(i * 0.01)));
    }
    values[n++] = std::make_pair(100, static_cast<int>(combined->get_number(0.999)));
    values[n++] = std::make_pair(101, static_cast<int>(combined->get_number(0.9999)));
    os << "{\"label\":\"cdf\",\"data\":[";
    for (size_t i = 0; i < n; ++i) {
        if (i) {
            os << ',';
        }
        os << '[' << values[i].first << ',' << values[i].second << ']';
    }
    os << "]}";
    return 0;
}

LatencyRecorderBase::LatencyRecorderBase(time_t window_size)
    : _latency_window(&_latency, window_size),
      _max_latency_window(&_max_latency, window_size),
      _count(get_recorder_count, &_latency),
      _qps(get_window_recorder_qps, &_latency_window),
      _latency_percentile_window(&_latency_percentile, window_size),
      _latency_p1(get_p1, &_latency_percentile_window),
      _latency_p2(get_p2, &_latency_percentile_window),
      _latency_p3(get_p3, &_latency_percentile_window),
      _latency_999(get_p999, &_latency_percentile_window),
      _latency_9999(get_p9999, &_latency_percentile_window),
      _latency_cdf(&_latency_percentile_window),
      _latency_percentiles(get_latencies, &_latency_percentile_window) {}

}  // namespace detail

LatencyRecorder& LatencyRecorder::operator<<(int64_t latency) {
    _latency << latency;
    _max_latency << latency;
    _latency_percentile << latency;
    return *this;
}

int LatencyRecorder::expose(const base::StringPiece& prefix1,
                            const base::StringPiece& prefix2) {
    if (prefix2.empty()) {
        LOG(ERROR) << "Parameter[prefix2] is empty";
        return -1;
    }
    base::StringPiece prefix = prefix2;
    if (prefix.size() > 6 &&
        (prefix.ends_with("latency") || prefix.ends_with("Latency"))) {
        prefix.remove_suffix(7);
        if (prefix.empty()) {
            LOG(ERROR) << "Invalid prefix2=" << prefix2;
            return -1;
        }
    }
    std::string tmp;
    if (!prefix1.empty()) {
        tmp.reserve(prefix1.size() + prefix.size() + 1);
        tmp.append(prefix1.data(), prefix1.size());
        tmp.push_back('_');
        tmp.append(prefix.data(), prefix.size());
        prefix = tmp;
    }

    _latency.set_debug_name(prefix);
    _latency_percentile.set_debug_name(prefix);

    if (_latency_window.expose_as(prefix, "latency") != 0) {
        return -1;
    }
    if (_max_latency_window.expose_as(prefix, "max_latency") != 0) {
        return -1;
    }
    if (_count.expose_as(prefix, "count") != 0) {
        return -1;
    }
    if (_qps.expose_as(prefix, "qps") != 0) {
        return -1;
    }
    std::string name;
    base::string_printf(&name, "latency_%d", static_cast<int>(latency_percentile_setting(1)));
    if (_latency_p1.expose_as(prefix, name, DISPLAY_ON_PLAIN_TEXT) != 0) {
        return -1;
    }
    base::string_printf(&name, "latency_%d", static_cast<int>(latency_percentile_setting(2)));
    if (_latency_p2.expose_as(prefix, name, DISPLAY_ON_PLAIN_TEXT) != 0) {
        return -1;
    }
    base::string_printf(&name, "latency_%d", static_cast<int>(latency_percentile_setting(3)));
    if (_latency_p3.expose_as(prefix, name, DISPLAY_ON_PLAIN_TEXT) != 0) {
        return -1;
    }
    if (_latency_999.expose_as(prefix, "latency_999", DISPLAY_ON_PLAIN_TEXT) != 0) {
        return -1;
    }
    if (_latency_9999.expose_as(prefix, "latency_9999") != 0) {
        return -1;
    }
    if (_latency_cdf.expose_as(prefix, "latency_cdf", DISPLAY_ON_HTML) != 0) {
        return -1;
    }
    if (_latency_percentiles.expose_as(prefix, "latency_percentiles", DISPLAY_ON_HTML) != 0) {
        return -1;
    }
    std::string namebuf;
    base::string_printf(&namebuf, "%d%%,%d%%,%d%%,99.9%%",
                        static_cast<int>(latency_percentile_setting(1)),
                        static_cast<int>(latency_percentile_setting(2)),
                        static_cast<int>(latency_percentile_setting(3)));
    CHECK_EQ(0, _latency_percentiles.set_vector_names(namebuf));
    return 0;
}

void LatencyRecorder::hide() {
    _latency_window.hide();
    _max_latency_window.hide();
    _count.hide();
    _qps.hide();
    _latency_p1.hide();
    _latency_p2.hide();
    _latency_p3.hide();
    _latency_999.hide();
    _latency_9999.hide();
    _latency_cdf.hide();
    _latency_percentiles.hide();
}

int64_t LatencyRecorder::latency(time_t window_size) const {
    return _latency_window.get_value(window_size).get_average_int();
}

int64_t LatencyRecorder::latency() const {
    return _latency_window.get_value().get_average_int();
}

int64_t LatencyRecorder::max_latency() const { return _max_latency_window.get_value(); }

int64_t LatencyRecorder::count() const { return _latency.get_value().num; }

int64_t LatencyRecorder::qps() const { return _qps.get_value(); }

int64_t LatencyRecorder::qps(time_t window_size) const {
    detail::Sample<Stat> s;
    if (!_latency_window.get_span(window_size, &s) || s.time_us <= 0) {
        return 0;
    }
    return static_cast<int64_t>(round(static_cast<double>(s.data.num) * 1000000.0 / s.time_us));
}

int64_t LatencyRecorder::latency_percentile(double ratio) const {
    return detail::window_percentile(&_latency_percentile_window, ratio);
}

Vector<int64_t, 4> LatencyRecorder::latency_percentiles() const {
    return detail::window_percentiles(&_latency_percentile_window,
                                      latency_percentile_setting(1),
                                      latency_percentile_setting(2),
                                      latency_percentile_setting(3));
}

std::ostream& operator<<(std::ostream& os, const LatencyRecorder& recorder) {
    return os << "{latency=" << recorder.latency() << " max" << recorder.window_size() << '='
              << recorder.max_latency() << " qps=" << recorder.qps()
              << " count=" << recorder.count() << '}';
}

}  // namespace zvar
