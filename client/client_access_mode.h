// The client's access mode: derived from the namespace's access group for this client's address,
// held process-wide in g_tovrafs_client_auth_mode (common/types.h), and checked before every
// file-system operation. The namespace lookup at mount and the replies to the report to the master
// set it; it starts at AUTH_MODE_FORBID, so nothing runs before a mode has been derived.
//
// Reentrant; the holder is read and written with single atomic operations.

#pragma once

#include <stdint.h>

#include <string>

#include "base/status.h"
#include "proto/authorization.pb.h"

namespace tovrafs {

// The mode group gives the client at ip (the wire form: first octet in the lowest byte, as the
// master's replies carry it) that mounted ns_name: as access_mode_from_group (proto/access_mode.h),
// except that a group that applies to ns_name and holds a rule that does not parse refuses the
// client (AUTH_MODE_FORBID): a broken rule must not widen access. The bad rule is logged at ERROR.
int valid_client_auth_mode(uint32_t ip, const std::string& ns_name, const AuthGroupInfo& group);

// Stores mode in the holder and logs at NOTICE "client report change client mode from: <old> to:
// <new>" when it changed, or always when log_unchanged. Returns the previous mode.
int store_client_auth_mode(int mode, bool log_unchanged);

// Logs at NOTICE "client report change client mode from: <old> to:<new>" with the modes' names.
void log_client_auth_mode_change(int old_mode, int new_mode);

// Whether the held mode lets an operation run: reading operations unless AUTH_MODE_FORBID;
// changing ones (is_change) only in AUTH_MODE_NONE and AUTH_MODE_READ_WRITE. Failures: 13
// (EACCES) "no permission", 30 (EROFS) "read-only filesystem".
base::Status check_client_auth_mode(bool is_change);

}  // namespace tovrafs
