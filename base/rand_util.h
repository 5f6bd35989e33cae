// Random bytes of cryptographic quality from the system ("/dev/urandom"), for keys, nonces and
// identifiers that must not be guessed.
//
// Callable from any thread. The process ends (after a FATAL log) rather than hand out bytes that
// were not filled from the system source.

#pragma once

#include <stddef.h>
#include <stdint.h>

namespace base {

// Fills n bytes from /dev/urandom. A failed or short read logs "Check failed: success. " at FATAL
// severity and aborts the process.
void RandBytes(void* output, size_t n);

// 8 bytes from RandBytes.
uint64_t RandUint64();

// The descriptor of /dev/urandom, opened read-only on first use and kept open for the life of the
// process; -1 when it could not be opened.
int GetUrandomFD();

}  // namespace base
