// One warm-up batch against a fake data server: the warm request, polling while the server warms,
// retries, the preemptive time limit on a full cache (on a clock the test moves) and the uuid
// rules.

#include "metaserver/warmup_batch.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "base/memory/scoped_refptr.h"
#include "common/closure_helper.h"
#include "common/test/test_wait.h"
#include "metaserver/test/dataset_cluster_test_util.h"

namespace tovrafs {
namespace {

std::atomic<int64_t> g_now_ms{0};
int64_t TestClock() { return g_now_ms.load(); }

class PlainJob : public DatasetJob {
public:
    PlainJob() : DatasetJob("warm-job", 1, false) {}
    void start(raft::Closure*) override {}
    void cancel() override { set_status(base::Status(ECANCELED, "Job is canceled")); }
    void abort() override {}
};

struct Outcome {
    std::atomic<int> runs{0};
    std::atomic<int> code{-1};
    std::string text;

    raft::Closure* New() {
        return create_closure([this](const base::Status& st) {
            text = st.ok() ? "" : st.error_str();
            code = st.error_code();
            ++runs;
        });
    }
    bool Wait() { return wait_until([&] { return runs.load() >= 1; }, 30000); }
};

class WarmupBatchTest : public DataPoolFixture {
protected:
    void SetUp() override {
        FLAGS_tovrafs_client_warmup_rpc_retry_interval_ms = 5;
        g_now_ms = 0;
        set_warmup_clock_ms(&TestClock);
        StartPool(2, 1);
        server = data[0].get();
        batch.batch = {BlockKey{"a/b c", 0, 7}, BlockKey{"a/b c", 1, 7}};
    }
    void TearDown() override {
        set_warmup_clock_ms(nullptr);
        DataPoolFixture::TearDown();
    }
    void Send(bool preemptive, Outcome* outcome) {
        WarmupBatchOptions options;
        options.nsid = 9;
        options.base_path = "dir/";
        options.preemptive = preemptive;
        issue_warmup_batch(job.get(), options, 2, batch, outcome->New());
    }
    // The uuids of the requests of method, in order.
    std::vector<std::string> Uuids(const std::string& method) {
        std::vector<std::string> uuids;
        for (const Json::Value& seen : Seen(server, method)) {
            uuids.push_back(seen["request"]["uuid"].asString());
        }
        return uuids;
    }

    scoped_refptr<PlainJob> job{new PlainJob};
    tovra::testing::ClusterServerFake* server = nullptr;
    BgDatasetJob::BgJob batch;
};

TEST_F(WarmupBatchTest, PollsWhileTheServerWarmsUnderOneUuid) {
    ASSERT_TRUE(server->Ok(R"({"cmd": "job_plan", "method": "warm", "in_progress": 2})"));
    Outcome outcome;
    Send(false, &outcome);
    ASSERT_TRUE(outcome.Wait());
    EXPECT_EQ(0, outcome.code.load());
    const Json::Value warmed = Jobs(server, "warm");
    ASSERT_EQ(1u, warmed.size());
    EXPECT_EQ(1, warmed[0]["requests"].asInt());
    EXPECT_EQ(3, warmed[0]["queries"].asInt());
    EXPECT_EQ(2u, warmed[0]["bg_id"].asUInt());
    EXPECT_EQ(9u, warmed[0]["nsid"].asUInt64());
    EXPECT_EQ("dir/", warmed[0]["base_path"].asString());
    ASSERT_EQ(2u, warmed[0]["keys"].size());
    EXPECT_EQ("a%2Fb%20c:0:7", warmed[0]["keys"][0].asString());
    EXPECT_EQ("a%2Fb%20c:1:7", warmed[0]["keys"][1].asString());
    const std::vector<std::string> warm = Uuids("warm");
    const std::vector<std::string> queries = Uuids("query_warm_state");
    ASSERT_EQ(1u, warm.size());
    ASSERT_EQ(3u, queries.size());
    for (const std::string& uuid : queries) {
        EXPECT_EQ(warm[0], uuid);
    }
    EXPECT_FALSE(Seen(server, "warm")[0]["request"]["preemptive_warmup"].asBool());
}

TEST_F(WarmupBatchTest, AFullCacheEndsAPlainBatchAtOnce) {
    ASSERT_TRUE(server->Ok(R"({"cmd": "script", "method": "warm", "errcode": 122,)"
                           R"( "errmsg": "no space", "times": -1})"));
    Outcome outcome;
    Send(false, &outcome);
    ASSERT_TRUE(outcome.Wait());
    EXPECT_EQ(EDQUOT, outcome.code.load());
    EXPECT_EQ("no space", outcome.text);
    EXPECT_EQ(1, server->SeenCount("warm"));
}

TEST_F(WarmupBatchTest, APreemptiveBatchGivesUpOnAFullCacheAfterTheLimit) {
    ASSERT_TRUE(server->Ok(R"({"cmd": "script", "method": "warm", "errcode": 122,)"
                           R"( "errmsg": "no space", "times": -1})"));
    Outcome outcome;
    Send(true, &outcome);
    ASSERT_TRUE(wait_until([&] { return server->SeenCount("warm") >= 3; }));
    // Exactly at the limit the batch still retries.
    g_now_ms = 1200000;
    const int at_limit = server->SeenCount("warm");
    ASSERT_TRUE(wait_until([&] { return server->SeenCount("warm") >= at_limit + 2; }));
    EXPECT_EQ(0, outcome.runs.load());
    g_now_ms = 1200001;
    ASSERT_TRUE(outcome.Wait());
    EXPECT_EQ(EDQUOT, outcome.code.load());
    EXPECT_EQ("warmup dataset job timedout, space might be insufficient", outcome.text);
    const std::vector<std::string> uuids = Uuids("warm");
    EXPECT_EQ(1u, std::set<std::string>(uuids.begin(), uuids.end()).size());
    EXPECT_TRUE(Seen(server, "warm")[0]["request"]["preemptive_warmup"].asBool());
}

TEST_F(WarmupBatchTest, AFailedPollStartsAFreshPreemptiveWarmUp) {
    struct Case {
        bool preemptive;
        size_t warm_uuids;
    };
    for (const Case& c : {Case{true, 2}, Case{false, 1}}) {
        SCOPED_TRACE(c.preemptive);
        ASSERT_TRUE(server->Ok(R"({"cmd": "clear_seen"})"));
        ASSERT_TRUE(server->Ok(R"({"cmd": "job_plan", "method": "warm", "in_progress": 1})"));
        ASSERT_TRUE(server->Ok(R"({"cmd": "script", "method": "query_warm_state", "errcode": 5,)"
                               R"( "errmsg": "io", "times": 1})"));
        Outcome outcome;
        Send(c.preemptive, &outcome);
        ASSERT_TRUE(outcome.Wait());
        EXPECT_EQ(0, outcome.code.load());
        // warm (115), query (EIO), warm again, then the polls of that warm-up.
        const std::vector<std::string> warm = Uuids("warm");
        ASSERT_EQ(2u, warm.size());
        EXPECT_EQ(c.warm_uuids, std::set<std::string>(warm.begin(), warm.end()).size());
        const std::vector<std::string> queries = Uuids("query_warm_state");
        ASSERT_FALSE(queries.empty());
        EXPECT_EQ(warm[0], queries.front());
        EXPECT_EQ(warm[1], queries.back());
    }
}

TEST_F(WarmupBatchTest, AStoppedJobFinishesTheBatchWithTheNextReply) {
    ASSERT_TRUE(server->Ok(R"({"cmd": "job_plan", "method": "warm", "in_progress": 1000000})"));
    Outcome outcome;
    Send(false, &outcome);
    ASSERT_TRUE(wait_until([&] { return server->SeenCount("query_warm_state") >= 2; }));
    job->cancel();
    ASSERT_TRUE(outcome.Wait());
    EXPECT_EQ(EINPROGRESS, outcome.code.load());
    const int queries = server->SeenCount("query_warm_state");
    zthread_usleep(30000);
    EXPECT_EQ(queries, server->SeenCount("query_warm_state"));
    EXPECT_EQ(1, outcome.runs.load());
}

}  // namespace
}  // namespace tovrafs
