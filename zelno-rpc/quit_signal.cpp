#include "zelno-rpc/quit_signal.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <gflags/gflags.h>

#include "base/logging.h"

namespace zelno {
namespace rpc {

DEFINE_bool(graceful_quit_on_sigterm, false, "Register SIGTERM handle func to quit graceful");

namespace {

// Written by the signal handler, read by anyone.
volatile sig_atomic_t s_is_asked_to_quit = 0;

typedef void (*SignalHandler)(int);
SignalHandler s_old_sigint_handler = nullptr;
SignalHandler s_old_sigterm_handler = nullptr;

void QuitHandler(int signo) {
    s_is_asked_to_quit = 1;
    SignalHandler old = signo == SIGINT ? s_old_sigint_handler : s_old_sigterm_handler;
    if (old != nullptr) {
        old(signo);
    }
}

void RegisterQuitHandlerOrDie(int signo, const char* name, SignalHandler* old_out) {
    const SignalHandler previous = signal(signo, QuitHandler);
    if (previous == SIG_ERR) {
        LOG(ERROR) << "Fail to register " << name << ", abort";
        abort();
    }
    if (previous != SIG_DFL && previous != SIG_IGN) {
        *old_out = previous;
        LOG(WARNING) << name << " was installed with " << reinterpret_cast<void*>(previous);
    }
}

pthread_once_t s_register_quit_signal_once = PTHREAD_ONCE_INIT;

void RegisterQuitSignalOrDie() {
    RegisterQuitHandlerOrDie(SIGINT, "SIGINT", &s_old_sigint_handler);
    if (FLAGS_graceful_quit_on_sigterm) {
        RegisterQuitHandlerOrDie(SIGTERM, "SIGTERM", &s_old_sigterm_handler);
    }
}

}  // namespace

bool IsAskedToQuit() {
    pthread_once(&s_register_quit_signal_once, RegisterQuitSignalOrDie);
    return s_is_asked_to_quit != 0;
}

int AskToQuit() { return raise(SIGINT); }

}  // namespace rpc
}  // namespace zelno
