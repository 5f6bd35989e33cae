// One raft_kv_server process driven by a test through its line protocol
// (test/node/tools/kv_server.cpp): started (in a network namespace when given one), killed with
// SIGKILL, stopped with SIGSTOP, restarted from its data directory.
//
// Every request is tagged, so many threads may have requests in flight at once; each waits for
// its own answer within a bound, and a request whose process died gets "" (its outcome unknown).
// Thread-safe. The destructor kills the process.

#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace raft {
namespace testing {

class KvProcess {
public:
    struct Options {
        std::string address;  // ip:port
        std::string peers;    // the group, as raft_kv_server takes it
        std::string dir;
        std::string netns;    // "" for the test's own namespace
        int election_timeout_ms = 300;
        bool has_leases = false;
    };

    explicit KvProcess(Options options) : _options(std::move(options)) {}
    ~KvProcess() { kill_now(); }
    KvProcess(const KvProcess&) = delete;
    KvProcess& operator=(const KvProcess&) = delete;

    // Starts the process (again), on the data it left.
    void start();
    // Ends the process at once (SIGKILL), as a crash would; waiting requests get "".
    void kill_now();
    // Sends signo (SIGSTOP, SIGCONT) to the running process.
    void signal(int signo);
    bool is_running();

    // One request, one answer line without its tag; "" when no answer came within timeout_ms or
    // the process ended first.
    std::string request(const std::string& line, int timeout_ms = 35000);

private:
    struct Channel;
    void read_answers(int fd, std::shared_ptr<Channel> channel);

    const Options _options;
    std::mutex _mutex;  // guards what follows
    pid_t _pid = -1;
    int _to_child = -1;
    int _from_child = -1;
    std::shared_ptr<Channel> _channel;  // the answers of the running incarnation
    std::thread _reader;
    uint64_t _next_tag = 0;
};

}  // namespace testing
}  // namespace raft
