#include "fuselib/include/fuse_log.h"

#include <stdio.h>

#include <atomic>

namespace {

void default_log_func(enum fuse_log_level level, const char* fmt, va_list ap) {
    (void)level;
    vfprintf(stderr, fmt, ap);
}

std::atomic<fuse_log_func_t> log_func{default_log_func};

}  // namespace

extern "C" void fuse_set_log_func(fuse_log_func_t func) {
    log_func.store(func ? func : default_log_func, std::memory_order_release);
}

extern "C" void fuse_log(enum fuse_log_level level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_func.load(std::memory_order_acquire)(level, fmt, ap);
    va_end(ap);
}
