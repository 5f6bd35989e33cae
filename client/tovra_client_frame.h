// The frame every TovraClient operation runs around its body: log id, START line, path
// normalisation, access-mode check, latency recording and one END line. Private to the facade's
// source files.

#pragma once

#include <stdint.h>

#include "base/clock.h"
#include "base/logging.h"
#include "client/tovra_client.h"
#include "common/text_helpers.h"

namespace tovrafs {

// Which access modes let an operation run.
enum class AccessClass {
    READING,   // refused only in AUTH_MODE_FORBID
    CHANGING,  // runs in AUTH_MODE_NONE and AUTH_MODE_READ_WRITE
    OPEN,      // the mode its open flags need
    LINK,      // never runs; answers as a changing operation would be refused, else 95
};

// The access check of step 6 for the process's current mode, read once: OK, or the refusal
// (logged at INFO, except the 95 of a link). open_flags is looked at for AccessClass::OPEN only.
base::Status check_access_mode(AccessClass access, int open_flags);

// Writes the END line of an operation: NOTICE, WARNING when slower than high_latency_us, for a
// success or code 2; ERROR with the status for anything else.
template <typename Req, typename Res>
void log_operation_end(const char* op, const Req& req, const Res& res, int64_t latency_us) {
    const bool everyday = res.st.ok() || res.st.error_code() == 2;
    if (everyday) {
        if (latency_us > Res::high_latency_us) {
            LOG(WARNING) << "END[" << op << "], log_id: " << res.req_key.log_id
                         << ", latency_us: " << latency_us << ", req: " << req << ", res: " << res;
        } else {
            LOG(NOTICE) << "END[" << op << "], log_id: " << res.req_key.log_id
                        << ", latency_us: " << latency_us << ", req: " << req << ", res: " << res;
        }
    } else {
        LOG(ERROR) << "END[" << op << "], log_id: " << res.req_key.log_id
                   << ", latency_us: " << latency_us << ", status: " << StatusText(res.st)
                   << ", req: " << req;
    }
}

// Runs operation op: body(req, res) runs when the path is valid and the access mode allows it;
// after the END line, after_end(latency_us) records what the operation records beyond its
// latency. Returns 0 or the negated code of res->st.
template <typename Req, typename Res, typename Body, typename AfterEnd>
int run_operation(const char* op, AccessClass access, int open_flags, const Req& req, Res* res,
                  Body body, AfterEnd after_end) {
    res->req_key.log_id = req.log_id != 0 ? req.log_id : next_log_id();
    VLOG(87) << "START[" << op << "], log_id: " << res->req_key.log_id << ", req: " << req;
    const int64_t start_ns = base::monotonic_time_ns();
    res->st = TovraClient::check_path(req.ns_name, req.path, &res->req_key);
    if (res->st.ok()) {
        res->req_key.nsid = req.nsid;
        res->st = check_access_mode(access, open_flags);
        if (res->st.ok()) {
            body(req, res);
        }
    }
    const int64_t latency_us = (base::monotonic_time_ns() - start_ns) / 1000;
    Res::latency_recoder << latency_us;
    log_operation_end(op, req, *res, latency_us);
    after_end(latency_us);
    return res->st.ok() ? 0 : -res->st.error_code();
}

// run_operation for operations that record nothing beyond their latency.
template <typename Req, typename Res, typename Body>
int run_operation(const char* op, AccessClass access, const Req& req, Res* res, Body body) {
    return run_operation(op, access, 0, req, res, body, [](int64_t) {});
}

// The attributes of key, which must name a directory: the lookup's failure, or 1 (EPERM) "invalid
// object type".
base::Status get_directory_attr(const TovraRequestKey& key, Attribute* attr);

// check_parent_perm: the parent directory of key must exist, be a directory, and grant the
// caller mask (1 search, 3 write and search).
base::Status check_parent_permission(const char* ns_name, uint32_t uid, uint32_t gid,
                                     const TovraRequestKey& key, int mask);

template <typename Req>
base::Status check_parent_perm(const Req& req, const TovraRequestKey& key, int mask) {
    return check_parent_permission(req.ns_name, req.uid, req.gid, key, mask);
}

}  // namespace tovrafs
