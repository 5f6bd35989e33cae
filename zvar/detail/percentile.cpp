#include "zvar/detail/percentile.h"

namespace zvar {
namespace detail {

// Records one value into the calling thread's set. A full thread interval is moved out of the
// thread's set first and merged into the global set afterwards, so that a reader or a reset
// running in between never counts those values twice; at worst a reader misses them briefly.
struct AddLatency {
    explicit AddLatency(int64_t latency) : _latency(latency) {}

    void operator()(GlobalValue<Percentile::combiner_type>& global_value,
                    ThreadLocalPercentileSamples& local_value) const {
        int64_t latency = _latency;
        const size_t index = get_interval_index(latency);
        PercentileInterval<ThreadLocalPercentileSamples::SAMPLE_SIZE>& interval =
            local_value.get_interval_at(index);
        if (interval.full()) {
            const PercentileInterval<ThreadLocalPercentileSamples::SAMPLE_SIZE> moved = interval;
            local_value._num_added -= interval.added_count();
            interval.clear();
            CHECK_EQ(moved.sample_count(), moved.added_count());
            GlobalPercentileSamples* global = global_value.lock();
            global->get_interval_at(index).merge(moved);
            global->_num_added += moved.added_count();
            global_value.unlock();
        }
        // A reset may have swapped the set while the element's mutex was given up; the interval
        // object itself stays (assignment keeps interval objects), so fetch it again.
        local_value.get_interval_at(index).add64(latency);
        ++local_value._num_added;
    }

    int64_t _latency;
};

Percentile::Percentile() : _combiner(new combiner_type), _sampler(nullptr) {}

Percentile::~Percentile() {
    if (_sampler != nullptr) {
        _sampler->destroy();
        _sampler = nullptr;
    }
    delete _combiner;
}

Percentile::value_type Percentile::get_value() const { return _combiner->combine_agents(); }

Percentile::value_type Percentile::reset() { return _combiner->reset_all_agents(); }

Percentile::sampler_type* Percentile::get_sampler() {
    if (_sampler == nullptr) {
        _sampler = new sampler_type(this);
        _sampler->schedule();
    }
    return _sampler;
}

Percentile& Percentile::operator<<(int64_t latency) {
    agent_type* agent = _combiner->get_or_create_tls_agent();
    if (__builtin_expect(agent == nullptr, 0)) {
        LOG(FATAL) << "Fail to create agent";
        return *this;
    }
    if (latency < 0) {
        if (!_debug_name.empty()) {
            LOG(WARNING) << "Input=" << latency << " to `" << _debug_name
                         << "' is negative, drop";
        } else {
            LOG(WARNING) << "Input=" << latency << " to Percentile("
                         << static_cast<const void*>(this) << ") is negative, drop";
        }
        return *this;
    }
    agent->merge_global(AddLatency(latency), _combiner);
    return *this;
}

}  // namespace detail
}  // namespace zvar
