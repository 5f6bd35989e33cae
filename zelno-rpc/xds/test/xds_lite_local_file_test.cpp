// The xDS-lite manager behind the xDS manager's local-file source: edits of a configuration file
// reach the watchers of a service as added, modified and removed records; the records, written
// as JSON, equal golden files (compared with jq). Also the naming channels' standard watcher.

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "protobuf-json/src/pb_to_json.h"
#include "zelno-rpc/details/naming_service_thread.h"
#include "zelno-rpc/details/xds_lite.h"
#include "zelno-rpc/xds/test/xds_lite_test_support.h"
#include "zelno-rpc/xds/xds_lite_manager.h"
#include "zelno-rpc/xds/xds_manager.h"
#include "zelno-rpc/xds/xds_source_local_file.h"

DECLARE_bool(enable_mesh);

namespace zelno {
namespace rpc {
namespace xds {
namespace {

using testing::ClusterProto;
using testing::ListenerProto;
using testing::RecordingLiteWatcher;
using testing::RoutesProto;

// Cluster c1 (connect timeout `timeout_s`, version v/c/<cluster_version>), listener l1 naming r1
// and r1 with svc routed to c1 (or `domain` instead of svc).
testing::DumpContent Content(int timeout_s, int cluster_version,
                             const std::string& domain = "svc") {
    testing::DumpContent content;
    content.clusters.emplace_back("v/c/" + std::to_string(cluster_version),
                                  ClusterProto("c1", [timeout_s](envoy::api::v2::Cluster& c) {
                                      c.mutable_connect_timeout()->set_seconds(timeout_s);
                                      c.set_lb_policy(envoy::api::v2::Cluster::LEAST_REQUEST);
                                      auto* pair = c.mutable_la_plus_lb_config()->add_la_plus_pair();
                                      pair->mutable_error_code()->set_value(1008);
                                      pair->mutable_weight()->set_value(5);
                                  }));
    content.listeners.emplace_back("v/l/2", ListenerProto("l1", "r1", "127.0.0.1", 8080));
    content.routes.emplace_back("v/r/3", RoutesProto("r1", {{domain, "c1"}}));
    return content;
}

class XdsLiteLocalFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir_template[] = "/tmp/xds_lite_XXXXXX";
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
        _lite.reset();  // unregisters from the xDS manager first
        XdsManager::Instance()->Stop();
        for (const std::string& name : _written) {
            unlink(name.c_str());
        }
        unlink(_file.c_str());
        unlink((_file + ".tmp").c_str());
        rmdir(_dir.c_str());
    }
    // Replaces the file at once, so the poller never reads half a file. The pause keeps two
    // writes from sharing one modification time (file systems stamp at clock-tick grain).
    void Write(const std::string& text) {
        usleep(20000);
        const std::string tmp = _file + ".tmp";
        std::ofstream(tmp) << text;
        ASSERT_EQ(0, rename(tmp.c_str(), _file.c_str()));
    }
    void StartLite() {
        _lite.reset(new XdsLiteManager(XdsManager::Instance()));
        _lite->Init();
        ASSERT_EQ(SUCCESS, _lite->XdsStatus());
    }
    // The record as JSON in a file of the test directory; equal to golden/<name> once the
    // time-dependent mesh_version is left out, and that version of the expected form.
    void ExpectGolden(const MeshServiceDiscoveryInfoPtr& record, const std::string& name) {
        ASSERT_NE(nullptr, record);
        std::string json;
        std::string error;
        ASSERT_TRUE(ProtoMessageToJson(*record, &json, &error)) << error;
        const std::string actual = _dir + "/" + name;
        std::ofstream(actual) << json;
        _written.push_back(actual);
        const std::string golden = std::string(TOVRA_XDS_GOLDEN_DIR) + "/" + name;
        if (getenv("TOVRA_UPDATE_GOLDEN") != nullptr) {
            const std::string copy = std::string(TOVRA_JQ) + " -S . " + actual + " > " + golden;
            ASSERT_EQ(0, system(copy.c_str()));
        }
        const std::string jq = std::string(TOVRA_JQ) +
                               " -e --slurpfile g " + golden +
                               " '(del(.mesh_version) == ($g[0] | del(.mesh_version))) and "
                               "(.mesh_version | test(\"^[0-9a-f]{32}[|][0-9]{16}[|][0-9]{16}$\"))' " +
                               actual + " > /dev/null";
        EXPECT_EQ(0, system(jq.c_str())) << json;
    }

    std::string _dir;
    std::string _file;
    std::vector<std::string> _written;
    std::unique_ptr<XdsLiteManager> _lite;
    RecordingLiteWatcher _watcher;
};

TEST_F(XdsLiteLocalFileTest, FileEditsReachTheServiceWatcher) {
    Write(testing::ConfigDumpJson(Content(1, 1)));
    StartLite();
    ASSERT_EQ(0, _lite->AddWatcher("svc", &_watcher));
    EXPECT_EQ(std::vector<std::string>{"added svc"}, _watcher.Take());
    MeshServiceDiscoveryInfoPtr added = _watcher.Last("svc");
    ASSERT_NE(nullptr, added);
    EXPECT_EQ("svc", added->service_name());
    EXPECT_EQ("1-2-3", added->xds_version());
    ExpectGolden(added, "svc_added.json");

    // A cluster edit: the service is modified, with a new version text.
    Write(testing::ConfigDumpJson(Content(2, 4)));
    EXPECT_EQ(std::vector<std::string>{"modified svc"}, _watcher.WaitFor(1));
    MeshServiceDiscoveryInfoPtr modified = _watcher.Last("svc");
    EXPECT_EQ("4-2-3", modified->xds_version());
    EXPECT_NE(added->mesh_version(), modified->mesh_version());
    ExpectGolden(modified, "svc_modified.json");

    // The domain leaves the route configuration: removed.
    Write(testing::ConfigDumpJson(Content(2, 4, "other")));
    EXPECT_EQ(std::vector<std::string>{"removed svc"}, _watcher.WaitFor(1));
    EXPECT_TRUE(_lite->DumpXdsLite("svc", true).empty());
    EXPECT_EQ(1u, _lite->DumpXdsLite("*", true).count("other"));
    EXPECT_EQ(0, _lite->RemoveWatcher("svc", &_watcher));
}

TEST_F(XdsLiteLocalFileTest, StatusFollowsTheXdsManagerStart) {
    FLAGS_force_enable_xds_manager = false;
    XdsLiteManager disabled(XdsManager::Instance());
    disabled.Init();
    EXPECT_EQ(DISABLE_XDS_MANAGER, disabled.XdsStatus());
    EXPECT_EQ(-1, disabled.RemoveWatcher("svc", &_watcher));

    FLAGS_force_enable_xds_manager = true;
    FLAGS_xds_local_file = _dir + "/missing.json";
    XdsLiteManager failed(XdsManager::Instance());
    failed.Init();
    EXPECT_EQ(INIT_XDS_SOURCE_ERROR, failed.XdsStatus());
}

// Records what a naming channel's watcher is told.
class MeshConfRecorder : public NamingServiceWatcher {
public:
    void OnMeshConfChanged(const MeshConf* mesh_conf) override {
        std::lock_guard<std::mutex> guard(_mutex);
        _changes.push_back(mesh_conf == nullptr ? "null" : mesh_conf->msdi()->service_name());
    }
    // Waits at most 3 s for `count` changes.
    std::vector<std::string> Changes(size_t count = 0) {
        for (int i = 0; i < 300; ++i) {
            {
                std::lock_guard<std::mutex> guard(_mutex);
                if (_changes.size() >= count) {
                    return _changes;
                }
            }
            usleep(10000);
        }
        std::lock_guard<std::mutex> guard(_mutex);
        return _changes;
    }

private:
    std::mutex _mutex;
    std::vector<std::string> _changes;
};

TEST_F(XdsLiteLocalFileTest, CommonWatcherBridgesToTheNamingChannel) {
    Write(testing::ConfigDumpJson(Content(1, 1)));
    StartLite();
    MeshConfRecorder channel;
    {
        CommonXdsLiteWatcher watcher;
        std::string url = "zns://svc";
        watcher.Init(url, &channel, _lite.get());
        EXPECT_EQ("zns_without_mesh://svc", url);
        EXPECT_EQ("svc", watcher.ns_name());
        EXPECT_EQ(std::vector<std::string>{"svc"}, channel.Changes());

        Write(testing::ConfigDumpJson(Content(1, 1, "other")));
        EXPECT_EQ((std::vector<std::string>{"svc", "null"}), channel.Changes(2));

        // Other schemes are left alone.
        CommonXdsLiteWatcher plain;
        std::string list_url = "list://127.0.0.1:80";
        plain.Init(list_url, &channel, _lite.get());
        EXPECT_EQ("list://127.0.0.1:80", list_url);
    }
    // The destroyed watcher left the manager: the next change reaches no one.
    Write(testing::ConfigDumpJson(Content(1, 1)));
    usleep(200000);
    EXPECT_EQ(2u, channel.Changes().size());

    // A manager that did not start leaves the URL for the plain naming service.
    XdsLiteManager disabled(DISABLE_XDS_MANAGER);
    CommonXdsLiteWatcher watcher;
    std::string url = "zns://svc";
    watcher.Init(url, &channel, &disabled);
    EXPECT_EQ("zns://svc", url);
}

}  // namespace
}  // namespace xds
}  // namespace rpc
}  // namespace zelno
