// create and mkdir of the namespace, each case on one replica and on three (which end with equal
// rows and trees): the batch of a deep create, the decision rows of both calls, the reply cache,
// the parent's times, the default modes, refused writes; and a create sent to a follower.

#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/memory/singleton.h"
#include "common/proto_helpers.h"
#include "common/zvar_monitor.h"
#include "metaserver/namespace.h"
#include "metaserver/path_locker.h"
#include "metaserver/test/namespace_change_fixture.h"
#include "metaserver/test/namespace_test_util.h"
#include "metaserver/test/replica_test_util.h"
#include "proto/error_codes.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"

namespace tovrafs {
namespace {

using testing::AppliedChange;
using testing::attr_of;
using testing::CHANGE_TEST_ROOT;
using testing::timespec_of;

const uint64_t ROOT = CHANGE_TEST_ROOT;

class NamespaceCreateTest : public testing::NamespaceChangeTest {
protected:
    // / with directory d (inode 10, times 100), d/f a file (inode 20, etag "e1"), d/l a symbolic
    // link to "target" without etag (inode 21).
    void put_tree() {
        put_entry(DIRECTORY_ENTRY_TABLE, ROOT, "d", with_inode(attr_of(S_IFDIR | 0755, 100), 10));
        put_entry(FILE_ENTRY_TABLE, 10, "f", with_inode(attr_of(S_IFREG | 0644, 100, "e1"), 20));
        InodeAttr link = with_inode(attr_of(S_IFLNK | 0777, 100), 21);
        link.set_path("target");
        put_entry(FILE_ENTRY_TABLE, 10, "l", link);
        reload();
    }
    static CreateRequest versioned(const std::string& path, const InodeAttr& attr,
                                   const std::string& etag, uint64_t inode) {
        CreateRequest request;
        request.set_path(path);
        *request.mutable_inode_attr() = attr;
        request.set_abort_on_ver_change(true);
        request.mutable_expect_ver()->set_etag(etag);
        request.mutable_expect_ver()->set_inode(inode);
        return request;
    }
};

TEST_P(NamespaceCreateTest, ADeepCreateWritesTheFileItsParentsAndTheRootsTimes) {
    const InodeAttr file = attr_of(S_IFREG | 0640, 500, "etag-1");
    ASSERT_EQ("0", create("/a/b/c.txt", file));
    const uint64_t file_ino = response_attr.inode();
    EXPECT_NE(0u, file_ino);
    EXPECT_EQ("etag-1", response_attr.etag());

    const AppliedChange change = last_applied();
    EXPECT_EQ(Namespace::OP_TYPE_CREATE_FILE, change.meta.op_type());
    EXPECT_EQ("/a/b/c.txt", change.meta.path());
    EXPECT_EQ(2, change.meta.directory_num_delta());
    ASSERT_EQ(4u, change.puts.size());
    const InodeAttr b = change.values[1];
    const InodeAttr a = change.values[2];
    EXPECT_EQ(std::string(FILE_ENTRY_TABLE) + " " + key(b.inode(), "c.txt"), change.puts[0]);
    EXPECT_EQ(std::string(DIRECTORY_ENTRY_TABLE) + " " + key(a.inode(), "b"), change.puts[1]);
    EXPECT_EQ(std::string(DIRECTORY_ENTRY_TABLE) + " " + key(ROOT, "a"), change.puts[2]);
    EXPECT_EQ(std::string(DIRECTORY_ENTRY_TABLE) + " " + key(ROOT, ""), change.puts[3]);
    for (const InodeAttr& parent : {a, b}) {
        EXPECT_EQ(uint64_t(S_IFDIR | 0640), parent.mode()) << "the file's permission bits";
        EXPECT_EQ(2u, parent.nlinks());
        EXPECT_EQ(500, parent.mtime().tv_sec());
    }
    const InodeAttr root = change.values[3];
    EXPECT_EQ(ROOT, root.inode());
    EXPECT_EQ(uint64_t(S_IFDIR | 0755), root.mode());
    EXPECT_EQ(500, root.ctime().tv_sec()) << "raised from 100";

    EXPECT_EQ(file_ino, lookup("/a/b/c.txt").inode());
    ASSERT_NE(nullptr, node("/a/b").get());
    EXPECT_EQ(b.inode(), node("/a/b")->inode());
    EXPECT_EQ(500, node("/")->attr().mtime().tv_sec());
}

TEST_P(NamespaceCreateTest, CreateDecisions) {
    put_tree();
    const InodeAttr file = attr_of(S_IFREG | 0644, 300, "e2");
    InodeAttr link = attr_of(S_IFLNK | 0777, 300);
    link.set_path("elsewhere");
    InodeAttr no_etag = attr_of(S_IFREG | 0644, 300);
    struct Row {
        const char* what;
        CreateRequest request;
        std::string expected;
    };
    auto plain = [](const std::string& path, const InodeAttr& attr, bool overwrite) {
        CreateRequest request;
        request.set_path(path);
        *request.mutable_inode_attr() = attr;
        request.set_overwrite(overwrite);
        return request;
    };
    CreateRequest no_attr;
    no_attr.set_path("/d/x");
    std::vector<Row> rows = {
        {"a directory", plain("/d", file, true), "21 Directory with the same path already exist"},
        {"a directory, version checked", versioned("/d", file, "e1", 20),
         "21 Directory with the same path already exist"},
        {"the root", plain("/", file, true), "21 Directory with the same path already exist"},
        {"a file, no overwrite", plain("/d/f", file, false),
         "17 File with the same path already exist"},
        {"a symbolic link over a file", plain("/d/f", link, true),
         "17 File with the same path already exist"},
        {"a directory over a file", plain("/d/f", attr_of(S_IFDIR | 0755, 300), true),
         "17 File with the same path already exist"},
        {"version check, missing", versioned("/d/g", file, "e1", 20),
         "2 File not exist on update"},
        {"version check, missing parent", versioned("/m/n", file, "e1", 20),
         "2 File not exist on update"},
        {"version check, other etag", versioned("/d/f", file, "e0", 20),
         "16 File ver change on update, expect etag:e0, actual etag:e1, symlink:0, "
         "expect inode:20, actual inode:20"},
        {"version check, other inode", versioned("/d/l", file, "target", 22),
         "16 File ver change on update, expect etag:target, actual etag:target, symlink:1, "
         "expect inode:22, actual inode:21"},
        {"a file as a parent", plain("/d/f/x", file, true),
         "20 A conflict file as a prefix already exist"},
        {"a regular file without etag", plain("/d/x", no_etag, true), "22 No valid attr"},
        {"no attribute", no_attr, "22 No valid attr"},
        {"a relative path", plain("d/x", file, true), "22 Abosulute path not start with slash"},
    };
    for (Row& row : rows) {
        const size_t before = applied_count();
        EXPECT_EQ(row.expected, call_create(&row.request)) << row.what;
        EXPECT_EQ(before, applied_count()) << row.what << ": a refusal writes nothing";
    }
    EXPECT_EQ(20u, lookup("/d/f").inode());

    // What goes on.
    CreateRequest matched = versioned("/d/l", link, "target", 21);
    EXPECT_EQ("0", call_create(&matched)) << "a symbolic link compares by its target";
    EXPECT_NE(21u, lookup("/d/l").inode());
    EXPECT_EQ("elsewhere", lookup("/d/l").path());
    EXPECT_EQ("0", create("/d/f", file)) << "overwrite";
    EXPECT_NE(20u, response_attr.inode()) << "a replaced file gets a new inode";
    EXPECT_EQ("e2", lookup("/d/f").etag());
    EXPECT_EQ("0", create("/d/fifo", attr_of(S_IFIFO | 0600, 300))) << "no etag needed";
    InodeAttr modeless;
    modeless.set_etag("e3");
    EXPECT_EQ("0", create("/d/plain", modeless));
    EXPECT_EQ(uint64_t(S_IFREG | 0644), lookup("/d/plain").mode()) << "the default file mode";

    ns->on_leader_stop();
    EXPECT_EQ("100001 Not leader", create("/d/y", file));
}

TEST_P(NamespaceCreateTest, ACreateAsksNotToWaitForAHeldTarget) {
    put_tree();
    // Another operation holds /d/f.
    BasicPathLocker holder;
    raft::SynchronizedClosure locked;
    holder.init(ns->root().get(), false, AWLT_NONE, {"", "d", "f"},
                [&locked](const base::Status& st) {
                    locked.status() = st;
                    locked.Run();
                });
    holder.acquire();
    locked.wait();
    ASSERT_TRUE(locked.status().ok());
    CreateRequest request;
    request.set_path("/d/f");
    *request.mutable_inode_attr() = attr_of(S_IFREG | 0644, 300, "e");
    request.set_abort_wait_lock_type(AWLT_LAST_COMPONENT);
    const std::string answer = call_create(&request);
    EXPECT_EQ(0u, answer.find("11 Abort wait lock")) << answer;
    holder.release();
    EXPECT_EQ("0", call_create(&request)) << "the lock is free again";
}

TEST_P(NamespaceCreateTest, MkdirDecisions) {
    put_tree();
    EXPECT_EQ("17 Directory with the same name already exist", mkdir("/d"));
    EXPECT_EQ("17 Directory with the same name already exist", mkdir("/"));
    EXPECT_EQ("17 File with the same name already exist", mkdir("/d/f"));
    EXPECT_EQ("20 A conflict file as a prefix already exist", mkdir("/d/f/x", true));
    EXPECT_EQ("2 No such file or directory", mkdir("/x/y"));
    EXPECT_EQ(nullptr, node("/x").get()) << "the placeholder left with its locks";

    // Every replica in this process counts under the same namespace label.
    zvar::Adder<long>* directories = Singleton<ZvarMonitor>::get()->GetMultiAdder(
        NAMESPACE_DIRECTORY_NUM, {std::to_string(nsid)});
    const long directories_before = directories->get_value();
    EXPECT_EQ("0", mkdir("/x/y", true));
    EXPECT_TRUE(testing::wait_until(
        [&] { return directories->get_value() - directories_before == 2 * GetParam(); }, 20000))
        << directories->get_value() - directories_before;
    EXPECT_EQ(Namespace::OP_TYPE_MKDIR, last_applied().meta.op_type());
    EXPECT_EQ(2, last_applied().meta.directory_num_delta());
    ASSERT_NE(nullptr, node("/x/y").get());
    EXPECT_EQ(response_attr.inode(), node("/x/y")->inode());
    EXPECT_EQ(uint64_t(S_IFDIR | 0750), node("/x")->attr().mode());

    MkdirRequest defaulted;
    defaulted.set_path("/d/n");
    defaulted.set_in_source(true);
    const int64_t before_s = time(nullptr);
    EXPECT_EQ("0", call_mkdir(&defaulted));
    const InodeAttr made = node("/d/n")->attr();
    EXPECT_EQ(uint64_t(S_IFDIR | 0755), made.mode()) << "the default directory mode";
    EXPECT_EQ(1u, made.flags());
    EXPECT_GE(made.mtime().tv_sec(), before_s);
    EXPECT_EQ(made.mtime().tv_sec(), node("/d")->attr().mtime().tv_sec()) << "parent raised";

    gflags::FlagSaver saver;
    google::SetCommandLineOption("tovrafs_namespace_default_dir_mode", "448");  // 0700
    defaulted.set_path("/d/private");
    EXPECT_EQ("0", call_mkdir(&defaulted));
    EXPECT_EQ(uint64_t(S_IFDIR | 0700), node("/d/private")->attr().mode());
}

TEST_P(NamespaceCreateTest, MkdirOverwritesADirectorysAttributeButNeverTheRoots) {
    put_tree();
    MkdirRequest request;
    request.set_path("/d");
    request.set_overwrite_dir_attr(true);
    *request.mutable_inode_attr() = attr_of(S_IFDIR | 0711, 400);
    EXPECT_EQ("0", call_mkdir(&request));
    EXPECT_EQ(10u, response_attr.inode()) << "the directory keeps its inode";
    EXPECT_EQ(uint64_t(S_IFDIR | 0711), node("/d")->attr().mode());
    EXPECT_EQ(10u, node("/d")->inode());
    EXPECT_EQ(400, node("/")->attr().ctime().tv_sec());
    EXPECT_EQ(0, last_applied().meta.directory_num_delta()) << "no directory was added";
    EXPECT_EQ(2u, last_applied().puts.size());

    const size_t before = applied_count();
    request.set_path("/");
    EXPECT_EQ("17 Directory with the same name already exist", call_mkdir(&request));
    EXPECT_EQ(before, applied_count());
    EXPECT_EQ(uint64_t(S_IFDIR | 0755), node("/")->attr().mode());
}

TEST_P(NamespaceCreateTest, TheParentsTimesNeverGoBack) {
    put_tree();
    InodeAttr old = attr_of(S_IFREG | 0644, 50, "e");
    *old.mutable_mtime() = timespec_of(150);
    // 99 seconds and 1.5 seconds of nanoseconds: later than 100 once carried.
    *old.mutable_atime() = timespec_of(99, 1500000000);
    ASSERT_EQ("0", create("/d/old", old));
    const InodeAttr parent = node("/d")->attr();
    EXPECT_EQ(100, parent.ctime().tv_sec());
    EXPECT_EQ(150, parent.mtime().tv_sec());
    EXPECT_EQ(99, parent.atime().tv_sec());
    EXPECT_EQ(1500000000, parent.atime().tv_nsec());
    EXPECT_EQ(parent.ShortDebugString(), last_applied().values[1].ShortDebugString());
}

TEST_P(NamespaceCreateTest, ARepeatedCreateIsAnsweredFromTheReplyCache) {
    put_tree();
    const uint32_t ip = 0x7f000001;
    CreateRequest request;
    request.set_path("/d/once");
    *request.mutable_inode_attr() = attr_of(S_IFREG | 0644, 300, "e");
    fill_req_id(&request, ip, 42);
    ASSERT_EQ("0", call_create(&request));
    const uint64_t inode = response_attr.inode();
    EXPECT_TRUE(last_applied().meta.has_req_id());
    const size_t before = applied_count();
    fill_req_id(&request, ip, 42, true);
    EXPECT_EQ("0", call_create(&request));
    EXPECT_EQ(inode, response_attr.inode());
    EXPECT_EQ(before, applied_count()) << "nothing written again";

    CreateRequest refused;
    refused.set_path("/d/f");
    *refused.mutable_inode_attr() = attr_of(S_IFREG | 0644, 300, "e");
    refused.set_overwrite(false);
    fill_req_id(&refused, ip, 43);
    EXPECT_EQ("17 File with the same path already exist", call_create(&refused));
    // A failure is not cached: the retry runs again (and fails again for the same reason).
    fill_req_id(&refused, ip, 43, true);
    EXPECT_EQ("17 File with the same path already exist", call_create(&refused));
}

TEST_P(NamespaceCreateTest, NoInodeMeansEioAndNothingWritten) {
    put_tree();
    scoped_refptr<Namespace> bare = new Namespace(nsid + 100000, ROOT, false, store, nullptr);
    ASSERT_EQ(0, bare->on_load(store));
    bare->on_leader_start(group()->term(leader));
    CreateRequest request;
    fill_req_id(&request);
    request.set_path("/x");
    *request.mutable_inode_attr() = attr_of(S_IFREG | 0644, 300, "e");
    CreateResponse response;
    raft::SynchronizedClosure done;
    bare->create(&request, &response, &done);
    done.wait();
    EXPECT_EQ("5 Fail to allocate or get inode, overwrite_dir_attr:0",
              testing::outcome(response.status()));
    bare->stop();
    bare->join();
}

TEST_P(NamespaceCreateTest, AFailedWriteLeavesTheTreeAsItWas) {
    put_tree();
    // A term the group never had: the store refuses the batch.
    ns->on_leader_start(group()->term(leader) + 7);
    const size_t before = applied_count();
    const std::string refused = mkdir("/x/y", true);
    EXPECT_NE("0", refused);
    EXPECT_NE("0", create("/d/new", attr_of(S_IFREG | 0644, 300, "e")));
    InodeAttr attr;
    attr.set_mode(0700);
    EXPECT_NE("0", setattr("/d", attr));
    EXPECT_EQ(before, applied_count());
    EXPECT_EQ(nullptr, node("/x").get());
    EXPECT_EQ(0u, lookup("/d/new").inode());
    EXPECT_EQ(uint64_t(S_IFDIR | 0755), node("/d")->attr().mode());

    ns->on_leader_start(group()->term(leader));
    EXPECT_EQ("0", mkdir("/x/y", true)) << "the locks were given back";
    EXPECT_EQ("0", setattr("/d", attr));
}

// 127.0.0.1 as a request id's node carries it.
uint32_t loopback_ip() {
    base::EndPoint loopback;
    CHECK_EQ(0, base::str2endpoint("127.0.0.1", 1, &loopback));
    return base::ip2int(loopback.ip);
}

INSTANTIATE_TEST_SUITE_P(Replicas, NamespaceCreateTest, ::testing::Values(1, 3),
                         testing::replica_count_name);

// Three replicas whose namespaces each ask their own store for the leader and are served on
// loopback, so a call sent to a follower is forwarded to the leader as in a metadata group.
class ForwardingReplicas {
public:
    static constexpr uint64_t NSID = 7;

    ForwardingReplicas() : group(3) {
        leader = group.wait_leader();
        CHECK_GE(leader, 0);
        CHECK(group.write([](KVStorageWriteBatch* batch) {
                  InodeAttr root = attr_of(S_IFDIR | 0755, 100);
                  root.set_inode(ROOT);
                  base::IOBuf value;
                  CHECK(serialize_message_to_iobuf(&root, &value, nullptr));
                  batch->put(DIRECTORY_ENTRY_TABLE,
                             Namespace::generate_entry_key(NSID, ROOT, ""), value);
              }).ok());
        for (int i = 0; i < group.size(); ++i) {
            // The store names the leader by its Raft endpoint; the namespace needs its service.
            mapped.emplace_back(new testing::LeaderMappedStore(
                group.store(i), [this](const base::EndPoint& raft_leader) {
                    std::lock_guard<std::mutex> guard(mutex);
                    auto it = service_of.find(raft_leader.port);
                    return it != service_of.end() ? it->second : base::EndPoint();
                }));
            namespaces.push_back(
                new Namespace(NSID, ROOT, false, mapped[i].get(), group.allocator(i)));
            CHECK_EQ(0, namespaces[i]->on_load(group.store(i)));
            group.capture(i)->add(namespaces[i].get());
            servers.emplace_back(new testing::NamespaceServer(namespaces[i].get()));
            {
                std::lock_guard<std::mutex> guard(mutex);
                service_of[group.raft_addr(i).port] = servers[i]->addr();
            }
            // Every member runs on loopback.
            namespaces[i]->set_group_member_check([](const base::EndPoint& peer) {
                return base::ip2int(peer.ip) == loopback_ip();
            });
        }
        namespaces[leader]->on_leader_start(group.term(leader));
    }
    ~ForwardingReplicas() {
        for (int i = 0; i < group.size(); ++i) {
            servers[i].reset();
            group.capture(i)->remove(NSID);
            namespaces[i]->stop();
            namespaces[i]->join();
        }
    }

    // A create sent over RPC to member i, as the client at 127.0.0.1 with log id log.
    CreateResponse create_at(int i, const std::string& path, uint64_t log, bool retry) {
        zelno::rpc::Channel channel;
        CHECK_EQ(0, channel.Init(servers[i]->addr(), nullptr));
        NamespaceService_Stub stub(&channel);
        CreateRequest request;
        request.mutable_req_id()->mutable_node()->set_ip(loopback_ip());
        request.mutable_req_id()->mutable_node()->set_port(9000);
        request.mutable_req_id()->set_log_id(log);
        request.mutable_req_id()->set_retry(retry);
        request.set_path(path);
        *request.mutable_inode_attr() = attr_of(S_IFREG | 0644, 300, "e");
        CreateResponse response;
        zelno::rpc::Controller cntl;
        cntl.set_timeout_ms(10000);
        stub.create(&cntl, &request, &response, nullptr);
        EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
        return response;
    }

    testing::ReplicatedNamespaces group;
    int leader = -1;
    std::mutex mutex;
    std::map<int, base::EndPoint> service_of;
    std::vector<std::unique_ptr<testing::LeaderMappedStore>> mapped;
    std::vector<scoped_refptr<Namespace>> namespaces;
    std::vector<std::unique_ptr<testing::NamespaceServer>> servers;
};

TEST(NamespaceChangeReplicasTest, ACreateSentToAFollowerRunsOnceOnTheLeader) {
    ForwardingReplicas trio;
    const int follower = (trio.leader + 1) % 3;
    CreateResponse first = trio.create_at(follower, "/f", 51, false);
    ASSERT_EQ(0, first.status().errcode()) << first.status().errmsg();
    const uint64_t inode = first.inode_attr().inode();
    EXPECT_NE(0u, inode);
    const std::string tables = trio.group.dump_store(trio.leader, trio.NSID);
    // The client's retry reaches another follower: the leader answers it from its reply cache.
    CreateResponse retried = trio.create_at((trio.leader + 2) % 3, "/f", 51, true);
    EXPECT_EQ(0, retried.status().errcode()) << retried.status().errmsg();
    EXPECT_EQ(inode, retried.inode_attr().inode());
    EXPECT_EQ(tables, trio.group.dump_store(trio.leader, trio.NSID))
        << "the retry wrote nothing";
}

}  // namespace
}  // namespace tovrafs
