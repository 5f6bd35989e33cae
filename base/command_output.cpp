#include "base/command_output.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <new>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "base/zthread_seam.h"

extern char** environ;

namespace base {

DEFINE_bool(run_command_through_clone, false,
            "(Linux specific) Run command with clone syscall to avoid the costly page table "
            "duplication");

namespace {

const size_t kChildStackBytes = 256 * 1024;

// Descriptors of one run, closed on every path.
struct CommandPipes {
    int read_fd = -1;
    int write_fd = -1;
    int null_fd = -1;
    ~CommandPipes() {
        for (int fd : {read_fd, write_fd, null_fd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    // 0, or -1 with errno.
    int Open(CommandStderr stderr_mode) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            PLOG(ERROR) << "Fail to pipe";
            return -1;
        }
        read_fd = fds[0];
        write_fd = fds[1];
        if (stderr_mode == CommandStderr::kDiscard) {
            null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null_fd < 0) {
                PLOG(ERROR) << "Fail to open /dev/null";
                return -1;
            }
        }
        return 0;
    }
    int stderr_target(CommandStderr stderr_mode) const {
        switch (stderr_mode) {
        case CommandStderr::kToOutput:
            return write_fd;
        case CommandStderr::kDiscard:
            return null_fd;
        case CommandStderr::kInherit:
            break;
        }
        return -1;
    }
};

// The argument vector as exec wants it; the strings stay owned by `argv`.
std::vector<char*> ExecArguments(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    return args;
}

// The checks and descriptors every run starts with. 0, or -1 with errno.
int PrepareRun(const std::vector<std::string>& argv, CommandStderr stderr_mode,
               CommandPipes* pipes) {
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    return pipes->Open(stderr_mode);
}

// Copies the child's output to `os` until it closes its end.
void ReadAll(int fd, std::ostream& os) {
    char buffer[1024];
    for (;;) {
        const ssize_t nr = read(fd, buffer, sizeof(buffer));
        if (nr > 0) {
            os.write(buffer, nr);
        } else if (nr == 0) {
            break;
        } else if (errno != EINTR) {
            PLOG(ERROR) << "Encountered error while reading for the pipe";
            break;
        }
    }
}

// Waits for `pid` without holding up other user-space threads. `killed_prefix` starts the text
// written when a signal ended the child.
int WaitChild(pid_t pid, std::ostream& os, const std::string& killed_prefix) {
    int status = 0;
    for (;;) {
        const pid_t rc = waitpid(pid, &status, WNOHANG | __WALL);
        if (rc == pid) {
            break;
        }
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        GetZthreadServices()->usleep(1000);
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        os << killed_prefix << " was killed by signal " << WTERMSIG(status);
    }
    errno = ECHILD;
    return -1;
}

// Reads the started child's output, then waits for it.
int CollectOutput(CommandPipes* pipes, pid_t pid, std::ostream& os,
                  const std::string& killed_prefix) {
    close(pipes->write_fd);
    pipes->write_fd = -1;
    ReadAll(pipes->read_fd, os);
    return WaitChild(pid, os, killed_prefix);
}

struct CloneArguments {
    char** argv;
    int write_fd;
    int stderr_fd;
};

int RunInClone(void* arg) {
    const CloneArguments* a = static_cast<const CloneArguments*>(arg);
    if (dup2(a->write_fd, STDOUT_FILENO) < 0) {
        _exit(127);
    }
    if (a->stderr_fd >= 0 && dup2(a->stderr_fd, STDERR_FILENO) < 0) {
        _exit(127);
    }
    execvp(a->argv[0], a->argv);
    _exit(127);
}

}  // namespace

int read_command_output_through_spawn(std::ostream& os, const std::vector<std::string>& argv,
                                      CommandStderr stderr_mode) {
    CommandPipes pipes;
    if (PrepareRun(argv, stderr_mode, &pipes) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes.write_fd, STDOUT_FILENO);
    const int stderr_fd = pipes.stderr_target(stderr_mode);
    if (stderr_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
    }
    std::vector<char*> args = ExecArguments(argv);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return CollectOutput(&pipes, pid, os, "Child process");
}

int read_command_output_through_clone(std::ostream& os, const std::vector<std::string>& argv,
                                      CommandStderr stderr_mode) {
    CommandPipes pipes;
    if (PrepareRun(argv, stderr_mode, &pipes) != 0) {
        return -1;
    }
    std::unique_ptr<char[]> stack(new (std::nothrow) char[kChildStackBytes]);
    if (stack == nullptr) {
        LOG(ERROR) << "Fail to alloc stack for the child process";
        errno = ENOMEM;
        return -1;
    }
    std::vector<char*> args = ExecArguments(argv);
    CloneArguments clone_args = {args.data(), pipes.write_fd, pipes.stderr_target(stderr_mode)};
    // CLONE_VFORK: the child runs on our memory until it execs; we must not touch it meanwhile.
    const pid_t pid = clone(RunInClone, stack.get() + kChildStackBytes,
                            CLONE_VM | CLONE_VFORK | CLONE_UNTRACED | CLONE_IO | SIGCHLD,
                            &clone_args);
    if (pid < 0) {
        PLOG(ERROR) << "Fail to clone child process";
        return -1;
    }
    return CollectOutput(&pipes, pid, os, "Child process(" + std::to_string(pid) + ")");
}

int read_command_output(std::ostream& os, const std::vector<std::string>& argv,
                        CommandStderr stderr_mode) {
    if (FLAGS_run_command_through_clone) {
        return read_command_output_through_clone(os, argv, stderr_mode);
    }
    return read_command_output_through_spawn(os, argv, stderr_mode);
}

}  // namespace base
