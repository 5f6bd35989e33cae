// The Python peer of the ulp, quhead and jtp frames (legacy_frame_peer.py) from C++ tests: starts it
// for one protocol and reads its JSON replies.

#pragma once

#include <memory>
#include <string>

#include <rapidjson/document.h>

#include "testing/cpp/fake_process.h"

namespace zelno {
namespace rpc {

class LegacyFramePeer {
public:
    // Null with *error set when the peer cannot start.
    static std::unique_ptr<LegacyFramePeer> Start(const std::string& protocol, std::string* error);

    int port() const { return _process->port(); }

    // Sends one command line; false when the peer did not answer or answered {"ok": false}.
    bool Command(const std::string& line, rapidjson::Document* reply);

private:
    explicit LegacyFramePeer(std::unique_ptr<tovra::testing::FakeProcess> process)
        : _process(std::move(process)) {}

    std::unique_ptr<tovra::testing::FakeProcess> _process;
};

// Lower-case hex of bytes, and back.
std::string ToHex(const std::string& bytes);
std::string FromHex(const std::string& hex);

}  // namespace rpc
}  // namespace zelno
