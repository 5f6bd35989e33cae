#include "metaserver/zobs_executor.h"

#include <errno.h>

#include <map>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "common/objectstore/zobs_man.h"
#include "common/test/objectstore_test_support.h"
#include "base/clock.h"
#include "proto/error_codes.h"
#include "raft/util.h"
#include "zthread/id.h"

namespace tovrafs {
namespace {

TEST(ObjectNameTest, NamesAndPrefixesAreNormalised) {
    struct Case {
        const char* path;
        const char* name;
        const char* prefix;
    };
    const Case cases[] = {
        {"", "", ""},         {"/", "", ""},         {"////", "", ""},
        {"a", "a", "a/"},     {"/a//b", "a/b", "a/b/"}, {"a/b/", "a/b/", "a/b/"},
        {"//a///b///", "a/b/", "a/b/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.name, normalize_object_name(c.path)) << c.path;
        EXPECT_EQ(c.prefix, normalize_object_prefix(c.path)) << c.path;
    }
}

class ZobsExecutorTest : public ZobsStoreTest {
protected:
    // Runs op with a synchronous closure and returns its status, or ETIMEDOUT after a minute
    // (the closure is then left to the late completion).
    template <typename Op>
    base::Status run(Op op) {
        raft::SynchronizedClosure* done = new raft::SynchronizedClosure;
        op(done);
        return wait_for(done);
    }
    static base::Status wait_for(raft::SynchronizedClosure* done) {
        const timespec deadline = base::microseconds_from_now(60 * 1000000L);
        if (done->timed_wait(deadline) != 0) {
            return base::Status(ETIMEDOUT, "no completion within a minute");
        }
        const base::Status status = done->status();
        delete done;
        return status;
    }
    void fault(const std::string& op, int status, int times, const std::string& key = "") {
        tovra::testing::ZobsFault f;
        f.op = op;
        f.status = status;
        f.times = times;
        f.key = key;
        f.code = status == 404 ? "NoSuchKey" : "AccessDenied";
        ASSERT_TRUE(_store->AddFault(f));
    }
    bool exists(const std::string& key) { return !stored_object(key).isNull(); }
    void put(const std::string& key) {
        ASSERT_TRUE(run([&](raft::Closure* d) { create_object(TaskId{0}, 1, key, d); }).ok());
    }
};

TEST_F(ZobsExecutorTest, SingleObjectsAndTheirAcceptedFailures) {
    put("/x//");  // an empty directory marker
    EXPECT_TRUE(exists("x/"));
    put("a/b/");
    EXPECT_TRUE(run([](raft::Closure* d) { delete_object(TaskId{0}, 1, "/a//b/", d); }).ok());
    EXPECT_FALSE(exists("a/b/"));

    // A missing source is a rename already done.
    EXPECT_TRUE(
        run([](raft::Closure* d) { rename_object(TaskId{0}, 1, "none", "other", d); }).ok());

    // Only a missing object counts as deleted; a refusal (400) is retried until the time bound
    // and then reported, a 403 ends at once, anything else goes again until it goes through.
    gflags::FlagSaver saver;
    FLAGS_zobs_request_timeout_s = 1;
    FLAGS_tovrafs_namespace_zobs_executor_retry_timeout_s = 1;
    struct Case {
        int status;
        int times;
        int expected_code;
        bool is_deleted;
    };
    const Case cases[] = {
        {404, 1, 0, false},  // scripted: the store said it was gone, so it counts as done
        {400, -1, 400, false},
        {403, -1, 403, false},
        {500, 1, 0, true},
    };
    for (const Case& c : cases) {
        put("x/");
        ASSERT_TRUE(_store->ClearRequests());
        fault("delete_object", c.status, c.times);
        EXPECT_EQ(c.expected_code, run([](raft::Closure* d) {
                      delete_object(TaskId{0}, 1, "x/", d);
                  }).error_code()) << c.status;
        ASSERT_TRUE(_store->ClearFaults());
        EXPECT_EQ(!c.is_deleted, exists("x/")) << c.status;
        if (c.status == 403) {
            EXPECT_EQ(1u, requests_of("delete_object").size());
        }
    }
}

TEST_F(ZobsExecutorTest, UnsafeNamesAreRefusedWithoutARequest) {
    struct Case {
        const char* name;
        bool is_create_refused;  // creates and heads refuse dot segments only
    };
    const Case cases[] = {
        {"", false}, {"/", false}, {"a/./b", true}, {"a/../b", true}, {"..", true},
        {"a/..", true}, {"./a/", true},
    };
    for (const Case& c : cases) {
        const std::string name = c.name;
        EXPECT_EQ(EINVAL, run([&](raft::Closure* d) {
                      delete_object(TaskId{0}, 1, name, d);
                  }).error_code()) << name;
        EXPECT_EQ(EINVAL, run([&](raft::Closure* d) {
                      rename_object(TaskId{0}, 1, "ok", name, d);
                  }).error_code()) << name;
        EXPECT_EQ(EINVAL, run([&](raft::Closure* d) {
                      delete_objects(TaskId{0}, 1, {"ok", name}, d);
                  }).error_code()) << name;
        EXPECT_EQ(EINVAL, run([&](raft::Closure* d) {
                      rename_objects(TaskId{0}, 1, {name}, {"ok"}, d);
                  }).error_code()) << name;
        if (c.is_create_refused) {
            EXPECT_EQ(EINVAL, run([&](raft::Closure* d) {
                          create_object(TaskId{0}, 1, name, d);
                      }).error_code()) << name;
            std::map<std::string, ObjectMetaData> metas;
            EXPECT_EQ(EINVAL, run([&](raft::Closure* d) {
                          head_objects(TaskId{0}, 1, {name}, &metas, d);
                      }).error_code()) << name;
        }
    }
    EXPECT_EQ(EINVAL, run([](raft::Closure* d) {
                  rename_objects(TaskId{0}, 1, {"a", "b"}, {"c"}, d);
              }).error_code());
    std::vector<ObjectSummary> objects;
    std::string next_marker;
    EXPECT_EQ(EINVAL, run([&](raft::Closure* d) {
                  list_objects(TaskId{0}, 1, true, "a/../b", "", 10, &objects, &next_marker, d);
              }).error_code());
    EXPECT_TRUE(requests_of("").empty());
    // Dots inside a segment are plain names.
    put("a.b/..c/d.");
    EXPECT_TRUE(exists("a.b/..c/d."));
}

TEST_F(ZobsExecutorTest, BatchRetriesOnlyTheNamesThatStillFailed) {
    for (const char* key : {"d/1", "d/2", "d/3"}) {
        put(key);
    }
    ASSERT_TRUE(_store->ClearRequests());
    gflags::FlagSaver saver;
    FLAGS_zobs_request_timeout_s = 1;
    fault("delete_object", 404, 1, "d/2");
    fault("delete_object", 500, 1, "d/3");
    std::vector<std::string> names{"d/1", "d/2", "d/3"};
    EXPECT_TRUE(run([&](raft::Closure* d) {
        delete_objects(TaskId{0}, 1, std::move(names), d);
    }).ok());
    std::vector<std::string> sent;
    for (const Json::Value& request : requests_of("delete_object")) {
        sent.push_back(request["key"].asString());
    }
    EXPECT_EQ((std::vector<std::string>{"d/1", "d/2", "d/3", "d/3"}), sent);
    EXPECT_FALSE(exists("d/1"));
    EXPECT_TRUE(exists("d/2"));  // its 404 was scripted: the name counted as done
    EXPECT_FALSE(exists("d/3"));

    // head: the missing name gets no entry and the batch succeeds.
    put("h/1");
    std::map<std::string, ObjectMetaData> metas;
    EXPECT_TRUE(run([&](raft::Closure* d) {
        head_objects(TaskId{0}, 1, {"h/1", "h/none"}, &metas, d);
    }).ok());
    EXPECT_EQ(1u, metas.size());
    EXPECT_EQ(1u, metas.count("h/1"));

    // A 403 of one name ends the batch at once, and the status names it.
    put("e/1");
    put("e/2");
    fault("delete_object", 403, -1, "e/2");
    const base::Status denied = run([](raft::Closure* d) {
        delete_objects(TaskId{0}, 1, {"e/1", "e/2"}, d);
    });
    EXPECT_EQ(403, denied.error_code());
    EXPECT_NE(std::string::npos, denied.error_str().find("e/2")) << denied;
    EXPECT_FALSE(exists("e/1"));
    EXPECT_TRUE(exists("e/2"));
}

TEST_F(ZobsExecutorTest, CheckedHeadTellsMissingFromRefused) {
    put("k/1");
    put("k/2");
    fault("head_object", 400, -1, "k/2");
    std::map<std::string, ObjectMetaData> metas;
    std::map<std::string, base::Status> refused;
    const base::Status st = run([&](raft::Closure* d) {
        head_objects(TaskId{0}, 1, {"k/1", "k/2", "k/none"}, &metas, &refused, d);
    });
    EXPECT_TRUE(st.ok() || st.error_code() == EPARTIALSUCCESS) << st;
    EXPECT_EQ(1u, metas.size());
    EXPECT_EQ(1u, metas.count("k/1"));
    ASSERT_EQ(1u, refused.size());  // the 404 of k/none means absent, the 400 does not
    EXPECT_EQ(400, refused["k/2"].error_code());
}

TEST_F(ZobsExecutorTest, ListingWithAndWithoutRetry) {
    for (const char* key : {"dir/a", "dir/b/c", "other"}) {
        put(key);
    }
    for (const char* prefix : {"dir", "/dir/"}) {
        std::vector<ObjectSummary> objects;
        std::string next_marker = "stale";
        EXPECT_TRUE(run([&](raft::Closure* d) {
            list_objects(TaskId{0}, 1, false, prefix, "", 10, &objects, &next_marker, d);
        }).ok());
        ASSERT_EQ(2u, objects.size()) << prefix;
        EXPECT_EQ("dir/a", objects[0].key);
        EXPECT_EQ("dir/b/c", objects[1].key);
    }
    std::vector<ObjectSummary> all;
    std::string next_marker;
    EXPECT_TRUE(run([&](raft::Closure* d) {
        list_objects(TaskId{0}, 1, false, "/", "", 10, &all, &next_marker, d);
    }).ok());
    EXPECT_EQ(3u, all.size());

    // Without retry the executor's final answer reaches the caller; with retry it goes again.
    fault("list_objects", 403, 1);
    std::vector<ObjectSummary> objects;
    EXPECT_EQ(403, run([&](raft::Closure* d) {
        list_objects(TaskId{0}, 1, false, "dir", "", 10, &objects, &next_marker, d);
    }).error_code());
    EXPECT_TRUE(objects.empty());
    fault("list_objects", 403, 1);
    EXPECT_TRUE(run([&](raft::Closure* d) {
        list_objects(TaskId{0}, 1, true, "dir", "", 10, &objects, &next_marker, d);
    }).ok());
    EXPECT_EQ(2u, objects.size());
}

TEST_F(ZobsExecutorTest, CancelledTaskEndsTheRetriesWithCanceled) {
    put("c/1");
    zthread_id_t tid;
    ASSERT_EQ(0, zthread_id_create(&tid, nullptr, nullptr));
    gflags::FlagSaver saver;
    FLAGS_zobs_request_timeout_s = 1;
    fault("delete_object", 500, -1);
    raft::SynchronizedClosure* done = new raft::SynchronizedClosure;
    delete_object(tid, 1, "c/1", done);
    // The first answer is refused and retried; destroying the task ends the loop.
    ASSERT_EQ(0, zthread_id_lock(tid, nullptr));
    ASSERT_EQ(0, zthread_id_unlock_and_destroy(tid));
    EXPECT_EQ(ECANCELED, wait_for(done).error_code());
    ASSERT_TRUE(_store->ClearFaults());
    EXPECT_TRUE(exists("c/1"));
}

}  // namespace
}  // namespace tovrafs
