#include "common/proto_helpers.h"

#include <gtest/gtest.h>

#include "common/super_namespace_config.h"
#include "common/types.h"
#include "proto/namespace_config.pb.h"

namespace tovrafs {
namespace {

TEST(ProtoHelpersTest, RoundTripThroughIOBufAndArray) {
    const NamespaceConfig config = get_super_namespace_config();
    base::IOBuf buf;
    base::Status st;
    ASSERT_TRUE(serialize_message_to_iobuf(&config, &buf, &st)) << st;
    EXPECT_TRUE(st.ok());
    NamespaceConfig parsed;
    ASSERT_TRUE(parse_message_from_iobuf(&parsed, buf, &st));
    EXPECT_EQ(config.SerializeAsString(), parsed.SerializeAsString());
    const std::string bytes = buf.to_string();
    NamespaceConfig from_array;
    ASSERT_TRUE(parse_message_from_array(&from_array, bytes.data(), bytes.size(), nullptr));
    EXPECT_EQ(config.nsid(), from_array.nsid());
}

TEST(ProtoHelpersTest, FailuresCarryEinvalAndTheTypeName) {
    NamespaceConfig partial;
    partial.set_nsid(7);
    base::IOBuf buf;
    base::Status st;
    EXPECT_FALSE(serialize_message_to_iobuf(&partial, &buf, &st));
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(22, st.error_code());
    EXPECT_EQ(0u, st.error_str().find("Missing required fields in message=tovrafs.NamespaceConfig: "))
        << st.error_str();
    EXPECT_NE(std::string::npos, st.error_str().find("type")) << st.error_str();

    base::IOBuf garbage;
    garbage.append("\xff\xff\xff", 3);
    NamespaceConfig parsed;
    EXPECT_FALSE(parse_message_from_iobuf(&parsed, garbage, &st));
    EXPECT_EQ("Fail to parse message=tovrafs.NamespaceConfig", st.error_str());
    // A message that lacks required fields does not parse either.
    base::Status missing;
    EXPECT_FALSE(parse_message_from_array(&parsed, "\x08\x07", 2, &missing));
    EXPECT_EQ(22, missing.error_code());
    EXPECT_FALSE(parse_message_from_array(&parsed, "\x08\x07", 2, nullptr));
}

TEST(SuperNamespaceConfigTest, BuiltInFields) {
    const NamespaceConfig config = get_super_namespace_config();
    EXPECT_EQ(18446744073709551516ULL, config.nsid());
    EXPECT_EQ(SUPER_NAMESPACE_CONFIG_NSID, config.nsid());
    EXPECT_EQ(0u, config.version());
    EXPECT_EQ(1, config.type());
    EXPECT_EQ("0.0.0.0:80", config.source_endpoint());
    EXPECT_EQ("namespace", config.namespace_endpoint());
    EXPECT_EQ(1u, config.group());
    EXPECT_EQ(1u, config.inode_range());
    EXPECT_EQ(1, static_cast<int>(config.status()));
    EXPECT_EQ("", config.source_prefix());
    EXPECT_EQ(1u, config.replica_size());
    EXPECT_FALSE(config.block_mode());
    EXPECT_EQ("super_namespace", config.zobs_config().bucket_name());
    EXPECT_FALSE(config.has_metric_agent_addr());
    EXPECT_FALSE(config.has_module_config());
    EXPECT_TRUE(config.IsInitialized());
}

TEST(TypesTest, IntervalRangeText) {
    EXPECT_EQ("[1s, 1728000s(20d)]", META_SYNC_POLICY_INTERVAL_RANGE_STR);
}

}  // namespace
}  // namespace tovrafs
