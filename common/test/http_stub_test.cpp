// The record of one HTTP call: options, query parameters and headers.

#include "common/http_stub.h"

#include <gtest/gtest.h>

namespace tovrafs {
namespace {

TEST(SimpleHttpCallTest, DefaultsOfTheAdministrationCalls) {
    const SimpleHttpCall call;
    EXPECT_EQ("", call.options().uri);
    EXPECT_EQ(10000u, call.options().timeout_ms);
    EXPECT_EQ(1000u, call.options().connect_timeout_ms);
    EXPECT_EQ(3, call.options().max_retry);
    EXPECT_FALSE(call.options().tls);
    EXPECT_TRUE(call.queries().empty());
    EXPECT_TRUE(call.headers().empty());
}

TEST(SimpleHttpCallTest, SettersChainAndKeepKeyOrder) {
    SimpleHttpCall::Options options;
    options.uri = "https://master:8100/tovrafs.MasterClientService/add_node";
    options.tls = true;
    options.max_retry = 0;
    SimpleHttpCall call;
    call.init(options)
        .set_header("User-Agent", "tovrafs")
        .set_header("User-Agent", "other")
        .set_header("Accept", "application/json")
        .set_query("b", "2")
        .set_query("a", "1")
        .set_query("b", "3");
    EXPECT_EQ(options.uri, call.options().uri);
    EXPECT_TRUE(call.options().tls);
    EXPECT_EQ(0, call.options().max_retry);
    EXPECT_EQ("tovrafs", call.headers().at("User-Agent")) << "a header keeps its first value";
    EXPECT_EQ("Accept", call.headers().begin()->first);
    EXPECT_EQ("a", call.queries().begin()->first);
    EXPECT_EQ("3", call.queries().at("b"));
}

}  // namespace
}  // namespace tovrafs
