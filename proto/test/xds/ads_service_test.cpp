// The aggregated discovery service classes: the base class's default method, dispatch and
// prototypes, and a stub that hands every call to its channel unchanged.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/service.h>
#include <gtest/gtest.h>

#include "proto/envoy/service/discovery/v2/ads.pb.h"
#include "proto/testing/test_controller.h"

namespace {

using envoy::api::v2::DiscoveryRequest;
using envoy::api::v2::DiscoveryResponse;
using envoy::service::discovery::v2::AggregatedDiscoveryService;
using envoy::service::discovery::v2::AggregatedDiscoveryService_Stub;
using google::protobuf::RpcChannel;
using tovrafs::proto_testing::TestController;

class CountingClosure : public google::protobuf::Closure {
public:
    void Run() override { ++runs; }
    int runs = 0;
};

// A channel that remembers its last call and tells when it is destroyed.
class RecordingChannel : public RpcChannel {
public:
    explicit RecordingChannel(bool* destroyed) : destroyed_(destroyed) {}
    ~RecordingChannel() override { *destroyed_ = true; }
    void CallMethod(const google::protobuf::MethodDescriptor* called,
                    google::protobuf::RpcController* called_controller,
                    const google::protobuf::Message* called_request,
                    google::protobuf::Message* called_response,
                    google::protobuf::Closure* called_done) override {
        ++calls;
        method = called;
        controller = called_controller;
        request = called_request;
        response = called_response;
        done = called_done;
    }

    int calls = 0;
    const google::protobuf::MethodDescriptor* method = nullptr;
    google::protobuf::RpcController* controller = nullptr;
    const google::protobuf::Message* request = nullptr;
    google::protobuf::Message* response = nullptr;
    google::protobuf::Closure* done = nullptr;

private:
    bool* destroyed_;
};

// A server that overrides nothing.
class Unimplemented : public AggregatedDiscoveryService {};

TEST(AdsServiceTest, DescriptorHasOneOrdinaryMethod) {
    const google::protobuf::ServiceDescriptor* service = AggregatedDiscoveryService::descriptor();
    EXPECT_EQ("envoy.service.discovery.v2.AggregatedDiscoveryService", service->full_name());
    EXPECT_EQ(0, service->index());
    ASSERT_EQ(1, service->method_count());
    const google::protobuf::MethodDescriptor* method = service->method(0);
    EXPECT_EQ("StreamAggregatedResources", method->name());
    EXPECT_EQ(DiscoveryRequest::descriptor(), method->input_type());
    EXPECT_EQ(DiscoveryResponse::descriptor(), method->output_type());
    EXPECT_FALSE(method->client_streaming());
    EXPECT_FALSE(method->server_streaming());
}

TEST(AdsServiceTest, BaseMethodFailsAsNotImplementedAndRunsDone) {
    Unimplemented server;
    const google::protobuf::MethodDescriptor* method = server.GetDescriptor()->method(0);
    EXPECT_EQ(&DiscoveryRequest::default_instance(), &server.GetRequestPrototype(method));
    EXPECT_EQ(&DiscoveryResponse::default_instance(), &server.GetResponsePrototype(method));

    TestController controller;
    DiscoveryRequest request;
    DiscoveryResponse response;
    CountingClosure done;
    server.CallMethod(method, &controller, &request, &response, &done);
    EXPECT_TRUE(controller.Failed());
    EXPECT_EQ("Method StreamAggregatedResources() not implemented.", controller.ErrorText());
    EXPECT_EQ(1, done.runs);
}

TEST(AdsServiceTest, StubOwnsItsChannelOnlyWhenTold) {
    bool destroyed = false;
    RecordingChannel channel(&destroyed);
    { AggregatedDiscoveryService_Stub stub(&channel); }
    EXPECT_FALSE(destroyed);
    {
        AggregatedDiscoveryService_Stub stub(&channel,
                                             google::protobuf::Service::STUB_DOESNT_OWN_CHANNEL);
    }
    EXPECT_FALSE(destroyed);

    bool owned_destroyed = false;
    {
        AggregatedDiscoveryService_Stub stub(new RecordingChannel(&owned_destroyed),
                                             google::protobuf::Service::STUB_OWNS_CHANNEL);
    }
    EXPECT_TRUE(owned_destroyed);
}

TEST(AdsServiceTest, StubPassesEveryArgumentOnUnchecked) {
    bool destroyed = false;
    RecordingChannel channel(&destroyed);
    AggregatedDiscoveryService_Stub stub(&channel);
    TestController controller;
    DiscoveryRequest request;
    DiscoveryResponse response;

    stub.StreamAggregatedResources(&controller, &request, nullptr, nullptr);
    EXPECT_EQ(AggregatedDiscoveryService::descriptor()->method(0), channel.method);
    EXPECT_EQ(&controller, channel.controller);
    EXPECT_EQ(&request, channel.request);
    EXPECT_EQ(nullptr, channel.response);

    stub.StreamAggregatedResources(&controller, nullptr, &response, nullptr);
    EXPECT_EQ(nullptr, channel.request);
    EXPECT_EQ(&response, channel.response);

    stub.StreamAggregatedResources(&controller, nullptr, nullptr, nullptr);
    EXPECT_EQ(nullptr, channel.request);
    EXPECT_EQ(nullptr, channel.response);
    EXPECT_EQ(nullptr, channel.done);
    EXPECT_EQ(3, channel.calls);
    EXPECT_FALSE(controller.Failed());
}

}  // namespace
