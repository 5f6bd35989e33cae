#include "fuselib/test/process_util.h"

#include <dirent.h>
#include <grp.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace fuselib_test {
namespace {

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? (int)left.count() : 0;
}

}  // namespace

int RunCommand(const std::vector<std::string>& argv, int timeout_ms, std::string* output) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) == -1) return -1;
    pid_t pid = fork();
    if (pid == -1) {
        close(out[0]);
        close(out[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(out[1], 1);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool timed_out = false;
    char buf[4096];
    for (;;) {
        struct pollfd p = {out[0], POLLIN, 0};
        int res = poll(&p, 1, remaining_ms(deadline));
        if (res == -1 && errno == EINTR) continue;
        if (res <= 0) {
            timed_out = true;
            break;
        }
        ssize_t n = read(out[0], buf, sizeof(buf));
        if (n <= 0) break;
        if (output) output->append(buf, n);
    }
    close(out[0]);

    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (timed_out || remaining_ms(deadline) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(2000);
    }
    if (timed_out) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int WaitForChild(pid_t pid, int timeout_ms) {
    int status = 0;
    bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int RunInChild(const std::function<int()>& body, int timeout_ms) {
    pid_t pid = fork();
    if (pid == -1) return -1;
    if (pid == 0) _exit(body() & 0xff);
    return WaitForChild(pid, timeout_ms);
}

int RunAsUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<int()>& body,
              int timeout_ms) {
    return RunInChild(
        [&] {
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 255;
            return body();
        },
        timeout_ms);
}

bool ThreadAlive(int tid) {
    return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

int CountFuseDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int count = 0;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[PATH_MAX];
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (strcmp(target, "/dev/fuse") == 0) count++;
    }
    closedir(dir);
    return count;
}

}  // namespace fuselib_test
