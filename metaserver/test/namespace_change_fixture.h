// The fixture of the tests of the namespace's changing calls: a fresh namespace (its own nsid) on
// every replica of a store group of one or three members shared by the binary, loaded with a root
// entry, with shorthands that make the calls in process on the leader and answer "0" or
// "code text", a record of the changes the leader applied, and the check that all replicas end
// equal.

#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/proto_helpers.h"
#include "metaserver/namespace.h"
#include "metaserver/test/namespace_test_util.h"
#include "metaserver/test/replica_test_util.h"
#include "raft/util.h"

namespace tovrafs {
namespace testing {

const uint64_t CHANGE_TEST_ROOT = 1;

inline std::string replica_count_name(const ::testing::TestParamInfo<int>& info) {
    return info.param == 1 ? "OneReplica" : "ThreeReplicas";
}

inline Timespec timespec_of(int64_t sec, int64_t nsec = 0) {
    Timespec t;
    t.set_tv_sec(sec);
    t.set_tv_nsec(nsec);
    return t;
}

// An attribute with mode and the three times at sec.
inline InodeAttr attr_of(uint64_t mode, int64_t sec, const std::string& etag = "") {
    InodeAttr attr;
    attr.set_mode(mode);
    *attr.mutable_ctime() = timespec_of(sec);
    *attr.mutable_mtime() = timespec_of(sec);
    *attr.mutable_atime() = timespec_of(sec);
    if (!etag.empty()) {
        attr.set_etag(etag);
    }
    return attr;
}

// "code text" of a failed call, "0" of a successful one.
inline std::string outcome(const Status& status) {
    if (status.errcode() == 0) {
        return "0";
    }
    return std::to_string(status.errcode()) + " " + status.errmsg();
}

// One change a namespace applied: its meta and its puts as "table key".
struct AppliedChange {
    NsChange meta;
    std::vector<std::string> puts;
    std::vector<InodeAttr> values;
};

// The parameter is the number of replicas, 1 or 3: every replica holds a namespace of the test's
// id, the calls go to the leader's, and a test on three replicas ends by checking (bounded) that
// all of them hold the same rows and the same tree.
class NamespaceChangeTest : public ::testing::TestWithParam<int> {
public:
    // Stops the shared groups (their stores stay for the process), so that no Raft node still
    // runs while the process exits.
    static void release_groups() {
        ReplicatedNamespaces** groups = shared_groups();
        for (int i = 0; i < 2; ++i) {
            delete groups[i];
            groups[i] = nullptr;
        }
    }

protected:
    // One group of each size for the binary, made on first use and stopped when the tests end.
    static ReplicatedNamespaces* group(int size) {
        ReplicatedNamespaces*& shared = size == 1 ? shared_groups()[0] : shared_groups()[1];
        if (shared == nullptr) {
            shared = new ReplicatedNamespaces(size);
        }
        return shared;
    }
    static ReplicatedNamespaces** shared_groups() {
        static ReplicatedNamespaces* groups[2] = {nullptr, nullptr};
        return groups;
    }
    ReplicatedNamespaces* group() const { return group(GetParam()); }
    static uint64_t next_nsid() {
        static std::atomic<uint64_t> nsid{500};
        return nsid.fetch_add(1);
    }

    void SetUp() override {
        leader = group()->wait_leader();
        ASSERT_GE(leader, 0);
        store = group()->store(leader);
        nsid = next_nsid();
        put_entry(DIRECTORY_ENTRY_TABLE, CHANGE_TEST_ROOT, "",
                  with_inode(attr_of(S_IFDIR | 0755, 100), CHANGE_TEST_ROOT));
        for (int i = 0; i < group()->size(); ++i) {
            // No leader known: a not-leader answer is given, not forwarded.
            mapped.emplace_back(new LeaderMappedStore(group()->store(i), [](const base::EndPoint&) {
                return base::EndPoint();
            }));
            replicas.push_back(new Namespace(nsid, CHANGE_TEST_ROOT, false, mapped[i].get(),
                                             group()->allocator(i)));
            group()->capture(i)->add(replicas[i].get());
        }
        ns = replicas[leader];
        group()->capture(leader)->set_observer([this](const NsChange& meta,
                                                      const KVStorageChangeBatch& batch) {
            if (meta.nsid() != nsid) {
                return;
            }
            AppliedChange change;
            change.meta = meta;
            for (size_t i = 0; i < batch.count(); ++i) {
                const KVStorageChangeBatch::Change& c = batch.change(i);
                change.puts.push_back(c.table + " " + c.key);
                InodeAttr attr;
                parse_message_from_iobuf(&attr, c.value, nullptr);
                change.values.push_back(attr);
            }
            std::lock_guard<std::mutex> guard(mutex);
            applied.push_back(change);
        });
        reload();
        ns->on_leader_start(group()->term(leader));
    }
    void TearDown() override {
        if (leader < 0) {
            return;
        }
        if (group()->size() > 1) {
            EXPECT_EQ("", wait_replicas_equal());
        }
        group()->capture(leader)->set_observer(nullptr);
        for (int i = 0; i < group()->size(); ++i) {
            group()->capture(i)->remove(nsid);
            replicas[i]->stop();
            replicas[i]->join();
        }
    }

    // Every replica's namespace loads its tree again from its store (after rows written with
    // put_entry, which every replica has applied when it returns).
    void reload() {
        for (int i = 0; i < group()->size(); ++i) {
            ASSERT_EQ(0, replicas[i]->on_load(group()->store(i)));
        }
    }
    // Empty once every replica holds the leader's rows and tree, else the last difference.
    std::string wait_replicas_equal() {
        std::string difference;
        wait_until(
            [&] {
                difference.clear();
                const std::string rows = group()->dump_store(leader, nsid);
                const std::string tree = ReplicatedNamespaces::dump_tree(ns.get());
                for (int i = 0; i < group()->size() && difference.empty(); ++i) {
                    if (group()->dump_store(i, nsid) != rows) {
                        difference = "rows of replica " + std::to_string(i) + ":\n" +
                                     group()->dump_store(i, nsid) + "leader:\n" + rows;
                    } else if (ReplicatedNamespaces::dump_tree(replicas[i].get()) != tree) {
                        difference = "tree of replica " + std::to_string(i) + ":\n" +
                                     ReplicatedNamespaces::dump_tree(replicas[i].get()) +
                                     "leader:\n" + tree;
                    }
                }
                return difference.empty();
            },
            20000);
        return difference;
    }

    static InodeAttr with_inode(InodeAttr attr, uint64_t inode) {
        attr.set_inode(inode);
        return attr;
    }
    // Writes one row through the leader; every replica has applied it on return.
    void put_entry(const char* table, uint64_t parent, const std::string& name,
                   const InodeAttr& attr) {
        base::IOBuf value;
        ASSERT_TRUE(serialize_message_to_iobuf(&attr, &value, nullptr));
        const std::string key = Namespace::generate_entry_key(nsid, parent, name);
        ASSERT_TRUE(group()
                        ->write([&](KVStorageWriteBatch* batch) { batch->put(table, key, value); })
                        .ok());
    }

    template <typename Req>
    void fill_req_id(Req* request, uint32_t ip = 0, uint64_t log_id = 1, bool retry = false) {
        request->mutable_req_id()->mutable_node()->set_ip(ip);
        request->mutable_req_id()->mutable_node()->set_port(ip == 0 ? 0 : 8000);
        request->mutable_req_id()->set_log_id(log_id);
        if (retry) {
            request->mutable_req_id()->set_retry(true);
        }
    }

    std::string call_create(CreateRequest* request) {
        if (!request->has_req_id()) {
            fill_req_id(request);
        }
        raft::SynchronizedClosure done;
        response_attr.Clear();
        CreateResponse response;
        ns->create(request, &response, &done);
        done.wait();
        response_attr = response.inode_attr();
        return outcome(response.status());
    }
    std::string create(const std::string& path, const InodeAttr& attr) {
        CreateRequest request;
        request.set_path(path);
        *request.mutable_inode_attr() = attr;
        return call_create(&request);
    }
    std::string call_mkdir(MkdirRequest* request) {
        if (!request->has_req_id()) {
            fill_req_id(request);
        }
        raft::SynchronizedClosure done;
        response_attr.Clear();
        MkdirResponse response;
        ns->mkdir(request, &response, &done);
        done.wait();
        response_attr = response.inode_attr();
        return outcome(response.status());
    }
    std::string mkdir(const std::string& path, bool recursive = false) {
        MkdirRequest request;
        request.set_path(path);
        request.set_recursive(recursive);
        *request.mutable_inode_attr() = attr_of(S_IFDIR | 0750, 200);
        return call_mkdir(&request);
    }
    std::string call_setattr(SetAttrRequest* request) {
        if (!request->has_req_id()) {
            fill_req_id(request);
        }
        raft::SynchronizedClosure done;
        response_attr.Clear();
        SetAttrResponse response;
        ns->setattr(request, &response, &done);
        done.wait();
        response_attr = response.inode_attr();
        return outcome(response.status());
    }
    std::string setattr(const std::string& path, const InodeAttr& attr) {
        SetAttrRequest request;
        request.set_path(path);
        *request.mutable_inode_attr() = attr;
        return call_setattr(&request);
    }

    // The entry at path as the namespace answers a lookup; cleared when there is none.
    InodeAttr lookup(const std::string& path) {
        InodeAttr attr;
        if (!ns->lookup(path, &attr).ok()) {
            attr.Clear();
        }
        return attr;
    }
    // The tree node at path (a directory), or null.
    scoped_refptr<DentryNode> node(const std::string& path) {
        scoped_refptr<DentryNode> found;
        if (!ns->lookup_directory(path, &found).ok() || !found->valid()) {
            return nullptr;
        }
        return found;
    }
    size_t applied_count() {
        std::lock_guard<std::mutex> guard(mutex);
        return applied.size();
    }
    AppliedChange last_applied() {
        std::lock_guard<std::mutex> guard(mutex);
        return applied.empty() ? AppliedChange() : applied.back();
    }
    std::string key(uint64_t parent, const std::string& name) {
        return Namespace::generate_entry_key(nsid, parent, name);
    }

    int leader = -1;
    // The leader's store.
    KVStorage* store = nullptr;
    std::vector<std::unique_ptr<LeaderMappedStore>> mapped;
    uint64_t nsid = 0;
    // One per replica; ns is the leader's.
    std::vector<scoped_refptr<Namespace>> replicas;
    scoped_refptr<Namespace> ns;
    InodeAttr response_attr;
    std::mutex mutex;
    std::vector<AppliedChange> applied;
};

class SharedGroupsEnvironment : public ::testing::Environment {
public:
    void TearDown() override { NamespaceChangeTest::release_groups(); }
};

// Registered once for the binary, whichever test files include this header.
inline ::testing::Environment* const shared_groups_environment =
    ::testing::AddGlobalTestEnvironment(new SharedGroupsEnvironment);

}  // namespace testing
}  // namespace tovrafs
