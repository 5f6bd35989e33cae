// The namespace group over the key-value store of real replicas in this process: loading the
// table from status records (good, unreadable, failing midway), the operation mark, refused group
// batches, creation and deletion of a namespace across three replicas, and the age at which a
// deleted record is collected.

#include "metaserver/namespace_group.h"

#include <errno.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "common/closure_helper.h"
#include "common/namespace_config.h"
#include "common/proto_helpers.h"
#include "common/zvar_monitor.h"
#include "metaserver/inode_allocator.h"
#include "metaserver/namespace.h"
#include "metaserver/namespace_group_host.h"
#include "metaserver/rocksdb_kv_storage.h"
#include "metaserver/settings.h"
#include "metaserver/test/namespace_test_util.h"
#include "metaserver/test/replica_test_util.h"
#include "proto/error_codes.h"
#include "zthread/zthread.h"

namespace tovrafs {

// Reaches the group's private steps that a test must drive or stage.
class NamespaceGroupTestPeer {
public:
    static base::Status add_operation(NamespaceGroup* group, uint64_t nsid) {
        return group->add_operation(nsid);
    }
    static void remove_operation(NamespaceGroup* group, uint64_t nsid) {
        group->remove_operation(nsid);
    }
    static void schedule(NamespaceGroup* group) { group->schedule(); }
    static void set_timestamp(NamespaceGroup* group, uint64_t nsid, uint64_t timestamp) {
        group->_namespaces.Modify([nsid, timestamp](NamespaceGroup::NamespaceMap& map) {
            NamespaceGroup::NamespaceInfo* info = map.seek(nsid);
            if (info != nullptr) {
                info->timestamp = timestamp;
            }
            return 1;
        });
    }
};

namespace {

using testing::LocalMember;
using testing::TempFolder;
using testing::wait_until;

typedef NamespaceGroupTestPeer Peer;

const int kWaitMs = 30000;

long file_counter(uint64_t nsid) {
    return testing::namespace_metric_monitor()->GetMultiAdder(NAMESPACE_FILE_NUM, {std::to_string(nsid)})->get_value();
}

// Iterators of "ns_meta" that fail after a number of steps, when armed.
class FlakyStore : public testing::LeaderMappedStore {
public:
    explicit FlakyStore(KVStorage* store)
        : LeaderMappedStore(store, [](const base::EndPoint& leader) { return leader; }) {}

    using LeaderMappedStore::new_iterator;
    // Iterators opened from now on fail after steps moves; -1 disarms.
    void fail_iterators_after(int steps) { _fail_after = steps; }

    KVStorageIterator* new_iterator(const std::string& table) override {
        KVStorageIterator* inner = LeaderMappedStore::new_iterator(table);
        if (inner == nullptr || _fail_after < 0 || table != NS_META_TABLE) {
            return inner;
        }
        return new FailingIterator(inner, _fail_after);
    }

private:
    class FailingIterator : public KVStorageIterator {
    public:
        FailingIterator(KVStorageIterator* inner, int fail_after)
            : _inner(inner), _fail_after(fail_after) {}
        bool valid() const override { return !_failed && _inner->valid(); }
        base::Status status() const override {
            return _failed ? base::Status(EIO, "injected read failure") : _inner->status();
        }
        void seek_to_first() override { _inner->seek_to_first(); }
        void seek(const std::string& key) override { _inner->seek(key); }
        void refresh() override { _inner->refresh(); }
        void next() override {
            _inner->next();
            _failed = ++_moves >= _fail_after;
        }
        std::string key() const override { return _inner->key(); }
        base::IOBuf value() const override { return _inner->value(); }
        const char* raw_value() const override { return _inner->raw_value(); }
        size_t value_size() const override { return _inner->value_size(); }

    private:
        std::unique_ptr<KVStorageIterator> _inner;
        int _fail_after;
        int _moves = 0;
        bool _failed = false;
    };

    std::atomic<int> _fail_after{-1};
};

// One replica of a metadata group in this process, with its store, its inode allocator and its
// namespace group driven through the host capture. Store, allocator, group and host are kept for
// the process: the Raft node may still call its machines after the member is gone.
class GroupMember {
public:
    GroupMember(const std::string& group_name, int port = 0)
        : member(new LocalMember(folder.path() + "/raft", group_name, port)),
          store(new RocksDBKVStorage),
          view(new FlakyStore(store)),
          allocator(new InodeAllocator),
          group(new NamespaceGroup(allocator)),
          host(new NamespaceGroupHost(group)) {
        KVStorageOptions options;
        options.path = folder.path() + "/kv";
        options.tables = metaserver_tables();
        options.replica = member->replica();
        options.change_capture = host;
        CHECK(store->init(options).ok());
        CHECK(group->init(view).ok());
        CHECK_EQ(0, group->on_load(view));
        InodeAllocator::Options allocator_options;
        allocator_options.raft_replica = member->replica();
        CHECK(allocator->init(allocator_options).ok());
    }
    ~GroupMember() {
        group->stop();
        member->stop();
        // The replica is gone: no leadership change can come any more, and no timer may outlive
        // the member.
        group->on_leader_stop();
        group->join();
    }

    TempFolder folder;
    std::unique_ptr<LocalMember> member;
    RocksDBKVStorage* store;
    FlakyStore* view;
    InodeAllocator* allocator;
    NamespaceGroup* group;
    NamespaceGroupHost* host;
};

// Runs start(done) and waits (bounded) for done; its status, or ETIMEDOUT.
base::Status call_and_wait(const std::function<void(raft::Closure*)>& start) {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool is_done = false;
        base::Status status;
    };
    std::shared_ptr<State> state(new State);
    start(create_closure([state](const base::Status& st) {
        std::lock_guard<std::mutex> guard(state->mutex);
        state->status = st;
        state->is_done = true;
        state->cv.notify_all();
    }));
    std::unique_lock<std::mutex> lock(state->mutex);
    if (!state->cv.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                            [&] { return state->is_done; })) {
        return base::Status(ETIMEDOUT, "no completion in time");
    }
    return state->status;
}

// Writes one group change (user meta NS_CHANGE_TYPE_NS_GROUP) built by fill; its status.
base::Status write_group_change(KVStorage* store,
                                const std::function<void(KVStorageWriteBatch*)>& fill) {
    std::unique_ptr<KVStorageWriteBatch> batch(store->new_batch());
    NsChangeMeta meta;
    meta.set_type(NS_CHANGE_TYPE_NS_GROUP);
    base::IOBuf user_meta;
    CHECK(serialize_message_to_iobuf(&meta, &user_meta, nullptr));
    batch->set_user_meta(user_meta);
    fill(batch.get());
    return call_and_wait([&](raft::Closure* done) {
        auto* change_done = new NsChangeClosureWithLambda<std::function<void(const base::Status&)>>(
            [done](const base::Status& result) {
                done->status() = result;
                done->Run();
            });
        store->write(batch.get(), change_done);
    });
}

std::string record(uint64_t nsid, NamespaceStatus status, int64_t file_num = -1) {
    NsStatusMeta meta;
    meta.set_nsid(nsid);
    meta.set_status(status);
    meta.set_root_ino(1);
    meta.set_dataset_size(nsid * 10);
    if (file_num >= 0) {
        meta.set_directory_num(3);
        meta.set_file_num(file_num);
    }
    return meta.SerializeAsString();
}

NamespaceConfig block_mode_config(uint64_t nsid, uint32_t inode_range) {
    NamespaceConfig config;
    config.set_nsid(nsid);
    config.set_type(NAMESPACE_TYPE_ZOBS);
    config.set_version(1);
    config.set_source_endpoint("");
    config.set_namespace_endpoint("127.0.0.1:1");
    config.set_group(1);
    config.set_inode_range(inode_range);
    config.set_status(NAMESPACE_STATUS_IN_SERVICE);
    config.set_block_mode(true);
    return config;
}

class NamespaceGroupTest : public ::testing::Test {
protected:
    // The tests stage the table themselves: no timer run may start tasks meanwhile.
    NamespaceGroupTest() { FLAGS_tovrafs_namespace_group_schedule_interval_s = 3600; }

    void SetUp() override {
        testing::namespace_metric_monitor();
        member.reset(new GroupMember("group_one"));
    }
    void TearDown() override { member.reset(); }

    void start_leading() {
        ASSERT_TRUE(member->member->start().ok());
        ASSERT_TRUE(wait_until([this] { return member->group->is_leader(); }, kWaitMs));
    }
    void claim_inode_range() {
        ASSERT_TRUE(call_and_wait([this](raft::Closure* done) {
                        member->allocator->init_inode_range(2, done);
                    }).ok());
    }
    // A record straight into "ns_meta", as a plain write that is no group change.
    void put_raw(const std::string& key, const std::string& value) {
        base::IOBuf buf;
        buf.append(value);
        ASSERT_TRUE(call_and_wait([&](raft::Closure* done) {
                        member->store->put(NS_META_TABLE, key, buf, done);
                    }).ok());
    }
    void put_record(uint64_t nsid, NamespaceStatus status, int64_t file_num = -1) {
        put_raw(NamespaceGroup::nsid2key(nsid), record(nsid, status, file_num));
    }
    // "absent", or the status name with "+serving" when the namespace is served.
    std::string state_of(uint64_t nsid) {
        NamespaceStatus status = NAMESPACE_STATUS_DELETED;
        if (member->group->get_namespace_and_status(nsid, &status, nullptr) == nullptr) {
            return "absent";
        }
        return std::string(NamespaceGroup::status_name(status)) +
               (member->group->get_serving_namespace(nsid) != nullptr ? "+serving" : "");
    }
    size_t table_size() {
        std::vector<scoped_refptr<Namespace>> nss;
        member->group->list_namespaces(&nss, nullptr);
        return nss.size();
    }

    gflags::FlagSaver _saved_flags;
    std::unique_ptr<GroupMember> member;
};

TEST(NamespaceGroupKeyTest, KeysAreTheIdInPlainDecimal) {
    EXPECT_EQ("0", NamespaceGroup::nsid2key(0));
    EXPECT_EQ("42", NamespaceGroup::nsid2key(42));
    EXPECT_EQ("18446744073709551615", NamespaceGroup::nsid2key(18446744073709551615ULL));
    const struct {
        const char* key;
        bool is_valid;
        uint64_t nsid;
    } cases[] = {
        {"0", true, 0},
        {"18446744073709551615", true, 18446744073709551615ULL},
        {"18446744073709551616", false, 0},
        {"", false, 0},
        {"12a", false, 0},
        {"-1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t nsid = 0;
        EXPECT_EQ(c.is_valid, NamespaceGroup::key2nsid(c.key, &nsid)) << c.key;
        if (c.is_valid) {
            EXPECT_EQ(c.nsid, nsid) << c.key;
        }
    }
}

TEST_F(NamespaceGroupTest, LoadRebuildsTheTableFromStatusRecords) {
    start_leading();
    put_record(0, NAMESPACE_STATUS_CREATING);
    put_record(7, NAMESPACE_STATUS_IN_SERVICE, 7);
    put_record(9, NAMESPACE_STATUS_DELETING);
    put_record(18446744073709551615ULL, NAMESPACE_STATUS_DELETED);
    ASSERT_EQ(0, member->group->on_load(member->view));
    // The counter is set from the record, so a second load counts the files once.
    ASSERT_EQ(0, member->group->on_load(member->view));

    EXPECT_EQ("creating", state_of(0));
    EXPECT_EQ("in service+serving", state_of(7));
    EXPECT_EQ("deleting", state_of(9));
    EXPECT_EQ("deleted", state_of(18446744073709551615ULL));
    EXPECT_EQ(4u, table_size());
    EXPECT_EQ(7, file_counter(7));
    EXPECT_TRUE(member->group->get_serving_namespace(7)->is_leader())
        << "a group that leads gives its namespaces in service the lead after a reload";

    QueryNsResponse in_service;
    EXPECT_TRUE(call_and_wait([&](raft::Closure* done) {
                    member->group->query_namespace(7, &in_service, done);
                }).ok());
    EXPECT_EQ(70u, in_service.ns_stat().dataset_size());
    EXPECT_FALSE(in_service.ns_stat().has_ns_status());
    for (uint64_t nsid : {0, 9, 12345}) {
        QueryNsResponse not_ready;
        const base::Status st = call_and_wait([&](raft::Closure* done) {
            member->group->query_namespace(nsid, &not_ready, done);
        });
        EXPECT_EQ(ENOENT, st.error_code()) << nsid;
        EXPECT_EQ("namespace not ready", st.error_str()) << nsid;
        EXPECT_FALSE(not_ready.has_ns_stat());
    }
}

TEST_F(NamespaceGroupTest, UnreadableRecordsAndFailedLoadsStayOutOfService) {
    start_leading();
    put_record(8, NAMESPACE_STATUS_CREATING);
    put_raw("abc", record(3, NAMESPACE_STATUS_IN_SERVICE));
    put_raw("5", "not a record");
    put_record(6, NAMESPACE_STATUS_IN_SERVICE, 1);
    // An entry of namespace 6 whose value is no attribute: its tree cannot load.
    ASSERT_TRUE(call_and_wait([&](raft::Closure* done) {
                    base::IOBuf garbage;
                    garbage.append("\xff\xff\xff");
                    member->store->put(DIRECTORY_ENTRY_TABLE,
                                       Namespace::generate_entry_key(6, 1, "a"), garbage, done);
                }).ok());

    EXPECT_EQ(EIO, member->group->on_load(member->view));
    EXPECT_EQ("creating", state_of(8));
    EXPECT_EQ("absent", state_of(3));
    EXPECT_EQ("absent", state_of(5));
    EXPECT_EQ("in service", state_of(6)) << "kept, so nothing creates it again over its data";
}

TEST_F(NamespaceGroupTest, IteratorFailingMidwayLeavesTheTableEmpty) {
    start_leading();
    for (uint64_t nsid = 1; nsid <= 5; ++nsid) {
        put_record(nsid, NAMESPACE_STATUS_CREATING);
    }
    ASSERT_EQ(0, member->group->on_load(member->view));
    ASSERT_EQ(5u, table_size());

    member->view->fail_iterators_after(2);
    EXPECT_EQ(5, member->group->on_load(member->view));
    EXPECT_EQ(0u, table_size());
    member->view->fail_iterators_after(-1);
}

TEST_F(NamespaceGroupTest, AnotherOperationInProgressIsBusy) {
    start_leading();
    claim_inode_range();
    NamespaceConfigCache::GetInstance()->put(block_mode_config(11, 2));
    ASSERT_TRUE(Peer::add_operation(member->group, 11).ok());

    const base::Status again = Peer::add_operation(member->group, 11);
    EXPECT_EQ(EBUSY, again.error_code());
    EXPECT_EQ("Another operation in progress", again.error_str());
    const base::Status created = call_and_wait(
        [&](raft::Closure* done) { member->group->create_namespace(11, done); });
    EXPECT_EQ(EBUSY, created.error_code());
    EXPECT_EQ("Another operation in progress", created.error_str());
    // A creating change in flight would put the namespace back after a successful delete.
    const base::Status deleted = call_and_wait(
        [&](raft::Closure* done) { member->group->delete_namespace(11, done); });
    EXPECT_EQ(EBUSY, deleted.error_code());

    Peer::remove_operation(member->group, 11);
    const base::Status retried = call_and_wait(
        [&](raft::Closure* done) { member->group->create_namespace(11, done); });
    EXPECT_EQ(EINPROGRESS, retried.error_code());
    EXPECT_EQ("Creating in progress", retried.error_str());
}

TEST_F(NamespaceGroupTest, GroupBatchOfSeveralChangesIsRefusedWhole) {
    start_leading();
    const base::Status st = write_group_change(member->store, [](KVStorageWriteBatch* batch) {
        for (uint64_t nsid : {21, 22}) {
            base::IOBuf value;
            value.append(record(nsid, NAMESPACE_STATUS_CREATING));
            batch->put(NS_META_TABLE, NamespaceGroup::nsid2key(nsid), value);
        }
    });
    EXPECT_EQ(EINVAL, st.error_code());
    EXPECT_EQ("absent", state_of(21));
    EXPECT_EQ("absent", state_of(22));
}

TEST_F(NamespaceGroupTest, DeletedRecordIsCollectedOnlyAfterItsAge) {
    FLAGS_tovrafs_namespace_group_gc_interval_s = 100;  // restored with the fixture's flags
    start_leading();
    put_record(31, NAMESPACE_STATUS_DELETED);
    put_record(32, NAMESPACE_STATUS_DELETED);
    ASSERT_EQ(0, member->group->on_load(member->view));
    for (int attempt = 0; attempt < 5; ++attempt) {
        const uint64_t now = static_cast<uint64_t>(time(nullptr));
        Peer::set_timestamp(member->group, 31, now - 100);  // exactly at its age: kept
        Peer::set_timestamp(member->group, 32, now - 101);  // past it: collected
        Peer::schedule(member->group);
        if (static_cast<uint64_t>(time(nullptr)) == now) {
            break;
        }
        // The clock moved on during the run: record 31 may have been past its age.
        put_record(31, NAMESPACE_STATUS_DELETED);
        put_record(32, NAMESPACE_STATUS_DELETED);
        ASSERT_EQ(0, member->group->on_load(member->view));
    }
    ASSERT_TRUE(wait_until([this] { return state_of(32) == "absent"; }, kWaitMs));
    base::IOBuf value;
    EXPECT_EQ(ENOENT, member->store->get(NS_META_TABLE, "32", &value).error_code());
    EXPECT_EQ("deleted", state_of(31));
    EXPECT_TRUE(member->store->get(NS_META_TABLE, "31", &value).ok());
}

TEST_F(NamespaceGroupTest, CancelledTaskStaysRegisteredUntilItsBuildEnds) {
    const uint64_t nsid = 41;
    // The build of 41 waits for its configuration until the test lets it go.
    std::shared_ptr<std::atomic<bool>> released(new std::atomic<bool>(false));
    set_namespace_config_fetcher([released](uint64_t id, NamespaceConfig* config) {
        for (int i = 0; i < kWaitMs / 10 && !released->load(); ++i) {
            zthread_usleep(10 * 1000);
        }
        *config = block_mode_config(id, 2);
        return base::Status::OK();
    });
    start_leading();
    put_record(nsid, NAMESPACE_STATUS_CREATING);
    ASSERT_EQ(0, member->group->on_load(member->view));
    Peer::schedule(member->group);
    ASSERT_EQ(1u, member->group->task_count());

    // The record goes while the build runs: the next run cancels the task but keeps it, since
    // its completion still has to find it.
    ASSERT_TRUE(write_group_change(member->store, [&](KVStorageWriteBatch* batch) {
                    batch->remove(NS_META_TABLE, NamespaceGroup::nsid2key(nsid));
                }).ok());
    ASSERT_EQ("absent", state_of(nsid));
    Peer::schedule(member->group);
    EXPECT_EQ(1u, member->group->task_count());

    released->store(true);
    EXPECT_TRUE(wait_until([this] { return member->group->task_count() == 0; }, kWaitMs));
    set_namespace_config_fetcher(nullptr);
}

// Three replicas of one group, each with its own group object; members[i] of peers[i].
class ThreeReplicaGroup {
public:
    static const int SIZE = 3;

    ThreeReplicaGroup() {
        std::vector<raft::PeerId> peers;
        for (int i = 0; i < SIZE; ++i) {
            base::EndPoint addr;
            CHECK_EQ(0, base::str2endpoint("127.0.0.1", testing::pick_free_port(), &addr));
            peers.emplace_back(addr, 0);
        }
        for (int i = 0; i < SIZE; ++i) {
            members.emplace_back(new GroupMember("group_trio", peers[i].addr.port));
        }
        for (int i = 0; i < SIZE; ++i) {
            CHECK(members[i]->member->start(peers).ok());
        }
    }

    // The member whose group leads, or -1 when none does within the bound.
    int wait_leader() {
        int leader = -1;
        wait_until(
            [&] {
                for (int i = 0; i < SIZE; ++i) {
                    if (members[i]->group->is_leader() && members[i]->store->is_leader()) {
                        leader = i;
                        return true;
                    }
                }
                return false;
            },
            kWaitMs);
        return leader;
    }

    bool everywhere(const std::function<bool(NamespaceGroup*)>& condition) {
        return wait_until(
            [&] {
                for (const auto& member : members) {
                    if (!condition(member->group)) {
                        return false;
                    }
                }
                return true;
            },
            kWaitMs);
    }

    std::vector<std::unique_ptr<GroupMember>> members;
};

TEST(NamespaceGroupReplicaTest, CreatedNamespaceServesOnEveryReplicaAndItsDeletionIsCollected) {
    testing::namespace_metric_monitor();
    NamespaceConfigCache::GetInstance()->put(block_mode_config(7, 5));
    ThreeReplicaGroup trio;
    const int leader = trio.wait_leader();
    ASSERT_GE(leader, 0);
    NamespaceGroup* group = trio.members[leader]->group;
    NamespaceGroup* follower = trio.members[(leader + 1) % ThreeReplicaGroup::SIZE]->group;

    // The allocator's range is not claimed yet: the creation claims it from the configuration.
    const base::Status created =
        call_and_wait([&](raft::Closure* done) { group->create_namespace(7, done); });
    EXPECT_EQ(EINPROGRESS, created.error_code());
    EXPECT_EQ("Creating in progress", created.error_str());
    ASSERT_TRUE(trio.everywhere([](NamespaceGroup* g) {
        NamespaceStatus status = NAMESPACE_STATUS_DELETED;
        return g->get_namespace_and_status(7, &status, nullptr) != nullptr &&
               status == NAMESPACE_STATUS_IN_SERVICE && g->get_serving_namespace(7) != nullptr;
    }));
    EXPECT_EQ(5u, trio.members[leader]->allocator->allocate() >> 48);
    EXPECT_TRUE(group->get_serving_namespace(7)->is_leader());
    EXPECT_FALSE(follower->get_serving_namespace(7)->is_leader());
    EXPECT_TRUE(wait_until([&] { return group->task_count() == 0; }, kWaitMs));

    EXPECT_TRUE(call_and_wait([&](raft::Closure* done) { group->create_namespace(7, done); })
                    .ok())
        << "creating a namespace in service changes nothing";
    const base::Status refused =
        call_and_wait([&](raft::Closure* done) { follower->create_namespace(7, done); });
    EXPECT_EQ(ENOTLEADER, refused.error_code());
    EXPECT_EQ("No permission to create namespace", refused.error_str());

    ASSERT_TRUE(
        call_and_wait([&](raft::Closure* done) { group->delete_namespace(7, done); }).ok());
    const base::Status recreated =
        call_and_wait([&](raft::Closure* done) { group->create_namespace(7, done); });
    EXPECT_EQ(EBUSY, recreated.error_code()) << "its data is being deleted";
    ASSERT_TRUE(trio.everywhere([](NamespaceGroup* g) {
        return g->get_namespace_and_status(7, nullptr, nullptr) == nullptr;
    }));
    for (const auto& member : trio.members) {
        base::IOBuf value;
        EXPECT_EQ(ENOENT, member->store->get(NS_META_TABLE, "7", &value).error_code());
    }
    EXPECT_TRUE(wait_until([&] { return group->task_count() == 0; }, kWaitMs));
    // Once the removal's own completion has run, an absent namespace deletes with success.
    EXPECT_TRUE(wait_until(
        [&] {
            return call_and_wait([&](raft::Closure* done) {
                       group->delete_namespace(7, done);
                   }).ok();
        },
        kWaitMs));
}

}  // namespace
}  // namespace tovrafs
