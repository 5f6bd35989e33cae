// The one form in which the vexlog library reports its own troubles: a line on standard error
// that starts with "[<process id>][<pthread id>][<source file>:<line>]" followed by the message.

#pragma once

namespace vexspace {

// Writes the prefix and the formatted message to standard error and flushes it. Callable from
// any thread; allocates nothing.
void vexlog_diagnostic(const char* file, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace vexspace

#define VEXLOG_DIAGNOSTIC(...) ::vexspace::vexlog_diagnostic(__FILE__, __LINE__, __VA_ARGS__)
