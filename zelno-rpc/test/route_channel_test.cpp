// Route channels: the matchers of condition-selective routers, the regular-expression wrapper,
// weighted choice, nesting with mirrors, the label-selector filter, and header-routed calls over
// "http" and the native protocol to loopback servers.

#include "zelno-rpc/route_channel.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "proto/mesh/xds_lite.pb.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/label_selector_ns_filter.h"
#include "zelno-rpc/policy/condition_selective_channel.h"
#include "zelno-rpc/policy/route_matcher.h"
#include "zelno-rpc/weighted_selective_channel.h"
#include "zelno-rpc/test/echo_server_fixture.h"

namespace zelno {
namespace rpc {
namespace {

using echotest::CallEcho;
using echotest::EchoServer;

// A request as a route context sees it: headers, queries and a fixed random number.
class FakeRouteContext : public RouteContext {
public:
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> queries;
    double random = 0.5;
    bool has_queries = true;
    int random_calls = 0;

    const std::string* GetHeader(const std::string& name) override { return Find(headers, name); }
    const std::string* GetQuery(const std::string& name) override {
        return has_queries ? Find(queries, name) : nullptr;
    }
    double GetRandom() override {
        ++random_calls;
        return random;
    }
    std::string DebugInfo() override { return "fake"; }
    void Release() override {}

private:
    static const std::string* Find(const std::map<std::string, std::string>& map,
                                   const std::string& name) {
        auto it = map.find(name);
        return it != map.end() ? &it->second : nullptr;
    }
};

// A sub channel that names itself in the echo answer, with a settable health and a count of its
// destruction.
class NamedChannel : public ChannelBase {
public:
    NamedChannel(const std::string& name, std::atomic<int>* destroyed = nullptr)
        : name(name), _destroyed(destroyed) {}
    ~NamedChannel() override {
        if (_destroyed != nullptr) {
            _destroyed->fetch_add(1);
        }
    }
    void CallMethod(const google::protobuf::MethodDescriptor*, google::protobuf::RpcController*,
                    const google::protobuf::Message*, google::protobuf::Message* response,
                    google::protobuf::Closure* done) override {
        static_cast<echotest::EchoResponse*>(response)->set_served_by(name);
        if (done != nullptr) {
            done->Run();
        }
    }
    int Weight() override { return 1; }
    int CheckHealth() override { return health; }
    void Describe(std::ostream& os, const DescribeOptions&) const override { os << name; }

    std::string name;
    int health = 0;

private:
    std::atomic<int>* _destroyed;
};

std::string NameOf(ChannelBase* channel) {
    return channel != nullptr ? static_cast<NamedChannel*>(channel)->name : "<null>";
}

mesh::HeaderMatcher* AddHeader(mesh::RouteMatch* match, const std::string& name) {
    mesh::HeaderMatcher* header = match->add_headers();
    header->set_name(name);
    return header;
}

// ----------------------------------------------------------------------------- header rules

TEST(RouteMatcherTest, HeaderRulesTable) {
    struct Row {
        const char* rule;
        void (*make)(mesh::HeaderMatcher* header);
        const char* value;  // null: the request lacks the header
        bool matches;
    };
    auto exact_empty = [](mesh::HeaderMatcher* h) { h->set_exact_match(""); };
    auto exact_empty_inverted = [](mesh::HeaderMatcher* h) {
        h->set_exact_match("");
        h->set_invert_match(true);
    };
    auto present_false = [](mesh::HeaderMatcher* h) { h->set_present_match(false); };
    auto present_inverted = [](mesh::HeaderMatcher* h) {
        h->set_present_match(true);
        h->set_invert_match(true);
    };
    auto range_10_20 = [](mesh::HeaderMatcher* h) {
        h->mutable_range_match()->set_start(10);
        h->mutable_range_match()->set_end(20);
    };
    auto range_open = [](mesh::HeaderMatcher* h) { h->mutable_range_match(); };
    auto in_a_b = [](mesh::HeaderMatcher* h) {
        h->add_in_match("a");
        h->add_in_match("b");
        h->add_in_match("a");
    };
    auto regex_anchored = [](mesh::HeaderMatcher* h) { h->set_regex_match("^v"); };
    auto regex_free = [](mesh::HeaderMatcher* h) { h->set_regex_match("v"); };
    auto prefix = [](mesh::HeaderMatcher* h) { h->set_prefix_match("ab"); };
    auto prefix_empty = [](mesh::HeaderMatcher* h) { h->set_prefix_match(""); };
    auto suffix = [](mesh::HeaderMatcher* h) { h->set_suffix_match("yz"); };
    auto exact_before_prefix = [](mesh::HeaderMatcher* h) {
        h->set_prefix_match("x");
        h->set_exact_match("abc");
    };
    const Row rows[] = {
        {"exact ''", exact_empty, "", true},
        {"exact ''", exact_empty, "x", false},
        {"exact ''", exact_empty, nullptr, false},
        {"!exact ''", exact_empty_inverted, nullptr, true},
        {"!exact ''", exact_empty_inverted, "x", true},
        {"!exact ''", exact_empty_inverted, "", false},
        {"present=false", present_false, "", true},
        {"present=false", present_false, nullptr, false},
        {"!present", present_inverted, nullptr, true},
        {"!present", present_inverted, "1", false},
        {"range 10-20", range_10_20, "10", true},
        {"range 10-20", range_10_20, "19", true},
        {"range 10-20", range_10_20, "20", false},
        {"range 10-20", range_10_20, "+15", true},
        {"range 10-20", range_10_20, "-5", false},
        {"range 10-20", range_10_20, " 15", false},
        {"range 10-20", range_10_20, "15a", false},
        {"range 10-20", range_10_20, "", false},
        {"range 10-20", range_10_20, "99999999999999999999", false},
        {"range open", range_open, "-7", true},
        {"range open", range_open, "abc", false},
        {"in a,b", in_a_b, "b", true},
        {"in a,b", in_a_b, "x, b", true},
        {"in a,b", in_a_b, "x,y", false},
        {"in a,b", in_a_b, "", false},
        {"in a,b", in_a_b, "  ", false},
        {"in a,b", in_a_b, "A", false},
        {"regex ^v", regex_anchored, "V2", true},
        {"regex ^v", regex_anchored, "2v", false},
        {"regex v", regex_free, "xxVxx", true},
        {"regex v", regex_free, "xyz", false},
        {"prefix ab", prefix, "abc", true},
        {"prefix ab", prefix, "a", false},
        {"prefix ''", prefix_empty, "", true},
        {"suffix yz", suffix, "xyz", true},
        {"suffix yz", suffix, "z", false},
        {"exact before prefix", exact_before_prefix, "abc", true},
        {"exact before prefix", exact_before_prefix, "xyz", false},
    };
    for (const Row& row : rows) {
        mesh::RouteMatch match;
        row.make(AddHeader(&match, "h"));
        RouteMatcher matcher;
        ASSERT_EQ(0, matcher.Init(&match)) << row.rule;
        FakeRouteContext context;
        if (row.value != nullptr) {
            context.headers["h"] = row.value;
        }
        EXPECT_EQ(row.matches, matcher.Match(&context))
            << row.rule << " on " << (row.value != nullptr ? row.value : "<missing>");
    }
}

TEST(RouteMatcherTest, QueryRulesNeedAContextWithQueries) {
    mesh::RouteMatch match;
    mesh::QueryParameterMatcher* query = match.add_query_parameters();
    query->set_name("x");
    query->set_value("1");
    RouteMatcher exact;
    ASSERT_EQ(0, exact.Init(&match));
    FakeRouteContext context;
    context.queries["x"] = "1";
    EXPECT_TRUE(exact.Match(&context));
    context.queries["x"] = "10";
    EXPECT_FALSE(exact.Match(&context));
    context.queries["x"] = "1";
    context.has_queries = false;
    EXPECT_FALSE(exact.Match(&context));

    query->set_value("^1[0-9]$");
    query->set_regex(true);
    RouteMatcher regex;
    ASSERT_EQ(0, regex.Init(&match));
    context.has_queries = true;
    context.queries["x"] = "10";
    EXPECT_TRUE(regex.Match(&context));

    query->clear_value();
    RouteMatcher present;
    ASSERT_EQ(0, present.Init(&match));
    EXPECT_TRUE(present.Match(&context));
    context.queries.clear();
    EXPECT_FALSE(present.Match(&context));

    RouteMatcher empty;
    mesh::RouteMatch nothing;
    ASSERT_EQ(0, empty.Init(&nothing));
    EXPECT_TRUE(empty.Match(&context));
}

TEST(RouteMatcherTest, RulesThatCannotBeBuiltAreRefused) {
    mesh::RouteMatch no_test;
    AddHeader(&no_test, "h");
    RouteMatcher first;
    EXPECT_EQ(-1, first.Init(&no_test));

    mesh::RouteMatch bad_regex;
    AddHeader(&bad_regex, "h")->set_regex_match("(unclosed");
    RouteMatcher second;
    EXPECT_EQ(-1, second.Init(&bad_regex));

    mesh::RouteMatch bad_query;
    mesh::QueryParameterMatcher* query = bad_query.add_query_parameters();
    query->set_name("q");
    query->set_value("[z-a]");
    query->set_regex(true);
    RouteMatcher third;
    EXPECT_EQ(-1, third.Init(&bad_query));
}

// --------------------------------------------------------------------------- regular expressions

TEST(RegexTest, PatternsFromOutsideAreBounded) {
    Regex too_long;
    std::string error;
    EXPECT_FALSE(too_long.Init(std::string(Regex::kMaxPatternBytes + 1, 'a'), error));
    EXPECT_NE(std::string::npos, error.find("longer than the limit")) << error;
    EXPECT_FALSE(too_long.Match("aaa"));

    Regex at_limit;
    error.clear();
    EXPECT_TRUE(at_limit.Init(std::string(Regex::kMaxPatternBytes, 'a'), error)) << error;

    // Backtracks without end on a value that almost matches; the limits end it as no match.
    Regex catastrophic;
    ASSERT_TRUE(catastrophic.Init("^(a+)+$", error)) << error;
    const int64_t begin_ms = base::monotonic_time_ms();
    EXPECT_FALSE(catastrophic.Match(std::string(40, 'a') + "b"));
    EXPECT_TRUE(catastrophic.Match(std::string(40, 'a')));
    LOG(INFO) << "bounded match took " << base::monotonic_time_ms() - begin_ms << " ms";

    // Deep nesting is cut by the recursion limit, not by the stack of the calling thread.
    Regex nested;
    ASSERT_TRUE(nested.Init("^(?:a|b)*c$", error)) << error;
    EXPECT_FALSE(nested.Match(std::string(100000, 'a') + "c"));
    EXPECT_TRUE(nested.Match("abac"));

    Regex invalid;
    error.clear();
    EXPECT_FALSE(invalid.Init("a(", error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(invalid.Match("a("));
    error.clear();
    EXPECT_FALSE(at_limit.Init("b", error));  // once per object
}

// ------------------------------------------------------------------ condition-selective channel

TEST(ConditionSelectiveChannelTest, RoutersMatchInOrderAndCollectMirrors) {
    ConditionSelectiveChannel channel;
    mesh::RouteMatch on_blue;
    AddHeader(&on_blue, "tenant")->set_exact_match("blue");
    mesh::RouteMatch every;
    ASSERT_EQ(0, channel.AddRouter("mirror-only", &on_blue, nullptr,
                                   new NamedChannel("blue-mirror"), 1.0));
    ASSERT_EQ(0, channel.AddRouter("blue", &on_blue, new NamedChannel("blue"), nullptr, 0));
    ASSERT_EQ(0, channel.AddRouter("never-mirrored", &every, new NamedChannel("all"),
                                   new NamedChannel("zero-mirror"), 0.0));
    ASSERT_EQ(0, channel.AddRouter("shadowed", &every, new NamedChannel("second-all"), nullptr, 0));

    FakeRouteContext blue;
    blue.headers["tenant"] = "blue";
    std::vector<ChannelBase*> mirrors;
    EXPECT_EQ("blue", NameOf(channel.RouteWithMirror(&blue, mirrors)));
    ASSERT_EQ(1u, mirrors.size());
    EXPECT_EQ("blue-mirror", NameOf(mirrors[0]));

    FakeRouteContext red;
    red.headers["tenant"] = "red";
    mirrors.clear();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ("all", NameOf(channel.RouteWithMirror(&red, mirrors)));
    }
    EXPECT_TRUE(mirrors.empty());
    EXPECT_EQ("all", NameOf(channel.Route(&red)));
    EXPECT_EQ(0, channel.CheckHealth());

    std::ostringstream os;
    channel.Describe(os, DescribeOptions());
    EXPECT_EQ(
        "{ConditionSelectiveChannel csc_routers=[{Router name=mirror-only mirror_fraction=1 "
        "mirror_chan=blue-mirror}\n{Router name=blue chan=blue}\n{Router name=never-mirrored "
        "mirror_fraction=0 mirror_chan=zero-mirror chan=all}\n{Router name=shadowed "
        "chan=second-all}]}",
        os.str());
}

TEST(ConditionSelectiveChannelTest, HealthAndRefusedRouters) {
    ConditionSelectiveChannel empty;
    EXPECT_EQ(EROUTE, empty.CheckHealth());
    mesh::RouteMatch every;
    ASSERT_EQ(0, empty.AddRouter("mirror", &every, nullptr, new NamedChannel("m"), 0.5));
    EXPECT_EQ(EROUTE, empty.CheckHealth());
    FakeRouteContext context;
    EXPECT_EQ(nullptr, empty.Route(&context));

    ConditionSelectiveChannel channel;
    NamedChannel* healthy = new NamedChannel("ok");
    NamedChannel* sick = new NamedChannel("sick");
    sick->health = 1009;
    ASSERT_EQ(0, channel.AddRouter("a", &every, healthy, nullptr, 0));
    ASSERT_EQ(0, channel.AddRouter("b", &every, sick, new NamedChannel("sick-mirror"), 1));
    EXPECT_EQ(1009, channel.CheckHealth());

    std::atomic<int> destroyed(0);
    mesh::RouteMatch bad;
    AddHeader(&bad, "h")->set_regex_match("*oops");
    EXPECT_EQ(-1, channel.AddRouter("bad", &bad, new NamedChannel("x", &destroyed),
                                    new NamedChannel("y", &destroyed), 1));
    EXPECT_EQ(2, destroyed.load());
}

// ------------------------------------------------------------------- weighted selective channel

TEST(WeightedSelectiveChannelTest, ChoosesByCumulativeWeight) {
    WeightedSelectiveChannel channel;
    FakeRouteContext context;
    EXPECT_EQ(nullptr, channel.Route(&context));
    EXPECT_EQ(EROUTE, channel.CheckHealth());

    std::atomic<int> destroyed(0);
    EXPECT_EQ(-1, channel.AddSubChannel(0, new NamedChannel("zero", &destroyed)));
    EXPECT_EQ(-1, channel.AddSubChannel(-1, new NamedChannel("negative", &destroyed)));
    EXPECT_EQ(2, destroyed.load());
    NamedChannel* first = new NamedChannel("first");
    NamedChannel* second = new NamedChannel("second");
    ASSERT_EQ(0, channel.AddSubChannel(1, first));
    ASSERT_EQ(0, channel.AddSubChannel(3, second));

    const struct {
        double random;
        const char* chosen;
    } rows[] = {{0.0, "first"}, {0.2, "first"}, {0.25, "first"}, {0.3, "second"}, {0.99, "second"}};
    for (const auto& row : rows) {
        context.random = row.random;
        EXPECT_EQ(row.chosen, NameOf(channel.Route(&context))) << row.random;
    }
    EXPECT_EQ(0, channel.CheckHealth());
    second->health = 1009;
    EXPECT_EQ(1009, channel.CheckHealth());

    std::ostringstream os;
    channel.Describe(os, DescribeOptions());
    EXPECT_EQ(
        "{WeightedSelectiveChannel wsc_weight_sum=4 wsc_weight_tree=[{SubChannel weight=1 "
        "chan=first} {SubChannel weight=4 chan=second}]}",
        os.str());
}

// ------------------------------------------------------------------------ route channel calls

// A route channel whose choice is fixed by the test; its mirror is reported on every route.
class FixedRouteChannel : public RouteChannel {
public:
    explicit FixedRouteChannel(ProtocolType protocol = PROTOCOL_UNKNOWN)
        : RouteChannel(protocol) {}
    ChannelBase* Route(RouteContext* context) override {
        last_method_name = Value(context->GetHeader(":method_name"));
        last_http_method = Value(context->GetHeader(":method"));
        randoms.push_back(context->GetRandom());
        return target;
    }
    ChannelBase* RouteWithMirror(RouteContext* context,
                                 std::vector<ChannelBase*>& mirrors) override {
        if (mirror != nullptr) {
            mirrors.push_back(mirror);
        }
        return Route(context);
    }
    int CheckHealth() override { return 0; }
    RouteContextFactory* FactoryOf(ProtocolType protocol) {
        return GetRouteContextFactory(protocol);
    }

    static std::string Value(const std::string* value) {
        return value != nullptr ? *value : "<null>";
    }

    ChannelBase* target = nullptr;
    ChannelBase* mirror = nullptr;
    std::string last_method_name;
    std::string last_http_method;
    std::vector<double> randoms;
};

TEST(RouteChannelTest, NestedChannelsRouteOnOneContext) {
    GlobalInitializeOrDie();
    NamedChannel c("C");
    NamedChannel mirror_a("mirror-A");
    NamedChannel mirror_b("mirror-B");
    FixedRouteChannel b;
    b.target = &c;
    b.mirror = &mirror_b;
    FixedRouteChannel a;
    a.target = &b;
    a.mirror = &mirror_a;

    FakeRouteContext context;
    std::vector<ChannelBase*> mirrors;
    EXPECT_EQ(&c, a.RouteRecursive(&context, mirrors));
    ASSERT_EQ(2u, mirrors.size());
    EXPECT_EQ(&mirror_a, mirrors[0]);
    EXPECT_EQ(&mirror_b, mirrors[1]);

    // Through CallMethod both levels see one context: the same random number.
    Controller cntl;
    EXPECT_EQ("C", CallEcho(&a, &cntl));
    ASSERT_EQ(2u, a.randoms.size());
    ASSERT_EQ(2u, b.randoms.size());
    EXPECT_EQ(a.randoms.back(), b.randoms.back());
    // Without a protocol the context knows no headers.
    EXPECT_EQ("<null>", a.last_method_name);
}

TEST(RouteChannelTest, NoChoiceFailsTheCallWithEroute) {
    FixedRouteChannel channel;
    Controller cntl;
    EXPECT_EQ("E" + std::to_string(EROUTE), CallEcho(&channel, &cntl));
    EXPECT_NE(std::string::npos, cntl.ErrorText().find("Route failed")) << cntl.ErrorText();

    // Asynchronously: done runs once.
    Controller async;
    echotest::EchoRequest request;
    echotest::EchoResponse response;
    std::atomic<int> done_runs(0);
    google::protobuf::Closure* done =
        google::protobuf::NewCallback(+[](std::atomic<int>* runs) { runs->fetch_add(1); },
                                      &done_runs);
    testing::EchoService_Stub stub(&channel);
    stub.Echo(&async, &request, &response, done);
    Join(async.call_id());
    EXPECT_EQ(1, done_runs.load());
    EXPECT_EQ(EROUTE, async.ErrorCode());
}

TEST(RouteChannelTest, ContextsFollowTheProtocol) {
    GlobalInitializeOrDie();
    NamedChannel target("T");
    FixedRouteChannel native(PROTOCOL_ZELNO_STD);
    native.target = &target;
    Controller cntl;
    EXPECT_EQ("T", CallEcho(&native, &cntl));
    EXPECT_EQ("Echo", native.last_method_name);

    // A call whose request came in over http gets the http context on a native route channel.
    Controller from_http;
    ControllerPrivateAccessor(&from_http).set_request_protocol(PROTOCOL_HTTP);
    from_http.http_request().set_method(HTTP_METHOD_PUT);
    EXPECT_EQ("T", CallEcho(&native, &from_http));
    EXPECT_EQ("PUT", native.last_http_method);
    EXPECT_EQ("<null>", native.last_method_name);

    // Concurrent first calls of one protocol agree on one factory.
    FixedRouteChannel fresh;
    std::vector<RouteContextFactory*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&fresh, &seen, i] { seen[i] = fresh.FactoryOf(PROTOCOL_HTTP); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(seen[0] != nullptr);
    for (RouteContextFactory* factory : seen) {
        EXPECT_EQ(seen[0], factory);
    }
    EXPECT_EQ(nullptr, fresh.FactoryOf(static_cast<ProtocolType>(MAX_PROTOCOL_SIZE - 1)));
}

// ---------------------------------------------------------------------- label-selector filter

TEST(LabelSelectorNSFilterTest, InExpressionsDecide) {
    mesh::LabelSelector selector;
    mesh::LabelPair* label = selector.add_match_labels();
    label->set_key("zone");
    label->set_value("never-consulted");
    LabelSelectorNSFilter no_expressions(selector);
    EXPECT_TRUE(no_expressions.Accept(ServerNode(base::EndPoint(), "zone:q")));
    EXPECT_EQ(LabelSelectorNSFilter::GenerateKey(mesh::LabelSelector()), no_expressions.Key());

    mesh::MatchExpression* in = selector.add_match_expressions();
    in->set_key("zone");
    in->set_operator_(mesh::MatchExpression::In);
    in->add_values("a");
    in->add_values("b");
    mesh::MatchExpression* not_in = selector.add_match_expressions();
    not_in->set_key("zone");
    not_in->set_operator_(mesh::MatchExpression::NotIn);
    not_in->add_values("a");
    LabelSelectorNSFilter filter(selector);
    const struct {
        const char* tag;
        bool accepted;
    } rows[] = {{"zone:a,idc:x", true}, {"zone:b", true}, {"zone:c", false},
                {"idc:x", false},       {"zone:", false}, {"", false}};
    for (const auto& row : rows) {
        EXPECT_EQ(row.accepted, filter.Accept(ServerNode(base::EndPoint(), row.tag))) << row.tag;
    }

    mesh::LabelSelector other_labels = selector;
    other_labels.clear_match_labels();
    EXPECT_EQ(filter.Key(), LabelSelectorNSFilter(other_labels).Key());
    EXPECT_NE(std::string::npos, filter.Key().find("\"zone\"")) << filter.Key();

    mesh::LabelSelector empty_values;
    mesh::MatchExpression* any = empty_values.add_match_expressions();
    any->set_key("zone");
    any->set_operator_(mesh::MatchExpression::In);
    EXPECT_TRUE(LabelSelectorNSFilter(empty_values).Accept(ServerNode(base::EndPoint(), "x:y")));
}

// ------------------------------------------------------------------------- loopback servers

// Two echo servers behind a condition-selective channel keyed on the header "x-lane", and a
// third that mirrors the "canary" lane.
class RoutedEchoTest : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalInitializeOrDie();
        ASSERT_TRUE(stable.Start());
        ASSERT_TRUE(canary.Start());
        ASSERT_TRUE(shadow.Start());
    }

    Channel* NewChannel(const EchoServer& server, const char* protocol) {
        ChannelOptions options;
        options.protocol = protocol;
        options.timeout_ms = 2000;
        std::unique_ptr<Channel> channel(new Channel);
        if (channel->Init(server.address().c_str(), &options) != 0) {
            return nullptr;
        }
        return channel.release();
    }

    EchoServer stable{"stable"};
    EchoServer canary{"canary"};
    EchoServer shadow{"shadow"};
};

TEST_F(RoutedEchoTest, HttpHeadersPickTheSubChannelAndMirrorsGetCopies) {
    ConditionSelectiveChannel channel(PROTOCOL_HTTP);
    mesh::RouteMatch canary_lane;
    AddHeader(&canary_lane, "x-lane")->set_exact_match("canary");
    mesh::RouteMatch every;
    ASSERT_EQ(0, channel.AddRouter("canary", &canary_lane, NewChannel(canary, "http"),
                                   NewChannel(shadow, "http"), 1.0));
    ASSERT_EQ(0, channel.AddRouter("default", &every, NewChannel(stable, "http"), nullptr, 0));

    for (int i = 0; i < 3; ++i) {
        Controller to_canary;
        to_canary.http_request().SetHeader("X-Lane", "canary");
        EXPECT_EQ("canary", CallEcho(&channel, &to_canary)) << to_canary.ErrorText();
        Controller to_stable;
        EXPECT_EQ("stable", CallEcho(&channel, &to_stable)) << to_stable.ErrorText();
    }
    EXPECT_EQ(3, canary.service.calls.load());
    EXPECT_EQ(3, stable.service.calls.load());
    // Copies are sent after the main call and not waited for.
    const int64_t deadline_ms = base::monotonic_time_ms() + 5000;
    while (shadow.service.calls.load() < 3 && base::monotonic_time_ms() < deadline_ms) {
        usleep(10000);
    }
    EXPECT_EQ(3, shadow.service.calls.load());
}

TEST_F(RoutedEchoTest, NativeCallsRouteOnServiceAndMethod) {
    ConditionSelectiveChannel channel(PROTOCOL_ZELNO_STD);
    mesh::RouteMatch other_method;
    AddHeader(&other_method, ":method_name")->set_exact_match("Other");
    mesh::RouteMatch echo_service;
    AddHeader(&echo_service, ":service_name")->set_regex_match("echoservice$");
    AddHeader(&echo_service, ":method_name")->set_exact_match("Echo");
    ASSERT_EQ(0, channel.AddRouter("other", &other_method, NewChannel(stable, "zelno_std"),
                                   nullptr, 0));
    ASSERT_EQ(0, channel.AddRouter("echo", &echo_service, NewChannel(canary, "zelno_std"),
                                   NewChannel(shadow, "zelno_std"), 1.0));
    Controller cntl;
    EXPECT_EQ("canary", CallEcho(&channel, &cntl)) << cntl.ErrorText();
    EXPECT_EQ(0, stable.service.calls.load());
    EXPECT_EQ(0, channel.CheckHealth());
    const int64_t deadline_ms = base::monotonic_time_ms() + 5000;
    while (shadow.service.calls.load() < 1 && base::monotonic_time_ms() < deadline_ms) {
        usleep(10000);
    }
    EXPECT_EQ(1, shadow.service.calls.load());
}

TEST_F(RoutedEchoTest, WeightedChannelSplitsCallsOneToThree) {
    WeightedSelectiveChannel channel;
    ASSERT_EQ(0, channel.AddSubChannel(1, NewChannel(stable, "zelno_std")));
    ASSERT_EQ(0, channel.AddSubChannel(3, NewChannel(canary, "zelno_std")));
    const int calls = getenv("TOVRA_STRESS") != nullptr ? 4000 : 400;
    for (int i = 0; i < calls; ++i) {
        Controller cntl;
        ASSERT_NE('E', CallEcho(&channel, &cntl)[0]) << cntl.ErrorText();
    }
    const double canary_share = canary.service.calls.load() / static_cast<double>(calls);
    EXPECT_NEAR(0.75, canary_share, 0.1);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
