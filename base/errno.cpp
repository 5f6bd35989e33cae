#include "base/errno.h"

#include <errno.h>
#include <error.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace {

const int kMinCode = -32768;
const int kMaxCode = 32767;
const size_t kErrorTextSize = 64;

// One entry per code in kMinCode..kMaxCode. Registrations happen during static initialisation,
// before other threads run, so lookups need no lock; the atomics only make that ordering explicit.
std::atomic<const char*> g_descriptions[kMaxCode - kMinCode + 1];
pthread_mutex_t modify_desc_mutex = PTHREAD_MUTEX_INITIALIZER;

thread_local char tls_error_text[kErrorTextSize];

// strerror_r comes in two flavours; both leave the text in buffer or return a static one.
inline const char* PickErrorText(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}
inline const char* PickErrorText(const char* result, const char*) { return result; }

const char* SystemErrorText(int code) {
    tls_error_text[0] = '\0';
    const char* text = PickErrorText(strerror_r(code, tls_error_text, kErrorTextSize),
                                     tls_error_text);
    if (text == nullptr || text[0] == '\0') {
        snprintf(tls_error_text, kErrorTextSize, "Unknown error %d", code);
        return tls_error_text;
    }
    return text;
}

}  // namespace

const char* berror(int error_code) {
    if (error_code == -1) {
        return "General error -1";
    }
    if (error_code >= kMinCode && error_code <= kMaxCode) {
        const char* description =
            g_descriptions[error_code - kMinCode].load(std::memory_order_acquire);
        if (description != nullptr) {
            return description;
        }
        return SystemErrorText(error_code);
    }
    snprintf(tls_error_text, kErrorTextSize, "Unknown error %d", error_code);
    return tls_error_text;
}

const char* berror() { return berror(errno); }

namespace base {

int DescribeCustomizedErrno(int error_code, const char* error_name, const char* description) {
    pthread_mutex_lock(&modify_desc_mutex);
    if (error_code < kMinCode || error_code > kMaxCode) {
        error(EXIT_FAILURE, 0, "Fail to define %s(%d) which is out of range, abort.", error_name,
              error_code);
    }
    std::atomic<const char*>& slot = g_descriptions[error_code - kMinCode];
    const char* existing = slot.load(std::memory_order_relaxed);
    int rc = 0;
    if (existing != nullptr) {
        if (strcmp(existing, description) == 0) {
            fprintf(stderr, "WARNING: Detected shared library loading\n");
            rc = -1;
        } else {
            slot.store(description, std::memory_order_release);
        }
    } else {
        const char* system_text = SystemErrorText(error_code);
        if (strncmp(system_text, "Unknown error", 13) != 0) {
            error(EXIT_FAILURE, 0, "Fail to define %s(%d) which is already defined as `%s', abort.",
                  error_name, error_code, system_text);
        }
        slot.store(description, std::memory_order_release);
    }
    pthread_mutex_unlock(&modify_desc_mutex);
    return rc;
}

}  // namespace base
