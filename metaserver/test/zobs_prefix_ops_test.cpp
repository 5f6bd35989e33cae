#include "metaserver/zobs_prefix_ops.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "common/closure_helper.h"
#include "common/objectstore/zobs_man.h"
#include "common/zthread_runner.h"
#include "common/test/objectstore_test_support.h"
#include "metaserver/zobs_executor.h"
#include "zthread/countdown_event.h"

namespace tovrafs {
namespace {

// A subtree walk over a list of entries in the unordered local walk's order (a directory after
// everything below it), with the attributes' exist-in-source flag as given.
class TestWalk {
public:
    struct Node {
        InodeAttr attr() const { return record; }
        InodeAttr record;
    };
    struct Entry {
        std::string path;    // relative; "/" after a directory
        bool is_flagged;     // has a marker object in the bucket
    };

    TestWalk(std::vector<Entry> entries, bool is_base_flagged) : _entries(std::move(entries)) {
        _base.record.set_flags(is_base_flagged ? 1 : 0);
        load();
    }
    bool valid() { return _index < _entries.size(); }
    bool is_directory() { return _entries[_index].path.back() == '/'; }
    const std::string& full_path() { return _entries[_index].path; }
    const InodeAttr& attr() { return _attr; }
    void next() {
        ++_index;
        load();
    }
    const base::Status& status() { return _status; }
    Node* base_directory() { return &_base; }

private:
    void load() {
        if (valid()) {
            _attr.set_flags(_entries[_index].is_flagged ? 1 : 0);
        }
    }
    std::vector<Entry> _entries;
    size_t _index = 0;
    InodeAttr _attr;
    Node _base;
    base::Status _status;
};

std::vector<std::vector<std::string>> all_batches(TestWalk* walk, size_t max_count,
                                                  const std::string& prefix) {
    std::vector<std::vector<std::string>> batches;
    for (int guard = 0; guard < 100; ++guard) {
        std::vector<std::string> batch;
        bool eof = false;
        EXPECT_TRUE(collect_object_names(walk, max_count, prefix, &batch, &eof).ok());
        if (batch.empty() && eof) {
            break;
        }
        batches.push_back(batch);
        if (eof) {
            break;
        }
    }
    return batches;
}

TEST(CollectObjectNamesTest, BatchesAndTheMarkerLast) {
    typedef std::vector<std::vector<std::string>> Batches;
    struct Case {
        const char* story;
        std::vector<TestWalk::Entry> entries;
        bool is_base_flagged;
        size_t max_count;
        Batches expected;
    };
    const Case cases[] = {
        {"nothing to send", {{"d/", false}, {"e/", false}}, false, 4, {}},
        {"a full batch, then the marker alone", {{"x", false}, {"y", false}}, true, 2,
         {{"a/b/x", "a/b/y"}, {"a/b/"}}},
        {"unflagged directories neither sent nor counted",
         {{"d/x", false}, {"d/", false}, {"e/", true}, {"z", false}}, true, 2,
         {{"a/b/d/x", "a/b/e/"}, {"a/b/z", "a/b/"}}},
        {"files, a flagged directory, then the walked one",
         {{"x", false}, {"d/f", false}, {"d/", true}}, true, 10,
         {{"a/b/x", "a/b/d/f", "a/b/d/", "a/b/"}}},
        {"an unflagged walked directory has no marker", {{"x", false}}, false, 1, {{"a/b/x"}}},
    };
    for (const Case& c : cases) {
        TestWalk walk(c.entries, c.is_base_flagged);
        EXPECT_EQ(c.expected, all_batches(&walk, c.max_count, "a/b/")) << c.story;
    }
}

TEST(CollectObjectNamesTest, MarkersGoAfterTheObjectsBelowThem) {
    std::vector<std::string> batch{"p/d/e/", "p/d/x", "p/d/", "p/y", "p/d/e/z", "p/f/"};
    const std::vector<std::vector<std::string>> expected{
        {"p/d/x", "p/y", "p/d/e/z"}, {"p/d/e/"}, {"p/d/", "p/f/"}};
    EXPECT_EQ(expected, split_into_waves(std::move(batch)));
    EXPECT_TRUE(split_into_waves({}).empty());
}

// Runs an operation with a closure and waits (bounded) for it.
template <typename Op>
base::Status run(Op op, int timeout_s = 120) {
    raft::SynchronizedClosure* done = new raft::SynchronizedClosure;
    op(done);
    if (done->timed_wait(base::microseconds_from_now(timeout_s * 1000000L)) != 0) {
        return base::Status(ETIMEDOUT, "no completion in time");  // done is left to the late run
    }
    const base::Status st = done->status();
    delete done;
    return st;
}

// The tree at a prefix: 10 directories of 100 files; d0 to d4 have markers, d5 to d9 none, and
// the walked directory has one.
std::vector<TestWalk::Entry> tree_entries() {
    std::vector<TestWalk::Entry> entries;
    for (int d = 0; d < 10; ++d) {
        for (int f = 0; f < 100; ++f) {
            entries.push_back({"d" + std::to_string(d) + "/f" + std::to_string(f), false});
        }
        entries.push_back({"d" + std::to_string(d) + "/", d < 5});
    }
    return entries;
}

std::set<std::string> tree_objects(const std::string& prefix) {
    std::set<std::string> objects{prefix};
    for (const TestWalk::Entry& entry : tree_entries()) {
        if (entry.path.back() != '/' || entry.is_flagged) {
            objects.insert(prefix + entry.path);
        }
    }
    return objects;
}

ObjectNameSource walk_source(const std::string& prefix) {
    auto walk = std::make_shared<TestWalk>(tree_entries(), true);
    const std::string normalised = normalize_object_prefix(prefix);
    return [walk, normalised](size_t max_count, std::vector<std::string>* objects, bool* eof) {
        return collect_object_names(walk.get(), max_count, normalised, objects, eof);
    };
}

const std::set<std::string> kOutside{"a/bc", "other/x", "a/c/"};

// What both stores must show: the rename moves exactly the tree's objects, markers last, and the
// recursive delete removes exactly them.
template <typename Fixture>
void rename_then_delete(Fixture* fixture, uint64_t nsid) {
    gflags::FlagSaver saver;
    FLAGS_tovrafs_namespace_zobs_executor_batch_size = 256;
    std::set<std::string> initial = tree_objects("a/b/");
    initial.insert(kOutside.begin(), kOutside.end());
    fixture->put_keys(initial);
    ASSERT_EQ(initial, fixture->keys());

    ASSERT_TRUE(run([&](raft::Closure* d) {
        rename_objects(TaskId{0}, nsid, "/a/b", "x//y/", walk_source("/a/b"), d);
    }).ok());
    std::set<std::string> renamed = tree_objects("x/y/");
    renamed.insert(kOutside.begin(), kOutside.end());
    EXPECT_EQ(renamed, fixture->keys());
    EXPECT_EQ("a/b/", fixture->last_changed_source());

    ASSERT_TRUE(run([&](raft::Closure* d) {
        delete_objects(TaskId{0}, nsid, "x/y", walk_source("x/y"), d);
    }).ok());
    EXPECT_EQ(kOutside, fixture->keys());
    if (Fixture::kSeesEachDelete) {
        EXPECT_EQ("x/y/", fixture->last_changed_source());
    }
}

class ZobsPrefixOpsTest : public ZobsStoreTest {
public:
    static constexpr bool kSeesEachDelete = true;
    using ZobsStoreTest::keys;
    using ZobsStoreTest::put_keys;
    // The source of the last delete, or of the last rename (its header), since the last call.
    std::string last_changed_source() {
        std::string last;
        for (const Json::Value& request : requests_of("")) {
            const std::string op = request["op"].asString();
            if (op == "delete_object") {
                last = request["key"].asString();
            } else if (op == "rename_object") {
                last = request["headers"]["x-zce-rename-key"].asString();
            }
        }
        _store->ClearRequests();
        return last;
    }
};

TEST_F(ZobsPrefixOpsTest, RenameAndRecursiveDeleteOfAThousandObjects) {
    rename_then_delete(this, 1);
}

TEST_F(ZobsPrefixOpsTest, RefusedPrefixesSendNothing) {
    struct Case {
        const char* src;
        const char* dst;
    };
    const Case cases[] = {{"", "x"}, {"/", "x"}, {"a/../b", "x"}, {"a", "./x"}, {"a", "/a/"},
                          {"a", ""}};
    for (const Case& c : cases) {
        EXPECT_EQ(EINVAL, run([&](raft::Closure* d) {
                      rename_objects(TaskId{0}, 1, c.src, c.dst, walk_source(c.src), d);
                  }).error_code()) << c.src << " -> " << c.dst;
        if (std::string(c.dst) == "x") {
            EXPECT_EQ(EINVAL, run([&](raft::Closure* d) {
                          delete_objects(TaskId{0}, 1, c.src, walk_source(c.src), d);
                      }).error_code()) << c.src;
        }
    }
    EXPECT_TRUE(requests_of("").empty());
}

TEST_F(ZobsPrefixOpsTest, FailuresAndCancellationEndTheOperation) {
    put_keys(tree_objects("a/b/"));
    // A source that fails: its status ends the operation, nothing is sent.
    ObjectNameSource failing = [](size_t, std::vector<std::string>*, bool*) {
        return base::Status(EIO, "fail to read entries from db");
    };
    EXPECT_EQ(EIO, run([&](raft::Closure* d) {
                  delete_objects(TaskId{0}, 1, "a/b", failing, d);
              }).error_code());
    EXPECT_TRUE(requests_of("delete_object").empty());

    // Cancelled between listing and sending: "Task canceled", nothing sent.
    gflags::FlagSaver saver;
    FLAGS_tovrafs_namespace_zobs_executor_batch_size = 100;
    TaskId tid = new_task();
    int listings = 0;
    ObjectNameSource source = walk_source("a/b");
    ObjectNameSource cancelling = [&, source](size_t max, std::vector<std::string>* o,
                                              bool* eof) {
        ++listings;
        cancel_task(tid);
        return source(max, o, eof);
    };
    const base::Status listed = run([&](raft::Closure* d) {
        delete_objects(tid, 1, "a/b", cancelling, d);
    });
    EXPECT_EQ(ECANCELED, listed.error_code());
    EXPECT_EQ("Task canceled", listed.error_str());
    EXPECT_EQ(1, listings);
    EXPECT_TRUE(requests_of("delete_object").empty());

    // Cancelled while the first batch is in flight: that batch ends with the executor's 125 and
    // the next one is not listed.
    tovra::testing::ZobsFault slow;
    slow.op = "delete_object";
    slow.action = "delay";
    slow.delay_ms = 500;
    slow.times = -1;
    ASSERT_TRUE(_store->AddFault(slow));
    tid = new_task();
    listings = 0;
    source = walk_source("a/b");
    ObjectNameSource counted = [&, source](size_t max, std::vector<std::string>* o, bool* eof) {
        ++listings;
        return source(max, o, eof);
    };
    delay_execute(200, [tid]() { cancel_task(tid); });
    EXPECT_EQ(ECANCELED, run([&](raft::Closure* d) {
                  delete_objects(tid, 1, "a/b", counted, d);
              }).error_code());
    EXPECT_EQ(1, listings);
    ASSERT_TRUE(_store->ClearFaults());

    // A 403 of one name ends the operation with it.
    put_keys(tree_objects("a/b/"));
    tovra::testing::ZobsFault fault;
    fault.op = "delete_object";
    fault.key = "a/b/d0/f3";
    fault.status = 403;
    fault.code = "AccessDenied";
    fault.times = -1;
    ASSERT_TRUE(_store->AddFault(fault));
    const base::Status denied = run([&](raft::Closure* d) {
        delete_objects(TaskId{0}, 1, "a/b", walk_source("a/b"), d);
    });
    EXPECT_EQ(403, denied.error_code()) << denied;
    EXPECT_EQ(1u, keys().count("a/b/d0/f3"));
    EXPECT_EQ(1u, keys().count("a/b/"));  // the marker waits for the rest of its tree
}

// The S3 store, its keys read back with the aws command-line client.
class S3PrefixOpsTest : public S3ServerTest {
public:
    // Batched deletes travel in one POST whose keys the server's log does not show.
    static constexpr bool kSeesEachDelete = false;
    void SetUp() override {
        if (access(TOVRA_AWS, X_OK) != 0) {
            GTEST_SKIP() << "no aws command-line client at \"" << TOVRA_AWS
                         << "\" (apt-get install awscli)";
        }
        S3ServerTest::SetUp();
    }
    void put_keys(const std::set<std::string>& keys) {
        zthread::CountdownEvent all(static_cast<int>(keys.size()));
        std::atomic<int> failures{0};
        for (const std::string& key : keys) {
            create_object(TaskId{0}, 2, key, create_closure([&](const base::Status& st) {
                              if (!st.ok()) {
                                  failures.fetch_add(1);
                              }
                              all.signal();
                          }));
        }
        ASSERT_EQ(0, all.timed_wait(base::seconds_from_now(120)));
        ASSERT_EQ(0, failures.load());
        ASSERT_TRUE(_server->ClearRequests());
    }
    // `aws s3 ls --recursive` of the bucket.
    std::set<std::string> keys() {
        const std::string command =
            "AWS_ACCESS_KEY_ID=test-ak AWS_SECRET_ACCESS_KEY=test-sk AWS_DEFAULT_REGION=us-east-1 "
            "AWS_EC2_METADATA_DISABLED=true AWS_CONFIG_FILE=/dev/null "
            "AWS_SHARED_CREDENTIALS_FILE=/dev/null timeout -k 5 60 " +
            std::string(TOVRA_AWS) + " --endpoint-url " + _server->endpoint() +
            " s3 ls --recursive s3://bucket/";
        std::set<std::string> out;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            ADD_FAILURE() << "cannot run " << command;
            return out;
        }
        char line[4096];
        while (fgets(line, sizeof(line), pipe) != nullptr) {
            std::istringstream fields(line);
            std::string date, time, size, key;
            if (fields >> date >> time >> size >> key) {
                out.insert(key);
            }
        }
        const int rc = pclose(pipe);
        EXPECT_TRUE(rc == 0 || out.empty()) << command << " ended with " << rc;
        return out;
    }
    // The key of the last DELETE (a rename is a copy and a delete of the source).
    std::string last_changed_source() {
        std::string last;
        for (const Json::Value& request : requests_of("DELETE")) {
            last = request["key"].asString();
        }
        _server->ClearRequests();
        return last;
    }
};

TEST_F(S3PrefixOpsTest, RenameAndRecursiveDeleteOfAThousandObjects) {
    rename_then_delete(this, 2);
}

}  // namespace
}  // namespace tovrafs
