// The namespace object over a one-member store: paths, loading (parents after their children,
// unparsable rows), lookups, readdir pages, leadership, the change dispatch, stop, the request
// completion (not-leader, 100008, forwarded calls) and the request metrics.

#include "metaserver/namespace.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "common/config.h"
#include "common/proto_helpers.h"
#include "common/zvar_monitor.h"
#include "metaserver/inode_allocator.h"
#include "metaserver/namespace_finish_closure.h"
#include "metaserver/path_locker.h"
#include "metaserver/rocksdb_kv_storage.h"
#include "metaserver/settings.h"
#include "metaserver/test/namespace_test_util.h"
#include "metaserver/test/replica_test_util.h"
#include "proto/error_codes.h"
#include "raft/util.h"
#include "zelno-rpc/details/controller_private_accessor.h"

namespace tovrafs {
namespace {

using testing::LeaderMappedStore;
using testing::LocalMember;
using testing::NamespaceChangeCapture;
using testing::TempFolder;
using testing::attr_value;
using testing::wait_until;
using testing::write_and_wait;

const uint64_t ROOT = 1;

// One store for the whole binary: its replica's node may outlive it (see the allocator tests),
// so it is never freed. Each test takes its own namespace id.
struct SharedStore {
    SharedStore() {
        member = new LocalMember(folder->path() + "/raft", "namespace_test");
        InodeAllocator::Options allocator_options;
        allocator_options.raft_replica = member->replica();
        CHECK(allocator->init(allocator_options).ok());
        store = new RocksDBKVStorage;
        KVStorageOptions options;
        options.path = folder->path() + "/kv";
        options.tables = metaserver_tables();
        options.replica = member->replica();
        options.change_capture = capture;
        CHECK(store->init(options).ok());
        CHECK(member->start().ok());
        CHECK(wait_until([this] { return store->is_leader(); }, 20000));
        raft::SynchronizedClosure claimed;
        allocator->init_inode_range(1, &claimed);
        claimed.wait();
        CHECK(claimed.status().ok()) << claimed.status();
    }
    TempFolder* folder = new TempFolder;
    InodeAllocator* allocator = new InodeAllocator;
    NamespaceChangeCapture* capture = new NamespaceChangeCapture;
    LocalMember* member = nullptr;
    RocksDBKVStorage* store = nullptr;
};

SharedStore* shared_store() {
    static SharedStore* store = new SharedStore;
    return store;
}

uint64_t next_nsid() {
    static std::atomic<uint64_t> nsid{100};
    return nsid.fetch_add(1);
}

class NamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = shared_store()->store;
        // No leader known unless a test says otherwise: not-leader answers are not forwarded.
        mapped.reset(new LeaderMappedStore(store, [this](const base::EndPoint&) { return leader; }));
        nsid = next_nsid();
        ns = new Namespace(nsid, ROOT, false, mapped.get(), nullptr);
    }
    void TearDown() override {
        ns->stop();
        ns->join();
    }

    // Rows of the namespace, written in one batch.
    void put_dir(uint64_t parent, const std::string& name, uint64_t inode) {
        put(DIRECTORY_ENTRY_TABLE, Namespace::generate_entry_key(nsid, parent, name),
            attr_value(inode, S_IFDIR | 0755));
    }
    void put_file(uint64_t parent, const std::string& name, uint64_t inode) {
        put(FILE_ENTRY_TABLE, Namespace::generate_entry_key(nsid, parent, name),
            attr_value(inode, S_IFREG | 0644));
    }
    void put(const std::string& table, const std::string& key, const base::IOBuf& value) {
        std::unique_ptr<KVStorageWriteBatch> batch(store->new_batch());
        batch->put(table, key, value);
        ASSERT_TRUE(write_and_wait(store, batch.get()).ok());
    }
    void put_text(const std::string& table, const std::string& key, const std::string& text) {
        base::IOBuf value;
        value.append(text);
        put(table, key, value);
    }
    // A tree: / (1) with directories a (9), a/b (10), a/b/c (11), files a/f (20), a/g (21).
    void put_tree() {
        put_dir(ROOT, "", ROOT);
        put_dir(ROOT, "a", 9);
        put_dir(9, "b", 10);
        put_dir(10, "c", 11);
        put_file(9, "f", 20);
        put_file(9, "g", 21);
    }

    std::string lookup(const std::string& path) {
        InodeAttr attr;
        const base::Status st = ns->lookup(path, &attr);
        if (!st.ok()) {
            return std::to_string(st.error_code()) + " " + st.error_str();
        }
        return std::to_string(attr.inode());
    }

    // A readdir call, answered in place: "names | marker | eof" or "code text".
    std::string readdir(const std::string& path, const std::string& marker, uint32_t max_count) {
        ReaddirRequest request;
        request.mutable_req_id()->mutable_node()->set_ip(0);
        request.mutable_req_id()->mutable_node()->set_port(0);
        request.mutable_req_id()->set_log_id(1);
        request.set_path(path);
        request.set_marker(marker);
        request.set_max_count(max_count);
        ReaddirResponse response;
        raft::SynchronizedClosure done;
        ns->readdir(&request, &response, &done);
        done.wait();
        if (response.status().errcode() != 0) {
            return std::to_string(response.status().errcode()) + " " +
                   response.status().errmsg();
        }
        std::string names;
        for (const Dentry& dentry : response.dentries()) {
            names += dentry.name() + " ";
        }
        return names + "| " + response.next_marker() + " | " +
               (response.is_eof() ? "eof" : "more");
    }

    template <typename Req, typename Resp>
    void fill_req_id(Req* request) {
        request->mutable_req_id()->mutable_node()->set_ip(0);
        request->mutable_req_id()->mutable_node()->set_port(0);
        request->mutable_req_id()->set_log_id(7);
    }

    RocksDBKVStorage* store = nullptr;
    std::unique_ptr<LeaderMappedStore> mapped;
    base::EndPoint leader;
    uint64_t nsid = 0;
    scoped_refptr<Namespace> ns;
};

TEST(NamespacePathTest, ParsePath) {
    const struct {
        std::string path;
        const char* expected;  // components joined by "|", or the error
    } cases[] = {
        {"", "22 Path empty"},
        {std::string("/a\0b", 4), "22 Path contains NUL"},
        {"a/b", "22 Abosulute path not start with slash"},
        {"/", ""},
        {"//a", "|a"},
        {"/a//b/", "|a|b"},
        {"/a/./..", "|a|.|.."},
    };
    for (const auto& c : cases) {
        std::vector<std::string> components;
        const base::Status st = Namespace::parse_path(c.path, &components);
        std::string got;
        if (!st.ok()) {
            got = std::to_string(st.error_code()) + " " + st.error_str();
        } else {
            for (size_t i = 0; i < components.size(); ++i) {
                got += (i == 0 ? "" : "|") + components[i];
            }
        }
        EXPECT_EQ(c.expected, got) << c.path.c_str();
    }
}

TEST_F(NamespaceTest, LoadBuildsTheSameTreeWhenAChildComesBeforeItsParent) {
    // Keys of parent 10 sort before those of parent 9: c (under 10) is met before b (10 itself).
    put_tree();
    zvar::Adder<long>* directories =
        testing::namespace_metric_monitor()->GetMultiAdder(NAMESPACE_DIRECTORY_NUM, {std::to_string(nsid)});
    const long directories_before = directories->get_value();
    ASSERT_EQ(0, ns->on_load(store));
    EXPECT_EQ(3, directories->get_value() - directories_before) << "a, b and c";
    EXPECT_EQ("1", lookup("/"));
    EXPECT_EQ("9", lookup("/a"));
    EXPECT_EQ("10", lookup("/a/b"));
    EXPECT_EQ("11", lookup("/a/b/c"));
    EXPECT_EQ("20", lookup("/a/f"));
    scoped_refptr<DentryNode> node;
    ASSERT_TRUE(ns->lookup_directory("/a/b/c", &node).ok());
    EXPECT_EQ(11u, node->inode());
    EXPECT_FALSE(ns->directory_empty(ns->root().get()));
    EXPECT_TRUE(ns->directory_empty(node.get()));
    EXPECT_FALSE(ns->directory_empty(ns->lookup_directory({"", "a"}, 2).get()));
}

TEST_F(NamespaceTest, AdoptsATreeBuiltByTheBuilder) {
    scoped_refptr<DentryNode> built(new DentryNode(ROOT));
    InodeAttr attr;
    attr.set_inode(44);
    attr.set_mode(S_IFDIR | 0755);
    ASSERT_EQ(0, built->insert_subentry("x", new DentryNode(attr)));
    ns->on_load(built.get());
    EXPECT_EQ(built.get(), ns->root().get());
    EXPECT_EQ("44", lookup("/x"));
}

TEST_F(NamespaceTest, AnEmptyNamespaceLoadsTheRootAttributes) {
    InodeAttr root_attr;
    root_attr.set_inode(ROOT);
    root_attr.set_mode(S_IFDIR | 0700);
    base::IOBuf value;
    ASSERT_TRUE(serialize_message_to_iobuf(&root_attr, &value, nullptr));
    put(DIRECTORY_ENTRY_TABLE, Namespace::generate_entry_key(nsid, ROOT, ""), value);
    ASSERT_EQ(0, ns->on_load(store));
    ns->on_leader_start(1);
    InodeAttr attr;
    ASSERT_TRUE(ns->lookup("/", &attr).ok());
    EXPECT_EQ(uint32_t(S_IFDIR | 0700), attr.mode());
    EXPECT_EQ("|  | eof", readdir("/", "", 10));
}

TEST_F(NamespaceTest, RowsThatDoNotParseFailTheLoad) {
    const struct {
        const char* what;
        const char* table;
        std::function<std::string(uint64_t)> key;
        std::string value;
    } cases[] = {
        {"directory key", DIRECTORY_ENTRY_TABLE,
         [](uint64_t id) { return std::to_string(id) + "//x1//a"; },
         attr_value(12, S_IFDIR).to_string()},
        {"directory value", DIRECTORY_ENTRY_TABLE,
         [](uint64_t id) { return Namespace::generate_entry_key(id, ROOT, "zz"); },
         "\xff\xff\xff"},
        {"job value", NS_JOB_TABLE,
         [](uint64_t id) { return Namespace::generate_job_key(id, "job-1"); }, "\xff\xff"},
    };
    for (const auto& c : cases) {
        // Each case in a namespace of its own, with one good directory beside the bad row.
        scoped_refptr<Namespace> loaded(new Namespace(nsid, ROOT, false, mapped.get(), nullptr));
        put_dir(ROOT, "a", 9);
        put_text(c.table, c.key(nsid), c.value);
        EXPECT_EQ(EIO, loaded->on_load(store)) << c.what;
        if (std::string(c.table) == DIRECTORY_ENTRY_TABLE) {
            EXPECT_TRUE(loaded->root()->lookup_subentry("a") == nullptr) << c.what << ": nothing kept";
        }
        loaded->stop();
        loaded->join();
        nsid = next_nsid();
    }
}

TEST_F(NamespaceTest, LookupAnswers) {
    put_tree();
    put_text(FILE_ENTRY_TABLE, Namespace::generate_entry_key(nsid, 9, "bad"), "\xff\xff\xff");
    ASSERT_EQ(0, ns->on_load(store));
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/a/g", "21"},
        {"//a//g", "21"},
        {"/a/missing", "2"},
        {"/nodir/f", "2 No such directory"},
        {"/a/f/x", "2 No such directory"},
        {"a", "22 Abosulute path not start with slash"},
        {"", "22 Path empty"},
        {"/a/bad", "5 Fail to parse attribute"},
    };
    for (const auto& c : cases) {
        const std::string got = lookup(c.path);
        EXPECT_EQ(c.expected, got.substr(0, strlen(c.expected))) << c.path << ": " << got;
    }
    bool in_source = false;
    EXPECT_TRUE(ns->file_exist(9, "f", &in_source));
    EXPECT_TRUE(in_source) << "a regular file is always in the source";
    EXPECT_FALSE(ns->file_exist(9, "nope", &in_source));
    base::IOBuf raw;
    EXPECT_TRUE(ns->get_file_attr(9, "g", &raw));
    EXPECT_FALSE(ns->get_file_attr(9, "nope", &raw));
}

TEST_F(NamespaceTest, GetattrOnlyOnTheLeaderUnlessFollowerReadsAreOn) {
    put_tree();
    ASSERT_EQ(0, ns->on_load(store));
    auto getattr = [this](const std::string& path) {
        GetAttrRequest request;
        fill_req_id<GetAttrRequest, GetAttrResponse>(&request);
        request.set_path(path);
        GetAttrResponse response;
        raft::SynchronizedClosure done;
        ns->getattr(&request, &response, &done);
        done.wait();
        return std::to_string(response.status().errcode()) + " " + response.status().errmsg() +
               (response.has_inode_attr() ? " " + std::to_string(response.inode_attr().inode())
                                          : "");
    };
    EXPECT_EQ("100001 Not leader", getattr("/a/f"));
    {
        gflags::FlagSaver saver;
        FLAGS_tovrafs_namespace_enable_follower_read = true;
        EXPECT_EQ("0  20", getattr("/a/f"));
    }
    ns->on_leader_start(7);
    int64_t token = 0;
    ASSERT_TRUE(ns->is_leader(&token));
    EXPECT_EQ(7, token);
    EXPECT_EQ("0  20", getattr("/a/f"));
    EXPECT_EQ("2 No such directory", getattr("/x/f"));
    ns->on_leader_stop();
    EXPECT_FALSE(ns->is_leader());
    EXPECT_EQ("100001 Not leader", getattr("/a/f"));
}

TEST_F(NamespaceTest, ReaddirPagesDirectoriesThenFiles) {
    // Three subdirectories and two files under d (30).
    put_dir(ROOT, "", ROOT);
    put_dir(ROOT, "d", 30);
    for (const char* name : {"s1", "s2", "s3"}) {
        put_dir(30, name, 31 + (name[1] - '1'));
    }
    put_file(30, "f1", 40);
    put_file(30, "f2", 41);
    put_file(ROOT, "top", 42);
    ASSERT_EQ(0, ns->on_load(store));
    ns->on_leader_start(1);

    EXPECT_EQ("s1 s2 s3 | file/30/f1 | more", readdir("/d", "", 3));
    EXPECT_EQ("f1 f2 |  | eof", readdir("", "file/30/f1", 3));
    EXPECT_EQ("s1 s2 s3 f1 f2 |  | eof", readdir("/d", "", 4096));
    EXPECT_EQ("| dir/30/s1 | more", readdir("/d", "", 0));
    EXPECT_EQ("s2 | dir/30/s3 | more", readdir("", "dir/30/s2", 1));
    // A marker's entry deleted meanwhile: the page resumes at the next name of its table.
    EXPECT_EQ("s3 f1 | file/30/f2 | more", readdir("", "dir/30/s2x", 2));
    EXPECT_EQ("d top |  | eof", readdir("/", "", 10)) << "the root never lists itself";
    EXPECT_EQ("|  | eof", readdir("", "dir/999/x", 10)) << "the marker's directory is gone";
    EXPECT_EQ("22 Invalid marker", readdir("/d", "dir/30", 10));
    EXPECT_EQ("2 No such directory", readdir("/d/f1", "", 10));
    EXPECT_EQ("22 Abosulute path not start with slash", readdir("d", "", 10));
}

TEST_F(NamespaceTest, ChangeDispatchCompletesWhatItCannotApply) {
    auto dispatch = [this](uint32_t op_type) {
        NsChange change;
        change.set_nsid(nsid);
        change.set_op_type(op_type);
        struct Batch : KVStorageChangeBatch {
            size_t count() const override { return 0; }
            const Change& change(size_t) const override { return none; }
            KVStorageChangeBatch* release() override { return nullptr; }
            const base::IOBuf& user_meta() const override { return meta; }
            base::IOBuf meta;
            Change none;
        } batch;
        // Without a closure (a follower's apply) nothing is completed and nothing breaks.
        ns->on_change(change, batch, nullptr);
        raft::SynchronizedClosure waiter;
        NsChangeClosure* done = new NsChangeClosureWithLambda<std::function<void(const base::Status&)>>(
            [&waiter](const base::Status& st) {
                waiter.status() = st;
                waiter.Run();
            });
        ns->on_change(change, batch, done);
        waiter.wait();
        return waiter.status().error_code();
    };
    EXPECT_EQ(0, dispatch(Namespace::OP_TYPE_NOOP));
    EXPECT_EQ(EINVAL, dispatch(Namespace::OP_TYPE_PERSIST_FILE_LEASE)) << "not in block mode";
    EXPECT_EQ(EINVAL, dispatch(Namespace::OP_TYPE_GC_ENTRY));
    EXPECT_EQ(EINVAL, dispatch(0));
    EXPECT_EQ(EINVAL, dispatch(15));
}

TEST_F(NamespaceTest, GcGarbageRemovesTheNamespaceRowsThroughOneChange) {
    put_tree();
    // The change goes through the namespace's dispatch (a no-op change) back to its writer.
    shared_store()->capture->add(ns.get());
    raft::SynchronizedClosure done;
    // Written with the current leader term, as the builder does.
    Namespace::gc_garbage(store, nsid, shared_store()->member->replica()->term(), &done);
    done.wait();
    shared_store()->capture->remove(nsid);
    ASSERT_TRUE(done.status().ok()) << done.status().error_code() << " " << done.status();
    base::IOBuf value;
    EXPECT_EQ(ENOENT, store->get(FILE_ENTRY_TABLE, Namespace::generate_entry_key(nsid, 9, "f"),
                                 &value)
                          .error_code());
    EXPECT_EQ(ENOENT, store->get(DIRECTORY_ENTRY_TABLE,
                                 Namespace::generate_entry_key(nsid, ROOT, "a"), &value)
                          .error_code());
}

TEST_F(NamespaceTest, StopWaitsForLockHoldersThenTearsTheTreeDown) {
    put_tree();
    ASSERT_EQ(0, ns->on_load(store));
    // A request holding a lock below the root keeps the teardown waiting.
    BasicPathLocker holder;
    raft::SynchronizedClosure locked;
    holder.init(ns->root().get(), false, AWLT_NONE, {"", "a"},
                [&locked](const base::Status& st) {
                    locked.status() = st;
                    locked.Run();
                });
    holder.acquire();
    locked.wait();
    ASSERT_TRUE(locked.status().ok());
    ns->stop();
    ns->stop();  // a second stop does nothing
    EXPECT_EQ("9", lookup("/a")) << "the tree stays while a lock is held";
    holder.release();
    ns->join();
    EXPECT_EQ("2 No such directory", lookup("/a/b"));
    EXPECT_TRUE(ns->stopped());
}

TEST_F(NamespaceTest, AllocateUniqueIdTakesANumberFromTheAllocator) {
    auto allocate = [](Namespace* target) {
        AllocateUniqueIdRequest request;
        request.mutable_req_id()->mutable_node()->set_ip(0);
        request.mutable_req_id()->mutable_node()->set_port(0);
        request.mutable_req_id()->set_log_id(3);
        AllocateUniqueIdResponse response;
        raft::SynchronizedClosure done;
        target->allocate_unique_id(&request, &response, &done);
        done.wait();
        return response;
    };
    // A namespace that does not lead still gives the numbers its allocator holds.
    scoped_refptr<Namespace> with_allocator(
        new Namespace(next_nsid(), ROOT, false, mapped.get(), shared_store()->allocator));
    AllocateUniqueIdResponse response = allocate(with_allocator.get());
    EXPECT_EQ(0, response.status().errcode()) << response.status().errmsg();
    EXPECT_EQ(1u, response.unique_id() >> 48) << "from the claimed range";
    EXPECT_NE(response.unique_id(), allocate(with_allocator.get()).unique_id());
    with_allocator->stop();
    with_allocator->join();

    // Without a number to give: a follower sends the caller to the leader, the leader fails.
    response = allocate(ns.get());
    EXPECT_EQ(ENOTLEADER, response.status().errcode());
    EXPECT_EQ("Not leader", response.status().errmsg());
    ns->on_leader_start(1);
    response = allocate(ns.get());
    EXPECT_EQ(EIO, response.status().errcode());
    EXPECT_EQ("Fail to allocate unique id", response.status().errmsg());
    EXPECT_FALSE(response.has_unique_id());
}

// The completion of a call: which code the client reads for a status, when nothing is forwarded.
TEST_F(NamespaceTest, FinishClosureMapsCodes) {
    const base::EndPoint saved_local = get_local_addr();
    base::EndPoint self;
    ASSERT_EQ(0, base::str2endpoint("127.0.0.1", testing::pick_free_port(), &self));
    set_local_addr(self);
    const struct {
        int code;
        bool leader_is_self;
        bool forwarded;
        int answered;
    } cases[] = {
        {0, false, false, 0},
        {ENOENT, false, false, ENOENT},
        {ENOPERMISSION, false, false, EPERM},
        {EPERM, false, false, ENOTLEADER},       // no leader known
        {ENOTLEADER, true, false, ENOTLEADER},   // the store names this very process
        {ENOTLEADER, false, true, ENOTLEADER},   // forwarded once already: never again
    };
    for (const auto& c : cases) {
        leader = base::EndPoint();
        if (c.leader_is_self) {
            leader = self;
        } else if (c.forwarded) {
            ASSERT_EQ(0, base::str2endpoint("127.0.0.1", testing::pick_free_port(), &leader));
        }
        GetAttrRequest request;
        fill_req_id<GetAttrRequest, GetAttrResponse>(&request);
        request.set_path("/x");
        GetAttrResponse response;
        raft::SynchronizedClosure done;
        raft::Closure* finish =
            ns->new_finish_closure(&NamespaceService_Stub::getattr, &request, &response, &done,
                                   Namespace::FCOT_GETATTR, false, c.forwarded);
        if (c.code != 0) {
            finish->status().set_error(c.code, "why %d", c.code);
        }
        finish->Run();
        done.wait();
        EXPECT_EQ(c.answered, response.status().errcode()) << c.code;
        if (c.code != 0) {
            EXPECT_EQ("why " + std::to_string(c.code), response.status().errmsg());
        }
    }
    set_local_addr(saved_local);
}

TEST_F(NamespaceTest, ReplyCacheTrustsANodeOnlyFromItsOwnAddressOrAMember) {
    RequestId id;
    base::EndPoint client;
    ASSERT_EQ(0, base::str2endpoint("10.0.0.5", 4000, &client));
    base::EndPoint member;
    ASSERT_EQ(0, base::str2endpoint("10.0.0.9", 8000, &member));
    ns->set_group_member_check([member](const base::EndPoint& e) { return base::ip2int(e.ip) == base::ip2int(member.ip); });
    id.mutable_node()->set_ip(base::ip2int(client.ip));
    id.mutable_node()->set_port(client.port);
    id.set_log_id(1);
    auto use = [&](const base::EndPoint* remote, bool marked) {
        if (remote == nullptr) {
            return ns->should_use_reply_cache(id, nullptr);
        }
        zelno::rpc::Controller cntl;
        zelno::rpc::ControllerPrivateAccessor(&cntl).set_remote_side(*remote);
        if (marked) {
            cntl.request_attachment().append(NS_FORWARDED_CALL_MARK);
        }
        return ns->should_use_reply_cache(id, &cntl);
    };
    base::EndPoint stranger;
    ASSERT_EQ(0, base::str2endpoint("10.0.0.7", 5000, &stranger));
    EXPECT_TRUE(use(nullptr, false)) << "in-process call";
    EXPECT_TRUE(use(&client, false)) << "the node's own address";
    EXPECT_FALSE(use(&stranger, false)) << "another client naming that node";
    EXPECT_FALSE(use(&stranger, true)) << "a forward mark from a non-member";
    EXPECT_TRUE(use(&member, true)) << "forwarded by a member";
    id.mutable_node()->set_ip(0);
    EXPECT_FALSE(use(&client, false)) << "no node";
}

TEST_F(NamespaceTest, RequestMetricsCarryCodeNamespaceAndSlowness) {
    ZvarMonitor* monitor = testing::namespace_metric_monitor();
    ns = new Namespace(7, ROOT, false, mapped.get(), nullptr);
    auto count = [monitor](const char* family, const LabelList& labels) {
        return monitor->GetMultiLatencyRecorder(family, labels)->count();
    };
    const int64_t before = count(NAMESPACE_SERVICE_GETATTR, {"2", "7", "0"});
    ns->update_request_mzvars(Namespace::FCOT_LOOKUP, false, base::Status(ENOENT, "x"), 3000);
    EXPECT_EQ(before + 1, count(NAMESPACE_SERVICE_GETATTR, {"2", "7", "0"}));

    const struct {
        Namespace::FinishClosureOpType op;
        bool internal;
        int code;
        int64_t used_us;
        const char* family;
        LabelList labels;
    } cases[] = {
        {Namespace::FCOT_RENAME, false, 0, 25000000, NAMESPACE_SERVICE_RENAME, {"0", "7", "0"}},
        {Namespace::FCOT_SETATTR, false, 0, 25000000, NAMESPACE_SERVICE_SETATTR, {"0", "7", "1"}},
        {Namespace::FCOT_DELETE, true, ENOENT, 10, NAMESPACE_METASYNC_DELETE_PATH,
         {"16", "7", "0"}},
        {Namespace::FCOT_DELETE, false, ENOENT, 10, NAMESPACE_SERVICE_DELETE_PATH,
         {"2", "7", "0"}},
        {Namespace::FCOT_MKDIR, true, 0, 10, NAMESPACE_METASYNC_CREATE_PATH, {"0", "7", "0"}},
        {Namespace::FCOT_READDIR, false, 0, 10, NAMESPACE_SERVICE_READDIR, {"0", "7", "0"}},
    };
    for (const auto& c : cases) {
        const int64_t was = count(c.family, c.labels);
        ns->update_request_mzvars(c.op, c.internal,
                                  c.code == 0 ? base::Status() : base::Status(c.code, "x"),
                                  c.used_us);
        EXPECT_EQ(was + 1, count(c.family, c.labels)) << c.family;
    }
    EXPECT_STREQ("unknown", Namespace::FinishClosureOpType2str(Namespace::FCOT_MAX));
    EXPECT_STREQ("delete", Namespace::FinishClosureOpType2str(Namespace::FCOT_DELETE));
    {
        gflags::FlagSaver saver;
        FLAGS_tovrafs_namespace_slow_method_low_threshold_ms = 0;
        FLAGS_tovrafs_namespace_slow_method_high_threshold_ms = 0;
        EXPECT_TRUE(Namespace::is_slow_method(1, Namespace::FCOT_RENAME));
        EXPECT_FALSE(Namespace::is_slow_method(0, Namespace::FCOT_LOOKUP));
    }
    ns->stop();
    ns->join();
}

}  // namespace
}  // namespace tovrafs
