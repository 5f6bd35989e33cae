#include "raft/test/node/network_lab.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/logging.h"

namespace raft {
namespace testing {

namespace {

const char kNetnsDir[] = "/var/run/netns";
const char kPrefix[] = "tovra-raft-";
const int kCommandLimitMs = 10000;

bool has_program(const char* name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        if (access((std::string(dir) + name).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// Deletes the namespaces of labs whose process is gone (a run that crashed or was killed).
void delete_abandoned_namespaces() {
    DIR* dir = opendir(kNetnsDir);
    if (dir == nullptr) {
        return;
    }
    std::vector<std::string> abandoned;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, sizeof(kPrefix) - 1, kPrefix) != 0) {
            continue;
        }
        const pid_t owner = pid_t(atol(name.c_str() + sizeof(kPrefix) - 1));
        if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) {
            abandoned.push_back(name);
        }
    }
    closedir(dir);
    for (const std::string& name : abandoned) {
        LOG(WARNING) << "deleting network namespace " << name << " left by an ended run";
        run_command({"ip", "netns", "del", name});
    }
}

}  // namespace

int enter_netns(const std::string& netns) {
    const int fd = open((std::string(kNetnsDir) + "/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const int rc = setns(fd, CLONE_NEWNET);
    close(fd);
    return rc;
}

int run_command(const std::vector<std::string>& argv, const std::string& netns) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            dup2(null_fd, 1);
            dup2(null_fd, 2);
        }
        if (!netns.empty() && enter_netns(netns) != 0) {
            _exit(126);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kCommandLimitMs);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            LOG(ERROR) << argv[0] << " did not end within " << kCommandLimitMs << " ms; killing it";
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

NetworkLab::NetworkLab(int members) {
    if (geteuid() != 0) {
        _reason = "network namespaces need root";
        return;
    }
    if (!has_program("ip")) {
        _reason = "the ip command (iproute2) is missing";
        return;
    }
    delete_abandoned_namespaces();
    static std::atomic<int> next_lab{0};
    const std::string base =
        kPrefix + std::to_string(getpid()) + "-" + std::to_string(next_lab.fetch_add(1)) + "-";
    _hub = base + "hub";
    if (run_command({"ip", "netns", "add", _hub}) != 0) {
        _reason = "cannot make a network namespace (ip netns add " + _hub + ")";
        return;
    }
    _made.push_back(_hub);
    auto fail = [this](const std::string& what) { _reason = "cannot build the network: " + what; };
    if (run_command({"ip", "-n", _hub, "link", "add", "br0", "type", "bridge"}) != 0 ||
        run_command({"ip", "-n", _hub, "link", "set", "br0", "up"}) != 0) {
        fail("bridge");
        return;
    }
    for (int i = 0; i < members; ++i) {
        const std::string netns = base + "m" + std::to_string(i);
        if (run_command({"ip", "netns", "add", netns}) != 0) {
            fail("namespace " + netns);
            return;
        }
        _made.push_back(netns);
        _members.push_back(netns);
        const std::string hub_end = "veth" + std::to_string(i);
        const std::string member_end = "peer" + std::to_string(i);
        // Both ends are made in the hub, whose interface names are the lab's own, and one is
        // then moved into the member's namespace and renamed.
        if (run_command({"ip", "-n", _hub, "link", "add", hub_end, "type", "veth", "peer", "name",
                         member_end}) != 0 ||
            run_command({"ip", "-n", _hub, "link", "set", member_end, "netns", netns}) != 0 ||
            run_command({"ip", "-n", netns, "link", "set", member_end, "name", "eth0"}) != 0 ||
            run_command({"ip", "-n", netns, "addr", "add", address(i) + "/24", "dev", "eth0"}) !=
                0 ||
            run_command({"ip", "-n", netns, "link", "set", "eth0", "up"}) != 0 ||
            run_command({"ip", "-n", netns, "link", "set", "lo", "up"}) != 0 ||
            run_command({"ip", "-n", _hub, "link", "set", hub_end, "master", "br0"}) != 0 ||
            run_command({"ip", "-n", _hub, "link", "set", hub_end, "up"}) != 0) {
            fail("link of member " + std::to_string(i));
            return;
        }
    }
    _has_iptables = has_program("iptables") && !_members.empty() &&
                    run_command({"iptables", "-w", "5", "-L", "-n"}, _members[0]) == 0;
}

NetworkLab::~NetworkLab() {
    for (auto it = _made.rbegin(); it != _made.rend(); ++it) {
        if (run_command({"ip", "netns", "del", *it}) != 0) {
            LOG(ERROR) << "cannot delete network namespace " << *it;
        }
    }
}

std::string NetworkLab::address(int i) const { return "10.77.0." + std::to_string(i + 1); }

int NetworkLab::set_link_up(int i, bool is_up) {
    return run_command({"ip", "-n", netns(i), "link", "set", "eth0", is_up ? "up" : "down"}) == 0
               ? 0
               : -1;
}

int NetworkLab::set_dropping(int i, bool is_dropping) {
    if (!is_dropping) {
        return run_command({"iptables", "-w", "5", "-F"}, netns(i)) == 0 ? 0 : -1;
    }
    return run_command({"iptables", "-w", "5", "-A", "INPUT", "-i", "eth0", "-j", "DROP"},
                       netns(i)) == 0 &&
                   run_command({"iptables", "-w", "5", "-A", "OUTPUT", "-o", "eth0", "-j", "DROP"},
                               netns(i)) == 0
               ? 0
               : -1;
}

}  // namespace testing
}  // namespace raft
