#include "raft/test/support/test_support.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <utility>

namespace {

// Never destroyed: zthreads may still record while the process exits.
std::mutex& g_counts_mutex = *new std::mutex;
std::vector<std::pair<const zvar::CounterRecorder*, int64_t>>& g_counts =
    *new std::vector<std::pair<const zvar::CounterRecorder*, int64_t>>;

}  // namespace

extern "C" zvar::CounterRecorder& __real__ZN4zvar15CounterRecorderlsEl(zvar::CounterRecorder* self,
                                                                         int64_t count);
extern "C" zvar::CounterRecorder& __wrap__ZN4zvar15CounterRecorderlsEl(zvar::CounterRecorder* self,
                                                                         int64_t count) {
    {
        std::lock_guard<std::mutex> guard(g_counts_mutex);
        g_counts.emplace_back(self, count);
    }
    return __real__ZN4zvar15CounterRecorderlsEl(self, count);
}

namespace raft {
namespace testing {

bool is_stress_run() {
    const char* stress = getenv("TOVRA_STRESS");
    return stress != nullptr && strcmp(stress, "1") == 0;
}

uint64_t test_seed() {
    const char* seed = getenv("TOVRA_RAFT_SEED");
    if (seed != nullptr && *seed != '\0') {
        return strtoull(seed, nullptr, 10);
    }
    return uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (uint64_t(getpid()) << 32);
}

std::vector<int64_t> recorded_counts(const zvar::CounterRecorder& recorder) {
    std::lock_guard<std::mutex> guard(g_counts_mutex);
    std::vector<int64_t> counts;
    for (const auto& record : g_counts) {
        if (record.first == &recorder) {
            counts.push_back(record.second);
        }
    }
    return counts;
}

void clear_recorded_counts() {
    std::lock_guard<std::mutex> guard(g_counts_mutex);
    g_counts.clear();
}

bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        usleep(1000);
    }
    return true;
}

}  // namespace testing
}  // namespace raft
