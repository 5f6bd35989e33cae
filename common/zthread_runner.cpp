#include "common/zthread_runner.h"

#include <time.h>

#include "base/logging.h"
#include "zthread/zthread.h"

namespace tovrafs {

namespace {

// Carries the function from the caller to the zthread or timer that runs it.
struct ExecuteFn {
    std::function<void()> fn;
};

void* on_run(void* arg) {
    ExecuteFn* record = static_cast<ExecuteFn*>(arg);
    std::function<void()> fn = std::move(record->fn);
    delete record;
    fn();  // an empty function object throws std::bad_function_call, as calling it would
    return nullptr;
}

void start(std::function<void()>&& fn, const zthread_attr_t* attr) {
    ExecuteFn* record = new ExecuteFn{std::move(fn)};
    zthread_t tid;
    const int rc = zthread_start_background(&tid, attr, on_run, record);
    CHECK_EQ(0, rc) << "Fail to start zthread";
}

void on_timer(void* arg) {
    ExecuteFn* record = static_cast<ExecuteFn*>(arg);
    run_in_zthread(std::move(record->fn));
    delete record;
}

std::function<void()> bind_plain(void (*fn)(void*), void* arg) {
    return [fn, arg]() { fn(arg); };
}

}  // namespace

void run_in_zthread(std::function<void()>&& fn) { start(std::move(fn), nullptr); }

void run_in_zthread(void (*fn)(void*), void* arg) { run_in_zthread(bind_plain(fn, arg)); }

void run_in_zthread_nosig(std::function<void()>&& fn) {
    const zthread_attr_t attr = {ZTHREAD_STACKTYPE_NORMAL, ZTHREAD_NOSIGNAL, nullptr};
    start(std::move(fn), &attr);
}

void run_in_zthread_nosig(void (*fn)(void*), void* arg) {
    run_in_zthread_nosig(bind_plain(fn, arg));
}

void delay_execute(unsigned delay_ms, std::function<void()>&& fn) {
    ExecuteFn* record = new ExecuteFn{std::move(fn)};
    timespec due;
    clock_gettime(CLOCK_REALTIME, &due);
    due.tv_sec += delay_ms / 1000;
    due.tv_nsec += static_cast<long>(delay_ms % 1000) * 1000000L;
    if (due.tv_nsec >= 1000000000L) {
        due.tv_sec += 1;
        due.tv_nsec -= 1000000000L;
    }
    zthread_timer_t id;
    const int rc = zthread_timer_add(&id, due, on_timer, record);
    CHECK_EQ(0, rc) << "Fail to add timer";
}

void delay_execute(unsigned delay_ms, void (*fn)(void*), void* arg) {
    delay_execute(delay_ms, bind_plain(fn, arg));
}

}  // namespace tovrafs
