#include "zvar/recorder.h"

#include <limits>

#include "base/logging.h"

namespace zvar {

std::ostream& operator<<(std::ostream& os, const Stat& stat) {
    const int64_t v = stat.get_average_int();
    if (v != 0) {
        return os << v;
    }
    return os << stat.get_average_double();
}

namespace {

// Whether adding value to a thread word of count num and sum sum would overflow either field.
bool will_overflow(int64_t num, int64_t sum, int64_t value) {
    if (static_cast<uint64_t>(num) == IntRecorder::MAX_NUM_PER_THREAD) {
        return true;
    }
    const int64_t max_sum = static_cast<int64_t>(IntRecorder::MAX_SUM_PER_THREAD >> 1);
    const int64_t min_sum = -max_sum - 1;
    if (sum > 0 && value > 0) {
        return sum > max_sum - value;
    }
    if (sum < 0 && value < 0) {
        return sum < min_sum - value;
    }
    return false;
}

uint64_t make_word(uint64_t num, int64_t sum) {
    return (num << IntRecorder::SUM_BIT_WIDTH) |
           (static_cast<uint64_t>(sum) & IntRecorder::MAX_SUM_PER_THREAD);
}

}  // namespace

IntRecorder::~IntRecorder() {
    hide();
    if (_sampler != nullptr) {
        _sampler->destroy();
        _sampler = nullptr;
    }
}

IntRecorder& IntRecorder::operator<<(int64_t value) {
    if (__builtin_expect(value > std::numeric_limits<int32_t>::max() ||
                             value < std::numeric_limits<int32_t>::min(),
                         0)) {
        const int64_t clamped = value > 0 ? std::numeric_limits<int32_t>::max()
                                          : std::numeric_limits<int32_t>::min();
        LOG(WARNING) << "Input=" << value << logging::noflush;
        if (!name().empty()) {
            LOG(WARNING) << " to `" << name() << '\'' << logging::noflush;
        } else if (!_debug_name.empty()) {
            LOG(WARNING) << " to `" << _debug_name << '\'' << logging::noflush;
        } else {
            LOG(WARNING) << " to IntRecorder(" << static_cast<const void*>(this) << ')'
                         << logging::noflush;
        }
        LOG(WARNING) << (value > 0 ? " overflows" : " underflows");
        value = clamped;
    }
    agent_type* agent = _combiner.get_or_create_tls_agent();
    if (__builtin_expect(agent == nullptr, 0)) {
        LOG(FATAL) << "Fail to create agent";
        return *this;
    }
    uint64_t word = 0;
    agent->element.load(&word);
    while (true) {
        const int64_t num = static_cast<int64_t>(get_num(word));
        const int64_t sum = extend_sign_bit(get_sum(word));
        if (__builtin_expect(!will_overflow(num, sum, value), 1)) {
            if (agent->element.compare_exchange_weak(word, make_word(num + 1, sum + value))) {
                return *this;
            }
            continue;
        }
        // Move this thread's word into the global result, then start a fresh word.
        _combiner.commit_and_reset(agent);
        word = 0;
        if (agent->element.compare_exchange_weak(word, make_word(1, value))) {
            return *this;
        }
    }
}

void IntRecorder::describe(std::ostream& os, bool quote_string) const { os << get_value(); }

IntRecorder::sampler_type* IntRecorder::get_sampler() {
    if (_sampler == nullptr) {
        _sampler = new sampler_type(this);
        _sampler->schedule();
    }
    return _sampler;
}

}  // namespace zvar
