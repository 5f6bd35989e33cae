// The crash handler: on a fatal signal the process leaves, in its log directory, the file
// "core.stack.<pid>" with the signal, the crashing thread and its call stack, and then aborts so
// that the system can still write a core file.

#pragma once

#include <gflags/gflags_declare.h>

DECLARE_bool(tovrafs_enable_write_core_stack_trace_file);

namespace tovrafs {

// Installs the handler for SIGSEGV, SIGILL, SIGABRT, SIGFPE and SIGBUS. The handler writes the
// file (created 0600, since the stack shows the program's inner workings; appended to, so crashes
// of processes sharing an id accumulate; a file that cannot be opened is skipped), resets SIGABRT
// and the received signal to their default actions and aborts. It allocates nothing and takes no
// lock, so a crash inside the allocator or the logger still leaves the file.
void install_core_signal_handler();

}  // namespace tovrafs
