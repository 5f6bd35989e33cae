// Members in processes of their own (raft_snapshot_server): a follower killed with SIGKILL while
// it installs the leader's snapshot restarts into a consistent state, with no half snapshot and
// no temporary directory left.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "raft/test/node/node_test_util.h"
#include "raft/test/snapshot/snapshot_test_util.h"
#include "raft/test/support/test_support.h"

namespace raft {
namespace testing {
namespace {

// One raft_snapshot_server, driven line by line. Every answer is awaited within a bound; the
// destructor kills the process.
class MemberProcess {
public:
    MemberProcess(std::string address, std::string peers, std::string dir)
        : _address(std::move(address)), _peers(std::move(peers)), _dir(std::move(dir)) {}
    ~MemberProcess() { kill_now(); }

    void start(const std::vector<std::string>& flags = {}) {
        kill_now();
        int to_child[2];
        int from_child[2];
        CHECK_EQ(0, pipe2(to_child, O_CLOEXEC));
        CHECK_EQ(0, pipe2(from_child, O_CLOEXEC));
        std::vector<std::string> args = {TOVRA_RAFT_SNAPSHOT_SERVER};
        args.insert(args.end(), flags.begin(), flags.end());
        for (const std::string& arg : {std::string("proc"), _address, _peers, _dir}) {
            args.push_back(arg);
        }
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(&arg[0]);
        }
        argv.push_back(nullptr);
        _pid = fork();
        CHECK_GE(_pid, 0);
        if (_pid == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        _to_child = to_child[1];
        _from_child = from_child[0];
        _buffer.clear();
    }
    void kill_now() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
            _pid = -1;
        }
        if (_to_child >= 0) {
            close(_to_child);
            close(_from_child);
            _to_child = _from_child = -1;
        }
    }
    // The answer line, or "" when none came within timeout_ms.
    std::string request(const std::string& line, int timeout_ms = 60000) {
        const std::string out = line + "\n";
        if (_to_child < 0 || write(_to_child, out.data(), out.size()) != ssize_t(out.size())) {
            return "";
        }
        const int64_t deadline = base::monotonic_time_ms() + timeout_ms;
        for (;;) {
            const size_t end = _buffer.find('\n');
            if (end != std::string::npos) {
                const std::string answer = _buffer.substr(0, end);
                _buffer.erase(0, end + 1);
                return answer;
            }
            const int64_t left = deadline - base::monotonic_time_ms();
            pollfd pfd = {_from_child, POLLIN, 0};
            if (left <= 0 || poll(&pfd, 1, int(left)) <= 0) {
                return "";
            }
            char chunk[4096];
            const ssize_t n = read(_from_child, chunk, sizeof(chunk));
            if (n <= 0) {
                return "";
            }
            _buffer.append(chunk, size_t(n));
        }
    }
    bool is_leader() { return request("leader", 5000) == "leader 1"; }
    std::string snapshot_dir() const { return _dir + "/snapshot"; }

private:
    const std::string _address;
    const std::string _peers;
    const std::string _dir;
    pid_t _pid = -1;
    int _to_child = -1;
    int _from_child = -1;
    std::string _buffer;
};

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

off_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(SnapshotProcessTest, KilledDuringInstallRestartsConsistentWithoutTemp) {
    char dir_template[] = "/tmp/raft_snapshot_process.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir_template));
    const std::string root = dir_template;
    struct Cleanup {
        std::string root;
        ~Cleanup() { base::DeleteFile(base::FilePath(root), true); }
    } cleanup{root};

    std::vector<std::string> addresses;
    std::string peers;
    for (int i = 0; i < 3; ++i) {
        addresses.push_back("127.0.0.1:" + std::to_string(pick_free_port()));
        peers += (i == 0 ? "" : ",") + addresses.back() + ":0";
    }
    std::vector<std::unique_ptr<MemberProcess>> members;
    for (int i = 0; i < 3; ++i) {
        members.emplace_back(
            new MemberProcess(addresses[i] + ":0", peers, root + "/" + std::to_string(i)));
    }
    // Two members make a quorum; the third joins later, behind the leader's first log entry.
    members[0]->start();
    members[1]->start();
    int leader = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            for (int i = 0; i < 2; ++i) {
                if (members[i]->is_leader()) {
                    leader = i;
                    return true;
                }
            }
            return false;
        },
        15000));
    const int other = 1 - leader;
    // About 4 MiB of state; two snapshots so that the log before the second is dropped.
    ASSERT_EQ("ok", members[leader]->request("put 1 1000 4096"));
    for (int i : {leader, other}) {
        ASSERT_EQ("ok", members[i]->request("snapshot"));
    }
    ASSERT_EQ("ok", members[leader]->request("put 1001 20 4096"));
    const std::string applied = members[leader]->request("applied");
    ASSERT_TRUE(wait_until([&] { return members[other]->request("applied") == applied; }));
    for (int i : {leader, other}) {
        ASSERT_EQ("ok", members[i]->request("snapshot"));
    }
    const std::vector<std::string> leader_snapshots = list_dir(members[leader]->snapshot_dir());
    ASSERT_EQ(1u, leader_snapshots.size());
    const std::string snapshot = leader_snapshots[0];

    // Small pieces make the install take long enough to be caught in the middle.
    MemberProcess& follower = *members[2];
    follower.start({"--raft_max_byte_count_per_rpc=1024"});
    const std::string temp = follower.snapshot_dir() + "/temp";
    ASSERT_TRUE(wait_until([&] { return file_size(temp + "/data") > 0; }, 30000))
        << "the install never started";
    follower.kill_now();
    ASSERT_LT(file_size(temp + "/data"),
              file_size(members[leader]->snapshot_dir() + "/" + snapshot + "/data"))
        << "the install ended before the kill";
    for (const std::string& name : list_dir(follower.snapshot_dir())) {
        EXPECT_TRUE(name == "temp") << "half snapshot published: " << name;
    }

    follower.start();
    ASSERT_TRUE(wait_until([&] { return follower.request("applied") == applied; }, 60000));
    ASSERT_EQ("ok", members[leader]->request("put 1021 5 16"));
    const std::string applied_after = members[leader]->request("applied");
    ASSERT_TRUE(wait_until([&] { return follower.request("applied") == applied_after; }));
    EXPECT_EQ(std::vector<std::string>{snapshot}, list_dir(follower.snapshot_dir()));
    EXPECT_EQ(tree_contents(members[leader]->snapshot_dir() + "/" + snapshot),
              tree_contents(follower.snapshot_dir() + "/" + snapshot));
}

}  // namespace
}  // namespace testing
}  // namespace raft
