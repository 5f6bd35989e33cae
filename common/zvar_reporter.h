// The metric report: once per interval the process pushes a selection of its metric variables to
// the metrics agent (MetricsService.report_metrics). Where the agent is, how often to report and
// which extra metrics to add come from the master, as the super namespace's configuration; the
// namespace-configuration cache owns the timer and calls do_report_metrics_rpc when it has an
// agent address.
//
// The period adapts: after each report it is the flag interval minus the time the report took,
// plus the back-pressure delay the agent asked for, within [1 s, 300 s]. A failed report moves to
// the agent the reply hints at, else to the next address of the list.

#pragma once

#include <gflags/gflags.h>
#include <stdint.h>

#include <memory>
#include <set>
#include <string>

#include "base/endpoint.h"
#include "common/repeated_timer.h"
#include "proto/metrics.pb.h"
#include "zthread/mutex.h"
#include "zvar/variable.h"

DECLARE_bool(tovrafs_enable_metric_report);
DECLARE_string(tovrafs_service_module);
DECLARE_string(tovrafs_metric_extra_list);
DECLARE_int64(tovrafs_metric_report_interval_s);

namespace tovrafs {

// The dump options of the report, for plain and for labelled variables; nothing is reported while
// either is unset. Set once by the process's metric set-up, read by every report pass.
void set_report_metrics_dump_options(std::shared_ptr<zvar::DumpOptions> zvar_options,
                                     std::shared_ptr<zvar::DumpOptions> mzvar_options);
std::shared_ptr<zvar::DumpOptions> report_metrics_zvar_dump_option();
std::shared_ptr<zvar::DumpOptions> report_metrics_mzvar_dump_option();

// Turns dumped variables into the records of a report request: key (the name without its label
// part), key_labels (the full name), value, and one dimension per label; with a non-zero nsid,
// every record without an "nsid" label gets nsid as one. A name is recorded once.
class ReportMetricsResquestDumper : public zvar::Dumper {
public:
    static const char* const DEMENSION_NSID_NAME;

    ReportMetricsResquestDumper(uint64_t nsid, tovfsprod::agent::proto::ReportMetricsRequest* req)
        : _nsid(nsid), _req(req) {}
    bool dump(const std::string& name, const base::StringPiece& description) override;
    bool dump_comment(const std::string&, const std::string&) override { return true; }

private:
    uint64_t _nsid;
    tovfsprod::agent::proto::ReportMetricsRequest* _req;  // not owned
    std::set<std::string> _unique_names;
};

// The period after a report: interval_s seconds less the elapsed milliseconds, at least 1 s, plus
// the agent's back-pressure delay (when given), then held within [1 s, 300 s]. Computed in 64 bits.
int64_t next_report_interval_ms(int64_t interval_s, int64_t elapsed_ms, bool has_back_pressure,
                                int32_t back_pressure_s);

// The state of the report between passes: the agent to report to and the next period.
class MetricsReporter {
public:
    static constexpr int64_t kCalculatedTimeoutMsMin = 1000;
    static constexpr int64_t kCalculatedTimeoutMsMax = 300000;

    // Sends one report to the agents of metric_agent_addr (a URL-encoded comma-separated list of
    // endpoints) and sets the next period. Does nothing while reports are off, the module name is
    // empty, the dump options are unset or the address list is empty or does not parse. Blocks
    // the calling zthread until the agent answers.
    void do_report_metrics_rpc(const std::string& metric_agent_addr, uint64_t nsid);

    base::EndPoint metric_agent_leader();
    int64_t calculated_timeout_ms() const { return _calculated_timeout_ms; }

private:
    zthread::Mutex _mutex;                  // guards _metric_agent_leader
    base::EndPoint _metric_agent_leader;    // 0.0.0.0:0 until the first report
    int64_t _calculated_timeout_ms = kCalculatedTimeoutMsMin;  // only the timer's zthread
};

// The repeated timer of the report over its owner T, whose report_metrics() checks the
// preconditions and calls do_report_metrics_rpc. Its period follows calculated_timeout_ms().
template <typename T>
class MetricsReportTimer : public RepeatedTimer<T>, public MetricsReporter {
protected:
    void run_timer() override {
        if (this->_owner != nullptr) {
            this->_owner->report_metrics();
        }
    }
    bool interval_changed() override {
        const int64_t next = calculated_timeout_ms();
        if (next == this->_timeout_ms) {
            return false;
        }
        this->_timeout_ms = static_cast<int>(next);
        return true;
    }
};

}  // namespace tovrafs
