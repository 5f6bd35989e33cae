// The messages and the answer parsers: what the queries make of the agent's bodies.

#include <string>

#include <gtest/gtest.h>

#include "naming-lib/src/trevik_parse.h"
#include "proto/naming.pb.h"
#include "proto/naminglib.pb.h"

namespace {

uint32_t Ip(int a, int b, int c, int d) {
    return (static_cast<uint32_t>(a) << 24) | (b << 16) | (c << 8) | d;
}

// Builds agent answers in the domain's words.
class AgentAnswer {
public:
    AgentAnswer& Instance(const std::string& service, uint32_t ip, const std::string& host,
                          const std::string& tags = "", int status = 0, int port = 80) {
        ::InstanceInfo* info = _response.add_instance_info();
        info->set_service_name(service);
        info->set_host_ip(ip);
        info->set_host_name(host);
        info->mutable_instance_status()->set_tags(tags);
        info->mutable_instance_status()->set_status(status);
        info->mutable_instance_status()->set_port(port);
        return *this;
    }
    AgentAnswer& Bare(const std::string& host) {
        _response.add_instance_info()->set_host_name(host);
        return *this;
    }
    AgentAnswer& Retcode(int code) {
        _response.set_retcode(code);
        return *this;
    }
    AgentAnswer& Name(const std::string& name) {
        _response.set_service_name(name);
        return *this;
    }
    std::string Bytes() const { return _response.SerializeAsString(); }

private:
    LocalNamingResponse _response;
};

int Parse(const AgentAnswer& answer, ZnsOutput* output,
          const std::list<trevik::KvPair>& constraints = {}) {
    return trevik::parse_service(answer.Bytes(), constraints, output);
}

TEST(ZnsMessagesTest, DefaultsAndWireForm) {
    ZnsInput input;
    EXPECT_EQ(3000u, input.timeout_ms());
    EXPECT_FALSE(input.has_timeout_ms());
    EXPECT_EQ("", input.SerializePartialAsString());
    EXPECT_FALSE(input.IsInitialized());
    input.set_service_name("x");
    EXPECT_EQ(std::string("\x0a\x01\x78", 3), input.SerializeAsString());
    ZnsInput back;
    ASSERT_TRUE(back.ParseFromString(std::string("\x0a\x01\x78", 3)));
    EXPECT_EQ(3000u, back.timeout_ms());
    EXPECT_FALSE(ZnsOutput().ParseFromString(""));
    EXPECT_FALSE(ZnsKvPair().ParseFromString(""));

    ZnsInstance instance;
    EXPECT_EQ(-1, instance.load());
    instance.set_load(5);
    instance.Clear();
    EXPECT_EQ(-1, instance.load());
    instance.set_load(-1);
    EXPECT_EQ(std::string("\x40\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11),
              instance.SerializePartialAsString());

    ZnsOutput incomplete;
    incomplete.set_service_name("s");
    ZnsInstance* partial = incomplete.add_instance();
    partial->set_service_name("s");
    partial->set_host_name("h");
    partial->set_host_ip("1.2.3.4");
    const std::string bytes = incomplete.SerializePartialAsString();
    EXPECT_FALSE(ZnsOutput().ParseFromString(bytes));
}

TEST(TrevikParseTest, InstancesAreCopiedWhole) {
    AgentAnswer answer;
    answer.Name("svc").Instance("svc", Ip(192, 168, 1, 10), "h1", " a:1,b:2:3 ");
    ZnsOutput output;
    ASSERT_EQ(0, Parse(answer, &output));
    EXPECT_EQ("svc", output.service_name());
    ASSERT_EQ(1, output.instance_size());
    const ZnsInstance& instance = output.instance(0);
    EXPECT_EQ("192.168.1.10", instance.host_ip());
    EXPECT_EQ(Ip(192, 168, 1, 10), instance.host_ip_uint());
    EXPECT_EQ(80, instance.port());
    EXPECT_EQ(0, instance.load());  // copied even when the agent has none
    EXPECT_TRUE(instance.has_load());
    ASSERT_EQ(2, instance.tag_kv_pair_format_size());
    EXPECT_EQ("a", instance.tag_kv_pair_format(0).key());
    EXPECT_EQ("1", instance.tag_kv_pair_format(0).value());
    EXPECT_EQ("b", instance.tag_kv_pair_format(1).key());
    EXPECT_EQ("2:3", instance.tag_kv_pair_format(1).value());
    EXPECT_TRUE(output.IsInitialized());

    ZnsOutput bare;
    ASSERT_EQ(0, Parse(AgentAnswer().Name("s").Bare("h"), &bare));
    EXPECT_EQ(0, bare.instance(0).port());
    EXPECT_EQ(0, bare.instance(0).status());
    EXPECT_EQ("", bare.instance(0).tag());
    EXPECT_EQ(0, bare.instance(0).tag_kv_pair_format_size());
}

TEST(TrevikParseTest, RetcodeRules) {
    struct Case {
        bool has_retcode;
        int retcode;
        int expected;
        int instances;
        bool named;
    } cases[] = {
        {false, 0, 0, 1, true},   {true, 0, 0, 0, false},  {true, -11, 0, 0, false},
        {true, -16, -16, 1, true}, {true, -1, -1, 0, false},
    };
    for (const Case& c : cases) {
        AgentAnswer answer;
        answer.Name("svc").Instance("svc", 1, "h");
        if (c.has_retcode) answer.Retcode(c.retcode);
        ZnsOutput output;
        EXPECT_EQ(c.expected, Parse(answer, &output)) << c.retcode;
        EXPECT_EQ(c.instances, output.instance_size()) << c.retcode;
        EXPECT_EQ(c.named, output.has_service_name()) << c.retcode;
    }
    ZnsOutput output;
    EXPECT_EQ(-10, trevik::parse_service("\xff\xff", {}, &output));
}

TEST(TrevikParseTest, InstanceOrder) {
    AgentAnswer answer;
    answer.Name("b")
        .Instance("b", Ip(1, 0, 0, 1), "x")
        .Instance("a", Ip(10, 0, 0, 2), "z")
        .Instance("a", Ip(9, 0, 0, 1), "z")
        .Instance("a", Ip(200, 0, 0, 1), "z")
        .Instance("a", Ip(10, 0, 0, 2), "y");
    ZnsOutput output;
    ASSERT_EQ(0, Parse(answer, &output));
    const char* expected[][2] = {{"9.0.0.1", "z"}, {"10.0.0.2", "y"}, {"10.0.0.2", "z"},
                                 {"200.0.0.1", "z"}, {"1.0.0.1", "x"}};
    ASSERT_EQ(5, output.instance_size());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(expected[i][0], output.instance(i).host_ip()) << i;
        EXPECT_EQ(expected[i][1], output.instance(i).host_name()) << i;
    }
    std::list<trevik::InstanceInfo> records;
    int threshold = -5;
    ASSERT_EQ(0, trevik::parse_service(answer.Bytes(), {}, &records, &threshold));
    EXPECT_EQ(0, threshold);
    ASSERT_EQ(5u, records.size());
    EXPECT_EQ("9.0.0.1", records.front().host_ip_str());
    EXPECT_EQ("b", records.back().service_name());
}

TEST(TrevikParseTest, TagConstraints) {
    typedef std::list<trevik::KvPair> Constraints;
    struct Case {
        const char* tags;
        Constraints constraints;
        bool kept;
    } cases[] = {
        {"zone:a,idc:b", {{"zone", "a"}}, true},
        {"zone:a,idc:b", {{"zone", "a"}, {"idc", "b"}}, true},
        {"zone:a,idc:b", {{"zone", "b"}}, false},
        {" zone:a", {{"zone", "a"}}, true},
        {"idc:b, zone:a", {{"zone", "a"}}, false},
        {"a:1,b:2", {{"a", "1"}}, true},
        {"a:1,b:2", {{"a", "2"}}, false},
        {"", {}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.kept, trevik::is_tag_constrain_ok(c.tags, c.constraints)) << c.tags;
        ZnsOutput output;
        ASSERT_EQ(0, Parse(AgentAnswer().Name("s").Instance("s", 1, "h", c.tags), &output,
                           c.constraints));
        EXPECT_EQ(c.kept ? 1 : 0, output.instance_size()) << c.tags;
    }
}

TEST(TrevikParseTest, DiffComparesBytes) {
    ZnsOutput first;
    ASSERT_EQ(0, Parse(AgentAnswer().Name("s").Instance("s", 1, "a").Instance("s", 2, "b"),
                       &first));
    ZnsOutput swapped(first);
    swapped.mutable_instance()->SwapElements(0, 1);
    EXPECT_FALSE(trevik::zns_instance_diff(first, swapped));
    EXPECT_TRUE(trevik::zns_instance_diff(first, ZnsOutput(first)));
}

TEST(TrevikParseTest, ListAnswersGroupEveryName) {
    LocalNamingListResponse response;
    LocalNamingResponse* a = response.add_naming_list();
    a->set_service_name("a");
    a->add_instance_info()->set_host_name("ha");
    response.add_naming_list()->set_service_name("b");
    LocalNamingResponse* c = response.add_naming_list();
    c->set_service_name("c");
    c->set_retcode(-1);
    std::list<trevik::InstanceInfo> hosts;
    std::list<std::string> no_host;
    std::list<std::string> uncertain;
    ASSERT_EQ(0, trevik::parse_service_list(response.SerializeAsString(), {"a", "b", "c", "d"},
                                            &hosts, &no_host, &uncertain));
    ASSERT_EQ(1u, hosts.size());
    EXPECT_EQ("ha", hosts.front().host_name());
    EXPECT_EQ((std::list<std::string>{"b"}), no_host);
    EXPECT_EQ((std::list<std::string>{"c", "d"}), uncertain);
}

TEST(TrevikParseTest, TrustedHostsBecomeFixedRecords) {
    LocalNamingAuthResponse response;
    ServiceHostList* trusted = response.add_trusted_services();
    trusted->set_service_name("friend");
    trusted->add_host_name("ignored");
    HostIpPair* pair = trusted->add_host_ip_pair();
    pair->set_host_name("h1");
    pair->set_host_ip(Ip(10, 0, 0, 1));
    response.add_trusted_services()->add_host_name("names only");
    std::list<trevik::InstanceInfo> hosts;
    ASSERT_EQ(0, trevik::parse_auth(response.SerializeAsString(), &hosts));
    ASSERT_EQ(1u, hosts.size());
    const trevik::InstanceInfo& record = hosts.front();
    EXPECT_EQ("friend", record.service_name());
    EXPECT_EQ("10.0.0.1", record.host_ip_str());
    EXPECT_EQ(0, record.status());
    EXPECT_EQ(-1, record.port());
    EXPECT_EQ(-1, record.load());
    EXPECT_EQ(0, record.offset());
    EXPECT_FALSE(record.is_stale());
    EXPECT_EQ("", record.tag());
}

TEST(TrevikMessagesTest, AgentSchemaRules) {
    EXPECT_TRUE(ClientType_IsValid(0));
    EXPECT_TRUE(ClientType_IsValid(16));
    EXPECT_TRUE(ClientType_IsValid(512));
    EXPECT_FALSE(ClientType_IsValid(17));
    EXPECT_FALSE(ClientType_IsValid(513));
    LocalServiceConfRequest with_empty_client;
    with_empty_client.mutable_client_info();
    EXPECT_FALSE(LocalServiceConfRequest().ParseFromString(
        with_empty_client.SerializePartialAsString()));
    EXPECT_TRUE(LocalServiceConfRequest().ParseFromString(""));
    LocalNamingRequest request;
    request.set_pid(-1);
    EXPECT_EQ(11u, request.SerializeAsString().size());
}

}  // namespace
