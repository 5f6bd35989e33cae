// TovraRequestKey: the key under which every layer below the client facade (the metadata manager,
// the open-file table, the file handles and the storage backend) addresses the object of one
// operation; and g_next_log_id, the process's counter of log ids.
//
// The facade fills the key from the kernel's request after normalising its path; the layers below
// only read it. A key is a plain value, copied freely; each copy belongs to one thread at a time.

#pragma once

#include <stdint.h>

#include <atomic>
#include <ostream>
#include <string>

#include "base/status.h"

namespace tovrafs {

struct TovraRequestKey {
    // The normalised path within the namespace: "/" for its root, otherwise "/"-separated
    // components without empty, "." or ".." parts and without a trailing "/".
    std::string rpath;
    // "/", the namespace name, then rpath unless rpath is "/": the root of namespace ns1 is "/ns1"
    // and its file /a/b is "/ns1/a/b". The attribute cache and the open-file table key by it.
    std::string apath;
    uint64_t nsid = 0;
    uint64_t log_id = 0;
};

// "TovraRequestKey{nsid: <nsid>, apath: <apath>, log_id: <log_id>}" (rpath is not written).
std::ostream& operator<<(std::ostream& os, const TovraRequestKey& key);

// The process-wide counter from which operations without a log id, and background work that copies
// a request key (a close, an upload), take a fresh one. The facade seeds it at start.
extern std::atomic<uint64_t> g_next_log_id;

// A fresh log id: the counter's value before an atomic increment.
inline uint64_t next_log_id() { return g_next_log_id.fetch_add(1, std::memory_order_relaxed); }

// The paths strictly below directory dir, at any depth, are exactly those p with
// dir + "/" <= p < subtree_end(dir) in byte order: subtree_end is dir + "0", "0" being the byte
// after "/".
inline std::string subtree_end(const std::string& dir) { return dir + static_cast<char>('/' + 1); }

// "/", ns_name, then path unless path is exactly "/": the absolute path of a normalised path.
std::string get_absolute_path(const char* ns_name, const std::string& path);

// Normalises path as the kernel gave it into key->rpath and key->apath: runs of "/" are folded, a
// trailing "/" is dropped, other bytes (white space included) are kept as they are. Failures, with
// the key left untouched: 19 (ENODEV) "empty path" for a null or empty path, "invalid path" when it
// does not begin with "/", "contain ." and "contain .." for such a component. Any thread.
base::Status normalize_request_path(const char* ns_name, const char* path, TovraRequestKey* key);

// Whether text (zero-terminated) is well-formed UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF, and neither U+FFFE nor U+FFFF. Failure: 22 (EINVAL) "not encoded with utf-8".
base::Status check_utf8(const char* text);

// The key of the parent directory of rpath within its namespace: rpath up to its last "/" ("/"
// when nothing is left), apath by get_absolute_path, nsid and log_id copied.
TovraRequestKey parent_request_key(const char* ns_name, const TovraRequestKey& key);

// The key of the parent directory of apath: the text before its last "/", or "/" when that is
// empty (only for a namespace root).
std::string parent_apath(const std::string& apath);

}  // namespace tovrafs
