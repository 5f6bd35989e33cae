#include "metaserver/zobs_executor.h"

#include <errno.h>

#include <string.h>

#include <utility>

#include "base/logging.h"
#include "common/closure_helper.h"
#include "common/objectstore/zobs_man.h"
#include "common/text_helpers.h"
#include "common/zthread_runner.h"
#include "proto/error_codes.h"

namespace tovrafs {
namespace {

const int kDoneCodes[] = {404, 400};
const int kDoneCodeCount = 2;

// Copies the names (and, for renames, their partners) that still failed into *left, in order.
// Names without a failure, or with an OK, 404 or 400 answer, count as done.
template <typename Keep>
bool keep_failed(const ArrayErrorHandler& accepted, const FailStatusMap& fail_statuses,
                 size_t count, Keep keep) {
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
        auto it = fail_statuses.find(static_cast<int>(i));
        if (it == fail_statuses.end() || it->second.ok() ||
            accepted.handle(it->second, nullptr) == 0) {
            continue;
        }
        keep(i);
        any = true;
    }
    return any;
}

// The shared steps of the batch handlers over one name list.
int handle_name_list(const ArrayErrorHandler& accepted, const base::Status& st,
                     ZOBSController* cntl, std::vector<std::string>* names) {
    if (st.ok()) {
        return 0;
    }
    if (st.error_code() != EPARTIALSUCCESS) {
        return st.error_code();
    }
    std::vector<std::string> left;
    if (!keep_failed(accepted, cntl->fail_statuses, names->size(),
                     [&](size_t i) { left.push_back(std::move((*names)[i])); })) {
        return 0;
    }
    names->swap(left);
    cntl->fail_statuses.clear();
    return EPARTIALSUCCESS;
}

// A retry-aware completion: frees the request and its record after the caller's closure ran.
raft::Closure* completion_of(ZOBSController* cntl, raft::Closure* done) {
    return create_closure([cntl, done](const base::Status& st) {
        done->status() = st;
        done->Run();
        delete cntl->options;
        delete cntl;
    });
}

// The self-deleting callback that hands the request's status to finish_zobs_request.
class FinishCallback : public raft::Closure {
public:
    FinishCallback(ZOBSController* cntl, raft::Closure* done, const ErrorHandler* handler)
        : _cntl(cntl), _done(done), _handler(handler) {}
    void Run() override {
        finish_zobs_request(_cntl, _done, _handler, status());
        delete this;
    }

private:
    ZOBSController* _cntl;
    raft::Closure* _done;
    const ErrorHandler* _handler;
};

void issue_with_retry(ZOBSController* cntl, raft::Closure* done, const ErrorHandler* handler) {
    issue_zobs_request(cntl, new FinishCallback(cntl, completion_of(cntl, done), handler));
}

ZOBSController* new_request(TaskId tid, uint64_t nsid, ZOBSRequestOptions* options,
                            ThreadPool::Priority priority = ThreadPool::MEDIUM_PRIORITY) {
    ZOBSController* cntl = new ZOBSController(nsid, tid);
    cntl->options = options;
    cntl->priority = priority;
    return cntl;
}

// Appends path without its leading "/", inner runs of "/" made one; whether it ended in "/".
bool copy_collapsed(const std::string& path, std::string* out) {
    size_t i = 0;
    while (i < path.size() && path[i] == '/') {
        ++i;
    }
    bool pending = false;
    for (; i < path.size(); ++i) {
        if (path[i] == '/') {
            pending = true;
            continue;
        }
        if (pending) {
            out->push_back('/');
            pending = false;
        }
        out->push_back(path[i]);
    }
    return pending;
}

}  // namespace

std::string normalize_object_name(const std::string& path) {
    std::string name;
    if (copy_collapsed(path, &name) && !name.empty()) {
        name.push_back('/');
    }
    return name;
}

std::string normalize_object_prefix(const std::string& path) {
    std::string prefix;
    copy_collapsed(path, &prefix);
    if (!prefix.empty()) {
        prefix.push_back('/');
    }
    return prefix;
}

// ---- error handlers ----

ArrayErrorHandler::ArrayErrorHandler(const int* error_codes, int n)
    : _error_codes(new int[n > 0 ? n : 1]), _n(n) {
    if (n > 0) {
        memcpy(_error_codes, error_codes, sizeof(int) * n);
    }
}

ArrayErrorHandler::~ArrayErrorHandler() { delete[] _error_codes; }

int ArrayErrorHandler::handle(const base::Status& st, ZOBSController* cntl) const {
    (void)cntl;
    for (int i = 0; i < _n; ++i) {
        if (st.error_code() == _error_codes[i]) {
            return 0;
        }
    }
    return st.error_code();
}

DeleteObjectsErrorHandler::DeleteObjectsErrorHandler()
    : _error_handler(kDoneCodes, kDoneCodeCount) {}

int DeleteObjectsErrorHandler::handle(const base::Status& st, ZOBSController* cntl) const {
    auto* options = static_cast<ZOBSController::DeleteObjectsOptions*>(cntl->options);
    return handle_name_list(_error_handler, st, cntl, &options->object_names);
}

HeadObjectsErrorHandler::HeadObjectsErrorHandler()
    : _error_handler(kDoneCodes, kDoneCodeCount) {}

int HeadObjectsErrorHandler::handle(const base::Status& st, ZOBSController* cntl) const {
    auto* options = static_cast<ZOBSController::HeadObjectsOptions*>(cntl->options);
    return handle_name_list(_error_handler, st, cntl, &options->object_names);
}

GetSymlinksErrorHandler::GetSymlinksErrorHandler()
    : _error_handler(kDoneCodes, kDoneCodeCount) {}

int GetSymlinksErrorHandler::handle(const base::Status& st, ZOBSController* cntl) const {
    auto* options = static_cast<ZOBSController::GetSymlinksOptions*>(cntl->options);
    return handle_name_list(_error_handler, st, cntl, &options->objects);
}

RenameObjectsErrorHandler::RenameObjectsErrorHandler()
    : _error_handler(kDoneCodes, kDoneCodeCount) {}

int RenameObjectsErrorHandler::handle(const base::Status& st, ZOBSController* cntl) const {
    if (st.ok()) {
        return 0;
    }
    if (st.error_code() != EPARTIALSUCCESS) {
        return st.error_code();
    }
    auto* options = static_cast<ZOBSController::RenameObjectsOptions*>(cntl->options);
    std::vector<std::string> src_left;
    std::vector<std::string> dst_left;
    if (!keep_failed(_error_handler, cntl->fail_statuses, options->src_object_names.size(),
                     [&](size_t i) {
                         src_left.push_back(std::move(options->src_object_names[i]));
                         dst_left.push_back(std::move(options->dst_object_names[i]));
                     })) {
        return 0;
    }
    options->src_object_names.swap(src_left);
    options->dst_object_names.swap(dst_left);
    cntl->fail_statuses.clear();
    return EPARTIALSUCCESS;
}

// ---- completion ----

void finish_zobs_request(ZOBSController* cntl, raft::Closure* done,
                         const ErrorHandler* error_handler, const base::Status& st) {
    if (st.ok()) {
        if (done != nullptr) {
            done->Run();
        }
        return;
    }
    if (st.error_code() == ECANCELED) {
        done->status().set_error(ECANCELED, "%s", st.error_cstr());
        done->Run();
        return;
    }
    if (error_handler != nullptr && error_handler->handle(st, cntl) == 0) {
        done->Run();
        return;
    }
    LOG(WARNING) << "task " << static_cast<uint64_t>(cntl->id.value) << " will retry, error "
                 << StatusText(st);
    raft::Closure* retry = new FinishCallback(cntl, done, error_handler);
    delay_execute(static_cast<unsigned>(FLAGS_zobs_request_retry_interval_s) * 1000,
                  [cntl, retry]() { issue_zobs_request(cntl, retry); });
}

// ---- operations ----

void create_object(TaskId tid, uint64_t nsid, const std::string& object, raft::Closure* done) {
    auto* options = new ZOBSController::PutOptions();
    options->object_name = normalize_object_name(object);
    issue_with_retry(new_request(tid, nsid, options), done, nullptr);
}

void delete_object(TaskId tid, uint64_t nsid, const std::string& object, raft::Closure* done) {
    static const ArrayErrorHandler handler(kDoneCodes, kDoneCodeCount);
    auto* options = new ZOBSController::DeleteOptions();
    options->object_name = normalize_object_name(object);
    issue_with_retry(new_request(tid, nsid, options), done, &handler);
}

void rename_object(TaskId tid, uint64_t nsid, const std::string& src_object,
                   const std::string& dst_object, raft::Closure* done) {
    static const ArrayErrorHandler handler(kDoneCodes, kDoneCodeCount);
    auto* options = new ZOBSController::RenameOptions();
    options->src_object_name = normalize_object_name(src_object);
    options->dst_object_name = normalize_object_name(dst_object);
    issue_with_retry(new_request(tid, nsid, options), done, &handler);
}

void delete_objects(TaskId tid, uint64_t nsid, std::vector<std::string>&& objects,
                    raft::Closure* done) {
    static const DeleteObjectsErrorHandler handler;
    auto* options = new ZOBSController::DeleteObjectsOptions();
    options->object_names = std::move(objects);
    issue_with_retry(new_request(tid, nsid, options), done, &handler);
}

void rename_objects(TaskId tid, uint64_t nsid, std::vector<std::string>&& src_objects,
                    std::vector<std::string>&& dst_objects, raft::Closure* done) {
    static const RenameObjectsErrorHandler handler;
    auto* options = new ZOBSController::RenameObjectsOptions();
    options->src_object_names = std::move(src_objects);
    options->dst_object_names = std::move(dst_objects);
    issue_with_retry(new_request(tid, nsid, options), done, &handler);
}

void head_objects(TaskId tid, uint64_t nsid, const std::vector<std::string>& objects,
                  std::map<std::string, ObjectMetaData>* metas, raft::Closure* done) {
    static const HeadObjectsErrorHandler handler;
    auto* options = new ZOBSController::HeadObjectsOptions();
    options->object_names = objects;
    options->metas = metas;
    issue_with_retry(new_request(tid, nsid, options), done, &handler);
}

void get_symlinks(TaskId tid, uint64_t nsid, const std::vector<std::string>& objects,
                  std::map<std::string, std::string>* targets, raft::Closure* done) {
    static const GetSymlinksErrorHandler handler;
    auto* options = new ZOBSController::GetSymlinksOptions();
    options->objects = objects;
    options->targets = targets;
    issue_with_retry(new_request(tid, nsid, options), done, &handler);
}

void list_objects(TaskId tid, uint64_t nsid, bool retry, const std::string& prefix,
                  const std::string& marker, size_t max_count,
                  std::vector<ObjectSummary>* objects, std::string* next_marker,
                  raft::Closure* done) {
    auto* options = new ZOBSController::ListOptions();
    options->prefix = normalize_object_prefix(prefix);
    options->marker = marker;
    options->max_count = max_count;
    ZOBSController* cntl = new_request(tid, nsid, options, ThreadPool::LOW_PRIORITY);
    raft::Closure* completion =
        create_closure([cntl, options, objects, next_marker, done](const base::Status& st) {
            if (st.ok()) {
                objects->swap(options->object_summaries);
                *next_marker = options->next_marker;
            }
            done->status() = st;
            done->Run();
            delete options;
            delete cntl;
        });
    if (retry) {
        issue_zobs_request(cntl, new FinishCallback(cntl, completion, nullptr));
    } else {
        issue_zobs_request(cntl, completion);
    }
}

}  // namespace tovrafs
