// The ADS stream source against the fake control plane of testing/fakes/ads_server.py (gRPC with
// python3-grpcio): what it asks, what it acknowledges or refuses, and when it re-makes the stream.

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "testing/cpp/fake_process.h"
#include "testing/cpp/scoped_environment.h"
#include "zelno-rpc/details/stream_channel.h"
#include "zelno-rpc/xds/xds_manager.h"
#include "zelno-rpc/xds/xds_source_istio.h"
#include "zelno-rpc/xds/test/test_certificates.h"

DECLARE_bool(enable_mesh);

namespace zelno {
namespace rpc {
namespace xds {
namespace {

using tovra::testing::FakeProcess;

std::unique_ptr<FakeProcess> StartFake(const std::string& name,
                                       const std::vector<std::string>& args) {
    FakeProcess::Options options;
    options.args = args;
    std::string error;
    std::unique_ptr<FakeProcess> fake = FakeProcess::Start(name, options, &error);
    EXPECT_NE(nullptr, fake) << error;
    return fake;
}

std::unique_ptr<FakeProcess> StartAds(const std::vector<std::string>& args) {
    return StartFake("ads_server.py", args);
}

// The fake's records of one command as a parsed document.
std::unique_ptr<rapidjson::Document> Ask(FakeProcess* fake, const std::string& command) {
    std::string reply;
    EXPECT_TRUE(fake->Command(command, &reply));
    std::unique_ptr<rapidjson::Document> document(new rapidjson::Document);
    document->Parse(reply.c_str());
    return document;
}

int OpenedStreams(FakeProcess* fake) {
    auto reply = Ask(fake, "{\"cmd\": \"streams\"}");
    return reply->IsObject() && reply->HasMember("streams") ? (*reply)["streams"].GetInt() : -1;
}

// Waits (bounded) for `condition`.
template <typename Condition>
bool Eventually(Condition condition, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

class XdsAdsTest : public ::testing::Test {
protected:
    void SetUp() override {
        _environment.Set("CONTAINER_ID", "pod-7.ns.myapp");
        _environment.Set("CORVEX_RESOURCE_PORT_RANGE", "8000-8010");
        _environment.Set("CORVEX_HOST_IP", "10.0.0.7");
        _environment.Set("MESH_CONFIG_NAMESPACE", "ns1");
        _environment.Set("MESH_ISTIO_ADDR", nullptr);
        FLAGS_enable_mesh = false;
        FLAGS_force_enable_xds_manager = true;
        FLAGS_xds_config_source = "istio";
        FLAGS_istio_ads_allow_plaintext = true;
        FLAGS_wait_istio_xds_config_timeout_ms = 5000;
    }
    void TearDown() override {
        XdsManager::Instance()->Stop();
        FLAGS_istio_keep_alive_timeout_ms = 100000;
    }

    tovra::testing::ScopedEnvironment _environment;
};

TEST_F(XdsAdsTest, AsksAcknowledgesAndRefusesABadResource) {
    auto fake = StartAds({"--ping-ms", "200"});
    ASSERT_NE(nullptr, fake);
    FLAGS_istio_addr = "list://127.0.0.1:" + std::to_string(fake->port());
    XdsManager* manager = XdsManager::Instance();
    ASSERT_EQ(SUCCESS, manager->Start());
    EXPECT_EQ(2u, manager->ListCdsConfig().size());
    EXPECT_EQ(1u, manager->ListLdsConfig().size());
    ASSERT_EQ(1u, manager->ListRdsConfig().size());
    EXPECT_EQ("r-v1", manager->ListRdsConfig().at("r1")->version_info);

    // Wait for the acknowledgement of the route configurations, the last request of the round.
    auto seen = [&] { return Ask(fake.get(), "{\"cmd\": \"seen\"}"); };
    ASSERT_TRUE(Eventually([&] { return (*seen())["seen"].Size() >= 6; }, 5000));
    auto document = seen();
    const rapidjson::Value& requests = (*document)["seen"];
    struct Expected {
        const char* type;
        const char* version;
        bool has_nonce;
        const char* names;
    } expected[] = {
        {"Cluster", "", false, ""},
        {"Listener", "", false, ""},
        {"Cluster", "c-v1", true, ""},
        {"Listener", "l-v1", true, ""},
        {"RouteConfiguration", "", false, "r1"},
        {"RouteConfiguration", "r-v1", true, "r1"},
    };
    for (size_t i = 0; i < 6; ++i) {
        const rapidjson::Value& request = requests[static_cast<rapidjson::SizeType>(i)];
        SCOPED_TRACE(i);
        EXPECT_EQ(std::string("type.googleapis.com/envoy.api.v2.") + expected[i].type,
                  request["type_url"].GetString());
        EXPECT_EQ(expected[i].version, std::string(request["version_info"].GetString()));
        EXPECT_EQ(expected[i].has_nonce, request["response_nonce"].GetStringLength() > 0);
        std::string names;
        for (const auto& name : request["resource_names"].GetArray()) names += name.GetString();
        EXPECT_EQ(expected[i].names, names);
        EXPECT_EQ("sidecar~10.0.0.7~pod-7.ns.myapp~DNSDomain",
                  std::string(request["node_id"].GetString()));
    }

    // A response with a resource that does not unpack is refused with the last accepted version
    // and its own nonce; the stored clusters stay.
    Ask(fake.get(), "{\"cmd\": \"bad_clusters\", \"on\": true}");
    Ask(fake.get(), "{\"cmd\": \"push_clusters\", \"version\": \"c-v2\"}");
    ASSERT_TRUE(Eventually([&] { return (*seen())["seen"].Size() >= 7; }, 5000));
    document = seen();
    const rapidjson::Value& refusal = (*document)["seen"][6];
    EXPECT_EQ(std::string("type.googleapis.com/envoy.api.v2.Cluster"),
              refusal["type_url"].GetString());
    EXPECT_EQ(std::string("c-v1"), refusal["version_info"].GetString());
    EXPECT_GT(refusal["response_nonce"].GetStringLength(), 0u);
    EXPECT_EQ(2u, manager->ListCdsConfig().size());
    EXPECT_EQ("c-v1", manager->ListCdsConfig().at("c1")->version_info);
    EXPECT_EQ(1, OpenedStreams(fake.get()));  // a refusal keeps the stream
}

TEST_F(XdsAdsTest, StreamWithoutPingIsMadeAgain) {
    FLAGS_istio_keep_alive_timeout_ms = 700;
    auto fake = StartAds({});
    ASSERT_NE(nullptr, fake);
    FLAGS_istio_addr = "list://127.0.0.1:" + std::to_string(fake->port());
    ASSERT_EQ(SUCCESS, XdsManager::Instance()->Start());
    EXPECT_TRUE(Eventually([&] { return OpenedStreams(fake.get()) >= 2; }, 8000));
}

TEST_F(XdsAdsTest, RemovingTheChosenServerEndsTheStream) {
    auto first = StartAds({"--ping-ms", "200"});
    auto second = StartAds({"--ping-ms", "200"});
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    char path_template[] = "/tmp/xds_servers_XXXXXX";
    const int fd = mkstemp(path_template);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string path = path_template;
    std::ofstream(path) << "127.0.0.1:" << first->port() << "\n127.0.0.1:" << second->port()
                        << "\n";
    FLAGS_istio_addr = "file://" + path;
    ASSERT_EQ(SUCCESS, XdsManager::Instance()->Start());
    FakeProcess* chosen = OpenedStreams(first.get()) > 0 ? first.get() : second.get();
    FakeProcess* other = chosen == first.get() ? second.get() : first.get();
    ASSERT_EQ(1, OpenedStreams(chosen));
    {
        std::ofstream rewrite(path + ".tmp");
        rewrite << "127.0.0.1:" << other->port() << "\n";
    }
    ASSERT_EQ(0, rename((path + ".tmp").c_str(), path.c_str()));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually([&] { return OpenedStreams(other) >= 1; }, 10000));
    const auto waited = std::chrono::steady_clock::now() - begin;
    // The file source notices within its own period; the stream ends within the 5 s read.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 8000);
    XdsManager::Instance()->Stop();
    unlink(path.c_str());
}

TEST_F(XdsAdsTest, StreamIsTlsWithTheServerVerified) {
    TestCertificates certificates;
    ASSERT_TRUE(certificates.is_ready);
    auto fake = StartAds({"--ping-ms", "200", "--tls-cert", certificates.certificate(),
                          "--tls-key", certificates.key()});
    ASSERT_NE(nullptr, fake);
    FLAGS_istio_addr = "list://127.0.0.1:" + std::to_string(fake->port());
    FLAGS_istio_ads_allow_plaintext = false;
    FLAGS_istio_ads_tls_server_name = "localhost";
    // Without the test CA the server is not trusted: no configuration arrives.
    FLAGS_istio_ads_tls_ca_file = "";
    FLAGS_wait_istio_xds_config_timeout_ms = 1500;
    XdsManager* manager = XdsManager::Instance();
    ASSERT_EQ(SUCCESS, manager->Start());
    EXPECT_TRUE(manager->ListCdsConfig().empty());
    EXPECT_EQ(0u, (*Ask(fake.get(), "{\"cmd\": \"seen\"}"))["seen"].Size());
    manager->Stop();

    FLAGS_istio_ads_tls_ca_file = certificates.ca();
    FLAGS_wait_istio_xds_config_timeout_ms = 5000;
    ASSERT_EQ(SUCCESS, manager->Start());
    EXPECT_EQ(2u, manager->ListCdsConfig().size());
    EXPECT_EQ(1u, manager->ListRdsConfig().size());
    manager->Stop();
    FLAGS_istio_ads_tls_ca_file = "";
    FLAGS_istio_ads_tls_server_name = "";
}

// A control plane scripted frame by frame: responses cut into small DATA frames, and streams
// ended by RST_STREAM or GOAWAY after the cluster acknowledgement, which the source re-makes.
TEST_F(XdsAdsTest, FrameLevelCases) {
    for (const char* end : {"rst", "goaway"}) {
        SCOPED_TRACE(end);
        auto fake = StartFake("h2_control_plane.py", {});
        ASSERT_NE(nullptr, fake);
        std::string reply;
        ASSERT_TRUE(fake->Command(std::string("{\"cmd\": \"script\", \"split\": 7, "
                                              "\"end_after_ack\": \"") +
                                      end + "\"}",
                                  &reply));
        FLAGS_istio_addr = "list://127.0.0.1:" + std::to_string(fake->port());
        XdsManager* manager = XdsManager::Instance();
        ASSERT_EQ(SUCCESS, manager->Start());
        EXPECT_EQ(2u, manager->ListCdsConfig().size());
        EXPECT_TRUE(Eventually([&] { return OpenedStreams(fake.get()) >= 2; }, 5000));
        EXPECT_EQ(0, manager->Stop());
    }
}

TEST_F(XdsAdsTest, NoAddressDeclinesQuietly) {
    FLAGS_istio_addr = "";
    EXPECT_EQ(DISABLE_XDS_MANAGER, XdsManager::Instance()->Start());
}

}  // namespace
}  // namespace xds
}  // namespace rpc
}  // namespace zelno
