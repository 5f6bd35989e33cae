// The mongo server side: a MongoDB client (python3-pymongo) handshakes and runs a command against
// a server of ours, and hand-made frames show the replies of refused and failed requests.

#include <endian.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "proto/zelno/rpc/policy/mongo.pb.h"
#include "testing/cpp/loopback_client.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/mongo_service_adaptor.h"
#include "zelno-rpc/server.h"

namespace zelno {
namespace rpc {
namespace {

using tovra::testing::LoopbackClient;

const int kTimeoutMs = 5000;

void AppendInt32(std::string* out, int32_t value) {
    const uint32_t wire = htole32(static_cast<uint32_t>(value));
    out->append(reinterpret_cast<const char*>(&wire), sizeof(wire));
}

int32_t ReadInt32(const std::string& bytes, size_t offset) {
    uint32_t wire;
    memcpy(&wire, bytes.data() + offset, sizeof(wire));
    return static_cast<int32_t>(le32toh(wire));
}

// A BSON document built element by element.
class BsonDocument {
public:
    BsonDocument& Double(const char* name, double value) {
        Element(0x01, name);
        uint64_t bits;
        memcpy(&bits, &value, sizeof(bits));
        bits = htole64(bits);
        _elements.append(reinterpret_cast<const char*>(&bits), sizeof(bits));
        return *this;
    }
    BsonDocument& Bool(const char* name, bool value) {
        Element(0x08, name);
        _elements.push_back(value ? 1 : 0);
        return *this;
    }
    BsonDocument& Int32(const char* name, int32_t value) {
        Element(0x10, name);
        AppendInt32(&_elements, value);
        return *this;
    }
    BsonDocument& String(const char* name, const std::string& value) {
        Element(0x02, name);
        AppendInt32(&_elements, static_cast<int32_t>(value.size() + 1));
        _elements.append(value);
        _elements.push_back('\0');
        return *this;
    }
    // Elements of a whole document (its length word and final zero left out).
    BsonDocument& Raw(const std::string& document) {
        _elements.append(document, 4, document.size() - 5);
        return *this;
    }
    std::string Bytes() const {
        std::string out;
        AppendInt32(&out, static_cast<int32_t>(_elements.size() + 5));
        out += _elements;
        out.push_back('\0');
        return out;
    }

private:
    void Element(char type, const char* name) {
        _elements.push_back(type);
        _elements.append(name);
        _elements.push_back('\0');
    }
    std::string _elements;
};

// Answers in OP_REPLY form: the handshake with the wire versions of a server that takes commands
// as OP_QUERY, any other command with its own document plus ok: 1; a command named "silent" with
// no message at all, and "fail" with a failed controller.
class EchoMongoService : public MongoService {
public:
    void default_method(google::protobuf::RpcController* controller, const MongoRequest* request,
                        MongoResponse* response, google::protobuf::Closure* done) override {
        Controller* cntl = static_cast<Controller*>(controller);
        if (cntl->mongo_session_data() == nullptr) {
            cntl->SetFailed(EINTERNAL, "no connection context");
            done->Run();
            return;
        }
        ++calls;
        // OP_QUERY: flags, collection name, skip, count to return, the query document.
        const std::string& body = request->message();
        const size_t name_end = body.find('\0', 4);
        if (request->header().op_code() != DB_QUERY || name_end == std::string::npos ||
            body.size() < name_end + 1 + 8 + 5) {
            cntl->SetFailed(EREQUEST, "not a query");
            done->Run();
            return;
        }
        const std::string query = body.substr(name_end + 1 + 8);
        const std::string command = query.c_str() + 5;  // the first element's name
        std::string document;
        if (command == "isMaster" || command == "ismaster" || command == "hello") {
            document = BsonDocument()
                           .Bool("ismaster", true)
                           .Int32("maxBsonObjectSize", 16 << 20)
                           .Int32("maxMessageSizeBytes", 48 << 20)
                           .Int32("maxWriteBatchSize", 1000)
                           .Int32("minWireVersion", 0)
                           .Int32("maxWireVersion", 5)
                           .Double("ok", 1)
                           .Bytes();
        } else if (command == "fail") {
            cntl->SetFailed(EINTERNAL, "asked to fail");
            done->Run();
            return;
        } else if (command == "silent") {
            done->Run();
            return;
        } else {
            document = BsonDocument().Raw(query.substr(0, ReadInt32(query, 0))).Double("ok", 1)
                           .Bytes();
        }
        MongoHeader* header = response->mutable_header();
        header->set_message_length(static_cast<int32_t>(16 + 20 + document.size()));
        header->set_request_id(0);
        header->set_op_code(OPREPLY);
        response->set_response_flags(0);
        response->set_cursor_id(0);
        response->set_starting_from(0);
        response->set_number_returned(1);
        response->set_message(document);
        done->Run();
    }
    std::atomic<int> calls{0};
};

// Error replies carry { $err, ok: 0 } with the QueryFailure flag.
class TestAdaptor : public MongoServiceAdaptor {
public:
    void WriteErrorReply(int response_to, base::IOBuf* out) const override {
        const std::string document =
            BsonDocument().String("$err", "request failed").Double("ok", 0).Bytes();
        std::string reply;
        AppendInt32(&reply, static_cast<int32_t>(36 + document.size()));
        AppendInt32(&reply, 0);
        AppendInt32(&reply, response_to);
        AppendInt32(&reply, OPREPLY);
        AppendInt32(&reply, 2);  // QueryFailure
        reply.append(8, '\0');   // cursor id
        AppendInt32(&reply, 0);
        AppendInt32(&reply, 1);
        reply += document;
        out->append(reply);
    }
    MongoContext* CreateConnectionContext() const override {
        ++contexts;
        return new MongoContext;
    }
    mutable std::atomic<int> contexts{0};
};

class MongoProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, _server.AddService(&_service, SERVER_DOESNT_OWN_SERVICE));
        ServerOptions options;
        options.mongo_service_adaptor = &_adaptor;
        ASSERT_EQ(0, _server.Start("127.0.0.1:0", &options));
        _port = _server.listen_address().port;
    }
    void TearDown() override {
        _server.Stop(0);
        _server.Join();
    }

    // An OP_QUERY on admin.$cmd with the given command document, as request `request_id`.
    static std::string Query(int32_t request_id, const std::string& document,
                             int32_t op_code = 2004) {
        std::string body;
        AppendInt32(&body, 0);
        body.append("admin.$cmd", sizeof("admin.$cmd"));
        AppendInt32(&body, 0);
        AppendInt32(&body, -1);
        body += document;
        std::string frame;
        AppendInt32(&frame, static_cast<int32_t>(16 + body.size()));
        AppendInt32(&frame, request_id);
        AppendInt32(&frame, 0);
        AppendInt32(&frame, op_code);
        return frame + body;
    }

    // Sends one frame and reads one whole reply.
    static std::string RoundTrip(LoopbackClient* client, const std::string& frame) {
        std::string head;
        if (!client->WriteAll(frame) || !client->ReadExactly(&head, 16)) {
            return "";
        }
        std::string rest;
        if (!client->ReadExactly(&rest, ReadInt32(head, 0) - 16)) {
            return "";
        }
        return head + rest;
    }

    EchoMongoService _service;
    TestAdaptor _adaptor;
    Server _server;
    int _port = 0;
};

TEST_F(MongoProtocolTest, PymongoHandshakesAndRunsACommand) {
    const std::string command = std::string("timeout 60 ") + TOVRA_PYTHON3 + " -c 'import pymongo'";
    if (system(command.c_str()) != 0) {
        GTEST_SKIP() << "python3-pymongo is not installed";
    }
    FILE* pipe = popen((std::string("timeout 60 ") + TOVRA_PYTHON3 + " " +
                        ZELNO_RPC_MONGO_CLIENT_SCRIPT + " " + std::to_string(_port))
                           .c_str(),
                       "r");
    ASSERT_TRUE(pipe != nullptr);
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    const int status = pclose(pipe);
    EXPECT_EQ(0, status) << output;
    EXPECT_NE(std::string::npos, output.find("\"echo\": \"hello\"")) << output;
    EXPECT_NE(std::string::npos, output.find("\"n\": 3")) << output;
    EXPECT_NE(std::string::npos, output.find("\"ok\": 1.0")) << output;
    EXPECT_GE(_adaptor.contexts.load(), 1);
}

TEST_F(MongoProtocolTest, RepliesKeepOneContextPerConnection) {
    std::string error;
    std::unique_ptr<LoopbackClient> client = LoopbackClient::Connect(_port, kTimeoutMs, &error);
    ASSERT_TRUE(client != nullptr) << error;
    const std::string echo = BsonDocument().String("echo", "x").Bytes();
    for (int32_t id = 7; id < 9; ++id) {
        const std::string reply = RoundTrip(client.get(), Query(id, echo));
        ASSERT_GE(reply.size(), 36u);
        EXPECT_EQ(id, ReadInt32(reply, 8)) << "response_to";
        EXPECT_EQ(1, ReadInt32(reply, 12)) << "op_code";
        EXPECT_EQ(0, ReadInt32(reply, 16)) << "flags";
        EXPECT_NE(std::string::npos, reply.find("ok")) << "the echoed document";
    }
    EXPECT_EQ(1, _adaptor.contexts.load());
}

// A failed method and a method that set no message both get the adaptor's error reply to the
// request's id; nothing leaves the client waiting.
TEST_F(MongoProtocolTest, FailedOrEmptyAnswersGetTheErrorReply) {
    std::string error;
    std::unique_ptr<LoopbackClient> client = LoopbackClient::Connect(_port, kTimeoutMs, &error);
    ASSERT_TRUE(client != nullptr) << error;
    const char* const commands[] = {"fail", "silent"};
    int32_t id = 40;
    for (const char* name : commands) {
        const std::string reply =
            RoundTrip(client.get(), Query(++id, BsonDocument().Int32(name, 1).Bytes()));
        ASSERT_GE(reply.size(), 36u) << name;
        EXPECT_EQ(id, ReadInt32(reply, 8)) << name;
        EXPECT_EQ(2, ReadInt32(reply, 16)) << name;
        EXPECT_NE(std::string::npos, reply.find("request failed")) << name;
    }
}

TEST_F(MongoProtocolTest, CommandOpCodeIsNotTakenAsMongo) {
    std::string error;
    std::unique_ptr<LoopbackClient> client = LoopbackClient::Connect(_port, kTimeoutMs, &error);
    ASSERT_TRUE(client != nullptr) << error;
    // DB_COMMAND is declined by every protocol: the connection is closed, nothing is served.
    const std::string frame = Query(5, BsonDocument().String("echo", "x").Bytes(), 2008);
    ASSERT_TRUE(client->WriteAll(frame));
    std::string reply;
    EXPECT_FALSE(client->ReadExactly(&reply, 16));
    EXPECT_EQ(0, _service.calls.load());
}

TEST(MongoProtocolWithoutAdaptorTest, ServerWithoutAdaptorDeclinesMongo) {
    EchoMongoService service;
    Server server;
    ASSERT_EQ(0, server.AddService(&service, SERVER_DOESNT_OWN_SERVICE));
    ServerOptions options;
    ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
    std::string error;
    std::unique_ptr<LoopbackClient> client =
        LoopbackClient::Connect(server.listen_address().port, kTimeoutMs, &error);
    ASSERT_TRUE(client != nullptr) << error;
    std::string body;
    AppendInt32(&body, 0);
    body.append("a.$cmd", sizeof("a.$cmd"));
    AppendInt32(&body, 0);
    AppendInt32(&body, -1);
    body += BsonDocument().Int32("ping", 1).Bytes();
    std::string frame;
    AppendInt32(&frame, static_cast<int32_t>(16 + body.size()));
    AppendInt32(&frame, 1);
    AppendInt32(&frame, 0);
    AppendInt32(&frame, 2004);
    ASSERT_TRUE(client->WriteAll(frame + body));
    std::string reply;
    EXPECT_FALSE(client->ReadExactly(&reply, 16));
    EXPECT_EQ(0, service.calls.load());
    server.Stop(0);
    server.Join();
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
