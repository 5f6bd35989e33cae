#include "zelno-rpc/test/native_echo_peer.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace zelno {
namespace rpc {

std::unique_ptr<NativeEchoPeer> NativeEchoPeer::Start(const std::string& name) {
    tovra::testing::FakeProcess::Options options;
    options.args = {"--name", name};
    std::string error;
    std::unique_ptr<tovra::testing::FakeProcess> process =
        tovra::testing::FakeProcess::Start("native_rpc.py", options, &error);
    if (process == nullptr) {
        ADD_FAILURE() << "Fail to start the native echo peer: " << error;
        return nullptr;
    }
    return std::unique_ptr<NativeEchoPeer>(new NativeEchoPeer(std::move(process)));
}

base::EndPoint NativeEchoPeer::endpoint() const {
    base::EndPoint point;
    base::str2endpoint("127.0.0.1", port(), &point);
    return point;
}

std::string NativeEchoPeer::address() const { return "127.0.0.1:" + std::to_string(port()); }

std::string NativeEchoPeer::Command(const std::string& json) {
    std::string reply;
    if (!_process->Command(json, &reply)) {
        return std::string();
    }
    return reply;
}

int64_t NativeEchoPeer::Stat(const char* name) {
    const std::string reply = Command("{\"cmd\": \"stats\"}");
    const std::string key = std::string("\"") + name + "\": ";
    const size_t at = reply.find(key);
    if (at == std::string::npos) {
        return -1;
    }
    return strtoll(reply.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace rpc
}  // namespace zelno
