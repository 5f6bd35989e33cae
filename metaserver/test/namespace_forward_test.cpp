// Calls that reach a follower, over loopback, with three replicas of one store group in this
// process: a getattr sent to a follower comes back with the leader's answer; a call already
// forwarded once is answered "Not leader" rather than sent on; a leader that cannot be reached
// gives the client the transport failure; with no leader known the follower answers "Not
// leader" itself.

#include <errno.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metaserver/namespace.h"
#include "metaserver/rocksdb_kv_storage.h"
#include "metaserver/settings.h"
#include "metaserver/test/namespace_test_util.h"
#include "metaserver/test/replica_test_util.h"
#include "proto/error_codes.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"

namespace tovrafs {
namespace {

using testing::LeaderMappedStore;
using testing::LocalMember;
using testing::NamespaceServer;
using testing::TempFolder;
using testing::attr_value;
using testing::wait_until;
using testing::write_and_wait;

const uint64_t NSID = 5;
const uint64_t ROOT = 1;

class ThreeReplicaNamespace {
public:
    static const int SIZE = 3;

    ThreeReplicaNamespace() {
        std::vector<raft::PeerId> peers;
        for (int i = 0; i < SIZE; ++i) {
            folders.emplace_back(new TempFolder);
            base::EndPoint addr;
            CHECK_EQ(0, base::str2endpoint("127.0.0.1", testing::pick_free_port(), &addr));
            peers.emplace_back(addr, 0);
        }
        for (int i = 0; i < SIZE; ++i) {
            members.emplace_back(new LocalMember(folders[i]->path() + "/raft", "ns_trio",
                                                 peers[i].addr.port));
            // The store is the replica's machine: the Raft node may call it after the member is
            // gone, so it is kept for the process.
            stores.push_back(new RocksDBKVStorage);
            KVStorageOptions options;
            options.path = folders[i]->path() + "/kv";
            options.tables = metaserver_tables();
            options.replica = members[i]->replica();
            CHECK(stores[i]->init(options).ok());
            mapped.emplace_back(new LeaderMappedStore(
                stores[i], [this, i](const base::EndPoint& raft_leader) {
                    return leader_for(i, raft_leader);
                }));
            namespaces.emplace_back(new Namespace(NSID, ROOT, false, mapped[i].get(), nullptr));
            servers.emplace_back(new NamespaceServer(namespaces[i].get()));
            raft_to_service[peers[i].addr.port] = servers[i]->addr();
            namespaces[i]->set_group_member_check([this](const base::EndPoint& e) {
                for (const auto& server : servers) {
                    if (server != nullptr && base::ip2int(e.ip) == base::ip2int(server->addr().ip)) return true;
                }
                return false;
            });
        }
        for (int i = 0; i < SIZE; ++i) {
            RaftReplicaOptions replica_options;
            replica_options.rg_id = "ns_trio";
            replica_options.initial_peers = peers;
            replica_options.raft_dir = folders[i]->path() + "/raft";
            replica_options.listen_addr = peers[i].addr;
            CHECK(members[i]->replica()->start(replica_options).ok());
        }
    }
    ~ThreeReplicaNamespace() {
        for (int i = 0; i < SIZE; ++i) {
            namespaces[i]->stop();
            namespaces[i]->join();
            servers[i].reset();
            members[i]->replica()->shutdown();
            members[i]->replica()->join();
            members[i].reset();
        }
    }

    // The leading member, or -1 when none leads within the bound.
    int wait_leader() {
        int leader = -1;
        wait_until(
            [&] {
                for (int i = 0; i < SIZE; ++i) {
                    if (stores[i]->is_leader()) {
                        leader = i;
                        return true;
                    }
                }
                return false;
            },
            20000);
        return leader;
    }

    // What member i's namespace is told of the leader: the service endpoint of the Raft leader,
    // unless the test overrode it.
    base::EndPoint leader_for(int i, const base::EndPoint& raft_leader) {
        std::lock_guard<std::mutex> guard(mutex);
        auto forced = forced_leader.find(i);
        if (forced != forced_leader.end()) {
            return forced->second;
        }
        auto it = raft_to_service.find(raft_leader.port);
        return it != raft_to_service.end() ? it->second : base::EndPoint();
    }
    void force_leader(int i, const base::EndPoint& leader) {
        std::lock_guard<std::mutex> guard(mutex);
        forced_leader[i] = leader;
    }

    GetAttrResponse getattr(int member, const std::string& path) {
        zelno::rpc::Channel channel;
        CHECK_EQ(0, channel.Init(servers[member]->addr(), nullptr));
        NamespaceService_Stub stub(&channel);
        GetAttrRequest request;
        request.mutable_req_id()->mutable_node()->set_ip(0);
        request.mutable_req_id()->mutable_node()->set_port(0);
        request.mutable_req_id()->set_log_id(77);
        request.set_path(path);
        GetAttrResponse response;
        zelno::rpc::Controller cntl;
        cntl.set_timeout_ms(10000);
        stub.getattr(&cntl, &request, &response, nullptr);
        EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
        return response;
    }

    std::vector<std::unique_ptr<TempFolder>> folders;
    std::vector<std::unique_ptr<LocalMember>> members;
    std::vector<RocksDBKVStorage*> stores;
    std::vector<std::unique_ptr<LeaderMappedStore>> mapped;
    std::vector<scoped_refptr<Namespace>> namespaces;
    std::vector<std::unique_ptr<NamespaceServer>> servers;
    std::mutex mutex;
    std::map<int, base::EndPoint> raft_to_service;
    std::map<int, base::EndPoint> forced_leader;
};

TEST(NamespaceForwardTest, AFollowerForwardsOnceToTheLeader) {
    ThreeReplicaNamespace group;
    const int leader = group.wait_leader();
    ASSERT_GE(leader, 0);
    std::unique_ptr<KVStorageWriteBatch> batch(group.stores[leader]->new_batch());
    batch->put(DIRECTORY_ENTRY_TABLE, Namespace::generate_entry_key(NSID, ROOT, ""),
               attr_value(ROOT, S_IFDIR | 0755));
    batch->put(DIRECTORY_ENTRY_TABLE, Namespace::generate_entry_key(NSID, ROOT, "d"),
               attr_value(2, S_IFDIR | 0755));
    batch->put(FILE_ENTRY_TABLE, Namespace::generate_entry_key(NSID, 2, "f"),
               attr_value(3, S_IFREG | 0644));
    ASSERT_TRUE(write_and_wait(group.stores[leader], batch.get()).ok());
    for (int i = 0; i < ThreeReplicaNamespace::SIZE; ++i) {
        base::IOBuf value;
        ASSERT_TRUE(wait_until(
            [&] {
                return group.stores[i]
                    ->get(FILE_ENTRY_TABLE, Namespace::generate_entry_key(NSID, 2, "f"), &value)
                    .ok();
            },
            20000));
        ASSERT_EQ(0, group.namespaces[i]->on_load(group.stores[i]));
    }
    group.namespaces[leader]->on_leader_start(1);
    const int follower = (leader + 1) % ThreeReplicaNamespace::SIZE;
    const int other = (leader + 2) % ThreeReplicaNamespace::SIZE;

    GetAttrResponse response = group.getattr(follower, "/d/f");
    EXPECT_EQ(0, response.status().errcode()) << response.status().errmsg();
    EXPECT_EQ(3u, response.inode_attr().inode());
    response = group.getattr(leader, "/d/missing");
    EXPECT_EQ(ENOENT, response.status().errcode());

    // Two followers that each name the other as leader: the call is passed on once only.
    group.force_leader(follower, group.servers[other]->addr());
    group.force_leader(other, group.servers[follower]->addr());
    response = group.getattr(follower, "/d/f");
    EXPECT_EQ(ENOTLEADER, response.status().errcode());
    EXPECT_EQ("Not leader", response.status().errmsg());
    EXPECT_FALSE(response.has_inode_attr());

    // A leader that cannot be reached: the transport failure reaches the client.
    base::EndPoint dead;
    ASSERT_EQ(0, base::str2endpoint("127.0.0.1", testing::pick_free_port(), &dead));
    group.force_leader(follower, dead);
    response = group.getattr(follower, "/d/f");
    EXPECT_NE(0, response.status().errcode());
    EXPECT_NE(ENOTLEADER, response.status().errcode()) << response.status().errmsg();
    EXPECT_FALSE(response.status().errmsg().empty());

    // No leader known.
    group.force_leader(follower, base::EndPoint());
    response = group.getattr(follower, "/d/f");
    EXPECT_EQ(ENOTLEADER, response.status().errcode());
    EXPECT_EQ("Not leader", response.status().errmsg());
}

}  // namespace
}  // namespace tovrafs
