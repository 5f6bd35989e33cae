// MetaServerProcess: one metadata-server program run as a child process of a test, listening on
// a loopback address and keeping its data under a folder of the test's own. Its standard output
// and error are appended to "<dir>.log", which stays for a failing test to be read.
//
// The destructor kills the program with SIGKILL and reaps it, whatever way the test ends, so a
// test that restarts a member (kill_now, then start again) finds its store and log where they
// were. Used by one thread at a time.

#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tovra {
namespace testing {

class MetaServerProcess {
public:
    // program: the path of the metadata-server program; address: "ip:port" to listen on; dir:
    // its data folder (made by the program when missing).
    MetaServerProcess(std::string program, std::string address, std::string dir);
    ~MetaServerProcess();
    MetaServerProcess(const MetaServerProcess&) = delete;
    MetaServerProcess& operator=(const MetaServerProcess&) = delete;

    // Starts the program with its listen address and data folder, then flags ("--name=value").
    // False when it could not be forked. Does not wait for the program to serve.
    bool start(const std::vector<std::string>& flags = std::vector<std::string>());
    // Kills the program with SIGKILL and reaps it; nothing when it does not run.
    void kill_now();

    const std::string& address() const { return _address; }
    bool is_running() const { return _pid > 0; }

    // The flags of a member of the namespace group of peers ("ip:port:0,..."), found by clients
    // and configuration trackers under "tovrafs_namespace", learning its namespaces from master;
    // elections and access refreshes are short, for tests.
    static std::vector<std::string> namespace_group_flags(const std::string& peers,
                                                          const std::string& master);

private:
    std::string _program;
    std::string _address;
    std::string _dir;
    pid_t _pid = -1;
};

}  // namespace testing
}  // namespace tovra
