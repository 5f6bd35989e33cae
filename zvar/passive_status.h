// zvar::PassiveStatus: a metric that owns no data; every read calls a callback, so any state the
// program already keeps becomes a named metric.
//
//   static int64_t queue_length(void* arg) { return static_cast<Queue*>(arg)->size(); }
//   zvar::PassiveStatus<int64_t> g_queue_len("uploader_queue_len", queue_length, &queue);
//
// The callback and its argument must stay valid for the metric's lifetime and be safe to call
// from any thread (the sampler thread calls it once a second once a window or a trend exists).
// Numeric and vector values keep a trend once exposed.

#pragma once

#include <sys/time.h>

#include <ostream>
#include <string>
#include <type_traits>

#include <boost/any.hpp>

#include "zvar/detail/operators.h"
#include "zvar/detail/sampler.h"
#include "zvar/detail/series.h"
#include "zvar/time_percent.h"
#include "zvar/timeval_output.h"
#include "zvar/variable.h"
#include "zvar/vector.h"

namespace zvar {

template <typename Tp>
class PassiveStatus : public Variable {
public:
    typedef Tp value_type;
    typedef detail::ReducerSampler<PassiveStatus, Tp, detail::AddTo<Tp>, detail::MinusFrom<Tp>>
        sampler_type;

    struct PlaceHolderOp {
        void operator()(Tp&, const Tp&) const {}
    };

    // Only numbers and vectors keep a trend.
    static const bool ADDITIVE = std::is_integral<Tp>::value ||
                                 std::is_floating_point<Tp>::value ||
                                 detail::IsVector<Tp>::value;

    class SeriesSampler : public detail::Sampler {
    public:
        typedef typename std::conditional<ADDITIVE, detail::AddTo<Tp>, PlaceHolderOp>::type Op;

        explicit SeriesSampler(PassiveStatus* owner)
            : _owner(owner), _vector_names(nullptr), _series(Op()) {}
        ~SeriesSampler() override { delete _vector_names; }

        void take_sample() override { _series.append(_owner->get_value()); }
        void describe(std::ostream& os) { _series.describe(os, _vector_names); }
        void set_vector_names(const std::string& names) {
            if (_vector_names == nullptr) {
                _vector_names = new std::string;
            }
            *_vector_names = names;
        }

    private:
        PassiveStatus* _owner;
        std::string* _vector_names;
        detail::Series<Tp, Op> _series;
    };

    // Not exposed.
    PassiveStatus(Tp (*getfn)(void*), void* arg)
        : _getfn(getfn), _arg(arg), _sampler(nullptr), _series_sampler(nullptr) {}
    PassiveStatus(const base::StringPiece& name, Tp (*getfn)(void*), void* arg)
        : _getfn(getfn), _arg(arg), _sampler(nullptr), _series_sampler(nullptr) {
        expose(name);
    }
    PassiveStatus(const base::StringPiece& prefix, const base::StringPiece& name,
                  Tp (*getfn)(void*), void* arg)
        : _getfn(getfn), _arg(arg), _sampler(nullptr), _series_sampler(nullptr) {
        expose_as(prefix, name);
    }

    ~PassiveStatus() override {
        hide();
        if (_sampler != nullptr) {
            _sampler->destroy();
            _sampler = nullptr;
        }
        if (_series_sampler != nullptr) {
            _series_sampler->destroy();
            _series_sampler = nullptr;
        }
    }

    // The callback's value, or the zero value when there is no callback.
    Tp get_value() const { return _getfn != nullptr ? _getfn(_arg) : Tp(); }

    void describe(std::ostream& os, bool quote_string) const override { os << get_value(); }
    void get_value(boost::any* value) const override { *value = get_value(); }

    detail::AddTo<Tp> op() const { return detail::AddTo<Tp>(); }
    detail::MinusFrom<Tp> inv_op() const { return detail::MinusFrom<Tp>(); }

    // The per-second sampler for windows, created and scheduled by the first call.
    sampler_type* get_sampler() {
        if (_sampler == nullptr) {
            _sampler = new sampler_type(this);
            _sampler->schedule();
        }
        return _sampler;
    }

    // Names the elements of a vector's trend ("p80,p90"); -1 when there is no trend.
    int set_vector_names(const std::string& names) {
        if (_series_sampler == nullptr) {
            return -1;
        }
        _series_sampler->set_vector_names(names);
        return 0;
    }

    int describe_series(std::ostream& os, const SeriesOptions& options) const override {
        if constexpr (ADDITIVE) {
            if (_series_sampler == nullptr) {
                return 1;
            }
            if (!options.test_only) {
                _series_sampler->describe(os);
            }
            return 0;
        } else {
            return 1;
        }
    }

protected:
    int expose_impl(const base::StringPiece& prefix, const base::StringPiece& name,
                    DisplayFilter display_filter) override {
        const int rc = Variable::expose_impl(prefix, name, display_filter);
        if constexpr (ADDITIVE) {
            if (rc == 0 && _series_sampler == nullptr && FLAGS_save_series) {
                _series_sampler = new SeriesSampler(this);
                _series_sampler->schedule();
            }
        }
        return rc;
    }

    std::string get_prometheus_type() const override {
        return (std::is_integral<Tp>::value || std::is_floating_point<Tp>::value) ? "gauge"
                                                                                  : "unknown";
    }

private:
    Tp (*_getfn)(void*);
    void* _arg;
    sampler_type* _sampler;
    SeriesSampler* _series_sampler;
};

template <typename Tp>
const bool PassiveStatus<Tp>::ADDITIVE;

// A text metric: print writes the text for arg on every read. No sampler, no trend.
template <>
class PassiveStatus<std::string> : public Variable {
public:
    PassiveStatus(const base::StringPiece& name, void (*print)(std::ostream&, void*), void* arg)
        : _print(print), _arg(arg) {
        expose(name);
    }
    PassiveStatus(void (*print)(std::ostream&, void*), void* arg) : _print(print), _arg(arg) {}
    ~PassiveStatus() override { hide(); }

    // Between double quotes with quote_string; "null" without a print function.
    void describe(std::ostream& os, bool quote_string) const override {
        if (quote_string) {
            if (_print != nullptr) {
                os << '"';
                _print(os, _arg);
                os << '"';
            } else {
                os << "\"null\"";
            }
        } else if (_print != nullptr) {
            _print(os, _arg);
        } else {
            os << "null";
        }
    }

private:
    void (*_print)(std::ostream&, void*);
    void* _arg;
};

typedef PassiveStatus<std::string> BasicPassiveStatus;

}  // namespace zvar
