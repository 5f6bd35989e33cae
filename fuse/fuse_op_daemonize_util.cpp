#include "fuse/fuse_op_daemonize_util.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/logging.h"

namespace tovrafs {

namespace {

// Writes without raising SIGPIPE when the parent is gone: the signal is blocked in this thread
// for the write and a pending one is taken back, so other threads' dispositions stay untouched.
ssize_t write_without_sigpipe(int fd, const void* data, size_t size) {
    sigset_t pipe_set;
    sigset_t old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    ssize_t written;
    do {
        written = write(fd, data, size);
    } while (written < 0 && errno == EINTR);
    const int saved_errno = errno;
    if (written < 0 && saved_errno == EPIPE && !sigismember(&old_set, SIGPIPE)) {
        const timespec no_wait = {0, 0};
        sigtimedwait(&pipe_set, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    errno = saved_errno;
    return written;
}

}  // namespace

int read_daemonize_status(int fd) {
    int32_t status = 0;
    char* cursor = reinterpret_cast<char*>(&status);
    size_t received = 0;
    while (received < sizeof(status)) {
        const ssize_t n = read(fd, cursor + received, sizeof(status) - received);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return kDaemonizeStatusFailed;
        }
        received += static_cast<size_t>(n);
    }
    if (status < 0 || status > 255) {
        return kDaemonizeStatusFailed;
    }
    return status;
}

DaemonizeContext::~DaemonizeContext() {
    signal_status(kDaemonizeStatusFailed);
    if (_pipe_fd >= 0) {
        close(_pipe_fd);
    }
}

int DaemonizeContext::tovrafs_daemonize() {
    int fds[2];
    if (pipe(fds) != 0) {
        perror("tovrafs_daemonize: pipe");
        return -2;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        perror("tovrafs_daemonize: fork");
        close(fds[0]);
        close(fds[1]);
        return -2;
    }
    if (pid > 0) {
        close(fds[1]);
        const int status = read_daemonize_status(fds[0]);
        close(fds[0]);
        if (status != kDaemonizeStatusMounted) {
            printf("ERROR: fail to start tovramount in background mode, see more details in tovrafs.log\n");
            fflush(stdout);
        }
        _exit(status);
    }
    close(fds[0]);
    _pipe_fd = fds[1];
    _pipe_name = std::to_string(fds[1]);
    _pipe_guard = true;
    if (setsid() == -1) {
        perror("tovrafs_daemonize: setsid");
        return -1;
    }
    if (chdir("/") != 0) {
        // Only the working directory of the detached process is affected; start goes on.
    }
    const int null_fd = open("/dev/null", O_RDWR, 0);
    if (null_fd != -1) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        if (null_fd > 2) {
            close(null_fd);
        }
    }
    return 0;
}

int DaemonizeContext::adopt_pipe(const std::string& pipe_name, std::string* error) {
    char* end = nullptr;
    errno = 0;
    const long fd = pipe_name.empty() ? -1 : strtol(pipe_name.c_str(), &end, 10);
    if (fd <= 2 || fd > INT_MAX || errno != 0 || end == nullptr || *end != '\0') {
        *error = "not a descriptor number above 2";
        return -1;
    }
    struct stat st;
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode)) {
        *error = "not an inherited pipe";
        return -1;
    }
    const int flags = fcntl(static_cast<int>(fd), F_GETFL);
    if (flags == -1 || (flags & O_ACCMODE) != O_WRONLY) {
        *error = "not the write end of a pipe";
        return -1;
    }
    // Programs the mount starts (the mount helper) must not hold the parent's pipe open.
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    _pipe_fd = static_cast<int>(fd);
    _pipe_name = pipe_name;
    _pipe_guard = true;
    return 0;
}

void DaemonizeContext::signal_status(int32_t status) {
    if (!_pipe_guard) {
        return;
    }
    _pipe_guard = false;
    const int flags = fcntl(_pipe_fd, F_GETFL);
    if (flags != -1) {
        fcntl(_pipe_fd, F_SETFL, flags | O_NONBLOCK);
    }
    if (write_without_sigpipe(_pipe_fd, &status, sizeof(status)) != static_cast<ssize_t>(sizeof(status))) {
        PLOG(WARNING) << "fail to send start-up status " << status << " to the waiting parent";
    } else {
        VLOG(1) << "daemonize context pipe signal";
    }
    close(_pipe_fd);
    _pipe_fd = -1;
}

}  // namespace tovrafs
