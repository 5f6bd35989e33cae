#include "common/rpc_call.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/clock.h"
#include "base/errno.h"
#include "base/fast_rand.h"
#include "base/logging.h"
#include "proto/dataserver.pb.h"
#include "proto/error_codes.h"
#include "raft/util.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zthread/zthread.h"
#include "zvar/zvar.h"

DEFINE_int64(call_total_timeout_ms, 10000, "rpc call total timeout in ms");
DEFINE_int64(call_rpc_timeout_ms, 5000, "rpc call timeout in ms");
DEFINE_int64(connect_timeout_ms, 3000, "rpc call connect timeout in ms");
DEFINE_int64(retry_interval_ms, 1500, "rpc call retry interval in ms");
DEFINE_int64(overcrowded_retry_interval_ms, 2,
             "rpc call retry interval when overcrowded happend, in ms");
DEFINE_int64(max_retry_interval_ms, 10000, "max rpc call retry interval in ms");
DEFINE_int64(min_fast_retry_interval_ms, 100, "min fast rpc call retry interval in ms");
DEFINE_bool(tovrafs_enable_fixed_retry_interval, false, "retry interval whether fixed");

namespace {
const bool g_flags_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_call_total_timeout_ms,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_call_rpc_timeout_ms,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_connect_timeout_ms,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_retry_interval_ms,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_overcrowded_retry_interval_ms,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_max_retry_interval_ms,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_min_fast_retry_interval_ms,
                                           zelno::rpc::PositiveInteger);
}  // namespace

namespace tovrafs {

// Metrics of every cluster call. Created on first use so that static start-up order never matters.
namespace {
struct CallMetrics {
    zvar::LatencyRecorder latency{"rpc_call", "proc"};
    zvar::LatencyRecorder read_latency{"rpc_call_read", "proc"};
    zvar::IntRecorder read_avg_size{"rpc_call_read", "avg_size"};
    zvar::Window<zvar::IntRecorder> read_avg_size_second{"rpc_call_read", "avg_size_second",
                                                         &read_avg_size, 1};
    zvar::Adder<int64_t> read_bytes{"rpc_call_read", "bytes"};
    zvar::Adder<int64_t> read_flying{"rpc_call_read", "flying"};
    zvar::Adder<int64_t> succ{"rpc_call", "succ"};
    zvar::Adder<int64_t> timeout{"rpc_call", "timeout"};
    zvar::Adder<int64_t> fail{"rpc_call", "fail"};
    zvar::Adder<int64_t> retry{"rpc_call", "retry"};
    zvar::Adder<int64_t> redirect{"rpc_call", "redirect"};
    zvar::Adder<int64_t> overcrowded{"rpc_call", "overcrowded"};
    zvar::Window<zvar::Adder<int64_t>> succ_min{"rpc_call", "succ_minute", &succ, 60};
    zvar::Window<zvar::Adder<int64_t>> timeout_min{"rpc_call", "timeout_minute", &timeout, 60};
    zvar::Window<zvar::Adder<int64_t>> fail_min{"rpc_call", "fail_minute", &fail, 60};
    zvar::Window<zvar::Adder<int64_t>> retry_min{"rpc_call", "retry_minute", &retry, 60};
    zvar::Window<zvar::Adder<int64_t>> redirect_min{"rpc_call", "redirect_minute", &redirect, 60};
    zvar::Window<zvar::Adder<int64_t>> overcrowded_min{"rpc_call", "overcrowded_minute",
                                                       &overcrowded, 60};
};

CallMetrics& metrics() {
    static CallMetrics* m = new CallMetrics;  // never destroyed: calls may end during exit
    return *m;
}

// Created with the process, as the other metric families are.
const bool g_metrics_created = (metrics(), true);

int64_t now_us() { return base::cpuwide_time_us(); }

}  // namespace

ArrayErrorPolicy::ArrayErrorPolicy(const int* codes, size_t n)
    : _error_codes(new int[n == 0 ? 1 : n]), _n(n) {
    if (n > 0) {
        memcpy(_error_codes, codes, n * sizeof(int));
    }
}

ArrayErrorPolicy::~ArrayErrorPolicy() { delete[] _error_codes; }

bool ArrayErrorPolicy::succeeds_as_well(int code) const {
    return std::find(_error_codes, _error_codes + _n, code) != _error_codes + _n;
}

ErrorPolicy* error_policy_from_array(const int* codes, size_t n) {
    return new ArrayErrorPolicy(codes, n);
}

RpcCallOptions::RpcCallOptions()
    : log_id(static_cast<uint64_t>(-1)),
      call_total_timeout_ms(static_cast<int32_t>(FLAGS_call_total_timeout_ms)),
      call_rpc_timeout_ms(static_cast<int32_t>(FLAGS_call_rpc_timeout_ms)),
      connect_timeout_ms(static_cast<int32_t>(FLAGS_connect_timeout_ms)),
      retry_interval_ms(static_cast<int32_t>(FLAGS_retry_interval_ms)),
      max_retry_interval_ms(static_cast<int32_t>(FLAGS_max_retry_interval_ms)),
      need_retry(true),
      hostdown_retry(false),
      redirect(false),
      end_on_busy(false),
      need_fast_retry(false),
      error_policy(nullptr),
      backup_addrs(nullptr),
      rpc_channel(nullptr),
      max_connections(-1) {}

RpcCallOptions::~RpcCallOptions() {
    delete backup_addrs;
    backup_addrs = nullptr;
    error_policy = nullptr;
}

RpcCallOptions::RpcCallOptions(const RpcCallOptions& rhs) : backup_addrs(nullptr) { *this = rhs; }

RpcCallOptions& RpcCallOptions::operator=(const RpcCallOptions& rhs) {
    if (this == &rhs) {
        return *this;
    }
    log_id = rhs.log_id;
    call_total_timeout_ms = rhs.call_total_timeout_ms;
    call_rpc_timeout_ms = rhs.call_rpc_timeout_ms;
    connect_timeout_ms = rhs.connect_timeout_ms;
    retry_interval_ms = rhs.retry_interval_ms;
    max_retry_interval_ms = rhs.max_retry_interval_ms;
    need_retry = rhs.need_retry;
    hostdown_retry = rhs.hostdown_retry;
    redirect = rhs.redirect;
    end_on_busy = rhs.end_on_busy;
    need_fast_retry = rhs.need_fast_retry;
    error_policy = rhs.error_policy;
    std::vector<base::EndPoint>* copy =
        rhs.backup_addrs == nullptr ? nullptr : new std::vector<base::EndPoint>(*rhs.backup_addrs);
    delete backup_addrs;
    backup_addrs = copy;
    rpc_channel = rhs.rpc_channel;
    max_connections = rhs.max_connections;
    return *this;
}

FakeAuthenticator* FakeAuthenticator::_slots = nullptr;

int FakeAuthenticator::GenerateCredential(std::string*) const { return 0; }

int FakeAuthenticator::VerifyCredential(const std::string&, const base::EndPoint&,
                                        zelno::rpc::AuthContext*) const {
    return 0;
}

void FakeAuthenticator::init_authenticators() { _slots = new FakeAuthenticator[256]; }

const FakeAuthenticator* FakeAuthenticator::get(int n) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, init_authenticators);
    const uint64_t slots = static_cast<uint64_t>(std::min(std::max(n, 1), 256));
    return &_slots[base::fast_rand() % slots];
}

bool is_retryable_code(int code) {
    if (code >= 98 && code <= 113) {
        return true;
    }
    switch (code) {
    case zelno::rpc::ERPCTIMEDOUT:
    case zelno::rpc::EFAILEDSOCKET:
    case zelno::rpc::EEOF:
    case zelno::rpc::ELOGOFF:
    case zelno::rpc::ELIMIT:
    case EAGAIN:
    case EBUSY:
    case ETIMEDOUT:
    case EINPROGRESS:
    case ENOTLEADER:
    case EREDIRECT:
    case EDUPLICATE:
    case EEXCEEDLIMIT:
    case -20:  // the thread library's ESTOP
        return true;
    default:
        return false;
    }
}

AttemptOutcome decide_attempt_outcome(const RpcCallOptions& options, const AttemptResult& r) {
    const int c = r.code;
    if (c == 0) {
        return AttemptOutcome::kSuccess;
    }
    // Only a server's answer can be an accepted code: the transport failing with, say, ENOENT
    // must not end the call as a success with an empty response.
    if (!r.controller_failed && options.error_policy != nullptr &&
        options.error_policy->succeeds_as_well(c)) {
        return AttemptOutcome::kSuccess;
    }
    if (options.end_on_busy && c == EBUSY && !r.controller_failed) {
        return AttemptOutcome::kBusy;
    }
    if (r.elapsed_us >= static_cast<int64_t>(options.call_total_timeout_ms) * 1000) {
        return AttemptOutcome::kTimeout;
    }
    const bool not_leader = (c == ENOTLEADER || c == EREDIRECT);
    if (not_leader && !options.redirect) {
        return AttemptOutcome::kRedirectRefused;
    }
    if (not_leader && r.has_usable_hint) {
        return AttemptOutcome::kFollowHint;
    }
    if (c == zelno::rpc::EOVERCROWDED && !options.need_fast_retry) {
        return AttemptOutcome::kOvercrowdedWait;
    }
    if (!options.need_retry) {
        return AttemptOutcome::kFail;
    }
    if (!options.hostdown_retry && (c == ECONNRESET || c == ECONNREFUSED || c == EHOSTDOWN)) {
        return AttemptOutcome::kFail;
    }
    return is_retryable_code(c) ? AttemptOutcome::kRetry : AttemptOutcome::kFail;
}

void choose_backup_target(std::vector<base::EndPoint>* backups, base::EndPoint* target) {
    if (backups == nullptr || backups->empty()) {
        return;
    }
    size_t n = backups->size();
    for (size_t i = 0; i < backups->size(); ++i) {
        if (same_endpoint((*backups)[i], *target)) {
            std::swap((*backups)[i], backups->back());
            n = backups->size() - 1;
            break;
        }
    }
    if (n > 0) {
        *target = (*backups)[base::fast_rand_less_than(n)];
    }
}

base::Status status_of(const Status& status) {
    if (status.errcode() != 0) {
        return base::Status(status.errcode(), status.errmsg());
    }
    return base::Status::OK();
}

void fill_status(Status* status, int code, const std::string& text) {
    status->set_errcode(code);
    status->set_errmsg(text);
}

base::EndPoint hint_of(const Status& status) {
    if (!status.has_leader_hint()) {
        return base::EndPoint();
    }
    return base::EndPoint(base::int2ip(status.leader_hint().ip()), status.leader_hint().port());
}

RpcCallBase::RpcCallBase(base::EndPoint local_addr, const base::EndPoint& remote_addr,
                         const google::protobuf::Message* request,
                         google::protobuf::Message* response, google::protobuf::Closure* done,
                         const std::string& desc, const RpcCallOptions* options,
                         const base::IOBuf* request_attachment, base::IOBuf* response_attachment)
    : _local_addr(local_addr),
      _remote_addr(remote_addr),
      _first_addr(remote_addr),
      _request(request),
      _response(response),
      _request_attachment(request_attachment),
      _response_attachment(response_attachment),
      _done(done),
      _call_begin_us(now_us()),
      _retry_times(0),
      _next_overcrowded_delay_ms(FLAGS_overcrowded_retry_interval_ms),
      _should_reset_controller(false),
      _desc(desc) {
    if (options != nullptr) {
        _options = *options;
    }
    if (_options.log_id == static_cast<uint64_t>(-1)) {
        _options.log_id = base::fast_rand();
    }
    _is_read_request =
        request->GetDescriptor()->full_name() == ReadDataRequest::descriptor()->full_name();
    if (_is_read_request) {
        metrics().read_flying << 1;
    }
}

RpcCallBase::~RpcCallBase() {
    if (_is_read_request) {
        metrics().read_flying << -1;
    }
}

std::string RpcCallBase::prefix(const base::EndPoint& target) const {
    std::string text = "send " + _request->GetDescriptor()->full_name() + " to " +
                       base::endpoint2str(target).c_str() +
                       " log_id: " + std::to_string(_options.log_id);
    return text;
}

bool RpcCallBase::is_configured_member(const base::EndPoint& ep) const {
    if (same_endpoint(ep, _first_addr) || same_endpoint(ep, _remote_addr)) {
        return true;
    }
    if (_options.backup_addrs != nullptr) {
        for (const base::EndPoint& member : *_options.backup_addrs) {
            if (same_endpoint(member, ep)) {
                return true;
            }
        }
    }
    return false;
}

void RpcCallBase::call() {
    if (_should_reset_controller) {
        _cntl.Reset();
    } else {
        _should_reset_controller = true;
    }
    _cntl.set_log_id(_options.log_id);
    if (_request_attachment != nullptr) {
        _cntl.request_attachment() = *_request_attachment;
    }
    const int64_t elapsed_us = now_us() - _call_begin_us;
    if (elapsed_us >= static_cast<int64_t>(_options.call_total_timeout_ms) * 1000) {
        metrics().timeout << 1;
        _cntl.SetFailed(ETIMEDOUT, "rpc call timeout");
        raft::run_closure_in_zthread(this, false);
        return;
    }
    if (_options.rpc_channel != nullptr) {
        call_method(_options.rpc_channel, &_cntl, _request, _response, this);
        return;
    }
    zelno::rpc::ChannelOptions channel_options;
    channel_options.connect_timeout_ms = _options.connect_timeout_ms;
    channel_options.timeout_ms = static_cast<int32_t>(
        std::min<int64_t>(_options.call_rpc_timeout_ms,
                          _options.call_total_timeout_ms - elapsed_us / 1000));
    channel_options.max_retry = 0;
    channel_options.connection_type = zelno::rpc::CONNECTION_TYPE_SINGLE;
    if (_options.max_connections > 1) {
        channel_options.auth = FakeAuthenticator::get(_options.max_connections);
    }
    zelno::rpc::Channel channel;
    if (channel.Init(_remote_addr, &channel_options) != 0) {
        metrics().fail << 1;
        _cntl.SetFailed(EAGAIN, "channel init failed");
        raft::run_closure_in_zthread(this, false);
        return;
    }
    call_method(&channel, &_cntl, _request, _response, this);
}

int64_t RpcCallBase::get_next_delay_ms() {
    ++_retry_times;
    const int64_t left =
        _options.call_total_timeout_ms - (now_us() - _call_begin_us) / 1000 - 3;
    if (FLAGS_tovrafs_enable_fixed_retry_interval) {
        return std::min<int64_t>(_options.retry_interval_ms, left);
    }
    int64_t d = static_cast<int64_t>(_options.retry_interval_ms) * _retry_times;
    d = std::min(d, left);
    d = std::max<int64_t>(d, _options.retry_interval_ms);
    d = std::min<int64_t>(d, _options.max_retry_interval_ms);
    return d;
}

void RpcCallBase::Run() {
    const int64_t elapsed_us = now_us() - _call_begin_us;
    AttemptResult result;
    std::string text;
    if (_cntl.Failed()) {
        result.code = _cntl.ErrorCode();
        result.controller_failed = true;
        text = _cntl.ErrorText();
    } else {
        base::Status st = get_status(_response);
        result.code = st.error_code();
        text = st.error_str();
    }
    result.elapsed_us = elapsed_us;
    const bool not_leader = (result.code == ENOTLEADER || result.code == EREDIRECT);
    base::EndPoint hint;
    if (not_leader && !result.controller_failed) {
        hint = get_redirect_addr(_response);
        // A hint is followed only to a member the caller configured: a server must not be able
        // to send the client's requests anywhere it names.
        result.has_usable_hint = !same_endpoint(hint, base::EndPoint()) &&
                                 is_configured_member(hint);
        if (!same_endpoint(hint, base::EndPoint()) && !result.has_usable_hint) {
            LOG(WARNING) << prefix(_remote_addr) << " ignores leader hint "
                         << base::endpoint2str(hint).c_str() << " outside the members " << _desc;
        }
    }
    const AttemptOutcome outcome = decide_attempt_outcome(_options, result);
    const std::string q = " retry: " + std::to_string(_retry_times) +
                          " time_us: " + std::to_string(elapsed_us) + " " + _desc;
    const int c = result.code;
    switch (outcome) {
    case AttemptOutcome::kSuccess: {
        metrics().succ << 1;
        if (_response_attachment != nullptr) {
            _response_attachment->swap(_cntl.response_attachment());
        } else if (!_cntl.response_attachment().empty()) {
            LOG(ERROR) << "Received unexpected response_attachment through "
                       << _response->GetDescriptor()->full_name() << " from "
                       << base::endpoint2str(_remote_addr).c_str()
                       << " log_id: " << _options.log_id;
        }
        VLOG(87) << prefix(_remote_addr) << q << " response size:"
                 << (_response_attachment == nullptr ? 0 : _response_attachment->size())
                 << " status:" << c << "(" << (c == 0 ? "OK" : text) << ")";
        finish();
        return;
    }
    case AttemptOutcome::kBusy:
        LOG(WARNING) << prefix(_remote_addr) << " " << _desc << " error code:" << c
                     << " error msg:" << berror(c) << "(" << text << ")";
        finish();
        return;
    case AttemptOutcome::kTimeout:
        metrics().fail << 1;
        metrics().timeout << 1;
        LOG(WARNING) << prefix(_remote_addr) << q
                     << " fail: reached timedout_ms: " << _options.call_total_timeout_ms
                     << " error code:" << c << " error msg:" << berror(c) << "(" << text << ")";
        _response->Clear();
        fill_error(_response, ETIMEDOUT, "rpc ack timedout");
        finish();
        return;
    case AttemptOutcome::kRedirectRefused:
        metrics().fail << 1;
        VLOG(-1) << prefix(_remote_addr) << q << " fail: get redirect but not retry";
        finish();
        return;
    case AttemptOutcome::kFollowHint: {
        redirect_to_new_leader(hint);
        const int64_t delay = same_endpoint(hint, _remote_addr) ? get_next_delay_ms() : 0;
        metrics().redirect << 1;
        LOG(NOTICE) << prefix(_remote_addr) << " retry: " << _retry_times
                    << " time_us: " << elapsed_us << " need_retry: " << _options.need_retry << " "
                    << _desc << " redirect_to: " << base::endpoint2str(hint).c_str();
        _remote_addr = hint;
        _options.rpc_channel = nullptr;
        schedule(delay);
        return;
    }
    case AttemptOutcome::kOvercrowdedWait: {
        const int64_t delay = _next_overcrowded_delay_ms;
        _next_overcrowded_delay_ms = std::min<int64_t>(2 * delay, FLAGS_max_retry_interval_ms);
        LOG(NOTICE) << prefix(_remote_addr) << q << " retry_ms: " << delay
                    << " need_retry:" << _options.need_retry << " fail: "
                    << " error code:" << c << " error msg:" << berror(c) << "(" << text << ")";
        metrics().overcrowded << 1;
        schedule(delay);
        return;
    }
    case AttemptOutcome::kRetry: {
        const base::EndPoint old_target = _remote_addr;
        if (not_leader && !result.controller_failed) {
            LOG(NOTICE) << prefix(_remote_addr) << q << " no leader_hint";
        }
        if (_options.backup_addrs != nullptr && !_options.backup_addrs->empty()) {
            _options.rpc_channel = nullptr;
            choose_backup_target(_options.backup_addrs, &_remote_addr);
        }
        const int64_t delay = get_next_delay_ms();
        LOG(NOTICE) << prefix(old_target) << q << " retry_ms: " << delay
                    << " need_retry:" << _options.need_retry << " fail: "
                    << " error code: " << c << " error msg: " << berror(c) << "(" << text << ")"
                    << " backupaddrs: "
                    << (_options.backup_addrs == nullptr ? 0 : _options.backup_addrs->size());
        schedule(delay);
        return;
    }
    case AttemptOutcome::kFail:
        metrics().fail << 1;
        LOG(NOTICE) << prefix(_remote_addr) << q << " need_retry: " << _options.need_retry
                    << " fail, error code: " << c << " error msg: " << berror(c) << "(" << text
                    << ")";
        fill_error(_response, c, text);
        finish();
        return;
    }
}

void RpcCallBase::schedule(int64_t delay_ms) {
    metrics().retry << 1;
    _response->Clear();
    if (delay_ms <= 0) {
        call();
        return;
    }
    zthread_timer_t timer;
    if (zthread_timer_add(&timer, base::milliseconds_from_now(delay_ms), on_timer, this) != 0) {
        LOG(ERROR) << "Fail to add timer";
        on_timer(this);
    }
}

void RpcCallBase::on_timer(void* arg) {
    zthread_t tid;
    if (zthread_start_background(&tid, nullptr, handle_timer, arg) != 0) {
        PLOG(ERROR) << "Fail to start zthread";
        handle_timer(arg);
    }
}

void* RpcCallBase::handle_timer(void* arg) {
    static_cast<RpcCallBase*>(arg)->call();
    return nullptr;
}

void RpcCallBase::finish() {
    const int64_t elapsed_us = now_us() - _call_begin_us;
    if (_is_read_request && _response_attachment != nullptr) {
        metrics().read_latency << elapsed_us;
        metrics().read_avg_size << static_cast<int64_t>(_response_attachment->size());
        metrics().read_bytes << static_cast<int64_t>(_response_attachment->size());
    }
    metrics().latency << elapsed_us;
    google::protobuf::Closure* done = _done;
    _done = nullptr;
    done->Run();
    delete this;
}

base::Status init_stub_rpc_channel(const base::EndPoint& remote_addr,
                                   zelno::rpc::Channel* channel) {
    zelno::rpc::ChannelOptions options;
    options.connect_timeout_ms = static_cast<int32_t>(FLAGS_connect_timeout_ms);
    options.timeout_ms = static_cast<int32_t>(FLAGS_call_total_timeout_ms / 2);
    options.max_retry = 0;
    options.connection_type = zelno::rpc::CONNECTION_TYPE_SINGLE;
    if (channel->Init(remote_addr, &options) != 0) {
        return base::Status(EINVAL, "channel init failed");
    }
    return base::Status::OK();
}

}  // namespace tovrafs
