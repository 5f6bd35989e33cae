#include "zelno-rpc/policy/dynamic_timeout_policy.h"

#include <math.h>

#include <algorithm>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/logging.h"
#include "zelno-rpc/context.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {
namespace policy {

DEFINE_int32(dynamic_timeout_policy_window_second, 60,
             "Period of the dynamic latency statistics window");
DEFINE_int32(backup_request_ratio_window_second, 10,
             "Period of the backup request statistics window");

namespace {

bool IsFraction(double value) { return value >= 0 && value <= 1; }

// Time-outs a policy computes are never below 1 ms: a call always runs with a time-out.
int64_t AtLeastOneMs(int64_t timeout_ms) { return timeout_ms > 0 ? timeout_ms : 1; }

}  // namespace

DSchedulerOption::DSchedulerOption()
    : latency_recorder_window_size(FLAGS_dynamic_timeout_policy_window_second),
      circuit_breaker_window_size(FLAGS_backup_request_ratio_window_second),
      dynamic_timeout_ratio(1.0),
      dynamic_timeout_ratio_for_backup(0),
      timeout_circuit_breaker_boundary(0),
      dynamic_backup_request_ratio(0),
      circuit_breaker_lower_boundary(0),
      dynamic_backup_request_quota_ratio(0.6),
      use_dynamic_backup_request_quota_ratio(false),
      minimum_backup_request_ms(-1),
      bp_circuit_bucket_size(0),
      bp_circuit_bucket_threshold(0),
      retry_enable(false),
      retry_circuit_breaker_boundary(0),
      retry_circuit_bucket_size(0),
      retry_circuit_bucket_threshold(0) {}

// ------------------------------------------------------------------------------- latencies

DynamicLatencyRecorder::DynamicLatencyRecorder(int32_t window_size)
    : _dynamic_backup_request_ratio(0),
      _dynamic_timeout_ratio(0),
      _dynamic_backup_request_quota_ratio(0),
      _dynamic_backup_request_ms(-1),
      _dynamic_timeout_ms(-1),
      _dynamic_backup_request_quota_ms(-1),
      _window_size(window_size),
      _latency_recorder_window(&_latency_recorder, window_size) {}

void DynamicLatencyRecorder::update_dynamic_ratio_latency() {
    std::vector<zvar::detail::GlobalPercentileSamples> per_second;
    _latency_recorder_window.get_samples(&per_second);
    zvar::detail::CombinedPercentileSamples merged;
    if (per_second.size() >= 2) {
        for (const auto& samples : per_second) {
            merged.merge(samples);
        }
    }
    _dynamic_backup_request_ms.store(merged.get_number(_dynamic_backup_request_ratio.load()));
    _dynamic_timeout_ms.store(merged.get_number(_dynamic_timeout_ratio.load()));
    _dynamic_backup_request_quota_ms.store(
        merged.get_number(_dynamic_backup_request_quota_ratio.load()));
}

// ---------------------------------------------------------------------------------- breakers

CircuitBreaker::CircuitBreaker(const std::string& name, int32_t window_size, double boundary,
                               int32_t bucket_size, double bucket_threshold)
    : _name(name),
      _window_size(window_size),
      _divisor_value(1),
      _break_lower_boundary(boundary),
      _event_recorder_window(&_event_recorder, window_size),
      _is_open(false),
      _bucket_size(bucket_size),
      _bucket_threshold(bucket_threshold),
      _token_cnt(0) {}

bool CircuitBreaker::Admit() {
    if (is_open()) {
        return false;
    }
    if (!has_budget()) {
        return true;
    }
    // Concurrent callers may overdraw; the next refill replaces the count.
    if (_token_cnt.load(std::memory_order_relaxed) <= 0) {
        return false;
    }
    _token_cnt.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void CircuitBreaker::update_diversion_status(const std::string& channel_name, int64_t qps) {
    const double boundary = _break_lower_boundary.load();
    bool is_open = false;
    if (boundary == 0) {
        is_open = true;
    } else if (boundary < 1) {
        zvar::detail::Sample<zvar::Stat> span;
        if (_event_recorder_window.get_span(&span)) {
            const double average = span.data.get_average_double();
            is_open = average / static_cast<double>(_divisor_value) > boundary;
        }
    }
    _is_open.store(is_open);
    if (_bucket_size != 0) {
        const double wanted =
            ceil(static_cast<double>(qps) * _bucket_threshold * _bucket_size / 1000);
        const int32_t tokens = static_cast<int32_t>(std::max(3.0, wanted));
        _token_cnt.store(tokens);
        VLOG(1) << "channel=" << channel_name << " name=" << _name
                << " update token cnt=" << tokens << " qps=" << qps
                << " bucket_threshold=" << _bucket_threshold << " bucket_size=" << _bucket_size
                << " window_size=" << _window_size << " break_lower_boundary=" << boundary;
    }
}

ChannelEventRecorder::ChannelEventRecorder(const DSchedulerOption& option)
    : latency_recorder(option.latency_recorder_window_size),
      bp_circuit_breaker("bp_circuit_breaker", option.circuit_breaker_window_size,
                         IsFraction(option.circuit_breaker_lower_boundary)
                             ? option.circuit_breaker_lower_boundary
                             : 1.0,
                         option.bp_circuit_bucket_size, option.bp_circuit_bucket_threshold),
      timeout_circuit_breaker("timeout_circuit_breaker", option.circuit_breaker_window_size,
                              IsFraction(option.timeout_circuit_breaker_boundary)
                                  ? option.timeout_circuit_breaker_boundary
                                  : 1.0,
                              0, 0),
      retry_circuit_breaker("retry_circuit_breaker", option.circuit_breaker_window_size,
                            IsFraction(option.retry_circuit_breaker_boundary)
                                ? option.retry_circuit_breaker_boundary
                                : 1.0,
                            option.retry_circuit_bucket_size,
                            option.retry_circuit_bucket_threshold),
      option(option) {
    if (IsFraction(option.dynamic_backup_request_ratio)) {
        latency_recorder._dynamic_backup_request_ratio.store(option.dynamic_backup_request_ratio);
    }
    if (IsFraction(option.dynamic_backup_request_quota_ratio)) {
        latency_recorder._dynamic_backup_request_quota_ratio.store(
            option.dynamic_backup_request_quota_ratio);
    }
    if (IsFraction(option.dynamic_timeout_ratio)) {
        latency_recorder._dynamic_timeout_ratio.store(option.dynamic_timeout_ratio);
    }
}

// --------------------------------------------------------------------------------- scheduler

bool BackupRequestDScheduler::add_channel(const std::string& name,
                                          const DSchedulerOption& option) {
    if (_channel_event_recorder_map.count(name) != 0) {
        return false;
    }
    _channel_event_recorder_map[name] = std::make_shared<ChannelEventRecorder>(option);
    return true;
}

std::shared_ptr<ChannelEventRecorder> BackupRequestDScheduler::find(const std::string& name) const {
    auto it = _channel_event_recorder_map.find(name);
    return it != _channel_event_recorder_map.end() ? it->second : nullptr;
}

int64_t BackupRequestDScheduler::get_dynamic_timeout_ms(const std::string& name) {
    std::shared_ptr<ChannelEventRecorder> recorder = find(name);
    if (recorder == nullptr || !(recorder->option.dynamic_timeout_ratio < 1) ||
        !recorder->timeout_circuit_breaker.Admit()) {
        return -1;
    }
    return recorder->latency_recorder._dynamic_timeout_ms.load();
}

int64_t BackupRequestDScheduler::get_dynamic_timeout_ms_for_backup(const std::string& name) {
    std::shared_ptr<ChannelEventRecorder> recorder = find(name);
    if (recorder == nullptr || !(recorder->option.dynamic_timeout_ratio_for_backup > 1) ||
        !recorder->timeout_circuit_breaker.Admit()) {
        return -1;
    }
    const int64_t backup_ms = recorder->latency_recorder._dynamic_backup_request_ms.load();
    if (backup_ms <= 0) {
        return -1;
    }
    return static_cast<int64_t>(static_cast<double>(backup_ms) *
                                recorder->option.dynamic_timeout_ratio_for_backup);
}

int64_t BackupRequestDScheduler::get_dynamic_backup_request_ms(const std::string& name,
                                                               int64_t dynamic_timeout_ms,
                                                               int64_t upstream_timeout_ms,
                                                               bool& bp_circuit) {
    std::shared_ptr<ChannelEventRecorder> recorder = find(name);
    if (recorder == nullptr) {
        return -1;
    }
    CircuitBreaker& breaker = recorder->bp_circuit_breaker;
    bp_circuit = !breaker.Admit();
    if (bp_circuit) {
        return -1;
    }
    const DSchedulerOption& option = recorder->option;
    if (!(option.dynamic_backup_request_ratio < 1)) {
        return -1;
    }
    int64_t backup_ms = recorder->latency_recorder._dynamic_backup_request_ms.load();
    if (option.use_dynamic_backup_request_quota_ratio) {
        const int64_t upstream = dynamic_timeout_ms > 0 ? dynamic_timeout_ms : upstream_timeout_ms;
        const int64_t quota_ms = recorder->latency_recorder._dynamic_backup_request_quota_ms.load();
        if (quota_ms > 0 && quota_ms < upstream && upstream - quota_ms < backup_ms) {
            backup_ms = upstream - quota_ms;
        }
    }
    return backup_ms >= option.minimum_backup_request_ms ? backup_ms : -1;
}

void BackupRequestDScheduler::report_event(const std::string& name, bool is_send_backup_request,
                                           int64_t latency_ms) {
    std::shared_ptr<ChannelEventRecorder> recorder = find(name);
    if (recorder != nullptr) {
        recorder->latency_recorder.Record(latency_ms);
        recorder->bp_circuit_breaker.Record(is_send_backup_request ? 1 : 0);
    }
}

void BackupRequestDScheduler::report_timeout_event(const std::string& name, bool is_timeout) {
    std::shared_ptr<ChannelEventRecorder> recorder = find(name);
    if (recorder != nullptr) {
        recorder->timeout_circuit_breaker.Record(is_timeout ? 1 : 0);
    }
}

void BackupRequestDScheduler::report_retry_event(const std::string& name, int retry_count) {
    std::shared_ptr<ChannelEventRecorder> recorder = find(name);
    if (recorder != nullptr) {
        recorder->retry_circuit_breaker.Record(retry_count);
    }
}

// ------------------------------------------------------------------------------------ policy

DynamicTimeoutPolicy::DynamicTimeoutPolicy(const std::string& name)
    : _dbackup_on(false),
      _dtimeout_on(false),
      _dquota_on(false),
      _retry_on(false),
      _sbackup_on(false),
      _dynamic_scheduler_init(false),
      _dscheduler_tid(0),
      _name(name) {}

DynamicTimeoutPolicy::~DynamicTimeoutPolicy() { stop_dscheduler(); }

void DynamicTimeoutPolicy::UpdateConfig(const mesh::TimeoutPolicyConfig* config) {
    DSchedulerOption option;
    if (config != nullptr) {
#define ZELNO_TAKE_FIELD(field)           \
    if (config->has_##field()) {          \
        option.field = config->field();   \
    }
        ZELNO_TAKE_FIELD(dynamic_timeout_ratio)
        ZELNO_TAKE_FIELD(dynamic_timeout_ratio_for_backup)
        ZELNO_TAKE_FIELD(timeout_circuit_breaker_boundary)
        ZELNO_TAKE_FIELD(dynamic_backup_request_ratio)
        ZELNO_TAKE_FIELD(circuit_breaker_lower_boundary)
        ZELNO_TAKE_FIELD(dynamic_backup_request_quota_ratio)
        ZELNO_TAKE_FIELD(use_dynamic_backup_request_quota_ratio)
        ZELNO_TAKE_FIELD(minimum_backup_request_ms)
        ZELNO_TAKE_FIELD(bp_circuit_bucket_size)
        ZELNO_TAKE_FIELD(bp_circuit_bucket_threshold)
        ZELNO_TAKE_FIELD(retry_enable)
        ZELNO_TAKE_FIELD(retry_circuit_breaker_boundary)
        ZELNO_TAKE_FIELD(retry_circuit_bucket_size)
        ZELNO_TAKE_FIELD(retry_circuit_bucket_threshold)
#undef ZELNO_TAKE_FIELD
        for (const auto& rule : config->propagated_timeout_policy()) {
            _propagated_timeout_policies.push_back(rule);
        }
    }
    update_dscheduler(option);
}

void DynamicTimeoutPolicy::update_dscheduler(const DSchedulerOption& option) {
    if (!_dynamic_scheduler_init) {
        _dynamic_scheduler.add_channel(_name, option);
        _dynamic_scheduler_init = true;
    } else {
        std::shared_ptr<ChannelEventRecorder> recorder = _dynamic_scheduler.find(_name);
        if (recorder != nullptr) {
            DynamicLatencyRecorder& latency = recorder->latency_recorder;
            DSchedulerOption& kept = recorder->option;
            if (IsFraction(option.dynamic_backup_request_ratio)) {
                latency._dynamic_backup_request_ratio.store(option.dynamic_backup_request_ratio);
                kept.dynamic_backup_request_ratio = option.dynamic_backup_request_ratio;
            }
            if (IsFraction(option.dynamic_timeout_ratio)) {
                latency._dynamic_timeout_ratio.store(option.dynamic_timeout_ratio);
                kept.dynamic_timeout_ratio = option.dynamic_timeout_ratio;
            }
            if (IsFraction(option.dynamic_backup_request_quota_ratio)) {
                latency._dynamic_backup_request_quota_ratio.store(
                    option.dynamic_backup_request_quota_ratio);
                kept.dynamic_backup_request_quota_ratio = option.dynamic_backup_request_quota_ratio;
            }
            if (option.dynamic_timeout_ratio_for_backup >= 1) {
                kept.dynamic_timeout_ratio_for_backup = option.dynamic_timeout_ratio_for_backup;
            }
            kept.use_dynamic_backup_request_quota_ratio =
                option.use_dynamic_backup_request_quota_ratio;
            kept.minimum_backup_request_ms = option.minimum_backup_request_ms;
            if (IsFraction(option.circuit_breaker_lower_boundary)) {
                recorder->bp_circuit_breaker.set_boundary(option.circuit_breaker_lower_boundary);
                kept.circuit_breaker_lower_boundary = option.circuit_breaker_lower_boundary;
            }
            if (IsFraction(option.timeout_circuit_breaker_boundary)) {
                recorder->timeout_circuit_breaker.set_boundary(
                    option.timeout_circuit_breaker_boundary);
                kept.timeout_circuit_breaker_boundary = option.timeout_circuit_breaker_boundary;
            }
        }
    }
    const double backup_ratio = option.dynamic_backup_request_ratio;
    const double timeout_ratio = option.dynamic_timeout_ratio;
    _dtimeout_on = timeout_ratio > 0 && timeout_ratio < 1;
    _dquota_on = option.dynamic_timeout_ratio_for_backup > 1;
    _retry_on = option.retry_enable;
    if (backup_ratio > 0 && backup_ratio < 1) {
        _dbackup_on = true;
        start_dscheduler();
        return;
    }
    _dbackup_on = false;
    if (option.circuit_breaker_lower_boundary > 0 && option.circuit_breaker_window_size > 0) {
        _sbackup_on = true;
    }
    if (_dtimeout_on || _retry_on || _dquota_on || _sbackup_on) {
        start_dscheduler();
    } else {
        stop_dscheduler();
    }
}

void DynamicTimeoutPolicy::start_dscheduler() {
    if (_dscheduler_tid != 0) {
        return;
    }
    if (zthread_start_background(&_dscheduler_tid, nullptr, run_iterate_dscheduler, this) != 0) {
        LOG(FATAL) << "Fail to start zthread";
        _dscheduler_tid = 0;
    }
}

void DynamicTimeoutPolicy::stop_dscheduler() {
    if (_dscheduler_tid != 0) {
        zthread_stop(_dscheduler_tid);
        zthread_join(_dscheduler_tid, nullptr);
        _dscheduler_tid = 0;
    }
    _retry_on = false;
}

void DynamicTimeoutPolicy::RunSchedulerPassOnce() {
    if (!_dbackup_on && !_dtimeout_on && !_dquota_on && !_retry_on && !_sbackup_on) {
        return;
    }
    const int64_t qps = _latency_rec.qps(FLAGS_backup_request_ratio_window_second);
    std::shared_ptr<ChannelEventRecorder> recorder = _dynamic_scheduler.find(_name);
    if (recorder == nullptr) {
        return;
    }
    recorder->latency_recorder.update_dynamic_ratio_latency();
    recorder->bp_circuit_breaker.update_diversion_status(_name, qps);
    recorder->timeout_circuit_breaker.update_diversion_status(_name, qps);
    recorder->retry_circuit_breaker.update_diversion_status(_name, qps);
}

void* DynamicTimeoutPolicy::run_iterate_dscheduler(void* arg) {
    DynamicTimeoutPolicy* policy = static_cast<DynamicTimeoutPolicy*>(arg);
    while (zthread_usleep(1000000) == 0) {
        policy->RunSchedulerPassOnce();
    }
    return nullptr;
}

bool DynamicTimeoutPolicy::OnRpcBegin(Controller* cntl) {
    const int64_t timeout_ms = cntl->timeout_ms();
    int64_t dynamic_ms = 0;
    if (_dtimeout_on) {
        dynamic_ms = _dynamic_scheduler.get_dynamic_timeout_ms(_name);
        if (dynamic_ms > 0 && dynamic_ms < timeout_ms) {
            cntl->set_timeout_ms(dynamic_ms);
        }
    } else if (_dquota_on) {
        dynamic_ms = _dynamic_scheduler.get_dynamic_timeout_ms_for_backup(_name);
        if (dynamic_ms > 0) {
            cntl->set_timeout_ms(dynamic_ms);
        }
    } else {
        dynamic_ms = 0;
    }
    if (_dbackup_on) {
        bool bp_circuit = false;
        const int64_t backup_ms = _dynamic_scheduler.get_dynamic_backup_request_ms(
            _name, dynamic_ms, cntl->timeout_ms(), bp_circuit);
        if (backup_ms > 0) {
            cntl->set_backup_request_ms(backup_ms);
        } else if (bp_circuit) {
            cntl->set_backup_request_ms(-1);
        }
    } else if (_sbackup_on) {
        std::shared_ptr<ChannelEventRecorder> recorder = _dynamic_scheduler.find(_name);
        if (recorder != nullptr && !recorder->bp_circuit_breaker.Admit()) {
            cntl->set_backup_request_ms(-1);
        }
    }
    return !TtlDropRequest(cntl);
}

bool DynamicTimeoutPolicy::TtlDropRequest(Controller* cntl) {
    if (_propagated_timeout_policies.empty()) {
        return false;
    }
    const boost::intrusive_ptr<const Context> context = cntl->context();
    if (context == nullptr || context->req_deadline_ms() <= 0) {
        return false;
    }
    const mesh::TimeoutPolicyConfig::PropagatedTimeoutPolicy* rule = nullptr;
    for (const auto& candidate : _propagated_timeout_policies) {
        if (!candidate.has_match_tag() || candidate.match_tag().key().empty()) {
            rule = &candidate;
            break;
        }
        std::string value;
        if (context->FindValue(candidate.match_tag().key(), &value) &&
            value == candidate.match_tag().value()) {
            rule = &candidate;
            break;
        }
    }
    if (rule == nullptr) {
        return false;
    }
    const int32_t left_ms =
        static_cast<int32_t>(context->req_deadline_ms() - base::cpuwide_time_ms());
    const int64_t timeout_ms = cntl->timeout_ms();
    // The time left, raised to the rule's minimum share of the call's own time-out.
    auto decreased = [&]() {
        int64_t value = left_ms;
        if (rule->has_min_timeout_ratio()) {
            const int64_t floor_ms =
                static_cast<int64_t>(static_cast<double>(timeout_ms) * rule->min_timeout_ratio());
            value = std::max(value, floor_ms);
        }
        return AtLeastOneMs(value);
    };
    if (left_ms <= 0) {
        if (rule->allow_drop()) {
            return true;
        }
        if (left_ms < timeout_ms && rule->allow_decr()) {
            cntl->set_timeout_ms(decreased());
        }
        return false;
    }
    if (left_ms < timeout_ms) {
        if (rule->allow_decr()) {
            cntl->set_timeout_ms(decreased());
        }
        return false;
    }
    if (timeout_ms > 0 && left_ms > timeout_ms && rule->allow_incr()) {
        int64_t value = left_ms > 5 ? left_ms - 5 : left_ms;
        if (rule->has_max_timeout_ratio()) {
            value = std::min(value, static_cast<int64_t>(static_cast<double>(timeout_ms) *
                                                         rule->max_timeout_ratio()));
        }
        cntl->set_timeout_ms(AtLeastOneMs(value));
    }
    return false;
}

void DynamicTimeoutPolicy::OnRpcEnd(Controller* cntl) {
    const int64_t latency_us = base::gettimeofday_us() - cntl->begin_time_us();
    const bool backup = cntl->has_backup_request();
    _dynamic_scheduler.report_event(_name, backup, latency_us / 1000);
    _latency_rec << latency_us;
    _dynamic_scheduler.report_timeout_event(_name,
                                            cntl->Failed() && cntl->ErrorCode() == ERPCTIMEDOUT);
    if (_retry_on) {
        _dynamic_scheduler.report_retry_event(_name, cntl->retried_count() - (backup ? 1 : 0));
    }
}

bool DynamicTimeoutPolicy::allow_retry() {
    if (!_retry_on) {
        return false;
    }
    std::shared_ptr<ChannelEventRecorder> recorder = _dynamic_scheduler.find(_name);
    return recorder != nullptr && recorder->retry_circuit_breaker.Admit();
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
