// The queries against a fake naming agent on loopback that speaks the real header and bodies
// (testing/fakes/naming_agent.py).

#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "naming-lib/src/trevik_interact.h"
#include "naming-lib/src/trevik_naming.h"
#include "testing/cpp/fake_process.h"

namespace {

using tovra::testing::FakeProcess;

class NamingAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        _agent = FakeProcess::Start("naming_agent.py", FakeProcess::Options(), &error);
        ASSERT_NE(nullptr, _agent) << error;
        trevik::set_local_pelmar_address("127.0.0.1");
        trevik::set_local_pelmar_port(_agent->port());
        trevik::set_remote_pelmar_address("");
    }
    void TearDown() override { trevik::set_remote_pelmar_port(793); }

    // One command line; line feeds inside are blanks.
    std::string Command(std::string line) {
        for (char& c : line) {
            if (c == '\n') c = ' ';
        }
        std::string reply;
        EXPECT_TRUE(_agent->Command(line, &reply)) << line;
        EXPECT_NE(std::string::npos, reply.find("\"ok\": true")) << line << " -> " << reply;
        return reply;
    }
    void Fault(const std::string& mode, int times = 1, const std::string& extra = "") {
        Command("{\"cmd\": \"fault\", \"mode\": \"" + mode + "\", \"times\": " +
                std::to_string(times) + extra + "}");
    }
    // How many requests the agent saw.
    int Requests() {
        const std::string reply = Command("{\"cmd\": \"requests\"}");
        int count = 0;
        for (size_t at = reply.find("\"magic\""); at != std::string::npos;
             at = reply.find("\"magic\"", at + 1)) {
            ++count;
        }
        return count;
    }
    int Exchange(int timeout_ms, std::string* answer, int* answer_type) {
        LocalRequestBytes();
        return interact_process(trevik::TREVIK_REQ_SERVICE, timeout_ms, _request, *answer,
                                answer_type);
    }
    // A naming request for "svc".
    void LocalRequestBytes() { _request = std::string("\x0a\x03svc", 5); }

    std::unique_ptr<FakeProcess> _agent;
    std::string _request;
};

TEST_F(NamingAgentTest, InstancesAreResolvedAndSorted) {
    Command(R"({"cmd": "set_service", "name": "svc", "instances": [
        {"host_name": "b", "host_ip": "10.0.0.2", "port": 8002, "tags": "zone:a,idc:x"},
        {"host_name": "a", "host_ip": "9.0.0.1", "port": 8001, "tags": "zone:b", "extra": "e"}]})");
    ZnsInput input;
    input.set_service_name("svc");
    ZnsOutput output;
    ASSERT_EQ(0, trevik::get_instance_by_service(input, &output, false));
    ASSERT_EQ(2, output.instance_size());
    EXPECT_EQ("9.0.0.1", output.instance(0).host_ip());
    EXPECT_EQ(8001, output.instance(0).port());
    EXPECT_EQ("e", output.instance(0).extra());
    EXPECT_EQ("10.0.0.2", output.instance(1).host_ip());

    ZnsKvPair* constraint = input.add_tag_constrain();
    constraint->set_key("zone");
    constraint->set_value("a");
    ZnsOutput filtered;
    ASSERT_EQ(0, trevik::get_instance_by_service(input, &filtered, true));
    ASSERT_EQ(1, filtered.instance_size());
    EXPECT_EQ("b", filtered.instance(0).host_name());

    const std::string seen = Command("{\"cmd\": \"requests\"}");
    EXPECT_NE(std::string::npos, seen.find("\"type\": 30")) << seen;
    EXPECT_NE(std::string::npos, seen.find("\"client_info\": {\"type\": 16}")) << seen;

    std::list<trevik::InstanceInfo> records;
    ASSERT_EQ(0, trevik::get_instance_by_service("svc", &records, 1000u));
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("a", records.front().host_name());
}

TEST_F(NamingAgentTest, ArgumentErrorsAskNobody) {
    ZnsInput input;
    ZnsOutput output;
    EXPECT_EQ(-2, trevik::get_instance_by_service(input, &output, false));
    input.set_service_name("svc");
    EXPECT_EQ(-2, trevik::get_instance_by_service(input, nullptr, false));
    input.set_timeout_ms(0);
    EXPECT_EQ(-2, trevik::get_instance_by_service(input, &output, false));
    std::list<std::string> names(21, "x");
    std::list<trevik::InstanceInfo> hosts;
    std::list<std::string> no_host, uncertain;
    EXPECT_EQ(-2, trevik::get_instance_list(names, &hosts, &no_host, &uncertain, 1000));
    EXPECT_EQ(-2, trevik::get_instance_list({}, &hosts, &no_host, &uncertain, 1000));
    EXPECT_EQ(0, Requests());
}

TEST_F(NamingAgentTest, EmptyAnswerEndsAtOnce) {
    Fault("zero_body", 3);
    std::string answer = "untouched";
    int answer_type = -1;
    EXPECT_EQ(0, Exchange(3000, &answer, &answer_type));
    EXPECT_EQ(-1, answer_type);
    EXPECT_EQ("untouched", answer);
    EXPECT_EQ(1, Requests());
}

TEST_F(NamingAgentTest, TransportFailures) {
    struct Case {
        const char* mode;
        std::string extra;
        int expected;
    } cases[] = {
        {"close_after_header", "", -5},
        {"close_before_header", "", -6},
        {"bad_magic", "", -8},
        {"huge_body", ", \"body_len\": 16777217", -3},
        {"huge_body", ", \"body_len\": 256000001", -3},
    };
    for (const Case& c : cases) {
        Command("{\"cmd\": \"clear\"}");
        Fault(c.mode, 1, c.extra);
        std::string answer;
        int answer_type = -1;
        // One local try only (budget <= 100): the code of that try comes back.
        EXPECT_EQ(c.expected, Exchange(100, &answer, &answer_type)) << c.mode;
    }
}

TEST_F(NamingAgentTest, WrongMagicTwiceThenNoRemoteAgent) {
    Fault("bad_magic", 2);
    std::string answer;
    int answer_type = -1;
    // Unconfigured remote: no connection is attempted and the try fails as a connect failure.
    EXPECT_EQ(-9, Exchange(3000, &answer, &answer_type));
    EXPECT_EQ(2, Requests());

    // A configured remote agent that nobody serves.
    Command("{\"cmd\": \"clear\"}");
    Fault("bad_magic", 2);
    trevik::set_remote_pelmar_address("127.0.0.1");
    trevik::set_remote_pelmar_port(1);
    EXPECT_EQ(-9, Exchange(3000, &answer, &answer_type));
    trevik::set_remote_pelmar_address("");
}

TEST_F(NamingAgentTest, RemoteAgentAnswersWhenTheLocalOneFails) {
    Fault("bad_magic", 2);
    trevik::set_remote_pelmar_address("127.0.0.1");
    trevik::set_remote_pelmar_port(_agent->port());
    std::string answer;
    int answer_type = -1;
    EXPECT_EQ(0, Exchange(3000, &answer, &answer_type));
    EXPECT_EQ(3, answer_type);
    EXPECT_EQ(3, Requests());
    trevik::set_remote_pelmar_address("");
}

TEST_F(NamingAgentTest, ZeroBudgetTimesOut) {
    std::string answer;
    int answer_type = -1;
    EXPECT_EQ(-13, Exchange(0, &answer, &answer_type));
    EXPECT_EQ(0, Requests());
}

TEST_F(NamingAgentTest, ThresholdWarningKeepsInstances) {
    Command(R"({"cmd": "set_service", "name": "few", "retcode": -16, "instances": [
        {"host_name": "h", "host_ip": "10.0.0.1", "port": 1}]})");
    ZnsInput input;
    input.set_service_name("few");
    ZnsOutput output;
    EXPECT_EQ(-16, trevik::get_instance_by_service(input, &output, false));
    EXPECT_EQ(1, output.instance_size());
    ZnsInput unknown;
    unknown.set_service_name("nobody");
    EXPECT_EQ(-1, trevik::get_instance_by_service(unknown, &output, false));
}

TEST_F(NamingAgentTest, SafeQueryNeedsSomeInstance) {
    Command(R"({"cmd": "set_service", "name": "svc", "instances": []})");
    ZnsInput input;
    input.set_service_name("svc");
    ZnsOutput output;
    EXPECT_EQ(-34, trevik::get_instance_by_service_safe(input, &output, false));
    EXPECT_EQ(2, Requests());
    Command(R"({"cmd": "set_service", "name": "svc", "instances": [{"host_name": "h"}]})");
    EXPECT_EQ(0, trevik::get_instance_by_service_safe(input, &output, false));
    EXPECT_EQ(1, output.instance_size());
}

TEST_F(NamingAgentTest, ListQueriesSortEveryName) {
    Command(R"({"cmd": "set_service", "name": "a", "instances": [{"host_name": "ha"}]})");
    Command(R"({"cmd": "set_service", "name": "b", "instances": []})");
    Command(R"({"cmd": "set_service", "name": "c", "retcode": -1})");
    std::list<trevik::InstanceInfo> hosts;
    std::list<std::string> no_host, uncertain;
    ASSERT_EQ(0, trevik::get_instance_list({"a", "b", "c", "d"}, &hosts, &no_host, &uncertain,
                                           1000));
    EXPECT_EQ(1u, hosts.size());
    EXPECT_EQ((std::list<std::string>{"b"}), no_host);
    EXPECT_EQ((std::list<std::string>{"c", "d"}), uncertain);

    Command(R"({"cmd": "set_auth", "name": "a", "trusted": [
        {"service_name": "friend", "hosts": [["h1", "10.0.0.1"], ["h2", "10.0.0.2"]]}]})");
    ASSERT_EQ(0, trevik::get_auth_instance_by_service("a", &hosts, 1000));
    ASSERT_EQ(2u, hosts.size());
    EXPECT_EQ("h1", hosts.front().host_name());
    EXPECT_EQ(-1, hosts.front().port());
}

TEST_F(NamingAgentTest, ConfigurationFields) {
    Command(R"({"cmd": "set_conf", "name": "s1", "service_conf": "conf", "flowctlconf": "flow",
        "tarsi_info": "user", "su_type": 7, "version": "v1"})");
    Command(R"({"cmd": "set_conf", "name": "s3", "version": "v3", "no_service_info": true})");
    Command(R"({"cmd": "set_conf", "name": "none", "retcode": -15})");
    std::string text;
    ASSERT_EQ(0, trevik::get_service_conf("s1", &text, 1000));
    EXPECT_EQ("conf", text);
    ASSERT_EQ(0, trevik::get_flowctlconf("s1", &text, 1000));
    EXPECT_EQ("flow", text);
    ASSERT_EQ(0, trevik::get_tarsi_service_user("s1", &text, 1000));
    EXPECT_EQ("user", text);
    int su_type = -3;
    ASSERT_EQ(0, trevik::get_service_su_type("s3", &su_type, 1000));
    EXPECT_EQ(-3, su_type);
    ASSERT_EQ(0, trevik::get_service_su_type("s1", &su_type, 1000));
    EXPECT_EQ(7, su_type);
    text = "kept";
    ASSERT_EQ(0, trevik::get_service_conf("none", &text, 1000));
    EXPECT_EQ("kept", text);

    std::map<std::string, std::string> versions;
    std::map<std::string, int> results;
    const std::list<std::string> names{"s1", "missing", "s3"};
    EXPECT_EQ(2, trevik::mget_services_version(&names, &versions, 3000, &results));
    EXPECT_EQ("v1", versions["s1"]);
    EXPECT_EQ("v3", versions["s3"]);
    EXPECT_EQ(0u, versions.count("missing"));
    EXPECT_EQ(-1, results["missing"]);
    EXPECT_EQ(0, results["s3"]);
}

TEST_F(NamingAgentTest, PythonReadsOurBytesAlike) {
    ZnsInput input;
    input.set_service_name("x");
    const std::string bytes = input.SerializeAsString();
    ASSERT_EQ(std::string("\x0a\x01\x78", 3), bytes);
    const std::string parsed = Command(R"({"cmd": "parse", "message": "ZnsInput", "hex": "0a0178"})");
    EXPECT_NE(std::string::npos, parsed.find("\"json\": {\"service_name\": \"x\"}")) << parsed;
    EXPECT_NE(std::string::npos, parsed.find("\"initialized\": true")) << parsed;
    const std::string made = Command(
        R"({"cmd": "serialize", "message": "ZnsInput", "json": {"service_name": "x"}})");
    EXPECT_NE(std::string::npos, made.find("\"hex\": \"0a0178\"")) << made;
}

}  // namespace
