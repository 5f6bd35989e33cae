// The generated service classes: dispatch by method index, the default body of a method that a
// server does not override, and stubs that hand every call to their channel.

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/service.h>
#include <gtest/gtest.h>

#include "proto/authorization.pb.h"
#include "proto/dataserver.pb.h"
#include "proto/master.pb.h"
#include "proto/metrics.pb.h"
#include "proto/namespace.pb.h"
#include "proto/namespace_config.pb.h"
#include "proto/namespace_control_service.pb.h"
#include "proto/namespace_manager.pb.h"
#include "proto/raft.pb.h"
#include "proto/testing/test_controller.h"

namespace {

using google::protobuf::Closure;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;
using google::protobuf::RpcChannel;
using google::protobuf::RpcController;
using google::protobuf::Service;
using tovrafs::proto_testing::TestController;

class CountingClosure : public Closure {
public:
    void Run() override { ++runs; }
    int runs = 0;
};

// A server that overrides nothing.
template <typename ServiceType>
class Unimplemented : public ServiceType {};

class RecordingChannel : public RpcChannel {
public:
    explicit RecordingChannel(bool* destroyed = nullptr) : destroyed_(destroyed) {}
    ~RecordingChannel() override {
        if (destroyed_ != nullptr) {
            *destroyed_ = true;
        }
    }
    void CallMethod(const MethodDescriptor* method, RpcController* controller,
                    const Message* request, Message* response, Closure* done) override {
        this->method = method;
        this->controller = controller;
        this->request = request;
        this->response = response;
        this->done = done;
    }

    const MethodDescriptor* method = nullptr;
    RpcController* controller = nullptr;
    const Message* request = nullptr;
    Message* response = nullptr;
    Closure* done = nullptr;

private:
    bool* destroyed_;
};

// Every method of `service` fails with the generated text and still completes once; the
// prototypes are the default instances of the method's types.
void ExpectDefaultBodies(Service* service) {
    const auto* descriptor = service->GetDescriptor();
    SCOPED_TRACE(descriptor->full_name());
    for (int i = 0; i < descriptor->method_count(); ++i) {
        const MethodDescriptor* method = descriptor->method(i);
        const Message& request_prototype = service->GetRequestPrototype(method);
        const Message& response_prototype = service->GetResponsePrototype(method);
        EXPECT_EQ(method->input_type(), request_prototype.GetDescriptor());
        EXPECT_EQ(method->output_type(), response_prototype.GetDescriptor());
        std::unique_ptr<Message> request(request_prototype.New());
        std::unique_ptr<Message> response(response_prototype.New());
        TestController controller;
        CountingClosure done;
        service->CallMethod(method, &controller, request.get(), response.get(), &done);
        EXPECT_TRUE(controller.Failed());
        EXPECT_EQ("Method " + method->name() + "() not implemented.", controller.ErrorText());
        EXPECT_EQ(1, done.runs);
    }
}

// Calling the stub through the generic dispatch reaches the channel with the same method and the
// caller's objects, unchanged.
void ExpectStubForwards(Service* stub, RecordingChannel* channel) {
    const auto* descriptor = stub->GetDescriptor();
    SCOPED_TRACE(descriptor->full_name());
    for (int i = 0; i < descriptor->method_count(); ++i) {
        const MethodDescriptor* method = descriptor->method(i);
        std::unique_ptr<Message> request(stub->GetRequestPrototype(method).New());
        std::unique_ptr<Message> response(stub->GetResponsePrototype(method).New());
        TestController controller;
        CountingClosure done;
        stub->CallMethod(method, &controller, request.get(), response.get(), &done);
        EXPECT_EQ(method, channel->method);
        EXPECT_EQ(i, channel->method->index());
        EXPECT_EQ(&controller, channel->controller);
        EXPECT_EQ(request.get(), channel->request);
        EXPECT_EQ(response.get(), channel->response);
        EXPECT_EQ(&done, channel->done);
        EXPECT_EQ(0, done.runs);
        EXPECT_FALSE(controller.Failed());
    }
}

template <typename ServiceType>
void CheckService() {
    Unimplemented<ServiceType> server;
    ExpectDefaultBodies(&server);
    RecordingChannel channel;
    typename ServiceType::Stub stub(&channel);
    ExpectStubForwards(&stub, &channel);
}

TEST(GeneratedServiceTest, DefaultBodiesFailAndStubsForward) {
    CheckService<tovrafs::DataService>();
    CheckService<tovrafs::NodeControlService>();
    CheckService<tovfsprod::agent::proto::MetricsService>();
    CheckService<tovrafs::RaftControlService>();
    CheckService<tovrafs::NamespaceConfigService>();
    CheckService<tovrafs::NamespaceService>();
    CheckService<tovrafs::NamespaceControlService>();
    CheckService<tovrafs::AuthorizationService>();
    CheckService<tovrafs::NamespaceManagerService>();
    CheckService<tovrafs::DataControlService>();
    CheckService<tovrafs::MasterClientService>();
    CheckService<tovrafs::cluster_status>();
    CheckService<tovrafs::bg_status>();
    CheckService<tovrafs::task_status>();
    CheckService<tovrafs::ns_status>();
    CheckService<tovrafs::ClientControlService>();
}

TEST(GeneratedServiceTest, DefaultTextsNameTheMethod) {
    Unimplemented<tovfsprod::agent::proto::MetricsService> metrics;
    TestController controller;
    CountingClosure done;
    tovfsprod::agent::proto::ReportMetricsRequest request;
    tovfsprod::agent::proto::ReportMetricsResponse response;
    metrics.report_metrics(&controller, &request, &response, &done);
    EXPECT_EQ("Method report_metrics() not implemented.", controller.ErrorText());

    // A server that overrides one method still answers the others with the default body.
    class QueryOnly : public tovrafs::NamespaceManagerService {
    public:
        void query_namespace(RpcController*, const tovrafs::QueryNamespaceWithNameRequest*,
                             tovrafs::QueryNamespaceWithNameResponse* response,
                             Closure* done) override {
            response->mutable_status()->set_errcode(0);
            done->Run();
        }
    } manager;
    const auto* service = tovrafs::NamespaceManagerService::descriptor();
    ASSERT_EQ("query_namespace", service->method(7)->name());
    ASSERT_EQ("list_dataset_job", service->method(19)->name());
    tovrafs::QueryNamespaceWithNameRequest query;
    tovrafs::QueryNamespaceWithNameResponse answer;
    controller.Reset();
    manager.CallMethod(service->method(7), &controller, &query, &answer, &done);
    EXPECT_FALSE(controller.Failed());
    EXPECT_TRUE(answer.has_status());
    tovrafs::CreateNamespaceGroupRequest create;
    tovrafs::CreateNamespaceGroupResponse created;
    manager.CallMethod(service->method(0), &controller, &create, &created, &done);
    EXPECT_EQ("Method create_group() not implemented.", controller.ErrorText());
    EXPECT_EQ(3, done.runs);
}

TEST(GeneratedServiceTest, StubOwnsItsChannelOnlyWhenTold) {
    bool destroyed = false;
    auto* kept = new RecordingChannel(&destroyed);
    { tovrafs::DataControlService_Stub stub(kept); }
    EXPECT_FALSE(destroyed);
    { tovrafs::DataControlService_Stub stub(kept, Service::STUB_DOESNT_OWN_CHANNEL); }
    EXPECT_FALSE(destroyed);
    { tovrafs::DataControlService_Stub stub(kept, Service::STUB_OWNS_CHANNEL); }
    EXPECT_TRUE(destroyed);
}

}  // namespace
