#include "client/report_client.h"

#include <errno.h>

#include <mutex>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "client/client_access_mode.h"
#include "client/request_key.h"
#include "common/closure_helper.h"
#include "common/config.h"
#include "common/master_tracker.h"
#include "common/types.h"
#include "proto/redacted_text.h"
#include "zelno-rpc/reloadable_flags.h"

DEFINE_int32(tovrafs_client_heartbeat_interval_s, 5, "interval between each heartbeat (in second)");
namespace {
const bool g_heartbeat_interval_validated = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_tovrafs_client_heartbeat_interval_s, zelno::rpc::PositiveInteger);
}  // namespace

namespace tovrafs {

void ReportClient::ReportTimer::run_timer() { _owner->report(); }

bool ReportClient::ReportTimer::interval_changed() {
    const int timeout_ms = FLAGS_tovrafs_client_heartbeat_interval_s * 1000;
    if (timeout_ms == _timeout_ms) {
        return false;
    }
    _timeout_ms = timeout_ms;
    return true;
}

ReportClient* ReportClient::GetInstance() { return Singleton<ReportClient>::get(); }

ReportClient::ReportClient() : _client_control_stub(get_local_addr()) {}

void ReportClient::set_ns_name(const std::string& name) {
    std::unique_lock<zthread::Mutex> lock(_mutex);
    _ns_name = name;
}

int ReportClient::start() {
    bool expected = false;
    if (!_started.compare_exchange_strong(expected, true)) {
        LOG(NOTICE) << "report client already started";
        return 0;
    }
    _report_timer.reset(new ReportTimer);
    _report_timer->init(this, FLAGS_tovrafs_client_heartbeat_interval_s * 1000);
    _report_timer->start();
    return 0;
}

void ReportClient::stop() {
    bool expected = true;
    if (!_started.compare_exchange_strong(expected, false)) {
        LOG(NOTICE) << "report client already stopped";
        return;
    }
    if (_report_timer != nullptr) {
        _report_timer->destroy();
        _report_timer->join();
        _report_timer.reset();
    }
}

void ReportClient::report() {
    if (!_started.load()) {
        LOG(NOTICE) << "skip report, report client has not been started yet";
        return;
    }
    std::string ns_name;
    {
        std::unique_lock<zthread::Mutex> lock(_mutex);
        ns_name = _ns_name;
    }
    if (ns_name.empty()) {
        LOG(NOTICE) << "fail to schedule report client due to empty ns_name.";
        return;
    }
    const base::EndPoint leader = MasterTracker::GetInstance()->get_leader();
    const uint64_t rpc_log_id = next_log_id();
    const uint64_t sequence = _next_sequence.fetch_add(1);
    auto* request = new ClientReportRequest;
    request->mutable_req_id()->set_log_id(rpc_log_id);
    request->set_ns_name(ns_name);
    request->set_version(g_tovrafs_client_version.load());
    auto* response = new ClientReportResponse;
    _client_control_stub.client_report(
        leader, request, response,
        create_pb_closure([this, request, response, ns_name, rpc_log_id, sequence]() {
            handle_reply(*response, ns_name, rpc_log_id, sequence);
            delete response;
            delete request;
        }),
        nullptr);
}

void ReportClient::handle_reply(const ClientReportResponse& response, const std::string& ns_name,
                                uint64_t rpc_log_id, uint64_t sequence) {
    const int code = response.status().errcode();
    const bool has_mode = (code == 0 || code == EACCES) && response.has_authgroups() &&
                          response.has_client_ip();
    LOG(INFO) << "client report, rpc_log_id: " << rpc_log_id << ", ns_name: " << ns_name
              << ", authgroups:"
              << (response.has_authgroups() ? redacted_short_text(response.authgroups()) : "")
              << ", client_ip:" << response.client_ip() << ", st: { errcode: " << code
              << ", errmsg: " << response.status().errmsg() << " }";
    if (!has_mode) {
        return;
    }
    const int mode = valid_client_auth_mode(response.client_ip(), ns_name, response.authgroups());
    std::unique_lock<zthread::Mutex> lock(_apply_mutex);
    if (sequence <= _applied_sequence) {
        LOG(INFO) << "skip the reply of an older report, rpc_log_id: " << rpc_log_id;
        return;
    }
    _applied_sequence = sequence;
    store_client_auth_mode(mode, false);
}

}  // namespace tovrafs
