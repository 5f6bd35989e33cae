#include "zelno-rpc/policy/pindra_tracer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <sstream>

#include <gflags/gflags.h>

#include "base/endpoint.h"
#include "base/fast_rand.h"
#include "base/logging.h"
#include "vexlog/vexlog.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zelno-rpc/span.h"

namespace zelno {
namespace rpc {
namespace policy {

DEFINE_bool(enable_pindra_log_selflevel, false,
            "Enable Pindra log self level, self leve name is [PINDRA_TRACE]");
DEFINE_bool(pindra_record_server_span, true, "Record server span info.");
DEFINE_bool(pindra_record_client_span, false, "Record client span info.");
DEFINE_string(pindra_method_filters, "",
              "Do not print trace logs for these methods (separated with comma).");
DEFINE_double(pindra_sampling_rate, 100.0, "Tracing sampling rate");

namespace {

const bool s_selflevel_reloadable =
    RegisterFlagValidatorOrDie(&FLAGS_enable_pindra_log_selflevel, PassValidate);
const bool s_server_span_reloadable =
    RegisterFlagValidatorOrDie(&FLAGS_pindra_record_server_span, PassValidate);
const bool s_client_span_reloadable =
    RegisterFlagValidatorOrDie(&FLAGS_pindra_record_client_span, PassValidate);
const bool s_rate_validated =
    RegisterFlagValidatorOrDie(&FLAGS_pindra_sampling_rate, valid_percentile);

const char* const kSpanIdTag = "pindra_spanid";
const char* const kEnvoySpanIdTag = "envoy_spanid";
const char* const kEnvoyTraceIdTag = "envoy_traceid";
const uint32_t kTracedFlag = 1;

const std::string& TagOr(Span* span, const char* key, const std::string& fallback) {
    const std::string* value = span->user_tag(key);
    return value != nullptr && !value->empty() ? *value : fallback;
}

std::string EndPointIp(const base::EndPoint& point) { return base::ip2str(point.ip).c_str(); }

}  // namespace

bool valid_percentile(const char*, double value) { return value >= 0 && value <= 100; }

bool PindraIsTraceSampled() {
    const double rate = FLAGS_pindra_sampling_rate;
    if (rate <= 0) {
        return false;
    }
    if (rate >= 100) {
        return true;
    }
    const double u = static_cast<double>(base::fast_rand()) / 18446744073709551616.0 * 100;
    return rate >= u;
}

bool PindraIsRequestMetaExtFieldTraceable(const std::string& key, const std::string& value) {
    return key == "x-zl-force-sampling" &&
           static_cast<int>(strtol(value.c_str(), nullptr, 10)) != 0;
}

bool PindraIsStringTraceable(const char* text) {
    if (text == nullptr) {
        return false;
    }
    const char* found = strstr(text, "force_sampling:");
    return found != nullptr &&
           static_cast<int>(strtol(found + strlen("force_sampling:"), nullptr, 10)) != 0;
}

void PindraOnServerSpanCreated(const char* text, Span* span) {
    std::map<std::string, std::string> pairs;
    if (text != nullptr) {
        // The caller hands a writable buffer it does not read again; a copy is split here.
        std::string buf(text);
        char* save = nullptr;
        char* key = strtok_r(&buf[0], ":", &save);
        while (key != nullptr) {
            char* value = strtok_r(nullptr, "\n", &save);
            if (value == nullptr) {
                break;
            }
            pairs.emplace(key, value);
            key = strtok_r(nullptr, ":", &save);
        }
    }
    auto logid = pairs.find("logid");
    if (logid != pairs.end()) {
        span->set_log_id(strtoull(logid->second.c_str(), nullptr, 10));
    }
    auto spanid = pairs.find("spanid");
    span->set_user_tag(kSpanIdTag, spanid != pairs.end() ? spanid->second : "0");
    span->set_flags(kTracedFlag);
}

void PindraProcessRequestMetaExtField(const std::string& key, const std::string& value,
                                      Span* span) {
    if (key == "x-zl-logid") {
        span->set_log_id(strtoull(value.c_str(), nullptr, 10));
        span->set_flags(kTracedFlag);
    } else if (key == "x-zl-spanid") {
        span->set_user_tag(kSpanIdTag, value);
    } else if (key == "x-b3-spanid") {
        span->set_user_tag(kEnvoySpanIdTag, value);
    } else if (key == "x-b3-traceid") {
        span->set_user_tag(kEnvoyTraceIdTag, value);
    }
}

void PindraOnClientSpanCreated(Span* span) {
    Span* parent = span->local_parent();
    if (parent == nullptr) {
        span->set_user_tag(kSpanIdTag, "0.1");
        span->set_flags(kTracedFlag);
        return;
    }
    const std::string* envoy_span = parent->user_tag(kEnvoySpanIdTag);
    const std::string* envoy_trace = parent->user_tag(kEnvoyTraceIdTag);
    if (envoy_span != nullptr && envoy_trace != nullptr) {
        span->set_user_tag(kEnvoyTraceIdTag, *envoy_trace);
        span->set_user_tag(kEnvoySpanIdTag, *envoy_span);
    }
    const std::string* parent_id = parent->user_tag(kSpanIdTag);
    if (parent_id != nullptr) {
        char buf[32];
        snprintf(buf, sizeof(buf), ".%llu",
                 static_cast<unsigned long long>(parent->CountClientSpans()));
        span->set_user_tag(kSpanIdTag, (parent_id->empty() ? std::string("0") : *parent_id) + buf);
    } else {
        span->set_user_tag(kSpanIdTag, "0.1");
    }
    span->set_flags(parent->flags());
}

void PindraOnSubmitSpan(Span*) {}

const std::string& PindraGetSpanId(Span* span) {
    static const std::string zero("0");
    return TagOr(span, kSpanIdTag, zero);
}

void PindraGenerateRequestMetaExtField(
    void (*add)(void* arg, const std::string& key, const std::string& value), void* arg,
    Span* span) {
    if (span == nullptr) {
        add(arg, "x-zl-force-sampling", "0");
        return;
    }
    static const std::string zero("0");
    add(arg, "x-zl-spanid", PindraGetSpanId(span));
    add(arg, "x-b3-spanid", TagOr(span, kEnvoySpanIdTag, zero));
    add(arg, "x-b3-traceid", TagOr(span, kEnvoyTraceIdTag, zero));
    add(arg, "x-zl-force-sampling", (span->flags() & kTracedFlag) ? "1" : "0");
    if (span->log_id() != 0) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(span->log_id()));
        add(arg, "x-zl-logid", buf);
    }
}

void PindraGenerateTraceString(std::string& out, int& out_len, Span* span) {
    std::ostringstream os;
    if (span != nullptr) {
        os << "logid:" << span->log_id() << "\nspanid:" << PindraGetSpanId(span)
           << "\nforce_sampling:" << ((span->flags() & kTracedFlag) ? "1" : "0")
           << "\ncontent_tracing:0\n\n";
    } else {
        os << "force_sampling:0\n\n";
    }
    out = os.str();
    out_len = static_cast<int>(out.size());
}

std::string PindraTraceLine(Span* span) {
    std::ostringstream os;
    os.setf(std::ios::fixed);
    os.precision(3);
    os << "logid=" << span->log_id() << " spanid=" << PindraGetSpanId(span)
       << " force_sampling=" << (span->flags() & kTracedFlag);
    if (span->protocol() == PROTOCOL_HTTP) {
        os << " status=" << span->http_status_code() << " uri=" << span->full_method_name();
    } else {
        os << " method=" << span->full_method_name();
    }
    os << " err_no=" << span->error_code() << " host=" << base::my_hostname()
       << " local_addr=" << EndPointIp(span->local_side()) << ':' << span->local_side().port;
    if (span->type() == SPAN_TYPE_CLIENT) {
        os << " remote_addr=" << EndPointIp(span->remote_side()) << ':'
           << span->remote_side().port << " type=8";
    } else {
        os << " client_addr=" << EndPointIp(span->remote_side()) << ':'
           << span->remote_side().port << " type=0";
    }
    const int64_t start = span->GetStartRealTimeUs();
    os << " req_size=" << span->request_size() << " res_size=" << span->response_size()
       << " start_time=" << start / 1000.0
       << " cost=" << (span->GetEndRealTimeUs() - start) / 1000.0
       << " trace_id=" << span->trace_id() << " span_id=" << span->span_id()
       << " parent_span_id=" << span->parent_span_id() << " prot=";
    const Protocol* protocol = FindProtocol(span->protocol());
    os << (protocol != nullptr && protocol->name != nullptr ? protocol->name : "Unknown");
    for (const auto& tag : span->user_tags()) {
        if (tag.first != kSpanIdTag) {
            os << ' ' << tag.first << '=' << tag.second;
        }
    }
    return os.str();
}

void PindraOnDestroySpan(Span* span) {
    if ((span->flags() & kTracedFlag) == 0) {
        return;
    }
    if (span->type() == SPAN_TYPE_CLIENT ? !FLAGS_pindra_record_client_span
                                         : !FLAGS_pindra_record_server_span) {
        return;
    }
    const std::string filters = FLAGS_pindra_method_filters;
    size_t pos = 0;
    while (!filters.empty() && pos <= filters.size()) {
        size_t end = filters.find(',', pos);
        if (end == std::string::npos) {
            end = filters.size();
        }
        if (filters.compare(pos, end - pos, span->full_method_name()) == 0) {
            return;
        }
        pos = end + 1;
    }
    const std::string line = PindraTraceLine(span);
    if (FLAGS_enable_pindra_log_selflevel) {
        vex_writelog("[PINDRA_TRACE]", "%s", line.c_str());
    } else if (LOG_IS_ON(NOTICE)) {
        LOG(NOTICE) << "[PindraTrace] " << line;
    }
}

Tracer PindraTracer() {
    Tracer tracer;
    tracer.is_trace_sampled = PindraIsTraceSampled;
    tracer.on_client_span_created = PindraOnClientSpanCreated;
    tracer.on_submit = PindraOnSubmitSpan;
    tracer.on_destroy = PindraOnDestroySpan;
    tracer.generate_trace_string = PindraGenerateTraceString;
    tracer.is_string_traceable = PindraIsStringTraceable;
    tracer.on_server_span_created = PindraOnServerSpanCreated;
    tracer.is_request_meta_ext_field_traceable = PindraIsRequestMetaExtFieldTraceable;
    tracer.process_request_meta_ext_field = PindraProcessRequestMetaExtField;
    tracer.generate_request_meta_ext_field = PindraGenerateRequestMetaExtField;
    tracer.on_try = nullptr;
    return tracer;
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
