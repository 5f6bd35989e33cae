// The xDS manager with the local-file source: a watcher sees what a JSON dump on disk adds,
// changes and removes; broken content keeps the last good set; the /config_dump page's own
// output, loaded as the file, changes nothing.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "proto/envoy/admin/v2alpha/config_dump.pb.h"
#include "proto/envoy/config/filter/network/http_connection_manager/v2/http_connection_manager.pb.h"
#include "zelno-rpc/builtin/config_dump_service.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/xds/test/xds_lite_test_support.h"
#include "zelno-rpc/xds/xds_manager.h"
#include "zelno-rpc/xds/xds_source_local_file.h"
#include "zelno-rpc/xds/xds_util.h"

DECLARE_bool(enable_mesh);

namespace zelno {
namespace rpc {
namespace xds {
namespace {

// Records every notification as "<kind> <event> <name>".
class RecordingWatcher : public XdsWatcher {
public:
    void OnLdsAdded(const ListenerConfigPtr& c) override { Add("lds added " + c->listener->name()); }
    void OnLdsRemoved(const std::string& name) override { Add("lds removed " + name); }
    void OnLdsModified(const ListenerConfigPtr& c) override {
        Add("lds modified " + c->listener->name());
    }
    void OnRdsAdded(const RouteConfigurationConfigPtr& c) override {
        Add("rds added " + c->route_config->name());
    }
    void OnRdsRemoved(const std::string& name) override { Add("rds removed " + name); }
    void OnRdsModified(const RouteConfigurationConfigPtr& c) override {
        Add("rds modified " + c->route_config->name());
    }
    void OnCdsAdded(const ClusterConfigPtr& c) override { Add("cds added " + c->cluster->name()); }
    void OnCdsRemoved(const std::string& name) override { Add("cds removed " + name); }
    void OnCdsModified(const ClusterConfigPtr& c) override {
        Add("cds modified " + c->cluster->name());
    }

    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> guard(_mutex);
        std::vector<std::string> events;
        events.swap(_events);
        return events;
    }
    // Waits (at most 3 s) until `count` events arrived, then takes them.
    std::vector<std::string> WaitFor(size_t count) {
        for (int i = 0; i < 300; ++i) {
            {
                std::lock_guard<std::mutex> guard(_mutex);
                if (_events.size() >= count) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return Take();
    }

private:
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> guard(_mutex);
        _events.push_back(event);
    }
    std::mutex _mutex;
    std::vector<std::string> _events;
};

envoy::api::v2::Listener MakeListener(const std::string& name, const std::string& rds_name) {
    return testing::ListenerProto(name, rds_name, "0.0.0.0", 80);
}

// A dump with clusters c1 and c2 (c2's timeout given), listener l1 naming r1, and r1.
std::string DumpJson(int c2_connect_timeout_s) {
    using namespace envoy::admin::v2alpha;
    ConfigDump dump;
    ClustersConfigDump clusters;
    auto* c1 = clusters.add_dynamic_active_clusters();
    c1->set_version_info("v1");
    c1->mutable_cluster()->set_name("c1");
    auto* c2 = clusters.add_static_clusters();
    c2->mutable_cluster()->set_name("c2");
    c2->mutable_cluster()->mutable_connect_timeout()->set_seconds(c2_connect_timeout_s);
    ListenersConfigDump listeners;
    *listeners.add_dynamic_active_listeners()->mutable_listener() = MakeListener("l1", "r1");
    RoutesConfigDump routes;
    auto* r1 = routes.add_dynamic_route_configs()->mutable_route_config();
    r1->set_name("r1");
    r1->add_virtual_hosts()->set_name("vh");
    for (const google::protobuf::Message* section :
         std::vector<const google::protobuf::Message*>{&routes, &clusters, &listeners}) {
        auto* any = dump.add_configs();
        any->set_type_url(TypeUrlOf(section->GetDescriptor()));
        section->SerializeToString(any->mutable_value());
    }
    std::string json;
    EXPECT_TRUE(ProtobufMessageToJson(dump, json));
    return json;
}

class XdsLocalFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir_template[] = "/tmp/xds_local_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir_template));
        _dir = dir_template;
        _file = _dir + "/xds.json";
        FLAGS_enable_mesh = false;
        FLAGS_force_enable_xds_manager = true;
        FLAGS_xds_config_source = "local";
        FLAGS_xds_local_file = _file;
        FLAGS_wait_istio_xds_config_timeout_ms = 3000;
    }
    void TearDown() override {
        XdsManager::Instance()->Stop();
        XdsManager::Instance()->RemoveXdsWatcher(&_watcher);
        unlink(_file.c_str());
        unlink((_file + ".tmp").c_str());
        rmdir(_dir.c_str());
    }
    // Replaces the file at once (a rename), so the poller never reads half a file.
    void Write(const std::string& text) {
        const std::string tmp = _file + ".tmp";
        std::ofstream(tmp) << text;
        ASSERT_EQ(0, rename(tmp.c_str(), _file.c_str()));
    }

    std::string _dir;
    std::string _file;
    RecordingWatcher _watcher;
};

std::vector<std::string> Sorted(std::vector<std::string> events) {
    std::sort(events.begin(), events.end());
    return events;
}

TEST_F(XdsLocalFileTest, FileChangesReachTheWatcher) {
    Write(DumpJson(1));
    XdsManager* manager = XdsManager::Instance();
    ASSERT_EQ(SUCCESS, manager->Start());
    EXPECT_EQ("RUNNING", manager->XdsStatusToString());
    ASSERT_EQ(0, manager->AddXdsWatcher(&_watcher));
    EXPECT_EQ((std::vector<std::string>{"cds added c1", "cds added c2", "lds added l1",
                                        "rds added r1"}),
              Sorted(_watcher.Take()));
    EXPECT_EQ("v1", manager->ListCdsConfig().at("c1")->version_info);
    EXPECT_EQ("", manager->ListCdsConfig().at("c2")->version_info);

    // An edit: only the changed cluster is reported, as a modification.
    Write(DumpJson(2));
    EXPECT_EQ((std::vector<std::string>{"cds modified c2"}), _watcher.WaitFor(1));

    // Broken JSON keeps the last good set.
    Write("{\"configs\": [");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(_watcher.Take().empty());
    EXPECT_EQ(2u, manager->ListCdsConfig().size());

    // rm: everything goes, clusters first.
    ASSERT_EQ(0, unlink(_file.c_str()));
    EXPECT_EQ((std::vector<std::string>{"cds removed c1", "cds removed c2", "lds removed l1",
                                        "rds removed r1"}),
              [&] {
                  auto events = _watcher.WaitFor(4);
                  std::sort(events.begin(), events.begin() + std::min<size_t>(2, events.size()));
                  return events;
              }());
    EXPECT_TRUE(manager->ListCdsConfig().empty());
}

TEST_F(XdsLocalFileTest, ConfigDumpPageLoadedAsTheFileChangesNothing) {
    Write(DumpJson(1));
    XdsManager* manager = XdsManager::Instance();
    ASSERT_EQ(SUCCESS, manager->Start());
    ASSERT_EQ(0, manager->AddXdsWatcher(&_watcher));
    _watcher.Take();

    ConfigDumpService page;
    Controller cntl;
    page.default_method(&cntl, nullptr, nullptr, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    const std::string dump = cntl.response_attachment().to_string();
    const std::string dump_file = _dir + "/dump.json";
    std::ofstream(dump_file) << dump;
    // An independent JSON reader agrees on the shape: three sections, our resources inside.
    const std::string jq = std::string(TOVRA_JQ) +
                           " -e '(.configs | length) == 3 and "
                           "([.configs[].dynamic_active_clusters[]?.cluster.name] | sort) == "
                           "[\"c1\",\"c2\"] and .configs[2].dynamic_route_configs[0]"
                           ".route_config.name == \"r1\"' " +
                           dump_file + " > /dev/null";
    EXPECT_EQ(0, system(jq.c_str())) << dump;
    unlink(dump_file.c_str());

    Write(dump);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(_watcher.Take().empty());
    EXPECT_EQ(2u, manager->ListCdsConfig().size());
    EXPECT_EQ(1u, manager->ListLdsConfig().size());
}

TEST_F(XdsLocalFileTest, StartAndStopRules) {
    XdsManager* manager = XdsManager::Instance();
    EXPECT_EQ(-1, manager->Stop());  // never ran
    FLAGS_force_enable_xds_manager = false;
    EXPECT_EQ(DISABLE_XDS_MANAGER, manager->Start());
    FLAGS_force_enable_xds_manager = true;
    FLAGS_xds_config_source = "Istio";
    EXPECT_EQ(DISABLE_XDS_MANAGER, manager->Start());
    FLAGS_xds_config_source = "local";
    FLAGS_xds_local_file = "";
    unsetenv("XDS_LOCAL_FILE");
    EXPECT_EQ(DISABLE_XDS_MANAGER, manager->Start());
    FLAGS_xds_local_file = _dir + "/missing.json";
    EXPECT_EQ(INIT_XDS_SOURCE_ERROR, manager->Start());
    EXPECT_FALSE(manager->IsXdsThread());

    FLAGS_xds_local_file = _file;
    Write(DumpJson(1));
    ASSERT_EQ(SUCCESS, manager->Start());
    EXPECT_EQ(SUCCESS, manager->Start());  // running: no second source
    ASSERT_EQ(0, manager->AddXdsWatcher(&_watcher));
    EXPECT_EQ(-1, manager->AddXdsWatcher(&_watcher));
    EXPECT_EQ(-1, manager->AddXdsWatcher(nullptr));
    _watcher.Take();
    EXPECT_EQ(0, manager->Stop());
    EXPECT_EQ("STOPPING", manager->XdsStatusToString());
    EXPECT_EQ(4u, _watcher.Take().size());

    // A second start waits for its own first load, not the code the first source left.
    Write(DumpJson(2));
    ASSERT_EQ(SUCCESS, manager->Start());
    EXPECT_EQ(2u, manager->ListCdsConfig().size());
}

TEST_F(XdsLocalFileTest, MeshSwitchStartsAndStopsTheManager) {
    Write(DumpJson(1));
    XdsManager* manager = XdsManager::Instance();
    FLAGS_enable_mesh = true;
    ASSERT_FALSE(gflags::SetCommandLineOption("enable_mesh", "true").empty());
    EXPECT_EQ("RUNNING", manager->XdsStatusToString());
    ASSERT_FALSE(gflags::SetCommandLineOption("enable_mesh", "false").empty());
    EXPECT_EQ("STOPPING", manager->XdsStatusToString());
    EXPECT_TRUE(manager->ListCdsConfig().empty());
}

// A watcher that stops the manager from a notification of the source's worker.
class StoppingWatcher : public XdsWatcher {
public:
    void OnCdsModified(const ClusterConfigPtr&) override {
        EXPECT_TRUE(XdsManager::Instance()->IsXdsThread());
        XdsManager::Instance()->Stop();
    }
};

TEST_F(XdsLocalFileTest, StopFromTheWorkerIsDeferred) {
    Write(DumpJson(1));
    XdsManager* manager = XdsManager::Instance();
    ASSERT_EQ(SUCCESS, manager->Start());
    StoppingWatcher stopper;
    ASSERT_EQ(0, manager->AddXdsWatcher(&stopper));
    Write(DumpJson(3));
    bool stopped = false;
    for (int i = 0; i < 300 && !stopped; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stopped = manager->XdsStatus() == XdsManager::STOPPING;
    }
    EXPECT_TRUE(stopped);
    manager->RemoveXdsWatcher(&stopper);
}

}  // namespace
}  // namespace xds
}  // namespace rpc
}  // namespace zelno
