// The control-plane schemas checked against tools that share none of our generated code.

#include <gtest/gtest.h>

#include <string>

#include "proto/envoy/api/v2/route/route.pb.h"
#include "proto/envoy/config/bootstrap/v2/bootstrap.pb.h"
#include "proto/test/schema_check/cross_language.h"

namespace {

TEST(XdsCrossCheckTest, PythonBuildsTheSameBytes) {
    proto_test::ExpectPythonBuildsTheSameBytes({"envoy", "mesh", "zelno"},
                                               "test/xds/records.txt");
}

TEST(XdsCrossCheckTest, DecodeRawReadsOurBytes) {
    envoy::config::bootstrap::v2::Bootstrap bootstrap;
    bootstrap.mutable_node()->set_id("ab");
    bool ok = false;
    std::string text = proto_test::DecodeRaw(bootstrap.SerializeAsString(), &ok);
    ASSERT_TRUE(ok) << text;
    EXPECT_NE(std::string::npos, text.find("1 {\n  1: \"ab\"\n}")) << text;

    envoy::api::v2::route::HeaderMatcher matcher;
    matcher.set_name("x-env");
    matcher.mutable_in_match()->add_items("a");
    matcher.set_invert_match(true);
    text = proto_test::DecodeRaw(matcher.SerializeAsString(), &ok);
    ASSERT_TRUE(ok) << text;
    EXPECT_NE(std::string::npos, text.find("8: 1")) << text;
    EXPECT_NE(std::string::npos, text.find("200 {\n  1: \"a\"\n}")) << text;
}

}  // namespace
