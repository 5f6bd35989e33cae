// The Python peer of the native protocol (testing/fakes/native_rpc.py) run as the echo server of
// the channel tests, with helpers that speak its commands.

#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "base/endpoint.h"
#include "testing/cpp/fake_process.h"

namespace zelno {
namespace rpc {

class NativeEchoPeer {
public:
    // Null (with a test failure) when it cannot be started. `name` goes into served_by.
    static std::unique_ptr<NativeEchoPeer> Start(const std::string& name = "echo");

    int port() const { return _process->port(); }
    base::EndPoint endpoint() const;
    // "127.0.0.1:<port>".
    std::string address() const;

    // Sends a JSON command and returns its reply (empty on failure).
    std::string Command(const std::string& json);
    // A number of the "stats" reply ("accepted", "open", "requests"); -1 on failure.
    int64_t Stat(const char* name);

private:
    explicit NativeEchoPeer(std::unique_ptr<tovra::testing::FakeProcess> process)
        : _process(std::move(process)) {}
    std::unique_ptr<tovra::testing::FakeProcess> _process;
};

}  // namespace rpc
}  // namespace zelno
