// The request contexts of the namespace's attribute-writing changes: CreateJob (create and mkdir)
// and SetAttrJob (setattr), with what they share in NamespaceRequestJob.
//
// A job is made by the request handler on the leader (with the call's finish closure and response)
// or by the applier on a replica that applies the change without the leader's closure (with
// neither). It owns its path locker. Whoever ends the operation deletes the job, and the
// destructor is the one place that answers: it releases the path locks, records the outcome in the
// reply cache, puts attrs[0] into the response on success and runs the finish closure. So once a
// job exists the call is answered exactly once, by deleting the job.
//
// A job is touched by one zthread at a time: the handler, then the locker's actor, then the
// write's closure or the applier's zthread.

#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "base/memory/scoped_refptr.h"
#include "base/status.h"
#include "metaserver/namespace.h"
#include "proto/common.pb.h"
#include "raft/util.h"

namespace zelno {
namespace rpc {
class Controller;
}  // namespace rpc
}  // namespace zelno

namespace tovrafs {

class BasicPathLocker;

class NamespaceRequestJob {
public:
    NamespaceRequestJob(Namespace* ns, const RequestId& req_id);
    virtual ~NamespaceRequestJob();

    // The attributes the change writes, element 0 the target's.
    std::vector<InodeAttr> attrs;
    // Owned; released and deleted by the destructor. Null until the handler sets it.
    BasicPathLocker* path_locker;
    // The call's finish closure; null for a job rebuilt while applying.
    raft::Closure* user_done;
    // A CreateResponse, MkdirResponse or SetAttrResponse; null with user_done.
    google::protobuf::Message* response;
    scoped_refptr<Namespace> ns;
    RequestId req_id;
    // The tree has been updated.
    bool ok;
    // An end_request is owed to the reply cache for req_id: begin_request let the call run, or
    // the applied change carries the id the leader cached under.
    bool in_reply_cache;

private:
    NamespaceRequestJob(const NamespaceRequestJob&) = delete;
    NamespaceRequestJob& operator=(const NamespaceRequestJob&) = delete;
};

class CreateJob : public NamespaceRequestJob {
public:
    CreateJob(Namespace* ns, const RequestId& req_id)
        : NamespaceRequestJob(ns, req_id), directory_num_delta(0), from_metasync(false) {}
    // Adds directory_num_delta to the namespace's directory count when ok.
    ~CreateJob() override;

    // Directories the change adds to the namespace (counted in attrs before the anchor).
    int64_t directory_num_delta;
    // The call came from the bucket's meta sync.
    bool from_metasync;
};

class SetAttrJob : public NamespaceRequestJob {
public:
    SetAttrJob(Namespace* ns, const RequestId& req_id) : NamespaceRequestJob(ns, req_id) {}
};

// Gives the call the status st (when it has a call) and deletes the job, which answers it.
void end_request_job(NamespaceRequestJob* job, const base::Status& st);

// The mode's file-type bits say directory.
bool is_directory_attr(const InodeAttr& attr);

// Sets the inode_attr of a CreateResponse, MkdirResponse or SetAttrResponse; other messages are
// left alone.
void set_response_inode_attr(google::protobuf::Message* response, const InodeAttr& attr);

// The steps every changing request takes before its job exists: the leader check, the attribute
// check (has_valid_attr false: EINVAL "No valid attr"), the path, and the reply cache. true: the
// call goes on with *components and *token (the leader term), and *in_reply_cache tells whether
// an end_request is owed. false: the call has been answered through finish (refused, or a repeat
// answered from the cache, whose attribute goes into response).
bool begin_change_request(Namespace* ns, const RequestId& req_id, const std::string& path,
                          bool has_valid_attr, const zelno::rpc::Controller* cntl,
                          raft::Closure* finish, google::protobuf::Message* response,
                          std::vector<std::string>* components, int64_t* token,
                          bool* in_reply_cache);

// The applier's part every request change shares. With the leader's closure (its context is the
// call's job, as a NamespaceRequestJob*): finish(job) runs in a new zthread, away from the apply
// path, then done. Otherwise rebuild() makes a job of the change's kind with a path locker set up
// as the leader's; it gets the change's request id, its attributes (every put of the batch in
// batch order) and the locks of the change's path (create_missing_parents as given), and then
// finish(job); done, when present, runs at once. finish ends the job.
void apply_request_change(Namespace* ns, const NsChange& meta,
                          const KVStorageChangeBatch& change_batch, NsChangeClosure* done,
                          const std::function<NamespaceRequestJob*()>& rebuild,
                          bool create_missing_parents,
                          std::function<void(NamespaceRequestJob*)> finish);

}  // namespace tovrafs
