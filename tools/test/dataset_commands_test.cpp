// The dataset-job and meta-sync policy commands against the fake master.

#include <errno.h>

#include "common/time_text.h"
#include "proto/namespace_manager.pb.h"
#include "tools/test/admin_test_support.h"

namespace tovrafs {
namespace {

using ::testing::HasSubstr;

class DatasetCommandsTest : public AdminTest {
protected:
    void SetUp() override {
        AdminTest::SetUp();
        g_dataset_job_poll_interval_s = 0;
    }
    void TearDown() override { g_dataset_job_poll_interval_s = 10; }
};

TEST_F(DatasetCommandsTest, GeneratedUuidComesBeforeTheMissingNamespace) {
    const CommandOutcome outcome = Run(&MasterClient::warmup_dataset);
    EXPECT_EQ(EINVAL, outcome.rc);
    EXPECT_EQ(0u, outcome.out.find("auto generate job uuid: "));
    EXPECT_EQ(36u + 25u, outcome.out.size());
    EXPECT_THAT(outcome.err, HasSubstr("invald argument namespace\n"));
}

TEST_F(DatasetCommandsTest, StartsSendTheDirectoryAndTheWarmupMode) {
    Flag("job_uuid", "j1");
    Flag("namespace", "ns1");
    Flag("path", "a/b");
    EXPECT_EQ(0, Run(&MasterClient::warmup_dataset).rc);
    WarmupDatasetRequest warmup;
    ASSERT_TRUE(LastRequest("warmup_dataset", &warmup));
    EXPECT_EQ("a/b", warmup.path());
    EXPECT_EQ("ns1", warmup.ns());
    EXPECT_EQ("j1", warmup.job_uuid());
    EXPECT_TRUE(warmup.has_preemptive_warmup());
    EXPECT_FALSE(warmup.preemptive_warmup());

    Flag("force_warmup", "true");
    EXPECT_EQ(0, Run(&MasterClient::warmup_dataset).rc);
    ASSERT_TRUE(LastRequest("warmup_dataset", &warmup));
    EXPECT_TRUE(warmup.preemptive_warmup());

    Flag("directory", "");
    Reply("meta_sync_dataset", R"({"status": {"errcode": 115, "errmsg": "running"}})");
    const CommandOutcome outcome = Run(&MasterClient::meta_sync_dataset);
    EXPECT_EQ(0, outcome.rc);
    EXPECT_EQ("succeed to meta_sync dataset, running\n", outcome.out);
    MetaSyncDatasetRequest meta_sync;
    ASSERT_TRUE(LastRequest("meta_sync_dataset", &meta_sync));
    EXPECT_EQ("a/b/", meta_sync.path());
}

TEST_F(DatasetCommandsTest, WaitPollsUntilTheJobEndsAndReturnsItsCode) {
    Flag("job_uuid", "j1");
    Flag("namespace", "ns1");
    Flag("directory", "/d");
    Flag("wait", "true");
    ASSERT_TRUE(_master->Ok(R"({"cmd": "script", "method": "stat_dataset_job", "errcode": 115, )"
                            R"("errmsg": "Job is in progress", "times": 2})"));
    ASSERT_TRUE(_master->Ok(R"({"cmd": "script", "method": "stat_dataset_job", "errcode": 5, )"
                            R"("errmsg": "io", "times": 1})"));
    const CommandOutcome outcome = Run(&MasterClient::evict_dataset);
    EXPECT_EQ(5, outcome.rc);
    const std::string poll =
        "waiting for evict job completion..., job_uuid: j1\n"
        "succeed to request but fail to stat dataset job, error 115 (Job is in progress)\n";
    EXPECT_EQ("succeed to evict dataset\n" + poll + poll +
                  "waiting for evict job completion..., job_uuid: j1\n"
                  "succeed to request but fail to stat dataset job, error 5 (io)\n"
                  "evict job completed, job_uuid: j1, ret:5\n",
              outcome.out);
    EXPECT_EQ(3, _master->SeenCount("stat_dataset_job"));

    // A finished job: the wait returns 0.
    EXPECT_EQ(0, Run(&MasterClient::warmup_dataset).rc);
}

TEST_F(DatasetCommandsTest, StatAndListJobs) {
    Flag("job_uuid", "j1");
    Reply("stat_dataset_job", R"({"job_meta": {"type": 0, "job_uuid": "j1", "nsid": 7,
        "path": "/d", "create_timestamp": 0, "finish_timestamp": 0,
        "status": {"errcode": 0}}})");
    _client.set_print_protobuf(true);
    EXPECT_EQ("succeed to stat dataset job\n", Run(&MasterClient::stat_dataset_job).out);

    Reply("list_dataset_job", R"({"job_metas": [
        {"type": 2, "job_uuid": "late", "nsid": 9, "path": "/m/", "create_timestamp": 200,
         "finish_timestamp": 0, "status": {"errcode": 115}},
        {"type": 7, "job_uuid": "early", "nsid": 7, "path": "/d", "create_timestamp": 100,
         "finish_timestamp": 150, "status": {"errcode": 0}, "flags": 3, "data_size": 10}]})");
    CommandOutcome outcome = Run(&MasterClient::list_dataset_job);
    EXPECT_EQ(0, outcome.rc);
    EXPECT_LT(outcome.out.find("job_uuid: \"early\""), outcome.out.find("job_uuid: \"late\""));

    _client.set_print_protobuf(false);
    Reply("list_namespace", R"({"namespace_lists": [{"nsid": 7, "ns_name": "ns7"}]})");
    outcome = Run(&MasterClient::list_dataset_job);
    EXPECT_EQ(0, outcome.rc);
    EXPECT_THAT(outcome.out, HasSubstr("succeed to list dataset job\nsucceed to list namespace\n"));
    EXPECT_THAT(outcome.out, HasSubstr("| unknown_job_type | early    | 7     | ns7     | /d   | " +
                                       unix_time_to_string(100, ' ')));
    EXPECT_THAT(outcome.out, HasSubstr("| errcode: 0   | 3     | 10        |\n"));
    EXPECT_THAT(outcome.out, HasSubstr("| meta_sync_job    | late     | 9     |         | /m/  | "));
    EXPECT_THAT(outcome.out, HasSubstr("0000-00-00 00:00:00 | errcode: 115 | 0     | 0         |\n"));
    EXPECT_LT(outcome.out.find("early"), outcome.out.find("late"));
}

TEST_F(DatasetCommandsTest, PolicyIntervalRange) {
    Flag("policy_uuid", "p1");
    Flag("namespace", "ns1");
    Flag("directory", "/data");
    struct Case {
        const char* interval_s;
        bool accepted;
    };
    const Case cases[] = {{"0", false}, {"1", true}, {"1728000", true}, {"1728001", false},
                          {"-1", false}};
    for (const Case& c : cases) {
        Flag("interval_s", c.interval_s);
        const CommandOutcome create = Run(&MasterClient::create_meta_sync_policy);
        const CommandOutcome update = Run(&MasterClient::update_meta_sync_policy);
        if (c.accepted) {
            EXPECT_EQ(0, create.rc) << c.interval_s;
            EXPECT_EQ(0, update.rc) << c.interval_s;
            continue;
        }
        EXPECT_EQ(EINVAL, create.rc) << c.interval_s;
        const std::string range_message = "invalid interval_s:" +
                                          std::to_string(static_cast<uint64_t>(
                                              std::stoll(c.interval_s))) +
                                          ", must be in range:[1s, 1728000s(20d)]";
        EXPECT_EQ(range_message, create.err.substr(create.err.size() - std::min(
                                     create.err.size(), range_message.size())));
        EXPECT_EQ(EINVAL, update.rc) << c.interval_s;
        if (std::string(c.interval_s) == "0") {
            EXPECT_THAT(update.err, HasSubstr("invald argument interval_s\n"));
        } else {
            EXPECT_THAT(update.err, HasSubstr(range_message));
        }
    }
    CreateMetaSyncPolicyRequest request;
    ASSERT_TRUE(LastRequest("create_meta_sync_policy", &request));
    EXPECT_EQ("/data/", request.path());
    EXPECT_EQ(1728000u, request.interval_s());
    EXPECT_EQ(2, _master->SeenCount("create_meta_sync_policy"));
}

TEST_F(DatasetCommandsTest, PolicyListingAndStat) {
    CommandOutcome outcome = Run(&MasterClient::list_meta_sync_policies);
    EXPECT_EQ("succeed to list meta sync policy\npolicies nums: 0\n", outcome.out);
    ListMetaSyncPoliciesRequest list;
    ASSERT_TRUE(LastRequest("list_meta_sync_policies", &list));
    EXPECT_FALSE(list.has_ns());

    const std::string policy = R"({"policy_uuid": "p1", "ns": "ns1", "path": "/d/",
        "interval_s": 60, "last_start_timestamp": 0, "last_finish_timestamp": 0,
        "last_succ": true})";
    Reply("list_meta_sync_policies", "{\"policies\": [" + policy + "]}");
    outcome = Run(&MasterClient::list_meta_sync_policies);
    EXPECT_EQ(
        "succeed to list meta sync policy\npolicies nums: 1\n"
        "namaspace: ns1, policy_uuid: p1, path: /d/, interval_s: 60s, last_start_timestamp: 0 "
        "0000-00-00 00:00:00, last_finish_timestamp: 0 0000-00-00 00:00:00, last_succ: true\n",
        outcome.out);

    Flag("policy_uuid", "p1");
    Reply("stat_meta_sync_policy", "{\"policy_meta\": " + policy + "}");
    outcome = Run(&MasterClient::stat_meta_sync_policy);
    EXPECT_EQ(
        "succeed to stat meta sync policy\npolicy_uuid: p1\nns: ns1\npath: /d/\n"
        "interval_s: 60\nlast_start_timestamp: 0 0000-00-00 00:00:00\n"
        "last_finish_timestamp: 0 0000-00-00 00:00:00\nlast_succ: true\n",
        outcome.out);
    EXPECT_EQ("succeed to destroy meta sync policy\n",
              Run(&MasterClient::delete_meta_sync_policy).out);
}

}  // namespace
}  // namespace tovrafs
