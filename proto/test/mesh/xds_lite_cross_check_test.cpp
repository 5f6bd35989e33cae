// The mesh schema checked against tools that share none of our generated code.

#include <gtest/gtest.h>

#include <string>

#include "proto/mesh/xds_lite.pb.h"
#include "proto/test/schema_check/cross_language.h"

namespace {

TEST(MeshCrossCheckTest, PythonBuildsTheSameBytes) {
    proto_test::ExpectPythonBuildsTheSameBytes({"mesh"}, "test/mesh/records.txt");
}

TEST(MeshCrossCheckTest, DecodeRawReadsOurBytes) {
    mesh::MeshServiceDiscoveryInfo info;
    info.set_service_name("s");
    info.set_mesh_version("");
    info.set_traffic_mode(mesh::PROXYLESS_MODE);
    mesh::Endpoint* endpoint = info.mutable_mesh_endpoint();
    endpoint->set_ip("10.0.0.1");
    endpoint->set_port(4294967295u);
    mesh::LbConfig_LaPlusConfig_TwoChoice_Choice* choice = info.add_channels()
                                                               ->mutable_cluster()
                                                               ->mutable_lb_config()
                                                               ->mutable_la_plus()
                                                               ->mutable_two_choice()
                                                               ->add_choices();
    choice->set_tag_value("t");
    choice->set_choice_type(mesh::LbConfig_LaPlusConfig_TwoChoice::HIGH_WEIGHT);
    choice->set_percent(1);
    info.mutable_channels(0)->set_channel_id("");

    bool ok = false;
    const std::string text = proto_test::DecodeRaw(info.SerializeAsString(), &ok);
    ASSERT_TRUE(ok) << text;
    EXPECT_NE(std::string::npos, text.find("1: \"s\"")) << text;
    EXPECT_NE(std::string::npos, text.find("3: 1")) << text;
    EXPECT_NE(std::string::npos, text.find("2: 4294967295")) << text;
    // Choice.percent 1 as a 64-bit field.
    EXPECT_NE(std::string::npos, text.find("3: 0x3ff0000000000000")) << text;
}

}  // namespace
