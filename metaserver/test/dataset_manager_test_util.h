// Helpers of the dataset job manager's tests: namespaces held in memory that the manager finds
// through its lookup, and a meta-sync job that ends when the test says.

#pragma once

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/memory/scoped_refptr.h"
#include "metaserver/dataset_job.h"
#include "metaserver/dataset_job_manager.h"
#include "metaserver/dentry_node.h"
#include "metaserver/namespace.h"
#include "common/test/test_wait.h"
#include "metaserver/test/subtree_iterator/memory_kv_storage.h"
#include "zthread/types.h"

namespace tovrafs {

// A meta-sync job that runs until Finish: cancel and abort only set its status, as a real job's
// do before its thread notices.
class ScriptedSyncJob : public DatasetJob {
public:
    ScriptedSyncJob(const std::string& job_uuid, bool trigger_by_policy)
        : DatasetJob(job_uuid, 1, trigger_by_policy) {}

    void start(raft::Closure* done) override {
        std::lock_guard<std::mutex> guard(_mutex);
        _done = done;
    }
    void cancel() override {
        ++cancels;
        set_status(base::Status(ECANCELED, "Job is canceled"));
    }
    void abort() override {
        ++aborts;
        set_status(base::Status(ESTOP, "Job is aborted"));
    }
    // Ends the job with st (unless a status was set before) and runs its completion.
    void Finish(const base::Status& st = base::Status::OK()) {
        set_status(st);
        raft::Closure* done = nullptr;
        {
            std::lock_guard<std::mutex> guard(_mutex);
            std::swap(done, _done);
        }
        ASSERT_NE(nullptr, done) << "finished twice or never started";
        done->status() = final_status();
        done->Run();
    }

    std::atomic<int> cancels{0};
    std::atomic<int> aborts{0};

private:
    std::mutex _mutex;
    raft::Closure* _done = nullptr;
};

// Namespaces of one server, each with a root (inode 1), its directories as dentry nodes and its
// files in an in-memory "file_entry" table, and a manager that finds them. Meta-sync requests
// build ScriptedSyncJobs, kept in sync_jobs by uuid (the last one built).
class ManagerFixture {
public:
    ManagerFixture() : _store({FILE_ENTRY_TABLE}) {
        manager.reset(new DatasetJobManager);
        manager->set_namespace_lookup([this](uint64_t nsid, NamespaceStatus* status) {
            std::lock_guard<std::mutex> guard(_mutex);
            const auto it = _namespaces.find(nsid);
            if (it == _namespaces.end()) {
                return scoped_refptr<Namespace>();
            }
            *status = _statuses[nsid];
            return it->second;
        });
        manager->set_meta_sync_job_factory([this](Namespace*, const std::string& job_uuid,
                                                  const std::string&, bool trigger_by_policy) {
            scoped_refptr<ScriptedSyncJob> job(new ScriptedSyncJob(job_uuid, trigger_by_policy));
            std::lock_guard<std::mutex> guard(_mutex);
            sync_jobs[job_uuid] = job;
            ++sync_jobs_built;
            return job.get();
        });
    }
    ~ManagerFixture() {
        EXPECT_TRUE(wait_until([this] { return manager->running_job_count() == 0; }, 30000))
            << "a job still runs";
        manager.reset();
        for (auto& entry : _namespaces) {
            entry.second->stop();
            entry.second->join();
        }
    }

    // A namespace in the given status, leading or following.
    Namespace* AddNamespace(uint64_t nsid, NamespaceStatus status = NAMESPACE_STATUS_IN_SERVICE,
                            bool leader = true) {
        scoped_refptr<Namespace> ns(new Namespace(nsid, 1, false, &_store, nullptr));
        if (leader) {
            ns->on_leader_start(1);
        }
        std::lock_guard<std::mutex> guard(_mutex);
        _namespaces[nsid] = ns;
        _statuses[nsid] = status;
        return ns.get();
    }
    // The directory at path ("a/b") of the namespace, made with its parents.
    DentryNode* Mkdir(uint64_t nsid, const std::string& path) {
        scoped_refptr<DentryNode> node = _namespaces[nsid]->root();
        size_t begin = 0;
        while (begin < path.size()) {
            size_t slash = path.find('/', begin);
            if (slash == std::string::npos) {
                slash = path.size();
            }
            const std::string name = path.substr(begin, slash - begin);
            scoped_refptr<DentryNode> child = node->lookup_subentry(name);
            if (child == nullptr) {
                child = new DentryNode(_next_inode++);
                EXPECT_EQ(0, node->insert_subentry(name, child.get()));
            }
            node = child;
            begin = slash + 1;
        }
        return node.get();
    }
    // A regular file of size bytes at path ("a/f"); its inode.
    uint64_t CreateFile(uint64_t nsid, const std::string& path, uint64_t size) {
        const size_t slash = path.rfind('/');
        scoped_refptr<DentryNode> root = _namespaces[nsid]->root();
        DentryNode* parent =
            slash == std::string::npos ? root.get() : Mkdir(nsid, path.substr(0, slash));
        InodeAttr attr;
        attr.set_inode(_next_inode++);
        attr.set_mode(0100644);
        attr.set_size(size);
        _store.set(FILE_ENTRY_TABLE,
                   Namespace::generate_entry_key(nsid, parent->inode(), path.substr(slash + 1)),
                   attr.SerializeAsString());
        return attr.inode();
    }
    // "code text", the text left out for a success.
    static std::string Text(const base::Status& st) {
        return std::to_string(st.error_code()) + " " + (st.ok() ? "" : st.error_str());
    }
    // Waits until no job runs any more; Text of the status of the job then.
    std::string WaitFinished(uint64_t nsid, const std::string& uuid,
                             uint64_t* data_size = nullptr) {
        EXPECT_TRUE(wait_until([this] { return manager->running_job_count() == 0; }, 30000))
            << uuid;
        return Text(manager->stat_job(nsid, uuid, data_size));
    }
    scoped_refptr<ScriptedSyncJob> SyncJob(const std::string& job_uuid) {
        std::lock_guard<std::mutex> guard(_mutex);
        return sync_jobs[job_uuid];
    }

    std::unique_ptr<DatasetJobManager> manager;
    std::atomic<int> sync_jobs_built{0};

private:
    std::mutex _mutex;
    MemoryKVStorage _store;
    std::map<uint64_t, scoped_refptr<Namespace>> _namespaces;
    std::map<uint64_t, NamespaceStatus> _statuses;
    std::map<std::string, scoped_refptr<ScriptedSyncJob>> sync_jobs;
    uint64_t _next_inode = 100;
};

}  // namespace tovrafs
