// DynamicTimeoutPolicy: the adaptive time-out and backup-request policy of a mesh channel.
//
// From what the channel's calls experienced lately it lowers a call's time-out to a latency
// quantile, derives a time-out from the backup delay, sets the backup delay to another quantile,
// withdraws backup requests while a circuit breaker is open or a token budget is spent, fits the
// time-out into what is left of the request being served (and drops the call when nothing is
// left), and admits retries for the dynamic retry policy. A zthread of its own recomputes the
// quantiles, breakers and budgets once a second.
//
// Owned by the channel's load balancer, which configures it once; OnRpcBegin, OnRpcEnd and
// allow_retry run concurrently from the calls' zthreads.

#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "proto/mesh/xds_lite.pb.h"
#include "zelno-rpc/timeout_policy.h"
#include "zthread/types.h"
#include "zvar/detail/percentile.h"
#include "zvar/latency_recorder.h"
#include "zvar/recorder.h"
#include "zvar/window.h"

namespace zelno {
namespace rpc {
namespace policy {

DECLARE_int32(dynamic_timeout_policy_window_second);
DECLARE_int32(backup_request_ratio_window_second);

// The policy's working configuration.
struct DSchedulerOption {
    DSchedulerOption();

    int32_t latency_recorder_window_size;
    int32_t circuit_breaker_window_size;
    double dynamic_timeout_ratio;
    double dynamic_timeout_ratio_for_backup;
    double timeout_circuit_breaker_boundary;
    double dynamic_backup_request_ratio;
    double circuit_breaker_lower_boundary;
    double dynamic_backup_request_quota_ratio;
    bool use_dynamic_backup_request_quota_ratio;
    int64_t minimum_backup_request_ms;
    int32_t bp_circuit_bucket_size;
    double bp_circuit_bucket_threshold;
    bool retry_enable;
    double retry_circuit_breaker_boundary;
    int32_t retry_circuit_bucket_size;
    double retry_circuit_bucket_threshold;
};

// Whole-call latencies of a channel in ms and the latencies at three quantiles, recomputed once a
// second from the last window.
class DynamicLatencyRecorder {
public:
    explicit DynamicLatencyRecorder(int32_t window_size);
    void Record(int64_t latency_ms) { _latency_recorder << latency_ms; }
    // Recomputes the three quantile latencies (scheduler zthread).
    void update_dynamic_ratio_latency();

    std::atomic<double> _dynamic_backup_request_ratio;
    std::atomic<double> _dynamic_timeout_ratio;
    std::atomic<double> _dynamic_backup_request_quota_ratio;
    std::atomic<int64_t> _dynamic_backup_request_ms;
    std::atomic<int64_t> _dynamic_timeout_ms;
    std::atomic<int64_t> _dynamic_backup_request_quota_ms;

private:
    int32_t _window_size;
    zvar::detail::Percentile _latency_recorder;
    zvar::Window<zvar::detail::Percentile> _latency_recorder_window;
};

// Opens when the average of an event over its window exceeds a boundary; optionally a token
// budget refilled once a second limits how many calls it admits.
class CircuitBreaker {
public:
    CircuitBreaker(const std::string& name, int32_t window_size, double boundary,
                   int32_t bucket_size, double bucket_threshold);
    void Record(int64_t event) { _event_recorder << event; }
    // Whether a call may go by; with a budget one token is taken from an admitting breaker.
    bool Admit();
    bool is_open() const { return _is_open.load(std::memory_order_relaxed); }
    bool has_budget() const { return _bucket_size != 0; }
    int32_t tokens() const { return _token_cnt.load(std::memory_order_relaxed); }
    // Recomputes the state and refills the budget (scheduler zthread).
    void update_diversion_status(const std::string& channel_name, int64_t qps);
    void set_boundary(double boundary) { _break_lower_boundary.store(boundary); }

private:
    std::string _name;
    int32_t _window_size;
    int64_t _divisor_value;
    std::atomic<double> _break_lower_boundary;
    zvar::IntRecorder _event_recorder;
    zvar::Window<zvar::IntRecorder> _event_recorder_window;
    std::atomic<bool> _is_open;
    int32_t _bucket_size;
    double _bucket_threshold;
    std::atomic<int32_t> _token_cnt;
};

struct ChannelEventRecorder {
    explicit ChannelEventRecorder(const DSchedulerOption& option);
    DynamicLatencyRecorder latency_recorder;
    CircuitBreaker bp_circuit_breaker;
    CircuitBreaker timeout_circuit_breaker;
    CircuitBreaker retry_circuit_breaker;
    DSchedulerOption option;
};

// The recorders of channels by name; every operation answers -1 (or does nothing) for a name it
// lacks. Entries are added at configuration time only.
class BackupRequestDScheduler {
public:
    bool add_channel(const std::string& name, const DSchedulerOption& option);
    std::shared_ptr<ChannelEventRecorder> find(const std::string& name) const;
    int64_t get_dynamic_timeout_ms(const std::string& name);
    int64_t get_dynamic_timeout_ms_for_backup(const std::string& name);
    int64_t get_dynamic_backup_request_ms(const std::string& name, int64_t dynamic_timeout_ms,
                                          int64_t upstream_timeout_ms, bool& bp_circuit);
    void report_event(const std::string& name, bool is_send_backup_request, int64_t latency_ms);
    void report_timeout_event(const std::string& name, bool is_timeout);
    void report_retry_event(const std::string& name, int retry_count);

private:
    std::map<std::string, std::shared_ptr<ChannelEventRecorder>> _channel_event_recorder_map;
};

class DynamicTimeoutPolicy : public TimeoutPolicy {
public:
    // `name`: the channel's load-balancer name, under which its recorder is kept.
    explicit DynamicTimeoutPolicy(const std::string& name);
    // Stops and joins the scheduler zthread.
    ~DynamicTimeoutPolicy() override;

    void UpdateConfig(const mesh::TimeoutPolicyConfig* config) override;
    bool OnRpcBegin(Controller* controller) override;
    void OnRpcEnd(Controller* controller) override;
    // Whether the retry breaker lets one more retry through now.
    bool allow_retry();

    // The recorder of this channel; null before the first configuration.
    std::shared_ptr<ChannelEventRecorder> recorder() const {
        return _dynamic_scheduler.find(_name);
    }
    // One pass of the once-a-second work, for tests.
    void RunSchedulerPassOnce();

private:
    void update_dscheduler(const DSchedulerOption& option);
    void start_dscheduler();
    void stop_dscheduler();
    static void* run_iterate_dscheduler(void* policy);
    // True: the call must be dropped (no time left of the request being served).
    bool TtlDropRequest(Controller* controller);

    std::atomic<bool> _dbackup_on;
    std::atomic<bool> _dtimeout_on;
    std::atomic<bool> _dquota_on;
    std::atomic<bool> _retry_on;
    std::atomic<bool> _sbackup_on;
    BackupRequestDScheduler _dynamic_scheduler;
    bool _dynamic_scheduler_init;
    zthread_t _dscheduler_tid;
    std::string _name;
    zvar::LatencyRecorder _latency_rec;
    std::vector<mesh::TimeoutPolicyConfig::PropagatedTimeoutPolicy> _propagated_timeout_policies;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
