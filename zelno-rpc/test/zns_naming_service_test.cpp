// The zns naming source and its mesh side: name lists and parameters, the isolation revisor,
// naming-service options, MeshEnvInit, the sidecar's zns endpoint and mesh-lite discovery, and
// channels on "zns://" URLs resolved through a fake naming agent (testing/fakes/naming_agent.py)
// with a fake sidecar (testing/fakes/mesh_sidecar.py).

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "naming-lib/src/trevik_naming.h"
#include "proto/zelno/rpc/testing/echo.pb.h"
#include "testing/cpp/fake_process.h"
#include "testing/cpp/scoped_environment.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/mesh_env.h"
#include "zelno-rpc/details/naming_service_options.h"
#include "zelno-rpc/details/xds_lite.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/naming_revisor.h"
#include "zelno-rpc/policy/isolation_naming_revisor.h"
#include "zelno-rpc/policy/zelno_naming_service.h"
#include "zelno-rpc/server.h"

DECLARE_int32(ns_access_interval);

namespace zelno {
namespace rpc {

namespace {

using policy::ZelnoNamingService;
using policy::ZelnoNamingServiceHacker;
using tovra::testing::FakeProcess;
using tovra::testing::ScopedEnvironment;

ServerNode Node(const std::string& address, const std::string& tag = "") {
    base::EndPoint point;
    EXPECT_EQ(0, base::str2endpoint(address.c_str(), &point)) << address;
    return ServerNode(point, tag);
}

std::vector<std::string> Addresses(const std::vector<ServerNode>& servers) {
    std::vector<std::string> texts;
    for (const ServerNode& server : servers) {
        texts.push_back(base::endpoint2str(server.addr).c_str() + std::string(
                            server.tag.empty() ? "" : "/" + server.tag));
    }
    return texts;
}

// ---- pure parts --------------------------------------------------------------------------------

TEST(IsolationRevisorTest, ConfinesToTheClientsZone) {
    const std::string config =
        R"({"enable": true, "env_key": "ZONE", "zns_tag_key": "zone", "values": ["a", "b"]})";
    struct Case {
        std::string config;
        const char* zone;
        int init_rc;
        std::vector<std::string> expected;
    } cases[] = {
        {config, "a", 0, {"127.0.0.1:1/zone:a", "127.0.0.1:3/zone:a,w:1"}},
        {config, "c", 0, {"127.0.0.1:1/zone:a", "127.0.0.1:2/zone:b", "127.0.0.1:3/zone:a,w:1"}},
        {config, nullptr, 0,
         {"127.0.0.1:1/zone:a", "127.0.0.1:2/zone:b", "127.0.0.1:3/zone:a,w:1"}},
        {R"({"enable": "true", "env_key": "ZONE", "zns_tag_key": "zone", "values": ["a"]})", "a",
         0, {"127.0.0.1:1/zone:a", "127.0.0.1:2/zone:b", "127.0.0.1:3/zone:a,w:1"}},
        {R"({"enable": true, "env_key": "ZONE", "zns_tag_key": "zone", "values": []})", "a", 0,
         {"127.0.0.1:1/zone:a", "127.0.0.1:2/zone:b", "127.0.0.1:3/zone:a,w:1"}},
        {"[1, 2]", "a", -1, {}},
    };
    for (const Case& c : cases) {
        ScopedEnvironment environment;
        environment.Set("ZONE", c.zone);
        std::unique_ptr<NamingRevisor> revisor(IsolationNamingRevisor().New());
        ASSERT_EQ(c.init_rc, revisor->Init("svc", c.config)) << c.config;
        if (c.init_rc != 0) continue;
        std::vector<ServerNode> servers{Node("127.0.0.1:1", "zone:a"), Node("127.0.0.1:2", "zone:b"),
                                        Node("127.0.0.1:3", "zone:a,w:1")};
        EXPECT_EQ(0, revisor->Revise(&servers, true));
        EXPECT_EQ(c.expected, Addresses(servers)) << c.config << " ZONE=" << (c.zone ? c.zone : "");
    }
    // No server of the zone: the list passes whole.
    ScopedEnvironment environment;
    environment.Set("ZONE", "b");
    IsolationNamingRevisor revisor;
    ASSERT_EQ(0, revisor.Init("svc", config));
    std::vector<ServerNode> servers{Node("127.0.0.1:1", "zone:a"), Node("127.0.0.1:2", "bad")};
    EXPECT_EQ(0, revisor.Revise(&servers));
    EXPECT_EQ(2u, servers.size());
}

TEST(NamingServiceOptionsTest, ParseTable) {
    struct Case {
        std::string text;
        bool is_mesh, is_mesh_lite, use_rero;
        int timeout_ms;
        std::string lb_type, lb_config_json;
    } cases[] = {
        {"", false, false, false, NS_UNSET_MAGIC_NUM, "", ""},
        {"not json", false, false, false, NS_UNSET_MAGIC_NUM, "", ""},
        {"[1]", false, false, false, NS_UNSET_MAGIC_NUM, "", ""},
        {R"({"is_mesh": true} x)", false, false, false, NS_UNSET_MAGIC_NUM, "", ""},
        {R"({"is_mesh_lite": true, "rpc_options": {"timeout_ms": 200, "lb_type": "rr",
            "lb_config": {"a": 1, "b": [true]}}})",
         false, true, false, 200, "rr", R"({"a":1,"b":[true]})"},
        {R"({"is_mesh_lite": false, "rpc_options": {"timeout_ms": 200}})", false, false, false,
         NS_UNSET_MAGIC_NUM, "", ""},
        {R"({"is_mesh": true, "timeout_ms": 300})", true, false, false, 300, "", ""},
        {R"({"timeout_ms": 300})", false, false, false, NS_UNSET_MAGIC_NUM, "", ""},
        {R"({"is_mesh": true, "timeout_ms": 2.5})", true, false, false, NS_UNSET_MAGIC_NUM, "", ""},
        {R"({"is_mesh": true, "timeout_ms": "300"})", true, false, false, NS_UNSET_MAGIC_NUM, "",
         ""},
        {R"({"is_mesh": true, "timeout_ms": 4294967296})", true, false, false,
         NS_UNSET_MAGIC_NUM, "", ""},
        {R"({"is_mesh_lite": true, "rpc_options": {"lb_config": "x"}})", false, true, false,
         NS_UNSET_MAGIC_NUM, "", ""},
        {R"({"is_mesh_lite": true, "rpc_options": {"lb_config": {}}})", false, true, false,
         NS_UNSET_MAGIC_NUM, "", "{}"},
        {R"({"use_rero": true})", false, false, true, NS_UNSET_MAGIC_NUM, "", ""},
    };
    for (const Case& c : cases) {
        NamingServiceOptions options;
        options.ParseOptions(c.text);
        EXPECT_EQ(c.is_mesh, options.is_mesh) << c.text;
        EXPECT_EQ(c.is_mesh_lite, options.is_mesh_lite) << c.text;
        EXPECT_EQ(c.use_rero, options.use_rero) << c.text;
        EXPECT_EQ(c.timeout_ms, options.timeout_ms) << c.text;
        EXPECT_EQ(c.lb_type, options.lb_type) << c.text;
        EXPECT_EQ(c.lb_config_json, options.lb_config_json) << c.text;
    }
    NamingServiceOptions both;
    both.ParseOptions(R"({"is_mesh": true, "is_mesh_lite": true, "use_rero": true,
        "rpc_options": {"max_retry": 3, "flow_drop_ratio": 50, "backup_request": {"x": 1}}})");
    EXPECT_TRUE(both.isMeshMode());
    EXPECT_EQ(3, both.max_retry);
    EXPECT_EQ(50, both.flow_drop_ratio);
    EXPECT_EQ(R"({"x":1})", both.timeout_policy_option_json);
    both.TurnOffMeshMode();
    EXPECT_FALSE(both.isMeshMode());
    EXPECT_FALSE(both.use_rero);
    EXPECT_EQ(3, both.max_retry);
}

TEST(MeshEnvTest, MeshConfigTable) {
    struct Case {
        const char* config;
        std::string use_xds_lite, sidecar, istio;
    } cases[] = {
        {"sidecar|127.0.0.1:15000", "true", "127.0.0.1:15000", "<unset>"},
        {" SIDECAR | 127.0.0.1:1 |rest", "true", "127.0.0.1:1", "<unset>"},
        {"sidecarless|istiod:15010", "<unset>", "<unset>", "istiod:15010"},
        {"sidecar", "old", "old", "old"},
        {"other|x", "old", "old", "old"},
        {nullptr, "old", "old", "old"},
    };
    for (const Case& c : cases) {
        ScopedEnvironment environment;
        environment.Set("MESH_CONFIG", c.config);
        environment.Set("USE_XDS_LITE", "old");
        environment.Set("MESH_SIDECAR_ADMIN_ADDRESS", "old");
        environment.Set("MESH_ISTIO_ADDR", "old");
        ApplyMeshConfigFromEnvironment();
        EXPECT_EQ(c.use_xds_lite, environment.Get("USE_XDS_LITE")) << (c.config ? c.config : "");
        EXPECT_EQ(c.sidecar, environment.Get("MESH_SIDECAR_ADMIN_ADDRESS"));
        EXPECT_EQ(c.istio, environment.Get("MESH_ISTIO_ADDR"));
    }
    ScopedEnvironment environment;
    for (const char* name : {"MESH_SIDECAR_ADMIN_ADDRESS", "MESH_ZNS_ADDRESS"}) {
        environment.Set(name, nullptr);
    }
    environment.Set("ENVOY_ADMIN_PORT", "15000");
    EXPECT_EQ("127.0.0.1:15000", XDSLite::ResolveSidecarAddrFromEnv());
    environment.Set("MESH_ZNS_ADDRESS", "127.0.0.1:9");
    EXPECT_EQ("127.0.0.1:9", XDSLite::ResolveSidecarAddrFromEnv());

    for (const char* local : {"127.0.0.1:1", "127.9.9.9", "localhost:80", "[::1]:5", "unix:/s"}) {
        EXPECT_TRUE(IsLocalSidecarAddress(local)) << local;
    }
    for (const char* remote : {"10.0.0.1:80", "example.com:80", "unix:", "", "[::2]:1"}) {
        EXPECT_FALSE(IsLocalSidecarAddress(remote)) << remote;
    }
}

TEST(ZnsNameTest, MeshOptionsAndParameters) {
    struct Case {
        const char* name;
        bool has_mesh;
        const char* removed;
    } cases[] = {
        {"a#mode=mesh@svc1", true, "svc1"},
        {"a-mode=mesh%svc1", true, "svc1"},
        {"a#Mode=Mesh@svc1", false, "a#Mode=Mesh@svc1"},
        {"a#x@svc1", false, "a#x@svc1"},
        {"mode=mesh@svc1", false, "mode=mesh@svc1"},
        {"a#mode=mesh,x@svc1", true, "a#x@svc1"},
        {"smartzns#mode=mesh@svc1", true, "smartzns#@svc1"},
        {"a#Foo@svc1", false, "a#Foo@svc1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.has_mesh, ZelnoNamingServiceHacker::HasMeshZnsOption(c.name)) << c.name;
        std::string name = c.name;
        ZelnoNamingServiceHacker::RemoveMeshZnsOption(name);
        EXPECT_EQ(c.removed, name) << c.name;
    }

    std::string url = "a.b.c?revisor=isolation&&revisorConf=%7B%7D&x=1+2&x=3&flag";
    std::map<std::string, std::string> params;
    ZelnoNamingService::BuildParamMap(&url, &params);
    EXPECT_EQ("a.b.c", url);
    EXPECT_EQ("isolation", params["revisor"]);
    EXPECT_EQ("{}", params["revisorConf"]);
    EXPECT_EQ("3", params["x"]);
    EXPECT_EQ(1u, params.count("flag"));
    std::string text = "abc";
    EXPECT_EQ("", ZelnoNamingService::ExtractByDelimiter(&text, '?'));
    EXPECT_EQ("abc", text);
}

TEST(ZnsNameTest, UniqueServersKeepsFirstOccurrences) {
    struct Case {
        std::vector<std::string> in, out;
    } cases[] = {
        {{"1", "2", "1", "3"}, {"1", "2", "3"}},
        {{"1", "1", "2"}, {"1", "2"}},
        {{"1", "1", "2", "3"}, {"1", "3", "2"}},
        {{}, {}},
        {{"4", "4", "4"}, {"4"}},
    };
    for (const Case& c : cases) {
        std::vector<ServerNode> servers;
        for (const std::string& port : c.in) servers.push_back(Node("127.0.0.1:" + port));
        ZelnoNamingService::UniqueServers(&servers);
        std::vector<std::string> out;
        for (const ServerNode& server : servers) out.push_back(std::to_string(server.addr.port));
        EXPECT_EQ(c.out, out);
    }
}

TEST(ZnsPrototypeTest, RegisteredUnderBothNames) {
    GlobalInitializeOrDie();
    for (const char* name : {"zns", "zns_without_mesh"}) {
        const NamingService* prototype = NamingServiceExtension()->Find(name);
        ASSERT_NE(nullptr, prototype) << name;
        std::ostringstream os;
        prototype->Describe(os, DescribeOptions());
        EXPECT_EQ(name, os.str());
    }
    EXPECT_NE(nullptr, NamingRevisorExtension()->Find("isolation"));
    EXPECT_NE(nullptr, NamingRevisorExtension()->Find("Isolation"));
}

// ---- against the fake naming agent -------------------------------------------------------------

class ZnsAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalInitializeOrDie();
        std::string error;
        _agent = FakeProcess::Start("naming_agent.py", FakeProcess::Options(), &error);
        ASSERT_NE(nullptr, _agent) << error;
        trevik::set_local_pelmar_address("127.0.0.1");
        trevik::set_local_pelmar_port(_agent->port());
        trevik::set_remote_pelmar_address("");
        _saved_interval = FLAGS_ns_access_interval;
    }
    void TearDown() override {
        FLAGS_ns_access_interval = _saved_interval;
        FLAGS_zrpc_ignore_zns_status = false;
        FLAGS_zns_local_mock_dir = "";
        FLAGS_enable_zns_safe_query = false;
        gflags::SetCommandLineOption("enable_zns_safe_query", "false");
    }

    void Command(std::string line) {
        for (char& c : line) {
            if (c == '\n') c = ' ';
        }
        std::string reply;
        ASSERT_TRUE(_agent->Command(line, &reply)) << line;
        ASSERT_NE(std::string::npos, reply.find("\"ok\": true")) << line << " -> " << reply;
    }
    // The service `name` with one instance per port: {port, status, tag}.
    struct Instance {
        int port;
        int status;
        std::string tag;
    };
    void SetService(const std::string& name, const std::vector<Instance>& instances) {
        std::string list;
        for (const Instance& instance : instances) {
            if (!list.empty()) list += ", ";
            list += "{\"host_name\": \"h" + std::to_string(instance.port) +
                    "\", \"host_ip\": \"127.0.0.1\", \"port\": " + std::to_string(instance.port) +
                    ", \"status\": " + std::to_string(instance.status) + ", \"tags\": " +
                    FakeProcess::Quote(instance.tag) + "}";
        }
        Command("{\"cmd\": \"set_service\", \"name\": " + FakeProcess::Quote(name) +
                ", \"instances\": [" + list + "]}");
    }
    int Resolve(ZelnoNamingService* zns, const std::string& url, std::vector<ServerNode>* out) {
        std::string name = url;
        if (zns->Init(&name) != 0) return -2;
        return zns->GetServers(name.c_str(), out);
    }

    std::unique_ptr<FakeProcess> _agent;
    int32_t _saved_interval = 5;
};

TEST_F(ZnsAgentTest, NameListsUnionAndTolerateFailures) {
    SetService("a", {{1001, 0, ""}, {1002, 0, "t"}});
    SetService("b", {{1002, 0, "t"}, {1003, 0, ""}});
    SetService("empty", {});
    Command(R"({"cmd": "set_service", "name": "few", "retcode": -16, "instances": [
        {"host_name": "h", "host_ip": "127.0.0.1", "port": 1004}]})");
    struct Case {
        std::string url;
        int rc;
        std::vector<std::string> servers;
    } cases[] = {
        {"a;b", 0, {"127.0.0.1:1001", "127.0.0.1:1002/t", "127.0.0.1:1003"}},
        {"missing;b", 0, {"127.0.0.1:1002/t", "127.0.0.1:1003"}},
        {"a;;b", 0, {"127.0.0.1:1001", "127.0.0.1:1002/t", "127.0.0.1:1003"}},
        {"missing;other", -1, {}},
        {"empty", 0, {}},
        {"few", 0, {"127.0.0.1:1004"}},
        {"a.b.c?", -1, {}},
        {" a ?foo=bar", 0, {"127.0.0.1:1001", "127.0.0.1:1002/t"}},
    };
    for (const Case& c : cases) {
        ZelnoNamingService zns(false);
        std::vector<ServerNode> servers;
        EXPECT_EQ(c.rc, Resolve(&zns, c.url, &servers)) << c.url;
        std::vector<std::string> got = Addresses(servers);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(c.servers, got) << c.url;
    }
}

TEST_F(ZnsAgentTest, StatusAndRevisors) {
    SetService("svc", {{1001, 0, "zone:a"}, {1002, 1, "zone:a"}, {1003, 0, "zone:b"}});
    std::vector<ServerNode> servers;
    ZelnoNamingService plain(true);
    ASSERT_EQ(0, Resolve(&plain, "svc", &servers));
    EXPECT_EQ(2u, servers.size());
    FLAGS_zrpc_ignore_zns_status = true;
    ASSERT_EQ(0, Resolve(&plain, "svc", &servers));
    EXPECT_EQ(3u, servers.size());
    FLAGS_zrpc_ignore_zns_status = false;

    ScopedEnvironment environment;
    environment.Set("ZONE", "a");
    ZelnoNamingService isolated(true);
    ASSERT_EQ(0, Resolve(&isolated,
                         "svc?revisor=isolation&revisorConf=" +
                             std::string("%7B%22enable%22%3Atrue%2C%22env_key%22%3A%22ZONE%22%2C"
                                         "%22zns_tag_key%22%3A%22zone%22%2C%22values%22%3A%5B"
                                         "%22a%22%5D%7D"),
                         &servers));
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1:1001/zone:a"}), Addresses(servers));
    ASSERT_NE(nullptr, isolated.GetNamingRevisor());

    ZelnoNamingService unknown(true);
    std::string name = "svc?revisor=nosuch";
    EXPECT_EQ(-1, unknown.Init(&name));
    ZelnoNamingService bad_conf(true);
    name = "svc?revisor=isolation&revisorConf=%5B%5D";
    EXPECT_EQ(-1, bad_conf.Init(&name));
    EXPECT_EQ(nullptr, bad_conf.GetNamingRevisor());
}

TEST_F(ZnsAgentTest, SafeQuerySwitchesAtRunTime) {
    SetService("svc", {});
    ZelnoNamingService zns(true);
    std::vector<ServerNode> servers;
    EXPECT_EQ(0, Resolve(&zns, "svc", &servers));
    ASSERT_EQ("true", gflags::SetCommandLineOption("enable_zns_safe_query", "true").substr(
                          gflags::SetCommandLineOption("enable_zns_safe_query", "true").find(
                              "true")).substr(0, 4));
    // The safe query refuses an answer without any instance.
    EXPECT_EQ(-1, Resolve(&zns, "svc", &servers));
    gflags::SetCommandLineOption("enable_zns_safe_query", "false");
    EXPECT_EQ(0, Resolve(&zns, "svc", &servers));
}

TEST_F(ZnsAgentTest, MockDirectoryStandsInForTheAgent) {
    char directory[] = "/tmp/zns_mock_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(directory));
    const std::string mock = std::string(directory) + "/a.b.c";
    {
        std::ofstream file(mock);
        file << R"({"service_name": "a.b.c", "instance": [{"service_name": "a.b.c",
            "host_name": "m", "host_ip": "127.0.0.1", "host_ip_uint": 2130706433, "port": 4242}]})";
    }
    const std::string broken = std::string(directory) + "/broken";
    {
        std::ofstream file(broken);
        file << "{not json";
    }
    SetService("other", {{1001, 0, ""}});
    SetService("x/../other", {{1009, 0, ""}});
    FLAGS_zns_local_mock_dir = directory;
    struct Case {
        const char* name;
        int rc;
        std::vector<std::string> servers;
    } cases[] = {
        {"a.b.c", 0, {"127.0.0.1:4242"}},
        {"a.b.c:main", 0, {"127.0.0.1:4242"}},
        {"other", 0, {"127.0.0.1:1001"}},
        {"broken", -1, {}},
        // Names that would leave the directory are not looked up as files.
        {"x/../other", 0, {"127.0.0.1:1009"}},
    };
    for (const Case& c : cases) {
        ZelnoNamingService zns(true);
        std::vector<ServerNode> servers;
        EXPECT_EQ(c.rc, zns.GetServers(c.name, &servers)) << c.name;
        EXPECT_EQ(c.servers, Addresses(servers)) << c.name;
    }
    unlink(mock.c_str());
    unlink(broken.c_str());
    rmdir(directory);
}

// Answers with its own port.
class PortEchoService : public zelno::rpc::testing::EchoService {
public:
    explicit PortEchoService(std::string name) : _name(std::move(name)) {}
    void Echo(google::protobuf::RpcController*, const zelno::rpc::testing::EchoRequest* request,
              zelno::rpc::testing::EchoResponse* response,
              google::protobuf::Closure* done) override {
        response->set_message(request->message());
        response->set_served_by(_name);
        done->Run();
    }

private:
    std::string _name;
};

TEST_F(ZnsAgentTest, ChannelFollowsTheAgentsAnswer) {
    FLAGS_ns_access_interval = 1;
    std::vector<std::unique_ptr<PortEchoService>> services;
    std::vector<std::unique_ptr<Server>> servers;
    std::vector<int> ports;
    for (int i = 0; i < 3; ++i) {
        services.emplace_back(new PortEchoService("s" + std::to_string(i)));
        servers.emplace_back(new Server);
        ASSERT_EQ(0, servers.back()->AddService(services.back().get(), SERVER_DOESNT_OWN_SERVICE));
        ServerOptions options;
        options.has_builtin_services = false;
        ASSERT_EQ(0, servers.back()->Start("127.0.0.1:0", &options));
        ports.push_back(servers.back()->listen_address().port);
    }
    SetService("echo.svc", {{ports[0], 0, ""}, {ports[1], 0, ""}});
    Channel channel;
    ChannelOptions options;
    options.timeout_ms = 2000;
    options.max_retry = 0;
    ASSERT_EQ(0, channel.Init("zns://echo.svc", "rr", &options));
    zelno::rpc::testing::EchoService_Stub stub(&channel);
    auto served = [&](int calls) {
        std::set<std::string> names;
        for (int i = 0; i < calls; ++i) {
            Controller cntl;
            zelno::rpc::testing::EchoRequest request;
            zelno::rpc::testing::EchoResponse response;
            request.set_message("hi");
            stub.Echo(&cntl, &request, &response, nullptr);
            if (!cntl.Failed()) names.insert(response.served_by());
        }
        return names;
    };
    EXPECT_EQ((std::set<std::string>{"s0", "s1"}), served(10));

    SetService("echo.svc", {{ports[2], 0, ""}});
    // Within one naming interval (bounded wait) all traffic moves to the new server.
    std::set<std::string> after;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        after = served(6);
        if (after == std::set<std::string>{"s2"}) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ((std::set<std::string>{"s2"}), after);
    for (auto& server : servers) {
        server->Stop(0);
        server->Join();
    }
}

// ---- the sidecar -------------------------------------------------------------------------------

class SidecarTest : public ZnsAgentTest {
protected:
    void SetUp() override {
        ZnsAgentTest::SetUp();
        // Python's HTTP server on a loaded machine needs more than the default 30 ms.
        FLAGS_call_mesh_timeout_ms = 500;
        std::string error;
        _sidecar = FakeProcess::Start("mesh_sidecar.py", FakeProcess::Options(), &error);
        ASSERT_NE(nullptr, _sidecar) << error;
        _address = "127.0.0.1:" + std::to_string(_sidecar->port());
    }
    std::string Sidecar(std::string line) {
        for (char& c : line) {
            if (c == '\n') c = ' ';
        }
        std::string reply;
        EXPECT_TRUE(_sidecar->Command(line, &reply)) << line;
        EXPECT_NE(std::string::npos, reply.find("\"ok\": true")) << line << " -> " << reply;
        return reply;
    }
    int SeenPaths(const std::string& path) {
        const std::string reply = Sidecar("{\"cmd\": \"seen\"}");
        int count = 0;
        const std::string needle = "\"path\": \"" + path + "\"";
        for (size_t at = reply.find(needle); at != std::string::npos;
             at = reply.find(needle, at + 1)) {
            ++count;
        }
        return count;
    }

    std::unique_ptr<FakeProcess> _sidecar;
    std::string _address;
};

TEST_F(SidecarTest, HackerRedirectsAndBlocksAfterFailures) {
    ScopedEnvironment environment;
    environment.Set("MESH_ZNS_ADDRESS", _address.c_str());
    SetService("svc", {{1001, 0, ""}});
    Sidecar(R"({"cmd": "zns_conf", "name": "mesh.svc", "status": 200, "body": {
        "service_name": "mesh.svc", "instance": [{"service_name": "mesh.svc", "host_name": "s",
        "host_ip": "127.0.0.1", "host_ip_uint": 2130706433, "port": 8080, "status": 0,
        "tag": "MESH", "extra": "conf-text"}]}})");
    Sidecar(R"({"cmd": "zns_conf", "name": "lite.svc", "status": 200, "body": {
        "service_name": "lite.svc", "instance": [
        {"service_name": "x", "host_name": "s", "host_ip": "127.0.0.1", "host_ip_uint": 1,
         "tag": "MESH_LITE", "extra": "cx"},
        {"service_name": "y", "host_name": "s", "host_ip": "127.0.0.1", "host_ip_uint": 1,
         "tag": "MESH_LITE", "extra": "cy"}]}})");
    Sidecar(R"({"cmd": "zns_conf", "name": "far.svc", "status": 200, "body": {
        "service_name": "far.svc", "instance": [{"service_name": "far.svc", "host_name": "s",
        "host_ip": "10.1.2.3", "host_ip_uint": 1, "port": 8080, "tag": "MESH"}]}})");
    Sidecar(R"({"cmd": "zns_conf", "name": "svc", "status": 200, "delay_ms": 1000,
        "body": {"service_name": "svc"}})");
    SetService("lite.svc", {{1002, 0, ""}});
    SetService("far.svc", {{1003, 0, ""}});

    {
        ZelnoNamingService zns(true);
        std::vector<ServerNode> servers;
        std::map<std::string, std::string> conf;
        ASSERT_EQ(0, zns.GetServiceConf("mesh.svc", &servers, &conf));
        EXPECT_EQ((std::vector<std::string>{"127.0.0.1:8080/MESH"}), Addresses(servers));
        EXPECT_EQ((std::map<std::string, std::string>{{"", "conf-text"}}), conf);
    }
    {
        ZelnoNamingService zns(true);
        std::vector<ServerNode> servers;
        std::map<std::string, std::string> conf;
        ASSERT_EQ(0, zns.GetServiceConf("lite.svc", &servers, &conf));
        EXPECT_EQ((std::vector<std::string>{"127.0.0.1:1002"}), Addresses(servers));
        EXPECT_EQ((std::map<std::string, std::string>{{"x", "cx"}, {"y", "cy"}}), conf);
        EXPECT_EQ(0u, zns.block_hacker_times());
    }
    {
        // A redirection off this host is refused; the agent's answer is used.
        ZelnoNamingService zns(true);
        std::vector<ServerNode> servers;
        std::map<std::string, std::string> conf;
        ASSERT_EQ(0, zns.GetServiceConf("far.svc", &servers, &conf));
        EXPECT_EQ((std::vector<std::string>{"127.0.0.1:1003"}), Addresses(servers));
        EXPECT_EQ(1u, zns.block_hacker_times());
    }
    {
        // A sidecar that times out is skipped for 23 cycles and asked again in the 24th.
        Sidecar("{\"cmd\": \"clear\"}");
        ZelnoNamingService zns(true);
        for (int cycle = 0; cycle < 25; ++cycle) {
            std::vector<ServerNode> servers;
            std::map<std::string, std::string> conf;
            ASSERT_EQ(0, zns.GetServiceConf("svc", &servers, &conf)) << cycle;
            EXPECT_EQ(1u, servers.size());
        }
        EXPECT_EQ(2, SeenPaths("/zns_service_conf"));
    }
    {
        // Without the mesh the sidecar is never asked and the option is removed.
        Sidecar("{\"cmd\": \"clear\"}");
        ZelnoNamingService zns(false);
        std::vector<ServerNode> servers;
        std::map<std::string, std::string> conf;
        ASSERT_EQ(0, zns.GetServiceConf("a#mode=mesh@svc", &servers, &conf));
        EXPECT_EQ(1u, servers.size());
        EXPECT_EQ(0, SeenPaths("/zns_service_conf"));
    }
}

TEST_F(SidecarTest, AgentInstancesOfTheMeshCarryConfiguration) {
    FLAGS_enable_mesh = true;
    Command(R"({"cmd": "set_service", "name": "a#mode=mesh@svc", "instances": [
        {"host_name": "m1", "host_ip": "127.0.0.1", "port": 2001, "tags": "mode:mesh",
         "extra": "first"},
        {"host_name": "m2", "host_ip": "127.0.0.2", "port": 2002, "tags": "mode:mesh",
         "extra": "second"}]})");
    Command(R"({"cmd": "set_service", "name": "b#mode=mesh@svc", "instances": [
        {"host_name": "m1", "host_ip": "127.0.0.1", "port": 2001, "tags": "mode:mesh"},
        {"host_name": "m2", "host_ip": "127.0.0.2", "port": 2002, "tags": "other"}]})");
    ZelnoNamingService zns(true);
    std::vector<ServerNode> servers;
    std::map<std::string, std::string> conf;
    ASSERT_EQ(0, zns.GetServiceConf("a#mode=mesh@svc", &servers, &conf));
    EXPECT_EQ(2u, servers.size());
    EXPECT_EQ((std::map<std::string, std::string>{{"", "first"}}), conf);
    conf.clear();
    ASSERT_EQ(0, zns.GetServiceConf("b#mode=mesh@svc", &servers, &conf));
    EXPECT_TRUE(conf.empty());
}

TEST_F(SidecarTest, MeshLiteDiscoveryTable) {
    ScopedEnvironment environment;
    environment.Set("MESH_SIDECAR_ADMIN_ADDRESS", _address.c_str());
    Sidecar(R"({"cmd": "ready", "statuses": [503, 200]})");
    FLAGS_ns_access_interval = 1;
    SetService("svc", {{1001, 0, ""}});
    XDSLite first;
    mesh::MeshServiceDiscoveryInfo msdi;
    // The first query waits for the first readiness check only, which fails.
    EXPECT_EQ(XDSLite::SidecarNotFound, first.Query("svc", "", msdi));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (XDSLite::State() != Ready && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(Ready, XDSLite::State());

    const std::string record = R"({"service_name": "svc", "mesh_version": "v1",
        "traffic_mode": "PROXY_MODE", "proxyless_backup_channels": [{"channel_id": ""}]})";
    struct Case {
        int status;
        XDSLite::ErrorCode expected;
    } cases[] = {
        {200, XDSLite::Success},       {304, XDSLite::NotModified},
        {404, XDSLite::ServiceNotFound}, {500, XDSLite::SidecarError},
        {503, XDSLite::SidecarError},
    };
    for (const Case& c : cases) {
        Sidecar("{\"cmd\": \"discovery\", \"name\": \"svc\", \"status\": " +
                std::to_string(c.status) + ", \"body\": " + (c.status == 200 ? record : "\"\"") +
                "}");
        XDSLite xds;
        mesh::MeshServiceDiscoveryInfo info;
        EXPECT_EQ(c.expected, xds.Query("svc", "v0", info)) << c.status;
        if (c.expected == XDSLite::Success) {
            EXPECT_EQ("v1", info.mesh_version());
        }
    }

    // 307 is tolerated for the configured time from its first occurrence, then refused until
    // another answer resets the clock.
    const int64_t saved_wait = FLAGS_wait_completed_xds_configure_timeout_s;
    FLAGS_wait_completed_xds_configure_timeout_s = 0;
    Sidecar(R"({"cmd": "discovery", "name": "svc", "status": 307, "body": ""})");
    XDSLite xds;
    EXPECT_EQ(XDSLite::NotModified, xds.Query("svc", "", msdi));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(XDSLite::ServiceNotFound, xds.Query("svc", "", msdi));
    EXPECT_EQ(XDSLite::ServiceNotFound, xds.Query("svc", "", msdi));
    Sidecar(R"({"cmd": "discovery", "name": "svc", "status": 304, "body": ""})");
    EXPECT_EQ(XDSLite::NotModified, xds.Query("svc", "", msdi));
    Sidecar(R"({"cmd": "discovery", "name": "svc", "status": 307, "body": ""})");
    EXPECT_EQ(XDSLite::NotModified, xds.Query("svc", "", msdi));
    FLAGS_wait_completed_xds_configure_timeout_s = saved_wait;

    // GetMeshConf: a 307 with nothing stored hands on nothing.
    FLAGS_enable_mesh = true;
    {
        ZelnoNamingService zns(true);
        std::vector<ServerNode> servers;
        const MeshConf* conf = nullptr;
        ASSERT_EQ(0, zns.GetMeshConf("svc", &servers, &conf));
        EXPECT_EQ(nullptr, conf);
        EXPECT_EQ(1u, servers.size());
    }
    // A proxy-mode record with backup channels survives a failing sidecar as a proxyless one.
    {
        ZelnoNamingService zns(true);
        Sidecar("{\"cmd\": \"discovery\", \"name\": \"svc\", \"status\": 200, \"body\": " +
                record + "}");
        std::vector<ServerNode> servers;
        const MeshConf* conf = nullptr;
        ASSERT_EQ(0, zns.GetMeshConf("svc", &servers, &conf));
        ASSERT_NE(nullptr, conf);
        EXPECT_EQ("v1", conf->msdi()->mesh_version());
        Sidecar(R"({"cmd": "discovery", "name": "svc", "status": 500, "body": ""})");
        for (int i = 0; i < 2; ++i) {
            conf = nullptr;
            ASSERT_EQ(0, zns.GetMeshConf("svc", &servers, &conf));
            ASSERT_NE(nullptr, conf);
            EXPECT_EQ("v1_proxyless", conf->msdi()->mesh_version());
            EXPECT_EQ(mesh::PROXYLESS_MODE, conf->msdi()->traffic_mode());
        }
    }
    // Not the mesh's (404): the configuration is dropped and the sidecar rests 11 cycles.
    {
        Sidecar(R"({"cmd": "discovery", "name": "svc", "status": 404, "body": ""})");
        Sidecar("{\"cmd\": \"clear\"}");
        ZelnoNamingService zns(true);
        for (int cycle = 0; cycle < 13; ++cycle) {
            std::vector<ServerNode> servers;
            const MeshConf* conf = nullptr;
            ASSERT_EQ(0, zns.GetMeshConf("svc", &servers, &conf));
            EXPECT_EQ(nullptr, conf);
        }
        EXPECT_EQ(2, SeenPaths("/mesh_service_discovery"));
        // A list of names never asks the discovery.
        Sidecar("{\"cmd\": \"clear\"}");
        std::vector<ServerNode> servers;
        const MeshConf* conf = nullptr;
        zns.GetMeshConf("svc;svc", &servers, &conf);
        EXPECT_EQ(0, SeenPaths("/mesh_service_discovery"));
    }
}

TEST_F(SidecarTest, ChangedConfigurationUnderTheSameVersionIsCounted) {
    ScopedEnvironment environment;
    environment.Set("MESH_SIDECAR_ADMIN_ADDRESS", _address.c_str());
    ZelnoNamingService zns(true);
    auto record = [](const std::string& channel) {
        auto msdi = std::make_shared<mesh::MeshServiceDiscoveryInfo>();
        msdi->set_service_name("svc");
        msdi->set_mesh_version("v1");
        msdi->set_traffic_mode(mesh::PROXYLESS_MODE);
        msdi->add_channels()->set_channel_id(channel);
        return msdi;
    };
    EXPECT_FALSE(zns.checkMeshConfDiff("svc", record("a")));
    // Hand the first record to the instance the way a successful query does.
    SetService("svc", {{1001, 0, ""}});
    Sidecar("{\"cmd\": \"discovery\", \"name\": \"svc\", \"status\": 200, \"body\": "
            "{\"service_name\": \"svc\", \"mesh_version\": \"v1\", \"traffic_mode\": "
            "\"PROXYLESS_MODE\", \"channels\": [{\"channel_id\": \"a\"}]}}");
    FLAGS_enable_mesh = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const MeshConf* conf = nullptr;
    std::vector<ServerNode> servers;
    while (conf == nullptr && std::chrono::steady_clock::now() < deadline) {
        zns.GetMeshConf("svc", &servers, &conf);
        if (conf == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(nullptr, conf);
    EXPECT_FALSE(zns.checkMeshConfDiff("svc", record("a")));
    EXPECT_TRUE(zns.checkMeshConfDiff("svc", record("b")));
}

TEST_F(SidecarTest, SidecarFoundThroughTheNamingAgent) {
    // The naming agent's HTTP side listens on the fixed local port 795.
    FakeProcess::Options options;
    options.args = {"--port", "795"};
    std::string error;
    std::unique_ptr<FakeProcess> agent_http = FakeProcess::Start("mesh_sidecar.py", options, &error);
    if (agent_http == nullptr) {
        GTEST_SKIP() << "cannot listen on 127.0.0.1:795 (root needed, or the port is taken): "
                     << error;
    }
    ScopedEnvironment environment;
    for (const char* name : {"MESH_SIDECAR_ADMIN_ADDRESS", "MESH_ZNS_ADDRESS", "ENVOY_ADMIN_PORT",
                             "CORVEX_CONTAINER_ID"}) {
        environment.Set(name, nullptr);
    }
    environment.Set("KUBERNETES_POD_NAME", "p");
    environment.Set("KUBERNETES_NAMESPACE", "n");
    FLAGS_ns_access_interval = 1;
    std::string reply;
    // First an entry of another host, which is refused; then this host's sidecar.
    ASSERT_TRUE(agent_http->Command(
        R"({"cmd": "envoy_list", "body": {"n/p": {"Address": "10.0.0.1:15000"}}})", &reply));
    XDSLite xds;
    mesh::MeshServiceDiscoveryInfo msdi;
    EXPECT_EQ(XDSLite::SidecarNotFound, xds.Query("svc", "", msdi));
    ASSERT_TRUE(agent_http->Command("{\"cmd\": \"envoy_list\", \"body\": {\"n/p\": "
                                    "{\"Address\": \"" + _address + "\"}}}", &reply));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (XDSLite::State() != Ready && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(Ready, XDSLite::State());
    Sidecar(R"({"cmd": "discovery", "name": "svc", "status": 304, "body": ""})");
    EXPECT_EQ(XDSLite::NotModified, xds.Query("svc", "", msdi));
}

TEST(SidecarSearchTest, UnusableSidecarAddressesAreNotFoundAtOnce) {
    // Each address is refused or gives no channel: queries must neither wait nor go elsewhere.
    // The search runs once per process, so the first address decides; the others are for runs of
    // this test alone with TOVRA_SIDECAR_CASE set.
    const char* const addresses[] = {"127.0.0.1:notaport", "10.0.0.1:15000"};
    const char* chosen = getenv("TOVRA_SIDECAR_CASE");
    const char* address = addresses[chosen != nullptr && chosen[0] == '1' ? 1 : 0];
    ScopedEnvironment environment;
    environment.Set("MESH_SIDECAR_ADMIN_ADDRESS", address);
    GlobalInitializeOrDie();
    XDSLite xds;
    mesh::MeshServiceDiscoveryInfo msdi;
    EXPECT_EQ(XDSLite::SidecarNotFound, xds.Query("svc", "", msdi)) << address;
    EXPECT_EQ(None, XDSLite::State());
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
