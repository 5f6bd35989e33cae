#include "client/namespace_lookup.h"

#include <errno.h>

#include "base/logging.h"
#include "client/backend_start.h"
#include "client/client_access_mode.h"
#include "client/report_client.h"
#include "client/request_key.h"
#include "common/closure_helper.h"
#include "common/config.h"
#include "common/master_tracker.h"
#include "common/namespace_config.h"
#include "common/rpc_stub.h"
#include "common/types.h"
#include "proto/redacted_text.h"

namespace tovrafs {

namespace {

// The checks of a reply, in order; outputs are written only after them.
base::Status judge_reply(const QueryNamespaceWithNameResponse& response) {
    const int code = response.status().errcode();
    if (code == EACCES) {
        return base::Status(EACCES, response.status().errmsg());
    }
    if (code != 0) {
        return base::Status(EIO, "get nsid failed");
    }
    if (response.has_ns_status() && response.ns_status() != NAMESPACE_STATUS_IN_SERVICE) {
        return base::Status(EIO, "namespace not ready");
    }
    // The group was asked for: a reply without it, or without the address it applies to, must
    // not leave the client unbounded.
    if (!response.has_authgroup()) {
        LOG(ERROR) << "namespace lookup reply carries no access group, refusing the mount";
        return base::Status(EACCES, "no access group in the namespace lookup reply");
    }
    if (!response.has_client_ip()) {
        LOG(ERROR) << "namespace lookup reply carries no client address, refusing the mount";
        return base::Status(EACCES, "no client address in the namespace lookup reply");
    }
    return base::Status();
}

// zlb: name is a load-balancer address and *ns_name may take the reply's name.
base::Status query_namespace(const std::string& name, bool zlb, std::string* ns_name,
                             uint64_t* nsid, bool* block_mode, bool read_only_mount) {
    if (FLAGS_tovrafs_client_backend_mode == "zobs") {
        *nsid = 0;
        store_client_auth_mode(read_only_mount ? AUTH_MODE_READ_ONLY : AUTH_MODE_READ_WRITE,
                               true);
        return base::Status();
    }
    const base::EndPoint leader = MasterTracker::GetInstance()->get_leader();
    QueryNamespaceWithNameRequest request;
    request.mutable_req_id()->set_log_id(next_log_id());
    request.set_name(name);
    if (zlb) {
        request.set_zlb_mode(true);
    }
    request.set_query_authgroup(true);
    request.set_version(g_tovrafs_client_version.load());
    QueryNamespaceWithNameResponse response;
    SynchronizedClosure done;
    NamespaceManagerStub(get_local_addr()).query_namespace(leader, &request, &response, &done,
                                                           nullptr);
    done.wait();
    LOG(INFO) << "query_namespace: " << redacted_short_text(request) << ", "
              << redacted_short_text(response);
    base::Status st = judge_reply(response);
    if (!st.ok()) {
        return st;
    }
    *nsid = response.nsid();
    *block_mode = response.block_mode();
    if (zlb && response.has_namespace_name()) {
        *ns_name = response.namespace_name();
    }
    const std::string& mounted = zlb ? *ns_name : name;
    const int mode = valid_client_auth_mode(response.client_ip(), mounted, response.authgroup());
    const int old_mode = g_tovrafs_client_auth_mode.exchange(mode);
    NamespaceConfigCache::GetInstance()->set_client_nsid(*nsid);
    ReportClient::GetInstance()->set_ns_name(mounted);
    if (ReportClient::GetInstance()->start() != 0) {
        LOG(ERROR) << "report client start failed";
        return base::Status(EIO, "report client start failed");
    }
    LOG(INFO) << "Success start report client";
    log_client_auth_mode_change(old_mode, mode);
    return base::Status();
}

}  // namespace

base::Status query_nsid_by_name(const std::string& ns_name, uint64_t* nsid, bool* block_mode,
                                bool read_only_mount) {
    std::string name = ns_name;
    return query_namespace(ns_name, false, &name, nsid, block_mode, read_only_mount);
}

base::Status query_ns_by_zlb(const std::string& name, std::string* ns_name, uint64_t* nsid,
                             bool* block_mode, bool read_only_mount) {
    return query_namespace(name, true, ns_name, nsid, block_mode, read_only_mount);
}

}  // namespace tovrafs
