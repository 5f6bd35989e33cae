#include "zelno-rpc/span.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/fast_rand.h"
#include "base/logging.h"
#include "base/object_pool.h"
#include "zelno-rpc/input_message_base.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zelno-rpc/tracer.h"
#include "zthread/task_group.h"

namespace zelno {
namespace rpc {

DEFINE_bool(enable_rpcz, false, "Turn on rpcz");

namespace {

const bool s_enable_rpcz_reloadable = RegisterFlagValidatorOrDie(&FLAGS_enable_rpcz, PassValidate);

const int64_t UNSET_TIMEOUT_MS = -123456789;

zvar::CollectorSpeedLimit g_span_sl;
SpanPreprocessor* g_span_prep = new SpanPreprocessor;
std::atomic<SpanStore> g_span_store(nullptr);

// Shows the sampling ratio of spans from program start.
zvar::DisplaySamplingRatio* const s_span_sampling_ratio =
    new zvar::DisplaySamplingRatio("rpcz_sampling_ratio", &g_span_sl);

// 65535 ids share one random 48-bit prefix; the low 16 bits run from 1 and are never 0.
struct IdGen {
    bool init;
    uint16_t seq;
    uint64_t current_random;
    base::FastRandSeed seed;

    uint64_t Next() {
        if (seq == 0) {
            if (!init) {
                base::init_fast_rand_seed(&seed);
                init = true;
            }
            current_random = base::fast_rand(&seed);
            seq = 2;
            return (current_random & ~0xFFFFULL) | 1;
        }
        return (current_random & ~0xFFFFULL) | seq++;
    }
};

thread_local IdGen tls_log_id_gen = {false, 0, 0, {}};
thread_local IdGen tls_span_id_gen = {false, 0, 0, {}};
thread_local IdGen tls_trace_id_gen = {false, 0, 0, {}};

// The current span lives in the zthread-local storage, which follows a zthread across workers;
// reading it through a non-inlined call keeps the compiler from caching the pthread's slot.
__attribute__((noinline)) Span* CurrentSpan() {
    return static_cast<Span*>(::zthread::tls_bls.rpcz_parent_span);
}
__attribute__((noinline)) void SetCurrentSpan(Span* span) {
    ::zthread::tls_bls.rpcz_parent_span = span;
}

}  // namespace

void SetSpanStore(SpanStore store) { g_span_store.store(store); }

zvar::CollectorSpeedLimit* SpanSpeedLimit() { return &g_span_sl; }

bool IsSpanSampled() {
    if (FLAGS_enable_rpcz && zvar::is_collectable(&g_span_sl) != 0) {
        return true;
    }
    Tracer* tracer = GetTracer();
    return tracer != nullptr && tracer->is_trace_sampled != nullptr && tracer->is_trace_sampled();
}

void Span::Call::Reset() {
    _remote_side = base::EndPoint();
    _request_size = 0;
    _response_size = 0;
    _span_id = 0;
    _error_code = 0;
    _pre_connected = false;
    _begin_time_us = 0;
    _conn_begin_time_us = 0;
    _write_begin_time_us = 0;
    _wait_begin_time_us = 0;
    _read_begin_time_us = 0;
    _handle_begin_time_us = 0;
    _end_time_us = 0;
}

Span::Span(Forbidden)
    : _trace_id(0),
      _span_id(0),
      _parent_span_id(0),
      _log_id(0),
      _base_cid(INVALID_ZTHREAD_ID),
      _ending_cid(INVALID_ZTHREAD_ID),
      _type(SPAN_TYPE_SERVER),
      _async(false),
      _protocol(PROTOCOL_UNKNOWN),
      _error_code(0),
      _http_status_code(0),
      _request_size(0),
      _response_size(0),
      _base_real_us(0),
      _received_real_us(0),
      _start_parse_real_us(0),
      _start_callback_real_us(0),
      _start_send_real_us(0),
      _sent_real_us(0),
      _flags(0),
      _local_parent(nullptr),
      _next_client(nullptr),
      _tls_next(nullptr),
      _is_response_read_progressively(false),
      _timeout_ms(UNSET_TIMEOUT_MS),
      _nref(0) {}

Span::~Span() {}

Span* Span::Get() { return base::get_object<Span>(Forbidden()); }

void Span::ResetCommon(const std::string& full_method_name, int64_t base_real_us) {
    _log_id = 0;
    _base_cid = INVALID_ZTHREAD_ID;
    _ending_cid = INVALID_ZTHREAD_ID;
    _remote_side = base::EndPoint();
    _local_side = base::EndPoint();
    _async = false;
    _protocol = PROTOCOL_UNKNOWN;
    _error_code = 0;
    _http_status_code = 0;
    _request_size = 0;
    _response_size = 0;
    _base_real_us = base_real_us;
    _received_real_us = 0;
    _start_parse_real_us = 0;
    _start_callback_real_us = 0;
    _start_send_real_us = 0;
    _sent_real_us = 0;
    _full_method_name = full_method_name;
    _info.clear();
    _user_tags.clear();
    _flags = 0;
    _calls.clear();
    _local_parent = nullptr;
    _next_client = nullptr;
    _tls_next = nullptr;
    _is_response_read_progressively = false;
    _timeout_ms = UNSET_TIMEOUT_MS;
}

Span* Span::CreateClientSpan(const std::string& full_method_name, int64_t base_real_us) {
    Span* span = Get();
    if (span == nullptr) {
        return nullptr;
    }
    span->ResetCommon(full_method_name, base_real_us);
    span->_type = SPAN_TYPE_CLIENT;
    span->_log_id = tls_log_id_gen.Next();
    Span* parent = CurrentSpan();
    if (parent != nullptr) {
        span->_trace_id = parent->_trace_id;
        span->_parent_span_id = parent->_span_id;
        span->_local_parent = parent;
        span->_next_client = parent->_next_client;
        parent->_next_client = span;
        // The caller's reference and the chain's; the child keeps its parent alive.
        span->_nref.store(2, std::memory_order_relaxed);
        parent->AddReference();
    } else {
        span->_trace_id = tls_trace_id_gen.Next();
        span->_parent_span_id = 0;
        span->_nref.store(1, std::memory_order_relaxed);
    }
    span->_span_id = tls_span_id_gen.Next();
    return span;
}

Span* Span::CreateServerSpan(const std::string& full_method_name, uint64_t trace_id,
                             uint64_t span_id, uint64_t parent_span_id, int64_t base_real_us) {
    Span* span = Get();
    if (span == nullptr) {
        return nullptr;
    }
    span->ResetCommon(full_method_name.empty() ? "unknown_method" : full_method_name,
                      base_real_us);
    span->_type = SPAN_TYPE_SERVER;
    span->_trace_id = trace_id != 0 ? trace_id : tls_trace_id_gen.Next();
    span->_span_id = span_id != 0 ? span_id : tls_span_id_gen.Next();
    span->_parent_span_id = parent_span_id;
    span->_nref.store(1, std::memory_order_relaxed);
    return span;
}

Span* Span::CreateServerSpan(uint64_t trace_id, uint64_t span_id, uint64_t parent_span_id,
                             int64_t base_real_us) {
    return CreateServerSpan("unknown_method", trace_id, span_id, parent_span_id, base_real_us);
}

void Span::ResetServerSpanName(const std::string& name) {
    _full_method_name = name.empty() ? "unknown_method" : name;
}

void Span::Submit(Span* span, int64_t cpuwide_us) {
    Tracer* tracer = GetTracer();
    if (tracer != nullptr && tracer->on_submit != nullptr) {
        tracer->on_submit(span);
    }
    if (CurrentSpan() == span) {
        SetCurrentSpan(nullptr);
    }
    if (span->_local_parent != nullptr) {
        // Stays in its parent's chain, stored and released with the parent.
        span->Release();
        return;
    }
    span->submit(cpuwide_us);
}

void Span::Release() {
    if (_nref.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    Span* parent = _local_parent;
    _full_method_name.clear();
    _info.clear();
    _user_tags.clear();
    _calls.clear();
    _local_parent = nullptr;
    _next_client = nullptr;
    base::return_object(this);
    if (parent != nullptr) {
        parent->Release();
    }
}

void Span::destroy() {
    Tracer* tracer = GetTracer();
    if (tracer != nullptr && tracer->on_destroy != nullptr) {
        tracer->on_destroy(this);
    }
    if (CurrentSpan() == this) {
        SetCurrentSpan(nullptr);
    }
    Span* child = _next_client;
    _next_client = nullptr;
    while (child != nullptr) {
        Span* next = child->_next_client;
        if (tracer != nullptr && tracer->on_destroy != nullptr) {
            tracer->on_destroy(child);
        }
        child->_next_client = nullptr;
        child->Release();
        child = next;
    }
    Release();
}

void Span::dump_and_destroy(size_t) {
    SpanStore store = g_span_store.load();
    if (store != nullptr && FLAGS_enable_rpcz) {
        store(this);
    }
    destroy();
}

zvar::CollectorSpeedLimit* Span::speed_limit() { return &g_span_sl; }

zvar::CollectorPreprocessor* Span::preprocessor() { return g_span_prep; }

void Span::AsParent() { SetCurrentSpan(this); }

Span* Span::tls_parent() { return CurrentSpan(); }

void Span::ClearParent(const Span* span) {
    if (CurrentSpan() == span) {
        SetCurrentSpan(nullptr);
    }
}

void Span::Annotate(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    Annotate(fmt, args);
    va_end(args);
}

void Span::Annotate(const char* fmt, va_list args) {
    char head[32];
    const int n = snprintf(head, sizeof(head), "\x01%lld ",
                           static_cast<long long>(base::cpuwide_time_us() + _base_real_us));
    _info.append(head, n);
    va_list copy;
    va_copy(copy, args);
    char buf[256];
    const int len = vsnprintf(buf, sizeof(buf), fmt, copy);
    va_end(copy);
    if (len < 0) {
        return;
    }
    if (static_cast<size_t>(len) < sizeof(buf)) {
        _info.append(buf, len);
        return;
    }
    const size_t old_size = _info.size();
    _info.resize(old_size + len + 1);
    vsnprintf(&_info[old_size], len + 1, fmt, args);
    _info.resize(old_size + len);
}

void Span::Annotate(const std::string& text) { AnnotateCStr(text.data(), text.size()); }

void Span::AnnotateCStr(const char* text, size_t length) {
    char head[32];
    const int n = snprintf(head, sizeof(head), "\x01%lld ",
                           static_cast<long long>(base::cpuwide_time_us() + _base_real_us));
    _info.append(head, n);
    _info.append(text, length != 0 ? length : strlen(text));
}

Span::Call* Span::on_call_begin(const base::EndPoint& remote_side, int64_t begin_time_us) {
    _calls.emplace_back();
    Call* call = &_calls.back();
    call->set_remote_side(remote_side);
    call->set_begin_time_us(begin_time_us);
    call->set_end_time_us(begin_time_us);
    Tracer* tracer = GetTracer();
    if (tracer != nullptr && tracer->on_try != nullptr) {
        tracer->on_try(this, remote_side);
    }
    return call;
}

void Span::on_call_end(uint32_t nretry, int64_t end_time_us, int error_code) {
    if (nretry >= _calls.size()) {
        return;
    }
    _calls[nretry].set_error_code(error_code);
    _calls[nretry].set_end_time_us(end_time_us + _base_real_us);
}

void Span::set_call_response_info(uint32_t nretry, int response_size,
                                  const InputMessageBase& msg) {
    if (nretry >= _calls.size()) {
        return;
    }
    _calls[nretry].set_response_size(response_size);
    _calls[nretry].set_read_begin_time_us(msg.read_begin_time_us());
    _calls[nretry].set_handle_begin_time_us(msg._handle_begin_time_us);
}

size_t Span::CountClientSpans() const {
    size_t n = 0;
    for (const Span* p = _next_client; p != nullptr; p = p->_next_client) {
        ++n;
    }
    return n;
}

int64_t Span::GetStartRealTimeUs() const {
    return _type == SPAN_TYPE_CLIENT ? _start_send_real_us : _received_real_us;
}

int64_t Span::GetEndRealTimeUs() const {
    int64_t result = 0;
    for (int64_t t : {_received_real_us, _start_parse_real_us, _start_callback_real_us,
                      _start_send_real_us, _sent_real_us}) {
        result = std::max(result, t);
    }
    return result;
}

const std::string* Span::user_tag(const std::string& key) const {
    UserTagMap::const_iterator it = _user_tags.find(key);
    return it == _user_tags.end() ? nullptr : &it->second;
}

void Span::ToRpczSpan(RpczSpan* out) const {
    out->Clear();
    out->set_trace_id(_trace_id);
    out->set_span_id(_span_id);
    out->set_parent_span_id(_parent_span_id);
    out->set_log_id(_log_id);
    out->set_base_cid(_base_cid.value);
    out->set_ending_cid(_ending_cid.value);
    out->set_remote_ip(base::ip2int(_remote_side.ip));
    out->set_remote_port(_remote_side.port);
    out->set_type(_type);
    out->set_async(_async);
    out->set_protocol(_protocol);
    out->set_error_code(_error_code);
    out->set_request_size(_request_size);
    out->set_response_size(_response_size);
    out->set_received_real_us(_received_real_us);
    out->set_start_parse_real_us(_start_parse_real_us);
    out->set_start_callback_real_us(_start_callback_real_us);
    out->set_start_send_real_us(_start_send_real_us);
    out->set_sent_real_us(_sent_real_us);
    out->set_info(_info);
    out->set_full_method_name(_full_method_name);
    // The chain is newest first; the record keeps the order in which the calls began.
    std::vector<const Span*> children;
    for (const Span* p = _next_client; p != nullptr; p = p->_next_client) {
        children.push_back(p);
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        (*it)->ToRpczSpan(out->add_client_spans());
    }
}

bool CanAnnotateSpan() { return CurrentSpan() != nullptr; }

void AnnotateSpan(const char* fmt, ...) {
    Span* span = CurrentSpan();
    va_list args;
    va_start(args, fmt);
    span->Annotate(fmt, args);
    va_end(args);
}

SpanInfoExtractor::SpanInfoExtractor(const char* info) : _next(0) {
    const char* p = info;
    while (*p != '\0') {
        const char* end = strchr(p, '\x01');
        if (end == nullptr) {
            end = p + strlen(p);
        }
        if (end > p) {
            _fields.emplace_back(p, end - p);
        }
        p = *end == '\0' ? end : end + 1;
    }
}

bool SpanInfoExtractor::PopAnnotation(int64_t before_this_time, int64_t* time,
                                      std::string* annotation) {
    while (_next < _fields.size()) {
        const std::string& field = _fields[_next];
        size_t pos = 0;
        while (pos < field.size() && field[pos] == ' ') {
            ++pos;
        }
        const size_t number_begin = pos;
        while (pos < field.size() && isdigit(static_cast<unsigned char>(field[pos]))) {
            ++pos;
        }
        if (pos == number_begin || pos >= field.size() || field[pos] != ' ') {
            LOG(ERROR) << "Unknown annotation: " << field;
            ++_next;
            continue;
        }
        const int64_t t = strtoll(field.c_str() + number_begin, nullptr, 10);
        if (t >= before_this_time) {
            return false;
        }
        while (pos < field.size() && field[pos] == ' ') {
            ++pos;
        }
        *time = t;
        annotation->assign(field, pos, std::string::npos);
        ++_next;
        return true;
    }
    return false;
}

void SpanPreprocessor::process(std::vector<zvar::Collected*>& samples) {
    std::sort(samples.begin(), samples.end(), [](zvar::Collected* a, zvar::Collected* b) {
        return static_cast<Span*>(a)->GetStartRealTimeUs() <
               static_cast<Span*>(b)->GetStartRealTimeUs();
    });
}

}  // namespace rpc
}  // namespace zelno
