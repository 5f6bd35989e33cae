// zelno::rpc::Span: the record of one traced RPC as one side saw it, a server span for a request
// the process served, a client span for a call it made. A client span created while a server span
// is the current span of the running zthread hangs from that server span (same trace, the server
// span as parent) and is stored with it.
//
// Spans come from an object pool through the factories. The protocols and the controller fill a
// span and Submit it when the call ends; the metric library's collector then owns it and ends it
// with dump_and_destroy (stored in the span database while enable_rpcz is on) or destroy.
//
// Lifetime: a span is reference-counted. A root span holds one reference, given up by destroy().
// A client span hanging from a server span holds two, one for its caller (given up by Submit) and
// one for the parent's chain (given up when the parent is destroyed), and keeps its parent alive
// until it is itself released; so a client call that outlives the request it was made for never
// writes a recycled span.
//
// Threads: a span is written by one call at a time (its controller and protocol code, and user
// code through the current span of its zthread); the identifier generators and the tracer cache
// are per pthread.

#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/endpoint.h"
#include "proto/zelno/rpc/options.pb.h"
#include "proto/zelno/rpc/span.pb.h"
#include "zthread/id.h"
#include "zvar/collector.h"

namespace zelno {
namespace rpc {

DECLARE_bool(enable_rpcz);

class InputMessageBase;
class Span;

// Stores a finished root span (the span database); called on the collector's dump thread. Until
// one is installed, dumped spans are only recycled.
typedef void (*SpanStore)(Span* span);
void SetSpanStore(SpanStore store);

// The one speed limit of every span.
zvar::CollectorSpeedLimit* SpanSpeedLimit();

// Whether a request without trace headers gets a span: enable_rpcz and the collector's sampling,
// or an active tracer's is_trace_sampled.
bool IsSpanSampled();

class Span : public zvar::Collected {
public:
    struct Forbidden {};
    typedef std::map<std::string, std::string> UserTagMap;

    // One attempt of a client call.
    class Call {
    public:
        Call() { Reset(); }
        void Reset();

#define ZELNO_SPAN_CALL_FIELD(type, name)            \
    type name() const { return _##name; }            \
    void set_##name(type value) { _##name = value; } \
                                                     \
private:                                             \
    type _##name;                                    \
                                                     \
public:
        const base::EndPoint& remote_side() const { return _remote_side; }
        void set_remote_side(const base::EndPoint& point) { _remote_side = point; }
        ZELNO_SPAN_CALL_FIELD(int32_t, request_size)
        ZELNO_SPAN_CALL_FIELD(int32_t, response_size)
        ZELNO_SPAN_CALL_FIELD(int64_t, span_id)
        ZELNO_SPAN_CALL_FIELD(int32_t, error_code)
        ZELNO_SPAN_CALL_FIELD(bool, pre_connected)
        ZELNO_SPAN_CALL_FIELD(int64_t, begin_time_us)
        ZELNO_SPAN_CALL_FIELD(int64_t, conn_begin_time_us)
        ZELNO_SPAN_CALL_FIELD(int64_t, write_begin_time_us)
        ZELNO_SPAN_CALL_FIELD(int64_t, wait_begin_time_us)
        ZELNO_SPAN_CALL_FIELD(int64_t, read_begin_time_us)
        ZELNO_SPAN_CALL_FIELD(int64_t, handle_begin_time_us)
        ZELNO_SPAN_CALL_FIELD(int64_t, end_time_us)
#undef ZELNO_SPAN_CALL_FIELD

    private:
        base::EndPoint _remote_side;
    };

    // Only the pool constructs spans.
    explicit Span(Forbidden);
    ~Span() override;

    // A new client span, or null when the pool has none. base_real_us: a wall-clock reading
    // minus a CPU-wide reading taken together.
    static Span* CreateClientSpan(const std::string& full_method_name, int64_t base_real_us);
    // A new server span, or null. Ids of 0 are generated; an empty name is "unknown_method".
    static Span* CreateServerSpan(const std::string& full_method_name, uint64_t trace_id,
                                  uint64_t span_id, uint64_t parent_span_id,
                                  int64_t base_real_us);
    static Span* CreateServerSpan(uint64_t trace_id, uint64_t span_id, uint64_t parent_span_id,
                                  int64_t base_real_us);
    void ResetServerSpanName(const std::string& name);

    // Ends the span's call (cpuwide_us: now on the CPU-wide clock): the tracer's on_submit, then a
    // root span goes to the collector; a chained client span gives up its caller's reference.
    static void Submit(Span* span, int64_t cpuwide_us);

    // zvar::Collected.
    void dump_and_destroy(size_t round) override;
    void destroy() override;
    zvar::CollectorSpeedLimit* speed_limit() override;
    zvar::CollectorPreprocessor* preprocessor() override;

    // Makes this the running zthread's current span.
    void AsParent();
    static Span* tls_parent();
    // Forgets `span` as the running zthread's current span if it still is; span is not read.
    static void ClearParent(const Span* span);

    // Annotations, timed now.
    void Annotate(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void Annotate(const char* fmt, va_list args);
    void Annotate(const std::string& text);
    // length 0: up to the terminating zero.
    void AnnotateCStr(const char* text, size_t length);

    // Attempts of a client call.
    Call* on_call_begin(const base::EndPoint& remote_side, int64_t begin_time_us);
    void on_call_end(uint32_t nretry, int64_t end_time_us, int error_code);
    void set_call_response_info(uint32_t nretry, int response_size, const InputMessageBase& msg);

    size_t CountClientSpans() const;
    int64_t GetStartRealTimeUs() const;
    int64_t GetEndRealTimeUs() const;

    // The stored form (with the chained client spans of a server span).
    void ToRpczSpan(RpczSpan* out) const;

    // Setters taking CPU-wide microseconds store them plus base_real_us.
    void set_received_us(int64_t cpuwide_us) { _received_real_us = cpuwide_us + _base_real_us; }
    void set_start_parse_us(int64_t cpuwide_us) {
        _start_parse_real_us = cpuwide_us + _base_real_us;
    }
    void set_start_callback_us(int64_t cpuwide_us) {
        _start_callback_real_us = cpuwide_us + _base_real_us;
    }
    void set_start_send_us(int64_t cpuwide_us) {
        _start_send_real_us = cpuwide_us + _base_real_us;
    }
    void set_sent_us(int64_t cpuwide_us) { _sent_real_us = cpuwide_us + _base_real_us; }

    void set_trace_id(uint64_t v) { _trace_id = v; }
    void set_span_id(uint64_t v) { _span_id = v; }
    void set_parent_span_id(uint64_t v) { _parent_span_id = v; }
    void set_log_id(uint64_t v) { _log_id = v; }
    void set_base_cid(zthread_id_t v) { _base_cid = v; }
    void set_ending_cid(zthread_id_t v) { _ending_cid = v; }
    void set_remote_side(const base::EndPoint& v) { _remote_side = v; }
    void set_local_side(const base::EndPoint& v) { _local_side = v; }
    void set_protocol(ProtocolType v) { _protocol = v; }
    void set_error_code(int v) { _error_code = v; }
    void set_http_status_code(int v) { _http_status_code = v; }
    void set_request_size(int v) { _request_size = v; }
    void set_response_size(int v) { _response_size = v; }
    void set_async(bool v) { _async = v; }
    void set_user_tag(const std::string& key, const std::string& value) {
        _user_tags[key] = value;
    }
    void set_user_tags(const UserTagMap& tags) { _user_tags = tags; }
    void set_flags(uint32_t v) { _flags = v; }
    void set_base_real_us(int64_t v) { _base_real_us = v; }
    void set_is_response_read_progressively(bool v) { _is_response_read_progressively = v; }
    void set_timeout_ms(int64_t v) { _timeout_ms = v; }

    uint64_t trace_id() const { return _trace_id; }
    uint64_t span_id() const { return _span_id; }
    uint64_t parent_span_id() const { return _parent_span_id; }
    uint64_t log_id() const { return _log_id; }
    zthread_id_t base_cid() const { return _base_cid; }
    zthread_id_t ending_cid() const { return _ending_cid; }
    const base::EndPoint& remote_side() const { return _remote_side; }
    const base::EndPoint& local_side() const { return _local_side; }
    SpanType type() const { return _type; }
    bool async() const { return _async; }
    ProtocolType protocol() const { return _protocol; }
    int error_code() const { return _error_code; }
    int http_status_code() const { return _http_status_code; }
    int request_size() const { return _request_size; }
    int response_size() const { return _response_size; }
    int64_t base_real_us() const { return _base_real_us; }
    int64_t received_real_us() const { return _received_real_us; }
    int64_t start_parse_real_us() const { return _start_parse_real_us; }
    int64_t start_callback_real_us() const { return _start_callback_real_us; }
    int64_t start_send_real_us() const { return _start_send_real_us; }
    int64_t sent_real_us() const { return _sent_real_us; }
    const std::string& full_method_name() const { return _full_method_name; }
    const std::string& info() const { return _info; }
    const UserTagMap& user_tags() const { return _user_tags; }
    // Null when the tag is absent.
    const std::string* user_tag(const std::string& key) const;
    uint32_t flags() const { return _flags; }
    const std::vector<Call>& calls() const { return _calls; }
    Span* local_parent() const { return _local_parent; }
    Span* next_client() const { return _next_client; }
    bool is_response_read_progressively() const { return _is_response_read_progressively; }
    int64_t timeout_ms() const { return _timeout_ms; }

private:
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    static Span* Get();
    void ResetCommon(const std::string& full_method_name, int64_t base_real_us);
    void AddReference() { _nref.fetch_add(1, std::memory_order_relaxed); }
    // Recycles the span when the last reference goes.
    void Release();

    uint64_t _trace_id;
    uint64_t _span_id;
    uint64_t _parent_span_id;
    uint64_t _log_id;
    zthread_id_t _base_cid;
    zthread_id_t _ending_cid;
    base::EndPoint _remote_side;
    base::EndPoint _local_side;
    SpanType _type;
    bool _async;
    ProtocolType _protocol;
    int _error_code;
    int _http_status_code;
    int _request_size;
    int _response_size;
    int64_t _base_real_us;
    int64_t _received_real_us;
    int64_t _start_parse_real_us;
    int64_t _start_callback_real_us;
    int64_t _start_send_real_us;
    int64_t _sent_real_us;
    std::string _full_method_name;
    std::string _info;
    UserTagMap _user_tags;
    uint32_t _flags;
    std::vector<Call> _calls;
    Span* _local_parent;
    Span* _next_client;
    Span* _tls_next;
    bool _is_response_read_progressively;
    int64_t _timeout_ms;
    std::atomic<int> _nref;
};

// Whether the running zthread has a current span to annotate.
bool CanAnnotateSpan();
// Annotates the current span; only after CanAnnotateSpan() returned true.
void AnnotateSpan(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Reads annotations back from a span's info text.
class SpanInfoExtractor {
public:
    explicit SpanInfoExtractor(const char* info);
    // The next annotation timed before before_this_time (microseconds): true with its time and
    // text; false at the end or when the next one is not earlier (it is kept for a later call).
    bool PopAnnotation(int64_t before_this_time, int64_t* time, std::string* annotation);

private:
    std::vector<std::string> _fields;
    size_t _next;
};

// Sorts each batch of collected spans by start time before they are stored.
class SpanPreprocessor : public zvar::CollectorPreprocessor {
public:
    void process(std::vector<zvar::Collected*>& samples) override;
};

}  // namespace rpc
}  // namespace zelno
