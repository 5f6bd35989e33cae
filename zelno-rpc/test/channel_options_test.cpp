// Channel options: their defaults as described, and the ids channels get.

#include "zelno-rpc/channel_options.h"

#include <sstream>

#include <gtest/gtest.h>

namespace zelno {
namespace rpc {
namespace {

std::string Describe(const ChannelOptions& options) {
    std::ostringstream os;
    options.Describe(os, DescribeOptions());
    return os.str();
}

TEST(ChannelOptionsTest, DefaultsAsDescribed) {
    EXPECT_EQ(
        "{ChannelOptions connect_timeout_ms=200 timeout_ms=500 backup_request_ms=-1 max_retry=3"
        " protocol=1 connection_type=0 succeed_without_server=1 log_succeed_without_server=1"
        " enable_ssl=0 auth=nullptr retry_policy=nullptr ns_filter=nullptr use_rdma=0"
        " channel_id= use_rero=0 ns_plugin=nullptr enable_probe=0 mesh_state=0"
        " overwrite_controller_timeout=0 lb_config=nullptr timeout_policy_config=nullptr"
        " shared_object_cache=nullptr flow_drop_ratio=0 user_specified_channel_id=0 lb_name="
        " disable_default_circuit_breaker=0 healthy_check_config=nullptr stats_prefix="
        " stats_tags=}",
        Describe(ChannelOptions()));
}

TEST(ChannelOptionsTest, DescriptionShowsTagsSortedAndRatioAsANumber) {
    ChannelOptions options;
    options.stats_tags = {"z", "a"};
    options.flow_drop_ratio = 0.25;
    options.connection_type = CONNECTION_TYPE_POOLED;
    const std::string text = Describe(options);
    EXPECT_NE(std::string::npos, text.find(" stats_tags=a,z}"));
    EXPECT_NE(std::string::npos, text.find(" flow_drop_ratio=0.25 "));
    EXPECT_NE(std::string::npos, text.find(" connection_type=2 "));
}

TEST(ChannelOptionsTest, ChannelIdsComeFromOneCounter) {
    struct Case {
        const char* ns_url;
        const char* prefix;  // null: a bare number
    } cases[] = {
        {nullptr, nullptr},
        {"http://a.b.c", nullptr},
        {"zns://a.b.c", "a.b.c_"},
        {"zns://svc;tag", "svc_"},
        {"zns://x@svc:8080", "svc_"},
        {"zns://ns%svc:1;t", "svc_"},
        {"zns://", "_"},
    };
    for (const Case& c : cases) {
        ChannelOptions options;
        const int32_t expected_number = g_channel_id.load();
        options.ProcessChannelId(c.ns_url);
        EXPECT_EQ(std::string(c.prefix != nullptr ? c.prefix : "") +
                      std::to_string(expected_number),
                  options.channel_id)
            << (c.ns_url != nullptr ? c.ns_url : "null");
        EXPECT_FALSE(options.user_specified_channel_id);
    }
}

TEST(ChannelOptionsTest, GivenChannelIdIsKept) {
    ChannelOptions options;
    options.channel_id = "mine";
    const int32_t before = g_channel_id.load();
    options.ProcessChannelId("zns://svc");
    EXPECT_EQ("mine", options.channel_id);
    EXPECT_TRUE(options.user_specified_channel_id);
    EXPECT_EQ(before, g_channel_id.load());
}

TEST(ChannelOptionsTest, WrappedCounterGivesNegativeIds) {
    const int32_t saved = g_channel_id.exchange(2147483647);
    ChannelOptions last;
    last.ProcessChannelId(nullptr);
    ChannelOptions wrapped;
    wrapped.ProcessChannelId(nullptr);
    g_channel_id.store(saved);
    EXPECT_EQ("2147483647", last.channel_id);
    EXPECT_EQ("-2147483648", wrapped.channel_id);
}

TEST(ChannelOptionsTest, CopiesShareTheSharedParts) {
    ChannelOptions options;
    options.mesh_lifecycle_options = std::make_shared<MeshLifecycleOptions>();
    options.stats_tags = {"a"};
    ChannelOptions copy = options;
    EXPECT_EQ(options.mesh_lifecycle_options.get(), copy.mesh_lifecycle_options.get());
    EXPECT_EQ(options.stats_tags, copy.stats_tags);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
