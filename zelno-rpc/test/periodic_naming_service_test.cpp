// The polling loop of periodic naming sources: lists and service configurations reported each
// cycle, failed fetches that keep the last list and report no configuration, stopping while
// asleep, and the per-source naming plugins.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "zelno-rpc/naming_service_plugin.h"
#include "zelno-rpc/periodic_naming_service.h"
#include "zthread/zthread.h"

DECLARE_int32(ns_access_interval);

namespace zelno {
namespace rpc {
namespace {

// Succeeds for the first `successes` fetches, then fails; each success lists one server whose
// port is the fetch number and a configuration naming it.
class ScriptedPeriodicSource : public PeriodicNamingService {
public:
    explicit ScriptedPeriodicSource(int successes) : _successes(successes) {}
    std::atomic<int> fetches{0};
    std::string initialised_name;

    int Init(std::string* service_name) override {
        initialised_name = *service_name;
        *service_name = "rewritten";
        return 0;
    }
    int GetServiceConf(const char* service_name, std::vector<ServerNode>* servers,
                       std::map<std::string, std::string>* conf) override {
        const int n = fetches.fetch_add(1) + 1;
        if (n > _successes || std::string(service_name) != "rewritten") {
            return -1;
        }
        servers->push_back(ServerNode(base::EndPoint(base::IP_ANY, n)));
        (*conf)[""] = "fetch " + std::to_string(n);
        return 0;
    }
    int GetServers(const char*, std::vector<ServerNode>*) override { return -1; }
    NamingService* New() const override { return new ScriptedPeriodicSource(_successes); }
    void Destroy() override { delete this; }

private:
    int _successes;
};

// Records what the loop reports.
class RecordingActions : public NamingServiceActions {
public:
    void AddServers(const std::vector<ServerNode>&) override {}
    void RemoveServers(const std::vector<ServerNode>&) override {}
    void ResetServers(const std::vector<ServerNode>& servers) override {
        std::lock_guard<std::mutex> guard(mutex);
        lists.push_back(servers.size() == 1 ? servers[0].addr.port : -static_cast<int>(servers.size()));
    }
    void ResetServiceConf(const std::map<std::string, std::string>& conf) override {
        std::lock_guard<std::mutex> guard(mutex);
        confs.push_back(conf.empty() ? "empty" : conf.begin()->second);
    }
    std::mutex mutex;
    std::vector<int> lists;
    std::vector<std::string> confs;
};

struct LoopRun {
    PeriodicNamingService* source;
    RecordingActions* actions;
    int result = 1;
};

void* RunLoop(void* arg) {
    LoopRun* run = static_cast<LoopRun*>(arg);
    run->result = run->source->RunNamingService("full", run->actions);
    return nullptr;
}

class PeriodicNamingServiceTest : public ::testing::Test {
protected:
    void SetUp() override { FLAGS_ns_access_interval = 0; }
    void TearDown() override { FLAGS_ns_access_interval = 5; }

    // Runs the loop in a zthread until `fetches` fetches were made, then stops it.
    int RunUntil(ScriptedPeriodicSource* source, RecordingActions* actions, int fetches) {
        LoopRun run{source, actions};
        zthread_t tid;
        EXPECT_EQ(0, zthread_start_background(&tid, nullptr, RunLoop, &run));
        for (int i = 0; i < 5000 && source->fetches.load() < fetches; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        zthread_stop(tid);
        zthread_join(tid, nullptr);
        return run.result;
    }
};

TEST_F(PeriodicNamingServiceTest, FailedFetchKeepsListAndReportsNoConfiguration) {
    ScriptedPeriodicSource source(2);
    RecordingActions actions;
    EXPECT_EQ(0, RunUntil(&source, &actions, 6));
    EXPECT_EQ("full", source.initialised_name);
    ASSERT_GE(actions.lists.size(), 2u);
    // Two lists, then nothing: the watchers keep the last one.
    EXPECT_EQ(1, actions.lists[0]);
    EXPECT_EQ(2, actions.lists[1]);
    EXPECT_EQ(2u, actions.lists.size());
    // A failed fetch must not read as a configuration that turned empty.
    ASSERT_EQ(2u, actions.confs.size());
    EXPECT_EQ("fetch 1", actions.confs[0]);
    EXPECT_EQ("fetch 2", actions.confs[1]);
}

TEST_F(PeriodicNamingServiceTest, FailedFirstFetchReportsAnEmptyList) {
    ScriptedPeriodicSource source(0);
    RecordingActions actions;
    EXPECT_EQ(0, RunUntil(&source, &actions, 3));
    ASSERT_EQ(1u, actions.lists.size());
    EXPECT_EQ(0, actions.lists[0]);
    EXPECT_TRUE(actions.confs.empty());
}

TEST_F(PeriodicNamingServiceTest, StopWhileAsleepEndsTheLoopAtOnce) {
    FLAGS_ns_access_interval = 3600;
    ScriptedPeriodicSource source(5);
    RecordingActions actions;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(0, RunUntil(&source, &actions, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    EXPECT_EQ(1, source.fetches.load());
}

// A plugin kind that counts what it sees.
class CountingPlugin : public NamingServicePlugin {
public:
    NamingServicePlugin* New() const override { return new CountingPlugin; }
    void Collect(const LoadBalancer::CallInfo&, const LoadBalancer*) override {}
    void AddLoadBalancer(LoadBalancer*, bool, const std::string&,
                         const mesh::NamingServicePluginConf&) override {}
    void RemoveLoadBalancer(LoadBalancer*, bool, const std::string&) override {}
    int Process(const std::vector<ServerNode>& servers) override {
        processed.fetch_add(1);
        return 0;
    }
    void SetServiceName(const char* name) override { service_name = name; }
    std::atomic<int> processed{0};
    std::string service_name;
};

TEST_F(PeriodicNamingServiceTest, PluginsAreMadeOncePerKindAndSeeEveryFetch) {
    static CountingPlugin prototype;
    NamingServicePluginExtension()->Register("counting_test", &prototype);
    ScriptedPeriodicSource source(1);
    EXPECT_EQ(nullptr, source.GetOrNewPlugin("no_such_plugin", "svc"));
    std::shared_ptr<NamingServicePlugin> plugin = source.GetOrNewPlugin("counting_test", "svc");
    ASSERT_NE(nullptr, plugin);
    EXPECT_EQ(plugin, source.GetOrNewPlugin("counting_test", "svc"));
    // Another letter case is another entry of the same kind.
    EXPECT_NE(plugin, source.GetOrNewPlugin("COUNTING_TEST", "svc"));
    CountingPlugin* counting = static_cast<CountingPlugin*>(plugin.get());
    EXPECT_EQ("svc", counting->service_name);
    RecordingActions actions;
    RunUntil(&source, &actions, 4);
    // Also the failed fetches are shown to plugins.
    EXPECT_GE(counting->processed.load(), 3);
}

TEST_F(PeriodicNamingServiceTest, NegativeIntervalIsRefused) {
    EXPECT_TRUE(gflags::SetCommandLineOption("ns_access_interval", "-1").empty());
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
