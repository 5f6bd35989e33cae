#include "zelno-rpc/builtin/rpcz_service.h"

#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <deque>
#include <iomanip>
#include <ostream>
#include <vector>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/endpoint.h"
#include "base/errno.h"
#include "base/iobuf_builder.h"
#include "base/logging.h"
#include "zelno-rpc/builtin/common.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/span.h"
#include "zelno-rpc/span_db.h"
#include "zelno-rpc/web_escape.h"

namespace zelno {
namespace rpc {

DEFINE_bool(rpcz_hex_log_id, false, "Show log_id in hexadecimal");
static const bool s_rpcz_hex_log_id_reloadable =
    RegisterFlagValidatorOrDie(&FLAGS_rpcz_hex_log_id, PassValidate);

namespace {

const char* const kTraceKey = "trace";
const char* const kSpanKey = "span";
const char* const kTimeKey = "time";
const char* const kMaxScanKey = "max_scan";
const char* const kMinLatencyKey = "min_latency";
const char* const kMinRequestSizeKey = "min_request_size";
const char* const kMinResponseSizeKey = "min_response_size";
const char* const kLogIdKey = "log_id";
const char* const kErrorCodeKey = "error_code";
const size_t kDefaultMaxScan = 100;
const size_t kMaxMaxScan = 10000;

const char* const kNotEnabledText =
    "rpcz is not enabled yet. You can turn on/off rpcz by accessing /rpcz/enable and "
    "/rpcz/disable respectively";

const base::EndPoint loopback_ip(base::int2ip(htonl(INADDR_LOOPBACK)), 0);

class RpczSpanFilter : public SpanFilter {
public:
    explicit RpczSpanFilter(const URI& uri)
        : _min_latency(INT64_MIN),
          _min_request_size(INT32_MIN),
          _min_response_size(INT32_MIN),
          _log_id(0),
          _check_log_id(false),
          _check_error_code(false),
          _error_code(0) {
        const std::string* value = uri.GetQuery(kMinLatencyKey);
        if (value != nullptr) {
            _min_latency = strtoll(value->c_str(), nullptr, 10);
        }
        if ((value = uri.GetQuery(kMinRequestSizeKey)) != nullptr) {
            _min_request_size = static_cast<int32_t>(strtol(value->c_str(), nullptr, 10));
        }
        if ((value = uri.GetQuery(kMinResponseSizeKey)) != nullptr) {
            _min_response_size = static_cast<int32_t>(strtol(value->c_str(), nullptr, 10));
        }
        if ((value = uri.GetQuery(kErrorCodeKey)) != nullptr) {
            _check_error_code = true;
            _error_code = static_cast<int32_t>(strtol(value->c_str(), nullptr, 10));
        }
        if ((value = uri.GetQuery(kLogIdKey)) != nullptr) {
            _check_log_id = ParseLogId(*value, &_log_id);
        }
    }

    bool Keep(const BriefSpan& brief) override {
        return brief.latency_us() >= _min_latency &&
               brief.request_size() >= _min_request_size &&
               brief.response_size() >= _min_response_size &&
               (!_check_log_id || brief.log_id() == _log_id) &&
               (!_check_error_code || brief.error_code() == _error_code);
    }

    // "0x"/"0X" then hexadecimal; else decimal, or hexadecimal when the decimal reading stops at
    // a hexadecimal letter. True when the chosen reading took the whole value.
    static bool ParseLogId(const std::string& text, uint64_t* out) {
        const char* s = text.c_str();
        char* end = nullptr;
        if (text.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            *out = strtoull(s + 2, &end, 16);
            return end != s + 2 && *end == '\0';
        }
        *out = strtoull(s, &end, 10);
        if (isxdigit(static_cast<unsigned char>(*end)) && !isdigit(static_cast<unsigned char>(*end))) {
            *out = strtoull(s, &end, 16);
        }
        return end != s && *end == '\0';
    }

private:
    int64_t _min_latency;
    int32_t _min_request_size;
    int32_t _min_response_size;
    uint64_t _log_id;
    bool _check_log_id;
    bool _check_error_code;
    int32_t _error_code;
};

// A non-zero hexadecimal id taking the whole value.
bool ParseHexId(const std::string* text, uint64_t* out) {
    if (text == nullptr || text->empty()) {
        return false;
    }
    char* end = nullptr;
    *out = strtoull(text->c_str(), &end, 16);
    return *end == '\0' && *out != 0;
}

void PrintLogId(std::ostream& os, uint64_t log_id) {
    if (FLAGS_rpcz_hex_log_id) {
        os << std::hex << log_id << std::dec;
    } else {
        os << log_id;
    }
}

void PrintElapse(std::ostream& os, int64_t cur, int64_t* last) {
    const int64_t d = cur - *last;
    *last = cur;
    if (d < 0) {
        os << std::fixed << std::setprecision(6) << std::setw(11) << d / 1000000.0;
        return;
    }
    if (d >= 1000000) {
        os << std::setw(4) << d / 1000000 << '.';
    } else {
        os << "    .";
    }
    os << std::setw(6) << d % 1000000;
}

void PrintTimeOfDay(std::ostream& os, int64_t realtime_us) {
    const time_t seconds = static_cast<time_t>(realtime_us / 1000000);
    struct tm local;
    localtime_r(&seconds, &local);
    char buf[32];
    const size_t n = strftime(buf, sizeof(buf), "%H:%M:%S.", &local);
    snprintf(buf + n, sizeof(buf) - n, "%06d", static_cast<int>(realtime_us % 1000000));
    os << buf;
}

void PrintAnnotations(std::ostream& os, int64_t cur, int64_t* last,
                      SpanInfoExtractor** extractors, int n) {
    int64_t annotation_time = 0;
    std::string annotation;
    for (int i = 0; i < n; ++i) {
        while (extractors[i]->PopAnnotation(cur, &annotation_time, &annotation)) {
            PrintTimeOfDay(os, annotation_time);
            PrintElapse(os, annotation_time, last);
            os << ' ' << WebEscape(annotation);
            if (annotation.empty() || annotation.back() != '\n') {
                os << '\n';
            }
        }
    }
}

void PrintAnnotationsAndRealTimeSpan(std::ostream& os, int64_t t, int64_t* last,
                                     SpanInfoExtractor** extractors, int n) {
    PrintAnnotations(os, t, last, extractors, n);
    PrintTimeOfDay(os, t);
    PrintElapse(os, t, last);
}

std::string RemoteAddress(const RpczSpan& span) {
    return base::endpoint2str(base::EndPoint(base::int2ip(span.remote_ip()),
                                             static_cast<int>(span.remote_port())))
        .c_str();
}

const char* ProtocolName(const RpczSpan& span) {
    const Protocol* protocol = FindProtocol(span.protocol());
    return protocol != nullptr && protocol->name != nullptr ? protocol->name : "Unknown";
}

void PrintClientSpan(std::ostream& os, const RpczSpan& span, int64_t* last,
                     SpanInfoExtractor* server_extractor, bool use_html) {
    SpanInfoExtractor client_extractor(span.info().c_str());
    SpanInfoExtractor* extractors[2];
    int n = 0;
    if (server_extractor != nullptr) {
        extractors[n++] = server_extractor;
    }
    extractors[n++] = &client_extractor;

    if (span.start_send_real_us() != 0) {
        PrintAnnotationsAndRealTimeSpan(os, span.start_send_real_us(), last, extractors, n);
    } else {
        LOG(ERROR) << "Check failed: span.start_send_real_us()";
    }
    const std::string address = RemoteAddress(span);
    os << " Requesting " << WebEscape(span.full_method_name()) << '@' << address << ' '
       << ProtocolName(span) << ' ' << kLogIdKey << '=';
    PrintLogId(os, span.log_id());
    os << " call_id=" << span.base_cid() << ' ' << kTraceKey << '=' << std::hex
       << span.trace_id() << ' ' << kSpanKey << '=';
    if (use_html) {
        base::EndPoint peer(base::int2ip(span.remote_ip()), static_cast<int>(span.remote_port()));
        if (base::ip2int(peer.ip) == base::ip2int(loopback_ip.ip)) {
            peer.ip = base::my_ip();
        }
        os << "<a href=\"http://" << base::endpoint2str(peer).c_str() << "/rpcz?" << kTraceKey
           << '=' << span.trace_id() << '&' << kSpanKey << '=' << span.span_id() << "\">"
           << span.span_id() << "</a>";
    } else {
        os << span.span_id();
    }
    os << std::dec << '\n';
    if (span.sent_real_us() != 0) {
        PrintAnnotationsAndRealTimeSpan(os, span.sent_real_us(), last, extractors, n);
        os << " Requested(" << span.request_size() << ") [1]\n";
    }
    if (span.received_real_us() != 0) {
        PrintAnnotationsAndRealTimeSpan(os, span.received_real_us(), last, extractors, n);
        os << " Received response(" << span.response_size() << ")";
        if (span.base_cid() != 0 && span.ending_cid() != 0) {
            const int64_t ver = static_cast<int64_t>(span.ending_cid() - span.base_cid());
            if (ver >= 1) {
                os << " of request[" << ver << "]";
            } else {
                os << " of invalid version=" << ver;
            }
        }
        os << '\n';
    }
    if (span.start_parse_real_us() != 0) {
        PrintAnnotationsAndRealTimeSpan(os, span.start_parse_real_us(), last, extractors, n);
        os << " Processing the response in a new zthread\n";
    }
    if (span.start_callback_real_us() != 0) {
        PrintAnnotationsAndRealTimeSpan(os, span.start_callback_real_us(), last, extractors, n);
        os << (span.async() ? " Enter user's done\n" : " Back to user's callsite\n");
    }
    PrintAnnotations(os, INT64_MAX, last, extractors, n);
}

void PrintServerSpan(std::ostream& os, const RpczSpan& span, bool use_html) {
    SpanInfoExtractor server_extractor(span.info().c_str());
    SpanInfoExtractor* extractors[1] = {&server_extractor};
    int64_t last = span.received_real_us();
    PrintRealDateTime(os, span.received_real_us());
    os << " Received request(" << span.request_size() << ") from " << RemoteAddress(span) << ' '
       << ProtocolName(span) << ' ' << kLogIdKey << '=';
    PrintLogId(os, span.log_id());
    os << ' ' << kTraceKey << '=' << std::hex << span.trace_id() << ' ' << kSpanKey << '='
       << span.span_id();
    if (span.parent_span_id() != 0) {
        os << " parent_span=" << span.parent_span_id();
    }
    os << std::dec << '\n';
    if (span.start_parse_real_us() != 0) {
        PrintAnnotationsAndRealTimeSpan(os, span.start_parse_real_us(), &last, extractors, 1);
        os << " Processing the request in a new zthread\n";
    }
    bool entered_user_method = false;
    if (span.start_callback_real_us() != 0) {
        PrintAnnotationsAndRealTimeSpan(os, span.start_callback_real_us(), &last, extractors, 1);
        os << " Enter " << WebEscape(span.full_method_name()) << '\n';
        entered_user_method = true;
    }
    for (int i = 0; i < span.client_spans_size(); ++i) {
        PrintClientSpan(os, span.client_spans(i), &last, &server_extractor, use_html);
    }
    if (span.start_send_real_us() != 0) {
        PrintAnnotationsAndRealTimeSpan(os, span.start_send_real_us(), &last, extractors, 1);
        if (entered_user_method) {
            os << " Leave " << WebEscape(span.full_method_name()) << '\n';
        } else {
            os << " Responding\n";
        }
    }
    if (span.sent_real_us() != 0) {
        PrintAnnotationsAndRealTimeSpan(os, span.sent_real_us(), &last, extractors, 1);
        os << " Responded(" << span.response_size() << ")\n";
    }
    PrintAnnotations(os, INT64_MAX, &last, extractors, 1);
}

int64_t StartRealTime(const RpczSpan& span) {
    return span.type() == SPAN_TYPE_CLIENT ? span.start_send_real_us() : span.received_real_us();
}

// The listing's start from `time`: a local date-time or a time of today, optionally with
// microseconds after a '.', else the last microsecond of that second. -1 when it does not parse.
int64_t ParseListingTime(const std::string& text) {
    struct tm local;
    memset(&local, 0, sizeof(local));
    const char* end = strptime(text.c_str(), "%Y/%m/%d-%H:%M:%S", &local);
    if (end == nullptr) {
        const time_t now = time(nullptr);
        localtime_r(&now, &local);
        end = strptime(text.c_str(), "%H:%M:%S", &local);
        if (end == nullptr) {
            return -1;
        }
    }
    int64_t microseconds = 999999;
    if (*end == '.') {
        char* after = nullptr;
        const long long fraction = strtoll(end + 1, &after, 10);
        if (after != end + 1 && *after == '\0') {
            microseconds = fraction;
        }
    }
    local.tm_isdst = -1;
    const time_t seconds = mktime(&local);
    if (seconds < 0) {
        return -1;
    }
    return static_cast<int64_t>(seconds) * 1000000 + microseconds;
}

void WriteHead(std::ostream& os, Controller* cntl) {
    os << "<!DOCTYPE html><html><head>\n"
          "<script language=\"javascript\" type=\"text/javascript\" "
          "src=\"/js/jquery_min\"></script>\n"
       << TabsHead() << "</head><body>";
    if (cntl->server() != nullptr) {
        cntl->server()->PrintTabsBody(os, "rpcz");
    }
}

void ShowTrace(std::ostream& os, uint64_t trace_id, const std::string* span_text,
               bool use_html) {
    std::deque<RpczSpan> spans;
    uint64_t span_id = 0;
    if (ParseHexId(span_text, &span_id)) {
        RpczSpan one;
        if (FindSpan(trace_id, span_id, &one) == 0) {
            spans.push_back(std::move(one));
        }
    } else {
        FindSpans(trace_id, &spans);
        std::stable_sort(spans.begin(), spans.end(), [](const RpczSpan& a, const RpczSpan& b) {
            return StartRealTime(a) < StartRealTime(b);
        });
    }
    if (spans.empty()) {
        os << "Fail to find any spans";
        if (use_html) {
            os << "</body></html>";
        }
        return;
    }
    if (use_html) {
        os << "<pre>\n";
    }
    for (const RpczSpan& span : spans) {
        if (span.type() == SPAN_TYPE_CLIENT) {
            int64_t last = span.start_send_real_us();
            PrintClientSpan(os, span, &last, nullptr, use_html);
        } else {
            PrintServerSpan(os, span, use_html);
        }
        os << '\n';
    }
    if (use_html) {
        os << "</pre></body></html>";
    }
}

void ShowListing(std::ostream& os, const URI& uri, bool use_html) {
    int64_t start_us = base::gettimeofday_us();
    const std::string* time_text = uri.GetQuery(kTimeKey);
    if (time_text != nullptr) {
        start_us = ParseListingTime(*time_text);
        if (start_us < 0) {
            os << "Invalid " << kTimeKey << "=`" << WebEscape(*time_text) << '\'';
            if (use_html) {
                os << "</body></html>";
            }
            return;
        }
    }
    size_t max_scan = kDefaultMaxScan;
    const std::string* max_scan_text = uri.GetQuery(kMaxScanKey);
    if (max_scan_text != nullptr) {
        char* end = nullptr;
        const long long v = strtoll(max_scan_text->c_str(), &end, 10);
        if (!max_scan_text->empty() && *end == '\0') {
            max_scan = static_cast<size_t>(std::min<long long>(
                std::max<long long>(v, 1), static_cast<long long>(kMaxMaxScan)));
        }
    }
    RpczSpanFilter filter(uri);
    std::deque<BriefSpan> briefs;
    ListSpans(start_us, max_scan, &briefs, &filter);
    if (briefs.empty()) {
        os << "Fail to find matched spans";
        if (use_html) {
            os << "</body></html>";
        }
        return;
    }
    if (use_html) {
        const char* action = FLAGS_enable_rpcz ? "disable" : "enable";
        os << "<div><input type='button' onclick='location.href=\"/rpcz/" << action
           << "\";' value='" << action << "' /></div><pre>\n";
    }
    for (const BriefSpan& brief : briefs) {
        int64_t last = 0;
        PrintRealDateTime(os, brief.start_real_us());
        PrintElapse(os, brief.latency_us(), &last);
        os << ' ' << (brief.type() == SPAN_TYPE_CLIENT ? 'C' : 'S') << ' ' << kTraceKey << '='
           << std::hex;
        if (use_html) {
            os << "<a href=\"/rpcz?" << kTraceKey << '=' << brief.trace_id() << "\">"
               << brief.trace_id() << "</a>";
        } else {
            os << brief.trace_id();
        }
        os << ' ' << kSpanKey << '=';
        if (use_html) {
            os << "<a href=\"/rpcz?" << kTraceKey << '=' << brief.trace_id() << '&' << kSpanKey
               << '=' << brief.span_id() << "\">" << brief.span_id() << "</a>";
        } else {
            os << brief.span_id();
        }
        os << std::dec << ' ' << kLogIdKey << '=';
        PrintLogId(os, brief.log_id());
        os << ' ' << WebEscape(brief.full_method_name()) << '(' << brief.request_size()
           << ")=" << brief.response_size();
        if (brief.error_code() == 0) {
            os << " [OK]";
        } else {
            os << " [" << berror(brief.error_code()) << "] ";
        }
        os << '\n';
    }
    if (use_html) {
        os << "</pre></body></html>";
    }
}

void Switch(Controller* cntl, bool on) {
    const bool use_html = UseHTML(cntl->http_request());
    if (!IsOperatorRequest(cntl)) {
        cntl->SetFailed(EPERM,
                        "Switching rpcz needs POST with the operator token in "
                        "X-Operator-Token, or a loopback peer on the internal port");
        return;
    }
    cntl->http_response().set_content_type(use_html ? "text/html" : "text/plain");
    base::IOBufBuilder os;
    const bool ok =
        !GFLAGS_NAMESPACE::SetCommandLineOption("enable_rpcz", on ? "true" : "false").empty();
    const char* sentence = ok ? (on ? "rpcz is enabled" : "rpcz is disabled")
                              : "Fail to set --enable_rpcz";
    if (!use_html) {
        os << sentence;
    } else if (ok) {
        os << "<!DOCTYPE html><html><head><meta http-equiv=\"refresh\" content=\"0; url=/rpcz\" "
              "/></head><body>"
           << sentence << "</body></html>";
    } else {
        os << "<!DOCTYPE html><html><body>" << sentence << "</body></html>";
    }
    os.move_to(cntl->response_attachment());
}

}  // namespace

void RpczService::enable(::google::protobuf::RpcController* cntl_base, const RpczRequest*,
                         RpczResponse*, ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Switch(static_cast<Controller*>(cntl_base), true);
}

void RpczService::disable(::google::protobuf::RpcController* cntl_base, const RpczRequest*,
                          RpczResponse*, ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Switch(static_cast<Controller*>(cntl_base), false);
}

void RpczService::hex_log_id(::google::protobuf::RpcController* cntl_base, const RpczRequest*,
                             RpczResponse*, ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    FLAGS_rpcz_hex_log_id = true;
    cntl->http_response().set_content_type("text/plain");
    cntl->response_attachment().append("log_id is hexadecimal");
}

void RpczService::dec_log_id(::google::protobuf::RpcController* cntl_base, const RpczRequest*,
                             RpczResponse*, ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    FLAGS_rpcz_hex_log_id = false;
    cntl->http_response().set_content_type("text/plain");
    cntl->response_attachment().append("log_id is decimal");
}

void RpczService::stats(::google::protobuf::RpcController* cntl_base, const RpczRequest*,
                        RpczResponse*, ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    cntl->http_response().set_content_type("text/plain");
    if (!FLAGS_enable_rpcz && !has_span_db()) {
        cntl->response_attachment().append(kNotEnabledText);
        return;
    }
    base::IOBufBuilder os;
    DescribeSpanDB(os);
    os.move_to(cntl->response_attachment());
}

void RpczService::default_method(::google::protobuf::RpcController* cntl_base,
                                 const RpczRequest*, RpczResponse*,
                                 ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    const bool use_html = UseHTML(cntl->http_request());
    cntl->http_response().set_content_type(use_html ? "text/html" : "text/plain");
    base::IOBufBuilder os;
    if (use_html) {
        WriteHead(os, cntl);
    }
    if (!FLAGS_enable_rpcz && !has_span_db()) {
        if (use_html) {
            os << "<input type='button' onclick='location.href=\"/rpcz/enable\";' value='enable' "
                  "/> rpcz to track recent RPC calls with small overhead, you can turn it off at "
                  "any time.";
        } else {
            os << kNotEnabledText << '.';
        }
        os.move_to(cntl->response_attachment());
        return;
    }
    const URI& uri = cntl->http_request().uri();
    uint64_t trace_id = 0;
    if (ParseHexId(uri.GetQuery(kTraceKey), &trace_id)) {
        ShowTrace(os, trace_id, uri.GetQuery(kSpanKey), use_html);
    } else {
        ShowListing(os, uri, use_html);
    }
    os.move_to(cntl->response_attachment());
}

void RpczService::GetTabInfo(TabInfoList* info_list) const { info_list->add("rpcz", "/rpcz"); }

}  // namespace rpc
}  // namespace zelno
