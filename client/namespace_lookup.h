// The namespace lookup at mount: which namespace of the cluster this mount serves, asked of the
// master's namespace manager once, before the file system is mounted. On success the lookup also
// derives the client's access mode from the namespace's access group, tells the namespace-
// configuration cache the namespace id and starts the periodic report to the master.
//
// Both functions block the calling thread until the master answered or the call's time budget
// (call_total_timeout_ms) ran out. Outputs are written only on success. Called once, from the
// mount's start-up thread, after init_backend_client.

#pragma once

#include <stdint.h>

#include <string>

#include "base/status.h"

namespace tovrafs {

// By namespace name. Failures: 13 (EACCES) with the master's message when the master refuses
// this client, or when its reply carries no access group or no client address (nothing would
// bound the client's access); 5 (EIO) "get nsid failed" for any other failed query, "namespace
// not ready" for a namespace not in service, "report client start failed".
//
// In backend mode "zobs" no master is asked: *nsid is 0, *block_mode untouched, and the access
// mode becomes AUTH_MODE_READ_WRITE, or AUTH_MODE_READ_ONLY for a read-only mount.
base::Status query_nsid_by_name(const std::string& ns_name, uint64_t* nsid, bool* block_mode,
                                bool read_only_mount = false);

// By the load-balancer address text the mount was pointed at (the value of tovrafs_master); the
// namespace's name, when the reply carries one, replaces *ns_name. Otherwise as above.
base::Status query_ns_by_zlb(const std::string& name, std::string* ns_name, uint64_t* nsid,
                             bool* block_mode, bool read_only_mount = false);

}  // namespace tovrafs
