// Helpers of the tests of connections: a call id that records the error a socket reports on it,
// a handle on the loopback peer (testing/fakes/loopback_peer.py), bounded waits and a count of the
// process's descriptors.

#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/endpoint.h"
#include "testing/cpp/fake_process.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/test/socket_test_peer.h"
#include "zthread/id.h"

namespace zelno {
namespace rpc {

// A call id that records the first error reported on it.
class FailureWatch {
public:
    FailureWatch();
    // Destroys the id unless an error did.
    ~FailureWatch();
    FailureWatch(const FailureWatch&) = delete;
    FailureWatch& operator=(const FailureWatch&) = delete;

    zthread_id_t id() const { return _id; }
    // The code of the error, 0 when none came within timeout_ms.
    int Wait(int timeout_ms, std::string* text = nullptr);

private:
    static int OnError(zthread_id_t id, void* data, int error_code, const std::string& text);

    zthread_id_t _id;
    std::mutex _mutex;
    std::condition_variable _cond;
    bool _fired;
    int _error_code;
    std::string _error_text;
};

// Polls condition every millisecond until it holds or timeout_ms passed.
bool WaitUntil(const std::function<bool()>& condition, int timeout_ms);

// The number of open descriptors of this process.
int CountOpenDescriptors();

// A free port of 127.0.0.1 at the moment of the call.
int PickFreePort();

// The loopback peer, run as a child process.
class LoopbackPeer {
public:
    // Null (with a test failure) when it cannot be started.
    static std::unique_ptr<LoopbackPeer> Start(const std::vector<std::string>& args = {});

    int port() const { return _process->port(); }
    base::EndPoint endpoint() const;
    pid_t pid() const { return _process->pid(); }

    // Sends a JSON command and returns its reply (empty on failure).
    std::string Command(const std::string& json);
    // The bytes recorded from all connections.
    std::string Received();
    // A number from the "stats" reply ("accepted", "open", "received_bytes"); -1 on failure.
    int64_t Stat(const char* name);
    // Kills the peer at once (SIGKILL) and reaps it.
    void Kill();

private:
    explicit LoopbackPeer(std::unique_ptr<tovra::testing::FakeProcess> process)
        : _process(std::move(process)) {}
    std::unique_ptr<tovra::testing::FakeProcess> _process;
};

}  // namespace rpc
}  // namespace zelno
