// Edge tables of the identity side: the PaaS runtime from environments, the node built from the
// process environment and the instance-metadata files, naming clusters and the statistics names.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "testing/cpp/scoped_environment.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/xds/naming_cluster.h"
#include "zelno-rpc/xds/paas_runtime.h"
#include "zelno-rpc/xds/xds_source_istio.h"
#include "zelno-rpc/xds/xds_stats.h"

namespace zelno {
namespace rpc {
namespace xds {
namespace {

using tovra::testing::ScopedEnvironment;

const char* const kPaasVariables[] = {
    "KUBERNETES_APP", "CORVEX_INSTANCE_TAGS", "CORVEX_INSTANCE_PORTS", "CORVEX_RESOURCE_PORT_RANGE",
    "CORVEX_NAMESPACE", "HOSTNAME", "KUBERNETES_NAMESPACE", "MESH_ISTIO_ADDR_PROVIDER_TOKEN"};

TEST(PaasRuntimeTest, DetectionAndCollection) {
    char dirs_template[] = "/tmp/paas_dirs_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dirs_template));
    const std::string dirs = dirs_template;
    const std::string deploy = dirs + "/conf_deploy";
    const std::string kyt = dirs + "/kyt";
    const struct {
        int flag;
        const char* kubernetes_app;  // null: unset
        const char* tags;
        bool make_dirs;
        bool is_initialized;
        PaasType type;
    } cases[] = {
        {4, nullptr, "a=1", false, false, PAAS_TYPE_AUTO},
        {-1, nullptr, "a=1", false, false, PAAS_TYPE_AUTO},
        {0, "", nullptr, false, true, PAAS_TYPE_QTV},
        {0, nullptr, "a=1,conf_token=x,conf_deploy_dir=y", false, true, PAAS_TYPE_WEB_ON_PALLIX},
        {0, nullptr, "conf_token=x", true, true, PAAS_TYPE_WEB_ON_PALLIX},
        {0, nullptr, "conf_token=x", false, true, PAAS_TYPE_PALLIX},
        {0, nullptr, nullptr, false, false, PAAS_TYPE_AUTO},
        {2, "app", nullptr, false, true, PAAS_TYPE_WEB_ON_PALLIX},
    };
    FLAGS_mesh_paas_web_detection_dirs = deploy + "," + kyt;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.flag) + " " + (c.tags ? c.tags : "-"));
        ScopedEnvironment environment;
        for (const char* name : kPaasVariables) environment.Set(name, nullptr);
        environment.Set("KUBERNETES_APP", c.kubernetes_app);
        environment.Set("CORVEX_INSTANCE_TAGS", c.tags);
        if (c.make_dirs) {
            mkdir(deploy.c_str(), 0700);
            mkdir(kyt.c_str(), 0700);
        }
        FLAGS_mesh_paas_runtime_paas_type = c.flag;
        PaasRuntime runtime;
        EXPECT_EQ(c.is_initialized, runtime.is_initialized());
        EXPECT_EQ(c.type, runtime.paas_type());
        rmdir(deploy.c_str());
        rmdir(kyt.c_str());
    }
    rmdir(dirs.c_str());
    FLAGS_mesh_paas_runtime_paas_type = 0;
}

TEST(PaasRuntimeTest, CollectsPortsTagsAndHostWithoutSecrets) {
    ScopedEnvironment environment;
    for (const char* name : kPaasVariables) environment.Set(name, nullptr);
    FLAGS_mesh_paas_runtime_paas_type = 1;
    FLAGS_mesh_host_domain_suffix = ".corp.example";
    environment.Set("HOSTNAME", "web01.rack.bj.corp.example");
    environment.Set("CORVEX_INSTANCE_PORTS", " main=8010 ,envoy_admin=15000,main=8020");
    environment.Set("CORVEX_RESOURCE_PORT_RANGE", "9000-9100,8000-8100");
    environment.Set("CORVEX_INSTANCE_TAGS", "application=shop,isp=cu,platform=prod");
    environment.Set("MESH_ISTIO_ADDR_PROVIDER_TOKEN", "s3cret-token");
    PaasRuntime runtime;
    ASSERT_TRUE(runtime.is_initialized());
    const PaasEnv& env = runtime.env();
    EXPECT_EQ("web01.rack.bj", env.hostname);
    EXPECT_EQ("bj", env.idc);
    EXPECT_EQ("8020", env.main_port);
    EXPECT_EQ("15000", env.admin_port);
    EXPECT_EQ("shop", env.app);
    EXPECT_EQ("shop", env.cluster);
    EXPECT_EQ("corvex", env.mesh_namespace);
    EXPECT_EQ(3u, env.labels.size());
    EXPECT_EQ("cu", env.labels.at("lidc"));
    // Only the record's own fields are published; no other variable of the environment.
    EXPECT_EQ(std::string::npos, env.Describe().find("s3cret"));

    environment.Set("CORVEX_INSTANCE_PORTS", nullptr);
    environment.Set("CORVEX_RESOURCE_PORT_RANGE", "x-y");
    PaasRuntime without_admin;
    EXPECT_EQ("0", without_admin.env().admin_port);
    FLAGS_mesh_paas_runtime_paas_type = 0;
    FLAGS_mesh_host_domain_suffix = "";
}

std::string MetadataString(const envoy::api::v2::core::Node& node, const std::string& key) {
    for (const auto& field : node.metadata().fields()) {
        if (field.key() == key) return field.value().string_value();
    }
    return "<absent>";
}

TEST(NodeIdentityTest, FromTheProcessEnvironment) {
    const struct {
        const char* ranges;
        const char* admin;
        const char* ingress;
        const char* egress;
    } cases[] = {
        {"8000-8010", "8000", "8000", "8000"},
        {"9000-9010,8000-8010", "8000", "8001", "8002"},
        {"a-b,c-d", "0", "1", "2"},
        {"a-b", "0", "0", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ranges);
        ScopedEnvironment environment;
        environment.Set("CONTAINER_ID", "pod-7.ns.myapp");
        environment.Set("CORVEX_HOST_IP", "10.1.2.3");
        environment.Set("CORVEX_RESOURCE_PORT_RANGE", c.ranges);
        environment.Set("MESH_CONFIG_NAMESPACE", "");
        environment.Set("MESH_CLUSTER_NAME", nullptr);
        XdsSourceIstio source;
        ASSERT_EQ(0, source.InitCoreNodeFromSelfEnv());
        const envoy::api::v2::core::Node node = source.CoreNode();
        EXPECT_EQ("sidecar~10.1.2.3~pod-7.ns.myapp~DNSDomain", node.id());
        EXPECT_EQ("DefaultServiceCluster", node.cluster());
        EXPECT_EQ(c.admin, MetadataString(node, "ADMIN_PORT"));
        EXPECT_EQ(c.ingress, MetadataString(node, "INGRESS_PORT"));
        EXPECT_EQ(c.egress, MetadataString(node, "EGRESS_PORT"));
        EXPECT_EQ("", MetadataString(node, "MAIN_PORT"));
        EXPECT_EQ("", MetadataString(node, "CONFIG_NAMESPACE"));  // set but empty: kept
        EXPECT_FALSE(node.build_version().empty());
        // The provider's namespace replaces the entry in place.
        source.UpdateCoreNodeConfigNamespaces("ns2");
        const envoy::api::v2::core::Node updated = source.CoreNode();
        EXPECT_EQ("ns2", MetadataString(updated, "CONFIG_NAMESPACE"));
        EXPECT_EQ(node.metadata().fields_size(), updated.metadata().fields_size());
    }
    ScopedEnvironment environment;
    environment.Set("CONTAINER_ID", "pod.");
    environment.Set("CORVEX_RESOURCE_PORT_RANGE", "8000-8010");
    XdsSourceIstio source;
    EXPECT_EQ(-1, source.InitCoreNodeFromSelfEnv());  // empty application name
}

TEST(NodeIdentityTest, NamespaceFromInstanceMetadataFiles) {
    char home_template[] = "/tmp/xds_home_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(home_template));
    const std::string home = home_template;
    ScopedEnvironment environment;
    environment.Set("HOME", home.c_str());
    environment.Set("CONTAINER_ID", "c1");
    const std::string mavo_dir = home + "/mavocloud/c1";
    mkdir((home + "/mavocloud").c_str(), 0700);
    mkdir(mavo_dir.c_str(), 0700);
    mkdir((home + "/kyt").c_str(), 0700);
    const std::string mavo = mavo_dir + "/instance_meta.tolmen";
    const std::string kyt = home + "/kyt/instance_meta.tolmen";
    const struct {
        const char* mavo_text;  // null: no file
        const char* kyt_text;
        const char* expected;
    } cases[] = {
        {nullptr, nullptr, "start"},
        {"{\"attribute\":{\"selectors\":{\"tag\":\"ns-a\"}}}", "{\"attribute\":{\"selectors\":"
                                                               "{\"tag\":\"ns-b\"}}}",
         "ns-a"},
        {nullptr, "{\"attribute\":{\"selectors\":{\"tag\":\"ns-b\"}}}", "ns-b"},
        {"{\"attribute\":{\"selectors\":{\"tag\":\"null\"}}}", nullptr, "default"},
        {"{\"attribute\":{\"selectors\":{\"tag\":\"\"}}}", nullptr, "default"},
        {"{\"other\":1}", nullptr, "start"},
        {"[1,2]", nullptr, "start"},
    };
    XdsSourceIstio source;
    for (const auto& c : cases) {
        unlink(mavo.c_str());
        unlink(kyt.c_str());
        if (c.mavo_text) std::ofstream(mavo) << c.mavo_text;
        if (c.kyt_text) std::ofstream(kyt) << c.kyt_text;
        std::string config_namespace = "start";
        source.ParseConfigNamespaceFromInstanceMetaTolmin(config_namespace);
        EXPECT_EQ(c.expected, config_namespace) << (c.mavo_text ? c.mavo_text : "-");
    }
    unlink(mavo.c_str());
    unlink(kyt.c_str());
    rmdir(mavo_dir.c_str());
    rmdir((home + "/mavocloud").c_str());
    rmdir((home + "/kyt").c_str());
    rmdir(home.c_str());
}

void AddEndpoint(envoy::api::v2::endpoint::LocalityLbEndpoints* locality, const std::string& name,
                 const char* named_port) {
    auto* address = locality->add_lb_endpoints()->mutable_endpoint()->mutable_address();
    address->mutable_socket_address()->set_address(name);
    if (named_port) address->mutable_socket_address()->set_named_port(named_port);
}

zelno::protobuf::Struct* Filter(envoy::api::v2::Cluster* cluster, const std::string& key) {
    auto* entry = cluster->mutable_metadata()->add_filter_metadata();
    entry->set_key(key);
    return entry->mutable_value();
}

zelno::protobuf::Value* Field(zelno::protobuf::Struct* object, const std::string& key) {
    auto* field = object->add_fields();
    field->set_key(key);
    return field->mutable_value();
}

TEST(NamingClusterTest, ZnsNamesLabelsAndPartitions) {
    envoy::api::v2::Cluster cluster;
    cluster.set_name("zc");
    auto* locality = cluster.mutable_load_assignment()->add_endpoints();
    AddEndpoint(locality, "svcname", "p1");
    AddEndpoint(locality, "grp@svc", nullptr);
    AddEndpoint(locality, "grp%svc", nullptr);
    AddEndpoint(cluster.mutable_load_assignment()->add_endpoints(), "second.locality", nullptr);
    {
        ZelnoNamingCluster plain(cluster);
        ASSERT_EQ(0, plain.Init());
        ASSERT_EQ(3u, plain.ZnsEndpointsUrl().size());
        EXPECT_EQ("svcname", plain.ZnsEndpointsUrl()[0].zns_name);
        EXPECT_EQ("p1", plain.ZnsEndpointsUrl()[0].named_port);
        EXPECT_EQ("main", plain.ZnsEndpointsUrl()[1].named_port);
        EXPECT_FALSE(plain.HasPartitionConfig());
    }
    auto* labels = Field(Filter(&cluster, "ZNS"), "labels")->mutable_struct_value();
    Field(labels, "env")->set_string_value("prod");
    Field(labels, "zone")->set_string_value("~any");
    auto* idc = Field(labels, "idc")->mutable_list_value();
    idc->add_values()->set_string_value("x");
    idc->add_values()->set_string_value("y");
    ZelnoNamingCluster labelled(cluster);
    ASSERT_EQ(0, labelled.Init());
    EXPECT_EQ("env:prod@svcname", labelled.ZnsEndpointsUrl()[0].zns_name);
    EXPECT_EQ("grp,tag=env:prod@svc", labelled.ZnsEndpointsUrl()[1].zns_name);
    EXPECT_EQ("grp,tag=env:prod%svc", labelled.ZnsEndpointsUrl()[2].zns_name);
    EXPECT_EQ((std::set<std::string>{"x", "y"}), labelled.InSetTags().at("idc"));

    const struct {
        const char* case_name;
        bool empty_label;
        bool number_label;
        bool empty_first_locality;
        bool partition_without_count;
    } failures[] = {
        {"empty label", true, false, false, false},
        {"number label", false, true, false, false},
        {"empty first locality", false, false, true, false},
        {"partition without count key", false, false, false, true},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.case_name);
        envoy::api::v2::Cluster bad;
        bad.set_name("bad");
        auto* first = bad.mutable_load_assignment()->add_endpoints();
        if (!f.empty_first_locality) AddEndpoint(first, "svc", nullptr);
        AddEndpoint(bad.mutable_load_assignment()->add_endpoints(), "svc2", nullptr);
        auto* bad_labels = Field(Filter(&bad, "ZNS"), "labels")->mutable_struct_value();
        if (f.empty_label) Field(bad_labels, "env")->set_string_value("");
        if (f.number_label) Field(bad_labels, "env")->set_number_value(3);
        if (f.partition_without_count) {
            auto* policy = Filter(&bad, "partition_policy");
            Field(policy, "group_keys")->mutable_list_value()->add_values()->set_string_value("g1");
            Field(policy, "shard_key")->set_string_value("sk");
        }
        ZelnoNamingCluster naming(bad);
        EXPECT_EQ(-1, naming.Init());
    }
}

TEST(NamingClusterTest, PartitionResourceAddress) {
    const struct {
        const char* region;
        const char* resource;
        const char* proxy;
        int rc;
        const char* address;
    } cases[] = {
        {"r1", "res", "px", 0, "r1/res?proxy_addr=px"},
        {"", "res", "px", 0, "res?proxy_addr=px"},
        {"r1", "", "px", -1, ""},
        {"r1", "res", "", -1, ""},
    };
    for (const auto& c : cases) {
        envoy::api::v2::Cluster cluster;
        auto* meta = Filter(&cluster, "qarn_meta");
        Field(meta, "region")->set_string_value(c.region);
        Field(meta, "resource")->set_string_value(c.resource);
        Field(meta, "proxy_zns")->set_string_value(c.proxy);
        PartitionNamingCluster naming(cluster);
        EXPECT_EQ(c.rc, naming.Init());
        EXPECT_EQ(c.address, naming.resource_address());
        EXPECT_EQ(0, naming.naming_type());
    }
}

TEST(XdsStatsTest, NamesAndRecording) {
    const struct {
        const char* name;
        const char* cluster;
        const char* subset;
    } cases[] = {
        {"a|b|sub|clu", "clu", "sub"},
        {" a | b | sub | clu ", "clu", "sub"},
        {"plain", "plain", ""},
        {"a|b|c", "a|b|c", ""},
        {"a|b|c|d|e", "a|b|c|d|e", ""},
    };
    for (const auto& c : cases) {
        XdsStats stats(c.name, {});
        EXPECT_EQ(c.cluster, stats.cluster_name()) << c.name;
        EXPECT_EQ(c.subset, stats.subset()) << c.name;
    }

    XdsStatsGlobal* global = XdsStatsGlobal::Instance();
    std::unique_ptr<XdsStats> first(new XdsStats("x|y|s1|shared", {}));
    std::unique_ptr<XdsStats> second(new XdsStats("x|y|s1|shared", {}));
    Controller failed;
    failed.SetFailed(EREQUEST, "bad");
    Controller dropped;
    dropped.SetFailed(EFLOWDROP, "dropped");
    Controller backup;
    backup.set_has_backup_request(true);
    first->OnRpcEnd(&failed);
    first->OnRpcEnd(&dropped);
    second->OnRpcEnd(&backup);
    zvar::Adder<unsigned long>* failures = global->_dynamic_failed.get_stats({"shared", "s1"});
    zvar::Adder<unsigned long>* backups = global->_dynamic_backup.get_stats({"shared", "s1"});
    EXPECT_EQ(1u, failures->get_value());
    EXPECT_EQ(1u, backups->get_value());
    const size_t families_before = global->_latency_rec.count_stats();
    first.reset();
    EXPECT_EQ(families_before, global->_latency_rec.count_stats());  // still one user
    second.reset();
    EXPECT_EQ(families_before - 1, global->_latency_rec.count_stats());
}

}  // namespace
}  // namespace xds
}  // namespace rpc
}  // namespace zelno
