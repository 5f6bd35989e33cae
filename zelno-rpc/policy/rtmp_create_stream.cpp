// The createStream exchange of a client stream: the pack hook of protocol "rtmp", which turns
// each try of a stream's creation call into a transaction and a createStream command on the try's
// connection, the command itself (written when the socket's turn comes), and the transaction
// handler that reads the server's reply into the stream and ends the try.

#include <errno.h>
#include <stdint.h>

#include <memory>

#include "base/iobuf_zero_copy_stream.h"
#include "base/logging.h"
#include "base/clock.h"
#include "proto/zelno/rpc/rtmp.pb.h"
#include "zelno-rpc/amf_io.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/rtmp_protocol.h"
#include "zelno-rpc/rtmp_client_stream.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/span.h"

namespace zelno {
namespace rpc {
namespace policy {

// The receiver of one try's createStream reply. Holds the stream while it waits.
class OnServerStreamCreated : public RtmpTransactionHandler {
public:
    // try_id: the versioned id of the try that sent the command.
    OnServerStreamCreated(RtmpClientStream* stream, CallId try_id)
        : _stream(stream), _call_id(try_id) {}

    void Run(bool error, const RtmpMessageHeader& mh, AMFInputStream* istream,
             Socket* socket) override;
    void Cancel() override { delete this; }

private:
    // Reads the reply into the stream, or fails the call.
    void ReadReply(bool error, AMFInputStream* istream, RtmpContext* ctx, Controller* cntl);

    boost::intrusive_ptr<RtmpClientStream> _stream;
    CallId _call_id;
};

void OnServerStreamCreated::ReadReply(bool error, AMFInputStream* istream, RtmpContext* ctx,
                                      Controller* cntl) {
    AMFObject command_object;
    if (!ReadAMFObject(&command_object, istream)) {
        cntl->SetFailed(ERESPONSE, "Fail to read the command object");
        return;
    }
    const AMFField* accepted = command_object.Find("PlayOrPublishAccepted");
    if (accepted != nullptr && accepted->IsBool() && accepted->AsBool()) {
        _stream->_created_stream_with_play_or_publish = true;
    }
    if (error) {
        RtmpInfo info;
        if (!ReadAMFObject(&info, istream)) {
            cntl->SetFailed(ERESPONSE, "Fail to read the info object");
        } else {
            cntl->SetFailed(ERTMPCREATESTREAM, "%s: %s", info.code().c_str(),
                            info.description().c_str());
        }
        return;
    }
    uint32_t stream_id = 0;
    if (!ReadAMFUint32(&stream_id, istream)) {
        cntl->SetFailed(ERESPONSE, "Fail to read stream_id");
        return;
    }
    _stream->_message_stream_id = stream_id;
    if (!ctx->AddClientStream(_stream.get())) {
        cntl->SetFailed(EINVAL, "Fail to add client stream_id=%u", stream_id);
    }
}

void OnServerStreamCreated::Run(bool error, const RtmpMessageHeader&, AMFInputStream* istream,
                                Socket* socket) {
    std::unique_ptr<OnServerStreamCreated> delete_self(this);
    RtmpContext* ctx = dynamic_cast<RtmpContext*>(socket->parsing_context());
    if (ctx == nullptr) {
        LOG(FATAL) << "RtmpContext must be created";
        return;
    }
    const int64_t received_us = base::cpuwide_time_us();
    void* data = nullptr;
    const int rc = zthread_id_lock(_call_id, &data);
    if (rc != 0) {
        if (rc != EINVAL && rc != EPERM) {
            LOG(ERROR) << "Fail to lock correlation_id=" << _call_id.value << ": " << berror(rc);
        }
        return;
    }
    Controller* cntl = static_cast<Controller*>(data);
    if (cntl->current_id() != _call_id) {
        // The reply of an earlier try on another connection: the call moved on, and filling the
        // stream with this connection's stream id would mix the two.
        LOG(WARNING) << socket->remote_side() << ": drop the createStream reply of an earlier try";
        zthread_id_unlock(_call_id);
        return;
    }
    const int saved_error = cntl->ErrorCode();
    ReadReply(error, istream, ctx, cntl);
    Span* span = ControllerPrivateAccessor(cntl).span();
    if (span != nullptr) {
        span->set_received_us(received_us);
        span->set_start_parse_us(received_us);
    }
    const Controller::CompletionInfo info = {_call_id, true};
    ControllerPrivateAccessor(cntl).OnVersionedRPCReturned(info, true, saved_error, true);
}

// ---------------------------------------------------------------- the command

RtmpCreateStreamMessage::RtmpCreateStreamMessage(SocketUniquePtr socket, uint32_t transaction_id,
                                                 const std::string& play_name,
                                                 const std::string& publish_name,
                                                 RtmpPublishType publish_type)
    : _socket(std::move(socket)),
      _transaction_id(transaction_id),
      _play_name(play_name),
      _publish_name(publish_name),
      _publish_type(publish_type) {}

base::Status RtmpCreateStreamMessage::AppendAndDestroySelf(base::IOBuf* out, Socket* sock) {
    std::unique_ptr<RtmpCreateStreamMessage> delete_self(this);
    if (sock == nullptr) {
        return base::Status::OK();
    }
    RtmpContext* ctx = dynamic_cast<RtmpContext*>(_socket->parsing_context());
    if (ctx == nullptr) {
        return base::Status(EINVAL, "RtmpContext of %s is not created",
                            _socket->description().c_str());
    }
    base::IOBuf body;
    {
        base::IOBufAsZeroCopyOutputStream zc(&body);
        AMFOutputStream ostream(&zc);
        WriteAMFString("createStream", &ostream);
        WriteAMFUint32(_transaction_id, &ostream);
        // Built now, not when the try was packed: the connect reply decides the form.
        if (ctx->can_stream_be_created_with_play_or_publish() &&
            (!_publish_name.empty() || !_play_name.empty())) {
            AMFObject command_object;
            if (!_publish_name.empty()) {
                command_object.SetString("CommandName", "publish");
                command_object.SetString("StreamName", _publish_name);
                command_object.SetString("PublishType", RtmpPublishType2Str(_publish_type));
            } else {
                command_object.SetString("CommandName", "play");
                command_object.SetString("StreamName", _play_name);
            }
            WriteAMFObject(command_object, &ostream);
        } else {
            WriteAMFNull(&ostream);
        }
        ostream.done();
        if (!ostream.good()) {
            LOG(FATAL) << "Check failed: ostream.good(). ";
        }
    }
    RtmpChunkStream* cstream = ctx->GetChunkStream(RTMP_CONTROL_CHUNK_STREAM_ID);
    if (cstream == nullptr) {
        _socket->SetFailed(EINVAL, "Invalid chunk_stream_id=%u", RTMP_CONTROL_CHUNK_STREAM_ID);
        return base::Status(EINVAL, "Invalid chunk_stream_id=%u", RTMP_CONTROL_CHUNK_STREAM_ID);
    }
    RtmpMessageHeader mh;
    mh.timestamp = 0;
    mh.message_length = (uint32_t)body.size();
    mh.message_type = RTMP_MESSAGE_COMMAND_AMF0;
    mh.stream_id = RTMP_CONTROL_MESSAGE_STREAM_ID;
    if (cstream->SerializeMessage(out, mh, &body) != 0) {
        _socket->SetFailed(EINVAL, "Fail to serialize message");
        return base::Status(EINVAL, "Fail to serialize message");
    }
    return base::Status::OK();
}

// ---------------------------------------------------------------- the pack hook

void PackRtmpRequest(base::IOBuf*, SocketMessage** user_message, uint64_t correlation_id,
                     const google::protobuf::MethodDescriptor*, Controller* cntl,
                     const base::IOBuf&, const Authenticator*) {
    ControllerPrivateAccessor accessor(cntl);
    Socket* socket = accessor.sending_socket();
    RtmpContext* ctx =
        socket != nullptr ? dynamic_cast<RtmpContext*>(socket->parsing_context()) : nullptr;
    if (ctx == nullptr) {
        cntl->SetFailed(EINVAL, "RtmpContext of %s is not created",
                        socket != nullptr ? socket->description().c_str() : "NULL");
        return;
    }
    // The stream is the call's stream creator and each try's stream data.
    RtmpClientStream* stream = dynamic_cast<RtmpClientStream*>(accessor.stream_user_data());
    if (stream == nullptr) {
        cntl->SetFailed(EINVAL, "RTMP calls are made by RtmpClientStream only");
        return;
    }
    const uint64_t previous_transaction_id = cntl->log_id();
    if (previous_transaction_id >= UINT32_MAX) {
        LOG(FATAL) << "Check failed: previous_transaction_id < 0xFFFFFFFF. ";
    }
    if (previous_transaction_id != 0) {
        // The previous try's reply will not be handled.
        RtmpTransactionHandler* previous =
            ctx->RemoveTransaction((uint32_t)previous_transaction_id);
        if (previous != nullptr) {
            previous->Cancel();
        }
    }
    const CallId try_id = {correlation_id};
    OnServerStreamCreated* handler = new OnServerStreamCreated(stream, try_id);
    uint32_t transaction_id = 0;
    if (!ctx->AddTransaction(&transaction_id, handler)) {
        cntl->SetFailed(EINVAL, "Fail to add transaction");
        delete handler;
        return;
    }
    cntl->set_log_id(transaction_id);
    SocketUniquePtr socket_ref;
    socket->ReAddress(&socket_ref);
    const RtmpClientStreamOptions& options = stream->options();
    *user_message = new RtmpCreateStreamMessage(std::move(socket_ref), transaction_id,
                                                options.play_name, options.publish_name,
                                                options.publish_type);
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
