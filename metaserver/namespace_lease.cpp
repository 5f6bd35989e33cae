// The namespace's file-lease calls and change: acquire_lease, release_lease and renew_lease are
// answered by the lease manager of a block-mode namespace, and its replicated record changes are
// applied through it.

#include <errno.h>
#include <inttypes.h>

#include "base/logging.h"
#include "metaserver/namespace.h"
#include "metaserver/namespace_finish_closure.h"
#include "metaserver/namespace_lease_manager.h"

namespace tovrafs {

namespace {

// EINVAL for a namespace without leases; true when the call may go on.
bool check_block_mode(const Namespace* ns, raft::Closure* finish) {
    if (ns->lease_manager() != nullptr) {
        return true;
    }
    finish->status().set_error(EINVAL, "Namespace %ju is not in block mode",
                               static_cast<uintmax_t>(ns->nsid()));
    finish->Run();
    return false;
}

}  // namespace

void Namespace::acquire_lease(const AcquireLeaseRequest* request, AcquireLeaseResponse* response,
                              google::protobuf::Closure* done,
                              const zelno::rpc::Controller* cntl) {
    raft::Closure* finish =
        new_finish_closure(&NamespaceService_Stub::acquire_lease, request, response, done,
                           FCOT_ACQUIRE_LEASE, false, ns_detail::is_forwarded_call(cntl));
    if (check_block_mode(this, finish)) {
        _lease_manager->acquire_lease(request, response, finish);
    }
}

void Namespace::release_lease(const ReleaseLeaseRequest* request, ReleaseLeaseResponse* response,
                              google::protobuf::Closure* done,
                              const zelno::rpc::Controller* cntl) {
    raft::Closure* finish =
        new_finish_closure(&NamespaceService_Stub::release_lease, request, response, done,
                           FCOT_RELEASE_LEASE, false, ns_detail::is_forwarded_call(cntl));
    if (check_block_mode(this, finish)) {
        _lease_manager->release_lease(request, response, finish);
    }
}

void Namespace::renew_lease(const RenewLeaseRequest* request, RenewLeaseResponse* response,
                            google::protobuf::Closure* done, const zelno::rpc::Controller* cntl) {
    raft::Closure* finish =
        new_finish_closure(&NamespaceService_Stub::renew_lease, request, response, done,
                           FCOT_RENEW_LEASE, false, ns_detail::is_forwarded_call(cntl));
    if (check_block_mode(this, finish)) {
        _lease_manager->renew_lease(request, response, finish);
    }
}

void Namespace::on_lease_change(const NsChange& meta, KVStorageChangeBatch& change_batch,
                                NsChangeClosure* done) {
    if (_lease_manager != nullptr) {
        _lease_manager->on_change(meta, change_batch, done);
        return;
    }
    LOG(ERROR) << "NOT support file lease, nsid: " << _nsid;
    // The writer still gets an answer.
    if (done != nullptr) {
        done->status().set_error(EINVAL, "Unsupported change type %u", meta.op_type());
        raft::run_closure_in_zthread(done);
    }
}

}  // namespace tovrafs
