#include "proto/testing/in_process_channel.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <functional>
#include <gtest/gtest.h>

#include "proto/master.pb.h"
#include "proto/namespace.pb.h"
#include "proto/testing/test_controller.h"

namespace {

using google::protobuf::Closure;
using google::protobuf::RpcController;
using tovrafs::proto_testing::InProcessChannel;
using tovrafs::proto_testing::TestController;

// A completion that runs a function each time; owned by the test.
class FunctionClosure : public Closure {
public:
    explicit FunctionClosure(std::function<void()> function) : function_(std::move(function)) {}
    void Run() override { function_(); }

private:
    std::function<void()> function_;
};

void FillRequestId(tovrafs::RequestId* req_id) {
    req_id->mutable_node()->set_ip(16777343);
    req_id->mutable_node()->set_port(8000);
    req_id->set_log_id(11);
}

// A metadata server that knows one path and keeps what it was asked.
class FakeNamespaceService : public tovrafs::NamespaceService {
public:
    void getattr(RpcController* controller, const tovrafs::GetAttrRequest* request,
                 tovrafs::GetAttrResponse* response, Closure* done) override {
        last_request.CopyFrom(*request);
        if (request->path() == "/fail") {
            controller->SetFailed("store down");
        } else if (request->path() == "/incomplete") {
            // Leaves status unset.
        } else if (request->path() == "/a") {
            response->mutable_status()->set_errcode(0);
            response->mutable_inode_attr()->set_inode(42);
        } else {
            response->mutable_status()->set_errcode(2);
            response->mutable_status()->set_errmsg("No such directory");
        }
        done->Run();
    }

    tovrafs::GetAttrRequest last_request;
};

class InProcessChannelTest : public testing::Test {
protected:
    InProcessChannelTest() : stub_(&channel_) { channel_.AddService(&service_); }

    tovrafs::GetAttrResponse GetAttr(const std::string& path, TestController* controller) {
        tovrafs::GetAttrRequest request;
        FillRequestId(request.mutable_req_id());
        request.set_path(path);
        tovrafs::GetAttrResponse response;
        stub_.getattr(controller, &request, &response, nullptr);
        return response;
    }

    FakeNamespaceService service_;
    InProcessChannel channel_;
    tovrafs::NamespaceService_Stub stub_;
};

TEST_F(InProcessChannelTest, CarriesRequestAndResponseThroughTheWire) {
    TestController controller;
    const tovrafs::GetAttrResponse response = GetAttr("/a", &controller);
    EXPECT_FALSE(controller.Failed()) << controller.ErrorText();
    EXPECT_EQ(0, response.status().errcode());
    EXPECT_EQ(42u, response.inode_attr().inode());
    EXPECT_EQ("/a", service_.last_request.path());
    EXPECT_EQ(11u, service_.last_request.req_id().log_id());

    const tovrafs::GetAttrResponse missing = GetAttr("/b", &controller);
    EXPECT_FALSE(controller.Failed());
    EXPECT_EQ(2, missing.status().errcode());
    EXPECT_FALSE(missing.has_inode_attr());
}

TEST_F(InProcessChannelTest, ServerFailureReachesTheCaller) {
    TestController controller;
    GetAttr("/fail", &controller);
    EXPECT_TRUE(controller.Failed());
    EXPECT_EQ("store down", controller.ErrorText());
}

TEST_F(InProcessChannelTest, IncompleteMessagesFailTheCall) {
    TestController controller;
    GetAttr("/incomplete", &controller);
    EXPECT_TRUE(controller.Failed());
    EXPECT_EQ("response is missing required fields: status", controller.ErrorText());

    tovrafs::GetAttrRequest request;
    FillRequestId(request.mutable_req_id());
    tovrafs::GetAttrResponse response;
    controller.Reset();
    service_.last_request.Clear();
    stub_.getattr(&controller, &request, &response, nullptr);
    EXPECT_EQ("request is missing required fields: path", controller.ErrorText());
    EXPECT_FALSE(service_.last_request.has_req_id());
}

TEST_F(InProcessChannelTest, MethodNotServedFailsWithTheDefaultText) {
    tovrafs::RenameRequest request;
    FillRequestId(request.mutable_req_id());
    request.set_old_path("/a");
    request.set_new_path("/b");
    tovrafs::RenameResponse response;
    TestController controller;
    stub_.rename(&controller, &request, &response, nullptr);
    EXPECT_EQ("Method rename() not implemented.", controller.ErrorText());
}

TEST_F(InProcessChannelTest, UnknownServiceFailsAndStillCompletes) {
    tovrafs::DataControlService_Stub stub(&channel_);
    tovrafs::QueryPoolRequest request;
    FillRequestId(request.mutable_req_id());
    tovrafs::QueryPoolResponse response;
    TestController controller;
    int runs = 0;
    FunctionClosure done([&runs] { ++runs; });
    stub.query_pool(&controller, &request, &response, &done);
    EXPECT_EQ(1, runs);
    EXPECT_EQ("no service tovrafs.DataControlService", controller.ErrorText());
}

// A pool service that completes its calls later, from another thread.
class DeferredPoolService : public tovrafs::DataControlService {
public:
    ~DeferredPoolService() override { Release(); }

    void query_pool(RpcController*, const tovrafs::QueryPoolRequest*,
                    tovrafs::QueryPoolResponse* response, Closure* done) override {
        worker_ = std::thread([this, response, done] {
            std::unique_lock<std::mutex> lock(mutex_);
            released_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
            response->mutable_status()->set_errcode(0);
            response->mutable_pool_info()->set_name("pool");
            response->mutable_pool_info()->set_bg_num(64);
            lock.unlock();
            done->Run();
        });
    }

    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        released_cv_.notify_all();
        if (worker_.joinable()) {
            worker_.join();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::thread worker_;
};

TEST(InProcessChannelAsyncTest, CompletionRunsWhenTheServiceFinishes) {
    DeferredPoolService service;
    InProcessChannel channel;
    channel.AddService(&service);
    tovrafs::DataControlService_Stub stub(&channel);
    tovrafs::QueryPoolRequest request;
    FillRequestId(request.mutable_req_id());
    tovrafs::QueryPoolResponse response;
    TestController controller;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool finished = false;
    FunctionClosure done([&] {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        done_cv.notify_all();
    });
    stub.query_pool(&controller, &request, &response, &done);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_FALSE(finished);
    }
    service.Release();
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(done_cv.wait_for(lock, std::chrono::seconds(10), [&] { return finished; }));
    EXPECT_FALSE(controller.Failed());
    EXPECT_EQ(64u, response.pool_info().bg_num());
}

TEST(InProcessChannelAsyncTest, SynchronousCallGivesUpAfterItsTimeout) {
    DeferredPoolService service;
    InProcessChannel channel(std::chrono::milliseconds(20));
    channel.AddService(&service);
    tovrafs::DataControlService_Stub stub(&channel);
    tovrafs::QueryPoolRequest request;
    FillRequestId(request.mutable_req_id());
    auto response = std::make_unique<tovrafs::QueryPoolResponse>();
    auto controller = std::make_unique<TestController>();
    stub.query_pool(controller.get(), &request, response.get(), nullptr);
    EXPECT_EQ("call timed out", controller->ErrorText());
    EXPECT_FALSE(response->has_pool_info());
    // The late completion must not touch the caller's objects, which are gone by then.
    response.reset();
    controller.reset();
    service.Release();
}

}  // namespace
