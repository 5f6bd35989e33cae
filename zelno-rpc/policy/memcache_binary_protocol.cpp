#include "zelno-rpc/policy/memcache_binary_protocol.h"

#include <endian.h>
#include <errno.h>
#include <pthread.h>

#include <bitset>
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
#include "zelno-rpc/memcache.h"
#include "zelno-rpc/policy/memcache_binary_header.h"
#include "zelno-rpc/policy/most_common_message.h"
#include "zelno-rpc/socket.h"
#include "zthread/id.h"

namespace zelno {
namespace rpc {
namespace policy {

namespace {

std::bitset<256> g_supported_commands;
pthread_once_t g_supported_commands_once = PTHREAD_ONCE_INIT;

void FillSupportedCommands() {
    // The quiet variants are absent: their responses belong to no call and are dropped.
    static const uint8_t kCommands[] = {
        MC_BINARY_GET,    MC_BINARY_SET,     MC_BINARY_ADD,     MC_BINARY_REPLACE,
        MC_BINARY_DELETE, MC_BINARY_INCREMENT, MC_BINARY_DECREMENT, MC_BINARY_FLUSH,
        MC_BINARY_NOOP,   MC_BINARY_VERSION, MC_BINARY_APPEND,  MC_BINARY_PREPEND,
        MC_BINARY_STAT,   MC_BINARY_TOUCH,   MC_BINARY_SASL_AUTH,
    };
    for (uint8_t command : kCommands) {
        g_supported_commands.set(command);
    }
}

bool IsSupportedCommand(uint8_t command) {
    InitSupportedCommandMap();
    return g_supported_commands.test(command);
}

struct MessageDestroyer {
    void operator()(MostCommonMessage* message) const { message->Destroy(); }
};
typedef std::unique_ptr<MostCommonMessage, MessageDestroyer> MessageGuard;

}  // namespace

void InitSupportedCommandMap() { pthread_once(&g_supported_commands_once, FillSupportedCommands); }

void SerializeMemcacheRequest(base::IOBuf* buf, Controller* cntl,
                              const google::protobuf::Message* request) {
    if (request == nullptr) {
        cntl->SetFailed(EREQUEST, "request is NULL");
        return;
    }
    if (!MemcacheRequest::IsInstance(*request)) {
        cntl->SetFailed(EREQUEST, "Must be MemcacheRequest");
        return;
    }
    const MemcacheRequest* memcache_request = static_cast<const MemcacheRequest*>(request);
    *buf = memcache_request->raw_buffer();
    cntl->set_pipelined_count(memcache_request->pipelined_count());
}

void PackMemcacheRequest(base::IOBuf* packet, SocketMessage** /*user_message*/,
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
    }
    packet->append(request);
}

ParseResult ParseMemcacheMessage(base::IOBuf* source, Socket* socket, bool /*read_eof*/,
                                 const void* /*arg*/) {
    while (true) {
        const void* first = source->fetch1();
        if (first == nullptr) {
            return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
        }
        if (*static_cast<const uint8_t*>(first) != MC_MAGIC_RESPONSE) {
            return MakeParseError(PARSE_ERROR_TRY_OTHERS);
        }
        MemcacheResponseHeader head;
        if (source->copy_to(&head, sizeof(head)) < sizeof(head)) {
            return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
        }
        head.key_length = be16toh(head.key_length);
        head.status = be16toh(head.status);
        head.total_body_length = be32toh(head.total_body_length);
        head.opaque = be32toh(head.opaque);
        head.cas_value = be64toh(head.cas_value);
        // A broken head would otherwise leave the call waiting for its timeout on bytes that
        // never come.
        if (head.total_body_length > FLAGS_max_body_size) {
            LOG(ERROR) << "total_body_length=" << head.total_body_length << " from "
                       << socket->remote_side() << " is too large";
            return MakeParseError(PARSE_ERROR_TOO_BIG_DATA);
        }
        if (static_cast<uint64_t>(head.extras_length) + head.key_length >
            head.total_body_length) {
            LOG(ERROR) << "Malformed memcache response from " << socket->remote_side()
                       << ": extras_length=" << static_cast<int>(head.extras_length)
                       << " key_length=" << head.key_length
                       << " total_body_length=" << head.total_body_length;
            return MakeParseError(PARSE_ERROR_ABSOLUTELY_WRONG, "Malformed memcache response");
        }
        const size_t whole = sizeof(head) + head.total_body_length;
        if (source->size() < whole) {
            return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
        }
        if (!IsSupportedCommand(head.command)) {
            LOG(WARNING) << "Not support command=" << static_cast<char>(head.command);
            source->pop_front(whole);
            continue;  // the next response may be in source already
        }
        PipelinedInfo pi;
        if (!socket->PopPipelinedInfo(&pi)) {
            LOG(WARNING) << "No corresponding PipelinedInfo in socket, drop";
            source->pop_front(whole);
            continue;
        }
        MostCommonMessage* message = static_cast<MostCommonMessage*>(socket->parsing_context());
        if (message == nullptr) {
            message = MostCommonMessage::Get();
            if (message == nullptr) {
                socket->GivebackPipelinedInfo(pi);
                return MakeParseError(PARSE_ERROR_NO_RESOURCE);
            }
            socket->reset_parsing_context(message);
        }
        message->meta.append(&head, sizeof(head));
        source->pop_front(sizeof(head));
        source->cutn(&message->meta, head.total_body_length);
        if (head.command == MC_BINARY_SASL_AUTH) {
            if (head.status != 0) {
                LOG(ERROR) << "Failed to authenticate the couchbase bucket.";
                return MakeParseError(PARSE_ERROR_NO_RESOURCE,
                                      "Fail to authenticate with the couchbase bucket");
            }
            // The authentication response is not the caller's.
            Destroyable* context = socket->release_parsing_context();
            if (context != nullptr) {
                context->Destroy();
            }
            socket->GivebackPipelinedInfo(pi);
            continue;
        }
        ++message->pi.count;
        if (message->pi.count < pi.count) {
            socket->GivebackPipelinedInfo(pi);
            continue;
        }
        LOG_IF(ERROR, message->pi.count != pi.count)
            << "Check failed: msg->pi.count == pi.count (" << message->pi.count << " vs "
            << pi.count << ")";
        socket->release_parsing_context();
        message->pi = pi;
        return ParseResult(message);
    }
}

void ProcessMemcacheResponse(InputMessageBase* msg_base) {
    MessageGuard message(static_cast<MostCommonMessage*>(msg_base));
    const zthread_id_t cid = message->pi.id_wait;
    Controller* cntl = LockCallOfResponse(cid);
    if (cntl == nullptr) {
        return;
    }
    const int saved_error = cntl->ErrorCode();
    google::protobuf::Message* response = cntl->response();
    if (response == nullptr) {
        cntl->SetFailed(ERESPONSE, "response is NULL!");
    } else if (!MemcacheResponse::IsInstance(*response)) {
        cntl->SetFailed(ERESPONSE, "Must be MemcacheResponse");
    } else {
        MemcacheResponse* memcache_response = static_cast<MemcacheResponse*>(response);
        memcache_response->raw_buffer().clear();
        memcache_response->raw_buffer().swap(message->meta);
        if (message->pi.count != cntl->pipelined_count()) {
            cntl->SetFailed(ERESPONSE,
                            "pipelined_count=%d of response does not equal request's=%d",
                            static_cast<int>(message->pi.count), cntl->pipelined_count());
        }
    }
    message.reset();
    ControllerPrivateAccessor(cntl).OnVersionedRPCReturned({cid, true}, false, saved_error, true);
}

const std::string& GetMemcacheMethodName(const google::protobuf::MethodDescriptor* /*method*/,
                                         const Controller* /*cntl*/) {
    static const std::string* const name = new std::string("memcached");
    return *name;
}

Protocol MemcacheProtocol() {
    Protocol protocol = {};
    protocol.parse = ParseMemcacheMessage;
    protocol.serialize_request = SerializeMemcacheRequest;
    protocol.pack_request = PackMemcacheRequest;
    protocol.process_request = nullptr;
    protocol.process_response = ProcessMemcacheResponse;
    protocol.verify = nullptr;
    protocol.parse_server_address = nullptr;
    protocol.get_method_name = GetMemcacheMethodName;
    protocol.supported_connection_type = CONNECTION_TYPE_ALL;
    protocol.name = "memcache";
    return protocol;
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
