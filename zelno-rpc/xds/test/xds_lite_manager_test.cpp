// The xDS-lite manager fed by hand with resource events: watchers (by name and "*", replay,
// changes made from callbacks), what each event announces, versions, the mesh endpoint, the
// black list and the dump, and the discovery-record wrapper.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelno-rpc/xds/test/xds_lite_test_support.h"
#include "zelno-rpc/xds/xds_lite_manager.h"

namespace zelno {
namespace rpc {
namespace xds {
namespace {

using testing::MakeCluster;
using testing::MakeListener;
using testing::MakeRoutes;
using testing::RecordingLiteWatcher;

std::vector<std::string> Sorted(std::vector<std::string> events) {
    std::sort(events.begin(), events.end());
    return events;
}

class XdsLiteManagerTest : public ::testing::Test {
protected:
    XdsLiteManagerTest() : _manager(SUCCESS) {}

    // Clusters c-<service>, listener l1 naming r1, and r1 with one host per service.
    void Build(const std::vector<std::string>& services, const std::string& version = "a/b/1") {
        std::vector<std::pair<std::string, std::string>> hosts;
        for (const std::string& service : services) {
            _manager.OnCdsAdded(MakeCluster("c-" + service, version));
            hosts.emplace_back(service, "c-" + service);
        }
        _manager.OnLdsAdded(MakeListener("l1", "r1", version));
        _hosts = hosts;
        _manager.OnRdsAdded(MakeRoutes("r1", hosts, version));
    }

    XdsLiteManager _manager;
    RecordingLiteWatcher _svc_watcher;
    RecordingLiteWatcher _all_watcher;
    std::vector<std::pair<std::string, std::string>> _hosts;
};

TEST_F(XdsLiteManagerTest, AddAndRemoveWatcherRules) {
    EXPECT_EQ(-1, _manager.AddWatcher("", &_svc_watcher));
    EXPECT_EQ(-1, _manager.AddWatcher("svc", nullptr));
    EXPECT_EQ(-1, _manager.RemoveWatcher("svc", &_svc_watcher));  // never watched

    Build({"svc", "b", "c"});
    // A new watcher of a built service gets that record once, and no one else hears of it.
    ASSERT_EQ(0, _manager.AddWatcher("svc", &_all_watcher));
    RecordingLiteWatcher late;
    ASSERT_EQ(0, _manager.AddWatcher("svc", &late));
    EXPECT_EQ(std::vector<std::string>{"added svc"}, late.Take());
    EXPECT_EQ(std::vector<std::string>{"added svc"}, _all_watcher.Take());

    // "*" replays every record to the new watcher alone.
    RecordingLiteWatcher star;
    ASSERT_EQ(0, _manager.AddWatcher("*", &star));
    EXPECT_EQ((std::vector<std::string>{"added b", "added c", "added svc"}), Sorted(star.Take()));
    EXPECT_TRUE(late.Take().empty());

    // Added twice, removed once: gone; the name stays known.
    ASSERT_EQ(0, _manager.AddWatcher("svc", &_svc_watcher));
    ASSERT_EQ(0, _manager.AddWatcher("svc", &_svc_watcher));
    EXPECT_EQ(0, _manager.RemoveWatcher("svc", &_svc_watcher));
    EXPECT_EQ(0, _manager.RemoveWatcher("svc", &_svc_watcher));
    _svc_watcher.Take();
    _manager.OnCdsModified(MakeCluster("c-svc", "a/b/2"));
    EXPECT_TRUE(_svc_watcher.Take().empty());
    EXPECT_EQ(std::vector<std::string>{"modified svc"}, late.Take());
    EXPECT_EQ(std::vector<std::string>{"modified svc"}, star.Take());
    EXPECT_EQ(0, _manager.RemoveWatcher("svc", &late));
    EXPECT_EQ(0, _manager.RemoveWatcher("svc", &_all_watcher));
    EXPECT_EQ(0, _manager.RemoveWatcher("*", &star));

    // A manager that did not start records watchers but removes none.
    XdsLiteManager disabled(DISABLE_XDS_MANAGER);
    EXPECT_EQ(0, disabled.AddWatcher("svc", &_svc_watcher));
    EXPECT_EQ(-1, disabled.RemoveWatcher("svc", &_svc_watcher));
}

TEST_F(XdsLiteManagerTest, WatcherChangesFromCallbacksApplyAfterTheCallback) {
    Build({"svc"});
    ASSERT_EQ(0, _manager.AddWatcher("svc", &_svc_watcher));
    ASSERT_EQ(0, _manager.AddWatcher("*", &_svc_watcher));
    _svc_watcher.Take();

    // Removing itself from "*" inside the service's own callback: the "*" call of the same
    // change does not come, and neither do later ones.
    RecordingLiteWatcher added_from_callback;
    _svc_watcher.on_next_callback = [&] {
        EXPECT_EQ(0, _manager.RemoveWatcher("*", &_svc_watcher));
        EXPECT_EQ(0, _manager.AddWatcher("svc", &added_from_callback));
    };
    _manager.OnCdsModified(MakeCluster("c-svc", "a/b/2"));
    EXPECT_EQ(std::vector<std::string>{"modified svc"}, _svc_watcher.Take());
    // The watcher added from the callback got the replay of the current record.
    EXPECT_EQ(std::vector<std::string>{"added svc"}, added_from_callback.Take());

    _manager.OnCdsModified(MakeCluster("c-svc", "a/b/3"));
    EXPECT_EQ(std::vector<std::string>{"modified svc"}, _svc_watcher.Take());
    EXPECT_EQ(std::vector<std::string>{"modified svc"}, added_from_callback.Take());

    // A watcher that removes itself is not called again, not even by the next service's change.
    added_from_callback.on_next_callback = [&] {
        EXPECT_EQ(0, _manager.RemoveWatcher("svc", &added_from_callback));
    };
    _manager.OnCdsModified(MakeCluster("c-svc", "a/b/4"));
    EXPECT_EQ(1u, added_from_callback.Take().size());
    _manager.OnCdsModified(MakeCluster("c-svc", "a/b/5"));
    EXPECT_TRUE(added_from_callback.Take().empty());
    EXPECT_EQ(0, _manager.RemoveWatcher("svc", &_svc_watcher));

    // Removing itself during the replay of "*" ends the replay.
    _manager.OnCdsAdded(MakeCluster("c-b"));
    _manager.OnRdsModified(MakeRoutes("r1", {{"svc", "c-svc"}, {"b", "c-b"}}, "a/b/6"));
    RecordingLiteWatcher leaving;
    leaving.on_next_callback = [&] { EXPECT_EQ(0, _manager.RemoveWatcher("*", &leaving)); };
    ASSERT_EQ(0, _manager.AddWatcher("*", &leaving));
    EXPECT_EQ(1u, leaving.Take().size());
    _manager.OnCdsModified(MakeCluster("c-svc", "a/b/7"));
    EXPECT_TRUE(leaving.Take().empty());
}

TEST_F(XdsLiteManagerTest, ResourceEventsAnnounceServices) {
    ASSERT_EQ(0, _manager.AddWatcher("svc", &_svc_watcher));
    ASSERT_EQ(0, _manager.AddWatcher("*", &_all_watcher));

    // Route configuration before its listener: nothing stored; the listener does not build it.
    _manager.OnCdsAdded(MakeCluster("c1", "x/y/5"));
    _manager.OnCdsAdded(MakeCluster("c2", "x/y/9"));
    const auto routes = MakeRoutes("r1", {{"svc", "c1"}}, "x/y/1", [](auto& r) {
        // A second route of the host to c2, so both clusters' versions count.
        auto* route = r.mutable_virtual_hosts(0)->add_routes();
        route->mutable_match()->set_prefix("/two");
        route->mutable_route()->set_cluster("c2");
    });
    _manager.OnRdsAdded(routes);
    _manager.OnLdsAdded(MakeListener("l1", "r1", "x/y/3"));
    EXPECT_TRUE(_svc_watcher.Take().empty());
    EXPECT_TRUE(_manager.xdslite_info_map().empty());

    // Once both are there a modification builds it, announced as added.
    _manager.OnRdsModified(routes);
    EXPECT_EQ(std::vector<std::string>{"added svc"}, _svc_watcher.Take());
    EXPECT_EQ(std::vector<std::string>{"added svc"}, _all_watcher.Take());
    MeshServiceDiscoveryInfoPtr record = _svc_watcher.Last("svc");
    ASSERT_NE(nullptr, record);
    EXPECT_EQ("9-3-1", record->xds_version());
    EXPECT_EQ("9-3-1", _manager.xdslite_info_map().at("svc").xds_version);
    EXPECT_FALSE(record->mesh_version().empty());
    EXPECT_EQ(mesh::PROXYLESS_MODE, record->traffic_mode());

    // The same content again keeps the version text.
    _manager.OnRdsModified(routes);
    EXPECT_EQ(std::vector<std::string>{"modified svc"}, _svc_watcher.Take());
    EXPECT_EQ(record->mesh_version(), _svc_watcher.Last("svc")->mesh_version());

    // Removing a cluster in use announces nothing.
    _manager.OnCdsRemoved("c2");
    EXPECT_TRUE(_svc_watcher.Take().empty());

    // The listener moves: the service is re-announced with the new endpoint.
    _manager.OnLdsModified(MakeListener("l1", "r1", "x/y/4", [](auto& l) {
        l.mutable_address()->mutable_socket_address()->set_port_value(9090);
    }));
    EXPECT_EQ(std::vector<std::string>{"modified svc"}, _svc_watcher.Take());
    EXPECT_EQ(9090u, _svc_watcher.Last("svc")->mesh_endpoint().port());
    EXPECT_EQ("9-4-1", _svc_watcher.Last("svc")->xds_version());
    _all_watcher.Take();

    // The domain leaves the route configuration: removed.
    _manager.OnCdsAdded(MakeCluster("c2", "x/y/9"));
    _manager.OnRdsModified(MakeRoutes("r1", {{"other", "c1"}}, "x/y/2"));
    EXPECT_EQ(std::vector<std::string>{"removed svc"}, _svc_watcher.Take());
    EXPECT_EQ((std::vector<std::string>{"added other", "removed svc"}),
              Sorted(_all_watcher.Take()));
    EXPECT_EQ(0u, _manager.DumpXdsLite("svc", true).size());

    // The listener goes: every service built under it is removed once, even one built twice.
    _manager.OnRdsModified(MakeRoutes("r1", {{"other", "c1"}}, "x/y/3"));
    _all_watcher.Take();
    _manager.OnLdsRemoved("l1");
    EXPECT_EQ((std::vector<std::string>{"removed other", "removed svc"}),
              Sorted(_all_watcher.Take()));
    EXPECT_TRUE(_manager.xdslite_info_map().empty());
    EXPECT_EQ(0, _manager.RemoveWatcher("svc", &_svc_watcher));
    EXPECT_EQ(0, _manager.RemoveWatcher("*", &_all_watcher));
}

TEST_F(XdsLiteManagerTest, ServiceWithAnUnknownClusterWaitsForAClusterModification) {
    ASSERT_EQ(0, _manager.AddWatcher("svc", &_svc_watcher));
    _manager.OnCdsAdded(MakeCluster("c1"));
    _manager.OnLdsAdded(MakeListener("l1", "r1"));
    _manager.OnRdsAdded(MakeRoutes("r1", {{"svc", "c1"}, {"svc2", "c2"}}, "", [](auto& r) {
        auto* route = r.mutable_virtual_hosts(0)->add_routes();
        route->mutable_match()->set_prefix("/c2");
        route->mutable_route()->set_cluster("c2");
    }));
    EXPECT_TRUE(_svc_watcher.Take().empty());
    _manager.OnCdsAdded(MakeCluster("c2"));
    EXPECT_TRUE(_svc_watcher.Take().empty());
    _manager.OnCdsModified(MakeCluster("c2", "v/v/2"));
    EXPECT_EQ(std::vector<std::string>{"modified svc"}, _svc_watcher.Take());
    // Built by the cluster modification, it still goes with its listener.
    _manager.OnLdsRemoved("l1");
    EXPECT_EQ(std::vector<std::string>{"removed svc"}, _svc_watcher.Take());
    EXPECT_TRUE(_manager.DumpXdsLite("*", true).empty());
    EXPECT_EQ(0, _manager.RemoveWatcher("svc", &_svc_watcher));
}

TEST_F(XdsLiteManagerTest, MeshEndpointOfProxyListeners) {
    char dir_template[] = "/tmp/xds_uds_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir_template));
    const std::string dir = dir_template;
    struct Case {
        const char* uds_dir;
        const char* address;
        bool use_uds;
        std::string ip;
        uint32_t port;
    };
    const std::vector<Case> cases = {
        {"", "127.0.0.1", false, "127.0.0.1", 8080},
        {"", "127.0.0.1", true, "127.0.0.1", 8080},  // degenerate to a normal egress
        {dir_template, "127.0.0.1", true, "unix:" + dir + "/127.0.0.1:8080.sock", 0},
        {dir_template, "::1", true, "unix:" + dir + "/::1:8080.sock", 0},
        // Not an IP literal: never part of a socket path.
        {dir_template, "../../etc/x", true, "../../etc/x", 8080},
        {dir_template, "1.2.3.4/../..", true, "1.2.3.4/../..", 8080},
    };
    for (const Case& c : cases) {
        XdsLiteOptions options;
        options.sidecar_egress_uds_dir = c.uds_dir;
        ASSERT_TRUE(XdsLiteManager::ApplyGlobalXdsLiteOptions(options));
        XdsLiteManager manager(SUCCESS);
        RecordingLiteWatcher watcher;
        manager.AddWatcher("svc", &watcher);
        manager.OnCdsAdded(MakeCluster("c1"));
        manager.OnLdsAdded(MakeListener("l1", "r1", "", [&c](auto& l) {
            l.mutable_address()->mutable_socket_address()->set_address(c.address);
            l.mutable_use_uds()->set_value(c.use_uds);
            l.set_use_rero(true);
        }));
        manager.OnRdsAdded(MakeRoutes("r1", {{"svc", "c1"}}));
        MeshServiceDiscoveryInfoPtr record = watcher.Last("svc");
        ASSERT_NE(nullptr, record) << c.address;
        EXPECT_EQ(c.ip, record->mesh_endpoint().ip()) << c.address;
        EXPECT_EQ(c.port, record->mesh_endpoint().port()) << c.address;
        EXPECT_EQ("mode=mesh", record->mesh_endpoint().tag());
        EXPECT_TRUE(record->mesh_endpoint().use_rero());
        manager.RemoveWatcher("svc", &watcher);
    }
    ASSERT_TRUE(XdsLiteManager::ApplyGlobalXdsLiteOptions(XdsLiteOptions()));

    // Options: a missing directory is refused and the old ones stay.
    XdsLiteOptions missing;
    missing.sidecar_egress_uds_dir = dir + "/missing";
    EXPECT_FALSE(missing.IsValid());
    EXPECT_FALSE(XdsLiteManager::ApplyGlobalXdsLiteOptions(missing));
    EXPECT_EQ("", XdsLiteManager::GlobalXdsLiteOptions().sidecar_egress_uds_dir);
    EXPECT_TRUE(XdsLiteOptions().IsValid());
    rmdir(dir.c_str());

    // A listener in mixed mode has no mesh endpoint.
    XdsLiteManager manager(SUCCESS);
    RecordingLiteWatcher watcher;
    manager.AddWatcher("svc", &watcher);
    manager.OnCdsAdded(MakeCluster("c1"));
    manager.OnLdsAdded(
        MakeListener("l1", "r1", "", [](auto& l) { l.mutable_use_mixed_mode()->set_value(true); }));
    manager.OnRdsAdded(MakeRoutes("r1", {{"svc", "c1"}}));
    ASSERT_NE(nullptr, watcher.Last("svc"));
    EXPECT_FALSE(watcher.Last("svc")->has_mesh_endpoint());
    manager.RemoveWatcher("svc", &watcher);
}

class Checker : public UpstreamCheckable {
public:
    explicit Checker(bool answer) : _answer(answer) {}
    bool CheckUpstream() override { return _answer; }

private:
    bool _answer;
};

TEST_F(XdsLiteManagerTest, BlackListWithdrawsAndReannounces) {
    Build({"svc", "b", "c"});
    ASSERT_EQ(0, _manager.AddWatcher("svc", &_svc_watcher));
    ASSERT_EQ(0, _manager.AddWatcher("*", &_all_watcher));
    _svc_watcher.Take();
    _all_watcher.Take();

    _manager.HandleZnsBlackList("svc", XDS_ADD);
    EXPECT_EQ(std::vector<std::string>{"removed svc"}, _svc_watcher.Take());
    EXPECT_EQ(std::vector<std::string>{"removed svc"}, _all_watcher.Take());
    _manager.HandleZnsBlackList("svc", XDS_ADD);  // twice withdraws nothing more
    EXPECT_TRUE(_svc_watcher.Take().empty());
    std::vector<std::string> listed = {"kept"};
    _manager.PrintZnsBlackList(listed);
    EXPECT_EQ((std::vector<std::string>{"kept", "svc"}), listed);
    EXPECT_TRUE(_manager.DumpXdsLite("svc", true).empty());

    // Changes while listed are stored, not announced; leaving the list announces them.
    _manager.OnCdsModified(MakeCluster("c-svc", "a/b/7"));
    EXPECT_TRUE(_svc_watcher.Take().empty());
    _manager.HandleZnsBlackList("svc", XDS_DELETE);
    EXPECT_EQ(std::vector<std::string>{"added svc"}, _svc_watcher.Take());
    EXPECT_EQ("7-1-1", _svc_watcher.Last("svc")->xds_version());
    listed.clear();
    _manager.PrintZnsBlackList(listed);
    EXPECT_TRUE(listed.empty());

    _all_watcher.Take();
    // Unknown names change nothing; "*" withdraws and lists every built service.
    _manager.HandleZnsBlackList("never-built", XDS_ADD);
    _manager.HandleZnsBlackList("*", XDS_ADD);
    EXPECT_EQ((std::vector<std::string>{"removed b", "removed c", "removed svc"}),
              Sorted(_all_watcher.Take()));
    listed.clear();
    _manager.PrintZnsBlackList(listed);
    EXPECT_EQ((std::vector<std::string>{"b", "c", "svc"}), Sorted(listed));
    _manager.HandleZnsBlackList("*", XDS_DELETE);
    EXPECT_EQ(3u, _all_watcher.Take().size());
    EXPECT_EQ(0, _manager.RemoveWatcher("svc", &_svc_watcher));
    EXPECT_EQ(0, _manager.RemoveWatcher("*", &_all_watcher));
}

TEST_F(XdsLiteManagerTest, DumpNeedsAWorkingUpstreamForProxyServices) {
    XdsLiteManager empty(SUCCESS);
    EXPECT_TRUE(empty.DumpXdsLite("*", false).empty());
    Build({"svc", "b"});
    EXPECT_EQ(2u, _manager.DumpXdsLite("", false).size());
    EXPECT_EQ(2u, _manager.DumpXdsLite("*", false).size());
    EXPECT_TRUE(_manager.DumpXdsLite("unknown", true).empty());

    // svc has a mesh endpoint (proxy listener): shown only with a working checker.
    EXPECT_TRUE(_manager.DumpXdsLite("svc", false).empty());
    EXPECT_EQ(1u, _manager.DumpXdsLite("svc", true).size());
    auto good = std::make_shared<Checker>(true);
    _manager.MarkServerStarted("svc", good);
    EXPECT_EQ(1u, _manager.DumpXdsLite("svc", false).size());
    _manager.MarkServerStopped("svc");
    EXPECT_TRUE(_manager.DumpXdsLite("svc", false).empty());
    {
        auto gone = std::make_shared<Checker>(true);
        _manager.MarkServerStarted("svc", gone);
    }
    EXPECT_TRUE(_manager.DumpXdsLite("svc", false).empty());

    // A checker lent before the service exists is not kept.
    _manager.MarkServerStarted("later", good);
    _manager.OnCdsAdded(MakeCluster("c-later"));
    _manager.OnRdsModified(MakeRoutes("r1", {{"svc", "c-svc"}, {"b", "c-b"}, {"later", "c-later"}},
                                      "a/b/1"));
    EXPECT_TRUE(_manager.DumpXdsLite("later", false).empty());
}

// Events on one thread, the black list and dumps on a page thread and watchers coming and going
// on a channel thread: every thread finishes and each watcher's events stay well-formed.
TEST_F(XdsLiteManagerTest, EventsBlackListAndWatchersRunTogether) {
    const int rounds = getenv("TOVRA_STRESS") != nullptr ? 20000 : 300;
    Build({"svc", "b", "c"});
    std::atomic<bool> is_done(false);
    std::thread events([&] {
        for (int i = 0; i < rounds; ++i) {
            _manager.OnCdsModified(MakeCluster("c-svc", "a/b/" + std::to_string(i)));
            if (i % 10 == 0) {
                _manager.OnRdsModified(MakeRoutes("r1", i % 20 == 0 ? _hosts
                                                                    : decltype(_hosts){_hosts[0]},
                                                  "a/b/" + std::to_string(i)));
            }
        }
        is_done = true;
    });
    std::thread page([&] {
        while (!is_done) {
            _manager.HandleZnsBlackList("*", XDS_ADD);
            _manager.DumpXdsLite("svc", true);
            _manager.HandleZnsBlackList("*", XDS_DELETE);
            std::vector<std::string> listed;
            _manager.PrintZnsBlackList(listed);
        }
    });
    std::vector<std::unique_ptr<RecordingLiteWatcher>> watchers;
    for (int i = 0; i < 8; ++i) {
        watchers.emplace_back(new RecordingLiteWatcher);
    }
    std::thread channel([&] {
        for (int i = 0; !is_done; ++i) {
            RecordingLiteWatcher* watcher = watchers[i % watchers.size()].get();
            const char* name = i % 2 == 0 ? "svc" : "*";
            _manager.AddWatcher(name, watcher);
            _manager.RemoveWatcher(name, watcher);
        }
    });
    events.join();
    page.join();
    channel.join();
    for (auto& watcher : watchers) {
        for (const std::string& event : watcher->Take()) {
            EXPECT_TRUE(event.compare(0, 6, "added ") == 0 || event.compare(0, 9, "modified ") == 0 ||
                        event.compare(0, 8, "removed ") == 0)
                << event;
        }
    }
}

TEST(MeshServiceDiscoveryInfoWrapperTest, RevisionTimesAndChecker) {
    auto record = [](const std::string& xds_version, uint32_t port) {
        auto info = std::make_shared<mesh::MeshServiceDiscoveryInfo>();
        info->set_service_name("svc");
        info->set_mesh_version("");
        info->set_traffic_mode(mesh::PROXYLESS_MODE);
        info->set_xds_version(xds_version);
        if (port != 0) {
            info->mutable_mesh_endpoint()->set_ip("127.0.0.1");
            info->mutable_mesh_endpoint()->set_port(port);
        }
        return info;
    };
    MeshServiceDiscoveryInfoPtr first = record("1-1-1", 80);
    MeshServiceDiscoveryInfoWrapper wrapper(first);
    EXPECT_GT(wrapper.create_time_us, 0);
    EXPECT_EQ(wrapper.create_time_us, wrapper.update_time_us);
    EXPECT_EQ(32u, wrapper.revision.size());
    const std::string times = std::to_string(wrapper.create_time_us);
    EXPECT_EQ(wrapper.revision + "|" + times + "|" + times, wrapper.version);
    EXPECT_EQ(wrapper.version, first->mesh_version());

    auto checker = std::make_shared<Checker>(true);
    wrapper.upstream_checker = checker;
    MeshServiceDiscoveryInfoPtr same = record("1-1-1", 80);
    usleep(2000);
    wrapper.ResetInstance(same);
    EXPECT_EQ(first->mesh_version(), same->mesh_version());
    EXPECT_TRUE(wrapper.CheckUpstream());

    MeshServiceDiscoveryInfoPtr changed = record("2-1-1", 80);
    wrapper.ResetInstance(changed);
    EXPECT_NE(first->mesh_version(), changed->mesh_version());
    EXPECT_GT(wrapper.update_time_us, wrapper.create_time_us);
    EXPECT_TRUE(wrapper.CheckUpstream());  // same endpoint keeps the checker

    MeshServiceDiscoveryInfoPtr no_endpoint = record("2-1-1", 0);
    wrapper.ResetInstance(no_endpoint);
    EXPECT_TRUE(wrapper.CheckUpstream());
    MeshServiceDiscoveryInfoPtr with_endpoint = record("2-1-1", 80);
    wrapper.ResetInstance(with_endpoint);
    MeshServiceDiscoveryInfoPtr moved = record("2-1-1", 81);
    wrapper.ResetInstance(moved);
    EXPECT_FALSE(wrapper.CheckUpstream());

    wrapper.upstream_checker = checker;
    checker.reset();
    EXPECT_FALSE(wrapper.CheckUpstream());
}

}  // namespace
}  // namespace xds
}  // namespace rpc
}  // namespace zelno
