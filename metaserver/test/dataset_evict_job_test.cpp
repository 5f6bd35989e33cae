// The evict job against a fake master and fake data servers: block groups in batches of
// tovrafs_client_evict_bg_concurrency, polling until each group reports its eviction finished,
// the evicted bytes summed, and stops that end the job once.

#include "metaserver/evict_dataset_job.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/memory/scoped_refptr.h"
#include "common/closure_helper.h"
#include "common/test/test_wait.h"
#include "metaserver/test/dataset_cluster_test_util.h"
#include "proto/error_codes.h"
#include "zthread/types.h"

namespace tovrafs {
namespace {

struct Completion {
    std::atomic<int> runs{0};
    std::atomic<int> code{-1};

    raft::Closure* New() {
        return create_closure([this](const base::Status& st) {
            code = st.error_code();
            ++runs;
        });
    }
    bool Wait() { return wait_until([&] { return runs.load() >= 1; }, 30000); }
};

class EvictDatasetJobTest : public DataPoolFixture {
protected:
    void SetUp() override { FLAGS_tovrafs_client_evict_rpc_retry_interval_ms = 5; }

    // Per block group: when its first evict request arrived and when its last state query did.
    struct GroupTimes {
        double first = 1e300;
        double last = 0;
    };
    std::map<uint32_t, GroupTimes> Times() {
        std::map<uint32_t, GroupTimes> times;
        for (auto& server : data) {
            for (const char* method : {"evict", "query_evict_state"}) {
                for (const Json::Value& seen : Seen(server.get(), method)) {
                    GroupTimes& t = times[seen["request"]["bg_id"].asUInt()];
                    const double at = seen["time"].asDouble();
                    t.first = std::min(t.first, at);
                    t.last = std::max(t.last, at);
                }
            }
        }
        return times;
    }
};

TEST_F(EvictDatasetJobTest, TwelveGroupsGoInBatchesOfFiveAndTheirSizesAddUp) {
    StartPool(12, 2);
    AllData(R"({"cmd": "job_plan", "method": "evict", "in_progress": 2, "data_size": 7,)"
            R"( "data_sizes": {"3": 4096, "12": 100000}})");
    scoped_refptr<EvictDatasetJob> job(new EvictDatasetJob(42, "evict-12", "/a//b"));
    EXPECT_EQ("a/b/", job->base_path());
    Completion done;
    job->start(done.New());
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(0, done.code.load());
    EXPECT_EQ(0, job->status().error_code());
    EXPECT_EQ(4096u + 100000u + 10u * 7u, job->data_size());

    // Every group evicted once, under one uuid, with the job's namespace and prefix.
    std::set<uint32_t> groups;
    for (auto& server : data) {
        for (const Json::Value& evicted : Jobs(server.get(), "evict")) {
            EXPECT_TRUE(evicted["done"].asBool());
            EXPECT_EQ(1, evicted["requests"].asInt());
            EXPECT_EQ(3, evicted["queries"].asInt());
            EXPECT_EQ(42u, evicted["nsid"].asUInt64());
            EXPECT_EQ("a/b/", evicted["base_path"].asString());
            const uint32_t bg = evicted["bg_id"].asUInt();
            EXPECT_EQ(ServerOf(bg), server.get());
            EXPECT_TRUE(groups.insert(bg).second) << bg;
        }
    }
    EXPECT_EQ(12u, groups.size());

    // A batch starts only once every group of the batch before it has finished.
    const std::map<uint32_t, GroupTimes> times = Times();
    const std::vector<std::vector<uint32_t>> batches = {
        {1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {11, 12}};
    for (size_t b = 1; b < batches.size(); ++b) {
        double previous_end = 0;
        for (uint32_t bg : batches[b - 1]) {
            previous_end = std::max(previous_end, times.at(bg).last);
        }
        for (uint32_t bg : batches[b]) {
            EXPECT_LE(previous_end, times.at(bg).first) << "bg " << bg;
        }
    }
}

TEST_F(EvictDatasetJobTest, RepliesDecideBetweenResendingPollingAndFinishing) {
    StartPool(2, 1);
    AllData(R"({"cmd": "job_plan", "method": "evict", "in_progress": 0, "data_size": 5})");
    // The first evict fails: it is sent again under the same uuid. The other group's eviction
    // finishes at once: no query, no bytes.
    AllData(R"({"cmd": "script", "method": "evict", "errcode": 5, "errmsg": "io", "times": 1})");
    scoped_refptr<EvictDatasetJob> job(new EvictDatasetJob(1, "evict-2", "d"));
    Completion done;
    job->start(done.New());
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(0, done.code.load());
    EXPECT_EQ(0u, job->data_size());
    const Json::Value evicts = Seen(data[0].get(), "evict");
    ASSERT_EQ(3u, evicts.size());
    std::map<uint32_t, std::set<std::string>> uuids;
    for (const Json::Value& seen : evicts) {
        uuids[seen["request"]["bg_id"].asUInt()].insert(seen["request"]["uuid"].asString());
    }
    EXPECT_EQ(1u, uuids[1].size());
    EXPECT_EQ(1u, uuids[2].size());
    EXPECT_NE(*uuids[1].begin(), *uuids[2].begin());
    EXPECT_EQ(0, data[0]->SeenCount("query_evict_state"));

    // A state query the server no longer knows finishes its group with nothing added.
    ASSERT_TRUE(data[0]->Ok(R"({"cmd": "clear_seen"})"));
    AllData(R"({"cmd": "job_plan", "method": "evict", "in_progress": 1, "data_size": 5})");
    ASSERT_TRUE(data[0]->Ok(R"({"cmd": "script", "method": "query_evict_state", "errcode": 2,)"
                            R"( "errmsg": "gone", "times": 1})"));
    scoped_refptr<EvictDatasetJob> second(new EvictDatasetJob(1, "evict-3", "d"));
    Completion second_done;
    second->start(second_done.New());
    ASSERT_TRUE(second_done.Wait());
    EXPECT_EQ(0, second_done.code.load());
    EXPECT_EQ(5u, second->data_size());
}

TEST_F(EvictDatasetJobTest, APoolWithoutBlockGroupsFailsTheJobVisibly) {
    std::string error;
    master = tovra::testing::ClusterServerFake::Start("master", &error);
    ASSERT_NE(nullptr, master) << error;
    FLAGS_tovrafs_master = master->address();
    ASSERT_TRUE(master->Ok(R"({"cmd": "set_bgs", "bg_num": 0})"));
    ASSERT_TRUE(MasterTracker::GetInstance()->start().ok());
    const uint32_t cached = pool_bg_num(false);
    MasterTracker::GetInstance()->stop();
    if (cached != 0) {
        GTEST_SKIP() << "this process already holds a block-group count (" << cached << ")";
    }
    ASSERT_TRUE(MasterTracker::GetInstance()->start().ok());
    scoped_refptr<EvictDatasetJob> job(new EvictDatasetJob(1, "evict-none", "d"));
    Completion done;
    job->start(done.New());
    ASSERT_TRUE(done.Wait());
    MasterTracker::GetInstance()->stop();
    // Not the abort code: the manager would record nothing under the job's uuid.
    EXPECT_EQ(ENOTREADY, done.code.load());
    EXPECT_EQ("bg num is 0", job->status().error_str());
}

TEST_F(EvictDatasetJobTest, StopsEndTheJobOnceWithTheirStatus) {
    struct Case {
        bool cancel;
        int completion_code;
        int reported_code;
    };
    for (const Case& c : {Case{true, ECANCELED, ECANCELED}, Case{false, ESTOP, EINPROGRESS}}) {
        SCOPED_TRACE(c.cancel ? "cancel" : "abort");
        if (!started) {
            StartPool(12, 2);
        }
        AllData(R"({"cmd": "clear_seen"})");
        // Evictions that never finish: the groups poll until the job is stopped.
        AllData(R"({"cmd": "job_plan", "method": "evict", "in_progress": 1000000})");
        scoped_refptr<EvictDatasetJob> job(new EvictDatasetJob(1, "evict-stop", "d/"));
        Completion done;
        job->start(done.New());
        ASSERT_TRUE(wait_until([&] {
            return data[0]->SeenCount("query_evict_state") + data[1]->SeenCount("query_evict_state") >= 10;
        }));
        if (c.cancel) {
            job->cancel();
        } else {
            job->abort();
        }
        ASSERT_TRUE(done.Wait());
        EXPECT_EQ(c.completion_code, done.code.load());
        EXPECT_EQ(c.reported_code, job->status().error_code());
        job->cancel();
        job->abort();
        EXPECT_EQ(c.completion_code, job->final_status().error_code());
        // Only the first batch was ever asked.
        for (const auto& entry : Times()) {
            EXPECT_LE(entry.first, 5u);
        }
        zthread_usleep(30000);
        EXPECT_EQ(1, done.runs.load());
    }
}

}  // namespace
}  // namespace tovrafs
