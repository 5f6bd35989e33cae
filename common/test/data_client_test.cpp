// The data-server client against a fake master and fake data servers.

#include "common/data_client.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tovrafs
