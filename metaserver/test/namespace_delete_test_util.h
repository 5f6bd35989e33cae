// Helpers of the delete tests: a change capture that records what each namespace applied,
// recording object-store steps of namespace jobs, and shorthands that write entries and job
// records and call delete_path with a bounded wait.

#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"
#include "metaserver/namespace.h"
#include "metaserver/namespace_job_executor.h"
#include "metaserver/test/namespace_test_util.h"

namespace tovrafs {
namespace testing {
namespace deletes {

const uint64_t ROOT = 1;

// Records, per namespace, every change a capture applies: install observer() on the capture.
class AppliedChanges {
public:
    NamespaceChangeCapture::Observer observer() {
        return [this](const NsChange& meta, const KVStorageChangeBatch& batch) {
            record(meta, batch);
        };
    }

    // The op types applied since the last take, "3 4"; forgets them.
    std::string take_ops(uint64_t nsid);
    // "op: type table key, ...; op: ..." of the changes applied since the last take; forgets them.
    std::string take_changes(uint64_t nsid);
    // The inodes whose children the no-op changes removed from "directory_entry", in order.
    std::string cleared_directories(uint64_t nsid);

private:
    struct Applied {
        uint32_t op_type = 0;
        std::vector<std::string> changes;
        std::vector<uint64_t> cleared;
    };
    void record(const NsChange& meta, const KVStorageChangeBatch& batch);

    std::mutex _mutex;
    std::map<uint64_t, std::vector<Applied>> _applied;
};

// Replaces the object-store steps of namespace jobs while installed: each call is journaled
// ("delete_object /a/f"), then completed at once, failed (fail_next), or held until
// release_held. One instance at a time.
class ObjectStoreSteps {
public:
    void install();
    void uninstall();
    std::string take_journal();
    void fail_next(int count, const base::Status& st);
    void hold(bool on);
    // Completes every held call with st.
    void release_held(const base::Status& st = base::Status(ECANCELED, "released"));

    void call(const std::string& event, raft::Closure* done);

private:
    std::mutex _mutex;
    std::vector<std::string> _journal;
    int _failures = 0;
    base::Status _failure;
    bool _holding = false;
    std::vector<raft::Closure*> _held;
    NamespaceJobObjectStoreSteps _saved;
};

// Attributes of an entry: inode, mode, flags, all three times 1 s.
InodeAttr entry_attr(uint64_t inode, uint32_t mode, uint32_t flags);
// Adds the put of an entry to batch.
void put_entry(KVStorageWriteBatch* batch, const char* table, uint64_t nsid, uint64_t parent,
               const std::string& name, const InodeAttr& attr);
// The same put, written alone and waited for.
void write_entry(KVStorage* store, const char* table, uint64_t nsid, uint64_t parent,
                 const std::string& name, const InodeAttr& attr);
// Adds the put of a job record to batch.
void put_job(KVStorageWriteBatch* batch, uint64_t nsid, const std::string& job_id,
             const NamespaceJobMeta& meta);
// The keys of a table in the namespace's key range, ", "-separated.
std::string store_keys(KVStorage* store, const char* table, uint64_t nsid);
// The response code of one delete_path call ("0" on success), or "timeout" after 30 s.
std::string delete_path(Namespace* ns, const std::string& path,
                        const std::function<void(DeletePathRequest*)>& edit);

}  // namespace deletes
}  // namespace testing
}  // namespace tovrafs
