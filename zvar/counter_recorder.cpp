#include "zvar/counter_recorder.h"

#include <math.h>

#include <gflags/gflags.h>

#include "base/strings/string_appendf.h"

namespace zvar {

namespace {

bool valid_percentile(const char*, int32_t v) { return v > 0 && v < 100; }

}  // namespace

DEFINE_int32(zvar_counter_p1, 80, "First counter percentile");
DEFINE_int32(zvar_counter_p2, 90, "Second counter percentile");
DEFINE_int32(zvar_counter_p3, 99, "Third counter percentile");

namespace {

const bool s_p1_validator_registered =
    GFLAGS_NAMESPACE::RegisterFlagValidator(&FLAGS_zvar_counter_p1, valid_percentile);
const bool s_p2_validator_registered =
    GFLAGS_NAMESPACE::RegisterFlagValidator(&FLAGS_zvar_counter_p2, valid_percentile);
const bool s_p3_validator_registered =
    GFLAGS_NAMESPACE::RegisterFlagValidator(&FLAGS_zvar_counter_p3, valid_percentile);

// The rounded rate of recorded counts over the window's newest window_size seconds.
int64_t recorded_rate(const detail::RecorderWindow& window, time_t window_size) {
    detail::Sample<Stat> s;
    if (!window.get_span(window_size, &s) || s.time_us <= 0) {
        return 0;
    }
    return static_cast<int64_t>(round(static_cast<double>(s.data.num) * 1000000.0 / s.time_us));
}

int64_t get_recorder_count(void* arg) {
    return static_cast<const IntRecorder*>(arg)->get_value().num;
}

int64_t get_last_second_rate(void* arg) {
    return recorded_rate(*static_cast<const detail::RecorderWindow*>(arg), 1);
}

const detail::PercentileWindow* as_window(void* arg) {
    return static_cast<const detail::PercentileWindow*>(arg);
}

int64_t get_p1(void* arg) { return window_percentile(as_window(arg), FLAGS_zvar_counter_p1 / 100.0); }
int64_t get_p2(void* arg) { return window_percentile(as_window(arg), FLAGS_zvar_counter_p2 / 100.0); }
int64_t get_p3(void* arg) { return window_percentile(as_window(arg), FLAGS_zvar_counter_p3 / 100.0); }
int64_t get_p999(void* arg) { return window_percentile(as_window(arg), 0.999); }
int64_t get_p9999(void* arg) { return window_percentile(as_window(arg), 0.9999); }

Vector<int64_t, 4> get_counter_percentiles(void* arg) {
    return window_percentiles(as_window(arg), FLAGS_zvar_counter_p1, FLAGS_zvar_counter_p2,
                              FLAGS_zvar_counter_p3);
}

}  // namespace

namespace detail {

CounterRecorderBase::CounterRecorderBase(time_t window_size)
    : _avg_counter_window(&_avg_counter, window_size),
      _max_counter_window(&_max_counter, window_size),
      _counter_percentile_window(&_counter_percentile, window_size),
      _total_times(get_recorder_count, &_avg_counter),
      _qps(get_last_second_rate, &_avg_counter_window),
      _counter_p1(get_p1, &_counter_percentile_window),
      _counter_p2(get_p2, &_counter_percentile_window),
      _counter_p3(get_p3, &_counter_percentile_window),
      _counter_999(get_p999, &_counter_percentile_window),
      _counter_9999(get_p9999, &_counter_percentile_window),
      _counter_cdf(&_counter_percentile_window),
      _counter_percentiles(get_counter_percentiles, &_counter_percentile_window) {}

}  // namespace detail

CounterRecorder& CounterRecorder::operator<<(int64_t count) {
    _avg_counter << count;
    _max_counter << count;
    _counter_percentile << count;
    return *this;
}

int CounterRecorder::expose(const base::StringPiece& prefix1, const base::StringPiece& prefix2) {
    if (prefix2.empty()) {
        LOG(ERROR) << "Parameter[prefix2] is empty";
        return -1;
    }
    base::StringPiece prefix = prefix2;
    if (prefix.ends_with("counter") || prefix.ends_with("Counter")) {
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
    _avg_counter.set_debug_name(prefix);
    _counter_percentile.set_debug_name(prefix);

    if (_avg_counter_window.expose_as(prefix, "avg_counter") != 0 ||
        _max_counter_window.expose_as(prefix, "max_counter") != 0 ||
        _total_times.expose_as(prefix, "total_times") != 0 || _qps.expose_as(prefix, "qps") != 0) {
        return -1;
    }
    std::string name;
    base::string_printf(&name, "counter_%d", static_cast<int>(FLAGS_zvar_counter_p1));
    if (_counter_p1.expose_as(prefix, name, DISPLAY_ON_PLAIN_TEXT) != 0) {
        return -1;
    }
    base::string_printf(&name, "counter_%d", static_cast<int>(FLAGS_zvar_counter_p2));
    if (_counter_p2.expose_as(prefix, name, DISPLAY_ON_PLAIN_TEXT) != 0) {
        return -1;
    }
    base::string_printf(&name, "counter_%u", static_cast<unsigned>(FLAGS_zvar_counter_p3));
    if (_counter_p3.expose_as(prefix, name, DISPLAY_ON_PLAIN_TEXT) != 0 ||
        _counter_999.expose_as(prefix, "counter_999", DISPLAY_ON_PLAIN_TEXT) != 0 ||
        _counter_9999.expose_as(prefix, "counter_9999") != 0 ||
        _counter_cdf.expose_as(prefix, "counter_cdf", DISPLAY_ON_HTML) != 0 ||
        _counter_percentiles.expose_as(prefix, "counter_percentiles", DISPLAY_ON_HTML) != 0) {
        return -1;
    }
    std::string namebuf;
    base::string_printf(&namebuf, "%d%%,%d%%,%d%%,99.9%%",
                        static_cast<int>(FLAGS_zvar_counter_p1),
                        static_cast<int>(FLAGS_zvar_counter_p2),
                        static_cast<int>(FLAGS_zvar_counter_p3));
    CHECK_EQ(0, _counter_percentiles.set_vector_names(namebuf));
    return 0;
}

void CounterRecorder::hide() {
    _avg_counter_window.hide();
    _max_counter_window.hide();
    _total_times.hide();
    _qps.hide();
    _counter_p1.hide();
    _counter_p2.hide();
    _counter_p3.hide();
    _counter_999.hide();
    _counter_9999.hide();
    _counter_cdf.hide();
    _counter_percentiles.hide();
}

int64_t CounterRecorder::avg_counter(time_t window_size) const {
    return _avg_counter_window.get_value(window_size).get_average_int();
}

int64_t CounterRecorder::max_counter() const { return _max_counter_window.get_value(); }

int64_t CounterRecorder::total_times() const { return _avg_counter.get_value().num; }

int64_t CounterRecorder::qps() const { return _qps.get_value(); }

int64_t CounterRecorder::qps(time_t window_size) const {
    if (window_size <= 0) {
        LOG(FATAL) << "Invalid window_size=" << window_size;
        return 0;
    }
    return recorded_rate(_avg_counter_window, window_size);
}

int64_t CounterRecorder::counter_percentile(double ratio) const {
    return detail::window_percentile(&_counter_percentile_window, ratio);
}

Vector<int64_t, 4> CounterRecorder::counter_percentiles() const {
    return detail::window_percentiles(&_counter_percentile_window, FLAGS_zvar_counter_p1,
                                      FLAGS_zvar_counter_p2, FLAGS_zvar_counter_p3);
}

std::ostream& operator<<(std::ostream& os, const CounterRecorder& recorder) {
    return os << "{avg=" << recorder.avg_counter() << " max" << recorder.window_size() << '='
              << recorder.max_counter() << " qps=" << recorder.qps()
              << " count=" << recorder.total_times() << '}';
}

}  // namespace zvar
