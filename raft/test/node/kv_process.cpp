#include "raft/test/node/kv_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>

#include "base/logging.h"
#include "raft/test/node/network_lab.h"

namespace raft {
namespace testing {

struct KvProcess::Channel {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<uint64_t, std::string> answers;
    bool is_closed = false;
};

void KvProcess::start() {
    std::lock_guard<std::mutex> lck(_mutex);
    CHECK_LT(_pid, 0) << "already running";
    int to_child[2];
    int from_child[2];
    // Close-on-exec, so that no other member forked meanwhile keeps these pipes open.
    CHECK_EQ(0, pipe2(to_child, O_CLOEXEC));
    CHECK_EQ(0, pipe2(from_child, O_CLOEXEC));
    const std::string timeout = std::to_string(_options.election_timeout_ms);
    _pid = fork();
    CHECK_GE(_pid, 0);
    if (_pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        if (!_options.netns.empty() && enter_netns(_options.netns) != 0) {
            _exit(126);
        }
        execl(TOVRA_RAFT_KV_SERVER, TOVRA_RAFT_KV_SERVER, "proc", _options.address.c_str(),
              _options.peers.c_str(), _options.dir.c_str(), timeout.c_str(),
              _options.has_leases ? "lease" : static_cast<char*>(nullptr),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    _to_child = to_child[1];
    _from_child = from_child[0];
    // A stopped member must not block the test's writes.
    fcntl(_to_child, F_SETFL, fcntl(_to_child, F_GETFL) | O_NONBLOCK);
    _channel = std::make_shared<Channel>();
    _reader = std::thread(&KvProcess::read_answers, this, _from_child, _channel);
}

void KvProcess::kill_now() {
    std::lock_guard<std::mutex> lck(_mutex);
    if (_pid <= 0) {
        return;
    }
    kill(_pid, SIGCONT);
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
    _pid = -1;
    close(_to_child);
    // The child is gone and held the only other end: the reader sees the end of its answers.
    _reader.join();
    close(_from_child);
    _to_child = -1;
    _from_child = -1;
    _channel.reset();
}

void KvProcess::signal(int signo) {
    std::lock_guard<std::mutex> lck(_mutex);
    if (_pid > 0) {
        kill(_pid, signo);
    }
}

bool KvProcess::is_running() {
    std::lock_guard<std::mutex> lck(_mutex);
    return _pid > 0;
}

std::string KvProcess::request(const std::string& line, int timeout_ms) {
    std::shared_ptr<Channel> channel;
    uint64_t tag = 0;
    {
        std::lock_guard<std::mutex> lck(_mutex);
        if (_pid <= 0) {
            return "";
        }
        tag = ++_next_tag;
        const std::string out = "#" + std::to_string(tag) + " " + line + "\n";
        // Lines shorter than a pipe's atomic size go whole or not at all.
        if (write(_to_child, out.data(), out.size()) != ssize_t(out.size())) {
            return "";
        }
        channel = _channel;
    }
    std::unique_lock<std::mutex> lck(channel->mutex);
    const bool has_answer = channel->changed.wait_for(
        lck, std::chrono::milliseconds(timeout_ms),
        [&] { return channel->is_closed || channel->answers.count(tag) != 0; });
    auto it = channel->answers.find(tag);
    if (!has_answer || it == channel->answers.end()) {
        return "";
    }
    const std::string answer = it->second;
    channel->answers.erase(it);
    return answer;
}

void KvProcess::read_answers(int fd, std::shared_ptr<Channel> channel) {
    std::string buffer;
    char chunk[4096];
    while (true) {
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        buffer.append(chunk, size_t(n));
        size_t end;
        while ((end = buffer.find('\n')) != std::string::npos) {
            const std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            const size_t space = line.find(' ');
            if (line.empty() || line[0] != '#' || space == std::string::npos) {
                LOG(WARNING) << "untagged answer from " << _options.address << ": " << line;
                continue;
            }
            std::lock_guard<std::mutex> lck(channel->mutex);
            channel->answers[strtoull(line.c_str() + 1, nullptr, 10)] = line.substr(space + 1);
            channel->changed.notify_all();
        }
    }
    std::lock_guard<std::mutex> lck(channel->mutex);
    channel->is_closed = true;
    channel->changed.notify_all();
}

}  // namespace testing
}  // namespace raft
