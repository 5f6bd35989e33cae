// LeaseTask: one lease operation of NamespaceLeaseManager that waits for, or holds, one inode.
//
// Every acquisition, release, persistence batch and recovery touching an inode runs as a task in
// that inode's queue (NamespaceLeaseManager::append_task), so they never overlap on one inode
// while different inodes proceed in parallel. A task is heap-allocated by whoever queues it and
// deleted by the manager's finish_task once the completion handed to on_acquired has run. Only the
// manager and the lease sources include this header.

#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "base/containers/linked_list.h"
#include "metaserver/namespace_lease_manager.h"
#include "zthread/mutex.h"

namespace tovrafs {

enum LeaseTaskType {
    LEASE_TASK_ACQUIRE = 0,
    LEASE_TASK_PERSIST = 1,
    LEASE_TASK_RELEASE = 2,
    LEASE_TASK_RECOVER = 3,
};
// "LEASE_TASK_ACQUIRE" ...; "UNKNOWN <n>" for any other value.
std::string lease_task_type_name(int type);

class LeaseTask : public base::LinkNode<LeaseTask> {
public:
    LeaseTask(LeaseTaskType type_, uint64_t ino_, raft::Closure* user_done_,
              NamespaceLeaseManager* lease_manager_)
        : type(type_), ino(ino_), user_done(user_done_), lease_manager(lease_manager_) {}
    virtual ~LeaseTask() {}

    // Called once, in a zthread of its own, when the task heads its inode's queue. The task must
    // make done run exactly once when its work on the inode is over; done ends the task.
    virtual void on_acquired(raft::Closure* done) = 0;

    const LeaseTaskType type;
    const uint64_t ino;
    // Run after the task left its queue, with the status of the task's work; may be null.
    raft::Closure* user_done;
    NamespaceLeaseManager* const lease_manager;

private:
    LeaseTask(const LeaseTask&) = delete;
    LeaseTask& operator=(const LeaseTask&) = delete;
};

// A client call queued on its inode: STEP runs the call's work when the task heads the queue.
template <typename Req, typename Resp, LeaseTaskType TYPE,
          void (NamespaceLeaseManager::*STEP)(const Req*, Resp*, raft::Closure*)>
class CallLeaseTask : public LeaseTask {
public:
    CallLeaseTask(uint64_t ino_, const Req* request_, Resp* response_, raft::Closure* user_done_,
                  NamespaceLeaseManager* lease_manager_)
        : LeaseTask(TYPE, ino_, user_done_, lease_manager_),
          request(request_),
          response(response_) {}
    void on_acquired(raft::Closure* done) override {
        (lease_manager->*STEP)(request, response, done);
    }

    const Req* const request;  // the caller's
    Resp* const response;      // the caller's
};

typedef CallLeaseTask<AcquireLeaseRequest, AcquireLeaseResponse, LEASE_TASK_ACQUIRE,
                      &NamespaceLeaseManager::do_acquire_lease>
    AcquireLeaseTask;
typedef CallLeaseTask<ReleaseLeaseRequest, ReleaseLeaseResponse, LEASE_TASK_RELEASE,
                      &NamespaceLeaseManager::do_release_lease>
    ReleaseLeaseTask;

// Holds its inode for a persistence batch: on_acquired keeps done in `after` and reports to
// `counter`; the batch runs `after` once its write is over.
class PersistLeaseTask : public LeaseTask {
public:
    PersistLeaseTask(uint64_t ino_, raft::Closure* counter_,
                     NamespaceLeaseManager* lease_manager_)
        : LeaseTask(LEASE_TASK_PERSIST, ino_, nullptr, lease_manager_),
          context(nullptr),
          counter(counter_),
          after(nullptr) {}
    void on_acquired(raft::Closure* done) override {
        after = done;
        counter->Run();
    }

    NamespaceLeaseManager::PersistLeaseJob* context;
    raft::Closure* counter;
    raft::Closure* after;
};

struct RecoverLeaseBatch;

// Holds its inode while the lease of a gone client is recovered (do_recover_lease); reports its
// outcome to `batch` and `counter`; the batch runs `after` once the records are deleted.
class RecoverLeaseTask : public LeaseTask {
public:
    RecoverLeaseTask(uint64_t ino_, const std::string& path_, uint64_t client_id_,
                     raft::Closure* counter_, RecoverLeaseBatch* batch_,
                     NamespaceLeaseManager* lease_manager_)
        : LeaseTask(LEASE_TASK_RECOVER, ino_, nullptr, lease_manager_),
          path(path_),
          client_id(client_id_),
          after(nullptr),
          counter(counter_),
          batch(batch_) {}
    void on_acquired(raft::Closure* done) override;

    const std::string path;
    const uint64_t client_id;
    raft::Closure* after;
    raft::Closure* counter;
    RecoverLeaseBatch* const batch;
};

// The outcome of the recover tasks of one batch_recover_lease call, filled from any zthread.
struct RecoverLeaseBatch {
    void add_task(RecoverLeaseTask* task, const base::Status& status);

    zthread::Mutex mtx;  // guards the two vectors
    std::vector<RecoverLeaseTask*> succ_tasks;
    std::vector<RecoverLeaseTask*> fail_tasks;
};

}  // namespace tovrafs
