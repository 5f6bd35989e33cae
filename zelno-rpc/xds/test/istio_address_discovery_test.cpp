// The control-plane address discovery against the provider fake of
// testing/fakes/address_provider.py, over TLS with a test CA and over plain HTTP.

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "testing/cpp/fake_process.h"
#include "testing/cpp/scoped_environment.h"
#include "zelno-rpc/xds/istio_address_discovery.h"
#include "zelno-rpc/xds/paas_runtime.h"
#include "zelno-rpc/xds/test/test_certificates.h"

namespace zelno {
namespace rpc {
namespace xds {
namespace {

using tovra::testing::FakeProcess;
using tovra::testing::ScopedEnvironment;

class CountingWatcher : public IstioAddressWatcher {
public:
    void OnAddressChanged(const IstioAddress& address) override {
        last = address;
        ++count;
    }
    std::string Name() const override { return "CountingWatcher"; }
    std::atomic<int> count{0};
    IstioAddress last;
};

std::unique_ptr<FakeProcess> StartProvider(const std::vector<std::string>& args) {
    FakeProcess::Options options;
    options.args = args;
    std::string error;
    std::unique_ptr<FakeProcess> fake = FakeProcess::Start("address_provider.py", options, &error);
    EXPECT_NE(nullptr, fake) << error;
    return fake;
}

std::unique_ptr<rapidjson::Document> Seen(FakeProcess* fake) {
    std::string reply;
    EXPECT_TRUE(fake->Command("{\"cmd\": \"seen\"}", &reply));
    std::unique_ptr<rapidjson::Document> document(new rapidjson::Document);
    document->Parse(reply.c_str());
    return document;
}

void SetReply(FakeProcess* fake, const std::string& body) {
    std::string reply;
    ASSERT_TRUE(fake->Command("{\"cmd\": \"reply\", \"body\": " + FakeProcess::Quote(body) + "}",
                              &reply));
}

const char* const kReply =
    "{\"result\": {\"address\": \"cpname\", \"grpcPort\": \"15010\", "
    "\"configNamespace\": \"ns1\"}}";

class IstioAddressDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        FLAGS_enable_mesh_istio_addr_discovery = true;
        FLAGS_mesh_paas_runtime_paas_type = 3;
        _environment.Set("KUBERNETES_APP", "shop");
        _environment.Set("HOSTNAME", "host1.idc1");
        _environment.Set("KUBERNETES_NAMESPACE", "team ns~1");
        _environment.Set("KUBERNETES_POD_NAME", nullptr);
        _environment.Set("MESH_ISTIO_ADDR_QUERY_INTERVAL", "5");
        _environment.Set("MESH_ISTIO_ADDR_PROVIDER_TOKEN", "provider-token");
        _runtime.reset(new PaasRuntime);
        ASSERT_TRUE(_runtime->is_initialized());
    }
    void TearDown() override {
        FLAGS_enable_mesh_istio_addr_discovery = false;
        FLAGS_mesh_paas_runtime_paas_type = 0;
    }
    ScopedEnvironment _environment;
    std::unique_ptr<PaasRuntime> _runtime;
};

TEST_F(IstioAddressDiscoveryTest, AsksOverTlsAndNotifiesOnlyChanges) {
    TestCertificates certificates;
    ASSERT_TRUE(certificates.is_ready);
    auto fake = StartProvider(
        {"--tls-cert", certificates.certificate(), "--tls-key", certificates.key()});
    ASSERT_NE(nullptr, fake);
    SetReply(fake.get(), kReply);
    _environment.Set("MESH_ISTIO_ADDR_PROVIDER_DOMAIN",
                     ("https://localhost:" + std::to_string(fake->port())).c_str());
    _environment.Set("MESH_ISTIO_ADDR_PROVIDER_CA_FILE", certificates.ca().c_str());
    IstioAddressDiscovery discovery(_runtime.get(), false);
    ASSERT_TRUE(discovery.is_initialized());
    CountingWatcher watcher;
    ASSERT_EQ(0, discovery.AddWatcher(&watcher));
    EXPECT_EQ(0, watcher.count.load());  // nothing known yet

    EXPECT_TRUE(discovery.Query());
    EXPECT_EQ(1, watcher.count.load());
    EXPECT_EQ("zns://cpname:15010", watcher.last.ns_url);
    EXPECT_EQ("ns1", watcher.last.config_namespace);
    EXPECT_FALSE(discovery.Query());  // the same answer
    EXPECT_EQ(1, watcher.count.load());

    auto seen = Seen(fake.get());
    ASSERT_EQ(2u, (*seen)["seen"].Size());
    const rapidjson::Value& request = (*seen)["seen"][0];
    EXPECT_TRUE(request["tls"].GetBool());
    EXPECT_EQ(std::string("provider-token"), request["authorization"].GetString());
    EXPECT_EQ(std::string("/v1/internal/config/control-plane/address"),
              request["path"].GetString());
    EXPECT_EQ(std::string("team ns~1"), request["query"]["namespace"].GetString());
    EXPECT_EQ(std::string("QTV"), request["query"]["paasType"].GetString());
    EXPECT_EQ(std::string(""), request["query"]["podName"].GetString());

    // A later watcher hears the known address at once.
    CountingWatcher late;
    ASSERT_EQ(0, discovery.AddWatcher(&late));
    EXPECT_EQ(1, late.count.load());
    EXPECT_EQ(0, discovery.RemoveWatcher(&late));
    EXPECT_EQ(0, discovery.RemoveWatcher(&watcher));
}

TEST_F(IstioAddressDiscoveryTest, UntrustedCertificateIsRefused) {
    TestCertificates certificates;
    ASSERT_TRUE(certificates.is_ready);
    auto fake = StartProvider(
        {"--tls-cert", certificates.certificate(), "--tls-key", certificates.key()});
    ASSERT_NE(nullptr, fake);
    SetReply(fake.get(), kReply);
    _environment.Set("MESH_ISTIO_ADDR_PROVIDER_DOMAIN",
                     ("https://localhost:" + std::to_string(fake->port())).c_str());
    _environment.Set("MESH_ISTIO_ADDR_PROVIDER_CA_FILE", nullptr);  // the system's CAs
    IstioAddressDiscovery discovery(_runtime.get(), false);
    ASSERT_TRUE(discovery.is_initialized());
    EXPECT_FALSE(discovery.Query());
    EXPECT_FALSE(discovery.CurrentAddress().IsValid());
}

TEST_F(IstioAddressDiscoveryTest, TokenNeverGoesOverPlainHttp) {
    auto fake = StartProvider({});
    ASSERT_NE(nullptr, fake);
    SetReply(fake.get(), kReply);
    _environment.Set("MESH_ISTIO_ADDR_PROVIDER_DOMAIN",
                     ("http://127.0.0.1:" + std::to_string(fake->port())).c_str());
    IstioAddressDiscovery discovery(_runtime.get(), false);
    ASSERT_TRUE(discovery.is_initialized());
    EXPECT_TRUE(discovery.Query());
    auto seen = Seen(fake.get());
    ASSERT_EQ(1u, (*seen)["seen"].Size());
    EXPECT_TRUE((*seen)["seen"][0]["authorization"].IsNull());
}

TEST(IstioAddressReplyTest, ParseQueryResult) {
    const struct {
        const char* body;
        bool parses;
        const char* ns_url;
    } cases[] = {
        {"{\"result\":{\"address\":\"cpname\",\"grpcPort\":\"15010\"}}", true,
         "zns://cpname:15010"},
        {"{\"result\":{\"address\":\"cpname\"}}", true, "zns://cpname"},
        {"{\"result\":{\"address\":\"cpname\",\"grpcPort\":15010}}", true, "zns://cpname"},
        {"[1]", false, ""},
        {"{\"result\":{}} trailing", false, ""},
        {"{\"result\":\"text\"}", false, ""},
    };
    for (const auto& c : cases) {
        auto result = IstioAddressDiscovery::ParseQueryResult(c.body);
        EXPECT_EQ(c.parses, result != nullptr) << c.body;
        if (result != nullptr) EXPECT_EQ(c.ns_url, result->GetNsUrl()) << c.body;
    }
}

}  // namespace
}  // namespace xds
}  // namespace rpc
}  // namespace zelno
