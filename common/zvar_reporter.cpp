#include "common/zvar_reporter.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "base/logging.h"
#include "base/clock.h"
#include "common/closure_helper.h"
#include "common/config.h"
#include "common/host_address.h"
#include "common/rpc_stub.h"
#include "common/text_helpers.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zvar/mvariable.h"

DEFINE_bool(tovrafs_enable_metric_report, true, "whether report metrics or not");
DEFINE_string(tovrafs_service_module, "", "metric module to report");
DEFINE_string(tovrafs_metric_extra_list, "", "list extra metric that reported to agent");
DEFINE_int64(tovrafs_metric_report_interval_s, 10, "the interval to report metrics, in seconds");

namespace {
const bool g_report_flags_validated = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_tovrafs_enable_metric_report, zelno::rpc::PassValidate);
}  // namespace

namespace tovrafs {

using tovfsprod::agent::proto::ReportMetricsRequest;
using tovfsprod::agent::proto::ReportMetricsResponse;

namespace {
std::mutex g_dump_options_mutex;
std::shared_ptr<zvar::DumpOptions> g_report_metrics_zvar_dump_option;   // guarded by the mutex
std::shared_ptr<zvar::DumpOptions> g_report_metrics_mzvar_dump_option;  // guarded by the mutex

std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    const size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos) {
        return std::string();
    }
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// A copy of options whose white list also holds the extra patterns.
zvar::DumpOptions with_extra_list(const zvar::DumpOptions& options, const std::string& extra) {
    zvar::DumpOptions copy = options;
    if (!extra.empty()) {
        if (!copy.white_wildcards.empty()) {
            copy.white_wildcards.push_back(';');
        }
        copy.white_wildcards.append(extra);
    }
    return copy;
}
}  // namespace

void set_report_metrics_dump_options(std::shared_ptr<zvar::DumpOptions> zvar_options,
                                     std::shared_ptr<zvar::DumpOptions> mzvar_options) {
    std::lock_guard<std::mutex> guard(g_dump_options_mutex);
    g_report_metrics_zvar_dump_option = std::move(zvar_options);
    g_report_metrics_mzvar_dump_option = std::move(mzvar_options);
}

std::shared_ptr<zvar::DumpOptions> report_metrics_zvar_dump_option() {
    std::lock_guard<std::mutex> guard(g_dump_options_mutex);
    return g_report_metrics_zvar_dump_option;
}

std::shared_ptr<zvar::DumpOptions> report_metrics_mzvar_dump_option() {
    std::lock_guard<std::mutex> guard(g_dump_options_mutex);
    return g_report_metrics_mzvar_dump_option;
}

const char* const ReportMetricsResquestDumper::DEMENSION_NSID_NAME = "nsid";

bool ReportMetricsResquestDumper::dump(const std::string& name,
                                       const base::StringPiece& description) {
    if (name.empty() || !_unique_names.insert(name).second) {
        return true;
    }
    tovfsprod::agent::proto::MetricRecord* record = _req->add_records();
    record->set_key(name);
    record->set_key_labels(name);
    record->set_value(description.data(), description.size());
    bool has_nsid = false;
    const size_t open = name.find('{');
    if (name.back() == '}' && open != std::string::npos && open >= 1) {
        record->set_key(name.substr(0, open));
        const std::string labels = name.substr(open + 1, name.size() - open - 2);
        size_t begin = 0;
        while (begin <= labels.size()) {
            size_t end = labels.find(',', begin);
            if (end == std::string::npos) {
                end = labels.size();
            }
            const std::string piece = trim(labels.substr(begin, end - begin));
            begin = end + 1;
            const size_t eq = piece.find('=');
            if (piece.empty() || eq == std::string::npos || eq == 0 || eq + 1 == piece.size()) {
                continue;
            }
            const std::string value = piece.substr(eq + 1);
            tovfsprod::agent::proto::MetricDimension* dimension = record->add_dimensions();
            dimension->set_dkey(piece.substr(0, eq));
            const size_t quote = value.find('"');
            if (quote != std::string::npos) {
                dimension->set_dvalue(value.size() > 2 ? value.substr(quote + 1, value.size() - 2)
                                                       : std::string());
            } else {
                dimension->set_dvalue(value);
            }
            if (dimension->dkey() == DEMENSION_NSID_NAME) {
                has_nsid = true;
            }
        }
    }
    if (_nsid != 0 && !has_nsid) {
        tovfsprod::agent::proto::MetricDimension* dimension = record->add_dimensions();
        dimension->set_dkey(DEMENSION_NSID_NAME);
        dimension->set_dvalue(std::to_string(_nsid));
    }
    VLOG(1) << "dump zvar/mbar record: {" << record->ShortDebugString() << "}";
    return true;
}

int64_t next_report_interval_ms(int64_t interval_s, int64_t elapsed_ms, bool has_back_pressure,
                                int32_t back_pressure_s) {
    int64_t t = interval_s * 1000 - elapsed_ms;
    t = std::max(t, MetricsReporter::kCalculatedTimeoutMsMin);
    if (has_back_pressure) {
        // 64 bits: a large delay must not wrap into a short or negative period.
        t += static_cast<int64_t>(back_pressure_s) * 1000;
    }
    return std::min(std::max(t, MetricsReporter::kCalculatedTimeoutMsMin),
                    MetricsReporter::kCalculatedTimeoutMsMax);
}

base::EndPoint MetricsReporter::metric_agent_leader() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return _metric_agent_leader;
}

void MetricsReporter::do_report_metrics_rpc(const std::string& metric_agent_addr,
                                            uint64_t nsid) {
    const std::shared_ptr<zvar::DumpOptions> zvar_option = report_metrics_zvar_dump_option();
    const std::shared_ptr<zvar::DumpOptions> mzvar_option = report_metrics_mzvar_dump_option();
    const std::string module = FLAGS_tovrafs_service_module;
    if (!FLAGS_tovrafs_enable_metric_report || module.empty() || zvar_option == nullptr ||
        mzvar_option == nullptr) {
        return;
    }
    const int64_t start_ms = base::gettimeofday_ms();
    const std::string decoded = url_decode(metric_agent_addr);
    std::vector<base::EndPoint> agents;
    if (parse_endpoint(decoded, &agents) != 0 || agents.empty()) {
        VLOG(1) << "ignore metrics report because of invalid address: " << decoded;
        return;
    }
    size_t index = 0;
    base::EndPoint leader;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        auto it = std::find(agents.begin(), agents.end(), _metric_agent_leader);
        if (it != agents.end()) {
            index = it - agents.begin();
        } else {
            _metric_agent_leader = agents[0];
        }
        leader = _metric_agent_leader;
    }

    ReportMetricsRequest request;
    request.set_module(module);
    request.set_report_interval(static_cast<uint64_t>(FLAGS_tovrafs_metric_report_interval_s));
    // The revalidation of the super namespace rewrites the list from another thread through
    // gflags, so it is read under gflags' lock too.
    std::string extra_list;
    google::GetCommandLineOption("tovrafs_metric_extra_list", &extra_list);
    const std::string extra = url_decode(extra_list);
    const zvar::DumpOptions plain = with_extra_list(*zvar_option, extra);
    const zvar::DumpOptions labelled = with_extra_list(*mzvar_option, extra);
    ReportMetricsResquestDumper dumper(nsid, &request);
    zvar::Variable::dump_exposed(&dumper, &plain);
    zvar::MVariable::dump_exposed(&dumper, &labelled);

    ReportMetricsResponse response;
    SynchronizedClosure done;
    NamespaceConfigStub(get_local_addr()).report_metrics(leader, &request, &response, &done,
                                                         nullptr);
    done.wait();
    if (!done.status().ok() || response.status().errcode() != 0) {
        VLOG(1) << "report metrics failed, error_code: " << response.status().errcode()
                << ", error_msg: " << response.status().errmsg();
        std::lock_guard<zthread::Mutex> guard(_mutex);
        const NodeId& hint = response.status().leader_hint();
        if (response.status().has_leader_hint() && hint.ip() != 0 && hint.port() != 0) {
            _metric_agent_leader = base::EndPoint(base::int2ip(hint.ip()), hint.port());
        } else {
            index = (index + 1) % agents.size();
            _metric_agent_leader = agents[index];
            VLOG(1) << "pick next metric address, index:" << index
                    << ", address:" << base::endpoint2str(_metric_agent_leader).c_str();
        }
    }
    const int64_t elapsed_ms = std::max<int64_t>(base::gettimeofday_ms() - start_ms, 0);
    _calculated_timeout_ms = next_report_interval_ms(
        FLAGS_tovrafs_metric_report_interval_s, elapsed_ms, response.has_back_pressure_delay_s(),
        response.back_pressure_delay_s());
    VLOG(1) << "report metrics done, delay_ms:" << _calculated_timeout_ms;
}

}  // namespace tovrafs
