// TovraMetaManager: the client's single entry point for metadata lookups and changes.
//
// Each operation becomes one asynchronous call on the process's storage backend
// (g_backend_client), waited for; the backend's result code is mapped into the system's error
// numbers, and the attribute cache is kept in step: positive entries for what was just seen,
// negative entries (ino INVALID_INODE) for what is known not to exist, and removal of what a change
// made stale, the parent directory of every created or removed entry among them.
//
// Code mapping of a failure: a system error number (1 to 133) passes unchanged; ENOZOBSOBJ (the
// bucket's object is missing) becomes ENOENT; every other code (the product's, the RPC
// framework's) becomes EIO. The failure then carries the operation's fixed message; the backend's
// own message goes to the log line only.
//
// A process-wide singleton (GetInstance), created on first use, started by the client's start-up
// and stopped at shutdown; tests may make their own instances. Every operation blocks its caller
// (parking a zthread, blocking a pthread) until the backend answers, holds no lock meanwhile, and
// may run from any number of threads at once: two operations on one path each apply their cache
// changes when their own answer arrives.

#pragma once

#include <stdint.h>

#include <string>

#include <gflags/gflags_declare.h>

#include "base/status.h"
#include "client/attribute.h"
#include "client/backend_client.h"
#include "client/lru_cache.h"
#include "client/request_key.h"

DECLARE_int64(tovrafs_client_attr_cache_max);
DECLARE_int64(tovrafs_client_attr_cache_lifecycle_ms);

namespace tovrafs {

// The code a failed backend call reports to the caller (see the file comment).
int map_backend_error(int code);

class TovraMetaManager {
public:
    static TovraMetaManager* GetInstance();

    TovraMetaManager() = default;

    // Sizes the cache from the two flags, read here only; 0.
    int start();
    // Empties the cache; operations after it still work and fill it again. 0.
    int stop();

    // Attributes of one path into *attr, from a fresh cache entry when there is one. Missing:
    // code 2, "not found" from a negative entry, the backend's status when it said so (and a
    // negative entry is stored), "not found in cache" when only_cache and nothing is cached
    // (nothing is asked then).
    base::Status getattr(const TovraRequestKey& req_key, Attribute* attr, bool only_cache);
    // Applies the changes present in info; the resulting record goes into *attr (when not null) and
    // the cache. Missing: the backend's code 2, and a negative entry.
    base::Status setattr(const TovraRequestKey& req_key, const InodeAttr& info, Attribute* attr);
    // Creates a regular file (OBJECT_TYPE_NORMAL, OBJECT_TYPE_NORMAL_APPENDABLE) or a special entry
    // (symlink, character and block device, socket, fifo) from *attr, which comes back as the
    // backend filled it. Other types: 22 "invalid entry type", nothing asked. An existing path:
    // the backend's code 17 (EEXIST), *attr untouched, the entry dropped from the cache.
    base::Status create_entry(const TovraRequestKey& req_key, Attribute* attr);
    // Removes a regular file or special entry (attr gives the type and the log). Already gone:
    // success. The entry becomes negative.
    base::Status delete_entry(const TovraRequestKey& req_key, const Attribute& attr);
    // Makes a directory from *attr (with missing parents when create_parent); *attr comes back as
    // the backend filled it. Existing: the backend's code 17, the entry dropped.
    base::Status mkdir(const TovraRequestKey& req_key, Attribute* attr, bool create_parent);
    // Removes a directory (with its contents when recursive). Missing: the backend's code 2. The
    // entry becomes negative either way.
    base::Status rmdir(const TovraRequestKey& req_key, bool recursive);
    // Reads one page of the directory; its entries are cached.
    base::Status readdir(const TovraRequestKey& req_key, ReaddirPage* page);
    // Renames the entry at req_key, whose record is attr, to t_req_key.
    base::Status rename(const TovraRequestKey& req_key, const Attribute& attr,
                        const TovraRequestKey& t_req_key);

    // The cache itself, for tests that drive its clock or look inside.
    LRUCache<std::string, Attribute, 256>* attr_cache() { return &_attr_cache; }

private:
    TovraMetaManager(const TovraMetaManager&) = delete;
    TovraMetaManager& operator=(const TovraMetaManager&) = delete;

    // Drops every cached path below dir, at any depth, but not dir itself.
    void erase_dir_cache(const std::string& dir);
    // Drops every prefix of path below its namespace component: /ns/a, /ns/a/b, ... (not /ns).
    void erase_path_cache(const std::string& path);
    // Makes the entry of apath negative, creating it when nothing is cached.
    void set_negative(const std::string& apath);

    LRUCache<std::string, Attribute, 256> _attr_cache;
};

}  // namespace tovrafs
