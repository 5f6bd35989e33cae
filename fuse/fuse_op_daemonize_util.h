// The background start of the mount. The invoking process forks and waits; the child detaches and
// starts the program again in the foreground, and that process reports one 4-byte status (0 the
// file system is mounted, 32 the start failed before mounting) through a pipe made before the
// fork, whose write end it inherits and names with "--tovra_pipe=<descriptor>". The waiting parent
// exits with the status; a child that dies before reporting closes the pipe, and the parent then
// exits with 32 as well, never waiting for ever.
//
// No path is ever opened for the status, so "--tovra_pipe=" cannot make the process write into a
// file: the value must name an inherited descriptor that is the write end of a pipe.

#pragma once

#include <stdint.h>

#include <string>

namespace tovrafs {

// Status values that cross the pipe.
constexpr int32_t kDaemonizeStatusMounted = 0;
constexpr int32_t kDaemonizeStatusFailed = 32;

// The parent-notification state of one mounting process. Lives on the start-up thread's stack;
// its destructor reports kDaemonizeStatusFailed when a status is still owed.
class DaemonizeContext {
public:
    DaemonizeContext() = default;
    ~DaemonizeContext();

    // Forks. In the parent: waits for the status and ends the process with it (never returns).
    // In the child: takes the pipe's write end, starts a new session, changes to "/", points the
    // standard streams at "/dev/null" and returns 0. Returns -2 when the pipe cannot be made or
    // the process cannot fork (after perror), -1 when the child cannot start a new session (the
    // parent then exits with kDaemonizeStatusFailed).
    int tovrafs_daemonize();

    // Takes the write end named by the value of "--tovra_pipe=" (a decimal descriptor) and owes
    // its status from now on. Returns 0, or -1 with a reason in *error when the value is not the
    // write end of a pipe this process holds (nothing is written to it then).
    int adopt_pipe(const std::string& pipe_name, std::string* error);

    // The value the re-executed program gets after "--tovra_pipe=".
    const std::string& pipe_name() const { return _pipe_name; }
    bool has_pipe_guard() const { return _pipe_guard; }

    // Sends status once, without blocking, when a status is still owed, then closes the pipe.
    void signal_status(int32_t status);

private:
    DaemonizeContext(const DaemonizeContext&) = delete;
    DaemonizeContext& operator=(const DaemonizeContext&) = delete;

    bool _pipe_guard = false;  // this process still owes the waiting parent a status
    std::string _pipe_name;
    int _pipe_fd = -1;
};

// The waiting parent's side, also for tests: reads exactly 4 bytes from fd. Returns the status to
// exit with: the one read when it is 0 to 255, else kDaemonizeStatusFailed (also after a short
// read, an error or an end of file).
int read_daemonize_status(int fd);

}  // namespace tovrafs
