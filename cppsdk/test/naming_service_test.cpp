#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cppsdk/naming_service/naming_service.h"
#include "cppsdk/naming_service/zns_resolver.h"

namespace zelno {
namespace zobs {
namespace cppsdk {
namespace {

// A naming agent of the test's making: services and their instances, changeable at any time.
class FakeResolver : public ZnsResolver {
public:
    void set(const std::string& service, std::vector<ZnsInstanceAddress> instances,
             int rc = 0) {
        std::lock_guard<std::mutex> lock(_mutex);
        _services[service] = {rc, std::move(instances)};
    }
    int queries() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _queries;
    }

    int get_instance_by_service(const std::string& service_name,
                                std::vector<ZnsInstanceAddress>* instances) override {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_queries;
        auto found = _services.find(service_name);
        if (found == _services.end()) {
            return -5;
        }
        *instances = found->second.second;
        return found->second.first;
    }
    std::string error_to_string(int code) override { return "code " + std::to_string(code); }

private:
    std::mutex _mutex;
    std::map<std::string, std::pair<int, std::vector<ZnsInstanceAddress>>> _services;
    int _queries = 0;
};

ZnsInstanceAddress instance(const std::string& ip, int port, int status = 0) {
    ZnsInstanceAddress address;
    address.host_ip = ip;
    address.port = port;
    address.status = status;
    return address;
}

class NamingServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        _resolver = std::make_shared<FakeResolver>();
        set_zns_resolver(_resolver);
    }
    void TearDown() override { set_zns_resolver(nullptr); }

    std::shared_ptr<FakeResolver> _resolver;
};

TEST_F(NamingServiceTest, ConvertRotatesOverUsableInstancesAndKeepsThePath) {
    _resolver->set("zobs-two", {instance("10.0.0.1", 80), instance("10.0.0.2", 81),
                                instance("10.0.0.3", 82, 1)});
    std::string first = NamingService::convert("zns://zobs-two/p/x", false);
    std::string second = NamingService::convert("zns://zobs-two/p/x", false);
    std::string third = NamingService::convert("zns://zobs-two/p/x", false);
    EXPECT_EQ((std::set<std::string>{"10.0.0.1:80/p/x", "10.0.0.2:81/p/x"}),
              (std::set<std::string>{first, second}));
    EXPECT_EQ(first, third);
    EXPECT_TRUE(NamingService::instance()->is_running());

    _resolver->set("zobs-one", {instance("10.0.0.9", 90)});
    EXPECT_EQ("10.0.0.9:90", NamingService::convert("zns://zobs-one", false));
    EXPECT_EQ("10.0.0.9:90", NamingService::convert("zns://zobs-one", true));

    _resolver->set("zobs-down", {instance("10.0.0.4", 80, 2)});
    EXPECT_EQ("", NamingService::convert("zns://zobs-down/p", false));
    EXPECT_EQ("", NamingService::convert("zns://unknown-service", false));
}

TEST_F(NamingServiceTest, PlainEndpointsNeverReachTheNamingAgent) {
    EXPECT_EQ("10.1.1.1:8080", NamingService::convert("10.1.1.1:8080", false));
    EXPECT_EQ("zns:/x", NamingService::convert("zns:/x", false));
    EXPECT_EQ(0, _resolver->queries());
}

TEST_F(NamingServiceTest, FailoverSkipsOneAddress) {
    NamingService naming;
    _resolver->set("three", {instance("a", 1), instance("b", 2), instance("c", 3)});
    std::string normal = naming.znslookup("three", false);
    std::string failover = naming.znslookup("three", true);
    const std::vector<std::string> ring = {"a:1", "b:2", "c:3"};
    size_t at = std::find(ring.begin(), ring.end(), normal) - ring.begin();
    ASSERT_LT(at, ring.size());
    EXPECT_EQ(ring[(at + 2) % 3], failover);
}

TEST_F(NamingServiceTest, RefreshFollowsTheAgentAndKeepsAddressesWhenItFails) {
    NamingService naming;
    _resolver->set("svc", {instance("a", 1)});
    EXPECT_EQ("a:1", naming.znslookup("svc", false));

    _resolver->set("svc", {instance("b", 2)});
    naming.refresh_once();
    EXPECT_EQ("b:2", naming.znslookup("svc", false));

    _resolver->set("svc", {instance("c", 3)}, -3);
    naming.refresh_once();
    EXPECT_EQ("b:2", naming.znslookup("svc", false));

    _resolver->set("svc", {instance("d", 4)}, kZnsFewerInstancesThanThreshold);
    naming.refresh_once();
    EXPECT_EQ("d:4", naming.znslookup("svc", false));

    _resolver->set("svc", {});
    naming.refresh_once();
    EXPECT_EQ("", naming.znslookup("svc", false));
}

TEST_F(NamingServiceTest, ConcurrentFirstLookupsMakeOneEntryAndOneThread) {
    _resolver->set("race", {instance("a", 1), instance("b", 2)});
    int queries_before = _resolver->queries();
    std::unique_ptr<NamingService> naming(new NamingService());
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&]() {
            for (int k = 0; k < 50; ++k) {
                std::string address = naming->znslookup("race", false);
                std::lock_guard<std::mutex> lock(mutex);
                seen.insert(address);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ((std::set<std::string>{"a:1", "b:2"}), seen);
    EXPECT_TRUE(naming->is_running());
    // One query made the entry; the refresh thread's first pass may have made one more.
    EXPECT_LE(_resolver->queries() - queries_before, 2);

    auto started = std::chrono::steady_clock::now();
    naming.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
