// Running an outside program and collecting what it prints, for diagnostic pages that show system
// information (thread stacks, symbols, rendered profiles).
//
// The program is started with an argument vector, never through a shell: no word of the vector is
// ever read as shell syntax, so a name taken from a request cannot become a second command. The
// program is found through PATH when argv[0] holds no "/".
//
// Both paths wait for the child by polling in 1 ms sleeps through the user-space thread seam, so
// only the calling user-space thread waits. Any thread may call; calls run side by side.

#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

namespace base {

DECLARE_bool(run_command_through_clone);

// Where the child's standard error goes.
enum class CommandStderr {
    kInherit,   // the caller's standard error
    kToOutput,  // into the collected output, interleaved as the child writes
    kDiscard,   // /dev/null
};

// Runs argv and writes everything it prints on standard output to `os`. Returns the exit status
// (0 to 255), or -1 with errno set: the program could not be started (an exit status of 127
// from the child means it was not found or not executable), or it was ended by a signal, in which
// case "Child process was killed by signal N" ends `os` and errno is ECHILD. An empty argv fails
// with EINVAL. Uses the clone path when run_command_through_clone is set, else the spawn path.
int read_command_output(std::ostream& os, const std::vector<std::string>& argv,
                        CommandStderr stderr_mode = CommandStderr::kInherit);

// posix_spawn: the C library's way of starting a program without copying the page tables.
int read_command_output_through_spawn(std::ostream& os, const std::vector<std::string>& argv,
                                      CommandStderr stderr_mode = CommandStderr::kInherit);

// clone sharing the caller's memory with a stack of its own (256 KiB); the caller's thread is
// suspended until the child has started the program, so the two never run on one memory at once.
int read_command_output_through_clone(std::ostream& os, const std::vector<std::string>& argv,
                                      CommandStderr stderr_mode = CommandStderr::kInherit);

}  // namespace base
