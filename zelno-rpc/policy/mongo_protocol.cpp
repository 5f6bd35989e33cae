#include "zelno-rpc/policy/mongo_protocol.h"

#include <endian.h>
#include <string.h>

#include <memory>

#include <gflags/gflags.h>
#include <google/protobuf/descriptor.h>

#include "base/endpoint.h"
#include "base/errno.h"
#include "base/logging.h"
#include "base/clock.h"
#include "proto/zelno/rpc/policy/mongo.pb.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/details/method_status.h"
#include "zelno-rpc/details/server_private_accessor.h"
#include "zelno-rpc/details/usercode_backup_pool.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/mongo_service_adaptor.h"
#include "zelno-rpc/policy/most_common_message.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/socket.h"
#include "zthread/key.h"

namespace zelno {
namespace rpc {

DECLARE_bool(usercode_in_pthread);

namespace policy {

namespace {

const size_t kMongoHeaderSize = 16;

struct WireHeader {
    int32_t message_length;
    int32_t request_id;
    int32_t response_to;
    int32_t op_code;
};

WireHeader ReadHeader(const char* bytes) {
    WireHeader header;
    memcpy(&header, bytes, sizeof(header));
    header.message_length = static_cast<int32_t>(le32toh(header.message_length));
    header.request_id = static_cast<int32_t>(le32toh(header.request_id));
    header.response_to = static_cast<int32_t>(le32toh(header.response_to));
    header.op_code = static_cast<int32_t>(le32toh(header.op_code));
    return header;
}

// DB_COMMAND and DB_COMMANDREPLY are members of MongoOp but no message the parser takes.
bool IsAcceptedOpCode(int32_t op_code) {
    switch (op_code) {
    case OPREPLY:
    case DBMSG:
    case DB_UPDATE:
    case DB_INSERT:
    case DB_QUERY:
    case DB_GETMORE:
    case DB_DELETE:
    case DB_KILLCURSORS:
        return true;
    default:
        return false;
    }
}

void AppendLittleEndian32(base::IOBuf* out, int32_t value) {
    const uint32_t wire = htole32(static_cast<uint32_t>(value));
    out->append(&wire, sizeof(wire));
}

void AppendLittleEndian64(base::IOBuf* out, int64_t value) {
    const uint64_t wire = htole64(static_cast<uint64_t>(value));
    out->append(&wire, sizeof(wire));
}

// Holds one connection's context as the connection's parsing context for the connection's life;
// it is never processed as a message.
class MongoContextMessage : public InputMessageBase {
public:
    explicit MongoContextMessage(MongoContext* context) : _context(context) {}
    MongoContext* context() const { return _context.get(); }

protected:
    void DestroyImpl() override { delete this; }

private:
    boost::intrusive_ptr<MongoContext> _context;
};

struct MessageDestroyer {
    void operator()(MostCommonMessage* message) const { message->Destroy(); }
};
typedef std::unique_ptr<MostCommonMessage, MessageDestroyer> MessageGuard;

}  // namespace

// The done closure of one served request: writes the reply and ends the call's accounting.
class SendMongoResponse : public google::protobuf::Closure {
public:
    explicit SendMongoResponse(const Server* server)
        : status(nullptr), received_us(0), server(server) {}
    ~SendMongoResponse() override { LogErrorTextAndDelete(false)(&cntl); }

    void Run() override;

    MethodStatus* status;
    int64_t received_us;
    const Server* server;
    // The connection the reply goes to.
    SocketUniquePtr socket;
    Controller cntl;
    MongoRequest req;
    MongoResponse res;
};

void SendMongoResponse::Run() {
    std::unique_ptr<SendMongoResponse> self_guard(this);
    ScopedRemoveConcurrency remove_concurrency(server, &cntl);
    if (cntl.IsCloseConnection()) {
        socket->SetFailed();
        if (status != nullptr) {
            status->OnError();
        }
        return;
    }
    if (!cntl.Failed() && !res.has_message()) {
        // A client waits for an answer to every request: one that got none would hang.
        cntl.SetFailed(ERESPONSE, "%s set no message in the response",
                       MongoService::descriptor()->method(0)->full_name().c_str());
    }
    base::IOBuf reply;
    if (cntl.Failed()) {
        server->options().mongo_service_adaptor->WriteErrorReply(res.header().response_to(),
                                                                 &reply);
    } else if (res.has_message()) {
        const MongoHeader& header = res.header();
        AppendLittleEndian32(&reply, header.message_length());
        AppendLittleEndian32(&reply, header.request_id());
        AppendLittleEndian32(&reply, header.response_to());
        AppendLittleEndian32(&reply, header.op_code());
        AppendLittleEndian32(&reply, res.response_flags());
        AppendLittleEndian64(&reply, res.cursor_id());
        AppendLittleEndian32(&reply, res.starting_from());
        AppendLittleEndian32(&reply, res.number_returned());
        reply.append(res.message());
    }
    if (!reply.empty()) {
        Socket::WriteOptions options;
        options.ignore_eovercrowded = true;
        if (socket->Write(&reply, &options) != 0) {
            PLOG(WARNING) << "Fail to write into " << *socket;
            if (status != nullptr) {
                status->OnError();
            }
            return;
        }
    }
    if (status != nullptr) {
        status->OnResponded(!cntl.Failed(), base::cpuwide_time_us() - received_us);
    }
}

ParseResult ParseMongoMessage(base::IOBuf* source, Socket* socket, bool /*read_eof*/,
                              const void* arg) {
    const Server* server = static_cast<const Server*>(arg);
    const MongoServiceAdaptor* adaptor =
        server != nullptr ? server->options().mongo_service_adaptor : nullptr;
    if (adaptor == nullptr) {
        return MakeParseError(PARSE_ERROR_TRY_OTHERS);
    }
    char bytes[kMongoHeaderSize];
    if (source->copy_to(bytes, sizeof(bytes)) < sizeof(bytes)) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    const WireHeader header = ReadHeader(bytes);
    if (!IsAcceptedOpCode(header.op_code) ||
        header.message_length < static_cast<int32_t>(kMongoHeaderSize)) {
        return MakeParseError(PARSE_ERROR_TRY_OTHERS);
    }
    const size_t length = static_cast<size_t>(header.message_length);
    if (length > FLAGS_max_body_size) {
        return MakeParseError(PARSE_ERROR_TOO_BIG_DATA);
    }
    if (source->size() < length) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    if (socket->parsing_context() == nullptr) {
        MongoContext* context = adaptor->CreateConnectionContext();
        if (context == nullptr) {
            return MakeParseError(PARSE_ERROR_NO_RESOURCE);
        }
        MongoContextMessage* holder = new (std::nothrow) MongoContextMessage(context);
        if (holder == nullptr) {
            // The new context had no reference yet: take one so that it is freed.
            boost::intrusive_ptr<MongoContext> drop(context);
            return MakeParseError(PARSE_ERROR_NO_RESOURCE);
        }
        socket->reset_parsing_context(holder);
    }
    MostCommonMessage* message = MostCommonMessage::Get();
    if (message == nullptr) {
        return MakeParseError(PARSE_ERROR_NO_RESOURCE);
    }
    source->cutn(&message->meta, kMongoHeaderSize);
    source->cutn(&message->payload, length - kMongoHeaderSize);
    return ParseResult(message);
}

namespace {

struct CallMethodArgs {
    const Server::MethodProperty* mp;
    SendMongoResponse* done;
};

void CallMethodInPool(void* void_args) {
    std::unique_ptr<CallMethodArgs> args(static_cast<CallMethodArgs*>(void_args));
    SendMongoResponse* done = args->done;
    args->mp->service->CallMethod(args->mp->method, &done->cntl, &done->req, &done->res, done);
}

}  // namespace

void ProcessMongoRequest(InputMessageBase* msg_base) {
    MessageGuard message(static_cast<MostCommonMessage*>(msg_base));
    SocketUniquePtr socket(message->ReleaseSocket());
    const Server* server = static_cast<const Server*>(message->arg());
    ScopedNonServiceError non_service_error(server);

    char bytes[kMongoHeaderSize];
    message->meta.copy_to(bytes, sizeof(bytes));
    const WireHeader header = ReadHeader(bytes);

    const google::protobuf::ServiceDescriptor* descriptor = MongoService::descriptor();
    if (descriptor->method_count() != 1) {
        LOG(WARNING) << "method count:" << descriptor->method_count()
                     << " of MongoService should be equal to 1!";
    }
    const Server::MethodProperty* mp =
        server->FindMethodPropertyByFullName(descriptor->method(0)->full_name());

    MongoContextMessage* context_message =
        dynamic_cast<MongoContextMessage*>(socket->parsing_context());
    if (context_message == nullptr) {
        LOG(WARNING) << "socket context wasn't set correctly";
        return;
    }

    SendMongoResponse* done = new SendMongoResponse(server);
    Controller* cntl = &done->cntl;
    ControllerPrivateAccessor accessor(cntl);
    cntl->set_mongo_session_data(context_message->context());
    accessor.set_server(server);
    cntl->set_security_mode(server->options().internal_port >= 0 ||
                            !server->options().has_builtin_services);
    accessor.set_peer_id(socket->id());
    accessor.set_remote_side(socket->remote_side());
    accessor.set_local_side(socket->local_side());
    cntl->set_auth_context(socket->auth_context());
    accessor.set_request_protocol(PROTOCOL_MONGO);
    done->socket.reset(socket.release());
    ServerPrivateAccessor server_accessor(server);
    if (server->thread_local_options().thread_local_data_factory != nullptr) {
        zthread_assign_data(const_cast<Server::ThreadLocalOptions*>(
            server_accessor.thread_local_options()));
    }

    do {
        if (!server->IsRunning()) {
            cntl->SetFailed(ELOGOFF, "Server is stopping");
            break;
        }
        if (!server_accessor.AddConcurrency(cntl)) {
            cntl->SetFailed(ELIMIT, "Reached server's max_concurrency=%d",
                            server_accessor.MaxConcurrency());
            break;
        }
        if (FLAGS_usercode_in_pthread && TooManyUserCode()) {
            cntl->SetFailed(ELIMIT, "Too many user code to run when -usercode_in_pthread is on");
            break;
        }
        if (mp == nullptr || mp->is_builtin_service) {
            cntl->SetFailed(ENOMETHOD, "Fail to find default_method");
            break;
        }
        non_service_error.release();
        done->status = mp->status;
        if (mp->status != nullptr && !mp->status->OnRequested()) {
            cntl->SetFailed(ELIMIT, "Reached %s's max_concurrency=%d",
                            mp->method->full_name().c_str(), mp->status->max_concurrency());
            break;
        }
        if (!MongoOp_IsValid(header.op_code)) {
            cntl->SetFailed(EREQUEST, "Unknown op_code:%d", header.op_code);
            break;
        }
        cntl->set_log_id(static_cast<uint64_t>(header.request_id));
        done->req.set_message(message->payload.to_string());
        MongoHeader* request_header = done->req.mutable_header();
        request_header->set_message_length(header.message_length);
        request_header->set_request_id(header.request_id);
        request_header->set_response_to(header.response_to);
        request_header->set_op_code(static_cast<MongoOp>(header.op_code));
        done->res.mutable_header()->set_response_to(header.request_id);
        done->received_us = message->received_us();
        accessor.set_method(mp->method);
        message.reset();
        if (!FLAGS_usercode_in_pthread) {
            mp->service->CallMethod(mp->method, cntl, &done->req, &done->res, done);
            return;
        }
        CallMethodArgs* args = new CallMethodArgs{mp, done};
        RunUserCode(CallMethodInPool, args);
        return;
    } while (false);
    done->Run();
}

Protocol MongoProtocol() {
    Protocol protocol = {};
    protocol.parse = ParseMongoMessage;
    protocol.serialize_request = nullptr;
    protocol.pack_request = nullptr;
    protocol.process_request = ProcessMongoRequest;
    protocol.process_response = nullptr;
    protocol.verify = nullptr;
    protocol.parse_server_address = nullptr;
    protocol.get_method_name = nullptr;
    protocol.supported_connection_type = CONNECTION_TYPE_POOLED;
    protocol.name = "mongo";
    return protocol;
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
