// The request skeleton of the object-store backend: one object-store request with its records,
// and the completion helpers every operation of that backend shares. Private to
// zobs_backend_client*.cpp.
//
// A ZobsBackendCall owns one option record, the controller that names it and, when the operation
// needs one, a metadata record. It is held by shared pointer: the continuation of each request
// keeps it alive, so records are freed exactly when the last step of an operation lets go of them,
// and a step can issue the same records again (the next page of a listing, the second name of a
// lookup) by handing the pointer on.

#pragma once

#include <errno.h>

#include <memory>
#include <string>
#include <utility>

#include "base/logging.h"
#include "base/status.h"
#include "client/request_key.h"
#include "common/closure_helper.h"
#include "common/objectstore/zobs_man.h"
#include "raft/util.h"

namespace tovrafs {

template <typename Options>
struct ZobsBackendCall {
    ZobsBackendCall() : cntl(0, TaskId{0}) {
        // Every request of the backend names its own namespace 0 and cannot be cancelled.
        cntl.options = &options;
        cntl.priority = ThreadPool::URGENT_PRIORITY;
    }
    ZobsBackendCall(const ZobsBackendCall&) = delete;
    ZobsBackendCall& operator=(const ZobsBackendCall&) = delete;

    Options options;
    ObjectMetaData meta;  // pointed at by the options when the operation sends or reads metadata
    ZOBSController cntl;  // must not move: it points at options
};

template <typename Options>
std::shared_ptr<ZobsBackendCall<Options>> new_zobs_backend_call() {
    return std::make_shared<ZobsBackendCall<Options>>();
}

// Issues the call; then(base::Status&) runs once, in the executor's zthread, with the raw status
// (0, an HTTP status of the store, or a code of the executor). The call stays alive until then
// has run; then may issue it again.
template <typename Options, typename Then>
void issue_zobs_backend_call(const std::shared_ptr<ZobsBackendCall<Options>>& call, Then then) {
    issue_zobs_request(&call->cntl,
                       create_closure([call, then](base::Status& st) mutable { then(st); }));
}

// The failure a caller of the backend sees for a failed request: ENOENT for the store's 404, EIO
// for anything else, with the request's message copied as text (never read as a format).
inline base::Status zobs_backend_failure(const base::Status& st) {
    base::Status mapped;
    mapped.set_error(st.error_code() == 404 ? ENOENT : EIO, base::StringPiece(st.error_str()));
    return mapped;
}

// Logs one page of a listing as "<what> failed" (INFO) or "<what> success" with its counts; true
// for a page that succeeded.
bool log_listing_page(const char* what, const TovraRequestKey& req_key,
                      const ZOBSController::ListOptions& options, const base::Status& st);

// Calls visit(name, is_object) for each name of a listed page: the object keys, then the common
// prefixes, each logged at verbose level 87.
template <typename Visit>
void for_each_listed_name(const ZOBSController::ListOptions& options, Visit visit) {
    for (const ObjectSummary& summary : options.object_summaries) {
        VLOG(87) << "object_name: " << summary.key;
        visit(summary.key, true);
    }
    for (const std::string& name : options.common_prefixes) {
        VLOG(87) << "common_prefixes: " << name;
        visit(name, false);
    }
}

// Completes done with st on the calling thread.
inline void finish_zobs_backend_op(raft::Closure* done, const base::Status& st) {
    done->status() = st;
    done->Run();
}

// Completes done with st in a new zthread, for answers given without a request.
inline void finish_zobs_backend_op_in_zthread(raft::Closure* done, const base::Status& st) {
    done->status() = st;
    raft::run_closure_in_zthread(done, false);
}

}  // namespace tovrafs
