// Log statements written at most once a second per call site, for messages of loops that retry
// every millisecond (full queues, failing allocations).

#pragma once

#include <stdint.h>

#include <atomic>

#include "base/logging.h"

namespace zthread {
namespace internal {

// True when more than a second has passed since the time in *last_us (microseconds of the wall
// clock) and this caller won the right to log, which it records there.
bool log_allowed_this_second(std::atomic<int64_t>* last_us);

}  // namespace internal
}  // namespace zthread

#define ZTHREAD_EVERY_SECOND_CONDITION()                                         \
    ([]() -> bool {                                                              \
        static std::atomic<int64_t> zthread_log_last_us(0);                      \
        return ::zthread::internal::log_allowed_this_second(&zthread_log_last_us); \
    }())

// LOG(severity), at most once a second at this call site.
#define ZTHREAD_LOG_EVERY_SECOND(severity) \
    LOG_IF(severity, ZTHREAD_EVERY_SECOND_CONDITION())

// PLOG(severity), at most once a second at this call site.
#define ZTHREAD_PLOG_EVERY_SECOND(severity) \
    PLOG_IF(severity, ZTHREAD_EVERY_SECOND_CONDITION())
