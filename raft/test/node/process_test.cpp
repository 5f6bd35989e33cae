// Three members, each in a process of its own on loopback, driven through their line protocol
// (test/node/tools/kv_server.cpp): killed with SIGKILL, stopped with SIGSTOP, restarted from disk.
// Every read of an answer is bounded; the processes are killed when a test ends, whatever its
// outcome.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "raft/test/node/node_test_util.h"

namespace raft {
namespace testing {
namespace {

class KvProcess {
public:
    KvProcess(const std::string& address, const std::string& peers, const std::string& dir)
        : _address(address), _peers(peers), _dir(dir) {}
    ~KvProcess() { kill_now(); }

    void start() {
        int to_child[2];
        int from_child[2];
        CHECK_EQ(0, pipe(to_child));
        CHECK_EQ(0, pipe(from_child));
        _pid = fork();
        CHECK_GE(_pid, 0);
        if (_pid == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            close(to_child[1]);
            close(from_child[0]);
            execl(TOVRA_RAFT_KV_SERVER, TOVRA_RAFT_KV_SERVER, "proc", _address.c_str(),
                  _peers.c_str(), _dir.c_str(), "300", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        _to_child = to_child[1];
        _from_child = from_child[0];
        _buffer.clear();
    }

    // Ends the process at once (SIGKILL), as a crash would.
    void kill_now() {
        if (_pid <= 0) {
            return;
        }
        kill(_pid, SIGCONT);
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        _pid = -1;
        close(_to_child);
        close(_from_child);
    }

    void signal(int signo) { kill(_pid, signo); }
    bool is_running() const { return _pid > 0; }

    // One request, one answer line; "" when no answer came within timeout_ms.
    std::string request(const std::string& line, int timeout_ms = 35000) {
        const std::string out = line + "\n";
        if (write(_to_child, out.data(), out.size()) != ssize_t(out.size())) {
            return "";
        }
        return read_line(timeout_ms);
    }

private:
    std::string read_line(int timeout_ms) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            const size_t end = _buffer.find('\n');
            if (end != std::string::npos) {
                const std::string line = _buffer.substr(0, end);
                _buffer.erase(0, end + 1);
                return line;
            }
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now())
                                     .count());
            if (left <= 0) {
                return "";
            }
            pollfd pfd = {_from_child, POLLIN, 0};
            if (poll(&pfd, 1, left) <= 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = read(_from_child, buf, sizeof(buf));
            if (n <= 0) {
                return "";
            }
            _buffer.append(buf, size_t(n));
        }
    }

    std::string _address;
    std::string _peers;
    std::string _dir;
    pid_t _pid = -1;
    int _to_child = -1;
    int _from_child = -1;
    std::string _buffer;
};

class ProcessClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir_template[] = "/tmp/raft_process_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir_template));
        _root = dir_template;
        std::vector<std::string> addresses;
        std::string peers;
        for (int i = 0; i < 3; ++i) {
            addresses.push_back("127.0.0.1:" + std::to_string(pick_free_port()));
            peers += (i == 0 ? "" : ",") + addresses.back() + ":0";
        }
        for (int i = 0; i < 3; ++i) {
            _processes.emplace_back(
                new KvProcess(addresses[i], peers, _root + "/" + std::to_string(i)));
            _processes.back()->start();
        }
    }

    void TearDown() override {
        _processes.clear();
        base::DeleteFile(base::FilePath(_root), true);
    }

    // The running member that says it leads, or -1 after the bound.
    int wait_leader(int exclude = -1) {
        int leader = -1;
        wait_until(
            [&] {
                for (int i = 0; i < 3; ++i) {
                    if (i != exclude && _processes[i]->is_running() &&
                        _processes[i]->request("leader", 2000) == "leader 1") {
                        leader = i;
                        return true;
                    }
                }
                return false;
            },
            20000);
        return leader;
    }

    // Every running member applied the same entries, count of them.
    void expect_applied_alike(size_t count) {
        std::string reference;
        for (int i = 0; i < 3; ++i) {
            if (!_processes[i]->is_running()) {
                continue;
            }
            std::string answer;
            EXPECT_TRUE(wait_until(
                [&] {
                    answer = _processes[i]->request("applied", 2000);
                    std::istringstream in(answer);
                    std::string word;
                    size_t n = 0;
                    in >> word >> n;
                    return n >= count;
                },
                20000))
                << "member " << i << ": " << answer;
            if (reference.empty()) {
                reference = answer;
            }
            EXPECT_EQ(reference, answer) << "member " << i;
        }
    }

    std::string _root;
    std::vector<std::unique_ptr<KvProcess>> _processes;
};

TEST_F(ProcessClusterTest, ThousandProposalsAreAppliedAlike) {
    const int leader = wait_leader();
    ASSERT_GE(leader, 0);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ("ok ", _processes[leader]->request("kv put k" + std::to_string(i % 10) + " " +
                                                     std::to_string(i)));
    }
    expect_applied_alike(1000);
}

TEST_F(ProcessClusterTest, KilledLeaderIsReplacedAndCatchesUpFromDisk) {
    const int leader = wait_leader();
    ASSERT_GE(leader, 0);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ("ok ", _processes[leader]->request("kv put a " + std::to_string(i)));
    }
    _processes[leader]->kill_now();
    const int new_leader = wait_leader(leader);
    ASSERT_GE(new_leader, 0);
    EXPECT_EQ("ok 19", _processes[new_leader]->request("kv get a"));
    ASSERT_EQ("ok ", _processes[new_leader]->request("kv put a after"));
    _processes[leader]->start();
    expect_applied_alike(22);
}

TEST_F(ProcessClusterTest, StoppedLeaderLosesLeadershipAndConverges) {
    const int leader = wait_leader();
    ASSERT_GE(leader, 0);
    ASSERT_EQ("ok ", _processes[leader]->request("kv put b 1"));
    _processes[leader]->signal(SIGSTOP);
    const int new_leader = wait_leader(leader);
    ASSERT_GE(new_leader, 0);
    ASSERT_EQ("ok 1", _processes[new_leader]->request("kv cas b 1 2"));
    _processes[leader]->signal(SIGCONT);
    // The old leader learns of the new term and follows.
    EXPECT_TRUE(wait_until([&] { return _processes[leader]->request("leader", 2000) == "leader 0"; }));
    expect_applied_alike(2);
    EXPECT_EQ("ok 2", _processes[new_leader]->request("kv get b"));
}

}  // namespace
}  // namespace testing
}  // namespace raft
