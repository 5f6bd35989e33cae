// The Raft-group commands against real metadata-server processes on loopback (RaftClient with
// `tovrafs_master_rg_id` naming the servers' group): bootstrap of empty servers, stat_master
// from the leader and through a follower, membership changes; and create_zobs_namespace through
// the relaying master fake, after which every member serves the namespace. Every wait is bounded.

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/http_stub.h"
#include "proto/error_codes.h"
#include "proto/namespace.pb.h"
#include "proto/namespace_control_service.pb.h"
#include "raft/test/support/free_port.h"
#include "testing/cpp/metaserver_process.h"
#include "tools/test/admin_test_support.h"
#include "tools/utils.h"

namespace tovrafs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tovra::testing::MetaServerProcess;

// The group id of the servers, as the clients of the namespaces name it.
const char* const GROUP_ID = "tovrafs_namespace";
const int WAIT_MS = 40000;

bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// What one stat_master printed: the leader and the peers in the order listed.
struct GroupView {
    int rc = -1;
    std::string leader;
    std::vector<std::string> peers;
    std::string out;
};

class MetaServerGroupCommandsTest : public AdminTest {
protected:
    void SetUp() override {
        AdminTest::SetUp();
        char pattern[] = "/tmp/metaserver_group_commands.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        _folder = pattern;
        Flag("tovrafs_master_rg_id", GROUP_ID);
    }

    void TearDown() override {
        _members.clear();
        if (!HasFailure()) {
            std::filesystem::remove_all(_folder);
        }
    }

    // Starts `count` more empty servers (no peers) and waits until each answers for the group.
    void StartMembers(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string address =
                "127.0.0.1:" + std::to_string(raft::testing::pick_free_port());
            _members.emplace_back(new MetaServerProcess(
                TOVRA_METASERVER, address,
                _folder + "/member" + std::to_string(_members.size())));
            ASSERT_TRUE(_members.back()->start({"--tovrafs_master=" + _master->address(),
                                                std::string("--tovrafs_metaserver_group=") +
                                                    GROUP_ID,
                                                "--tovrafs_raft_election_timeout_ms=500"}));
        }
        // A server whose replica runs but belongs to no formed group answers "not leader"
        // without a hint.
        for (const auto& member : _members) {
            int rc = -1;
            EXPECT_TRUE(wait_until(
                [&] { return (rc = Stat(member->address()).rc) == ENOTLEADER; }, WAIT_MS))
                << member->address() << " answers " << rc;
        }
    }

    std::string Address(int member) const { return _members[member]->address(); }

    GroupView Stat(const std::string& address) {
        Flag("master_node", address);
        const CommandOutcome outcome = Run(&MasterClient::stat_master);
        GroupView view;
        view.rc = outcome.rc;
        view.out = outcome.out;
        std::istringstream lines(outcome.out);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.compare(0, 7, "leader:") == 0) {
                view.leader = line.substr(7);
            } else if (line.compare(0, 6, "peers:") == 0) {
                std::istringstream peers(line.substr(6));
                std::string peer;
                while (std::getline(peers, peer, ',')) {
                    view.peers.push_back(peer);
                }
                std::sort(view.peers.begin(), view.peers.end());
            }
        }
        return view;
    }

    // One HTTP/JSON call of a member's service with the tool's call, its output captured.
    template <typename Req, typename Resp>
    int Call(const std::string& url, Req* request, Resp* response) {
        return Run([&](MasterClient*) {
                   return issue_http(url, zelno::rpc::HTTP_METHOD_POST, *request, nullptr,
                                     response, "call")
                       .error_code();
               })
            .rc;
    }

    // The "peers:" line of the group on the member's raft status page, "" when there is none.
    std::string RaftStatPeers(const std::string& address) {
        SimpleHttpCall::Options options;
        options.uri = address + "/raft_stat";
        SimpleHttpCall call;
        call.init(options);
        std::string page;
        if (!call.call(zelno::rpc::HTTP_METHOD_GET, std::string(), &page).ok()) {
            return "";
        }
        const size_t start = page.find("\npeers: ");
        return start == std::string::npos ? ""
                                          : page.substr(start + 1, page.find('\n', start + 1) -
                                                                       start - 1);
    }

    std::vector<std::string> Sorted(std::vector<std::string> addresses) {
        std::sort(addresses.begin(), addresses.end());
        return addresses;
    }

    // Bootstraps members 0..2 with the tool and waits until the group has elected a leader.
    GroupView FormGroup() {
        Flag("master_nodes", Address(0) + "," + Address(1) + "," + Address(2));
        const CommandOutcome outcome = Run(&MasterClient::bootstrap_master);
        EXPECT_EQ(0, outcome.rc) << outcome.err;
        EXPECT_EQ("succeed to bootstrap master\n", outcome.out);
        GroupView view;
        EXPECT_TRUE(wait_until([&] { return (view = Stat(Address(0))).rc == 0; }, WAIT_MS))
            << view.out;
        return view;
    }

    std::string _folder;
    std::vector<std::unique_ptr<MetaServerProcess>> _members;
};

TEST_F(MetaServerGroupCommandsTest, BootstrapStatAndMembershipChanges) {
    StartMembers(4);
    const GroupView formed = FormGroup();
    ASSERT_EQ(0, formed.rc) << formed.out;
    EXPECT_EQ(Sorted({Address(0), Address(1), Address(2)}), formed.peers);
    const std::string leader = formed.leader;
    ASSERT_TRUE(std::find(formed.peers.begin(), formed.peers.end(), leader) != formed.peers.end())
        << leader;

    // Asked at a follower, the tool follows its hint once and prints the leader's view.
    const std::string follower = leader == Address(0) ? Address(1) : Address(0);
    GroupView redirected = Stat(follower);
    EXPECT_EQ(0, redirected.rc) << redirected.out;
    EXPECT_EQ("succeed to request but fail to stat_master, error 100001 (Not leader)\n"
              "succeed to stat_master\nleader:" + leader + "\npeers:",
              redirected.out.substr(0, redirected.out.find("peers:") + 6));
    EXPECT_EQ(formed.peers, redirected.peers);

    // The fourth, empty server joins; then the follower leaves.
    Flag("master_node", leader);
    Flag("node", Address(3));
    CommandOutcome outcome = Run(&MasterClient::add_master_node);
    EXPECT_EQ(0, outcome.rc) << outcome.out << outcome.err;
    EXPECT_EQ("succeed to add master node\n", outcome.out);
    GroupView view;
    EXPECT_TRUE(wait_until(
        [&] {
            view = Stat(leader);
            return view.peers == Sorted({Address(0), Address(1), Address(2), Address(3)});
        },
        WAIT_MS))
        << view.out;
    // The leader's status page lists the four members (address:index, in the group's order).
    for (int i = 0; i < 4; ++i) {
        EXPECT_THAT(RaftStatPeers(leader), HasSubstr(" " + Address(i) + ":0"));
    }
    // The new member knows the group too: it names the same leader.
    EXPECT_TRUE(wait_until([&] { return Stat(Address(3)).leader == leader; }, WAIT_MS));

    Flag("master_node", leader);
    Flag("node", follower);
    outcome = Run(&MasterClient::drop_master_node);
    EXPECT_EQ(0, outcome.rc) << outcome.out << outcome.err;
    EXPECT_EQ("succeed to drop master node\n", outcome.out);
    std::vector<std::string> left;
    for (int i = 0; i < 4; ++i) {
        if (Address(i) != follower) {
            left.push_back(Address(i));
        }
    }
    EXPECT_TRUE(wait_until([&] { return (view = Stat(leader)).peers == Sorted(left); }, WAIT_MS))
        << view.out;
    EXPECT_EQ(leader, view.leader);
    const std::string page_peers = RaftStatPeers(leader);
    EXPECT_THAT(page_peers, Not(HasSubstr(follower + ":0"))) << page_peers;
    EXPECT_THAT(page_peers, HasSubstr(" " + Address(3) + ":0")) << page_peers;
}

TEST_F(MetaServerGroupCommandsTest, CreatedNamespaceIsServedByEveryMember) {
    StartMembers(3);
    ASSERT_EQ(0, FormGroup().rc);
    ASSERT_TRUE(_master->Ok(R"({"cmd": "set_group", "name": "g1", "id": 1, "inode_range": 5, )"
                            R"("addrs": [")" + Address(0) + R"(", ")" + Address(1) + R"(", ")" +
                            Address(2) + R"("]})"));

    Flag("master_node", _master->address());
    Flag("group", "g1");
    Flag("namespace", "ns1");
    Flag("source_endpoint", "http://127.0.0.1:1");
    Flag("bucket", "bucket1");
    Flag("block_mode", "true");
    const CommandOutcome created = Run(&MasterClient::create_zobs_namespace);
    // The group takes the creation and builds the namespace in the background.
    EXPECT_EQ(EINPROGRESS, created.rc) << created.out << created.err;
    EXPECT_THAT(created.out, HasSubstr("fail to create zobs namespace, error 115 "));
    const uint64_t nsid = 1000;  // the fake master's first id

    for (const auto& member : _members) {
        GetAttrRequest getattr;
        getattr.set_nsid(nsid);
        getattr.set_path("/");
        GetAttrResponse attr;
        EXPECT_TRUE(wait_until(
            [&] {
                attr.Clear();
                return Call(member->address() + "/tovrafs.NamespaceService/getattr", &getattr,
                            &attr) == 0;
            },
            WAIT_MS))
            << member->address() << ": " << attr.ShortDebugString();
        EXPECT_TRUE(attr.has_inode_attr()) << attr.ShortDebugString();

        QueryNsRequest query;
        query.set_nsid(nsid);
        QueryNsResponse queried;
        EXPECT_EQ(0, Call(member->address() + "/tovrafs.NamespaceControlService/query_ns", &query,
                          &queried))
            << member->address() << ": " << queried.ShortDebugString();
    }
}

}  // namespace
}  // namespace tovrafs
