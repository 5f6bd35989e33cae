// Signal handlers that end a session's loop on SIGHUP, SIGINT and SIGTERM and neutralise SIGPIPE.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "fuselib/lib/fuse_i.h"

namespace {

// The session the handlers end; read by the handlers in whichever thread takes the signal.
std::atomic<struct fuse_session*> fuse_instance{nullptr};

void exit_handler(int sig) {
    struct fuse_session* se = fuse_instance.load(std::memory_order_relaxed);
    if (se) {
        fuse_session_exit(se);
        if (sig <= 0) {
            fuse_log(FUSE_LOG_ERR, "assertion error: signal value <= 0\n");
            abort();
        }
        __atomic_store_n(&se->error, sig, __ATOMIC_RELAXED);
    }
}

// An own function rather than SIG_IGN, so that removing can tell it from an ignore set by the
// application.
void do_nothing(int sig) {
    (void)sig;
}

int set_one_signal_handler(int sig, void (*handler)(int), int remove) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = remove ? SIG_DFL : handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;

    struct sigaction old_sa;
    if (sigaction(sig, NULL, &old_sa) == -1) {
        perror("fuse: cannot get old signal handler");
        return -1;
    }
    // Only a default disposition is replaced, and only the library's own handler is removed.
    if (old_sa.sa_handler == (remove ? handler : SIG_DFL) && sigaction(sig, &sa, NULL) == -1) {
        perror("fuse: cannot set signal handler");
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" int fuse_set_signal_handlers(struct fuse_session* se) {
    if (set_one_signal_handler(SIGHUP, exit_handler, 0) == -1 || set_one_signal_handler(SIGINT, exit_handler, 0) == -1 ||
        set_one_signal_handler(SIGTERM, exit_handler, 0) == -1 || set_one_signal_handler(SIGPIPE, do_nothing, 0) == -1)
        return -1;
    fuse_instance.store(se);
    return 0;
}

extern "C" void fuse_remove_signal_handlers(struct fuse_session* se) {
    struct fuse_session* expected = se;
    if (!fuse_instance.compare_exchange_strong(expected, nullptr)) {
        fuse_log(FUSE_LOG_ERR, "fuse: fuse_remove_signal_handlers: unknown session\n");
    }
    set_one_signal_handler(SIGHUP, exit_handler, 1);
    set_one_signal_handler(SIGINT, exit_handler, 1);
    set_one_signal_handler(SIGTERM, exit_handler, 1);
    set_one_signal_handler(SIGPIPE, do_nothing, 1);
}
