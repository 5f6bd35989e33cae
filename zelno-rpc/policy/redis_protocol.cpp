#include "zelno-rpc/policy/redis_protocol.h"

#include <errno.h>

#include <iostream>
#include <memory>

#include <gflags/gflags.h>

#include "base/endpoint.h"
#include "base/errno.h"
#include "base/logging.h"
#include "zelno-rpc/authenticator.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/details/response_call.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/input_message_base.h"
#include "zelno-rpc/redis.h"
#include "zelno-rpc/socket.h"
#include "zthread/id.h"

namespace zelno {
namespace rpc {

DEFINE_bool(redis_verbose, false, "[DEBUG] Print EVERY redis request/response to stderr");

namespace policy {

namespace {

// The replies of one pipelined record, held as the connection's parsing context until all have
// arrived.
struct InputResponse : public InputMessageBase {
    zthread_id_t id_wait = INVALID_ZTHREAD_ID;
    RedisResponse response;

protected:
    void DestroyImpl() override { delete this; }
};

struct InputResponseDestroyer {
    void operator()(InputResponse* message) const { message->Destroy(); }
};

// The connection's partial message, or a new one installed in its place.
InputResponse* CurrentInputResponse(Socket* socket) {
    InputResponse* message = static_cast<InputResponse*>(socket->parsing_context());
    if (message == nullptr) {
        message = new (std::nothrow) InputResponse;
        if (message != nullptr) {
            socket->reset_parsing_context(message);
        }
    }
    return message;
}

bool IsAuthAccepted(const RedisResponse& response) {
    if (response.reply_size() != 1) {
        return false;
    }
    const RedisReply& reply = response.reply(0);
    return reply.type() == REDIS_REPLY_STATUS && reply.data() == "OK";
}

}  // namespace

void SerializeRedisRequest(base::IOBuf* buf, Controller* cntl,
                           const google::protobuf::Message* request) {
    if (request == nullptr) {
        cntl->SetFailed(EREQUEST, "request is NULL");
        return;
    }
    if (!RedisRequest::IsInstance(*request)) {
        cntl->SetFailed(EREQUEST, "The request is not a RedisRequest");
        return;
    }
    const RedisRequest* redis_request = static_cast<const RedisRequest*>(request);
    if (!redis_request->SerializeTo(buf)) {
        cntl->SetFailed(EREQUEST, "Fail to serialize RedisRequest");
        return;
    }
    cntl->set_pipelined_count(redis_request->command_size());
    if (FLAGS_redis_verbose) {
        // Print redacts the arguments of AUTH and HELLO.
        std::cerr << "[REDIS REQUEST] " << *redis_request << std::endl;
    }
}

void PackRedisRequest(base::IOBuf* packet, SocketMessage** /*user_message*/,
                      uint64_t /*correlation_id*/,
                      const google::protobuf::MethodDescriptor* /*method*/, Controller* cntl,
                      const base::IOBuf& request, const Authenticator* auth) {
    if (auth != nullptr) {
        std::string credential;
        if (auth->GenerateCredential(&credential) != 0) {
            cntl->SetFailed(EREQUEST, "Fail to generate credential");
            return;
        }
        packet->append(credential);
        cntl->set_request_with_auth(true);
    }
    packet->append(request);
}

ParseResult ParseRedisMessage(base::IOBuf* source, Socket* socket, bool /*read_eof*/,
                              const void* /*arg*/) {
    if (source->empty()) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    PipelinedInfo pi;
    if (!socket->PopPipelinedInfo(&pi)) {
        LOG(WARNING) << "No corresponding PipelinedInfo in socket";
        return MakeParseError(PARSE_ERROR_TRY_OTHERS);
    }
    while (true) {
        InputResponse* message = CurrentInputResponse(socket);
        if (message == nullptr) {
            socket->GivebackPipelinedInfo(pi);
            return MakeParseError(PARSE_ERROR_NO_RESOURCE);
        }
        const int wanted = pi.with_auth ? 1 : static_cast<int>(pi.count);
        const ParseError error = message->response.ConsumePartialIOBuf(*source, wanted);
        if (error == PARSE_ERROR_NOT_ENOUGH_DATA) {
            socket->GivebackPipelinedInfo(pi);
            return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
        }
        if (error != PARSE_OK) {
            // Bytes that can never make a reply: waiting for more would only leave the call to
            // its timeout, so the connection fails now and every call on it learns at once.
            LOG(ERROR) << "Malformed redis reply from " << socket->remote_side();
            return MakeParseError(PARSE_ERROR_ABSOLUTELY_WRONG, "Malformed redis reply");
        }
        if (pi.with_auth) {
            if (!IsAuthAccepted(message->response)) {
                LOG(ERROR) << "Redis Auth failed: " << message->response;
                return MakeParseError(PARSE_ERROR_NO_RESOURCE, "Fail to authenticate with Redis");
            }
            // The credential's reply is not the caller's.
            socket->reset_parsing_context(nullptr);
            pi.with_auth = false;
            continue;
        }
        LOG_IF(ERROR, message->response.reply_size() != static_cast<int>(pi.count))
            << "Check failed: reply_size=" << message->response.reply_size()
            << " == count=" << pi.count;
        message->id_wait = pi.id_wait;
        socket->release_parsing_context();
        return ParseResult(message);
    }
}

void ProcessRedisResponse(InputMessageBase* msg_base) {
    std::unique_ptr<InputResponse, InputResponseDestroyer> message(
        static_cast<InputResponse*>(msg_base));
    const zthread_id_t cid = message->id_wait;
    Controller* cntl = LockCallOfResponse(cid);
    if (cntl == nullptr) {
        return;
    }
    const int saved_error = cntl->ErrorCode();
    google::protobuf::Message* response = cntl->response();
    if (response != nullptr) {
        if (RedisResponse::IsInstance(*response)) {
            RedisResponse* redis_response = static_cast<RedisResponse*>(response);
            if (message->response.reply_size() != static_cast<int>(cntl->pipelined_count())) {
                cntl->SetFailed(ERESPONSE,
                                "pipelined_count=%d of response does not equal request's=%d",
                                message->response.reply_size(), cntl->pipelined_count());
            }
            redis_response->Swap(&message->response);
            if (FLAGS_redis_verbose) {
                std::cerr << "[REDIS RESPONSE] " << *redis_response << std::endl;
            }
        } else {
            cntl->SetFailed(ERESPONSE, "Must be RedisResponse");
        }
    }
    message.reset();
    ControllerPrivateAccessor(cntl).OnVersionedRPCReturned({cid, true}, false, saved_error, true);
}

const std::string& GetRedisMethodName(const google::protobuf::MethodDescriptor* /*method*/,
                                      const Controller* /*cntl*/) {
    static const std::string* const name = new std::string("redis-server");
    return *name;
}

Protocol RedisProtocol() {
    Protocol protocol = {};
    protocol.parse = ParseRedisMessage;
    protocol.serialize_request = SerializeRedisRequest;
    protocol.pack_request = PackRedisRequest;
    protocol.process_request = nullptr;
    protocol.process_response = ProcessRedisResponse;
    protocol.verify = nullptr;
    protocol.parse_server_address = nullptr;
    protocol.get_method_name = GetRedisMethodName;
    protocol.supported_connection_type = CONNECTION_TYPE_ALL;
    protocol.name = "redis";
    return protocol;
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
