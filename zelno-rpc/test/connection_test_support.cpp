#include "zelno-rpc/test/connection_test_support.h"

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace zelno {
namespace rpc {

FailureWatch::FailureWatch() : _fired(false), _error_code(0) {
    if (zthread_id_create2(&_id, this, OnError) != 0) {
        ADD_FAILURE() << "Fail to create a call id";
    }
}

FailureWatch::~FailureWatch() {
    // Waits for a running error handler; a destroyed id refuses the lock.
    if (zthread_id_lock(_id, nullptr) == 0) {
        zthread_id_unlock_and_destroy(_id);
    }
}

int FailureWatch::OnError(zthread_id_t id, void* data, int error_code, const std::string& text) {
    FailureWatch* const watch = static_cast<FailureWatch*>(data);
    {
        std::lock_guard<std::mutex> guard(watch->_mutex);
        watch->_fired = true;
        watch->_error_code = error_code;
        watch->_error_text = text;
        watch->_cond.notify_all();
    }
    return zthread_id_unlock_and_destroy(id);
}

int FailureWatch::Wait(int timeout_ms, std::string* text) {
    std::unique_lock<std::mutex> guard(_mutex);
    _cond.wait_for(guard, std::chrono::milliseconds(timeout_ms), [this] { return _fired; });
    if (text != nullptr) {
        *text = _error_text;
    }
    return _fired ? _error_code : 0;
}

bool WaitUntil(const std::function<bool()>& condition, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int CountOpenDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    // ".", ".." and the descriptor of the listing itself.
    return count - 3;
}

int PickFreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

std::unique_ptr<LoopbackPeer> LoopbackPeer::Start(const std::vector<std::string>& args) {
    tovra::testing::FakeProcess::Options options;
    options.args = args;
    std::string error;
    std::unique_ptr<tovra::testing::FakeProcess> process =
        tovra::testing::FakeProcess::Start("loopback_peer.py", options, &error);
    if (process == nullptr) {
        ADD_FAILURE() << "Fail to start the loopback peer: " << error;
        return nullptr;
    }
    return std::unique_ptr<LoopbackPeer>(new LoopbackPeer(std::move(process)));
}

base::EndPoint LoopbackPeer::endpoint() const {
    base::EndPoint point;
    base::str2endpoint("127.0.0.1", port(), &point);
    return point;
}

std::string LoopbackPeer::Command(const std::string& json) {
    std::string reply;
    if (!_process->Command(json, &reply)) {
        return std::string();
    }
    return reply;
}

std::string LoopbackPeer::Received() {
    // In pieces, so that every reply stays a line of modest size.
    const int64_t total = Stat("received_bytes");
    const int64_t piece = 512 * 1024;
    std::string bytes;
    for (int64_t offset = 0; offset < total; offset += piece) {
        rapidjson::Document reply;
        reply.Parse(Command("{\"cmd\": \"received\", \"offset\": " + std::to_string(offset) +
                            ", \"length\": " + std::to_string(piece) + "}")
                        .c_str());
        if (reply.HasParseError() || !reply.IsObject() || !reply.HasMember("hex")) {
            ADD_FAILURE() << "No bytes from the loopback peer";
            return bytes;
        }
        const rapidjson::Value& hex = reply["hex"];
        for (rapidjson::SizeType i = 0; i + 1 < hex.GetStringLength(); i += 2) {
            const char digits[3] = {hex.GetString()[i], hex.GetString()[i + 1], 0};
            bytes.push_back(static_cast<char>(strtol(digits, nullptr, 16)));
        }
    }
    return bytes;
}

int64_t LoopbackPeer::Stat(const char* name) {
    rapidjson::Document reply;
    reply.Parse(Command("{\"cmd\": \"stats\"}").c_str());
    if (reply.HasParseError() || !reply.IsObject() || !reply.HasMember(name)) {
        return -1;
    }
    return reply[name].GetInt64();
}

void LoopbackPeer::Kill() {
    kill(_process->pid(), SIGKILL);
    _process->Stop();
}

}  // namespace rpc
}  // namespace zelno
