// The partition channel over loopback echo servers listed with "shard:i,shard_count:n" tags: every
// partition is called and merged, servers of another scheme or with bad tags stay out, and the
// weights follow the partitions' server counts. The dynamic partition channel serves several
// schemes at once and divides the calls by their weights while a service migrates.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/clock.h"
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

// Calls of a traffic-split measurement: enough for a 0.1 tolerance by default, more under
// TOVRA_STRESS=1.
int SplitCalls() {
    const char* stress = getenv("TOVRA_STRESS");
    return stress != nullptr && std::string(stress) == "1" ? 3000 : 300;
}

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

// ------------------------------------------------------------------ DynamicPartitionChannel

class DynamicPartitionChannelTest : public PartitionChannelTest {
protected:
    void SetUp() override {
        PartitionChannelTest::SetUp();
        char dir[] = "/tmp/dynpart_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        _dir = dir;
        path = _dir + "/servers";
    }
    void TearDown() override {
        unlink(path.c_str());
        unlink((path + ".new").c_str());
        rmdir(_dir.c_str());
        PartitionChannelTest::TearDown();
    }

    // Starts a server named `name`; its line of the list file.
    std::string Serve(const std::string& name, const std::string& tag) {
        servers.emplace_back(new EchoServer(name));
        EXPECT_TRUE(servers.back()->Start());
        return servers.back()->address() + " " + tag;
    }
    // Replaces the list file in one step, so the naming thread never reads half of it.
    void WriteList(const std::vector<std::string>& lines) {
        const std::string next = path + ".new";
        FILE* file = fopen(next.c_str(), "w");
        ASSERT_NE(nullptr, file);
        for (const std::string& line : lines) {
            fprintf(file, "%s\n", line.c_str());
        }
        ASSERT_EQ(0, fclose(file));
        ASSERT_EQ(0, rename(next.c_str(), path.c_str()));
    }
    // The number of partitions that answered one call: the scheme that served it; 0 on failure.
    static size_t Partitions(DynamicPartitionChannel* channel) {
        Controller cntl;
        const std::string answer = echotest::CallEcho(channel, &cntl);
        EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
        return cntl.Failed() ? 0 : answer.size();
    }
    // Calls until `consecutive` calls in a row were served by the scheme of `partitions`, for at
    // most `timeout_ms`.
    static bool WaitForScheme(DynamicPartitionChannel* channel, size_t partitions,
                              int consecutive, int timeout_ms) {
        const int64_t deadline_ms = base::gettimeofday_ms() + timeout_ms;
        int in_a_row = 0;
        while (in_a_row < consecutive && base::gettimeofday_ms() < deadline_ms) {
            in_a_row = Partitions(channel) == partitions ? in_a_row + 1 : 0;
        }
        return in_a_row >= consecutive;
    }

    std::string path;

private:
    std::string _dir;
};

// A 2-partition scheme of weight 2 and a 3-partition scheme that fills up to weight 1 while the
// first is live: calls divide 2:1, go wholly to the new scheme once the old one's servers leave,
// and the old scheme comes back with its servers.
TEST_F(DynamicPartitionChannelTest, SchemesShareCallsByWeightDuringMigration) {
    const std::vector<std::string> two = {
        Serve("A", "shard:0,shard_count:2"), Serve("B", "shard:1,shard_count:2"),
        Serve("C", "shard:0,shard_count:2"), Serve("D", "shard:1,shard_count:2")};
    const std::vector<std::string> three = {Serve("E", "shard:0,shard_count:3"),
                                            Serve("F", "shard:1,shard_count:3"),
                                            Serve("G", "shard:2,shard_count:3")};
    // The third partition of the new scheme is still empty: the scheme weighs 0.
    WriteList({two[0], two[1], two[2], two[3], three[0], three[1]});
    DynamicPartitionChannel channel;
    PartitionChannelOptions options;
    options.timeout_ms = 2000;
    options.response_merger = new NameMerger;
    ASSERT_EQ(0, channel.Init(new ShardTagParser, ("file://" + path).c_str(), "rr", &options));
    EXPECT_EQ(-1, channel.Weight());
    EXPECT_EQ(0, channel.CheckHealth());
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(2u, Partitions(&channel));
    }

    std::vector<std::string> both = two;
    both.insert(both.end(), three.begin(), three.end());
    WriteList(both);
    ASSERT_TRUE(WaitForScheme(&channel, 3, 1, 5000));
    const int calls = SplitCalls();
    int served_by_three = 0;
    for (int i = 0; i < calls; ++i) {
        const size_t partitions = Partitions(&channel);
        ASSERT_TRUE(partitions == 2 || partitions == 3) << partitions;
        served_by_three += partitions == 3;
    }
    EXPECT_NEAR(1.0 / 3, static_cast<double>(served_by_three) / calls, 0.1);

    WriteList(three);
    EXPECT_TRUE(WaitForScheme(&channel, 3, 30, 5000));
    WriteList(both);
    EXPECT_TRUE(WaitForScheme(&channel, 2, 1, 5000));
}

TEST_F(DynamicPartitionChannelTest, BadTagsAndBadInit) {
    AddServer("A", "shard:0,shard_count:1");
    AddServer("B", "shard:0,shard_count:0");
    AddServer("C", "shard:3,shard_count:2");
    AddServer("D", "junk");
    r4test::LogCapture log;
    DynamicPartitionChannel unusable;
    EXPECT_EQ(-1, unusable.Init(nullptr, url.c_str(), "rr", nullptr));
    EXPECT_TRUE(log.Contains("Parameter[partition_parser] must be non-NULL"));
    Controller uninitialised;
    EXPECT_EQ("E" + std::to_string(EINVAL), echotest::CallEcho(&unusable, &uninitialised));

    DynamicPartitionChannel channel;
    PartitionChannelOptions options;
    options.timeout_ms = 2000;
    ASSERT_EQ(0, channel.Init(new ShardTagParser, url.c_str(), "rr", &options));
    EXPECT_TRUE(log.Contains("Invalid num_partition_kinds=0 in tag=`shard:0,shard_count:0'"));
    EXPECT_TRUE(log.Contains("Invalid index=3 in tag=`shard:3,shard_count:2'"));
    EXPECT_TRUE(log.Contains("Fail to parse junk"));
    for (int i = 0; i < 5; ++i) {
        Controller cntl;
        EXPECT_EQ("A", echotest::CallEcho(&channel, &cntl)) << cntl.ErrorText();
    }
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
