// FakeProcess: one fake of an outside service (testing/fakes/), run as a child process of a test.
//
// Every fake prints the port it listens on as its first line of output, then answers one line of
// reply on its standard output for every command line it reads on its standard input, and ends
// when its input ends. Start() waits (bounded) for the port line; the destructor ends the fake,
// bounded, whatever way the test ends. A fake also dies with the thread that started it, so a
// crashed test leaves none behind: start fakes from the test's own thread.
//
// Starting a fake makes the process ignore SIGPIPE, so that a command to a fake that died fails
// instead of ending the test. A FakeProcess is used by one thread at a time.

#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace tovra {
namespace testing {

class FakeProcess {
public:
    struct Options {
        // Command-line arguments after the script.
        std::vector<std::string> args;
        // "NAME=value" entries added to the test's environment.
        std::vector<std::string> environment;
        // How long to wait for the port line.
        int start_timeout_ms = 15000;
        // The program that runs the fake; empty: Debian's python3.
        std::string interpreter;
    };

    // Runs fake (a file name in testing/fakes/, or an absolute path) under options.interpreter.
    // Null with *error set when the fake cannot be started, ends early or prints no port in time.
    static std::unique_ptr<FakeProcess> Start(const std::string& fake, const Options& options,
                                              std::string* error);
    ~FakeProcess();
    FakeProcess(const FakeProcess&) = delete;
    FakeProcess& operator=(const FakeProcess&) = delete;

    int port() const { return _port; }
    pid_t pid() const { return _pid; }

    // Writes line (without its line feed) to the fake and waits at most timeout_ms for one line of
    // reply. False when the fake is gone or did not answer in time.
    bool Command(const std::string& line, std::string* reply, int timeout_ms = 10000);

    // Ends the fake: closes its input, then sends SIGTERM and at last SIGKILL when it lingers, and
    // reaps it. Returns within a few seconds; later calls do nothing.
    void Stop();

    // The absolute folder of the fakes.
    static std::string FakesDirectory();

    // A JSON string literal for text (quotes and escapes included), for command lines.
    static std::string Quote(const std::string& text);

private:
    FakeProcess(pid_t pid, int input_fd, int output_fd) :
        _pid(pid), _input_fd(input_fd), _output_fd(output_fd) {}

    // One line of the fake's output without its line feed; false on timeout or end of output.
    bool ReadLine(std::string* line, int timeout_ms);
    // Waits up to timeout_ms for the fake to end; true when it has been reaped.
    bool WaitForExit(int timeout_ms);

    pid_t _pid;
    int _input_fd;
    int _output_fd;
    int _port = 0;
    std::string _pending;  // output read past the last full line
};

}  // namespace testing
}  // namespace tovra
