#include "testing/cpp/fake_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

#ifndef TOVRA_TESTING_FAKES_DIR
#error "the build names the folder of the fakes"
#endif
#ifndef TOVRA_TESTING_PYTHON
#define TOVRA_TESTING_PYTHON "/usr/bin/python3"
#endif

namespace tovra {
namespace testing {

namespace {

long long now_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

void close_if_open(int* fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

}  // namespace

std::string FakeProcess::FakesDirectory() { return TOVRA_TESTING_FAKES_DIR; }

std::string FakeProcess::Quote(const std::string& text) {
    std::string quoted = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            quoted.push_back('\\');
            quoted.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            quoted.append(escaped);
        } else {
            quoted.push_back(static_cast<char>(c));
        }
    }
    quoted.push_back('"');
    return quoted;
}

std::unique_ptr<FakeProcess> FakeProcess::Start(const std::string& fake, const Options& options,
                                                std::string* error) {
    signal(SIGPIPE, SIG_IGN);
    std::string script = fake.empty() || fake[0] == '/' ? fake : FakesDirectory() + "/" + fake;
    if (access(script.c_str(), R_OK) != 0) {
        *error = "no fake at " + script;
        return nullptr;
    }

    // Everything the child needs is made before fork(): after it only exec-safe calls run.
    const std::string interpreter =
        options.interpreter.empty() ? std::string(TOVRA_TESTING_PYTHON) : options.interpreter;
    std::vector<std::string> arguments = {interpreter, script};
    arguments.insert(arguments.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(&argument[0]);
    }
    argv.push_back(nullptr);
    // No byte-code files in the source tree; every line of output at once.
    std::vector<std::string> environment = {"PYTHONDONTWRITEBYTECODE=1", "PYTHONUNBUFFERED=1"};
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(&entry[0]);
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
        envp.push_back(*entry);
    }
    envp.push_back(nullptr);

    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return nullptr;
    }
    if (pipe2(output, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        close(input[0]);
        close(input[1]);
        return nullptr;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(input[0]);
    close(output[1]);
    if (pid < 0) {
        *error = std::string("fork: ") + strerror(errno);
        close(input[1]);
        close(output[0]);
        return nullptr;
    }

    std::unique_ptr<FakeProcess> process(new FakeProcess(pid, input[1], output[0]));
    std::string line;
    if (!process->ReadLine(&line, options.start_timeout_ms)) {
        *error = "fake " + script + " printed no port within " +
                 std::to_string(options.start_timeout_ms) + " ms";
        return nullptr;
    }
    char* end = nullptr;
    long port = strtol(line.c_str(), &end, 10);
    if (line.empty() || *end != '\0' || port <= 0 || port > 65535) {
        *error = "fake " + script + " printed '" + line + "' instead of its port";
        return nullptr;
    }
    process->_port = static_cast<int>(port);
    return process;
}

FakeProcess::~FakeProcess() { Stop(); }

bool FakeProcess::ReadLine(std::string* line, int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    while (true) {
        size_t end = _pending.find('\n');
        if (end != std::string::npos) {
            line->assign(_pending, 0, end);
            _pending.erase(0, end + 1);
            return true;
        }
        long long left = deadline - now_ms();
        if (left <= 0 || _output_fd < 0) {
            return false;
        }
        pollfd ready = {_output_fd, POLLIN, 0};
        int rc = poll(&ready, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            return false;
        }
        char buffer[65536];
        ssize_t count = read(_output_fd, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        _pending.append(buffer, static_cast<size_t>(count));
    }
}

bool FakeProcess::Command(const std::string& line, std::string* reply, int timeout_ms) {
    if (_input_fd < 0) {
        return false;
    }
    std::string message = line + "\n";
    size_t written = 0;
    while (written < message.size()) {
        ssize_t count = write(_input_fd, message.data() + written, message.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        written += static_cast<size_t>(count);
    }
    return ReadLine(reply, timeout_ms);
}

bool FakeProcess::WaitForExit(int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    while (true) {
        pid_t done = waitpid(_pid, nullptr, WNOHANG);
        if (done == _pid || (done < 0 && errno == ECHILD)) {
            return true;
        }
        if (now_ms() >= deadline) {
            return false;
        }
        usleep(5000);
    }
}

void FakeProcess::Stop() {
    if (_pid <= 0) {
        return;
    }
    close_if_open(&_input_fd);
    if (!WaitForExit(1000)) {
        kill(_pid, SIGTERM);
        if (!WaitForExit(1000)) {
            kill(_pid, SIGKILL);
            WaitForExit(5000);
        }
    }
    _pid = -1;
    close_if_open(&_output_fd);
}

}  // namespace testing
}  // namespace tovra
