#include "metaserver/namespace_service_access.h"

#include <errno.h>

#include <atomic>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "common/master_tracker.h"
#include "common/text_helpers.h"
#include "metaserver/namespace.h"
#include "proto/access_mode.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/reloadable_flags.h"

DEFINE_int32(tovrafs_metaserver_access_refresh_s, 10,
             "the interval to refresh the access groups of the namespaces from the master, in "
             "seconds");

namespace {
const bool g_access_refresh_validated = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_tovrafs_metaserver_access_refresh_s, zelno::rpc::PositiveInteger);
}  // namespace

namespace tovrafs {

namespace {

const int kListTimeoutMs = 3000;
const int kFirstRefreshMs = 1000;

}  // namespace

bool NamespaceAccessGroups::RefreshTimer::interval_changed() {
    const int timeout_ms = FLAGS_tovrafs_metaserver_access_refresh_s * 1000;
    if (timeout_ms == _timeout_ms) {
        return false;
    }
    _timeout_ms = timeout_ms;
    return true;
}

NamespaceAccessGroups::NamespaceAccessGroups()
    : _table(std::make_shared<const Table>()), _is_started(false) {}

NamespaceAccessGroups::~NamespaceAccessGroups() { stop(); }

void NamespaceAccessGroups::start() {
    if (_is_started) {
        return;
    }
    // The first listing comes soon; the timer takes the flag's period after it.
    CHECK_EQ(0, _timer.init(this, kFirstRefreshMs));
    _timer.start();
    _is_started = true;
}

void NamespaceAccessGroups::stop() {
    if (!_is_started) {
        return;
    }
    _timer.destroy();
    _timer.join();
    _is_started = false;
}

void NamespaceAccessGroups::refresh() {
    if (!MasterTracker::GetInstance()->is_started()) {
        return;
    }
    const base::EndPoint leader = MasterTracker::GetInstance()->get_leader();
    zelno::rpc::Channel channel;
    if (channel.Init(leader, nullptr) != 0) {
        LOG(WARNING) << "fail to reach the master " << base::endpoint2str(leader).c_str()
                     << " for the access groups";
        return;
    }
    NamespaceManagerService_Stub stub(&channel);
    ListNamespaceWithNameRequest request;
    request.mutable_req_id()->mutable_node()->set_ip(0);
    request.mutable_req_id()->mutable_node()->set_port(0);
    request.mutable_req_id()->set_log_id(0);
    request.set_query_authgroup(true);
    ListNamespaceWithNameResponse response;
    zelno::rpc::Controller cntl;
    cntl.set_timeout_ms(kListTimeoutMs);
    stub.list_namespace(&cntl, &request, &response, nullptr);
    if (cntl.Failed()) {
        LOG(WARNING) << "fail to list the access groups from " << base::endpoint2str(leader).c_str()
                     << ": " << cntl.ErrorText();
        return;
    }
    if (response.status().errcode() != 0) {
        LOG(WARNING) << "fail to list the access groups from " << base::endpoint2str(leader).c_str()
                     << ": " << response.status().errcode() << " "
                     << response.status().errmsg();
        return;
    }
    update(response);
}

void NamespaceAccessGroups::update(const ListNamespaceWithNameResponse& listing) {
    auto table = std::make_shared<Table>();
    for (const ListNamespaceResponse& row : listing.namespace_lists()) {
        if (!row.has_nsid() || !row.has_authgroup()) {
            continue;
        }
        Entry& entry = (*table)[row.nsid()];
        entry.name = row.ns_name();
        entry.group = row.authgroup();
    }
    std::atomic_store(&_table, std::shared_ptr<const Table>(std::move(table)));
}

base::Status NamespaceAccessGroups::check(Namespace* ns, const zelno::rpc::Controller* cntl,
                                          bool is_change) const {
    if (cntl == nullptr || ns->is_forwarded_by_member(cntl)) {
        return base::Status::OK();
    }
    const std::shared_ptr<const Table> table = std::atomic_load(&_table);
    auto it = table->find(ns->nsid());
    if (it == table->end()) {
        return base::Status::OK();
    }
    const AuthMode mode = access_mode_from_group(it->second.group, it->second.name,
                                                 base::ip2int(cntl->remote_side().ip));
    if (mode == AUTH_MODE_FORBID ||
        (is_change && mode != AUTH_MODE_NONE && mode != AUTH_MODE_READ_WRITE)) {
        LOG(WARNING) << "refuse " << (is_change ? "change" : "read") << " of namespace "
                     << ns->nsid() << " from " << base::endpoint2str(cntl->remote_side()).c_str()
                     << ", access mode " << AuthMode_Name(mode);
        return base::Status(EACCES, "no permission");
    }
    return base::Status::OK();
}

}  // namespace tovrafs
