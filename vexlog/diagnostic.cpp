#include "vexlog/diagnostic.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

namespace vexspace {

void vexlog_diagnostic(const char* file, int line, const char* fmt, ...) {
    // One buffer and one write, so lines of different threads do not mix.
    char text[2048];
    int n = snprintf(text, sizeof(text), "[%ld][%ld][%s:%d]", static_cast<long>(getpid()),
                     static_cast<long>(pthread_self()), file, line);
    if (n < 0) return;
    if (n < static_cast<int>(sizeof(text))) {
        va_list args;
        va_start(args, fmt);
        vsnprintf(text + n, sizeof(text) - n, fmt, args);
        va_end(args);
    }
    fputs(text, stderr);
    fflush(stderr);
}

}  // namespace vexspace
