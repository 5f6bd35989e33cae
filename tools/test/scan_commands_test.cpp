// list_data_node and stat_dataset: the master over HTTP/JSON, then every block group's data
// server through the data-server client (two fake data servers over the native protocol).

#include <errno.h>

#include "proto/dataserver.pb.h"
#include "tools/test/admin_test_support.h"

namespace tovrafs {
namespace {

using ::testing::HasSubstr;
using tovra::testing::ClusterServerFake;

class ScanCommandsTest : public AdminTest {
protected:
    void SetUp() override {
        AdminTest::SetUp();
        std::string error;
        for (auto& data : _data) {
            data = ClusterServerFake::Start("data", &error);
            ASSERT_TRUE(data != nullptr) << error;
        }
        Flag("tovrafs_client_data_total_timeout_ms", "3000");
    }

    // A pool of bg_num block groups, odd ones on the first data server, even ones on the second.
    void SetPool(int bg_num) {
        ASSERT_TRUE(_master->Ok(R"({"cmd": "set_pool", "name": "default", "status": 3, )"
                                R"("bg_num": )" + std::to_string(bg_num) + "}"));
        for (int id = 1; id <= bg_num; ++id) {
            ASSERT_TRUE(_master->Ok(R"({"cmd": "set_bg", "id": )" + std::to_string(id) +
                                    R"(, "node": ")" + _data[(id + 1) % 2]->address() + "\"}"));
        }
    }

    static std::string NodeJson(const ClusterServerFake& data) {
        return R"({"ip": 16777343, "port": )" + std::to_string(data.port()) + "}";  // 127.0.0.1
    }

    std::unique_ptr<ClusterServerFake> _data[2];
};

TEST_F(ScanCommandsTest, ProgressLinesFollowThePoolSize) {
    Flag("namespace", "ns1");
    Flag("directory", "/a//b");
    ASSERT_TRUE(_master->Ok(R"({"cmd": "set_namespace", "name": "ns1", "nsid": 7})"));
    struct Case {
        int bg_num;
        std::vector<int> lines;
    };
    const Case cases[] = {
        {25, {10, 20, 25}},
        {105, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 105}},
        {250, {25, 50, 75, 100, 125, 150, 175, 200, 225, 250}},
    };
    for (const Case& c : cases) {
        SetPool(c.bg_num);
        const CommandOutcome outcome = Run(&MasterClient::stat_dataset);
        EXPECT_EQ(0, outcome.rc) << c.bg_num;
        std::string expected;
        for (int line : c.lines) {
            expected += "stating data in " + std::to_string(line) + "/" +
                        std::to_string(c.bg_num) + " bgs (0 bgs failed) ...\n";
        }
        EXPECT_THAT(outcome.out, HasSubstr("bg_num:" + std::to_string(c.bg_num) + "\n" +
                                           expected + "namespace: ns1\n"))
            << c.bg_num;
    }
}

TEST_F(ScanCommandsTest, StatDatasetAddsUpTheBlockGroups) {
    Flag("namespace", "ns1");
    Flag("path", "/a//b");
    ASSERT_TRUE(_master->Ok(R"({"cmd": "set_namespace", "name": "ns1", "nsid": 7})"));
    SetPool(4);
    ASSERT_TRUE(_data[0]->Ok(R"({"cmd": "set_reply", "method": "stat", "fields": )"
                             R"({"data_size": 10, "latest_access_time": 50, )"
                             R"("eldest_create_time": 20}})"));
    ASSERT_TRUE(_data[1]->Ok(R"({"cmd": "set_reply", "method": "stat", "fields": )"
                             R"({"data_size": 5, "eldest_create_time": 30}})"));
    // Block group 2 (second server, first call) fails.
    ASSERT_TRUE(_data[1]->Ok(R"({"cmd": "script", "method": "stat", "errcode": 200001, )"
                             R"("errmsg": "no bg", "times": 1})"));
    const CommandOutcome outcome = Run(&MasterClient::stat_dataset);
    EXPECT_EQ(EIO, outcome.rc);
    EXPECT_EQ(
        "succeed to query namespace\nns1:7\nsucceed to stat_cluster\nbg_num:4\n"
        "fail to stat data in bg 2, error_code: 0, response_code: 200001\n"
        "stating data in 4/4 bgs (1 bgs failed) ...\n"
        "namespace: ns1\ndirectory: /a//b/\ndata_size: 25\nlatest_access_time: 50\n"
        "eldest_create_time: 20\n",
        outcome.out);
    EXPECT_EQ("/a//b/", gflags::GetCommandLineFlagInfoOrDie("directory").current_value);

    SetPool(0);
    const CommandOutcome empty = Run(&MasterClient::stat_dataset);
    EXPECT_EQ(0, empty.rc);
    EXPECT_THAT(empty.out, HasSubstr("bg_num:0\nnamespace: ns1\ndirectory: /a//b/\n"
                                     "data_size: 0\nlatest_access_time: 0\n"
                                     "eldest_create_time: 18446744073709551615\n"));
}

TEST_F(ScanCommandsTest, ListDataNodeShowsMigrationProgress) {
    SetPool(25);
    Reply("list_node", "{\"node_details\": [{\"id\": " + NodeJson(*_data[0]) +
                           R"(, "status": 2, "pool": "default", "version": {"major": 1, )"
                           R"("minor": 2, "build": 3, "revision": 4}, "disks": [)"
                           R"({"id": 1, "type": 0, "metric": {"quota_mb": 100, "used_mb": 40}},)"
                           R"({"id": 2, "type": 0, "metric": {"quota_mb": 200, "used_mb": 60}}]},)"
                           "{\"id\": " + NodeJson(*_data[1]) + R"(, "status": 9}]})");
    // Every block group of the first server moves 1 GiB, a quarter done, to the second.
    ASSERT_TRUE(_data[0]->Ok(R"({"cmd": "set_reply", "method": "query_migrate_state", )"
                             R"("fields": {"status": {"errcode": 115}, "forward": )" +
                             NodeJson(*_data[0]) + ", \"server\": " + NodeJson(*_data[1]) +
                             R"(, "total_data_size": 1073741824, "data_size": 268435456}})"));
    ASSERT_TRUE(_data[1]->Ok(R"({"cmd": "script", "method": "query_migrate_state", )"
                             R"("errcode": 200001, "times": 1})"));
    const CommandOutcome outcome = Run(&MasterClient::list_data_node);
    EXPECT_EQ(EIO, outcome.rc);
    EXPECT_THAT(outcome.out,
                HasSubstr("succeed to list data node\nsucceed to stat_cluster\nbg_num:25\n"
                          "ignore to check migrate in bg 2, error_code: 0, response_code: 200001\n"
                          "stating query migrates in 10/25 bgs (1 bgs failed) ...\n"));
    EXPECT_THAT(outcome.out, HasSubstr("stating query migrates in 25/25 bgs (1 bgs failed) ...\n"));
    // 13 block groups of 1 GiB leave the first server; all of them arrive at the second.
    EXPECT_THAT(outcome.out,
                HasSubstr("| " + _data[0]->address() + " | normal | default | 1.2.3.4 | "
                          "0000-00-00 00:00:00 | 0000-00-00 00:00:00   | 13 "));
    EXPECT_THAT(outcome.out, HasSubstr("| 13     | 300      | 100      | 13312          |"));
    EXPECT_THAT(outcome.out, HasSubstr("| 12     | 0        | 0        |                | "
                                       "13312(25%)              |\n"));
    EXPECT_THAT(outcome.out, HasSubstr("|        |         | 0.0.0.0 |"));

    _client.set_print_protobuf(true);
    ASSERT_TRUE(_data[1]->Ok(R"({"cmd": "unscript"})"));
    const CommandOutcome json = Run(&MasterClient::list_data_node);
    EXPECT_EQ(0, json.rc);
    EXPECT_THAT(json.out, HasSubstr("{\"datanodes\":[{\"node\":\"" + _data[0]->address() +
                                    "\",\"status\":\"normal\""));
}

}  // namespace
}  // namespace tovrafs
