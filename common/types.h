// Constants shared by every program of the product, and the client's process-wide version and
// access mode.

#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

namespace tovrafs {

// Module names; the client reads its flags file as module "client".
constexpr const char* TOVRAFS_MODULE_MASTER = "master";
constexpr const char* TOVRAFS_MODULE_METASERVER = "metaserver";
constexpr const char* TOVRAFS_MODULE_DATASERVER = "dataserver";
constexpr const char* TOVRAFS_MODULE_CLIENT = "client";

constexpr uint32_t DEFAULT_MODE = 0777;

// User-metadata keys of an object's times and attributes.
constexpr const char* USER_META_CTIME_SEC = "ctime_sec";
constexpr const char* USER_META_CTIME_NSEC = "ctime_nsec";
constexpr const char* USER_META_MTIME_SEC = "mtime_sec";
constexpr const char* USER_META_MTIME_NSEC = "mtime_nsec";
constexpr const char* USER_META_ATIME_SEC = "atime_sec";
constexpr const char* USER_META_ATIME_NSEC = "atime_nsec";
constexpr const char* USER_META_MODE = "mode";
constexpr const char* USER_META_UID = "uid";
constexpr const char* USER_META_GID = "gid";
constexpr const char* USER_META_INODE = "inode";
constexpr const char* USER_META_TYPE = "type";
constexpr const char* USER_META_TARGET_PATH = "x-zce-symlink-target";

// Bounds of a metadata-sync policy's interval in seconds (1728000 s = 20 days).
constexpr uint64_t META_SYNC_POLICY_MIN_INTERVAL_S = 1;
constexpr uint64_t META_SYNC_POLICY_MAX_INTERVAL_S = 1728000;
// The same bounds as text for messages: "[1s, 1728000s(20d)]".
extern const std::string META_SYNC_POLICY_INTERVAL_RANGE_STR;

// A namespace's default access group and its one rule.
constexpr const char* DEFAULT_AUTHGROUP_ID = "AG-TOVRAFS_DEFAULT_AUTHGROUP_ID";
constexpr const char* DEFAULT_AUTHGROUP_NAME = "TOVRAFS_DEFAULT_AUTHGROUP_NAME";
constexpr const char* DEFAULT_PERMIT_AUTHGROUP_DESCRIPTION =
    "authgroup allows read/write by default, cannot be deleted";
constexpr const char* DEFAULT_FORBID_AUTHGROUP_DESCRIPTION =
    "authgroup forbids read/write by default, cannot be deleted";
constexpr const char* DEFAULT_AUTH_CIDR = "0.0.0.0/0";
constexpr int DEFAULT_PERMIT_AUTH_MODE = 1;  // AUTH_MODE_READ_WRITE
constexpr int DEFAULT_FORBID_AUTH_MODE = 3;  // AUTH_MODE_FORBID
constexpr const char* DEFAULT_PERMIT_AUTH_DESCRIPTION =
    "auth allows read/write by default, cannot be deleted";
constexpr const char* DEFAULT_FORBID_AUTH_DESCRIPTION =
    "auth forbids read/write by default, cannot be deleted";

// The built-in super namespace (2^64 - 100).
constexpr uint64_t SUPER_NAMESPACE_CONFIG_NSID = 18446744073709551516ULL;

// The client's version number, packed as TovraFSVersion does; set at start.
extern std::atomic<uint64_t> g_tovrafs_client_version;
// The process's current access mode (an AuthMode number), read by every client operation.
extern std::atomic<int> g_tovrafs_client_auth_mode;

}  // namespace tovrafs
