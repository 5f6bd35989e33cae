// Request tracers: a record of hooks chosen by name (flag tracer_type) that the framework calls
// from span creation to destruction while the flag enable_tracer is on. The framework registers
// "pindra" at its global initialisation. Registration is thread-safe; each pthread caches the
// tracer it found once.

#pragma once

#include <string>

#include <gflags/gflags_declare.h>

#include "base/endpoint.h"

namespace zelno {
namespace rpc {

DECLARE_bool(enable_tracer);
DECLARE_string(tracer_type);

class Span;

struct Tracer {
    bool (*is_trace_sampled)();
    void (*on_client_span_created)(Span* span);
    void (*on_submit)(Span* span);
    void (*on_destroy)(Span* span);
    void (*generate_trace_string)(std::string& out, int& out_len, Span* span);
    bool (*is_string_traceable)(const char* text);
    void (*on_server_span_created)(const char* text, Span* span);
    bool (*is_request_meta_ext_field_traceable)(const std::string& key, const std::string& value);
    void (*process_request_meta_ext_field)(const std::string& key, const std::string& value,
                                           Span* span);
    void (*generate_request_meta_ext_field)(
        void (*add)(void* arg, const std::string& key, const std::string& value), void* arg,
        Span* span);
    // May be null.
    void (*on_try)(Span* span, const base::EndPoint& remote_side);
};

// Stores a copy under name; a name registered before keeps its first record.
void RegisterTracer(const std::string& name, const Tracer& tracer);
// The active tracer, or null while enable_tracer is off. An unknown tracer_type turns
// enable_tracer off with one ERROR line.
Tracer* GetTracer();
// The validator of tracer_type: "pindra", or a registered name.
bool ValidateTracerType(const char* flagname, const std::string& value);

}  // namespace rpc
}  // namespace zelno
