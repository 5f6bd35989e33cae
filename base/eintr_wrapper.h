// Wrappers for system calls that a signal can interrupt.
//
// HANDLE_EINTR(x) repeats x while it fails with EINTR; use it for calls that are safe to repeat
// (read, write, open, stat, ...). IGNORE_EINTR(x) runs x once and reads an EINTR failure as
// success; use it for close(), which must never be repeated: on Linux the descriptor is gone even
// when close() reports EINTR, and a second close() could hit a descriptor another thread just
// opened.

#pragma once

#include <errno.h>

#define HANDLE_EINTR(x)                                         \
    ({                                                          \
        decltype(x) eintr_wrapper_result;                       \
        do {                                                    \
            eintr_wrapper_result = (x);                         \
        } while (eintr_wrapper_result == -1 && errno == EINTR); \
        eintr_wrapper_result;                                   \
    })

#define IGNORE_EINTR(x)                                             \
    ({                                                              \
        decltype(x) eintr_wrapper_result = (x);                     \
        if (eintr_wrapper_result == -1 && errno == EINTR) {         \
            eintr_wrapper_result = 0;                               \
        }                                                           \
        eintr_wrapper_result;                                       \
    })
