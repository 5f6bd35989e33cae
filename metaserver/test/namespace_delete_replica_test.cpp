// Deletes on three replicas of one store group in this process: followers rebuild the jobs, take
// the parent's attributes from the leader's changes and end with the same tree and tables; a job
// whose leader died between its two changes is finished by the next leader.

#include <sys/stat.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metaserver/namespace.h"
#include "metaserver/rocksdb_kv_storage.h"
#include "metaserver/settings.h"
#include "metaserver/test/namespace_delete_test_util.h"
#include "metaserver/test/replica_test_util.h"

namespace tovrafs {
namespace {

using testing::LocalMember;
using testing::TempFolder;
using testing::wait_until;
using namespace testing::deletes;

const uint64_t NSID = 6;

class DeleteOnThreeReplicasTest : public ::testing::Test {
protected:
    static const int SIZE = 3;

    void SetUp() override {
        steps.install();
        std::vector<raft::PeerId> peers;
        for (int i = 0; i < SIZE; ++i) {
            folders.emplace_back(new TempFolder);
            base::EndPoint addr;
            ASSERT_EQ(0, base::str2endpoint("127.0.0.1", testing::pick_free_port(), &addr));
            peers.emplace_back(addr, 0);
        }
        for (int i = 0; i < SIZE; ++i) {
            members.emplace_back(new LocalMember(folders[i]->path() + "/raft", "delete_trio",
                                                 peers[i].addr.port));
            // The store and its capture are the replica's machine: the Raft node may call them
            // after the member is gone, so they are kept for the process.
            captures.push_back(new AppliedChanges);
            captures[i]->set_forward_leadership(true);
            stores.push_back(new RocksDBKVStorage);
            KVStorageOptions options;
            options.path = folders[i]->path() + "/kv";
            options.tables = metaserver_tables();
            options.replica = members[i]->replica();
            options.change_capture = captures[i];
            ASSERT_TRUE(stores[i]->init(options).ok());
            namespaces.emplace_back(new Namespace(NSID, ROOT, false, stores[i], nullptr));
            captures[i]->add(namespaces[i].get());
        }
        for (int i = 0; i < SIZE; ++i) {
            RaftReplicaOptions replica_options;
            replica_options.rg_id = "delete_trio";
            replica_options.initial_peers = peers;
            replica_options.raft_dir = folders[i]->path() + "/raft";
            replica_options.listen_addr = peers[i].addr;
            ASSERT_TRUE(members[i]->replica()->start(replica_options).ok());
        }
        leader = wait_leader(-1);
        ASSERT_GE(leader, 0);
    }
    void TearDown() override {
        steps.release_held();
        for (int i = 0; i < SIZE; ++i) {
            namespaces[i]->stop();
            namespaces[i]->join();
            captures[i]->remove(NSID);
        }
        for (std::thread& call : calls) {
            call.join();
        }
        for (int i = 0; i < SIZE; ++i) {
            if (!is_shut_down[i]) {
                members[i]->replica()->shutdown();
                members[i]->replica()->join();
            }
            members[i].reset();
        }
        steps.uninstall();
    }

    // A leading member other than excluded, or -1 when none leads within the bound.
    int wait_leader(int excluded) {
        int found = -1;
        wait_until(
            [&] {
                for (int i = 0; i < SIZE; ++i) {
                    if (i != excluded && stores[i]->is_leader()) {
                        found = i;
                        return true;
                    }
                }
                return false;
            },
            20000);
        return found;
    }

    // Writes the tree through the leader, waits until every replica holds it, then loads it.
    //   / (1): a (9) holding f (regular), q (fifo) and b (10) holding g; e (11) empty.
    void load_tree() {
        KVStorage* store = stores[leader];
        const uint32_t dir = S_IFDIR | 0755;
        write_entry(store, DIRECTORY_ENTRY_TABLE, NSID, ROOT, "", entry_attr(ROOT, dir, 0));
        write_entry(store, DIRECTORY_ENTRY_TABLE, NSID, ROOT, "a", entry_attr(9, dir, 0));
        write_entry(store, DIRECTORY_ENTRY_TABLE, NSID, 9, "b", entry_attr(10, dir, 0));
        write_entry(store, DIRECTORY_ENTRY_TABLE, NSID, ROOT, "e", entry_attr(11, dir, 0));
        write_entry(store, FILE_ENTRY_TABLE, NSID, 9, "f", entry_attr(20, S_IFREG | 0644, 0));
        write_entry(store, FILE_ENTRY_TABLE, NSID, 9, "q", entry_attr(23, S_IFIFO | 0644, 0));
        write_entry(store, FILE_ENTRY_TABLE, NSID, 10, "g", entry_attr(21, S_IFREG | 0644, 0));
        ASSERT_TRUE(wait_until([&] { return tables_agree(-1); }, 10000));
        for (int i = 0; i < SIZE; ++i) {
            ASSERT_EQ(0, namespaces[i]->on_load(stores[i]));
        }
    }

    std::string tables(int i) {
        return store_keys(stores[i], DIRECTORY_ENTRY_TABLE, NSID) + " | " +
               store_keys(stores[i], FILE_ENTRY_TABLE, NSID) + " | " +
               store_keys(stores[i], NS_JOB_TABLE, NSID);
    }
    // The entries of the namespace's tree as replica i sees them, attributes included.
    std::string tree(int i) {
        std::string out;
        for (const char* path : {"/", "/a", "/a/b", "/a/b/g", "/a/f", "/a/q", "/e"}) {
            InodeAttr attr;
            const base::Status st = namespaces[i]->lookup(path, &attr);
            out += std::string(path) + "=" +
                   (st.ok() ? attr.ShortDebugString() : std::to_string(st.error_code())) + "\n";
        }
        return out;
    }
    bool tables_agree(int excluded) {
        std::string first;
        for (int i = 0; i < SIZE; ++i) {
            if (i == excluded) {
                continue;
            }
            if (first.empty()) {
                first = tables(i);
            } else if (tables(i) != first) {
                return false;
            }
        }
        return true;
    }
    bool trees_agree(int reference, int excluded) {
        for (int i = 0; i < SIZE; ++i) {
            if (i != excluded && tree(i) != tree(reference)) {
                return false;
            }
        }
        return true;
    }

    ObjectStoreSteps steps;
    std::vector<std::unique_ptr<TempFolder>> folders;
    std::vector<std::unique_ptr<LocalMember>> members;
    std::vector<AppliedChanges*> captures;
    std::vector<RocksDBKVStorage*> stores;
    std::vector<scoped_refptr<Namespace>> namespaces;
    std::vector<std::thread> calls;
    bool is_shut_down[SIZE] = {false, false, false};
    int leader = -1;
};

TEST_F(DeleteOnThreeReplicasTest, EveryReplicaEndsWithTheSameTreeAndTables) {
    load_tree();
    Namespace* ns = namespaces[leader].get();
    EXPECT_EQ("0", delete_path(ns, "/a/q", nullptr));
    EXPECT_EQ("0", delete_path(ns, "/a/f", nullptr));
    EXPECT_EQ("0", delete_path(ns, "/a/b", [](DeletePathRequest* r) { r->set_recursive(true); }));
    EXPECT_EQ("0", delete_path(ns, "/e", nullptr));
    EXPECT_TRUE(wait_until([&] { return tables_agree(-1) && trees_agree(leader, -1); }, 10000))
        << tree(leader) << tables(leader);
    EXPECT_EQ("", store_keys(stores[leader], FILE_ENTRY_TABLE, NSID));
    EXPECT_EQ("", store_keys(stores[leader], NS_JOB_TABLE, NSID));
    EXPECT_NE(std::string::npos, tree(leader).find("/a/b=2\n")) << tree(leader);
}

TEST_F(DeleteOnThreeReplicasTest, TheNextLeaderFinishesAJobWhoseLeaderDied) {
    load_tree();
    steps.hold(true);
    Namespace* old_leader = namespaces[leader].get();
    // Answered only when the old leader's namespace stops.
    calls.emplace_back([old_leader] { delete_path(old_leader, "/a/f", nullptr); });
    ASSERT_TRUE(wait_until(
        [&] {
            for (int i = 0; i < SIZE; ++i) {
                if (store_keys(stores[i], NS_JOB_TABLE, NSID).empty()) {
                    return false;
                }
            }
            return true;
        },
        10000))
        << "every replica holds the job's record";
    EXPECT_EQ("delete_object /a/f", steps.take_journal());

    steps.hold(false);
    const int dead = leader;
    members[dead]->replica()->shutdown();
    members[dead]->replica()->join();
    is_shut_down[dead] = true;
    leader = wait_leader(dead);
    ASSERT_GE(leader, 0);
    EXPECT_TRUE(wait_until(
        [&] {
            return store_keys(stores[leader], NS_JOB_TABLE, NSID).empty() &&
                   tables_agree(dead) && trees_agree(leader, dead);
        },
        20000))
        << tables(leader);
    InodeAttr attr;
    EXPECT_EQ(ENOENT, namespaces[leader]->lookup("/a/f", &attr).error_code());
    EXPECT_EQ(std::string::npos, store_keys(stores[leader], FILE_ENTRY_TABLE, NSID).find("//9//f"));
    EXPECT_EQ("delete_object /a/f", steps.take_journal()) << "the new leader ran the job again";
}

}  // namespace
}  // namespace tovrafs
