// Route contexts of the native and "http" protocols and the header-less fallback: the headers,
// queries and random value a route channel decides on, and reuse of pooled contexts.

#include "zelno-rpc/route_context.h"

#include <memory>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "proto/zelno/rpc/testing/echo.pb.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/policy/zelno_rpc_protocol.h"
#include "zelno-rpc/protocol.h"

namespace zelno {
namespace rpc {
namespace {

std::unique_ptr<RouteContextFactory> FactoryOf(ProtocolType type) {
    GlobalInitializeOrDie();
    const ProtocolProperty* property = FindProtocolProperty(type);
    if (property == nullptr || property->get_route_context_factory == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<RouteContextFactory>(property->get_route_context_factory());
}

std::string ValueOr(const std::string* value, const char* absent = "<null>") {
    return value != nullptr ? *value : absent;
}

TEST(RouteContextTest, HttpContextAnswersPseudoHeadersFieldsAndQueries) {
    std::unique_ptr<RouteContextFactory> factory = FactoryOf(PROTOCOL_HTTP);
    ASSERT_TRUE(factory != nullptr);
    Controller cntl;
    cntl.set_log_id(7);
    cntl.http_request().uri().SetHttpURL("http://example.com/a/b?x=1&y=2");
    cntl.http_request().set_method(HTTP_METHOD_GET);
    cntl.http_request().SetHeader("X-Tenant", "blue");
    RouteContext* context = factory->CreateRouteContext(nullptr, &cntl, nullptr);
    ASSERT_TRUE(context != nullptr);
    const struct {
        const char* name;
        const char* value;
    } headers[] = {{":path", "/a/b"},      {":method", "GET"},      {":authority", "example.com"},
                   {":schema", "http"},    {"x-tenant", "blue"},    {"X-TENANT", "blue"},
                   {"missing", "<null>"}};
    for (const auto& h : headers) {
        EXPECT_EQ(h.value, ValueOr(context->GetHeader(h.name))) << h.name;
    }
    EXPECT_EQ("1", ValueOr(context->GetQuery("x")));
    EXPECT_EQ("<null>", ValueOr(context->GetQuery("X")));  // query names are exact
    const double random = context->GetRandom();
    EXPECT_GE(random, 0.0);
    EXPECT_LT(random, 1.0);
    EXPECT_EQ(random, context->GetRandom());
    EXPECT_EQ("log_id=7 url=http://example.com/a/b?x=1&y=2", context->DebugInfo());
    context->Release();

    // A pooled context serves the next call afresh: the cached method name is not kept.
    Controller post;
    post.http_request().set_method(HTTP_METHOD_POST);
    context = factory->CreateRouteContext(nullptr, &post, nullptr);
    ASSERT_TRUE(context != nullptr);
    EXPECT_EQ("POST", ValueOr(context->GetHeader(":method")));
    context->Release();

    // A call without a request header answers from the empty default header.
    Controller bare;
    context = factory->CreateRouteContext(nullptr, &bare, nullptr);
    ASSERT_TRUE(context != nullptr);
    EXPECT_EQ("<null>", ValueOr(context->GetHeader("x-tenant")));
    EXPECT_FALSE(bare.has_http_request());
    context->Release();
}

TEST(RouteContextTest, NativeContextNamesTheServiceAndMethod) {
    google::FlagSaver saver;
    std::unique_ptr<RouteContextFactory> factory = FactoryOf(PROTOCOL_ZELNO_STD);
    ASSERT_TRUE(factory != nullptr);
    const google::protobuf::MethodDescriptor* echo =
        testing::EchoService::descriptor()->FindMethodByName("Echo");
    Controller cntl;
    cntl.set_log_id(9);
    RouteContext* context = factory->CreateRouteContext(echo, &cntl, nullptr);
    ASSERT_TRUE(context != nullptr);
    EXPECT_EQ("zelno.rpc.testing.EchoService", ValueOr(context->GetHeader(":service_name")));
    EXPECT_EQ("Echo", ValueOr(context->GetHeader(":method_name")));
    EXPECT_EQ("<null>", ValueOr(context->GetHeader(":path")));
    EXPECT_EQ("<null>", ValueOr(context->GetQuery("x")));
    EXPECT_EQ("log_id=9 service=zelno.rpc.testing.EchoService method=Echo", context->DebugInfo());
    policy::FLAGS_zelno_protocol_use_fullname = false;
    EXPECT_EQ("EchoService", ValueOr(context->GetHeader(":service_name")));
    context->Release();
}

TEST(RouteContextTest, CommonContextKnowsNoHeaders) {
    Controller cntl;
    cntl.set_log_id(3);
    CommonRouteContext* context = CommonRouteContext::New(&cntl);
    ASSERT_TRUE(context != nullptr);
    EXPECT_EQ(nullptr, context->GetHeader(":path"));
    EXPECT_EQ(nullptr, context->GetQuery("x"));
    EXPECT_EQ("log_id=3", context->DebugInfo());
    context->Release();
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
