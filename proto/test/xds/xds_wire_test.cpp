// The wire form of the control-plane (xDS) messages: golden bytes, field order, undeclared fields,
// enumeration numbers a schema does not define, and merging.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proto/envoy/api/v2/cds.pb.h"
#include "proto/envoy/api/v2/core/address.pb.h"
#include "proto/envoy/api/v2/core/base.pb.h"
#include "proto/envoy/api/v2/discovery.pb.h"
#include "proto/envoy/api/v2/route/route.pb.h"
#include "proto/envoy/config/bootstrap/v2/bootstrap.pb.h"
#include "proto/envoy/config/filter/fault/v2/fault.pb.h"
#include "proto/envoy/config/filter/network/http_connection_manager/v2/http_connection_manager.pb.h"
#include "proto/envoy/service/discovery/v2/ads.pb.h"
#include "proto/envoy/type/percent.pb.h"
#include "proto/envoy/type/range.pb.h"
#include "proto/test/wire_test_util.h"

namespace {

namespace route = envoy::api::v2::route;
namespace hcm = envoy::config::filter::network::http_connection_manager::v2;
using envoy::type::FractionalPercent;
using google::protobuf::Message;
using proto_test::Hex;
using proto_test::Wire;

struct Golden {
    const char* name;
    const Message& prototype;
    std::function<void(Message*)> fill;
    const char* bytes;
};

template <typename M>
Golden Make(const char* name, std::function<void(M*)> fill, const char* bytes) {
    return {name, M::default_instance(), [fill](Message* m) { fill(static_cast<M*>(m)); }, bytes};
}

std::vector<Golden> GoldenTable() {
    return {
        Make<FractionalPercent>(
            "FractionalPercent 5 / TEN_THOUSAND",
            [](FractionalPercent* p) {
                p->set_numerator(5);
                p->set_denominator(FractionalPercent::TEN_THOUSAND);
            },
            "08 05 10 01"),
        Make<FractionalPercent>(
            "numerator set to 0 is written", [](FractionalPercent* p) { p->set_numerator(0); },
            "08 00"),
        Make<envoy::type::Percent>(
            "Percent 50", [](envoy::type::Percent* p) { p->set_value(50); },
            "09 00 00 00 00 00 00 49 40"),
        Make<envoy::type::Int64Range>(
            "Int64Range start -1", [](envoy::type::Int64Range* r) { r->set_start(-1); },
            "08 FF FF FF FF FF FF FF FF FF 01"),
        Make<envoy::type::Int64Range>(
            "Int64Range [10, 20)",
            [](envoy::type::Int64Range* r) {
                r->set_start(10);
                r->set_end(20);
            },
            "08 0A 10 14"),
        Make<envoy::config::bootstrap::v2::Bootstrap>(
            "Bootstrap with an empty node",
            [](envoy::config::bootstrap::v2::Bootstrap* b) { b->mutable_node(); }, "0A 00"),
        Make<envoy::config::bootstrap::v2::Bootstrap>(
            "Bootstrap with node id ab",
            [](envoy::config::bootstrap::v2::Bootstrap* b) { b->mutable_node()->set_id("ab"); },
            "0A 04 0A 02 61 62"),
        Make<route::HeaderMatcher>(
            "in_match under the two-byte tag C2 0C",
            [](route::HeaderMatcher* h) {
                h->set_name("x-env");
                h->mutable_in_match()->add_items("a");
                h->mutable_in_match()->add_items("b");
            },
            "0A 05 78 2D 65 6E 76 C2 0C 06 0A 01 61 0A 01 62"),
        Make<route::HeaderMatcher>(
            "invert_match after exact_match",
            [](route::HeaderMatcher* h) {
                h->set_name("h");
                h->set_invert_match(true);
                h->set_exact_match("v");
            },
            "0A 01 68 22 01 76 40 01"),
        Make<route::QueryParameterMatcher>(
            "query parameter with regex true",
            [](route::QueryParameterMatcher* q) {
                q->set_name("q");
                q->mutable_regex()->set_value(true);
            },
            "0A 01 71 22 02 08 01"),
        Make<route::RouteMatch>(
            "match with one header", [](route::RouteMatch* m) { m->add_headers()->set_name("h"); },
            "32 03 0A 01 68"),
        Make<route::RouteMatch>(
            "match with prefix, header and query parameter",
            [](route::RouteMatch* m) {
                m->add_query_parameters()->set_name("q");
                m->add_headers()->set_name("h");
                m->set_prefix("/api");
            },
            "0A 04 2F 61 70 69 32 03 0A 01 68 3A 03 0A 01 71"),
        Make<route::RetryPolicy>(
            "retriable_status_codes unpacked",
            [](route::RetryPolicy* r) {
                r->add_retriable_status_codes(5);
                r->add_retriable_status_codes(503);
            },
            "38 05 38 F7 03"),
        Make<route::RouteAction>(
            "naming_params under C2 0C, overwrite under CA 0C",
            [](route::RouteAction* a) {
                a->mutable_overwrite_controller_timeout()->set_value(true);
                a->add_naming_params()->set_key("k");
            },
            "C2 0C 03 0A 01 6B CA 0C 02 08 01"),
        Make<route::VirtualHost>(
            "virtual host retry_policy under 82 01",
            [](route::VirtualHost* v) { v->mutable_retry_policy(); }, "82 01 00"),
        Make<route::Route>(
            "route fields in number order",
            [](route::Route* r) {
                r->mutable_tracing();
                r->set_name("n");
                r->add_typed_per_filter_config()->set_key("k");
                r->add_request_headers_to_remove("q");
                r->add_response_headers_to_remove("p");
                r->mutable_route();
                r->mutable_match();
            },
            "0A 00 12 00 5A 01 70 62 01 71 6A 03 0A 01 6B 72 01 6E 7A 00"),
        Make<hcm::HttpConnectionManager>(
            "timeouts in the order 12, 26, 28",
            [](hcm::HttpConnectionManager* m) {
                m->mutable_request_timeout()->set_seconds(1);
                m->mutable_drain_timeout()->set_seconds(2);
                m->mutable_delayed_close_timeout()->set_seconds(3);
            },
            "62 02 08 02 D2 01 02 08 03 E2 01 02 08 01"),
        Make<envoy::api::v2::Resource>(
            "Resource fields in number order",
            [](envoy::api::v2::Resource* r) {
                r->set_name("n");
                r->add_aliases("a");
                r->set_version("v");
                r->mutable_resource();
            },
            "0A 01 76 12 00 1A 01 6E 22 01 61"),
        Make<envoy::api::v2::core::Node>(
            "node as the client builds it",
            [](envoy::api::v2::core::Node* n) {
                n->set_build_version("b");
                n->mutable_metadata();
                n->set_cluster("c");
                n->set_id("i");
            },
            "0A 01 69 12 01 63 1A 00 2A 01 62"),
        Make<envoy::api::v2::DiscoveryRequest>(
            "an acknowledgement of a response without version or nonce",
            [](envoy::api::v2::DiscoveryRequest* r) {
                r->set_version_info("");
                r->mutable_node();
                r->set_type_url("t");
                r->set_response_nonce("");
            },
            "0A 00 12 00 22 01 74 2A 00"),
    };
}

TEST(XdsWireTest, GoldenBytesAndRoundTrip) {
    for (const Golden& golden : GoldenTable()) {
        SCOPED_TRACE(golden.name);
        std::unique_ptr<Message> built(golden.prototype.New());
        golden.fill(built.get());
        EXPECT_EQ(golden.bytes, Wire(*built));

        std::unique_ptr<Message> parsed(golden.prototype.New());
        ASSERT_TRUE(parsed->ParsePartialFromString(Hex(golden.bytes)));
        EXPECT_EQ(built->DebugString(), parsed->DebugString());
        EXPECT_EQ(golden.bytes, Wire(*parsed));
    }
}

TEST(XdsWireTest, EmptyMessagesWriteNothing) {
    const std::vector<const Message*> empties = {
        &FractionalPercent::default_instance(),
        &envoy::type::Percent::default_instance(),
        &envoy::type::DoubleRange::default_instance(),
        &envoy::config::bootstrap::v2::Bootstrap::default_instance(),
        &envoy::service::discovery::v2::AdsDummy::default_instance(),
        &route::RouteMatch::default_instance(),
        &hcm::HttpConnectionManager::default_instance(),
        &envoy::api::v2::DiscoveryRequest::default_instance(),
        &envoy::config::filter::fault::v2::FaultDelay_HeaderDelay::default_instance(),
    };
    for (const Message* empty : empties) {
        EXPECT_EQ("", Wire(*empty)) << empty->GetTypeName();
        EXPECT_TRUE(empty->IsInitialized()) << empty->GetTypeName();
    }
}

TEST(XdsWireTest, NumeratorKeepsTheLowThirtyTwoBitsOfALongerVarint) {
    FractionalPercent percent;
    ASSERT_TRUE(percent.ParseFromString(Hex("08 87 80 80 80 10")));
    EXPECT_EQ(7u, percent.numerator());
}

TEST(XdsWireTest, RepeatedScalarsAcceptPackedAndUnpackedInWireOrder) {
    route::RetryPolicy packed;
    ASSERT_TRUE(packed.ParseFromString(Hex("3A 03 05 F7 03")));
    EXPECT_EQ("38 05 38 F7 03", Wire(packed));

    route::RetryPolicy mixed;
    ASSERT_TRUE(mixed.ParseFromString(Hex("38 01 3A 03 05 F7 03 38 02")));
    EXPECT_EQ("38 01 38 05 38 F7 03 38 02", Wire(mixed));

    envoy::api::v2::ErrorRetryPolicy codes;
    ASSERT_TRUE(codes.ParseFromString(Hex("32 02 06 07 3A 02 F6 03")));
    EXPECT_EQ("30 06 30 07 38 F6 03", Wire(codes));
}

// A number a schema does not declare, a declared number with another wire type and an enumeration
// number the enumeration lacks all stay among the unknown fields and are written after the known
// fields; the declared field stays absent.
TEST(XdsWireTest, UnknownFieldsAndUndefinedEnumerationNumbersAreKept) {
    struct Case {
        const char* name;
        const Message& prototype;
        const char* input;
        const char* written;
        const char* absent_field;
    };
    const std::vector<Case> cases = {
        {"denominator 3", FractionalPercent::default_instance(), "10 03 08 05", "08 05 10 03",
         "denominator"},
        {"cluster type 7", envoy::api::v2::Cluster::default_instance(), "10 07 0A 01 63",
         "0A 01 63 10 07", "type"},
        {"cluster lb_policy 11", envoy::api::v2::Cluster::default_instance(), "30 0B 0A 01 63",
         "0A 01 63 30 0B", "lb_policy"},
        {"codec_type 3", hcm::HttpConnectionManager::default_instance(), "08 03 12 01 73",
         "12 01 73 08 03", "codec_type"},
        {"negative codec_type", hcm::HttpConnectionManager::default_instance(),
         "08 FF FF FF FF FF FF FF FF FF 01", "08 FF FF FF FF FF FF FF FF FF 01", "codec_type"},
        {"socket protocol 5", envoy::api::v2::core::SocketAddress::default_instance(),
         "08 05 12 01 61 18 50 22 01 6E", "12 01 61 18 50 22 01 6E 08 05", "protocol"},
        {"RuntimeUInt32 field 1", envoy::api::v2::core::RuntimeUInt32::default_instance(), "08 09",
         "08 09", "default_value"},
        {"timeout sent as a varint", route::RouteAction::default_instance(), "40 05 0A 01 63",
         "0A 01 63 40 05", "timeout"},
        {"response field 6", envoy::api::v2::DiscoveryResponse::default_instance(),
         "32 01 78 2A 01 6E", "2A 01 6E 32 01 78", "canary"},
        {"AdsDummy field 1", envoy::service::discovery::v2::AdsDummy::default_instance(), "08 05",
         "08 05", nullptr},
        {"HeaderDelay field 2",
         envoy::config::filter::fault::v2::FaultDelay_HeaderDelay::default_instance(), "12 01 61",
         "12 01 61", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Message> message(c.prototype.New());
        ASSERT_TRUE(message->ParseFromString(Hex(c.input)));
        EXPECT_EQ(1, message->GetReflection()->GetUnknownFields(*message).field_count());
        if (c.absent_field != nullptr) {
            const auto* field = message->GetDescriptor()->FindFieldByName(c.absent_field);
            ASSERT_NE(nullptr, field);
            EXPECT_FALSE(message->GetReflection()->HasField(*message, field));
        }
        EXPECT_EQ(c.written, Wire(*message));

        // Merging and copying carry the unknown field along.
        std::unique_ptr<Message> copy(c.prototype.New());
        copy->CopyFrom(*message);
        EXPECT_EQ(c.written, Wire(*copy));
    }
}

TEST(XdsWireTest, ChannelProtocolReservedNumbersAreValidValues) {
    envoy::api::v2::Cluster cluster;
    ASSERT_TRUE(cluster.ParseFromString(Hex("0A 01 63 C8 0C 0F")));
    EXPECT_TRUE(cluster.has_channel_protocol());
    EXPECT_EQ(15, cluster.channel_protocol());
    EXPECT_EQ("0A 01 63 C8 0C 0F", Wire(cluster));
    EXPECT_FALSE(envoy::api::v2::Cluster_ChannelProtocolType_IsValid(26));
    EXPECT_TRUE(envoy::api::v2::Cluster_LbPolicy_IsValid(1000));
    EXPECT_FALSE(envoy::api::v2::Cluster_LbPolicy_IsValid(11));
    EXPECT_TRUE(FractionalPercent::DenominatorType_IsValid(2));
    EXPECT_FALSE(FractionalPercent::DenominatorType_IsValid(3));
    EXPECT_EQ(3, FractionalPercent::DenominatorType_ARRAYSIZE);
}

TEST(XdsWireTest, ClusterWithoutNameSerializesButFailsToParse) {
    envoy::api::v2::Cluster cluster;
    cluster.set_alt_stat_name("s");
    EXPECT_FALSE(cluster.IsInitialized());
    std::string bytes;
    ASSERT_TRUE(cluster.SerializePartialToString(&bytes));
    EXPECT_EQ("E2 01 01 73", proto_test::ToHex(bytes));

    envoy::api::v2::Cluster parsed;
    EXPECT_FALSE(parsed.ParseFromString(bytes));
    // What was read stays in the message.
    EXPECT_EQ("s", parsed.alt_stat_name());
}

TEST(XdsWireTest, MergingAppendsListsAndOverwritesSetFields) {
    route::HeaderMatcher target;
    target.set_name("h");
    target.mutable_in_match()->add_items("b");
    route::HeaderMatcher source;
    source.mutable_in_match()->add_items("a");
    target.MergeFrom(source);
    ASSERT_EQ(2, target.in_match().items_size());
    EXPECT_EQ("b", target.in_match().items(0));
    EXPECT_EQ("a", target.in_match().items(1));

    route::HeaderMatcher twice;
    ASSERT_TRUE(twice.ParseFromString(Hex("0A 01 68 C2 0C 03 0A 01 61 C2 0C 03 0A 01 62")));
    ASSERT_EQ(2, twice.in_match().items_size());
    EXPECT_EQ("a", twice.in_match().items(0));
    EXPECT_EQ("b", twice.in_match().items(1));

    FractionalPercent percent;
    percent.set_numerator(1);
    percent.set_denominator(FractionalPercent::MILLION);
    FractionalPercent five;
    five.set_numerator(5);
    percent.MergeFrom(five);
    EXPECT_EQ(5u, percent.numerator());
    EXPECT_EQ(FractionalPercent::MILLION, percent.denominator());

    envoy::api::v2::DiscoveryResponse three;
    three.set_version_info("v");
    for (int i = 0; i < 3; ++i) {
        three.add_resources()->set_type_url("t");
    }
    envoy::api::v2::DiscoveryResponse two;
    two.add_resources();
    two.add_resources();
    three.MergeFrom(two);
    EXPECT_EQ(5, three.resources_size());
    EXPECT_EQ("v", three.version_info());

    envoy::api::v2::core::Metadata metadata;
    metadata.add_filter_metadata()->set_key("f");
    envoy::api::v2::core::Metadata same_key;
    same_key.add_filter_metadata()->set_key("f");
    metadata.MergeFrom(same_key);
    EXPECT_EQ(2, metadata.filter_metadata_size());

    route::RetryPolicy retries;
    retries.mutable_num_retries()->set_value(2);
    route::RetryPolicy per_try;
    per_try.mutable_per_try_timeout()->set_seconds(1);
    per_try.MergeFrom(retries);
    EXPECT_TRUE(per_try.has_num_retries() && per_try.has_per_try_timeout());
}

// Map-shaped fields keep every pair in arrival order: the bytes of a string-keyed map read as one
// pair per entry, duplicates included.
TEST(XdsWireTest, KeyedPairListsKeepOrderAndDuplicates) {
    envoy::api::v2::core::Metadata metadata;
    ASSERT_TRUE(
        metadata.ParseFromString(Hex("0A 05 0A 01 62 12 00 0A 05 0A 01 61 12 00 "
                                     "0A 07 0A 01 62 12 02 0A 00")));
    ASSERT_EQ(3, metadata.filter_metadata_size());
    EXPECT_EQ("b", metadata.filter_metadata(0).key());
    EXPECT_EQ("a", metadata.filter_metadata(1).key());
    EXPECT_EQ("b", metadata.filter_metadata(2).key());
    EXPECT_EQ(1, metadata.filter_metadata(2).value().fields_size());
}

}  // namespace
