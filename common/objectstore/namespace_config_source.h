// The namespace configurations the object clients and the executor read: a seam over the
// process's namespace-configuration cache.
//
// The object clients ask for a namespace's configuration on every operation and keep the snapshot
// they get for the operation's length; a snapshot never changes, a newer configuration comes as a
// new snapshot with a higher version. The process installs its source once at start (the
// namespace-configuration cache); tests install their own table. Without a source every query
// fails with ENOENT.

#pragma once

#include <stdint.h>

#include <memory>

#include "base/status.h"
#include "proto/namespace_config.pb.h"

namespace tovrafs {

// One configuration snapshot, shared and never changed.
typedef std::shared_ptr<const NamespaceConfig> NamespaceConfigSnapshot;

class NamespaceConfigSource {
public:
    virtual ~NamespaceConfigSource() {}
    // Success with *config set; 2 (ENOENT) for a namespace that does not exist, 22 (EINVAL) for
    // one that was deleted, or another failure. May block while it asks the master. Thread-safe.
    virtual base::Status query(uint64_t nsid, NamespaceConfigSnapshot* config) = 0;
};

// Installs the process's source, replacing any earlier one (queries in flight finish on the old
// one). Thread-safe.
void set_namespace_config_source(std::shared_ptr<NamespaceConfigSource> source);

// The installed source's answer, or (ENOENT, "no namespace configuration source") without one.
base::Status query_namespace_config(uint64_t nsid, NamespaceConfigSnapshot* config);

}  // namespace tovrafs
