// Reducers: named metrics that any thread feeds with << and that read as the fold of everything
// fed to them. zvar::Adder sums, zvar::Maxer keeps the largest value.
//
//   zvar::Adder<int64_t> g_open_count("tovrafs_open_count");
//   g_open_count << 1;                    // lock-free: touches only this thread's agent
//   int64_t total = g_open_count.get_value();
//
// Recording touches only the caller's own slot: a plain add for an Adder of integers, one
// compare-and-swap otherwise; reading combines every thread's slot under the metric's lock. Values
// of exited threads stay in the result. Windows and rates over a reducer (window.h) must be
// destroyed before it.

#pragma once

#include <limits>
#include <ostream>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <boost/any.hpp>

#include "base/class_name.h"
#include "base/logging.h"
#include "zvar/detail/combiner.h"
#include "zvar/detail/operators.h"
#include "zvar/detail/sampler.h"
#include "zvar/detail/series.h"
#include "zvar/variable.h"

namespace zvar {

// Op folds a value into the result; InvOp is its inverse, or detail::VoidOp when there is none
// (then the sampler resets the reducer every second, and get_value() must not be used once a
// window exists).
template <typename T, typename Op, typename InvOp = detail::VoidOp>
class Reducer : public Variable {
public:
    // Sums of integers take the single-writer element: a write is a plain add to the thread's
    // own word.
    typedef typename std::conditional<std::is_integral<T>::value &&
                                          std::is_same<Op, detail::AddTo<T>>::value,
                                      detail::SumElement<T>, detail::ElementContainer<T>>::type
        element_container_type;
    typedef detail::AgentCombiner<T, T, Op, element_container_type> combiner_type;
    typedef typename combiner_type::Agent agent_type;
    typedef detail::ReducerSampler<Reducer, T, Op, InvOp> sampler_type;
    typedef T value_type;

    static constexpr bool kHasInverse = !std::is_same<InvOp, detail::VoidOp>::value;

    // Appends the owner's value to its trend once a second.
    class SeriesSampler : public detail::Sampler {
    public:
        SeriesSampler(Reducer* owner, const Op& op) : _owner(owner), _series(op) {}
        void take_sample() override { _series.append(_owner->get_value()); }
        void describe(std::ostream& os) { _series.describe(os, nullptr); }

    private:
        Reducer* _owner;
        detail::Series<T, Op> _series;
    };

    explicit Reducer(const T& identity = T(), const Op& op = Op(), const InvOp& inv_op = InvOp())
        : _combiner(identity, identity, op), _sampler(nullptr), _series_sampler(nullptr),
          _inv_op(inv_op) {}

    ~Reducer() override {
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

    // Records value; writes can be chained.
    Reducer& operator<<(const T& value) {
        agent_type* agent = _combiner.get_or_create_tls_agent();
        if (__builtin_expect(agent == nullptr, 0)) {
            LOG(FATAL) << "Fail to create agent";
            return *this;
        }
        agent->element.modify(_combiner.op(), value);
        return *this;
    }

    // The combined value.
    T get_value() const {
        if (!kHasInverse && _sampler != nullptr) {
            LOG(FATAL) << "Check failed: !(base::is_same<InvOp, detail::VoidOp>::value) || "
                          "_sampler == NULL. "
                       << "You should not call Reducer<" << base::demangle(typeid(T).name())
                       << ", " << base::demangle(typeid(Op).name()) << ">::get_value() when a"
                       << " Window<> is used because the operator does not have inverse.";
        }
        return _combiner.combine_agents();
    }

    // The combined value, leaving the reducer at its identity.
    T reset() { return _combiner.reset_all_agents(); }

    void describe(std::ostream& os, bool quote_string) const override {
        if constexpr (std::is_same<T, std::string>::value) {
            if (quote_string) {
                os << '"' << get_value() << '"';
                return;
            }
        }
        os << get_value();
    }

    void get_value(boost::any* value) const override { *value = get_value(); }

    const Op& op() const { return _combiner.op(); }
    const InvOp& inv_op() const { return _inv_op; }

    // The per-second sampler for windows, created and scheduled by the first call. Not
    // thread-safe: windows over one reducer are built by its owner.
    sampler_type* get_sampler() {
        if (_sampler == nullptr) {
            _sampler = new sampler_type(this);
            _sampler->schedule();
        }
        return _sampler;
    }

    int describe_series(std::ostream& os, const SeriesOptions& options) const override {
        if constexpr (kHasInverse) {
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
        if constexpr (kHasInverse && !std::is_same<T, std::string>::value) {
            if (rc == 0 && _series_sampler == nullptr && FLAGS_save_series) {
                _series_sampler = new SeriesSampler(this, _combiner.op());
                _series_sampler->schedule();
            }
        }
        return rc;
    }

    std::string get_prometheus_type() const override { return "gauge"; }

private:
    combiner_type _combiner;
    sampler_type* _sampler;
    SeriesSampler* _series_sampler;
    InvOp _inv_op;
};

// Sum of everything fed; reads "counter" to Prometheus when T is unsigned, else "gauge".
template <typename T>
class Adder : public Reducer<T, detail::AddTo<T>, detail::MinusFrom<T>> {
public:
    typedef Reducer<T, detail::AddTo<T>, detail::MinusFrom<T>> Base;
    typedef T value_type;
    typedef typename Base::sampler_type sampler_type;

    Adder() : Base() {}
    explicit Adder(const base::StringPiece& name) : Base() { this->expose(name); }
    Adder(const base::StringPiece& prefix, const base::StringPiece& name) : Base() {
        this->expose_as(prefix, name);
    }
    ~Adder() override { Variable::hide(); }

protected:
    std::string get_prometheus_type() const override {
        return std::is_unsigned<T>::value ? "counter" : "gauge";
    }
};

// The largest value fed, starting from 0 (so only negative values read 0). Keeps no trend.
template <typename T>
class Maxer : public Reducer<T, detail::MaxTo<T>> {
public:
    typedef Reducer<T, detail::MaxTo<T>> Base;
    typedef T value_type;
    typedef typename Base::sampler_type sampler_type;

    Maxer() : Base() {}
    explicit Maxer(const base::StringPiece& name) : Base() { this->expose(name); }
    Maxer(const base::StringPiece& prefix, const base::StringPiece& name) : Base() {
        this->expose_as(prefix, name);
    }
    ~Maxer() override { Variable::hide(); }
};

}  // namespace zvar
