#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelno-rpc/details/method_status.h"
#include "zelno-rpc/restful.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/test/server_test_support.h"

namespace zelno {
namespace rpc {
namespace {

using r4test::LogCapture;
using r4test::TestService;

class ServerRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { r4test::RegisterR4tpOnce(); }

    // Adds a service owned by the server; its result.
    int Add(const std::string& full_name, ServiceOptions options = ServiceOptions()) {
        options.ownership = SERVER_OWNS_SERVICE;
        return server.AddService(new TestService(full_name), options);
    }

    Server server;
};

TEST_F(ServerRegistryTest, SameServiceTwiceKeepsTheFirst) {
    TestService echo("r4test.EchoService");
    ASSERT_EQ(0, server.AddService(&echo, SERVER_DOESNT_OWN_SERVICE));
    LogCapture log;
    EXPECT_EQ(-1, server.AddService(&echo, SERVER_DOESNT_OWN_SERVICE));
    EXPECT_TRUE(log.Contains("service=r4test.EchoService already exists"));
    EXPECT_EQ(&echo, server.FindServiceByFullName("r4test.EchoService"));
    EXPECT_EQ(&echo, server.first_service());
}

TEST_F(ServerRegistryTest, EqualShortNamesConflict) {
    ASSERT_EQ(0, Add("r4test.EchoService"));
    TestService other("r4other.EchoService");
    LogCapture log;
    EXPECT_EQ(-1, server.AddService(&other, SERVER_DOESNT_OWN_SERVICE));
    EXPECT_TRUE(log.Contains(
        "Conflict service name between r4other.EchoService and r4test.EchoService"));
}

TEST_F(ServerRegistryTest, RefusesServicesThatCannotBeServed) {
    LogCapture log;
    EXPECT_EQ(-1, server.AddService(nullptr, SERVER_DOESNT_OWN_SERVICE));
    TestService empty("r4test.EmptyService");
    EXPECT_EQ(-1, server.AddService(&empty, SERVER_DOESNT_OWN_SERVICE));
    EXPECT_TRUE(log.Contains("service=r4test.EmptyService does not have any method."));

    TestService file("r4test.FileService");
    ServiceOptions raw;
    raw.raw_method_protocols.push_back(r4test::PROTOCOL_R4TP);
    EXPECT_EQ(-1, server.AddService(&file, raw));
    EXPECT_TRUE(log.Contains("Service r4test.FileService has 3 methods. When raw method enabled"));

    // A type outside the 128 slots would index past the table.
    TestService raw_service("r4test.RawService");
    raw.raw_method_protocols.assign(1, static_cast<ProtocolType>(128));
    EXPECT_EQ(-1, server.AddService(&raw_service, raw));
    EXPECT_EQ(nullptr, server.FindServiceByFullName("r4test.RawService"));
}

TEST_F(ServerRegistryTest, IdlAliasSharesTheMethodStatus) {
    ASSERT_EQ(0, Add("r4test.EchoService"));
    ASSERT_EQ(0, Add("PlainService"));
    const Server::MethodProperty* full = server.FindMethodPropertyByFullName("r4test.EchoService.Echo");
    const Server::MethodProperty* alias = server.FindMethodPropertyByFullName("EchoService.Echo");
    ASSERT_NE(nullptr, full);
    ASSERT_NE(nullptr, alias);
    EXPECT_EQ(full->status, alias->status);
    EXPECT_TRUE(full->own_method_status);
    EXPECT_FALSE(alias->own_method_status);
    // A service without a package has nothing to alias.
    EXPECT_NE(nullptr, server.FindMethodPropertyByFullName("PlainService.Echo"));
    EXPECT_EQ(nullptr, server.FindMethodPropertyByFullName("lainService.Echo"));
    // Removing the service removes both keys.
    ASSERT_EQ(0, server.RemoveService(server.FindServiceByFullName("r4test.EchoService")));
    EXPECT_EQ(nullptr, server.FindMethodPropertyByFullName("EchoService.Echo"));
    EXPECT_EQ(nullptr, server.FindMethodPropertyByFullName("r4test.EchoService.Echo"));
}

TEST_F(ServerRegistryTest, Lookups) {
    ASSERT_EQ(0, Add("r4test.FileService"));
    const Server::MethodProperty* one = server.FindMethodPropertyByFullName("r4test.FileService.List");
    ASSERT_NE(nullptr, one);
    EXPECT_EQ(one, server.FindMethodPropertyByFullName("r4test.FileService", "List"));
    EXPECT_EQ(one, server.FindMethodPropertyByNameAndIndex("FileService", 2));
    EXPECT_EQ(nullptr, server.FindMethodPropertyByNameAndIndex("FileService", -1));
    EXPECT_EQ(nullptr, server.FindMethodPropertyByNameAndIndex("FileService", 3));
    EXPECT_EQ(nullptr, server.FindMethodPropertyByNameAndIndex("NoService", 0));
    // Keys above 256 bytes are built on the heap; case matters.
    EXPECT_EQ(nullptr, server.FindMethodPropertyByFullName(std::string(300, 's'), "List"));
    EXPECT_EQ(nullptr, server.FindMethodPropertyByFullName("r4test.fileservice.List"));
    EXPECT_EQ(nullptr, server.FindServiceByName("fileService"));
    EXPECT_NE(nullptr, server.FindServicePropertyByName("FileService"));
}

TEST_F(ServerRegistryTest, RemovingARawServiceClearsItsSlots) {
    TestService raw_service("r4test.RawService");
    ServiceOptions raw;
    raw.raw_method_protocols = {r4test::PROTOCOL_R4TP, static_cast<ProtocolType>(119)};
    ASSERT_EQ(0, server.AddService(&raw_service, raw));
    EXPECT_NE(nullptr, server.FindRawMethodPropertyByProtocol(r4test::PROTOCOL_R4TP));
    EXPECT_NE(nullptr, server.FindRawMethodPropertyByProtocol(static_cast<ProtocolType>(119)));
    {
        TestService again("PlainService");
        ServiceOptions taken;
        taken.raw_method_protocols = {static_cast<ProtocolType>(119)};
        LogCapture log;
        EXPECT_EQ(-1, server.AddService(&again, taken));
        EXPECT_TRUE(log.Contains("Protocol 119 has raw method registered before"));
    }
    ASSERT_EQ(0, server.RemoveService(&raw_service));
    EXPECT_EQ(nullptr, server.FindRawMethodPropertyByProtocol(r4test::PROTOCOL_R4TP));
    EXPECT_EQ(nullptr, server.FindRawMethodPropertyByProtocol(static_cast<ProtocolType>(119)));
    EXPECT_EQ(nullptr, server.FindRawMethodPropertyByProtocol(static_cast<ProtocolType>(128)));
}

TEST_F(ServerRegistryTest, RestfulMappingOfAMissingMethodLeavesNothing) {
    ServiceOptions options;
    options.restful_mappings = "/files/* => Get, /files/*/meta => NoSuchMethod";
    LogCapture log;
    EXPECT_EQ(-1, Add("r4test.FileService", options));
    EXPECT_TRUE(log.Contains("Unknown method=`r4test.FileService.NoSuchMethod'"));
    EXPECT_EQ(nullptr, server.FindServiceByFullName("r4test.FileService"));
    EXPECT_EQ(nullptr, server.FindMethodPropertyByFullName("r4test.FileService.Get"));
}

TEST_F(ServerRegistryTest, VirtualServicesAreSharedAndNotListed) {
    ServiceOptions files;
    files.restful_mappings = "/v1/files/* => Get, /v1/meta/* => GetMeta";
    ASSERT_EQ(0, Add("r4test.FileService", files));
    ServiceOptions echo;
    echo.restful_mappings = "/v1/echo => Echo, *.txt => Block";
    ASSERT_EQ(0, Add("r4test.EchoService", echo));

    const Server::ServiceProperty* v1 = server.FindServicePropertyByName("v1");
    ASSERT_NE(nullptr, v1);
    EXPECT_EQ(nullptr, v1->service);
    ASSERT_NE(nullptr, v1->restful_map);
    EXPECT_EQ(3u, v1->restful_map->size());
    EXPECT_FALSE(v1->is_user_service());
    EXPECT_EQ("v1", v1->service_name());

    const Server::MethodProperty* get = server.FindMethodPropertyByFullName("r4test.FileService.Get");
    ASSERT_NE(nullptr, get->http_url);
    EXPECT_EQ("/v1/files/*", *get->http_url);

    std::vector<google::protobuf::Service*> services;
    server.ListServices(&services);
    EXPECT_EQ(2u, services.size());

    // Removing a service takes its paths out of the shared map, which stays.
    ASSERT_EQ(0, server.RemoveService(server.FindServiceByFullName("r4test.FileService")));
    EXPECT_EQ(1u, server.FindServicePropertyByName("v1")->restful_map->size());
}

TEST_F(ServerRegistryTest, PathUnderARealServiceNameIsRefused) {
    ASSERT_EQ(0, Add("r4test.EchoService"));
    ServiceOptions files;
    files.restful_mappings = "/EchoService/x => Get";
    EXPECT_EQ(-1, Add("r4test.FileService", files));
    EXPECT_EQ(nullptr, server.FindServiceByFullName("r4test.FileService"));
    EXPECT_NE(nullptr, server.FindServiceByFullName("r4test.EchoService"));
}

TEST_F(ServerRegistryTest, MaxConcurrencyOfAMissingMethodFailsTheNextStartOnce) {
    ASSERT_EQ(0, Add("r4test.EchoService"));
    server.MaxConcurrencyOf("r4test.EchoService.Echo") = 3;
    EXPECT_EQ(3, static_cast<const Server&>(server).MaxConcurrencyOf("r4test.EchoService.Echo"));
    EXPECT_EQ(3, server.MaxConcurrencyOf("r4test.EchoService", "Echo"));
    server.MaxConcurrencyOf("r4test.EchoService.Missing") = 5;
    EXPECT_EQ(0, static_cast<const Server&>(server).MaxConcurrencyOf("r4test.EchoService.Missing"));

    ServerOptions options;
    options.has_builtin_services = false;
    LogCapture log;
    EXPECT_EQ(-1, server.Start("127.0.0.1:0", &options));
    EXPECT_TRUE(log.Contains("previous call to MaxConcurrencyOf() was failed"));
    EXPECT_EQ(Server::READY, server.status());
    EXPECT_EQ(0, server.Start("127.0.0.1:0", &options));
    EXPECT_EQ(0, server.Stop(0));
    EXPECT_EQ(0, server.Join());
}

TEST_F(ServerRegistryTest, ChangesAreRefusedWhileRunning) {
    EXPECT_EQ(-1, server.ResetMaxConcurrency(1));
    TestService echo("r4test.EchoService");
    ASSERT_EQ(0, server.AddService(&echo, SERVER_DOESNT_OWN_SERVICE));
    ServerOptions options;
    options.has_builtin_services = false;
    ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
    TestService plain("PlainService");
    EXPECT_EQ(-1, server.AddService(&plain, SERVER_DOESNT_OWN_SERVICE));
    EXPECT_EQ(-1, server.RemoveService(&echo));
    EXPECT_EQ(0, server.ResetMaxConcurrency(7));
    EXPECT_EQ(7, server.options().max_concurrency);
    server.Stop(0);
    server.Join();
    EXPECT_EQ(0, server.RemoveService(&echo));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
