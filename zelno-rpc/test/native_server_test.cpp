// The native protocol end to end over loopback: our client against our server.

#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "proto/zelno/rpc/testing/echo.pb.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/compress.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/details/method_status.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/policy/zelno_rpc_protocol.h"
#include "zelno-rpc/rpc_dump.h"
#include "zelno-rpc/server.h"
#include "testing/cpp/loopback_client.h"
#include "zvar/zvar.h"

namespace zelno {
namespace rpc {
namespace {

using testing::EchoRequest;
using testing::EchoResponse;

// Echoes the message and the attachment; fails, sleeps or compresses as the request asks.
class EchoServiceImpl : public testing::EchoService {
public:
    std::atomic<int> running{0};
    // Looks at each served controller before the answer.
    std::function<void(Controller*)> inspect;

    void Echo(google::protobuf::RpcController* controller, const EchoRequest* request,
              EchoResponse* response, google::protobuf::Closure* done) override {
        running.fetch_add(1);
        Controller* cntl = static_cast<Controller*>(controller);
        if (inspect) {
            inspect(cntl);
        }
        if (request->sleep_ms() > 0) {
            usleep(request->sleep_ms() * 1000);
        }
        if (request->error_code() != 0) {
            cntl->SetFailed(request->error_code(), "%s", request->error_text().c_str());
            // A failed call must not carry the attachment back.
            cntl->response_attachment().append("must not arrive");
        } else {
            response->set_message(request->message());
            response->set_served_by("cpp");
            cntl->response_attachment().swap(cntl->request_attachment());
            // Answer in the compression the request used.
            cntl->set_response_compress_type(cntl->request_compress_type());
        }
        running.fetch_sub(1);
        done->Run();
    }
};

class NativeServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GlobalInitializeOrDie(); }

    void StartServer(ServerOptions options = ServerOptions(), bool with_echo = true) {
        if (with_echo) {
            ASSERT_EQ(0, server.AddService(&echo, SERVER_DOESNT_OWN_SERVICE));
        }
        options.has_builtin_services = false;
        ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
        ChannelOptions channel_options;
        channel_options.timeout_ms = 5000;
        channel_options.max_retry = 0;
        ASSERT_EQ(0, channel.Init(server.listen_address(), &channel_options));
    }

    void TearDown() override {
        server.Stop(0);
        server.Join();
    }

    EchoServiceImpl echo;
    Server server;
    Channel channel;
};

TEST_F(NativeServerTest, EchoesPayloadAndLargeAttachmentByteForByte) {
    StartServer();
    testing::EchoService_Stub stub(&channel);
    std::string attachment(4 << 20, '\0');
    for (size_t i = 0; i < attachment.size(); ++i) {
        attachment[i] = static_cast<char>(i * 131 + (i >> 12));
    }
    for (CompressType type : {COMPRESS_TYPE_NONE, COMPRESS_TYPE_GZIP, COMPRESS_TYPE_ZLIB,
                              COMPRESS_TYPE_SNAPPY}) {
        SCOPED_TRACE(CompressTypeToCStr(type));
        Controller cntl;
        cntl.set_request_compress_type(type);
        cntl.request_attachment().append(attachment);
        EchoRequest request;
        request.set_message(std::string(10000, 'x') + "payload");
        EchoResponse response;
        stub.Echo(&cntl, &request, &response, nullptr);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_EQ(request.message(), response.message());
        EXPECT_EQ("cpp", response.served_by());
        EXPECT_EQ(type, cntl.response_compress_type());
        EXPECT_TRUE(cntl.response_attachment().equals(attachment));
    }
}

TEST_F(NativeServerTest, MethodFailureReachesClientWithCodeAndText) {
    StartServer();
    testing::EchoService_Stub stub(&channel);
    struct Case {
        int code;
        int expected;
    } cases[] = {{EREQUEST, EREQUEST}, {5001, 5001}, {-1, EINTERNAL}};
    for (const Case& c : cases) {
        Controller cntl;
        EchoRequest request;
        request.set_message("x");
        request.set_error_code(c.code);
        request.set_error_text("broken on purpose");
        EchoResponse response;
        stub.Echo(&cntl, &request, &response, nullptr);
        ASSERT_TRUE(cntl.Failed());
        EXPECT_EQ(c.expected, cntl.ErrorCode());
        EXPECT_NE(std::string::npos, cntl.ErrorText().find("broken on purpose"))
            << cntl.ErrorText();
        EXPECT_TRUE(cntl.response_attachment().empty());
    }
}

TEST_F(NativeServerTest, UnknownServiceAndMethod) {
    StartServer(ServerOptions(), false);
    testing::EchoService_Stub stub(&channel);
    EchoRequest request;
    request.set_message("x");
    {
        // A full name that names no service: the method is what is missing.
        Controller cntl;
        EchoResponse response;
        stub.Echo(&cntl, &request, &response, nullptr);
        EXPECT_EQ(ENOMETHOD, cntl.ErrorCode());
        EXPECT_NE(std::string::npos,
                  cntl.ErrorText().find("Fail to find method=zelno.rpc.testing.EchoService/Echo"))
            << cntl.ErrorText();
    }
    {
        gflags::FlagSaver saver;
        policy::FLAGS_zelno_protocol_use_fullname = false;
        Controller cntl;
        EchoResponse response;
        stub.Echo(&cntl, &request, &response, nullptr);
        EXPECT_EQ(ENOSERVICE, cntl.ErrorCode());
        EXPECT_NE(std::string::npos, cntl.ErrorText().find("Fail to find service=EchoService"))
            << cntl.ErrorText();
    }
}

TEST_F(NativeServerTest, ShortServiceNameIsServed) {
    StartServer();
    gflags::FlagSaver saver;
    policy::FLAGS_zelno_protocol_use_fullname = false;
    testing::EchoService_Stub stub(&channel);
    Controller cntl;
    EchoRequest request;
    request.set_message("short");
    EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ("short", response.message());
}

// Runs one slow call in the background and waits (bounded) until the server runs it.
class SlowCall {
public:
    SlowCall(Channel* channel, EchoServiceImpl* echo) {
        _thread = std::thread([this, channel] {
            testing::EchoService_Stub stub(channel);
            EchoRequest request;
            request.set_message("slow");
            request.set_sleep_ms(500);
            stub.Echo(&_cntl, &request, &_response, nullptr);
        });
        const int64_t deadline = base::gettimeofday_us() + 5000000;
        while (echo->running.load() == 0 && base::gettimeofday_us() < deadline) {
            usleep(1000);
        }
    }
    ~SlowCall() { _thread.join(); }

private:
    std::thread _thread;
    Controller _cntl;
    EchoResponse _response;
};

TEST_F(NativeServerTest, ServerAndMethodConcurrencyLimits) {
    ServerOptions options;
    options.max_concurrency = 1;
    StartServer(options);
    testing::EchoService_Stub stub(&channel);
    EchoRequest request;
    request.set_message("x");
    {
        SlowCall slow(&channel, &echo);
        Controller cntl;
        EchoResponse response;
        stub.Echo(&cntl, &request, &response, nullptr);
        EXPECT_EQ(ELIMIT, cntl.ErrorCode());
        EXPECT_NE(std::string::npos, cntl.ErrorText().find("Reached server's max_concurrency=1"))
            << cntl.ErrorText();
    }
    ASSERT_EQ(0, server.ResetMaxConcurrency(0));
    server.MaxConcurrencyOf("zelno.rpc.testing.EchoService.Echo") = 1;
    {
        SlowCall slow(&channel, &echo);
        Controller cntl;
        EchoResponse response;
        stub.Echo(&cntl, &request, &response, nullptr);
        EXPECT_EQ(ELIMIT, cntl.ErrorCode());
        EXPECT_NE(std::string::npos,
                  cntl.ErrorText().find(
                      "Reached zelno.rpc.testing.EchoService.Echo's max_concurrency=1"))
            << cntl.ErrorText();
    }
    // Once the slow call is accounted (just after its answer went out), calls are admitted again.
    const MethodStatus* status =
        server.FindMethodPropertyByFullName("zelno.rpc.testing.EchoService.Echo")->status;
    const int64_t deadline = base::gettimeofday_us() + 5000000;
    while (status->nprocessing() != 0 && base::gettimeofday_us() < deadline) {
        usleep(1000);
    }
    Controller cntl;
    EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
}

TEST_F(NativeServerTest, SampledRequestsAreDumpedWithTheirPayload) {
    char dir[] = "/tmp/native_server_dump.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    gflags::FlagSaver saver;
    FLAGS_rpc_dump = true;
    FLAGS_rpc_dump_dir = dir;
    StartServer();
    testing::EchoService_Stub stub(&channel);
    EchoRequest request;
    request.set_message("dump me");
    Controller cntl;
    cntl.set_log_id(4242);
    cntl.request_attachment().append("tail");
    EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    FlushRpcDumps();
    std::string found;
    for (int i = 0; i < 60 && found.empty(); ++i) {
        usleep(100000);
        SampleIterator it(dir);
        while (SampledRequest* sample = it.Next()) {
            if (sample->meta.log_id() == 4242) {
                found = sample->meta.service_name() + "/" + sample->meta.method_name() + " " +
                        std::to_string(sample->meta.attachment_size());
                EXPECT_TRUE(sample->request.to_string().find("dump me") != std::string::npos);
            }
            sample->destroy();
        }
    }
    EXPECT_EQ("zelno.rpc.testing.EchoService/Echo 4", found);
    EXPECT_EQ(0, system((std::string("rm -rf ") + dir).c_str()));
}

TEST_F(NativeServerTest, ManualDumpKeepsTheRequestOfCallsNotDumped) {
    char dir[] = "/tmp/native_server_manual.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    gflags::FlagSaver saver;
    FLAGS_rpc_dump = true;
    FLAGS_rpc_dump_manual = true;
    FLAGS_rpc_dump_dir = dir;
    std::atomic<int> kept{0};
    std::atomic<int> dumped{0};
    std::atomic<int> neither{0};
    const std::string expected_body = [] {
        EchoRequest request;
        request.set_message("keep me");
        return request.SerializeAsString();
    }();
    echo.inspect = [&](Controller* cntl) {
        ControllerPrivateAccessor accessor(cntl);
        if (cntl->is_rpc_dumped()) {
            ++dumped;
        } else if (accessor.request_buf().to_string() == expected_body) {
            ++kept;
        } else {
            ++neither;
        }
    };
    StartServer();
    testing::EchoService_Stub stub(&channel);
    for (int i = 0; i < 50; ++i) {
        EchoRequest request;
        request.set_message("keep me");
        Controller cntl;
        EchoResponse response;
        stub.Echo(&cntl, &request, &response, nullptr);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    }
    EXPECT_EQ(0, neither.load());
    EXPECT_EQ(50, kept.load() + dumped.load());
    FlushRpcDumps();
    EXPECT_EQ(0, system((std::string("rm -rf ") + dir).c_str()));
}

// A request that carries a trace id is traced: its answer says how long the server took.
TEST_F(NativeServerTest, TracedRequestGetsItsProcessTime) {
    StartServer();
    std::string error;
    std::unique_ptr<tovra::testing::LoopbackClient> client =
        tovra::testing::LoopbackClient::Connect(server.listen_address().port, 5000, &error);
    ASSERT_NE(nullptr, client) << error;
    for (bool traced : {false, true}) {
        SCOPED_TRACE(traced);
        RpcMeta meta;
        meta.mutable_request()->set_service_name("zelno.rpc.testing.EchoService");
        meta.mutable_request()->set_method_name("Echo");
        meta.set_correlation_id(traced ? 2 : 1);
        if (traced) {
            meta.mutable_request()->set_trace_id(12345);
            meta.mutable_request()->set_span_id(678);
        }
        EchoRequest request;
        request.set_message("traced");
        request.set_sleep_ms(traced ? 5 : 0);
        const std::string body = request.SerializeAsString();
        base::IOBuf frame;
        policy::SerializeRpcHeaderAndMeta(&frame, meta, static_cast<int>(body.size()));
        frame.append(body);
        ASSERT_TRUE(client->WriteAll(frame.to_string()));
        std::string header;
        ASSERT_TRUE(client->ReadExactly(&header, policy::RPC_HEADER_SIZE));
        uint32_t body_size = 0;
        uint32_t meta_size = 0;
        memcpy(&body_size, header.data() + 4, 4);
        memcpy(&meta_size, header.data() + 8, 4);
        std::string rest;
        ASSERT_TRUE(client->ReadExactly(&rest, ntohl(body_size)));
        RpcMeta response_meta;
        ASSERT_TRUE(response_meta.ParseFromString(rest.substr(0, ntohl(meta_size))));
        EXPECT_EQ(0, response_meta.response().error_code());
        EXPECT_EQ(traced, response_meta.response().has_process_time_us());
        if (traced) {
            EXPECT_GE(response_meta.response().process_time_us(), 5000);
        }
    }
}

TEST_F(NativeServerTest, AnswersThePythonSideOfTheProtocol) {
    ServerOptions options;
    options.max_concurrency = 1;
    StartServer(options);
    const std::string command = std::string(TOVRA_PYTHON3) + " " + ZELNO_RPC_NATIVE_CLIENT_CHECK +
                                " " + std::to_string(server.listen_address().port) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string output;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        output += buffer;
    }
    EXPECT_EQ(0, pclose(pipe)) << output;
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
