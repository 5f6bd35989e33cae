// A small network of the test's own for multi-process Raft tests: one network namespace per
// member, each with an "eth0" end of a veth pair whose other end sits on a bridge in a hub
// namespace, so partitions are real (the link set down, or iptables DROP inside the member's
// namespace) and nothing of the host's network is touched.
//
// Namespace names carry the creating process's id and a per-process count, so concurrent test runs
// never meet; namespaces left by a run that died are deleted when the next lab is made. The
// destructor deletes every namespace it made (which removes the veths and the bridge with them),
// whatever the outcome of the test. Needs root and the "ip" command; "iptables" for DROP
// partitions. Not thread-safe: one test thread drives it.

#pragma once

#include <string>
#include <vector>

namespace raft {
namespace testing {

// Runs argv (no shell) and waits for it, inside network namespace netns when it is not empty;
// its output goes to /dev/null. The exit status, or -1 when it could not run.
int run_command(const std::vector<std::string>& argv, const std::string& netns = "");

// Enters the named network namespace; for a child process between fork and exec. 0 or -1.
int enter_netns(const std::string& netns);

class NetworkLab {
public:
    explicit NetworkLab(int members);
    ~NetworkLab();
    NetworkLab(const NetworkLab&) = delete;
    NetworkLab& operator=(const NetworkLab&) = delete;

    // Whether the network was built; when not, why (for a test's skip message).
    bool is_ready() const { return _reason.empty(); }
    const std::string& reason() const { return _reason; }
    bool has_iptables() const { return _has_iptables; }

    // Member i's address (no port) and namespace.
    std::string address(int i) const;
    const std::string& netns(int i) const { return _members[size_t(i)]; }

    // Cuts member i off, or joins it again, by its link or by iptables DROP. 0 or -1.
    int set_link_up(int i, bool is_up);
    int set_dropping(int i, bool is_dropping);

private:
    std::string _hub;
    std::vector<std::string> _members;
    std::vector<std::string> _made;
    std::string _reason;
    bool _has_iptables = false;
};

}  // namespace testing
}  // namespace raft
