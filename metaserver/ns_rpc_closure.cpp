// Forwarding of namespace calls to the leader: the channel of one forwarded call and its
// completion.

#include "metaserver/ns_rpc_closure.h"

#include "base/logging.h"
#include "proto/common.pb.h"
#include "zelno-rpc/channel.h"

namespace tovrafs {
namespace ns_rpc_detail {

bool init_forward_channel(zelno::rpc::Channel* channel, const base::EndPoint& remote_addr) {
    zelno::rpc::ChannelOptions options;
    options.connect_timeout_ms = static_cast<int32_t>(FLAGS_connect_timeout_ms);
    options.timeout_ms = static_cast<int32_t>(FLAGS_call_total_timeout_ms / 2);
    options.max_retry = 0;
    options.connection_type = zelno::rpc::CONNECTION_TYPE_SINGLE;
    return channel->Init(remote_addr, &options) == 0;
}

void finish_forwarded_call(zelno::rpc::Controller* cntl, google::protobuf::Closure* done,
                           google::protobuf::Message* response, base::IOBuf* response_attachment) {
    if (response_attachment != nullptr) {
        response_attachment->swap(cntl->response_attachment());
    }
    if (cntl->Failed()) {
        // Every response of the namespace service has its Status as field 1.
        const google::protobuf::FieldDescriptor* field =
            response->GetDescriptor()->FindFieldByNumber(1);
        if (field != nullptr && field->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE) {
            google::protobuf::Message* status =
                response->GetReflection()->MutableMessage(response, field);
            Status* typed = dynamic_cast<Status*>(status);
            if (typed != nullptr) {
                typed->set_errcode(cntl->ErrorCode());
                typed->set_errmsg(cntl->ErrorText());
            }
        }
    }
    delete cntl;
    done->Run();
}

}  // namespace ns_rpc_detail
}  // namespace tovrafs
