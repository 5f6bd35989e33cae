// The FUSE library's one log function.
//
// Every message of the library, errors and debug traces alike, goes through fuse_log(). An
// application may route them elsewhere with fuse_set_log_func(); the default writes to standard
// error. Usable from C.

#pragma once

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

enum fuse_log_level {
    FUSE_LOG_EMERG = 0,
    FUSE_LOG_ALERT = 1,
    FUSE_LOG_CRIT = 2,
    FUSE_LOG_ERR = 3,
    FUSE_LOG_WARNING = 4,
    FUSE_LOG_NOTICE = 5,
    FUSE_LOG_INFO = 6,
    FUSE_LOG_DEBUG = 7,
};

// Receives the level, a printf-style format and its arguments. Called from any library thread,
// possibly at the same time from several, so it must be thread-safe.
typedef void (*fuse_log_func_t)(enum fuse_log_level level, const char* fmt, va_list ap);

// Installs func as the process-wide log function; null restores the default (standard error,
// level ignored). Safe to call from any thread.
void fuse_set_log_func(fuse_log_func_t func);

// Formats one message through the current log function. Callable from any thread.
void fuse_log(enum fuse_log_level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif
