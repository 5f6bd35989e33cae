// Opening the server span of a served request, as every protocol's server side does it: the span
// takes the request's ids and log id, the controller's two sides, the protocol, the request's
// clocks and size, and is announced to the active tracer.

#pragma once

#include <stdint.h>

#include "proto/zelno/rpc/options.pb.h"
#include "zelno-rpc/span.h"
#include "zelno-rpc/tracer.h"

namespace zelno {
namespace rpc {

class Controller;
class InputMessageBase;

struct ServerSpanFields {
    // Ids of 0 are generated (a new trace).
    uint64_t trace_id = 0;
    uint64_t span_id = 0;
    uint64_t parent_span_id = 0;
    bool has_log_id = false;
    uint64_t log_id = 0;
    ProtocolType protocol = PROTOCOL_UNKNOWN;
    // The whole request as it came: header, meta and body.
    int request_size = 0;
    int64_t start_parse_us = 0;
    // Whether the tracer's on_server_span_created hears of the span, with `trace_text` (may be
    // null) as the trace string the request carried.
    bool announce = true;
    const char* trace_text = nullptr;
};

// A new server span of `message` served by `cntl`, or null when the span pool has none.
Span* CreateServerSpanOfRequest(const ServerSpanFields& fields, const InputMessageBase& message,
                                const Controller& cntl);

// Whether the tracer finds one (key, value) of a request meta's extension fields traceable.
template <typename ExtFields>
bool AnyRequestMetaExtFieldTraceable(const Tracer* tracer, const ExtFields& fields) {
    if (tracer == nullptr || tracer->is_request_meta_ext_field_traceable == nullptr) {
        return false;
    }
    for (const auto& field : fields) {
        if (tracer->is_request_meta_ext_field_traceable(field.key(), field.value())) {
            return true;
        }
    }
    return false;
}

// Hands each (key, value) of a request meta's extension fields to the tracer for `span`.
template <typename ExtFields>
void ProcessRequestMetaExtFields(const Tracer* tracer, const ExtFields& fields, Span* span) {
    if (tracer == nullptr || tracer->process_request_meta_ext_field == nullptr) {
        return;
    }
    for (const auto& field : fields) {
        tracer->process_request_meta_ext_field(field.key(), field.value(), span);
    }
}

}  // namespace rpc
}  // namespace zelno
