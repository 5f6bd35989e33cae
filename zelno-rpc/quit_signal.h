// The quit mark of a process that runs the framework: set once SIGINT arrives (and SIGTERM, with
// the flag graceful_quit_on_sigterm), so that a server's loop can end cleanly.

#pragma once

#include <gflags/gflags_declare.h>

namespace zelno {
namespace rpc {

// Register the SIGTERM handler too, so that SIGTERM also asks to quit.
DECLARE_bool(graceful_quit_on_sigterm);

// True once a quit signal arrived. The first call installs the handlers: a handler the program
// had installed before is remembered (with a WARNING) and still called after the mark is set; a
// failure to install ends the process with abort after an ERROR line. Thread-safe.
bool IsAskedToQuit();

// Raises SIGINT in the process; the result of raise().
int AskToQuit();

}  // namespace rpc
}  // namespace zelno
