// The mesh discovery record and the control plane's configuration dump travel as JSON (pages,
// local configuration files): a full record written and read back must be the same message, and
// its text must be JSON that other tools read.

#include <cstdio>
#include <fstream>
#include <string>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "proto/envoy/admin/v2alpha/config_dump.pb.h"
#include "proto/envoy/api/v2/cds.pb.h"
#include "proto/envoy/api/v2/lds.pb.h"
#include "proto/envoy/api/v2/rds.pb.h"
#include "proto/mesh/xds_lite.pb.h"
#include "protobuf-json/src/json_to_pb.h"
#include "protobuf-json/src/pb_to_json.h"

namespace {

using google::protobuf::Message;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

std::string TempPath(const char* name) {
    return ::testing::TempDir() + "/" + std::to_string(getpid()) + "_" + name;
}

// Runs a command and returns its exit status; the text goes in through a file.
int RunOn(const std::string& command, const std::string& text) {
    const std::string path = TempPath("input.json");
    {
        std::ofstream file(path);
        file << text;
    }
    const int status = std::system((command + " < " + path + " > /dev/null").c_str());
    std::remove(path.c_str());
    return status;
}

Pb2JsonOptions WriteOptions(bool is_pretty) {
    Pb2JsonOptions options;
    options.enable_zelno_protobuf_types = true;
    options.pretty_json = is_pretty;
    return options;
}

Json2PbOptions ReadOptions() {
    Json2PbOptions options;
    options.enable_zelno_protobuf_types = true;
    options.convert_string_to_int64 = true;
    return options;
}

// Writes message as JSON, reads it into a fresh instance and expects the same message; returns
// the text.
std::string RoundTrip(const Message& message, bool is_pretty) {
    std::string json;
    std::string error;
    EXPECT_TRUE(ProtoMessageToJson(message, &json, WriteOptions(is_pretty), &error)) << error;
    std::unique_ptr<Message> back(message.New());
    EXPECT_TRUE(JsonToProtoMessage(json, back.get(), ReadOptions(), &error)) << error << "\n"
                                                                             << json;
    EXPECT_TRUE(MessageDifferencer::Equals(message, *back))
        << "wrote:\n" << message.DebugString() << "read:\n" << back->DebugString();
    return json;
}

const char kFullRecord[] = R"(
service_name: "svc"
mesh_version: "v12"
traffic_mode: PROXY_MODE
xds_version: "3-4-5"
mesh_endpoint { ip: "unix:/run/mesh.sock" port: 0 use_rero: true tag: "proxy" }
channels {
  channel_id: ""
  cluster {
    ctimeout_ms: 4294967295
    lb_type: "la_plus"
    lb_config { la_plus { } fc { } }
    backup_request_ms: -1
    timeout_policy { minimum_backup_request_ms: -1 retry_enable: true
                     dynamic_timeout_ratio: 0.99 }
    zns_endpoints { zns_name: "svc.zns" named_port: "" }
    zns_labels { key: "env" value: "prod" }
    ext_params { key: "k" value: "v" }
    stats_prefix: ""
    stats_tags: "a"
  }
  route_discovery {
    name: "80"
    routers {
      name: "by-header"
      match { headers { name: "x-env" exact_match: "canary" invert_match: false } }
      clusters { cluster { lb_type: "rr" stats_prefix: "canary" } weight: 1 }
      clusters { cluster { lb_type: "rr" stats_prefix: "stable" } weight: 3 }
      request_mirror_policy { cluster { lb_type: "rr" } fraction: 0.25 }
    }
  }
  tracing { request_headers_for_tags: "x-id" client_sampling: 0.5 }
}
proxyless_backup_channels {
  channel_id: "backup"
  zns_endpoints { zns_name: "svc.zns" }
}
)";

TEST(SchemaJsonTest, FullMeshRecordRoundTripsAndIsJson) {
    mesh::MeshServiceDiscoveryInfo record;
    ASSERT_TRUE(TextFormat::ParseFromString(kFullRecord, &record));
    ASSERT_TRUE(record.IsInitialized()) << record.InitializationErrorString();
    for (bool is_pretty : {false, true}) {
        const std::string json = RoundTrip(record, is_pretty);
        EXPECT_EQ(0, RunOn("/usr/bin/python3 -m json.tool", json)) << json;
    }
}

// A configuration dump as the control plane's page writes it: one section per kind, each packed
// into an Any under a type URL with a host prefix.
envoy::admin::v2alpha::ConfigDump SampleDump() {
    envoy::admin::v2alpha::ClustersConfigDump clusters;
    clusters.set_version_info("7");
    auto* cluster = clusters.add_dynamic_active_clusters();
    cluster->set_version_info("7");
    cluster->mutable_cluster()->set_name("outbound|80||svc");
    cluster->mutable_last_updated()->set_seconds(1700000000);

    envoy::admin::v2alpha::ListenersConfigDump listeners;
    listeners.set_version_info("3");
    listeners.add_dynamic_active_listeners()->mutable_listener()->set_name("0.0.0.0_80");

    envoy::admin::v2alpha::RoutesConfigDump routes;
    routes.add_dynamic_route_configs()->mutable_route_config()->set_name("80");

    envoy::admin::v2alpha::ConfigDump dump;
    const Message* sections[] = {&clusters, &listeners, &routes};
    for (const Message* section : sections) {
        auto* any = dump.add_configs();
        any->set_type_url("type.googleapis.com/" + section->GetDescriptor()->full_name());
        any->set_value(section->SerializePartialAsString());
    }
    return dump;
}

TEST(SchemaJsonTest, ConfigDumpReadsBackThroughItsAnySections) {
    const envoy::admin::v2alpha::ConfigDump dump = SampleDump();
    std::string json;
    std::string error;
    Pb2JsonOptions options = WriteOptions(true);
    options.disable_check_required_field = true;
    ASSERT_TRUE(ProtoMessageToJson(dump, &json, options, &error)) << error;
    EXPECT_NE(std::string::npos, json.find("\"outbound|80||svc\"")) << json;
    EXPECT_EQ(0, RunOn("jq -e .", json)) << json;

    Json2PbOptions read_options = ReadOptions();
    read_options.disable_check_required_field = true;
    envoy::admin::v2alpha::ConfigDump back;
    ASSERT_TRUE(JsonToProtoMessage(json, &back, read_options, &error)) << error << "\n" << json;
    ASSERT_EQ(3, back.configs_size());
    envoy::admin::v2alpha::ClustersConfigDump clusters;
    ASSERT_TRUE(clusters.ParsePartialFromString(back.configs(0).value()));
    EXPECT_EQ("outbound|80||svc", clusters.dynamic_active_clusters(0).cluster().name());
    envoy::admin::v2alpha::RoutesConfigDump routes;
    ASSERT_TRUE(routes.ParsePartialFromString(back.configs(2).value()));
    EXPECT_EQ("80", routes.dynamic_route_configs(0).route_config().name());

    // Written again, the text converts to the same messages once more.
    std::string again;
    ASSERT_TRUE(ProtoMessageToJson(back, &again, options, &error)) << error;
    EXPECT_EQ(json, again);
}

}  // namespace
