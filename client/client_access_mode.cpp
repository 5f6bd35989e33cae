#include "client/client_access_mode.h"

#include <errno.h>

#include "base/logging.h"
#include "common/text_helpers.h"
#include "common/types.h"
#include "proto/access_mode.h"
#include "proto/cidr.h"

namespace tovrafs {

namespace {

bool group_applies(const AuthGroupInfo& group, const std::string& ns_name) {
    if (group.auth_infos_size() == 0) {
        return false;
    }
    for (const std::string& name : group.ns_names()) {
        if (name == ns_name) {
            return true;
        }
    }
    return false;
}

const std::string& mode_name(int mode) {
    static const std::string unknown = "UNKNOWN_AUTH_MODE";
    return AuthMode_IsValid(mode) ? AuthMode_Name(static_cast<AuthMode>(mode)) : unknown;
}

}  // namespace

int valid_client_auth_mode(uint32_t ip, const std::string& ns_name, const AuthGroupInfo& group) {
    if (group_applies(group, ns_name)) {
        for (const AuthInfo& rule : group.auth_infos()) {
            CidrRange range;
            const base::Status st = parse_cidr(rule.cidr(), &range);
            if (!st.ok()) {
                LOG(ERROR) << "invalid cidr: " << rule.cidr() << ", st:" << StatusText(st)
                           << ", id:" << group.authgroup_id()
                           << ", name:" << group.authgroup_name() << ", ns_name:" << ns_name
                           << ", the group refuses the client";
                return AUTH_MODE_FORBID;
            }
        }
    }
    return access_mode_from_group(group, ns_name, ip);
}

int store_client_auth_mode(int mode, bool log_unchanged) {
    const int old_mode = g_tovrafs_client_auth_mode.exchange(mode);
    if (log_unchanged || old_mode != mode) {
        log_client_auth_mode_change(old_mode, mode);
    }
    return old_mode;
}

void log_client_auth_mode_change(int old_mode, int new_mode) {
    LOG(NOTICE) << "client report change client mode from: " << mode_name(old_mode)
                << " to:" << mode_name(new_mode);
}

base::Status check_client_auth_mode(bool is_change) {
    const int mode = g_tovrafs_client_auth_mode.load();
    if (mode == AUTH_MODE_FORBID) {
        return base::Status(EACCES, "no permission");
    }
    if (is_change && mode != AUTH_MODE_NONE && mode != AUTH_MODE_READ_WRITE) {
        return mode == AUTH_MODE_READ_ONLY ? base::Status(EROFS, "read-only filesystem")
                                           : base::Status(EACCES, "no permission");
    }
    return base::Status();
}

}  // namespace tovrafs
