// NamespaceConfigCache: the process-wide cache of namespace configurations.
//
// Every component that works on a namespace asks it for that namespace's configuration and gets a
// counted snapshot (NamespaceConfigReadPtr) that stays unchanged while it is held. A namespace the
// cache does not hold is fetched once through the process's fetch function and kept.
//
// This is the cache's first form: it answers from memory and fetches misses. The fetch function is
// a seam: the master's query call installs itself with set_namespace_config_fetcher at start-up,
// and tests install their own. Revalidation, the coalescing of concurrent misses and the leader
// trackers of metadata groups join with the master's calls.
//
// Thread-safe: query may be called from pthreads and zthreads at once.

#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>

#include "base/memory/singleton.h"
#include "base/status.h"
#include "common/mvcc_data.h"
#include "proto/namespace_config.pb.h"
#include "zthread/mutex.h"

namespace tovrafs {

typedef MvccData<NamespaceConfig>::ScopedPtr NamespaceConfigReadPtr;

// Fetches the configuration of namespace nsid into *config: success, or the failure to hand to the
// caller of query. Runs in the caller's thread and may block.
typedef std::function<base::Status(uint64_t nsid, NamespaceConfig* config)> NamespaceConfigFetcher;

// Installs the process's fetch function (an empty one removes it). Safe to call at any time; a
// fetch already running finishes with the function it started with.
void set_namespace_config_fetcher(NamespaceConfigFetcher fetcher);

class NamespaceConfigCache {
public:
    // The process-wide cache, created on first use and never destroyed.
    static NamespaceConfigCache* GetInstance();

    // Success with *out holding a snapshot of the namespace's configuration, from memory when the
    // cache holds it, else fetched (and then kept). A namespace held as deleted gives 22 (EINVAL)
    // "namespace config invalid" without a fetch, with *out showing the deleted configuration.
    // Otherwise the fetch's failure, *out left empty; without a fetch function 95 (ENOTSUP)
    // "no namespace config source". A failed fetch is not remembered.
    base::Status query(uint64_t nsid, NamespaceConfigReadPtr* out);

    // Stores a copy of config under config.nsid(), as a new version of a held namespace or as a
    // new one; later queries of that namespace answer from it without a fetch. Always succeeds.
    base::Status put(const NamespaceConfig& config);

private:
    friend struct DefaultSingletonTraits<NamespaceConfigCache>;
    NamespaceConfigCache() = default;
    NamespaceConfigCache(const NamespaceConfigCache&) = delete;
    NamespaceConfigCache& operator=(const NamespaceConfigCache&) = delete;

    // Snapshot of the held configuration into *out: true when the namespace is held.
    bool read_local(uint64_t nsid, NamespaceConfigReadPtr* out);
    // Holds config (taken over) as the namespace's newest version; *snapshot (when not null)
    // then shows it.
    void keep(NamespaceConfig* config, NamespaceConfigReadPtr* snapshot);

    zthread::Mutex _mutex;  // guards _configs (the map, not the versions: they guard themselves)
    std::map<uint64_t, std::unique_ptr<MvccData<NamespaceConfig>>> _configs;
};

}  // namespace tovrafs
