#include "zelno-rpc/policy/public_pbrpc_protocol.h"

#include <string.h>
#include <time.h>

#include <memory>
#include <string>

#include <snappy.h>

#include "base/clock.h"
#include "base/endpoint.h"
#include "base/iobuf_zero_copy_stream.h"
#include "base/logging.h"
#include "proto/zelno/rpc/policy/public_pbrpc_meta.pb.h"
#include "proto/zelno/rpc/policy/zhead_meta.pb.h"
#include "zelno-rpc/compress.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/details/response_call.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/most_common_message.h"
#include "zelno-rpc/policy/zhead_protocol.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/zhead_message.h"

namespace zelno {
namespace rpc {
namespace policy {

namespace {

const char* const PBRPC_VERSION = "pbrpc=1.0";
const char* const PBRPC_CHARSET = "utf-8";
const char* const PBRPC_SUCCESS = "success";
const char PBRPC_PROVIDER[] = "__pbrpc__";
const uint16_t PBRPC_HEAD_VERSION = 1000;
// The one compress number the format knows: snappy.
const uint32_t PBRPC_COMPRESS_SNAPPY = 1;

struct MessageDestroyer {
    void operator()(MostCommonMessage* message) const { message->Destroy(); }
};
typedef std::unique_ptr<MostCommonMessage, MessageDestroyer> MessageGuard;

std::string LocalTimeText() {
    const time_t now = time(nullptr);
    struct tm local;
    char text[32];
    if (localtime_r(&now, &local) == nullptr ||
        strftime(text, sizeof(text), "%Y%m%d%H%M%S", &local) == 0) {
        return std::string();
    }
    return text;
}

bool SerializeToIOBuf(const google::protobuf::Message& message, base::IOBuf* out) {
    base::IOBufAsZeroCopyOutputStream stream(out);
    return message.SerializeToZeroCopyStream(&stream);
}

}  // namespace

void SerializePublicPbrpcRequest(base::IOBuf* buf, Controller* cntl,
                                 const google::protobuf::Message* request) {
    const CompressType type = cntl->request_compress_type();
    if (type != COMPRESS_TYPE_NONE && type != COMPRESS_TYPE_SNAPPY) {
        cntl->SetFailed(EREQUEST, "public/pbrpc doesn't support compress type=%d",
                        static_cast<int>(type));
        return;
    }
    SerializeRequestDefault(buf, cntl, request);
}

void PackPublicPbrpcRequest(base::IOBuf* buf, SocketMessage** /*user_message*/,
                            uint64_t correlation_id,
                            const google::protobuf::MethodDescriptor* method, Controller* cntl,
                            const base::IOBuf& request, const Authenticator* /*auth*/) {
    if (method == nullptr) {
        cntl->SetFailed(ENOMETHOD, "method is NULL");
        return;
    }
    PublicPbrpcRequest pbreq;
    RequestHead* head = pbreq.mutable_requesthead();
    head->set_from_host(base::my_ip_cstr());
    head->set_content_type(1);
    head->set_connection(cntl->connection_type() != CONNECTION_TYPE_SHORT);
    head->set_charset(PBRPC_CHARSET);
    head->set_create_time(LocalTimeText());
    if (cntl->has_log_id()) {
        head->set_log_id(cntl->log_id());
    }
    if (cntl->request_compress_type() == COMPRESS_TYPE_SNAPPY) {
        head->set_compress_type(PBRPC_COMPRESS_SNAPPY);
    }
    RequestBody* body = pbreq.add_requestbody();
    body->set_version(PBRPC_VERSION);
    body->set_charset(PBRPC_CHARSET);
    body->set_service(method->service()->name());
    body->set_method_id(static_cast<uint32_t>(method->index()));
    body->set_id(correlation_id);
    request.copy_to(body->mutable_serialized_request());

    zhead_t zhead;
    memset(&zhead, 0, sizeof(zhead));
    zhead.version = PBRPC_HEAD_VERSION;
    zhead.log_id = ZheadLogId(cntl);
    memcpy(zhead.provider, PBRPC_PROVIDER, sizeof(PBRPC_PROVIDER));
    zhead.magic_num = ZHEAD_MAGICNUM;
    zhead.body_len = static_cast<uint32_t>(pbreq.ByteSizeLong());
    base::IOBuf frame;
    frame.append(&zhead, sizeof(zhead));
    if (!SerializeToIOBuf(pbreq, &frame)) {
        cntl->SetFailed(EREQUEST, "Fail to serialize PublicPbrpcRequest");
        return;
    }
    buf->append(frame.movable());
}

void ProcessPublicPbrpcResponse(InputMessageBase* message_base) {
    MessageGuard message(static_cast<MostCommonMessage*>(message_base));
    PublicPbrpcResponse pbres;
    if (!ParsePbFromIOBuf(&pbres, message->payload)) {
        LOG(WARNING) << "Fail to parse from PublicPbrpcResponse";
        return;
    }
    if (pbres.responsebody_size() == 0) {
        LOG(WARNING) << "Missing response body inside PublicPbrpcResponse";
        return;
    }
    const ResponseHead& head = pbres.responsehead();
    const ResponseBody& body = pbres.responsebody(0);
    const zthread_id_t cid = {body.id()};
    Controller* cntl = LockCallOfResponse(cid);
    if (cntl == nullptr) {
        return;
    }
    const int saved_error = cntl->ErrorCode();
    if (head.code() != 0) {
        cntl->SetFailed(head.code(), "%s", head.text().c_str());
    } else {
        const CompressType type = head.compress_type() == PBRPC_COMPRESS_SNAPPY
                                      ? COMPRESS_TYPE_SNAPPY
                                      : COMPRESS_TYPE_NONE;
        google::protobuf::Message* response = cntl->response();
        bool is_parsed = false;
        if (response != nullptr) {
            if (type == COMPRESS_TYPE_SNAPPY) {
                base::IOBuf compressed;
                compressed.append(body.serialized_response());
                is_parsed = ParseFromCompressedData(compressed, response, type);
            } else {
                is_parsed = ParsePbFromString(response, body.serialized_response());
            }
        }
        if (is_parsed) {
            cntl->set_response_compress_type(type);
        } else {
            cntl->SetFailed(ERESPONSE,
                            "Fail to parse response message, CompressType=%s, response_size=%lu",
                            CompressTypeToCStr(type),
                            static_cast<unsigned long>(body.serialized_response().size()));
        }
    }
    message.reset();
    ControllerPrivateAccessor(cntl).OnVersionedRPCReturned({cid, true}, false, saved_error, true);
}

Protocol PublicPbrpcProtocol() {
    return ZheadFramedClientProtocol(SerializePublicPbrpcRequest, PackPublicPbrpcRequest,
                                     ProcessPublicPbrpcResponse, "public_pbrpc");
}

}  // namespace policy

void PublicPbrpcServiceAdaptor::ParseZheadMeta(const Server& server, const ZheadMessage& request,
                                               Controller* cntl, ZheadMeta* out_meta) const {
    PublicPbrpcRequest pbreq;
    if (!ParsePbFromIOBuf(&pbreq, request.body)) {
        cntl->CloseConnection("Fail to parse from PublicPbrpcRequest");
        return;
    }
    if (pbreq.requestbody_size() == 0) {
        cntl->CloseConnection("Missing request body inside PublicPbrpcRequest");
        return;
    }
    const RequestHead& head = pbreq.requesthead();
    RequestBody* body = pbreq.mutable_requestbody(0);
    // The id and version go into the answer even when the method is unknown: without them the
    // client could not match the refusal to its call and would wait for its timeout.
    out_meta->set_correlation_id(static_cast<int64_t>(body->id()));
    out_meta->set_user_string(body->version());
    const Server::MethodProperty* mp =
        server.FindMethodPropertyByNameAndIndex(body->service(), static_cast<int>(body->method_id()));
    if (mp == nullptr) {
        cntl->SetFailed(ENOMETHOD, "Fail to find method by service=%s method_id=%u",
                        body->service().c_str(), body->method_id());
        return;
    }
    out_meta->set_full_method_name(mp->method->full_name());
    if (head.has_log_id()) {
        out_meta->set_log_id(static_cast<int64_t>(head.log_id()));
    }
    if (head.compress_type() == policy::PBRPC_COMPRESS_SNAPPY) {
        out_meta->set_compress_type(COMPRESS_TYPE_SNAPPY);
    }
    // The adaptor's next step reads the same message: it sees only the request message.
    ZheadMessage& writable = const_cast<ZheadMessage&>(request);
    writable.body.clear();
    writable.body.append(body->serialized_request());
}

void PublicPbrpcServiceAdaptor::ParseRequestFromIOBuf(const ZheadMeta& meta,
                                                      const ZheadMessage& raw_req,
                                                      Controller* cntl,
                                                      google::protobuf::Message* pb_req) const {
    const CompressType type = meta.compress_type();
    if (!ParseFromCompressedData(raw_req.body, pb_req, type)) {
        cntl->SetFailed(EREQUEST, "Fail to parse request message, CompressType=%s, request_size=%lu",
                        CompressTypeToCStr(type), static_cast<unsigned long>(raw_req.body.size()));
        return;
    }
    cntl->set_request_compress_type(type);
}

void PublicPbrpcServiceAdaptor::SerializeResponseToIOBuf(const ZheadMeta& meta, Controller* cntl,
                                                         const google::protobuf::Message* pb_res,
                                                         ZheadMessage* raw_res) const {
    PublicPbrpcResponse pbres;
    ResponseHead* head = pbres.mutable_responsehead();
    ResponseBody* body = pbres.add_responsebody();
    head->set_from_host(base::my_ip_cstr());
    body->set_version(meta.user_string());
    body->set_id(static_cast<uint64_t>(meta.correlation_id()));
    if (cntl->Failed()) {
        head->set_code(cntl->ErrorCode());
        head->set_text(cntl->ErrorText());
    } else {
        head->set_code(0);
        head->set_text(policy::PBRPC_SUCCESS);
        std::string* serialized = body->mutable_serialized_response();
        if (pb_res == nullptr || !pb_res->SerializeToString(serialized)) {
            cntl->CloseConnection("Close connection due to failure of serializing user's response");
            return;
        }
        if (cntl->response_compress_type() == COMPRESS_TYPE_SNAPPY) {
            std::string compressed;
            snappy::Compress(serialized->data(), serialized->size(), &compressed);
            serialized->swap(compressed);
            head->set_compress_type(policy::PBRPC_COMPRESS_SNAPPY);
        }
    }
    raw_res->body.clear();
    if (!policy::SerializeToIOBuf(pbres, &raw_res->body)) {
        cntl->CloseConnection("Close connection due to failure of serializing the whole response");
    }
}

}  // namespace rpc
}  // namespace zelno
