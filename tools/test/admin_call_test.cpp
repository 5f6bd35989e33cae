// issue_http against the fake master: the outcome lines and results of every kind of answer, the
// request's identity, the masked verbose line and the URL forms.

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>

#include "base/logging.h"
#include "common/host_address.h"
#include "proto/master.pb.h"
#include "proto/namespace_manager.pb.h"
#include "testing/cpp/scoped_environment.h"
#include "tools/test/admin_test_support.h"
#include "tools/utils.h"

namespace tovrafs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class AdminCallTest : public AdminTest {
protected:
    // One rebuild_cluster call (a request of req_id alone) to `url`.
    CommandOutcome Rebuild(const std::string& url, base::Status* st,
                           RebuildClusterResponse* response) {
        return Run([&](MasterClient*) {
            RebuildClusterRequest request;
            *st = issue_http(url, zelno::rpc::HTTP_METHOD_POST, request, nullptr, response,
                             "rebuild cluster");
            return st->error_code();
        });
    }
    std::string Path() const { return "/tovrafs.MasterClientService/rebuild_cluster"; }
};

TEST_F(AdminCallTest, AnswersAndTheirOutcomeLines) {
    base::Status st;
    RebuildClusterResponse response;
    CommandOutcome outcome = Rebuild(_master->address() + Path(), &st, &response);
    EXPECT_TRUE(st.ok());
    EXPECT_EQ("succeed to rebuild cluster\n", outcome.out);

    // errcode 0 wins whatever errmsg says.
    Reply("rebuild_cluster", R"({"status": {"errcode": 0, "errmsg": "odd"}})");
    outcome = Rebuild("http://" + _master->address() + Path(), &st, &response);
    EXPECT_TRUE(st.ok());
    EXPECT_EQ("succeed to rebuild cluster\n", outcome.out);

    Reply("rebuild_cluster", R"({"status": {"errcode": 2, "errmsg": "no such"}})");
    outcome = Rebuild(_master->address() + Path(), &st, &response);
    EXPECT_EQ(2, st.error_code());
    EXPECT_EQ("no such", st.error_str());
    EXPECT_EQ("succeed to request but fail to rebuild cluster, error 2 (no such)\n", outcome.out);
}

TEST_F(AdminCallTest, PolicyAcceptsInProgress) {
    Reply("delete_namespace", R"({"status": {"errcode": 115, "errmsg": "deleting"}})");
    Reply("update_namespace", R"({"status": {"errcode": 115, "errmsg": "deleting"}})");
    Flag("namespace", "ns1");
    CommandOutcome outcome = Run(&MasterClient::drop_namespace);
    EXPECT_EQ(0, outcome.rc);
    EXPECT_EQ("succeed to drop namespace, deleting\n", outcome.out);
    outcome = Run(&MasterClient::update_namespace);
    EXPECT_EQ(115, outcome.rc);
    EXPECT_EQ("succeed to request but fail to update namespace, error 115 (deleting)\n",
              outcome.out);
}

TEST_F(AdminCallTest, HttpErrorStatusIsNotParsed) {
    ASSERT_TRUE(_master->Ok(R"({"cmd": "script", "method": "rebuild_cluster", "errcode": 2001, )"
                            R"("errmsg": "broken", "rpc_error": true})"));
    base::Status st;
    RebuildClusterResponse response;
    const CommandOutcome outcome = Rebuild(_master->address() + Path(), &st, &response);
    EXPECT_EQ(500, st.error_code());
    EXPECT_EQ("Http call error", st.error_str());
    EXPECT_EQ(500, response.status().errcode());
    EXPECT_THAT(outcome.err,
                HasSubstr("fail to request rebuild cluster, error 500 (Http call error)\n"));
    EXPECT_EQ("", outcome.out);
}

TEST_F(AdminCallTest, UnusableAndUnreachableAddresses) {
    struct Case {
        std::string url;
        int code;
        std::string text;  // in the standard-error line
    };
    const Case cases[] = {
        {"ftp://" + _master->address() + Path(), EINVAL, "error 22 (Fail to init channel)"},
        {"no such host:1" + Path(), EINVAL, "error 22 (Fail to init channel)"},
        // No port: port 80 of the address, where nothing of ours listens.
        {"http://127.0.0.1" + Path(), ECONNREFUSED, "127.0.0.1:80"},
        {"127.0.0.1:1" + Path(), ECONNREFUSED, "127.0.0.1:1"},
    };
    for (const Case& c : cases) {
        base::Status st;
        RebuildClusterResponse response;
        const CommandOutcome outcome = Rebuild(c.url, &st, &response);
        EXPECT_EQ(c.code, st.error_code()) << c.url << ": " << st.error_str();
        EXPECT_EQ(c.code, response.status().errcode()) << c.url;
        EXPECT_EQ(st.error_str(), response.status().errmsg()) << c.url;
        EXPECT_THAT(outcome.err, HasSubstr("fail to request rebuild cluster, ")) << c.url;
        EXPECT_THAT(outcome.err, HasSubstr(c.text)) << c.url;
    }
}

TEST_F(AdminCallTest, RequestCarriesTheCallerAndAFreshLogId) {
    base::Status st;
    RebuildClusterResponse response;
    Rebuild(_master->address() + Path(), &st, &response);
    Rebuild(_master->address() + Path(), &st, &response);
    const std::vector<std::string> bodies = Bodies("rebuild_cluster");
    ASSERT_EQ(2u, bodies.size());
    RebuildClusterRequest first;
    RebuildClusterRequest second;
    base::IOBuf json;
    json.append(bodies[0]);
    ASSERT_TRUE(json2pb(json, &first));
    json.clear();
    json.append(bodies[1]);
    ASSERT_TRUE(json2pb(json, &second));
    EXPECT_EQ("127.0.0.1:4242", node2str(first.req_id().node()));
    EXPECT_NE(first.req_id().log_id(), second.req_id().log_id());
    EXPECT_FALSE(first.req_id().has_retry());
    EXPECT_FALSE(first.has_reload_conf());
    // Compact JSON: no blank outside the texts.
    EXPECT_EQ(std::string::npos, bodies[0].find(' ')) << bodies[0];
}

TEST_F(AdminCallTest, VerboseLineMasksTheSecrets) {
    Flag("group", "g1");
    Flag("namespace", "ns1");
    Flag("source_endpoint", "zobs.local");
    Flag("bucket", "b1");
    Flag("ak", "visible-key-id");
    Flag("sk", "secret-key-text");
    Flag("sts_token", "token-text");
    Flag("verbose", "87");
    const CommandOutcome outcome = Run(&MasterClient::create_zobs_namespace);
    EXPECT_EQ(0, outcome.rc) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("send request to " + _master->address() +
                                       "/tovrafs.NamespaceManagerService/create_namespace"));
    EXPECT_THAT(outcome.err, HasSubstr("visible-key-id"));
    EXPECT_THAT(outcome.err, HasSubstr("\"access_key_secret\":\"******\""));
    EXPECT_THAT(outcome.err, HasSubstr("\"sts_token\":\"******\""));
    EXPECT_THAT(outcome.err, Not(HasSubstr("secret-key-text")));
    EXPECT_THAT(outcome.err, Not(HasSubstr("token-text")));
    // The request that was sent keeps them.
    CreateNamespaceRequest request;
    ASSERT_TRUE(LastRequest("create_namespace", &request));
    EXPECT_EQ("secret-key-text", request.zobs_config().access_key_secret());
    EXPECT_EQ("token-text", request.zobs_config().sts_token());
}

TEST_F(AdminCallTest, SecretsComeFromTheEnvironmentAndNeverCrossThePlainNetwork) {
    Flag("group", "g1");
    Flag("namespace", "ns1");
    Flag("source_endpoint", "zobs.local");
    Flag("bucket", "b1");
    CommandOutcome outcome;
    {
        tovra::testing::ScopedEnvironment environment;
        environment.Set(SK_ENVIRONMENT_VARIABLE, "env-secret");
        outcome = Run(&MasterClient::create_zobs_namespace);
    }
    EXPECT_EQ(0, outcome.rc) << outcome.err;
    CreateNamespaceRequest request;
    ASSERT_TRUE(LastRequest("create_namespace", &request));
    EXPECT_EQ("env-secret", request.zobs_config().access_key_secret());

    // Off loopback a request with a secret goes over TLS: the plain-HTTP fake on the host's own
    // address cannot take it and sees nothing in the clear; without a secret it answers.
    const in_addr_t host_ip = get_host_ip();
    if (host_ip == 0) {
        GTEST_SKIP() << "the host has no address besides loopback";
    }
    in_addr address;
    address.s_addr = host_ip;
    std::string error;
    auto remote = tovra::testing::ClusterServerFake::Start("master", &error,
                                                           {"--host", inet_ntoa(address)});
    ASSERT_TRUE(remote != nullptr) << error;
    Flag("master_node", std::string(inet_ntoa(address)) + ":" + std::to_string(remote->port()));
    Flag("sk", "remote-secret");
    outcome = Run(&MasterClient::create_zobs_namespace);
    EXPECT_NE(0, outcome.rc);
    EXPECT_THAT(remote->Command(R"({"cmd": "requests"})"), Not(HasSubstr("remote-secret")));
    Flag("sk", "");
    outcome = Run(&MasterClient::create_zobs_namespace);
    EXPECT_EQ(0, outcome.rc) << outcome.err;
}

}  // namespace
}  // namespace tovrafs
