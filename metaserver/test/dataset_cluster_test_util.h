// A data pool for the dataset-job tests: a fake master whose pool has bg_num block groups, served
// in turn by fake data servers, and the data-server client started against it.

#pragma once

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/data_client.h"
#include "common/master_tracker.h"
#include "testing/cpp/cluster_server_fake.h"

namespace tovrafs {

class DataPoolFixture : public ::testing::Test {
protected:
    // Starts a master and `servers` data servers for a pool of bg_num groups (group g on
    // data[(g - 1) % servers]) and the data client against them.
    void StartPool(uint32_t bg_num, size_t servers) {
        FLAGS_tovrafs_client_data_rpc_retry_interval_ms = 20;
        std::string error;
        master = tovra::testing::ClusterServerFake::Start("master", &error);
        ASSERT_NE(nullptr, master) << error;
        std::string nodes;
        for (size_t i = 0; i < servers; ++i) {
            data.push_back(tovra::testing::ClusterServerFake::Start("data", &error));
            ASSERT_NE(nullptr, data.back()) << error;
            nodes += (i == 0 ? "\"" : ", \"") + data.back()->address() + "\"";
        }
        FLAGS_tovrafs_master = master->address();
        ASSERT_TRUE(master->Ok("{\"cmd\": \"set_bgs\", \"bg_num\": " + std::to_string(bg_num) +
                               ", \"nodes\": [" + nodes + "]}"));
        ASSERT_EQ(0, start_data_client());
        started = true;
        // The count is cached for the process: learn this pool's.
        ASSERT_EQ(bg_num, pool_bg_num(true));
    }
    void TearDown() override {
        if (started) {
            stop_data_client();
        }
    }
    tovra::testing::ClusterServerFake* ServerOf(uint32_t bgid) {
        return data[(bgid - 1) % data.size()].get();
    }
    // Sends a command to every data server.
    void AllData(const std::string& command) {
        for (auto& server : data) {
            ASSERT_TRUE(server->Ok(command)) << command;
        }
    }

    gflags::FlagSaver saver;
    std::unique_ptr<tovra::testing::ClusterServerFake> master;
    std::vector<std::unique_ptr<tovra::testing::ClusterServerFake>> data;
    bool started = false;
};

}  // namespace tovrafs

#include <json/json.h>

namespace tovrafs {

// The "seen" or "jobs" list of a fake's JSON reply; null on a reply that does not parse.
inline Json::Value FakeList(tovra::testing::ClusterServerFake* fake, const std::string& command,
                            const std::string& field) {
    const std::string reply = fake->Command(command);
    Json::Value root;
    std::string errors;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(reply.data(), reply.data() + reply.size(), &root, &errors)) {
        ADD_FAILURE() << "unreadable reply " << reply << ": " << errors;
        return Json::Value();
    }
    return root[field];
}

// The requests of method the fake has seen, in order, each {"method", "request", "time"}.
inline Json::Value Seen(tovra::testing::ClusterServerFake* fake, const std::string& method) {
    return FakeList(fake, "{\"cmd\": \"seen\", \"method\": \"" + method + "\"}", "seen");
}

// The fake's warm-up or eviction jobs (kind "warm" or "evict"), in the order first seen.
inline Json::Value Jobs(tovra::testing::ClusterServerFake* fake, const std::string& kind) {
    return FakeList(fake, "{\"cmd\": \"jobs\", \"method\": \"" + kind + "\"}", "jobs");
}

}  // namespace tovrafs
