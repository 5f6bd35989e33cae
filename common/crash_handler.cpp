#include "common/crash_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gflags/gflags.h>

#include "base/debug/stack_trace.h"
#include "common/config.h"

DEFINE_bool(tovrafs_enable_write_core_stack_trace_file, true,
            "enable write stack trace file when segfault errors are catched, the file will be "
            "stored in the log direcotry in the name core.stack.<pid>");

namespace tovrafs {

namespace {

// A fixed-size text built without allocating; what does not fit is dropped.
struct SignalSafeText {
    char data[4096];
    size_t length = 0;

    void append(const char* text) {
        while (*text != '\0' && length + 1 < sizeof(data)) {
            data[length++] = *text++;
        }
        data[length] = '\0';
    }
    void append_number(long value) {
        char digits[24];
        size_t count = 0;
        unsigned long magnitude = value < 0 ? -static_cast<unsigned long>(value) : value;
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) {
            append("-");
        }
        while (count > 0 && length + 1 < sizeof(data)) {
            data[length++] = digits[--count];
        }
        data[length] = '\0';
    }
};

void write_all(int fd, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, text, length);
        if (n <= 0) {
            return;  // only the file is lost
        }
        text += n;
        length -= n;
    }
}

void write_piece(void* fd, const char* text) {
    write_all(*static_cast<int*>(fd), text, strlen(text));
}

void core_signal_handler(int signal_number) {
    if (FLAGS_tovrafs_enable_write_core_stack_trace_file) {
        const long pid = getpid();
        SignalSafeText path;
        path.append(FLAGS_vexlog_path.c_str());
        path.append("/core.stack.");
        path.append_number(pid);
        int fd = open(path.data, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            SignalSafeText head;
            head.append("\nProgram terminated with signal ");
            head.append_number(signal_number);
            head.append(" in thread ");
            head.append_number(syscall(SYS_gettid));
            head.append(" in process ");
            head.append_number(pid);
            head.append("\n");
            write_all(fd, head.data, head.length);
            base::debug::StackTrace trace;
            trace.OutputToCustomPrinter(write_piece, &fd);
            close(fd);
        }
    }
    // The abort below must not come back here.
    signal(signal_number, SIG_DFL);
    signal(SIGABRT, SIG_DFL);
    abort();
}

}  // namespace

void install_core_signal_handler() {
    // The first capture loads the unwinder, which allocates: do it now, not in the handler.
    base::debug::StackTrace warm_up;
    (void)warm_up;
    signal(SIGSEGV, core_signal_handler);
    signal(SIGILL, core_signal_handler);
    signal(SIGABRT, core_signal_handler);
    signal(SIGFPE, core_signal_handler);
    signal(SIGBUS, core_signal_handler);
}

}  // namespace tovrafs
