// The partition channel over loopback echo servers listed with "shard:i,shard_count:n" tags: every
// partition is called and merged, servers of another scheme or with bad tags stay out, and the
// weights follow the partitions' server counts.

#include <errno.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/partition_channel.h"
#include "zelno-rpc/test/echo_server_fixture.h"
#include "zelno-rpc/test/server_test_support.h"

DECLARE_string(list_naming_splitter);

namespace zelno {
namespace rpc {
namespace {

using echotest::EchoResponse;
using echotest::EchoServer;

// "shard:<i>,shard_count:<n>" in any order, other keys ignored.
class ShardTagParser : public PartitionParser {
public:
    bool ParseFromTag(const std::string& tag, Partition* partition) override {
        bool has_index = false;
        bool has_count = false;
        size_t start = 0;
        while (start <= tag.size()) {
            size_t end = tag.find(',', start);
            if (end == std::string::npos) {
                end = tag.size();
            }
            const std::string pair = tag.substr(start, end - start);
            const size_t colon = pair.find(':');
            if (colon != std::string::npos) {
                const std::string key = pair.substr(0, colon);
                const int value = atoi(pair.c_str() + colon + 1);
                if (key == "shard") {
                    partition->index = value;
                    has_index = true;
                } else if (key == "shard_count") {
                    partition->num_partition_kinds = value;
                    has_count = true;
                }
            }
            start = end + 1;
        }
        return has_index && has_count;
    }
};

class NameMerger : public ResponseMerger {
public:
    Result Merge(google::protobuf::Message* response,
                 const google::protobuf::Message* sub_response) override {
        EchoResponse* merged = static_cast<EchoResponse*>(response);
        merged->mutable_served_by()->append(
            static_cast<const EchoResponse*>(sub_response)->served_by());
        return MERGED;
    }
};

class PartitionChannelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GlobalInitializeOrDie(); }
    // Tags hold commas, so the list separates its entries with ';'.
    void SetUp() override { FLAGS_list_naming_splitter = ";"; }
    void TearDown() override { FLAGS_list_naming_splitter = ""; }

    // A server named `name` listed with `tag`.
    void AddServer(const std::string& name, const std::string& tag) {
        servers.emplace_back(new EchoServer(name));
        ASSERT_TRUE(servers.back()->Start());
        url += (url.empty() ? "list://" : ";") + servers.back()->address() + " " + tag;
    }
    std::string Call(PartitionChannel* channel, Controller* cntl) {
        return echotest::CallEcho(channel, cntl);
    }

    std::vector<std::unique_ptr<EchoServer>> servers;
    std::string url;
};

TEST_F(PartitionChannelTest, EveryPartitionIsCalledAndOtherSchemesStayOut) {
    AddServer("A", "shard:0,shard_count:2");
    AddServer("B", "shard:0,shard_count:2");
    AddServer("C", "shard:1,shard_count:2");
    AddServer("D", "shard:0,shard_count:3");
    r4test::LogCapture log;
    PartitionChannel channel;
    PartitionChannelOptions options;
    options.timeout_ms = 2000;
    options.response_merger = new NameMerger;
    ASSERT_EQ(0, channel.Init(2, new ShardTagParser, url.c_str(), "rr", &options));
    EXPECT_EQ(2, channel.partition_count());
    EXPECT_EQ(1, channel.Weight());
    EXPECT_EQ(3, channel.SumWeight());
    EXPECT_FALSE(channel.Empty());
    EXPECT_EQ(0, channel.CheckHealth());
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        Controller cntl;
        const std::string answer = Call(&channel, &cntl);
        ASSERT_EQ(2u, answer.size()) << answer << " " << cntl.ErrorText();
        EXPECT_EQ('C', answer[1]);
        seen.insert(answer);
    }
    EXPECT_EQ((std::set<std::string>{"AC", "BC"}), seen);
    EXPECT_FALSE(log.Contains("Fail to parse"));
    EXPECT_FALSE(log.Contains("Invalid index"));
}

TEST_F(PartitionChannelTest, BadTagsAreLoggedAndLeftOut) {
    AddServer("A", "shard:0,shard_count:2");
    AddServer("B", "no-shard-here");
    AddServer("C", "shard:2,shard_count:2");
    r4test::LogCapture log;
    PartitionChannel channel;
    PartitionChannelOptions options;
    options.timeout_ms = 2000;
    ASSERT_EQ(0, channel.Init(2, new ShardTagParser, url.c_str(), "rr", &options));
    EXPECT_TRUE(log.Contains("Fail to parse no-shard-here"));
    EXPECT_TRUE(log.Contains("Invalid index=2 in tag=`shard:2,shard_count:2'"));
    EXPECT_EQ(0, channel.Weight());
    EXPECT_EQ(1, channel.SumWeight());
    // The empty partition fails its sub-call, which reaches the (default: all) fail limit only
    // with the other one; here one of two failing leaves the call successful.
    Controller cntl;
    EXPECT_EQ("A", Call(&channel, &cntl)) << cntl.ErrorText();
}

TEST_F(PartitionChannelTest, OneFailingPartitionFailsTheCallUnderFailLimitOne) {
    AddServer("A", "shard:0,shard_count:2");
    AddServer("B", "shard:1,shard_count:2");
    servers[1]->service.fail_code = 5001;
    PartitionChannel channel;
    PartitionChannelOptions options;
    options.timeout_ms = 2000;
    options.max_retry = 0;
    options.fail_limit = 1;
    ASSERT_EQ(0, channel.Init(2, new ShardTagParser, url.c_str(), "rr", &options));
    Controller cntl;
    EXPECT_EQ("E5001", Call(&channel, &cntl));
    // The other partition is cancelled; whether it answered first decides 1/2 or 2/2.
    EXPECT_NE(std::string::npos, cntl.ErrorText().find("/2 channels failed, fail_limit=1"))
        << cntl.ErrorText();
}

TEST_F(PartitionChannelTest, BadInitAndUninitialisedCalls) {
    r4test::LogCapture log;
    PartitionChannel channel;
    ShardTagParser parser;
    EXPECT_EQ(-1, channel.Init(0, &parser, nullptr, "rr", nullptr));
    EXPECT_TRUE(log.Contains("Parameter[num_partition_kinds] must be positive"));
    EXPECT_EQ(-1, channel.Init(-1, &parser, nullptr, "rr", nullptr));
    EXPECT_TRUE(log.Contains("Fail to init PartitionChannelBase"));
    EXPECT_EQ(-1, channel.Init(2, nullptr, nullptr, "rr", nullptr));
    EXPECT_TRUE(log.Contains("Parameter[partition_parser] must be non-NULL"));
    EXPECT_EQ(0, channel.partition_count());
    EXPECT_EQ(nullptr, channel.partition(0));
    EXPECT_EQ(-1, channel.CheckHealth());
    EXPECT_TRUE(channel.Empty());
    Controller cntl;
    EXPECT_EQ("E" + std::to_string(EINVAL), Call(&channel, &cntl));
    EXPECT_NE(std::string::npos, cntl.ErrorText().find("is not initialized yet"));

    // Without a naming URL the partitions stay empty until the owner feeds them.
    PartitionChannel fed;
    ASSERT_EQ(0, fed.Init(2, new ShardTagParser, nullptr, "rr", nullptr));
    EXPECT_EQ(0, fed.Weight());
    EXPECT_TRUE(fed.Empty());
    Controller failed;
    EXPECT_EQ('E', Call(&fed, &failed)[0]);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
