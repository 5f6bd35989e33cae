// Windows and per-second rates over an accumulating metric.
//
//   zvar::Adder<int64_t> g_bytes;
//   zvar::Window<zvar::Adder<int64_t>> g_bytes_10s("read_bytes_10s", &g_bytes, 10);
//   zvar::PerSecond<zvar::Adder<int64_t>> g_bytes_rate("read_bytes_second", &g_bytes);
//
// Neither keeps data of its own: both read the per-second samples of the metric's sampler, so
// any number of windows over one metric share one sample queue and cost nothing on the recording
// path. The metric must outlive every window over it. A window reads its first real value one
// second after the metric's sampler was created.

#pragma once

#include <math.h>
#include <time.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/any.hpp>

#include "base/logging.h"
#include "zvar/detail/sampler.h"
#include "zvar/detail/series.h"
#include "zvar/variable.h"

namespace zvar {

enum SeriesFrequency {
    SERIES_IN_WINDOW = 0,  // the trend records the window's value each second
    SERIES_IN_SECOND = 1,  // the trend records the value of the last second each second
};

namespace detail {

// R provides value_type, sampler_type, get_sampler() and op().
template <typename R, SeriesFrequency series_freq>
class WindowBase : public Variable {
public:
    typedef typename R::value_type value_type;
    typedef typename R::sampler_type sampler_type;

    class SeriesSampler : public Sampler {
    public:
        struct Op {
            explicit Op(R* var) : _var(var) {}
            void operator()(value_type& v1, const value_type& v2) const { _var->op()(v1, v2); }
            R* _var;
        };

        SeriesSampler(WindowBase* owner, R* var) : _owner(owner), _series(Op(var)) {}
        void take_sample() override {
            if (series_freq == SERIES_IN_WINDOW) {
                _series.append(_owner->get_value(_owner->_window_size));
            } else {
                _series.append(_owner->get_value(1));
            }
        }
        void describe(std::ostream& os) { _series.describe(os, nullptr); }

    private:
        WindowBase* _owner;
        Series<value_type, Op> _series;
    };

    // A window_size of 0 or less means the current zvar_dump_interval. A size above 3600 is
    // reported (the window is still built and reads what the queue holds).
    WindowBase(R* var, time_t window_size)
        : _var(var), _window_size(window_size > 0 ? window_size : FLAGS_zvar_dump_interval),
          _sampler(var->get_sampler()), _series_sampler(nullptr) {
        CHECK_EQ(0, _sampler->set_window_size(_window_size));
    }

    ~WindowBase() override {
        hide();
        destroy_series_sampler();
    }

    // The change of the metric over its newest samples (for metrics with an inverse), or the fold
    // of the seconds covered; the time those samples span into result->time_us. false when
    // fewer than two samples exist.
    bool get_span(time_t window_size, Sample<value_type>* result) const {
        return _sampler->get_value(window_size, result);
    }
    bool get_span(Sample<value_type>* result) const { return get_span(_window_size, result); }

    // The value over window_size seconds; the zero value before two samples exist.
    virtual value_type get_value(time_t window_size) const {
        Sample<value_type> tmp;
        if (get_span(window_size, &tmp)) {
            return tmp.data;
        }
        return value_type();
    }
    value_type get_value() const { return get_value(_window_size); }

    void describe(std::ostream& os, bool quote_string) const override {
        os << get_value(_window_size);
    }
    void get_value(boost::any* value) const override { *value = get_value(_window_size); }

    time_t window_size() const { return _window_size; }

    // Copies of the per-second samples this window covers, newest first.
    void get_samples(std::vector<value_type>* samples) const {
        samples->clear();
        samples->reserve(_window_size);
        _sampler->get_samples(samples, _window_size);
    }

    int describe_series(std::ostream& os, const SeriesOptions& options) const override {
        if (_series_sampler == nullptr) {
            return 1;
        }
        if (!options.test_only) {
            _series_sampler->describe(os);
        }
        return 0;
    }

protected:
    int expose_impl(const base::StringPiece& prefix, const base::StringPiece& name,
                    DisplayFilter display_filter) override {
        const int rc = Variable::expose_impl(prefix, name, display_filter);
        if (rc == 0 && _series_sampler == nullptr && FLAGS_save_series) {
            _series_sampler = new SeriesSampler(this, _var);
            _series_sampler->schedule();
        }
        return rc;
    }

    std::string get_prometheus_type() const override { return "gauge"; }

    // The trend sampler calls the virtual get_value(): the most derived window stops it first
    // thing in its destructor, before its own part of the object is gone.
    void destroy_series_sampler() {
        if (_series_sampler != nullptr) {
            _series_sampler->destroy();
            _series_sampler = nullptr;
        }
    }

private:
    R* _var;
    time_t _window_size;
    sampler_type* _sampler;
    SeriesSampler* _series_sampler;
};

}  // namespace detail

// The value of R over the last window_size seconds.
template <typename R, SeriesFrequency series_freq = SERIES_IN_SECOND>
class Window : public detail::WindowBase<R, series_freq> {
    typedef detail::WindowBase<R, series_freq> Base;

public:
    typedef typename R::value_type value_type;
    typedef typename Base::sampler_type sampler_type;

    // Not exposed.
    Window(R* var, time_t window_size) : Base(var, window_size) {}
    Window(const base::StringPiece& name, R* var, time_t window_size) : Base(var, window_size) {
        this->expose(name);
    }
    Window(const base::StringPiece& prefix, const base::StringPiece& name, R* var,
           time_t window_size)
        : Base(var, window_size) {
        this->expose_as(prefix, name);
    }
    ~Window() override {
        this->hide();
        this->destroy_series_sampler();
    }
};

// The rate of R per second over its window (zvar_dump_interval seconds unless given): the
// change over the window divided by the time its samples really span. Integer values are
// rounded half away from zero.
template <typename R>
class PerSecond : public detail::WindowBase<R, SERIES_IN_SECOND> {
    typedef detail::WindowBase<R, SERIES_IN_SECOND> Base;

public:
    typedef typename R::value_type value_type;
    typedef typename Base::sampler_type sampler_type;
    using Base::get_value;

    // Not exposed.
    explicit PerSecond(R* var) : Base(var, -1) {}
    PerSecond(R* var, time_t window_size) : Base(var, window_size) {}
    PerSecond(const base::StringPiece& name, R* var) : Base(var, -1) { this->expose(name); }
    PerSecond(const base::StringPiece& name, R* var, time_t window_size)
        : Base(var, window_size) {
        this->expose(name);
    }
    PerSecond(const base::StringPiece& prefix, const base::StringPiece& name, R* var)
        : Base(var, -1) {
        this->expose_as(prefix, name);
    }
    PerSecond(const base::StringPiece& prefix, const base::StringPiece& name, R* var,
              time_t window_size)
        : Base(var, window_size) {
        this->expose_as(prefix, name);
    }

    ~PerSecond() override {
        this->hide();
        this->destroy_series_sampler();
    }

    value_type get_value(time_t window_size) const override {
        detail::Sample<value_type> s;
        if (!this->get_span(window_size, &s) || s.time_us <= 0) {
            return static_cast<value_type>(0);
        }
        if constexpr (std::is_floating_point<value_type>::value) {
            return static_cast<value_type>(s.data * 1000000.0 / s.time_us);
        } else {
            return static_cast<value_type>(round(s.data * 1000000.0 / s.time_us));
        }
    }
};

}  // namespace zvar
