// The data-server client against a fake master and fake data servers.

#include "common/data_client.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "base/clock.h"
#include "common/master_tracker.h"
#include "proto/error_codes.h"
#include "testing/cpp/cluster_server_fake.h"

namespace tovrafs {
namespace {

using tovra::testing::ClusterServerFake;

std::unique_ptr<ClusterServerFake> Start(const std::string& kind) {
    std::string error;
    std::unique_ptr<ClusterServerFake> fake = ClusterServerFake::Start(kind, &error);
    EXPECT_NE(nullptr, fake) << error;
    return fake;
}

void Read(ReadDataRequest* request, ReadDataResponse* response, uint32_t replica_index,
          uint32_t replica_size, base::IOBuf* data) {
    raft::SynchronizedClosure done;
    read_data(request, response, replica_index, replica_size, data, &done);
    ASSERT_EQ(0, done.timed_wait(base::milliseconds_from_now(60000)));
}

ReadDataRequest MakeRead(const std::string& key, int64_t offset, uint64_t size) {
    ReadDataRequest request;
    request.set_nsid(1);
    request.set_key(key);
    request.set_offset(offset);
    request.set_size(size);
    request.mutable_version();
    return request;
}

TEST(DataClientTest, ChunksMapToBlockGroupsByKeyAndChunkIndex) {
    const int64_t chunk = FLAGS_tovrafs_client_chunk_size;
    for (uint32_t n : {1u, 7u, 64u}) {
        EXPECT_EQ(chunk_bg_id("dir/file", 0, 0, n), chunk_bg_id("dir/file", chunk - 1, 0, n));
        EXPECT_EQ(chunk_bg_id("dir/file", -1, 0, n), chunk_bg_id("dir/file", 0, 0, n));
        for (uint32_t r = 0; r < n; ++r) {
            const uint32_t bg = chunk_bg_id("dir/file", 5 * chunk, r, n);
            EXPECT_GE(bg, 1u);
            EXPECT_LE(bg, n);
        }
    }
    // Replica r is r block groups after replica 0, wrapping from n to 1.
    const uint32_t first = chunk_bg_id("x", 0, 0, 10);
    EXPECT_EQ(first % 10 + 1, chunk_bg_id("x", 0, 1, 10));
    EXPECT_EQ((first + 1) % 10 + 1, chunk_bg_id("x", 0, 2, 10));
}

TEST(DataClientTest, StartReadsWithReplicaRetryAndWarms) {
    gflags::FlagSaver saver;
    FLAGS_tovrafs_client_data_rpc_retry_interval_ms = 50;
    auto master = Start("master");
    auto first = Start("data");
    auto second = Start("data");
    ASSERT_TRUE(master && first && second);
    FLAGS_tovrafs_master = master->address();

    // A pool without block groups: the start fails and undoes itself.
    ASSERT_TRUE(master->Ok(R"({"cmd": "set_pool", "name": "default", "bg_num": 0})"));
    EXPECT_EQ(-1, start_data_client());
    EXPECT_FALSE(MasterTracker::GetInstance()->is_started());

    ASSERT_TRUE(master->Ok(R"({"cmd": "set_pool", "name": "default", "bg_num": 4})"));
    for (int bg = 1; bg <= 4; ++bg) {
        const std::string& server = bg % 2 == 1 ? first->address() : second->address();
        ASSERT_TRUE(master->Ok("{\"cmd\": \"set_bg\", \"id\": " + std::to_string(bg) +
                               ", \"node\": \"" + server + "\", \"node_status\": 2}"));
    }
    ASSERT_EQ(0, start_data_client());
    ASSERT_EQ(0, start_data_client());  // again: no new question to the master
    EXPECT_EQ(2, master->SeenCount("query_pool"));
    EXPECT_EQ(4u, pool_bg_num(false));

    ReadDataRequest request = MakeRead("dir/file", 10, 32);
    ReadDataResponse response;
    base::IOBuf data;
    Read(&request, &response, 0, 2, &data);
    ASSERT_EQ(0, response.status().errcode()) << response.status().errmsg();
    ASSERT_EQ(32u, data.size());
    EXPECT_EQ(static_cast<char>(10), data.to_string()[0]);
    const uint32_t first_bg = chunk_bg_id("dir/file", 10, 0, 4);
    EXPECT_EQ(first_bg, request.bg_id());

    // The first replica's server refuses: the read moves to the next replica's server.
    ClusterServerFake* first_server = first_bg % 2 == 1 ? first.get() : second.get();
    ClusterServerFake* next_server = first_bg % 2 == 1 ? second.get() : first.get();
    ASSERT_TRUE(first_server->Ok(R"({"cmd": "clear_seen"})"));
    ASSERT_TRUE(next_server->Ok(R"({"cmd": "clear_seen"})"));
    ASSERT_TRUE(first_server->Ok(R"({"cmd": "script", "method": "read", "errcode": 22,)"
                                 R"( "errmsg": "refused", "times": 1})"));
    request = MakeRead("dir/file", 10, 32);
    response.Clear();
    data.clear();
    Read(&request, &response, 0, 2, &data);
    ASSERT_EQ(0, response.status().errcode()) << response.status().errmsg();
    EXPECT_EQ(first_bg % 4 + 1, request.bg_id());
    EXPECT_EQ(1, first_server->SeenCount("read"));
    EXPECT_EQ(1, next_server->SeenCount("read"));

    // Replica counts outside 1..N are refused.
    request = MakeRead("dir/file", 10, 32);
    response.Clear();
    Read(&request, &response, 0, 5, &data);
    EXPECT_EQ(EINVAL, response.status().errcode());
    request = MakeRead("dir/file", 10, 32);
    response.Clear();
    Read(&request, &response, 0, 0, &data);
    EXPECT_EQ(EINVAL, response.status().errcode());

    // A warm-up goes to the server of the block group it names.
    WarmDataRequest warm;
    warm.set_nsid(1);
    warm.set_uuid("job");
    warm.set_bg_id(2);
    warm.add_keys("dir/file");
    WarmDataResponse warmed;
    raft::SynchronizedClosure done;
    warm_data(&warm, &warmed, &done);
    ASSERT_EQ(0, done.timed_wait(base::milliseconds_from_now(60000)));
    EXPECT_EQ(0, warmed.status().errcode()) << warmed.status().errmsg();
    EXPECT_EQ(1, second->SeenCount("warm"));

    stop_data_client();
    EXPECT_FALSE(MasterTracker::GetInstance()->is_started());
}

// A started data client over a fake master and two fake data servers: odd block groups on the
// first, even ones on the second, of four.
class DataClientOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        FLAGS_tovrafs_client_data_rpc_retry_interval_ms = 50;
        master = Start("master");
        odd = Start("data");
        even = Start("data");
        ASSERT_TRUE(master && odd && even);
        FLAGS_tovrafs_master = master->address();
        ASSERT_TRUE(master->Ok(R"({"cmd": "set_pool", "name": "default", "bg_num": 4})"));
        for (int bg = 1; bg <= 4; ++bg) {
            SetBg(bg, ServerOf(bg));
        }
        ASSERT_EQ(0, start_data_client());
    }
    void TearDown() override { stop_data_client(); }

    ClusterServerFake* ServerOf(uint32_t bg) { return bg % 2 == 1 ? odd.get() : even.get(); }
    void SetBg(int bg, ClusterServerFake* server) {
        ASSERT_TRUE(master->Ok("{\"cmd\": \"set_bg\", \"id\": " + std::to_string(bg) +
                               ", \"node\": \"" + server->address() + "\", \"node_status\": 2}"));
    }

    gflags::FlagSaver saver;
    std::unique_ptr<ClusterServerFake> master;
    std::unique_ptr<ClusterServerFake> odd;
    std::unique_ptr<ClusterServerFake> even;
};

template <typename Fn>
void RunAndWait(Fn fn) {
    raft::SynchronizedClosure done;
    fn(&done);
    ASSERT_EQ(0, done.timed_wait(base::milliseconds_from_now(60000)));
}

TEST_F(DataClientOpsTest, WriteFetchAndRemoveReachTheChunksBlockGroup) {
    const uint32_t bg = chunk_bg_id("dir/file", 0, 0, 4);
    ClusterServerFake* server = ServerOf(bg);

    WriteDataRequest write;
    write.set_key("dir/file");
    write.set_offset(0);
    write.mutable_version();
    WriteDataResponse written;
    base::IOBuf bytes;
    bytes.append("block bytes");
    RunAndWait([&](google::protobuf::Closure* done) {
        write_data(&write, &written, &bytes, done);
    });
    ASSERT_EQ(0, written.status().errcode()) << written.status().errmsg();
    EXPECT_EQ(bg, write.bg_id());
    EXPECT_NE(std::string::npos,
              server->Command(R"({"cmd": "object", "key": "dir/file"})").find("block bytes"));

    FetchDataRequest fetch;
    fetch.set_key("dir/file");
    fetch.set_offset(6);
    fetch.mutable_version();
    FetchDataResponse fetched;
    base::IOBuf data;
    RunAndWait([&](google::protobuf::Closure* done) {
        fetch_data(&fetch, &fetched, &data, done);
    });
    ASSERT_EQ(0, fetched.status().errcode()) << fetched.status().errmsg();
    EXPECT_EQ("bytes", data.to_string());

    RemoveDataRequest remove;
    remove.set_key("dir/file");
    remove.set_offset(0);
    RemoveDataResponse removed;
    RunAndWait([&](google::protobuf::Closure* done) {
        remove_data(&remove, &removed, done);
    });
    ASSERT_EQ(0, removed.status().errcode()) << removed.status().errmsg();

    // A missing block is an ordinary answer of fetch: one attempt, no other replica to try.
    fetched.Clear();
    data.clear();
    fetch.clear_bg_id();
    RunAndWait([&](google::protobuf::Closure* done) {
        fetch_data(&fetch, &fetched, &data, done);
    });
    EXPECT_EQ(ENOBLK, fetched.status().errcode());
    EXPECT_EQ(2, server->SeenCount("fetch"));
    EXPECT_EQ(0, ServerOf(bg % 4 + 1)->SeenCount("fetch"));
}

TEST_F(DataClientOpsTest, BlockGroupOperationsGoToTheNamedBlockGroupsServer) {
    ASSERT_TRUE(even->Ok(R"({"cmd": "set_reply", "method": "stat", "fields": {"data_size": 10}})"));
    ASSERT_TRUE(even->Ok(R"({"cmd": "set_reply", "method": "list_block",)"
                         R"( "fields": {"is_eof": true, "block_prefix": "p"}})"));
    StatDataRequest stat;
    stat.set_nsid(1);
    stat.set_uuid("job");
    stat.set_bg_id(2);
    stat.set_base_path("");
    StatDataResponse stated;
    RunAndWait([&](google::protobuf::Closure* done) { stat_data(&stat, &stated, done); });
    EXPECT_EQ(0, stated.status().errcode()) << stated.status().errmsg();
    EXPECT_EQ(10u, stated.data_size());

    ListBlockRequest list;
    list.set_bg_id(2);
    list.set_version(1);
    ListBlockResponse listed;
    RunAndWait([&](google::protobuf::Closure* done) { list_block(&list, &listed, done); });
    EXPECT_EQ(0, listed.status().errcode()) << listed.status().errmsg();
    EXPECT_TRUE(listed.is_eof());
    EXPECT_EQ("p", listed.block_prefix());

    // The remaining operations, each to block group 2: one request each at its server.
    EvictDataRequest evict;
    evict.set_nsid(1);
    evict.set_uuid("job");
    evict.set_bg_id(2);
    evict.set_base_path("");
    EvictDataResponse evicted;
    QueryWarmStateRequest warm_state;
    warm_state.set_uuid("job");
    warm_state.set_bg_id(2);
    QueryWarmStateResponse warm_answer;
    QueryEvictStateRequest evict_state;
    evict_state.set_uuid("job");
    evict_state.set_bg_id(2);
    QueryEvictStateResponse evict_answer;
    QueryMigrateStateRequest migrate;
    migrate.set_bg_id(2);
    QueryMigrateStateResponse migrate_answer;
    const struct {
        const char* method;
        std::function<void(google::protobuf::Closure*)> send;
        const Status* status;
    } operations[] = {
        {"evict", [&](google::protobuf::Closure* d) { evict_data(&evict, &evicted, d); },
         &evicted.status()},
        {"query_warm_state",
         [&](google::protobuf::Closure* d) { query_warm_state(&warm_state, &warm_answer, d); },
         &warm_answer.status()},
        {"query_evict_state",
         [&](google::protobuf::Closure* d) { query_evict_state(&evict_state, &evict_answer, d); },
         &evict_answer.status()},
        {"query_migrate_state",
         [&](google::protobuf::Closure* d) { query_migrate_state(&migrate, &migrate_answer, d); },
         &migrate_answer.status()},
    };
    for (const auto& op : operations) {
        RunAndWait(op.send);
        EXPECT_EQ(0, op.status->errcode()) << op.method << ": " << op.status->errmsg();
        EXPECT_EQ(1, even->SeenCount(op.method)) << op.method;
    }
    EXPECT_EQ(0, odd->SeenCount());

    // An ordinary answer of the operation ends the call at once: no other replica, no retry.
    ASSERT_TRUE(even->Ok(R"({"cmd": "script", "method": "query_migrate_state", "errcode": 2,)"
                         R"( "errmsg": "no migration", "times": 1})"));
    migrate_answer.Clear();
    RunAndWait([&](google::protobuf::Closure* d) {
        query_migrate_state(&migrate, &migrate_answer, d);
    });
    EXPECT_EQ(ENOENT, migrate_answer.status().errcode());
    EXPECT_EQ("no migration", migrate_answer.status().errmsg());
    EXPECT_EQ(2, even->SeenCount("query_migrate_state"));
}

TEST_F(DataClientOpsTest, StaleRouteIsLookedUpAfreshAndTheSameServerEndsTheCall) {
    WarmDataRequest warm;
    warm.set_nsid(1);
    warm.set_uuid("job");
    warm.set_bg_id(2);
    WarmDataResponse warmed;
    RunAndWait([&](google::protobuf::Closure* done) { warm_data(&warm, &warmed, done); });
    ASSERT_EQ(0, warmed.status().errcode()) << warmed.status().errmsg();
    const int lookups = master->SeenCount("query_bg");

    // The block group moved: the cached route answers ENOBG, a forced lookup finds the new server.
    SetBg(2, odd.get());
    ASSERT_TRUE(even->Ok(R"({"cmd": "script", "method": "warm", "errcode": 200001,)"
                         R"( "errmsg": "bg moved", "times": 1})"));
    warmed.Clear();
    RunAndWait([&](google::protobuf::Closure* done) { warm_data(&warm, &warmed, done); });
    EXPECT_EQ(0, warmed.status().errcode()) << warmed.status().errmsg();
    EXPECT_EQ(lookups + 1, master->SeenCount("query_bg"));
    EXPECT_EQ(1, odd->SeenCount("warm"));

    // The master names the same server again: the call ends with that server's answer.
    ASSERT_TRUE(odd->Ok(R"({"cmd": "script", "method": "warm", "errcode": 200001,)"
                        R"( "errmsg": "bg gone", "times": 1})"));
    warmed.Clear();
    RunAndWait([&](google::protobuf::Closure* done) { warm_data(&warm, &warmed, done); });
    EXPECT_EQ(ENOBG, warmed.status().errcode());
    EXPECT_EQ("bg gone", warmed.status().errmsg());
    EXPECT_EQ(lookups + 2, master->SeenCount("query_bg"));
    EXPECT_EQ(2, odd->SeenCount("warm"));
}

TEST_F(DataClientOpsTest, EveryReplicaAttemptOfOneReadSharesItsLogId) {
    ReadDataRequest request = MakeRead("dir/file", 10, 8);
    const uint32_t first_bg = chunk_bg_id("dir/file", 10, 0, 4);
    ASSERT_TRUE(ServerOf(first_bg)->Ok(R"({"cmd": "script", "method": "read", "errcode": 5,)"
                                       R"( "errmsg": "disk error", "times": 1})"));
    ReadDataResponse response;
    base::IOBuf data;
    Read(&request, &response, 0, 2, &data);
    ASSERT_EQ(0, response.status().errcode()) << response.status().errmsg();
    const std::string log_id = "\"log_id\": \"" + std::to_string(request.req_id().log_id()) + "\"";
    EXPECT_NE(std::string::npos,
              ServerOf(first_bg)->Command(R"({"cmd": "seen", "method": "read"})").find(log_id));
    EXPECT_NE(std::string::npos, ServerOf(first_bg % 4 + 1)
                                     ->Command(R"({"cmd": "seen", "method": "read"})")
                                     .find(log_id));
}

}  // namespace
}  // namespace tovrafs
