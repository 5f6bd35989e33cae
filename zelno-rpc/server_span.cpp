#include "zelno-rpc/server_span.h"

#include "zelno-rpc/controller.h"
#include "zelno-rpc/input_message_base.h"

namespace zelno {
namespace rpc {

Span* CreateServerSpanOfRequest(const ServerSpanFields& fields, const InputMessageBase& message,
                                const Controller& cntl) {
    Span* span = Span::CreateServerSpan(fields.trace_id, fields.span_id, fields.parent_span_id,
                                        message.base_real_us());
    if (span == nullptr) {
        return nullptr;
    }
    if (fields.has_log_id) {
        span->set_log_id(fields.log_id);
    }
    span->set_remote_side(cntl.remote_side());
    span->set_local_side(cntl.local_side());
    span->set_protocol(fields.protocol);
    span->set_received_us(message.received_us());
    span->set_start_parse_us(fields.start_parse_us);
    span->set_request_size(fields.request_size);
    Tracer* tracer = GetTracer();
    if (fields.announce && tracer != nullptr && tracer->on_server_span_created != nullptr) {
        tracer->on_server_span_created(fields.trace_text, span);
    }
    return span;
}

}  // namespace rpc
}  // namespace zelno
