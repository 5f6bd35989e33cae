// The call stack of the running thread, captured as code addresses and printed one frame a line:
//
//   #3 0x0000004a3b2c ServerMain()
//
// Capturing and printing allocate nothing apart from what the chosen output does, so a trace can
// be printed from a crash signal handler. A StackTrace is a plain value.

#pragma once

#include <stddef.h>

#include <iosfwd>
#include <string>

namespace base {
namespace debug {

class StackTrace {
public:
    static constexpr size_t kMaxTraces = 62;

    // Captures the calling thread's stack, innermost frame first, at most kMaxTraces frames.
    StackTrace();
    // Copies the first min(count, kMaxTraces) addresses of trace.
    StackTrace(const void* const* trace, size_t count);

    // The addresses with *count set to their number; null when there are none.
    const void* const* Addresses(size_t* count) const;

    // The text form to standard error, with plain write() calls.
    void Print() const;
    void OutputToStream(std::ostream* os) const;
    // Calls printer(args, piece) for each piece of the text, in order.
    void OutputToCustomPrinter(void (*printer)(void* args, const char* text), void* args) const;
    std::string ToString() const;

private:
    const void* trace_[kMaxTraces];
    size_t count_;
};

// Installs a handler for SIGILL, SIGABRT, SIGFPE, SIGBUS and SIGSEGV that writes the signal, the
// fault address, the stack and the registers to standard error and ends the process with status 1,
// and ignores SIGPIPE. Returns whether every handler was installed. Nothing installs it by
// default.
bool EnableInProcessStackDumping();

// As EnableInProcessStackDumping, after caching the process map so that symbols are found
// without opening /proc/self/maps at crash time. Call it before any thread symbolizes.
bool EnableInProcessStackDumpingForSandbox();

namespace internal {

// Writes value in base (2..16, lower-case digits) with at least padding digits, zero-filled; a
// minus sign only for negative values in base 10 (other bases write the value as unsigned 64-bit).
// Returns buf, or null for size 0, or null with an empty string in buf for a bad base or a buffer
// too small for the digits, the sign and the NUL. Async-signal-safe.
char* itoa_r(long value, char* buf, size_t size, int base, size_t padding);

}  // namespace internal

}  // namespace debug
}  // namespace base
