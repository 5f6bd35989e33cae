// Rename on three replicas of one store group in this process: the table of answers and moves
// (root, a destination inside the source or above it, trailing slashes, directories over empty
// and non-empty ones, files into directories), each followed by equal rows and trees on every
// replica; a rename job whose leader dies between its two changes, finished by the next leader;
// and a restart with a stored rename job, which locks its paths again and finishes it.

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "common/zthread_runner.h"
#include "common/test/objectstore_test_support.h"
#include "metaserver/namespace.h"
#include "metaserver/namespace_job_executor.h"
#include "metaserver/path_locker.h"
#include "metaserver/test/namespace_delete_test_util.h"
#include "metaserver/zobs_prefix_ops.h"
#include "metaserver/test/namespace_test_util.h"
#include "metaserver/test/replica_test_util.h"
#include "raft/util.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"

namespace tovrafs {
namespace {

using testing::ReplicatedNamespaces;
using testing::attr_value;
using testing::wait_until;

const uint64_t ROOT = ReplicatedNamespaces::ROOT;

// One rename call in flight; kept on the heap so that a call that never ends touches nothing
// freed.
struct RenameCall {
    // A call whose request id names node ip (0: none, the reply cache is not asked).
    static RenameCall* start(Namespace* ns, const std::string& from, const std::string& to,
                             uint32_t ip = 0, bool retry = false,
                             const zelno::rpc::Controller* cntl = nullptr) {
        RenameCall* call = new RenameCall;
        call->request.mutable_req_id()->mutable_node()->set_ip(ip);
        call->request.mutable_req_id()->mutable_node()->set_port(ip != 0 ? 7000 : 0);
        call->request.mutable_req_id()->set_log_id(1);
        call->request.mutable_req_id()->set_retry(retry);
        call->request.set_old_path(from);
        call->request.set_new_path(to);
        ns->rename(&call->request, &call->response, &call->done, cntl);
        return call;
    }

    RenameRequest request;
    RenameResponse response;
    raft::SynchronizedClosure done;

    // "code message" once answered within the bound, else "no answer".
    std::string wait(int timeout_ms = 20000) {
        if (done.timed_wait(base::milliseconds_from_now(timeout_ms)) != 0) {
            return "no answer";
        }
        return std::to_string(response.status().errcode()) + " " + response.status().errmsg();
    }
};

class NamespaceRenameTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bucket = new testing::deletes::ObjectStoreSteps;
        bucket->install();
        group = new ReplicatedNamespaces(3);
        ASSERT_GE(group->wait_leader(), 0);
    }
    static void TearDownTestSuite() {
        delete group;
        group = nullptr;
        bucket->uninstall();
        delete bucket;
        bucket = nullptr;
    }
    void SetUp() override {
        set_bucket_down(false);
        bucket->take_journal();
        bucket_journal.clear();
    }

    // A namespace of its own on every member with the tree:
    //   / (1): a (10), e (13, empty), files f (22), d (24), l (25, a link never in the bucket)
    //   /a: b (11), file g (23);  /a/b: file c (20), d (12);  /a/b/d: file x (21)
    uint64_t open_tree(bool block_mode = false) {
        static std::atomic<uint64_t> next{1000};
        const uint64_t nsid = next++;
        const base::Status st = group->write([nsid](KVStorageWriteBatch* batch) {
            auto dir = [&](uint64_t parent, const char* name, uint64_t inode) {
                batch->put(DIRECTORY_ENTRY_TABLE, Namespace::generate_entry_key(nsid, parent, name),
                           attr_value(inode, S_IFDIR | 0755));
            };
            auto file = [&](uint64_t parent, const char* name, uint64_t inode, uint32_t type) {
                batch->put(FILE_ENTRY_TABLE, Namespace::generate_entry_key(nsid, parent, name),
                           attr_value(inode, type | 0644));
            };
            dir(ROOT, "", ROOT);
            dir(ROOT, "a", 10);
            dir(ROOT, "e", 13);
            dir(10, "b", 11);
            dir(11, "d", 12);
            file(ROOT, "f", 22, S_IFREG);
            file(ROOT, "d", 24, S_IFREG);
            file(ROOT, "l", 25, S_IFLNK);
            file(10, "g", 23, S_IFREG);
            file(11, "c", 20, S_IFREG);
            file(12, "x", 21, S_IFREG);
        });
        EXPECT_TRUE(st.ok()) << st;
        group->open(nsid, block_mode);
        return nsid;
    }

    RenameCall* start_rename(int member, uint64_t nsid, const std::string& from,
                             const std::string& to) {
        return RenameCall::start(group->ns(member, nsid), from, to);
    }
    std::string rename(uint64_t nsid, const std::string& from, const std::string& to) {
        RenameCall* call = start_rename(group->wait_leader(), nsid, from, to);
        const std::string answer = call->wait();
        if (answer != "no answer") {
            delete call;
        }
        return answer;
    }

    // "inode" of the entry at path on member i, or the error code.
    std::string lookup(int member, uint64_t nsid, const std::string& path) {
        InodeAttr attr;
        const base::Status st = group->ns(member, nsid)->lookup(path, &attr);
        return st.ok() ? std::to_string(attr.inode()) : std::to_string(st.error_code());
    }
    bool has_new_times(int member, uint64_t nsid, const std::string& path) {
        InodeAttr attr;
        return group->ns(member, nsid)->lookup(path, &attr).ok() && attr.has_mtime() &&
               attr.mtime().tv_sec() > 0 && attr.ctime().tv_sec() == attr.mtime().tv_sec();
    }
    // The trash entries of member i's namespace: "parent//name//inode" of each key (the time
    // left out), the record's inode checked against the key's.
    std::string trash_entries(int member, uint64_t nsid) {
        const std::string prefix = std::to_string(nsid) + "//";
        std::unique_ptr<KVStorageIterator> iter(
            group->store(member)->new_iterator(TRASH_ENTRY_TABLE));
        std::string text;
        for (iter->seek(prefix);
             iter->valid() && iter->key().compare(0, prefix.size(), prefix) == 0; iter->next()) {
            const std::string rest = iter->key().substr(prefix.size());
            const std::string entry = rest.substr(rest.find("//") + 2);
            InodeAttr attr;
            attr.ParseFromArray(iter->raw_value(), static_cast<int>(iter->value_size()));
            text += (text.empty() ? "" : " ") + entry +
                    (entry.substr(entry.rfind("//") + 2) == std::to_string(attr.inode())
                         ? ""
                         : " (record of inode " + std::to_string(attr.inode()) + ")");
        }
        return text;
    }

    // The bucket steps the jobs asked for since the test began, in order.
    std::vector<std::string> bucket_calls() {
        std::istringstream taken(bucket->take_journal());
        std::string verb;
        std::string src;
        while (taken >> verb >> src) {
            std::string call = verb + " " + src;
            std::string dst;
            if (verb.compare(0, 6, "rename") == 0 && taken >> dst) {
                call += " " + dst;
            }
            bucket_journal.push_back(call);
        }
        return bucket_journal;
    }
    // A bucket that is down fails every step with EIO.
    static void set_bucket_down(bool down) {
        bucket->fail_next(down ? 1 << 30 : 0, base::Status(EIO, "object store down"));
    }

    static ReplicatedNamespaces* group;
    static testing::deletes::ObjectStoreSteps* bucket;
    std::vector<std::string> bucket_journal;
};

ReplicatedNamespaces* NamespaceRenameTest::group = nullptr;
testing::deletes::ObjectStoreSteps* NamespaceRenameTest::bucket = nullptr;

TEST_F(NamespaceRenameTest, AnswersAndMovesOnEveryReplica) {
    const struct {
        const char* from;
        const char* to;
        const char* answer;
        // "path=inode-or-code" checked on every replica afterwards.
        std::vector<std::string> after;
        // The bucket step of the job, when one ran.
        const char* bucket_call;
        // Parent directories whose times the rename set.
        std::vector<std::string> touched;
    } cases[] = {
        {"/", "/x", "1 No permission to rename root", {"/a=10"}, nullptr, {}},
        {"/a", "/", "1 No permission to rename root", {"/a=10"}, nullptr, {}},
        {"/a", "/a/b", "1 No permission to rename root", {"/a/b=11"}, nullptr, {}},
        {"/a/b", "/a", "1 No permission to rename root", {"/a/b=11"}, nullptr, {}},
        {"/a/b/d/b", "/a", "1 No permission to rename root", {"/a/b/d=12"}, nullptr, {}},
        {"a", "/x", "22 Abosulute path not start with slash", {}, nullptr, {}},
        {"/a/b", "/a/b/", "0 ", {"/a/b=11"}, nullptr, {}},
        {"/a/zz", "/a/zz", "2 ", {}, nullptr, {}},
        {"/a/b/c", "/a", "0 ", {"/a/c=20", "/a/b/c=2"}, "rename_object /a/b/c /a/c",
         {"/a", "/a/b"}},
        {"/a/b/c", "/a/", "2 Dst directory not exist", {"/a/b/c=20", "/a/c=2"}, nullptr, {}},
        {"/a/b/d", "/a", "1 Dst is the prefix of source directory", {"/a/b/d=12"}, nullptr, {}},
        {"/a/b", "/e", "0 ", {"/e=11", "/e/d=12", "/e/d/x=21", "/e/c=20", "/a/b=2"},
         "rename_objects /a/b /e", {"/a", "/"}},
        {"/a/b", "/z/", "0 ", {"/z=11", "/z/d/x=21", "/a/b=2"}, "rename_objects /a/b /z/",
         {"/a", "/"}},
        {"/a/b/d", "/a/b/e", "0 ", {"/a/b/e/x=21", "/a/b/d=2"}, "rename_objects /a/b/d /a/b/e",
         {"/a/b"}},
        {"/e", "/a/b", "39 Directory not empty", {"/e=13", "/a/b=11"}, nullptr, {}},
        {"/e", "/f", "20 Dst not directory", {"/e=13", "/f=22"}, nullptr, {}},
        {"/f/", "/y", "20 Src is not directory", {"/f=22"}, nullptr, {}},
        {"/nope", "/y", "2 Src file not exist", {"/y=2"}, nullptr, {}},
        {"/q/nope", "/y", "2 No such file or directory", {}, nullptr, {}},
        {"/f", "/q/y", "2 No such file or directory", {"/f=22"}, nullptr, {}},
        {"/f", "/a", "0 ", {"/a/f=22", "/f=2"}, "rename_object /f /a/f", {"/", "/a"}},
        {"/f", "/a/", "0 ", {"/a/f=22", "/f=2"}, "rename_object /f /a/f", {"/", "/a"}},
        {"/f", "/a/g", "0 ", {"/a/g=22", "/f=2"}, "rename_object /f /a/g", {"/", "/a"}},
        {"/d", "/a/b", "21 Dst is a directory", {"/d=24", "/a/b/d=12"}, nullptr, {}},
        {"/l", "/a/l2", "0 ", {"/a/l2=25"}, "delete_object /a/l2", {"/", "/a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        const uint64_t nsid = open_tree();
        SetUp();
        const std::string got = rename(nsid, c.from, c.to);
        EXPECT_EQ(c.answer, got.substr(0, strlen(c.answer)));
        EXPECT_EQ("", group->wait_equal(nsid));
        for (int i = 0; i < group->size(); ++i) {
            for (const std::string& check : c.after) {
                const size_t eq = check.find('=');
                EXPECT_EQ(check.substr(eq + 1), lookup(i, nsid, check.substr(0, eq)))
                    << "member " << i << " " << check;
            }
            for (const std::string& parent : c.touched) {
                EXPECT_TRUE(has_new_times(i, nsid, parent)) << "member " << i << " " << parent;
            }
        }
        const std::vector<std::string> calls = bucket_calls();
        if (c.bucket_call == nullptr) {
            EXPECT_TRUE(calls.empty()) << calls.front();
        } else {
            ASSERT_EQ(1u, calls.size());
            EXPECT_EQ(c.bucket_call, calls[0]);
        }
    }
}

TEST_F(NamespaceRenameTest, InBlockModeOneChangeRenamesOnEveryReplica) {
    const struct {
        const char* from;
        const char* to;
        const char* answer;
        std::vector<std::string> after;
        // The overwritten file's trash entry: "parent//name//inode" of its key, or "".
        const char* trashed;
    } cases[] = {
        {"/a/b/c", "/a", "0 ", {"/a/c=20", "/a/b/c=2"}, ""},
        {"/a/b", "/e", "0 ", {"/e=11", "/e/d/x=21", "/e/c=20", "/a/b=2"}, ""},
        {"/a/b/d", "/a/b/e", "0 ", {"/a/b/e/x=21", "/a/b/d=2"}, ""},
        {"/f", "/a/g", "0 ", {"/a/g=22", "/f=2"}, "10//g//23"},
        {"/f", "/a", "0 ", {"/a/f=22", "/f=2"}, ""},
        {"/e", "/a/b", "39 Directory not empty", {"/e=13", "/a/b=11"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        const uint64_t nsid = open_tree(true);
        SetUp();
        EXPECT_EQ(c.answer, rename(nsid, c.from, c.to).substr(0, strlen(c.answer)));
        EXPECT_EQ("", group->wait_equal(nsid));
        for (int i = 0; i < group->size(); ++i) {
            for (const std::string& check : c.after) {
                const size_t eq = check.find('=');
                EXPECT_EQ(check.substr(eq + 1), lookup(i, nsid, check.substr(0, eq)))
                    << "member " << i << " " << check;
            }
            EXPECT_EQ(std::string::npos, group->dump_store(i, nsid).find(NS_JOB_TABLE));
            EXPECT_EQ(c.trashed, trash_entries(i, nsid)) << "member " << i;
        }
        EXPECT_TRUE(bucket_calls().empty()) << "no job, no bucket step";
    }
}

TEST_F(NamespaceRenameTest, ARestartedServerLocksAStoredJobAgainAndFinishesIt) {
    const uint64_t nsid = open_tree();
    const int leader = group->wait_leader();
    ASSERT_GE(leader, 0);
    set_bucket_down(true);
    RenameCall* call = start_rename(leader, nsid, "/a/b/c", "/a/k");
    ASSERT_TRUE(wait_until([&] { return bucket_calls().size() >= 2; }, 20000));
    std::string job_id;
    ASSERT_TRUE(wait_until(
        [&] {
            std::istringstream rows(group->dump_store(leader, nsid));
            std::string table;
            std::string key;
            while (rows >> table >> key) {
                uint64_t job_nsid = 0;
                if (table == NS_JOB_TABLE && Namespace::parse_job_key(key, &job_nsid, &job_id)) {
                    return true;
                }
                rows.ignore(1 << 20, '\n');
            }
            return false;
        },
        20000));

    // The server restarts: the stopped namespace answers its caller, the new one loads the
    // record, holds both paths before the load returns and runs the job as the leader.
    group->reopen(leader, nsid);
    EXPECT_EQ("-20 Executor stopped", call->wait());
    delete call;
    Namespace* restarted = group->ns(leader, nsid);
    ASSERT_TRUE(restarted->job_executor()->get_job(job_id) != nullptr);
    scoped_refptr<DentryNode> b;
    ASSERT_TRUE(restarted->lookup_directory("/a/b", &b).ok());
    scoped_refptr<DentryNode> source = b->lookup_subentry("c");
    ASSERT_TRUE(source != nullptr);
    EXPECT_EQ(PATH_LOCK_MODE_EXCLUSIVE, source->lock_mode_for_test());
    EXPECT_EQ("20", lookup(leader, nsid, "/a/b/c"));
    // Meeting the record once more (a second load) neither waits behind the held locks nor adds
    // a second job.
    scoped_refptr<Namespace> keep(restarted);
    NamespaceJobMeta* again =
        new NamespaceJobMeta(*restarted->job_executor()->get_job(job_id)->job_meta);
    std::shared_ptr<raft::SynchronizedClosure> restored(new raft::SynchronizedClosure);
    run_in_zthread([keep, job_id, again, restored] {
        keep->restore_rename_job(std::string(job_id), again);
        restored->Run();
    });
    EXPECT_EQ(0, restored->timed_wait(base::milliseconds_from_now(20000)));
    ASSERT_TRUE(restarted->job_executor()->get_job(job_id) != nullptr);

    set_bucket_down(false);
    EXPECT_EQ("", group->wait_equal(nsid));
    for (int i = 0; i < group->size(); ++i) {
        EXPECT_EQ("20", lookup(i, nsid, "/a/k")) << "member " << i;
        EXPECT_EQ("2", lookup(i, nsid, "/a/b/c")) << "member " << i;
        EXPECT_TRUE(has_new_times(i, nsid, "/a/b")) << "member " << i;
        EXPECT_EQ(std::string::npos, group->dump_store(i, nsid).find(NS_JOB_TABLE));
    }
    EXPECT_EQ(nullptr, restarted->job_executor()->get_job(job_id));
}

TEST_F(NamespaceRenameTest, AFinishingChangeThatOvertakesItsRebuildEndsTheJob) {
    const uint64_t nsid = open_tree();
    const int leader = group->wait_leader();
    ASSERT_GE(leader, 0);
    const int follower = (leader + 1) % group->size();
    // Something else holds /a/b on the follower: its rebuild of the job waits for that lock.
    BasicPathLocker holder;
    raft::SynchronizedClosure locked;
    holder.init(group->ns(follower, nsid)->root().get(), false, AWLT_NONE, {"", "a", "b"},
                [&locked](const base::Status& st) {
                    locked.status() = st;
                    locked.Run();
                });
    holder.acquire();
    ASSERT_EQ(0, locked.timed_wait(base::milliseconds_from_now(20000)));
    ASSERT_TRUE(locked.status().ok()) << locked.status();
    struct ReleaseAtExit {
        BasicPathLocker* locker;
        ~ReleaseAtExit() {
            if (locker != nullptr) locker->release();
        }
    } release_at_exit{&holder};

    EXPECT_EQ("0 ", rename(nsid, "/a/b", "/m"));
    // Both changes reached the follower's store while its rebuild still waits.
    EXPECT_TRUE(wait_until(
        [&] { return group->dump_store(follower, nsid).find(NS_JOB_TABLE) == std::string::npos; },
        20000));
    EXPECT_EQ("11", lookup(follower, nsid, "/a/b")) << "the tree is not changed yet";
    EXPECT_EQ("2", lookup(follower, nsid, "/m"));

    holder.release();
    release_at_exit.locker = nullptr;
    EXPECT_EQ("", group->wait_equal(nsid));
    EXPECT_EQ("11", lookup(follower, nsid, "/m"));
    EXPECT_EQ("21", lookup(follower, nsid, "/m/d/x"));
    EXPECT_EQ("2", lookup(follower, nsid, "/a/b"));
}

TEST_F(NamespaceRenameTest, ARequestIdNamingAnotherNodeStaysOutOfTheJobRecord) {
    const uint64_t nsid = open_tree();
    const int leader = group->wait_leader();
    ASSERT_GE(leader, 0);
    set_bucket_down(true);
    // The request names node 10.0.0.5 but comes from 10.0.0.7, which is no member.
    zelno::rpc::Controller cntl;
    base::EndPoint stranger;
    ASSERT_EQ(0, base::str2endpoint("10.0.0.7", 5000, &stranger));
    zelno::rpc::ControllerPrivateAccessor(&cntl).set_remote_side(stranger);
    RenameCall* call = RenameCall::start(group->ns(leader, nsid), "/a/g", "/a/h", 0x0a000005,
                                         false, &cntl);
    ASSERT_TRUE(wait_until([&] { return bucket_calls().size() >= 1; }, 20000));
    for (int i = 0; i < group->size(); ++i) {
        std::string rows;
        ASSERT_TRUE(wait_until(
            [&] {
                rows = group->dump_store(i, nsid);
                return rows.find(NS_JOB_TABLE) != std::string::npos;
            },
            20000));
        EXPECT_EQ(std::string::npos, rows.find("req_id")) << rows;
    }
    set_bucket_down(false);
    EXPECT_EQ("0 ", call->wait());
    delete call;
    EXPECT_EQ("", group->wait_equal(nsid));
}

TEST_F(NamespaceRenameTest, TheNextLeaderFinishesAJobWhoseLeaderDied) {
    const uint64_t nsid = open_tree();
    const int leader = group->wait_leader();
    ASSERT_GE(leader, 0);
    set_bucket_down(true);
    // A client node the reply cache keys the request by.
    const uint32_t client_ip = 0x7f000005;
    RenameCall* call = RenameCall::start(group->ns(leader, nsid), "/a/b", "/n", client_ip);
    // The first change is on every replica (the job record), the bucket step keeps failing.
    ASSERT_TRUE(wait_until([&] { return bucket_calls().size() >= 2; }, 20000));
    for (int i = 0; i < group->size(); ++i) {
        ASSERT_TRUE(wait_until([&] { return group->dump_store(i, nsid).find(NS_JOB_TABLE) !=
                                            std::string::npos; },
                               20000))
            << "member " << i;
        EXPECT_EQ("11", lookup(i, nsid, "/a/b")) << "not moved before the second change";
    }
    group->kill(leader);
    set_bucket_down(false);
    ASSERT_GE(group->wait_leader(), 0);
    EXPECT_EQ("", group->wait_equal(nsid));
    for (int i = 0; i < group->size(); ++i) {
        if (!group->running(i)) {
            continue;
        }
        EXPECT_EQ("11", lookup(i, nsid, "/n")) << "member " << i;
        EXPECT_EQ("21", lookup(i, nsid, "/n/d/x")) << "member " << i;
        EXPECT_EQ("2", lookup(i, nsid, "/a/b")) << "member " << i;
        EXPECT_EQ(std::string::npos, group->dump_store(i, nsid).find(NS_JOB_TABLE));
    }
    // The client's retry reaches the new leader, whose rebuilt job recorded the outcome: it is
    // answered from the reply cache and renames nothing again.
    const size_t bucket_calls_before = bucket_calls().size();
    RenameCall* retry =
        RenameCall::start(group->ns(group->wait_leader(), nsid), "/a/b", "/n", client_ip, true);
    EXPECT_EQ("0 ", retry->wait());
    delete retry;
    EXPECT_EQ(bucket_calls_before, bucket_calls().size());
    // The dead leader's namespace still holds the caller; it is answered when it stops.
    group->ns(leader, nsid)->stop();
    EXPECT_EQ("-20 Executor stopped", call->wait());
    delete call;
}

// The real directory-wide step against the fake zobs store: namespace 1 is a ZOBS namespace whose
// bucket holds the objects of /src, its markers and two keys beside it.
class NamespaceRenameBucketTest : public ZobsStoreTest {};

TEST_F(NamespaceRenameBucketTest, ADirectoryOfAThousandObjectsMovesUnderItsNewName) {
    void (*walk_and_rename)(TaskId, Namespace*, const std::string&, const std::string&,
                            raft::Closure*) = rename_objects;
    set_namespace_job_object_store_steps({nullptr, nullptr, nullptr, walk_and_rename});
    const uint64_t nsid = 1;
    const int file_count = 1000;
    ReplicatedNamespaces group(1);
    ASSERT_EQ(0, group.wait_leader());
    auto directory = [](uint64_t inode) {
        InodeAttr attr;
        attr.set_inode(inode);
        attr.set_mode(S_IFDIR | 0755);
        attr.set_flags(1);  // has a marker object
        base::IOBuf value;
        value.append(attr.SerializeAsString());
        return value;
    };
    std::set<std::string> objects{"src/", "src/sub/", "src/sub/x", "srcx", "other/y"};
    ASSERT_TRUE(group
                    .write([&](KVStorageWriteBatch* batch) {
                        batch->put(DIRECTORY_ENTRY_TABLE,
                                   Namespace::generate_entry_key(nsid, ROOT, ""), directory(ROOT));
                        batch->put(DIRECTORY_ENTRY_TABLE,
                                   Namespace::generate_entry_key(nsid, ROOT, "src"),
                                   directory(100));
                        batch->put(DIRECTORY_ENTRY_TABLE,
                                   Namespace::generate_entry_key(nsid, 100, "sub"),
                                   directory(101));
                        batch->put(FILE_ENTRY_TABLE, Namespace::generate_entry_key(nsid, 101, "x"),
                                   attr_value(102, S_IFREG | 0644));
                        for (int i = 0; i < file_count; ++i) {
                            const std::string name = "f" + std::to_string(i);
                            batch->put(FILE_ENTRY_TABLE,
                                       Namespace::generate_entry_key(nsid, 100, name),
                                       attr_value(1000 + i, S_IFREG | 0644));
                            objects.insert("src/" + name);
                        }
                    })
                    .ok());
    put_keys(objects);
    group.open(nsid);

    RenameCall* call = RenameCall::start(group.ns(0, nsid), "/src", "/dst");
    const std::string answer = call->wait(60000);
    if (answer != "no answer") {
        delete call;
    }
    ASSERT_EQ("0 ", answer);

    std::set<std::string> expected{"srcx", "other/y"};
    for (const std::string& object : objects) {
        if (object.compare(0, 4, "src/") == 0) {
            expected.insert("dst/" + object.substr(4));
        }
    }
    EXPECT_EQ(expected, keys());
    InodeAttr attr;
    EXPECT_TRUE(group.ns(0, nsid)->lookup("/dst/f999", &attr).ok());
    EXPECT_TRUE(group.ns(0, nsid)->lookup("/dst/sub/x", &attr).ok());
    EXPECT_EQ("", group.wait_equal(nsid));
}

}  // namespace
}  // namespace tovrafs
