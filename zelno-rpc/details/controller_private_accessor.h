// ControllerPrivateAccessor: the view of a Controller that protocols and the call path need and
// that the controller's public interface does not offer (the try's counters, the time left, the
// completion entry). Made on the stack around one controller; it owns nothing. Used with the call
// id locked (client side) or by the thread that handles the request (server side).

#pragma once

#include <stdint.h>

#include "base/endpoint.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {

class ControllerPrivateAccessor {
public:
    explicit ControllerPrivateAccessor(Controller* controller) : _cntl(controller) {}

    // Hands one completion of the call to the controller (see Controller::OnVersionedRPCReturned).
    void OnVersionedRPCReturned(const Controller::CompletionInfo& info, bool new_zthread,
                                int saved_error, bool allow_retry) {
        _cntl->OnVersionedRPCReturned(info, new_zthread, saved_error, allow_retry);
    }

    // The time left of the call in ms as of the current try; UNSET_MAGIC_NUM or negative: none.
    int64_t real_timeout_ms() const { return _cntl->_real_timeout_ms; }
    // 0 for the first try, n for the n-th retry or backup request.
    int current_nretry() const { return _cntl->_current_call.nretry; }
    zthread_id_t base_correlation_id() const { return _cntl->_correlation_id; }
    const google::protobuf::Message* raw_method_request() const {
        return _cntl->_raw_method_request;
    }

    void set_remote_side(const base::EndPoint& remote_side) { _cntl->_remote_side = remote_side; }
    // The call's trace record; owned by the controller until submitted.
    Span* span() const { return _cntl->_span; }
    void set_span(Span* span) { _cntl->_span = span; }
    // Server side: what the request handling knows of the call before running the method.
    void set_server(const Server* server) { _cntl->_server = server; }
    void set_local_side(const base::EndPoint& local_side) { _cntl->_local_side = local_side; }
    void set_peer_id(SocketId peer_id) { _cntl->_current_call.peer_id = peer_id; }
    void set_request_protocol(ProtocolType protocol) { _cntl->_request_protocol = protocol; }
    void set_begin_time_us(int64_t begin_time_us) { _cntl->_begin_time_us = begin_time_us; }
    void set_method(const google::protobuf::MethodDescriptor* method) { _cntl->_method = method; }
    // Takes over the reference to the connection that the answer is written to.
    void set_sending_socket(Socket* socket) { _cntl->_current_call.sending_sock.reset(socket); }
    Socket* sending_socket() const { return _cntl->_current_call.sending_sock.get(); }
    // The stream creator's data of the current try; null without a stream creator.
    StreamUserData* stream_user_data() const { return _cntl->_current_call.stream_user_data; }
    void set_load_balancer_code(int32_t code) { _cntl->_load_balancer_code = code; }
    void set_server_process_time_us(int32_t us) { _cntl->_server_process_time_us = us; }
    // Takes ownership of `settings`; the one held before is deleted.
    void set_remote_stream_settings(StreamSettings* settings) {
        delete _cntl->_remote_stream_settings;
        _cntl->_remote_stream_settings = settings;
    }

    // Client side of "http": the response body that the caller reads progressively (a
    // reference is taken; the one held before is dropped).
    void set_readable_progressive_attachment(ReadableProgressiveAttachment* rpa) {
        _cntl->_rpa.reset(rpa);
    }

    // A served request kept for a manual dump.
    void set_authentication_data(const std::string& data) { _cntl->_authentication_data = data; }
    base::IOBuf* mutable_request_buf() { return &_cntl->_request_buf; }
    const std::string& authentication_data() const { return _cntl->_authentication_data; }
    const base::IOBuf& request_buf() const { return _cntl->_request_buf; }

    // Streams of the call (stream.cpp).
    void set_request_stream(StreamId id) { _cntl->_request_stream = id; }
    void set_response_stream(StreamId id) { _cntl->_response_stream = id; }

    // A parallel call: the number of its sub channels (positive marks the controller as the
    // parallel call's own, whose _done is the call's record) and the call's fields it fills.
    int pchan_sub_count() const { return _cntl->_pchan_sub_count; }
    void set_pchan_sub_count(int count) { _cntl->_pchan_sub_count = count; }
    google::protobuf::Closure* done() const { return _cntl->_done; }
    void set_done(google::protobuf::Closure* done) { _cntl->_done = done; }
    void set_response(google::protobuf::Message* response) { _cntl->_response = response; }
    void set_end_time_us(int64_t end_time_us) { _cntl->_end_time_us = end_time_us; }
    zthread_timer_t timeout_id() const { return _cntl->_timeout_id; }
    void set_timeout_id(zthread_timer_t id) { _cntl->_timeout_id = id; }

    // A selective call: the sender of its tries (owned by the controller from now on), the
    // try's feedback wish, the balancer and the tried set it selects with, and the sub-call's
    // error code copied over.
    RPCSender* sender() const { return _cntl->_sender; }
    void set_sender(RPCSender* sender) { _cntl->_sender = sender; }
    void set_need_feedback(bool need_feedback) {
        _cntl->_current_call.need_feedback = need_feedback;
    }
    SharedLoadBalancer* lb() const { return _cntl->_lb.get(); }
    ExcludedServers* accessed() const { return _cntl->_accessed; }
    // Takes ownership of `accessed`; the one held before is not released (take it first).
    void set_accessed(ExcludedServers* accessed) { _cntl->_accessed = accessed; }
    void set_error_code(int error_code) { _cntl->_error_code = error_code; }
    void set_real_timeout_ms(int64_t timeout_ms) { _cntl->_real_timeout_ms = timeout_ms; }
    int16_t type_of_service() const { return _cntl->_tos; }

    // A stream channel's writer: the next write of the stream starts without the last failure.
    void clear_error() {
        _cntl->_error_code = 0;
        _cntl->_error_text.clear();
    }
    // HTTP/2: the deadline a gRPC request carries ("grpc-timeout"), wall-clock µs.
    void set_abstime_us(int64_t abstime_us) { _cntl->_abstime_us = abstime_us; }

    // The request's retried_count.
    void set_current_nretry(int nretry) { _cntl->_current_call.nretry = nretry; }
    // The response the method serialized itself, or null.
    base::IOBuf* held_serialized_response() const { return _cntl->_serialized_response.get(); }

private:
    Controller* _cntl;
};

}  // namespace rpc
}  // namespace zelno
