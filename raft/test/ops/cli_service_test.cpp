// The CLI service and the status page, called over loopback like an operator's tool would.

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "proto/raft/builtin_service.pb.h"
#include "proto/raft/cli.pb.h"
#include "raft/node.h"
#include "raft/node_manager.h"
#include "raft/test/node/node_test_util.h"
#include "zelno-rpc/authenticator.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/server.h"

namespace raft {
namespace testing {
namespace {

// Accepts every credential, as a user ("operator") or, with "service", as a service.
class TestAuthenticator : public zelno::rpc::Authenticator {
public:
    explicit TestAuthenticator(std::string credential) : _credential(std::move(credential)) {}
    int GenerateCredential(std::string* auth_str) const override {
        *auth_str = _credential;
        return 0;
    }
    int VerifyCredential(const std::string& auth_str, const base::EndPoint&,
                         zelno::rpc::AuthContext* out) const override {
        if (out != nullptr) {
            out->set_user(auth_str);
            out->set_is_service(auth_str == "service");
        }
        return 0;
    }

private:
    std::string _credential;
};

// A CLI client of one member's server.
class CliClient {
public:
    explicit CliClient(const base::EndPoint& addr,
                       const zelno::rpc::Authenticator* auth = nullptr) {
        zelno::rpc::ChannelOptions options;
        options.timeout_ms = 5000;
        options.max_retry = 0;
        options.auth = auth;
        EXPECT_EQ(0, _channel.Init(addr, &options));
    }
    CliService_Stub& stub() { return _stub; }

private:
    zelno::rpc::Channel _channel;
    CliService_Stub _stub{&_channel};
};

struct Outcome {
    int code;
    std::string text;
};

template <typename Request, typename Response>
Outcome call(CliClient* client,
             void (CliService_Stub::*method)(google::protobuf::RpcController*, const Request*,
                                             Response*, google::protobuf::Closure*),
             const Request& request, Response* response) {
    zelno::rpc::Controller cntl;
    (client->stub().*method)(&cntl, &request, response, nullptr);
    // The text as the service set it, without the framework's "[E<code>]" tags in front.
    std::string text = cntl.Failed() ? cntl.ErrorText() : "";
    while (!text.empty() && text[0] == '[' && text.find(']') != std::string::npos) {
        text.erase(0, text.find(']') + 1);
    }
    return Outcome{cntl.ErrorCode(), text};
}

class CliServiceTest : public ::testing::Test {
protected:
    int start_group(Cluster* cluster) {
        const int leader = cluster->start_with_committed_leader();
        EXPECT_GE(leader, 0);
        for (int i = 0; i < cluster->size(); ++i) {
            EXPECT_TRUE(wait_until([&] { return !cluster->member(i).node->leader_id().is_empty(); }));
        }
        return leader;
    }
};

TEST_F(CliServiceTest, Table) {
    Cluster cluster("cli", 3);
    cluster.set_options_hook([](int i, NodeOptions* options) { options->disable_cli = i == 2; });
    const int leader = start_group(&cluster);
    const int follower = leader == 0 ? 1 : 0;
    CliClient client(cluster.member(follower).peer.addr);
    const std::string leader_text = cluster.member(leader).peer.to_string();
    const std::string follower_text = cluster.member(follower).peer.to_string();

    {
        SCOPED_TRACE("get_leader from a follower");
        GetLeaderRequest request;
        request.set_group_id("cli");
        GetLeaderResponse response;
        EXPECT_EQ(0, call(&client, &CliService_Stub::get_leader, request, &response).code);
        EXPECT_EQ(leader_text, response.leader_id());
    }
    {
        SCOPED_TRACE("get_leader with an empty peer id");
        GetLeaderRequest request;
        request.set_group_id("cli");
        request.set_peer_id("");
        GetLeaderResponse response;
        const Outcome out = call(&client, &CliService_Stub::get_leader, request, &response);
        EXPECT_EQ(EINVAL, out.code);
        EXPECT_EQ("Fail to parse ", out.text);
    }
    {
        SCOPED_TRACE("get_leader of an unknown group");
        GetLeaderRequest request;
        request.set_group_id("nothing");
        GetLeaderResponse response;
        const Outcome out = call(&client, &CliService_Stub::get_leader, request, &response);
        EXPECT_EQ(ENOENT, out.code);
        EXPECT_EQ("No nodes in group nothing", out.text);
    }
    {
        SCOPED_TRACE("several local nodes and none named");
        SnapshotRequest request;
        request.set_group_id("cli");
        SnapshotResponse response;
        const Outcome out = call(&client, &CliService_Stub::snapshot, request, &response);
        EXPECT_EQ(EINVAL, out.code);
        EXPECT_EQ("peer must be specified since there're 3 nodes in group cli", out.text);
    }
    {
        SCOPED_TRACE("a node that disables the service");
        TransferLeaderRequest request;
        request.set_group_id("cli");
        request.set_leader_id(cluster.member(2).peer.to_string());
        TransferLeaderResponse response;
        const Outcome out = call(&client, &CliService_Stub::transfer_leader, request, &response);
        EXPECT_EQ(EACCES, out.code);
        EXPECT_EQ("CliService is not allowed to access node cli:" +
                      cluster.member(2).peer.to_string(),
                  out.text);
    }
    {
        SCOPED_TRACE("add_peer on a follower, bad peer text checked after the leader");
        AddPeerRequest request;
        request.set_group_id("cli");
        request.set_leader_id(follower_text);
        request.set_peer_id("not a peer");
        AddPeerResponse response;
        const Outcome out = call(&client, &CliService_Stub::add_peer, request, &response);
        EXPECT_EQ(EPERM, out.code);
        EXPECT_EQ("Not leader", out.text);
    }
    {
        SCOPED_TRACE("change_peers to nothing");
        ChangePeersRequest request;
        request.set_group_id("cli");
        request.set_leader_id(leader_text);
        ChangePeersResponse response;
        const Outcome out = call(&client, &CliService_Stub::change_peers, request, &response);
        EXPECT_EQ(EINVAL, out.code);
        EXPECT_EQ("new_peers is empty", out.text);
        std::vector<PeerId> peers;
        ASSERT_TRUE(cluster.member(leader).node->list_peers(&peers).ok());
        EXPECT_EQ(3u, peers.size());
    }
    {
        SCOPED_TRACE("change_peers with one bad entry");
        ChangePeersRequest request;
        request.set_group_id("cli");
        request.set_leader_id(leader_text);
        request.add_new_peers(leader_text);
        request.add_new_peers("bad");
        ChangePeersResponse response;
        const Outcome out = call(&client, &CliService_Stub::change_peers, request, &response);
        EXPECT_EQ(EINVAL, out.code);
        EXPECT_EQ("Fail to parse bad", out.text);
    }
    {
        SCOPED_TRACE("reset_peer from an unauthenticated caller");
        ResetPeerRequest request;
        request.set_group_id("cli");
        request.set_peer_id(follower_text);
        request.add_new_peers(follower_text);
        ResetPeerResponse response;
        EXPECT_EQ(EPERM, call(&client, &CliService_Stub::reset_peer, request, &response).code);
        EXPECT_EQ(STATE_FOLLOWER, NodeTestPeer::impl(cluster.member(follower).node.get())->state());
    }
    {
        SCOPED_TRACE("snapshot without snapshot storage");
        SnapshotRequest request;
        request.set_group_id("cli");
        request.set_peer_id(leader_text);
        SnapshotResponse response;
        const Outcome out = call(&client, &CliService_Stub::snapshot, request, &response);
        EXPECT_EQ(EINVAL, out.code);
    }
}

TEST_F(CliServiceTest, AddPeerKeepsAnIndexlessPeerTextAndRemoveTakesItOut) {
    Cluster cluster("cli_add", 3);
    Configuration two;
    two.add_peer(cluster.member(0).peer);
    two.add_peer(cluster.member(1).peer);
    ASSERT_EQ(0, cluster.start(0, &two));
    ASSERT_EQ(0, cluster.start(1, &two));
    ASSERT_EQ(0, cluster.start(2, &two));
    const int leader = cluster.wait_leader();
    ASSERT_TRUE(leader == 0 || leader == 1);
    ASSERT_TRUE(cluster.apply(leader, "first").ok());
    CliClient client(cluster.member(leader).peer.addr);
    const PeerId& added = cluster.member(2).peer;
    const std::string indexless = base::endpoint2str(added.addr).c_str();

    AddPeerRequest add;
    add.set_group_id("cli_add");
    add.set_leader_id(cluster.member(leader).peer.to_string());
    add.set_peer_id(indexless);
    AddPeerResponse added_response;
    ASSERT_EQ(0, call(&client, &CliService_Stub::add_peer, add, &added_response).code);
    ASSERT_EQ(2, added_response.old_peers_size());
    ASSERT_EQ(3, added_response.new_peers_size());
    EXPECT_EQ(indexless, added_response.new_peers(2));

    AddPeerResponse again;
    ASSERT_EQ(0, call(&client, &CliService_Stub::add_peer, add, &again).code);
    EXPECT_EQ(3, again.new_peers_size());

    RemovePeerRequest remove;
    remove.set_group_id("cli_add");
    remove.set_leader_id(cluster.member(leader).peer.to_string());
    remove.set_peer_id(added.to_string());
    RemovePeerResponse removed;
    ASSERT_EQ(0, call(&client, &CliService_Stub::remove_peer, remove, &removed).code);
    EXPECT_EQ(3, removed.old_peers_size());
    EXPECT_EQ(2, removed.new_peers_size());
}

TEST_F(CliServiceTest, GetLeaderWithoutAKnownLeaderIsAgain) {
    Cluster cluster("cli_alone", 3);
    ASSERT_EQ(0, cluster.start(0));
    CliClient client(cluster.member(0).peer.addr);
    GetLeaderRequest request;
    request.set_group_id("cli_alone");
    GetLeaderResponse response;
    const Outcome out = call(&client, &CliService_Stub::get_leader, request, &response);
    EXPECT_EQ(EAGAIN, out.code);
    EXPECT_EQ("Unknown leader", out.text);
}

TEST_F(CliServiceTest, TransferLeaderThroughTheService) {
    Cluster cluster("cli_transfer", 3);
    const int leader = start_group(&cluster);
    const int target = (leader + 1) % 3;
    CliClient client(cluster.member(leader).peer.addr);
    TransferLeaderRequest request;
    request.set_group_id("cli_transfer");
    request.set_leader_id(cluster.member(leader).peer.to_string());
    request.set_peer_id(cluster.member(target).peer.to_string());
    TransferLeaderResponse response;
    ASSERT_EQ(0, call(&client, &CliService_Stub::transfer_leader, request, &response).code);
    ASSERT_TRUE(wait_until([&] { return cluster.member(target).node->is_leader(); }));
    ASSERT_TRUE(cluster.apply(target, "led by the target").ok());
    request.set_peer_id("127.0.0.1:1:0");
    request.set_leader_id(cluster.member(target).peer.to_string());
    const Outcome out = call(&client, &CliService_Stub::transfer_leader, request, &response);
    EXPECT_EQ(EINVAL, out.code);
    EXPECT_EQ(0u, out.text.find("Fail to invoke transfer_leadership_to : "));
}

// The machine's first IPv4 address that is not loopback; false when it has none.
bool other_local_address(base::EndPoint* addr) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    bool found = false;
    for (ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const in_addr ip = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr;
        if ((ntohl(ip.s_addr) >> 24) != 127) {
            addr->ip = ip;
            found = true;
        }
    }
    freeifaddrs(list);
    return found;
}

TEST_F(CliServiceTest, OutsidersAreRefusedAndOperatorsMayResetPeers) {
    base::EndPoint outside;
    if (!other_local_address(&outside)) {
        GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
    }
    Cluster cluster("cli_access", 1);
    cluster.start_all();
    ASSERT_EQ(0, cluster.wait_leader());
    const PeerId self = cluster.member(0).peer;

    // A second listener of the same process, on every address, reached from outside loopback.
    TestAuthenticator verifier("operator");
    zelno::rpc::Server server;
    zelno::rpc::ServerOptions server_options;
    server_options.auth = &verifier;
    outside.port = pick_free_port();
    ASSERT_EQ(0, add_service(&server, base::EndPoint(base::IP_ANY, outside.port)));
    ASSERT_EQ(0, server.Start(base::EndPoint(base::IP_ANY, outside.port), &server_options));

    ResetPeerRequest reset;
    reset.set_group_id("cli_access");
    reset.set_peer_id(self.to_string());
    reset.add_new_peers(self.to_string());
    ResetPeerResponse reset_response;
    GetLeaderRequest get;
    get.set_group_id("cli_access");
    GetLeaderResponse get_response;
    {
        SCOPED_TRACE("authenticated as a service");
        TestAuthenticator service("service");
        CliClient client(outside, &service);
        const Outcome got = call(&client, &CliService_Stub::get_leader, get, &get_response);
        EXPECT_EQ(0, got.code) << got.text;
        EXPECT_EQ(EPERM, call(&client, &CliService_Stub::reset_peer, reset, &reset_response).code);
    }
    {
        SCOPED_TRACE("authenticated operator");
        TestAuthenticator person("operator");
        CliClient client(outside, &person);
        const Outcome out = call(&client, &CliService_Stub::reset_peer, reset, &reset_response);
        EXPECT_NE(EPERM, out.code) << out.text;
    }
    server.Stop(0);
    server.Join();
    NodeManager::GetInstance()->remove_address(base::EndPoint(base::IP_ANY, outside.port));

    // Without authentication, a caller from outside loopback gets nothing, not even the page.
    zelno::rpc::Server open_server;
    outside.port = pick_free_port();
    ASSERT_EQ(0, add_service(&open_server, base::EndPoint(base::IP_ANY, outside.port)));
    ASSERT_EQ(0, open_server.Start(base::EndPoint(base::IP_ANY, outside.port), nullptr));
    {
        SCOPED_TRACE("unauthenticated outsider");
        CliClient client(outside);
        EXPECT_EQ(EPERM, call(&client, &CliService_Stub::get_leader, get, &get_response).code);
        zelno::rpc::Channel channel;
        ASSERT_EQ(0, channel.Init(outside, nullptr));
        raft_stat_Stub stub(&channel);
        zelno::rpc::Controller cntl;
        IndexRequest request;
        IndexResponse response;
        stub.default_method(&cntl, &request, &response, nullptr);
        EXPECT_EQ(EPERM, cntl.ErrorCode());
        EXPECT_TRUE(cntl.response_attachment().empty());
    }
    open_server.Stop(0);
    open_server.Join();
    NodeManager::GetInstance()->remove_address(base::EndPoint(base::IP_ANY, outside.port));
}

// Reads the status page with the command-line client.
std::string curl(const std::string& url) {
    std::string out;
    FILE* pipe = popen(("curl -s -m 10 '" + url + "'").c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        out.append(buf, n);
    }
    pclose(pipe);
    return out;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++count;
    }
    return count;
}

TEST(RaftStatTest, OneHeadingPerGroupOverHttpAndNative) {
    if (system("curl --version > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "curl is not installed";
    }
    Cluster alpha("stat_alpha", 2);
    Cluster beta("stat_beta", 1);
    alpha.start_all();
    beta.start_all();
    ASSERT_GE(alpha.wait_leader(), 0);
    ASSERT_EQ(0, beta.wait_leader());
    const std::string base_url =
        std::string("http://") + base::endpoint2str(alpha.member(0).peer.addr).c_str();

    const std::string page = curl(base_url + "/raft_stat");
    EXPECT_EQ(1u, count_of(page, "[stat_alpha]\r\n")) << page;
    EXPECT_EQ(1u, count_of(page, "[stat_beta]\r\n")) << page;
    EXPECT_EQ(3u, count_of(page, "state: ")) << page;
    EXPECT_LT(page.find("[stat_alpha]"), page.find("[stat_beta]"));

    const std::string one = curl(base_url + "/raft_stat/stat_beta");
    EXPECT_EQ(0u, one.find("[stat_beta]\r\n")) << one;
    EXPECT_EQ(1u, count_of(one, "state: "));
    EXPECT_EQ("", curl(base_url + "/raft_stat/none"));

    const std::string html = curl(base_url + "/raft_stat?console=0");
    EXPECT_EQ(0u, html.find("<!DOCTYPE html>")) << html;
    EXPECT_EQ(1u, count_of(html, "<h1>stat_alpha</h1>"));

    // Group ids are text on the page, never markup.
    Cluster odd("stat<b>&", 1);
    odd.start_all();
    ASSERT_EQ(0, odd.wait_leader());
    const std::string odd_html = curl(base_url + "/raft_stat?console=0");
    EXPECT_EQ(1u, count_of(odd_html, "<h1>stat&lt;b&gt;&amp;</h1>")) << odd_html;
    EXPECT_EQ(0u, count_of(odd_html, "stat<b>"));

    // For review by eye: TOVRA_RAFT_STAT_SCREENSHOT=<file.png> has headless Chromium take a
    // picture of the HTML page.
    const char* screenshot = getenv("TOVRA_RAFT_STAT_SCREENSHOT");
    if (screenshot != nullptr && system("chromium --version > /dev/null 2>&1") == 0) {
        const std::string command =
            "timeout 60 chromium --headless --no-sandbox --disable-gpu --window-size=1200,1600 "
            "--screenshot='" + std::string(screenshot) + "' '" + base_url +
            "/raft_stat?console=0' > /dev/null 2>&1";
        EXPECT_EQ(0, system(command.c_str()));
    }

    zelno::rpc::Channel channel;
    ASSERT_EQ(0, channel.Init(alpha.member(0).peer.addr, nullptr));
    raft_stat_Stub stub(&channel);
    zelno::rpc::Controller cntl;
    IndexRequest request;
    IndexResponse response;
    stub.default_method(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    const std::string native = cntl.response_attachment().to_string();
    EXPECT_EQ(1u, count_of(native, "[stat_alpha]\r\n"));
    EXPECT_EQ(1u, count_of(native, "[stat_beta]\r\n"));
    EXPECT_EQ(1u, count_of(native, "[stat<b>&]\r\n"));
}

}  // namespace
}  // namespace testing
}  // namespace raft
