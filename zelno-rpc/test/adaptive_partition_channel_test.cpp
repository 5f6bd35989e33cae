// The adaptive partition channel: groups made from server tags and their weights, the fetch modes
// and constraints, pooled handles, the fetch route context, and whole-group and partition calls to
// loopback echo servers listed in a file.

#include "zelno-rpc/adaptive_partition_channel.h"

#include <stdio.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "zelno-rpc/builtin/channels_service.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/adaptive_partition_channel_impl.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/shared_object_cache.h"
#include "zelno-rpc/test/echo_server_fixture.h"

DECLARE_string(zns_local_mock_dir);

namespace zelno {
namespace rpc {
namespace {

using echotest::EchoResponse;
using echotest::EchoServer;

typedef boost::intrusive_ptr<AdaptivePartitionChannelImpl> ImplPtr;

// An implementation on an empty list whose servers the test hands in itself.
class AdaptivePartitionGroupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalInitializeOrDie();
        impl.reset(new AdaptivePartitionChannelImpl);
        AdaptivePartitionChannelOptions options;
        options.succeed_without_server = true;
        ASSERT_EQ(0, impl->Init("list://", "rr", &options));
    }

    // A server with a made-up connection id; the groups only count servers.
    ServerId Server(const std::string& tag) { return ServerId(_next_id++, tag); }
    void Add(const std::vector<ServerId>& servers) { impl->OnUpdatedServers({}, servers); }
    void Remove(const std::vector<ServerId>& servers) { impl->OnUpdatedServers(servers, {}); }
    // `servers_per_partition` servers in each of `count` partitions.
    std::vector<ServerId> Group(int count, int servers_per_partition) {
        std::vector<ServerId> servers;
        for (int i = 0; i < count; ++i) {
            for (int r = 0; r < servers_per_partition; ++r) {
                servers.push_back(Server("shard:" + std::to_string(i) +
                                         ",shard_count:" + std::to_string(count)));
            }
        }
        return servers;
    }

    // "count:revised/original/sum" for each group in table order.
    std::string Weights() {
        AdaptivePartitionChannelImpl::Cluster cluster;
        EXPECT_EQ(0, impl->ReadCluster(&cluster));
        std::string text;
        for (size_t i = 0; i < cluster.groups.size(); ++i) {
            const GroupWeight& w = cluster.group_weight[i];
            text += (text.empty() ? "" : " ") + cluster.groups[i]->tags.at("shard_count") + ":" +
                    std::to_string(w.weight[WeightPolicyRevised]) + "/" +
                    std::to_string(w.weight[WeightPolicyOriginal]) + "/" +
                    std::to_string(w.weight[WeightPolicySum]);
        }
        return text;
    }

    // How often each group (by shard_count) is fetched in `n` tries; "none" counts failures.
    std::map<std::string, int> FetchCounts(const AdaptivePartitionChannelFetchOptions* options,
                                           int n) {
        std::map<std::string, int> counts;
        for (int i = 0; i < n; ++i) {
            DestroyingPtr<AdaptivePartitionHandler> handle = impl->Fetch(options);
            ++counts[handle != nullptr ? handle->tags().at("shard_count") : "none"];
        }
        return counts;
    }

    ImplPtr impl;

private:
    SocketId _next_id = 100000;
};

TEST_F(AdaptivePartitionGroupsTest, GroupsFollowTheServersAndTheirWeights) {
    std::ostringstream empty;
    impl->Describe(empty, DescribeOptions());
    EXPECT_NE(std::string::npos, empty.str().find(" groups=[]")) << empty.str();

    std::vector<ServerId> two = Group(2, 1);
    Add(two);
    EXPECT_EQ("2:1/1/2", Weights());
    // Partitions 1 to 3 of the new group are empty.
    std::vector<ServerId> four = {Server("shard:0,shard_count:4")};
    Add(four);
    EXPECT_EQ("2:1/1/2 4:0/0/1", Weights());
    // Unreadable tags are left out; a count below one makes no group.
    Add({Server("shard:0"), Server("shard:0,shard_count:0"), Server("zone:")});
    EXPECT_EQ("2:1/1/2 4:0/0/1", Weights());

    // Groups of weights 1 and 1 keep their revised weights until a group of weight 2 arrives.
    std::vector<ServerId> three = Group(3, 1);
    Add(three);
    EXPECT_EQ("2:1/1/2 4:0/0/1 3:1/1/3", Weights());
    std::vector<ServerId> five = Group(5, 2);
    Add(five);
    EXPECT_EQ("2:0/1/2 4:0/0/1 3:0/1/3 5:2/2/10", Weights());
    AdaptivePartitionChannelImpl::Cluster cluster;
    ASSERT_EQ(0, impl->ReadCluster(&cluster));
    EXPECT_EQ(2, cluster.total_weight.weight[WeightPolicyRevised]);
    EXPECT_EQ(4, cluster.total_weight.weight[WeightPolicyOriginal]);

    // Two groups leave in one update: every remaining group stays exactly once (the last group
    // moves into each hole, highest hole first).
    std::vector<ServerId> leaving = two;
    leaving.insert(leaving.end(), four.begin(), four.end());
    Remove(leaving);
    EXPECT_EQ("3:0/1/3 5:2/2/10", Weights());

    // One server leaving and one arriving in the same partition changes no weight.
    std::vector<ServerId> swap_in = {Server("shard:0,shard_count:3")};
    impl->OnUpdatedServers({three[0]}, swap_in);
    EXPECT_EQ("3:0/1/3 5:2/2/10", Weights());

    std::ostringstream described;
    impl->Describe(described, DescribeOptions());
    EXPECT_NE(std::string::npos,
              described.str().find("{Group revised_weight=2 sum_weight=10 original_weight=2 "
                                   "tags=shard_count:5 weight=2 channel="))
        << described.str();
}

TEST_F(AdaptivePartitionGroupsTest, FetchModesChooseByWeight) {
    Add(Group(2, 1));  // original weight 1
    Add(Group(3, 2));  // original weight 2
    const int n = 600;
    std::map<std::string, int> strict = FetchCounts(nullptr, n);
    EXPECT_EQ(n, strict["3"]);

    AdaptivePartitionChannelFetchOptions single;
    single.fetch_mode = FetchModeSingleReplication;
    std::map<std::string, int> both = FetchCounts(&single, n);
    EXPECT_NEAR(1.0 / 3, both["2"] / static_cast<double>(n), 0.1);
    EXPECT_EQ(n, both["2"] + both["3"]);

    // Constraints: the revision is computed among the matching groups only.
    StringMap on_two = {{"shard_count", "2"}};
    AdaptivePartitionChannelFetchOptions constrained;
    constrained.constraints = &on_two;
    EXPECT_EQ(n, FetchCounts(&constrained, n)["2"]);
    StringMap other_key = {{"shard", "0"}};
    constrained.constraints = &other_key;
    EXPECT_EQ(10, FetchCounts(&constrained, 10)["none"]);
    StringMap nothing;
    constrained.constraints = &nothing;
    EXPECT_EQ(n, FetchCounts(&constrained, n)["3"]);
}

TEST_F(AdaptivePartitionGroupsTest, IncompleteGroupsNeedTheirMode) {
    Add({Server("shard:0,shard_count:2")});                                  // sum 1
    Add({Server("shard:0,shard_count:3"), Server("shard:1,shard_count:3"),   // sum 3
         Server("shard:1,shard_count:3")});
    EXPECT_EQ("2:0/0/1 3:0/0/3", Weights());
    EXPECT_EQ(5, FetchCounts(nullptr, 5)["none"]);

    AdaptivePartitionChannelFetchOptions incomplete;
    incomplete.fetch_mode = FetchModeIncomplete;
    const int n = 800;
    std::map<std::string, int> counts = FetchCounts(&incomplete, n);
    EXPECT_NEAR(0.25, counts["2"] / static_cast<double>(n), 0.1);
    EXPECT_EQ(0, counts["none"]);

    // A single matching group of weight 0 is returned unless the short path is disabled.
    StringMap on_two = {{"shard_count", "2"}};
    AdaptivePartitionChannelFetchOptions constrained;
    constrained.constraints = &on_two;
    EXPECT_EQ(3, FetchCounts(&constrained, 3)["2"]);
    constrained.fetch_mode = FetchModeDisableSingleGroupShortPath;
    EXPECT_EQ(3, FetchCounts(&constrained, 3)["none"]);
    constrained.fetch_mode = FetchModeDisableSingleGroupShortPath | FetchModeIncomplete;
    EXPECT_EQ(3, FetchCounts(&constrained, 3)["2"]);
}

TEST_F(AdaptivePartitionGroupsTest, HandlesKeepTheirGroupAndCheckTheIndex) {
    std::vector<ServerId> one = Group(1, 1);
    Add(one);
    DestroyingPtr<AdaptivePartitionHandler> handle = impl->Fetch(nullptr);
    ASSERT_TRUE(handle != nullptr);
    EXPECT_EQ(1, handle->PartitionCount());
    Remove(one);
    EXPECT_EQ("", Weights());
    // The removed group lives on in the handle.
    EXPECT_EQ("1", handle->tags().at("shard_count"));
    EXPECT_EQ("", handle->xds_version());

    Controller cntl;
    echotest::EchoRequest request;
    EchoResponse response;
    const google::protobuf::MethodDescriptor* echo =
        testing::EchoService::descriptor()->FindMethodByName("Echo");
    handle->CallMethod(1, echo, &cntl, &request, &response, nullptr);
    EXPECT_EQ(EREQUEST, cntl.ErrorCode());
    EXPECT_NE(std::string::npos, cntl.ErrorText().find("PartIndex is invalid"));
    handle.reset();

    // A pooled handle is handed out again, reset.
    Add(Group(2, 1));
    DestroyingPtr<AdaptivePartitionHandler> again = impl->Fetch(nullptr);
    ASSERT_TRUE(again != nullptr);
    EXPECT_EQ(2, again->PartitionCount());
    EXPECT_EQ(nullptr, again->channel_options());
}

TEST(AdaptivePartitionFetchContextTest, HeadersThenConstraints) {
    AdaptivePartitionChannelFetchContext context;
    context.InitFetch(nullptr);
    EXPECT_EQ("", context.DebugInfo());
    EXPECT_EQ(nullptr, context.GetHeader("a"));
    StringMap headers = {{"a", "1"}};
    StringMap constraints = {{"a", "9"}, {"b", "2"}};
    AdaptivePartitionChannelFetchOptions options;
    options.headers = &headers;
    context.InitFetch(&options);
    EXPECT_EQ("header{a:1,}", context.DebugInfo());
    options.constraints = &constraints;
    EXPECT_EQ("header{a:1,}constraints{a:9,b:2,}", context.DebugInfo());
    EXPECT_EQ("1", *context.GetHeader("a"));
    EXPECT_EQ("2", *context.GetHeader("b"));
    EXPECT_EQ(nullptr, context.GetHeader("c"));
}

TEST(AdaptivePartitionChannelTest, OptionsAndUninitialisedChannel) {
    AdaptivePartitionChannelOptions first;
    AdaptivePartitionChannelOptions second;
    EXPECT_EQ(std::set<std::string>{"shard_count"}, first.group_keys);
    EXPECT_EQ("shard", first.partition_key);
    EXPECT_EQ("shard_count", first.partition_count_key);
    EXPECT_EQ(first.tag_splitter.get(), second.tag_splitter.get());
    EXPECT_TRUE(first.tag_splitter != nullptr);

    AdaptivePartitionChannel channel;
    EXPECT_EQ(-1, channel.CheckHealth());
    EXPECT_TRUE(channel.Fetch(nullptr) == nullptr);
    EXPECT_EQ(MESH_STATE_OFF, channel.MeshState());
    std::ostringstream os;
    DescribeOptions quiet;
    quiet.verbose = false;
    channel.Describe(os, quiet);
    EXPECT_EQ("{AdaptivePartitionChannelNot_initialized}", os.str());

    Controller cntl;
    echotest::EchoRequest request;
    EchoResponse response;
    bool ran = false;
    google::protobuf::Closure* done =
        google::protobuf::NewCallback(+[](bool* flag) { *flag = true; }, &ran);
    testing::EchoService_Stub(&channel).Echo(&cntl, &request, &response, done);
    EXPECT_TRUE(ran);
    EXPECT_EQ(-1, cntl.ErrorCode());
    EXPECT_NE(std::string::npos, cntl.ErrorText().find("has not been initialized"));
}

// Loopback echo servers in a list file: whole-group calls merge every partition's answer.
class NameMerger : public ResponseMerger {
public:
    Result Merge(google::protobuf::Message* response,
                 const google::protobuf::Message* sub_response) override {
        static_cast<EchoResponse*>(response)->mutable_served_by()->append(
            static_cast<const EchoResponse*>(sub_response)->served_by());
        return MERGED;
    }
};

class AdaptivePartitionServersTest : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalInitializeOrDie();
        char dir[] = "/tmp/apc_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        _dir = dir;
        path = _dir + "/servers";
    }
    void TearDown() override {
        unlink(path.c_str());
        rmdir(_dir.c_str());
    }
    std::string Serve(const std::string& name, const std::string& tag) {
        servers.emplace_back(new EchoServer(name));
        EXPECT_TRUE(servers.back()->Start());
        return servers.back()->address() + " " + tag;
    }
    void WriteList(const std::vector<std::string>& lines) {
        FILE* file = fopen(path.c_str(), "w");
        ASSERT_NE(nullptr, file);
        for (const std::string& line : lines) {
            fprintf(file, "%s\n", line.c_str());
        }
        ASSERT_EQ(0, fclose(file));
    }

    std::string path;
    std::vector<std::unique_ptr<EchoServer>> servers;

private:
    std::string _dir;
};

TEST_F(AdaptivePartitionServersTest, CallsReachTheWholeGroupOrOnePartition) {
    WriteList({Serve("A", "shard:0,shard_count:2,idc:x"), Serve("B", "shard:1,shard_count:2,idc:x"),
               Serve("C", "shard:0,shard_count:2,idc:y")});
    AdaptivePartitionChannelOptions options;
    options.timeout_ms = 2000;
    options.response_merger = new NameMerger;
    options.group_keys = {"shard_count", "idc"};
    SharedObjectCache cache;
    options.shared_object_cache = &cache;
    AdaptivePartitionChannel channel;
    const std::string url = "file://" + path;
    ASSERT_EQ(0, channel.Init(url.c_str(), "rr", &options));
    EXPECT_EQ(-1, channel.Init(url.c_str(), "rr", &options));
    EXPECT_EQ(0, channel.CheckHealth());

    // Only group idc:x is complete.
    for (int i = 0; i < 5; ++i) {
        Controller cntl;
        EXPECT_EQ("AB", echotest::CallEcho(&channel, &cntl)) << cntl.ErrorText();
    }
    StringMap on_x = {{"idc", "x"}};
    AdaptivePartitionChannelFetchOptions fetch;
    fetch.constraints = &on_x;
    DestroyingPtr<AdaptivePartitionHandler> handle = channel.Fetch(&fetch);
    ASSERT_TRUE(handle != nullptr);
    EXPECT_EQ(&channel.Options(), handle->channel_options());
    Controller cntl;
    echotest::EchoRequest request;
    request.set_message("hi");
    EchoResponse response;
    const google::protobuf::MethodDescriptor* echo =
        testing::EchoService::descriptor()->FindMethodByName("Echo");
    handle->CallMethod(1, echo, &cntl, &request, &response, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ("B", response.served_by());

    // A second channel with the same URL and options shares the implementation.
    AdaptivePartitionChannel twin;
    ASSERT_EQ(0, twin.Init(url.c_str(), "rr", &options));
    DescribeOptions quiet;
    quiet.verbose = false;
    std::ostringstream first_text;
    std::ostringstream twin_text;
    channel.Describe(first_text, quiet);
    twin.Describe(twin_text, quiet);
    EXPECT_EQ(first_text.str(), twin_text.str());
    EXPECT_NE(std::string::npos, first_text.str().find(" apc_impl_ptr=")) << first_text.str();
    EXPECT_EQ(1, cache.CountValid());
    std::ostringstream cache_text;
    cache.Describe(cache_text, quiet);
    EXPECT_NE(std::string::npos, cache_text.str().find(" apc_chan_impl={AdaptivePartitionChannelImpl"))
        << cache_text.str();

    options.mesh_state = MESH_STATE_MESH_LITE;
    options.shared_object_cache = nullptr;
    AdaptivePartitionChannel lite;
    ASSERT_EQ(0, lite.Init(url.c_str(), "rr", &options));
    EXPECT_EQ(MESH_STATE_MESH_LITE, lite.MeshState());
}

// Channels on "zns://" names are listed on the /channels page while they live; others never are.
TEST_F(AdaptivePartitionServersTest, ZnsChannelsAreListedWhileTheyLive) {
    google::FlagSaver saver;
    const std::string mock_dir = path.substr(0, path.rfind('/'));
    FLAGS_zns_local_mock_dir = mock_dir;
    {
        FILE* file = fopen((mock_dir + "/apc.test.svc").c_str(), "w");
        ASSERT_NE(nullptr, file);
        fputs("{\"service_name\": \"apc.test.svc\", \"instance\": []}", file);
        ASSERT_EQ(0, fclose(file));
    }
    auto listed = [](const std::string& id) {
        std::ostringstream os;
        ShowChannelOptions show;
        ChannelMap::Instance()->DescribeJson(os, DescribeOptions(), show);
        return os.str().find("\"" + id + "\"") != std::string::npos;
    };
    AdaptivePartitionChannelOptions options;
    options.succeed_without_server = true;
    options.channel_id = "apc_zns_channel";
    std::string zns_id;
    {
        AdaptivePartitionChannel channel;
        ASSERT_EQ(0, channel.Init("zns://apc.test.svc", "rr", &options));
        zns_id = channel.Options().channel_id;
        EXPECT_TRUE(listed(zns_id));
    }
    EXPECT_FALSE(listed(zns_id));
    unlink((mock_dir + "/apc.test.svc").c_str());

    WriteList({Serve("A", "shard:0,shard_count:1")});
    options.channel_id = "apc_list_channel";
    AdaptivePartitionChannel on_list;
    ASSERT_EQ(0, on_list.Init(("file://" + path).c_str(), "rr", &options));
    EXPECT_FALSE(listed("apc_list_channel"));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
