// A change of a local xDS file that touches 1,000 services, from the file's replacement to the
// 1,000th watcher notification (parse, diff, translate every service, notify), beside re-reading
// the same file with the JSON conversion alone, the least any reload costs.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>

#include "base/logging.h"
#include "proto/envoy/admin/v2alpha/config_dump.pb.h"
#include "zelno-rpc/xds/test/xds_lite_test_support.h"
#include "zelno-rpc/xds/xds_lite_manager.h"
#include "zelno-rpc/xds/xds_manager.h"
#include "zelno-rpc/xds/xds_source_local_file.h"
#include "zelno-rpc/xds/xds_util.h"

DECLARE_bool(enable_mesh);

namespace {

using namespace zelno::rpc::xds;

const int kServices = 1000;

// Counts every notification, of every service.
class CountingWatcher : public XdsLiteWatcher {
public:
    void OnAdded(std::shared_ptr<mesh::MeshServiceDiscoveryInfo>) override { ++count; }
    void OnModified(std::shared_ptr<mesh::MeshServiceDiscoveryInfo>) override { ++count; }
    void OnRemoved(const std::string&) override { ++count; }
    std::atomic<long> count{0};
};

// 1,000 clusters, one listener and one route configuration with a host per service; `round`
// changes every host's timeout, so each change modifies every service.
std::string FileContent(int round) {
    testing::DumpContent content;
    std::vector<std::pair<std::string, std::string>> hosts;
    for (int i = 0; i < kServices; ++i) {
        const std::string name = std::to_string(i);
        content.clusters.emplace_back("v/c/1", testing::ClusterProto("c-" + name));
        hosts.emplace_back("svc-" + name, "c-" + name);
    }
    content.listeners.emplace_back("v/l/1", testing::ListenerProto("l1", "r1"));
    envoy::api::v2::RouteConfiguration routes = testing::RoutesProto("r1", hosts);
    for (auto& host : *routes.mutable_virtual_hosts()) {
        host.mutable_routes(0)->mutable_route()->mutable_timeout()->set_seconds(1 + round % 50);
    }
    content.routes.emplace_back("v/r/" + std::to_string(round), routes);
    return testing::ConfigDumpJson(content);
}

struct Files {
    Files() {
        char dir_template[] = "/tmp/xds_lite_bench_XXXXXX";
        dir = mkdtemp(dir_template);
        file = dir + "/xds.json";
    }
    ~Files() {
        unlink(file.c_str());
        unlink((file + ".tmp").c_str());
        rmdir(dir.c_str());
    }
    void Write(const std::string& text) const {
        std::ofstream(file + ".tmp") << text;
        rename((file + ".tmp").c_str(), file.c_str());
    }
    std::string dir;
    std::string file;
};

void BM_FileChangeToNotifications(benchmark::State& state) {
    logging::SetMinLogLevel(logging::ZLOG_WARNING);
    Files files;
    FLAGS_enable_mesh = false;
    FLAGS_force_enable_xds_manager = true;
    FLAGS_xds_config_source = "local";
    FLAGS_xds_local_file = files.file;
    FLAGS_wait_istio_xds_config_timeout_ms = 10000;
    std::vector<std::string> contents;
    for (int round = 0; round < 4; ++round) {
        contents.push_back(FileContent(round));
    }
    files.Write(contents[0]);
    XdsLiteManager manager(XdsManager::Instance());
    manager.Init();
    CountingWatcher watcher;
    manager.AddWatcher("*", &watcher);
    if (watcher.count.load() != kServices) {
        state.SkipWithError("the first load did not build every service");
    }
    int round = 0;
    for (auto _ : state) {
        // Two writes within one clock tick can share a modification time.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const long expected = watcher.count.load() + kServices;
        const std::string& text = contents[++round % contents.size()];
        std::ofstream(files.file + ".tmp") << text;
        const auto start = std::chrono::steady_clock::now();
        rename((files.file + ".tmp").c_str(), files.file.c_str());
        const auto deadline = start + std::chrono::seconds(10);
        while (watcher.count.load() < expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        const auto end = std::chrono::steady_clock::now();
        if (watcher.count.load() < expected) {
            state.SkipWithError("notifications did not arrive within 10 s");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["services"] = kServices;
    manager.RemoveWatcher("*", &watcher);
    XdsManager::Instance()->Stop();
}
BENCHMARK(BM_FileChangeToNotifications)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void BM_RereadFileJsonOnly(benchmark::State& state) {
    Files files;
    files.Write(FileContent(1));
    for (auto _ : state) {
        std::ifstream in(files.file);
        std::stringstream text;
        text << in.rdbuf();
        envoy::admin::v2alpha::ConfigDump dump;
        if (!JsonToProtobufMessage(text.str(), dump)) {
            state.SkipWithError("the file does not convert");
            break;
        }
        benchmark::DoNotOptimize(dump);
    }
    state.counters["services"] = kServices;
}
BENCHMARK(BM_RereadFileJsonOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
