// Debugger helpers: ending the process at a fatal point, asking whether a tracer is attached, and
// keeping a value alive for a core dump.

#pragma once

namespace base {
namespace debug {

// Ends the process with abort() (a core dump where enabled). Never returns.
[[noreturn]] void BreakDebugger();

// Whether a tracer (a debugger, strace) is attached, from the TracerPid field of
// /proc/self/status. False when that file cannot be read. Async-signal-safe.
bool BeingDebugged();

// Does nothing, out of line: passing the address of a local keeps the compiler from dropping the
// local, so its contents are visible in a core dump.
void Alias(const void* variable);

}  // namespace debug
}  // namespace base
