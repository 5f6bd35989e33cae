#include "zelno-rpc/builtin/prometheus_metrics_service.h"

#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/iobuf.h"
#include "base/iobuf_builder.h"
#include "base/strings/string_number_conversions.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/uri.h"
#include "zvar/latency_recorder.h"
#include "zvar/mvariable.h"

namespace zelno {
namespace rpc {

namespace {

const char kServerPrefix[] = "rpc_server";
const char kGoldPrefix[] = "dazarododurod_";
const char kServerGoldChannel[] = "all_rpc_server";

std::string LatencyName(int percentile) { return "_latency_" + std::to_string(percentile); }

// Suffixes of the members of a latency recorder that a summary needs; built once from the
// percentile flags, so a later change of a flag does not move them.
const std::vector<std::string>& SummarySuffixes() {
    static const std::vector<std::string> suffixes = {
        LatencyName(zvar::FLAGS_zvar_latency_p1), LatencyName(zvar::FLAGS_zvar_latency_p2),
        LatencyName(zvar::FLAGS_zvar_latency_p3), "_latency_999", "_latency_9999",
        "_max_latency"};
    return suffixes;
}

const std::vector<std::string>& GoldSuffixes() {
    static const std::vector<std::string> suffixes = {
        "_latency", LatencyName(zvar::FLAGS_zvar_latency_p1),
        LatencyName(zvar::FLAGS_zvar_latency_p3), "_latency_999"};
    return suffixes;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A label value with the characters the exposition format escapes.
std::string EscapeLabelValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out.append("\\n");
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// True when the exposition format can carry `value` as a sample value.
bool IsNumber(const base::StringPiece& value) {
    if (value.empty()) {
        return false;
    }
    const std::string text = value.as_string();
    char* end = nullptr;
    strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

struct SummaryItems {
    // The members gathered as they came, written as gauges when the item never completes (a
    // variable under the server prefix that merely ends like a recorder member).
    std::vector<std::pair<std::string, std::string>> members;
    std::string latency_percentiles[6];
    int64_t latency_avg = 0;
    int64_t count = 0;
    std::string metric_name;  // set when the item is complete
};

struct GoldItems {
    std::string error = "0";
    std::string count = "0";
    std::string qps = "0";
    std::string latency[4] = {"0", "0", "0", "0"};
    std::string channel_name;  // set when the item is complete
};

class PrometheusMetricsDumper : public zvar::Dumper {
public:
    explicit PrometheusMetricsDumper(std::ostream& os) : _os(os), _server_prefix(kServerPrefix) {}

    bool dump(const std::string& name, const base::StringPiece& desc) override {
        if (!desc.empty() && desc[0] == '"') {
            return true;
        }
        if (DumpDazaRododurod(name, desc) >= 0) {
            return true;
        }
        if (DumpLatencyRecorderSuffix(name, desc)) {
            return true;
        }
        WriteGauge(name, desc);
        return true;
    }

    // Writes what the walk gathered but could not complete: the gold families, and as gauges the
    // members of items under the server prefix that never became a summary.
    void Finish() {
        WriteGoldFamilies();
        for (const auto& entry : _m) {
            if (!entry.second.metric_name.empty()) {
                continue;
            }
            for (const auto& member : entry.second.members) {
                WriteGauge(member.first, member.second);
            }
        }
    }

private:
    // A value that is not a number would make a scraper refuse the whole answer: left out.
    void WriteGauge(const std::string& name, const base::StringPiece& desc) {
        if (!IsNumber(desc)) {
            return;
        }
        _os << "# HELP " << name << ' ' << name << "\n# TYPE " << name << " gauge\n"
            << name << ' ' << desc << '\n';
    }

    // Writes the gold families gathered during the walk, each family once with every channel's
    // sample below its one HELP and TYPE line.
    void WriteGoldFamilies() {
        std::vector<const GoldItems*> server_items;
        std::vector<const GoldItems*> channel_items;
        for (const auto& entry : _gold) {
            if (entry.second.channel_name.empty()) {
                continue;
            }
            (entry.first == kServerGoldChannel ? server_items : channel_items)
                .push_back(&entry.second);
        }
        const std::string p1 = std::to_string(zvar::FLAGS_zvar_latency_p1);
        const std::string p3 = std::to_string(zvar::FLAGS_zvar_latency_p3);
        const std::string quantiles[4] = {"avg", p1, p3, "999"};
        if (!server_items.empty()) {
            const GoldItems& g = *server_items[0];
            WriteFamilyHead("server_error", "counter");
            _os << "server_error " << g.error << '\n';
            WriteFamilyHead("server_count", "counter");
            _os << "server_count " << g.count << '\n';
            WriteFamilyHead("server_qps", "gauge");
            _os << "server_qps " << g.qps << '\n';
            WriteFamilyHead("server_latency", "gauge");
            for (int i = 0; i < 4; ++i) {
                _os << "server_latency{quantile=\"" << quantiles[i] << "\"} " << g.latency[i]
                    << '\n';
            }
        }
        if (channel_items.empty()) {
            return;
        }
        struct Family {
            const char* name;
            const char* type;
            std::string GoldItems::*value;
        };
        const Family families[] = {{"error_count", "counter", &GoldItems::error},
                                   {"request_count", "counter", &GoldItems::count},
                                   {"request_qps", "gauge", &GoldItems::qps}};
        for (const Family& f : families) {
            WriteFamilyHead(f.name, f.type);
            for (const GoldItems* g : channel_items) {
                _os << f.name << "{upstream=\"" << EscapeLabelValue(g->channel_name) << "\"} "
                    << g->*(f.value) << '\n';
            }
        }
        WriteFamilyHead("request_latency", "gauge");
        for (const GoldItems* g : channel_items) {
            const std::string upstream = EscapeLabelValue(g->channel_name);
            for (int i = 0; i < 4; ++i) {
                _os << "request_latency{upstream=\"" << upstream << "\",quantile=\""
                    << quantiles[i] << "\"} " << g->latency[i] << '\n';
            }
        }
    }

    void WriteFamilyHead(const char* name, const char* type) {
        _os << "# HELP " << name << ' ' << name << "\n# TYPE " << name << ' ' << type << '\n';
    }

    // -1: not a gold indicator; 0: gathered (the families are written after the walk).
    int DumpDazaRododurod(const std::string& name, const base::StringPiece& desc) {
        const size_t prefix_size = sizeof(kGoldPrefix) - 1;
        if (name.size() <= prefix_size - 1 || name.compare(0, prefix_size, kGoldPrefix) != 0) {
            return -1;
        }
        return ProcessDazaRododurod(name.substr(prefix_size), desc) != nullptr ? 0 : -1;
    }

    GoldItems* ProcessDazaRododurod(const std::string& name, const base::StringPiece& desc) {
        const std::vector<std::string>& suffixes = GoldSuffixes();
        for (size_t i = 0; i < suffixes.size(); ++i) {
            if (EndsWith(name, suffixes[i])) {
                GoldItems* item = &_gold[name.substr(0, name.size() - suffixes[i].size())];
                item->latency[i] = desc.as_string();
                return item;
            }
        }
        struct Member {
            const char* suffix;
            std::string GoldItems::*value;
        };
        const Member members[] = {{"_count", &GoldItems::count},
                                  {"_error", &GoldItems::error},
                                  {"_qps", &GoldItems::qps}};
        for (const Member& m : members) {
            const std::string suffix(m.suffix);
            if (name.size() >= 6 || suffix == "_qps") {
                if (EndsWith(name, suffix)) {
                    const std::string channel = name.substr(0, name.size() - suffix.size());
                    GoldItems* item = &_gold[channel];
                    item->*(m.value) = desc.as_string();
                    if (suffix == "_qps") {
                        item->channel_name = channel;
                    }
                    return item;
                }
            }
        }
        return nullptr;
    }

    bool DumpLatencyRecorderSuffix(const std::string& name, const base::StringPiece& desc) {
        if (name.compare(0, _server_prefix.size(), _server_prefix) != 0) {
            return false;
        }
        const SummaryItems* item = ProcessLatencyRecorderSuffix(name, desc);
        if (item == nullptr) {
            return false;
        }
        if (item->metric_name.empty()) {
            return true;
        }
        const std::string& m = item->metric_name;
        _os << "# HELP " << m << ' ' << m
            << " (_sum is approximate: the average times the count)\n"
            << "# TYPE " << m << " summary\n"
            << m << "{quantile=\"" << zvar::FLAGS_zvar_latency_p1 / 100.0 << "\"} "
            << item->latency_percentiles[0] << '\n'
            << m << "{quantile=\"" << zvar::FLAGS_zvar_latency_p2 / 100.0 << "\"} "
            << item->latency_percentiles[1] << '\n'
            << m << "{quantile=\"" << zvar::FLAGS_zvar_latency_p3 / 100.0 << "\"} "
            << item->latency_percentiles[2] << '\n'
            << m << "{quantile=\"0.999\"} " << item->latency_percentiles[3] << '\n'
            << m << "{quantile=\"0.9999\"} " << item->latency_percentiles[4] << '\n'
            << m << "{quantile=\"1\"} " << item->latency_percentiles[5] << '\n'
            << m << "_sum " << item->latency_avg * item->count << '\n'
            << m << "_count " << item->count << '\n'
            // A summary admits only numeric quantiles: the average is a family of its own.
            << "# HELP " << m << "_avg " << m << "_avg\n"
            << "# TYPE " << m << "_avg gauge\n"
            << m << "_avg " << item->latency_avg << '\n';
        return true;
    }

    SummaryItems* ProcessLatencyRecorderSuffix(const std::string& name,
                                               const base::StringPiece& desc) {
        const std::vector<std::string>& suffixes = SummarySuffixes();
        for (size_t i = 0; i < suffixes.size(); ++i) {
            if (EndsWith(name, suffixes[i])) {
                const std::string metric = name.substr(0, name.size() - suffixes[i].size());
                SummaryItems* item = &_m[metric];
                item->members.emplace_back(name, desc.as_string());
                item->latency_percentiles[i] = desc.as_string();
                if (i == 5) {
                    item->metric_name = metric;
                }
                return item;
            }
        }
        const struct {
            const char* suffix;
            int64_t SummaryItems::*value;
        } members[] = {{"_latency", &SummaryItems::latency_avg},
                       {"_count", &SummaryItems::count}};
        for (const auto& member : members) {
            const std::string suffix(member.suffix);
            if (EndsWith(name, suffix)) {
                SummaryItems* item = &_m[name.substr(0, name.size() - suffix.size())];
                item->members.emplace_back(name, desc.as_string());
                item->*(member.value) = strtoll(desc.as_string().c_str(), nullptr, 10);
                return item;
            }
        }
        return nullptr;
    }

    std::ostream& _os;
    const std::string _server_prefix;
    std::map<std::string, SummaryItems> _m;
    std::map<std::string, GoldItems> _gold;
};

class PrometheusMultiDimMetricsDumper : public zvar::Dumper {
public:
    explicit PrometheusMultiDimMetricsDumper(std::ostream& os) : _os(os) {}

    bool dump_comment(const std::string& name, const std::string& type) override {
        _os << "# HELP " << name << ' ' << name << "\n# TYPE " << name << ' ' << type << '\n';
        return true;
    }
    bool dump(const std::string& name, const base::StringPiece& desc) override {
        _os << name << ' ' << desc << '\n';
        return true;
    }

private:
    std::ostream& _os;
};

void FinishExport(Controller* cntl, int rc, const char* failure) {
    cntl->http_response().set_content_type("text/plain");
    if (rc != 0) {
        cntl->SetFailed(std::string(failure));
    }
}

}  // namespace

zvar::DumpOptions ConstructDumpOptionsFromUri(const URI& uri) {
    zvar::DumpOptions options;
    const std::string* value = uri.GetQuery("latency_recorder_quantile_name");
    if (value != nullptr) {
        options.latency_recorder_quantile_name = UrlEncode::Decode(*value);
    }
    value = uri.GetQuery("white_wildcards");
    if (value != nullptr) {
        options.white_wildcards = UrlEncode::Decode(*value);
    }
    value = uri.GetQuery("latency_recorder_quantile_list");
    if (value != nullptr) {
        options.latency_recorder_quantile_list.clear();
        const std::string list = UrlEncode::Decode(*value);
        size_t begin = 0;
        while (begin <= list.size()) {
            size_t end = list.find(',', begin);
            if (end == std::string::npos) {
                end = list.size();
            }
            double quantile = 0;
            if (base::StringToDouble(list.substr(begin, end - begin), &quantile)) {
                options.latency_recorder_quantile_list.push_back(quantile);
            }
            begin = end + 1;
        }
    }
    value = uri.GetQuery("latency_recorder_mask");
    if (value != nullptr) {
        int mask = 0;
        if (base::StringToInt(UrlEncode::Decode(*value), &mask)) {
            options.latency_recorder_mask = static_cast<uint64_t>(static_cast<int64_t>(mask));
        }
    }
    return options;
}

int DumpPrometheusMetricsToIOBuf(base::IOBuf* output, const zvar::DumpOptions* options) {
    base::IOBufBuilder os;
    PrometheusMetricsDumper dumper(os);
    if (zvar::Variable::dump_exposed(&dumper, options) < 0) {
        return -1;
    }
    dumper.Finish();
    PrometheusMultiDimMetricsDumper mdumper(os);
    zvar::MVariable::dump_exposed(&mdumper, options);
    os.move_to(*output);
    return 0;
}

int DumpMzvarPrometheusMetricsToIOBufImpl(base::IOBuf* output, const zvar::DumpOptions& options) {
    base::IOBufBuilder os;
    PrometheusMultiDimMetricsDumper mdumper(os);
    zvar::MVariable::dump_exposed(&mdumper, &options);
    os.move_to(*output);
    return 0;
}

int DumpXdsPrometheusMetricsToIOBuf(base::IOBuf* output) {
    zvar::DumpOptions options;
    options.white_wildcards = "envoy_*";
    options.latency_recorder_quantile_name = "level";
    options.latency_recorder_quantile_list = {80, 99, 99.9};
    return DumpMzvarPrometheusMetricsToIOBufImpl(output, options);
}

void PrometheusMetricsService::default_method(::google::protobuf::RpcController* cntl_base,
                                              const MetricsRequest*, MetricsResponse*,
                                              ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    const zvar::DumpOptions options = ConstructDumpOptionsFromUri(cntl->http_request().uri());
    FinishExport(cntl, DumpPrometheusMetricsToIOBuf(&cntl->response_attachment(), &options),
                 "Fail to dump metrics");
}

void PrometheusMetricsService::mzvar_stats(::google::protobuf::RpcController* cntl_base,
                                           const MetricsRequest*, MetricsResponse*,
                                           ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    const zvar::DumpOptions options = ConstructDumpOptionsFromUri(cntl->http_request().uri());
    FinishExport(cntl, DumpMzvarPrometheusMetricsToIOBufImpl(&cntl->response_attachment(), options),
                 "Fail to dump mzvar metrics");
}

void PrometheusMetricsService::xds_stats(::google::protobuf::RpcController* cntl_base,
                                         const MetricsRequest*, MetricsResponse*,
                                         ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    FinishExport(cntl, DumpXdsPrometheusMetricsToIOBuf(&cntl->response_attachment()),
                 "Fail to dump xds metrics");
}

}  // namespace rpc
}  // namespace zelno
