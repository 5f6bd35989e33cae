#include "metaserver/zobs_executor.h"

#include <errno.h>

#include <string.h>

#include <utility>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/logging.h"
#include "common/closure_helper.h"
#include "common/objectstore/zobs_man.h"
#include "common/text_helpers.h"
#include "common/zthread_runner.h"
#include "proto/error_codes.h"

namespace {

bool validate_retry_timeout(const char*, int32_t value) { return value > 0; }

}  // namespace

DEFINE_int32(tovrafs_namespace_zobs_executor_retry_timeout_s, 600,
             "how long a namespace job retries deleting or renaming objects, in seconds");
DEFINE_validator(tovrafs_namespace_zobs_executor_retry_timeout_s, validate_retry_timeout);

namespace tovrafs {
namespace {

// Heads and symlink reads: a missing object has no metadata, an empty symlink target reads 400.
const int kDoneCodes[] = {404, 400};
const int kDoneCodeCount = 2;
// Deletes and renames: only a missing object is done.
const int kChangeDoneCodes[] = {404};
const int kChangeDoneCodeCount = 1;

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

// A batch's first name whose own failure is final, as the status that ends the request; OK when
// there is none.
base::Status first_final_failure(const FailStatusMap& fail_statuses,
                                 const std::vector<std::string>& names) {
    for (const auto& entry : fail_statuses) {
        if (!ObjectChangeErrorHandler::is_final(entry.second.error_code())) {
            continue;
        }
        const size_t i = static_cast<size_t>(entry.first);
        return base::Status(entry.second.error_code(), "%s: %s",
                            i < names.size() ? names[i].c_str() : "?",
                            entry.second.error_cstr());
    }
    return base::Status();
}

// The final failure of a delete or rename batch: a 403 of the whole request or of one name.
base::Status batch_final_status(const base::Status& st, const ZOBSController* cntl,
                                const std::vector<std::string>& names) {
    if (ObjectChangeErrorHandler::is_final(st.error_code())) {
        return st;
    }
    if (st.error_code() == EPARTIALSUCCESS) {
        return first_final_failure(cntl->fail_statuses, names);
    }
    return base::Status();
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
    FinishCallback(ZOBSController* cntl, raft::Closure* done, const ErrorHandler* handler,
                   int64_t give_up_at_us)
        : _cntl(cntl), _done(done), _handler(handler), _give_up_at_us(give_up_at_us) {}
    void Run() override {
        finish_zobs_request(_cntl, _done, _handler, status(), _give_up_at_us);
        delete this;
    }

private:
    ZOBSController* _cntl;
    raft::Closure* _done;
    const ErrorHandler* _handler;
    int64_t _give_up_at_us;
};

void issue_with_retry(ZOBSController* cntl, raft::Closure* done, const ErrorHandler* handler) {
    int64_t give_up_at_us = 0;
    if (handler != nullptr && handler->retry_timeout_s() > 0) {
        give_up_at_us = base::monotonic_time_us() + handler->retry_timeout_s() * 1000000L;
    }
    issue_zobs_request(cntl,
                       new FinishCallback(cntl, completion_of(cntl, done), handler, give_up_at_us));
}

// Completes done with a refusal of the arguments, in a new zthread, as a request would.
void refuse(raft::Closure* done, const base::Status& st) {
    done->status() = st;
    raft::run_closure_in_zthread(done);
}

// OK, or the refusal of a name that must not be sent: a dot segment always, an empty name when
// is_empty_refused (deleting or renaming "" would address the namespace's whole source prefix).
base::Status check_name(const std::string& name, bool is_empty_refused) {
    if (is_empty_refused && name.empty()) {
        return base::Status(EINVAL, "Empty object name");
    }
    if (!is_safe_object_name(name)) {
        return base::Status(EINVAL, "Invalid object name: %s", name.c_str());
    }
    return base::Status();
}

// List names go out as they are; one made only of "/" addresses the prefix as "" would.
base::Status check_names(const std::vector<std::string>& names, bool is_empty_refused) {
    for (const std::string& name : names) {
        if (is_empty_refused && normalize_object_name(name).empty()) {
            return base::Status(EINVAL, "Empty object name");
        }
        base::Status st = check_name(name, is_empty_refused);
        if (!st.ok()) {
            return st;
        }
    }
    return base::Status();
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

bool is_safe_object_name(const std::string& name) {
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) {
            end = name.size();
        }
        const size_t length = end - start;
        if ((length == 1 && name[start] == '.') ||
            (length == 2 && name[start] == '.' && name[start + 1] == '.')) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// ---- error handlers ----

base::Status ErrorHandler::final_status(const base::Status& st, ZOBSController* cntl) const {
    (void)st;
    (void)cntl;
    return base::Status();
}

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

ObjectChangeErrorHandler::ObjectChangeErrorHandler()
    : ArrayErrorHandler(kChangeDoneCodes, kChangeDoneCodeCount) {}

base::Status ObjectChangeErrorHandler::final_status(const base::Status& st,
                                                    ZOBSController* cntl) const {
    (void)cntl;
    return is_final(st.error_code()) ? st : base::Status();
}

int64_t ObjectChangeErrorHandler::retry_timeout_s() const {
    return FLAGS_tovrafs_namespace_zobs_executor_retry_timeout_s;
}

// Access is refused: asking again only repeats the refusal until the keys change.
bool ObjectChangeErrorHandler::is_final(int code) { return code == 403; }

DeleteObjectsErrorHandler::DeleteObjectsErrorHandler() {}

int DeleteObjectsErrorHandler::handle(const base::Status& st, ZOBSController* cntl) const {
    auto* options = static_cast<ZOBSController::DeleteObjectsOptions*>(cntl->options);
    if (!final_status(st, cntl).ok()) {
        return st.error_code();  // the names stay as they are, for final_status to name one
    }
    return handle_name_list(_error_handler, st, cntl, &options->object_names);
}

base::Status DeleteObjectsErrorHandler::final_status(const base::Status& st,
                                                     ZOBSController* cntl) const {
    auto* options = static_cast<ZOBSController::DeleteObjectsOptions*>(cntl->options);
    return batch_final_status(st, cntl, options->object_names);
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

RenameObjectsErrorHandler::RenameObjectsErrorHandler() {}

base::Status RenameObjectsErrorHandler::final_status(const base::Status& st,
                                                     ZOBSController* cntl) const {
    auto* options = static_cast<ZOBSController::RenameObjectsOptions*>(cntl->options);
    return batch_final_status(st, cntl, options->src_object_names);
}

int RenameObjectsErrorHandler::handle(const base::Status& st, ZOBSController* cntl) const {
    if (st.ok()) {
        return 0;
    }
    if (st.error_code() != EPARTIALSUCCESS || !final_status(st, cntl).ok()) {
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

namespace {

// The head record of the bucket double check: names answered 400 go to `refused`.
struct CheckedHeadObjectsOptions : public ZOBSController::HeadObjectsOptions {
    std::map<std::string, base::Status>* refused = nullptr;
};

}  // namespace

CheckedHeadObjectsErrorHandler::CheckedHeadObjectsErrorHandler()
    : _error_handler(kDoneCodes, kDoneCodeCount) {}

int CheckedHeadObjectsErrorHandler::handle(const base::Status& st, ZOBSController* cntl) const {
    auto* options = static_cast<CheckedHeadObjectsOptions*>(cntl->options);
    if (st.error_code() == EPARTIALSUCCESS) {
        for (const auto& entry : cntl->fail_statuses) {
            const size_t i = static_cast<size_t>(entry.first);
            if (entry.second.error_code() == 400 && i < options->object_names.size()) {
                (*options->refused)[options->object_names[i]] = entry.second;
            }
        }
    }
    return handle_name_list(_error_handler, st, cntl, &options->object_names);
}

// ---- completion ----

void finish_zobs_request(ZOBSController* cntl, raft::Closure* done,
                         const ErrorHandler* error_handler, const base::Status& st,
                         int64_t give_up_at_us) {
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
    if (error_handler != nullptr) {
        if (error_handler->handle(st, cntl) == 0) {
            done->Run();
            return;
        }
        const base::Status final_st = error_handler->final_status(st, cntl);
        if (!final_st.ok()) {
            LOG(WARNING) << "task " << static_cast<uint64_t>(cntl->id.value)
                         << " will not retry, error " << StatusText(final_st);
            done->status() = final_st;
            done->Run();
            return;
        }
    }
    if (give_up_at_us > 0 && base::monotonic_time_us() >= give_up_at_us) {
        LOG(WARNING) << "task " << static_cast<uint64_t>(cntl->id.value)
                     << " gives up retrying, error " << StatusText(st);
        done->status() = st;
        done->Run();
        return;
    }
    LOG(WARNING) << "task " << static_cast<uint64_t>(cntl->id.value) << " will retry, error "
                 << StatusText(st);
    raft::Closure* retry = new FinishCallback(cntl, done, error_handler, give_up_at_us);
    delay_execute(static_cast<unsigned>(FLAGS_zobs_request_retry_interval_s) * 1000,
                  [cntl, retry]() { issue_zobs_request(cntl, retry); });
}

// ---- operations ----

void create_object(TaskId tid, uint64_t nsid, const std::string& object, raft::Closure* done) {
    auto* options = new ZOBSController::PutOptions();
    options->object_name = normalize_object_name(object);
    const base::Status st = check_name(options->object_name, false);
    if (!st.ok()) {
        delete options;
        return refuse(done, st);
    }
    issue_with_retry(new_request(tid, nsid, options), done, nullptr);
}

void delete_object(TaskId tid, uint64_t nsid, const std::string& object, raft::Closure* done) {
    static const ObjectChangeErrorHandler handler;
    auto* options = new ZOBSController::DeleteOptions();
    options->object_name = normalize_object_name(object);
    const base::Status st = check_name(options->object_name, true);
    if (!st.ok()) {
        delete options;
        return refuse(done, st);
    }
    issue_with_retry(new_request(tid, nsid, options), done, &handler);
}

void rename_object(TaskId tid, uint64_t nsid, const std::string& src_object,
                   const std::string& dst_object, raft::Closure* done) {
    static const ObjectChangeErrorHandler handler;
    auto* options = new ZOBSController::RenameOptions();
    options->src_object_name = normalize_object_name(src_object);
    options->dst_object_name = normalize_object_name(dst_object);
    base::Status st = check_name(options->src_object_name, true);
    if (st.ok()) {
        st = check_name(options->dst_object_name, true);
    }
    if (!st.ok()) {
        delete options;
        return refuse(done, st);
    }
    issue_with_retry(new_request(tid, nsid, options), done, &handler);
}

void delete_objects(TaskId tid, uint64_t nsid, std::vector<std::string>&& objects,
                    raft::Closure* done) {
    static const DeleteObjectsErrorHandler handler;
    const base::Status st = check_names(objects, true);
    if (!st.ok()) {
        return refuse(done, st);
    }
    auto* options = new ZOBSController::DeleteObjectsOptions();
    options->object_names = std::move(objects);
    issue_with_retry(new_request(tid, nsid, options), done, &handler);
}

void rename_objects(TaskId tid, uint64_t nsid, std::vector<std::string>&& src_objects,
                    std::vector<std::string>&& dst_objects, raft::Closure* done) {
    static const RenameObjectsErrorHandler handler;
    base::Status st;
    if (src_objects.size() != dst_objects.size()) {
        st.set_error(EINVAL, "%zu source names for %zu destination names", src_objects.size(),
                     dst_objects.size());
    } else {
        st = check_names(src_objects, true);
        if (st.ok()) {
            st = check_names(dst_objects, true);
        }
    }
    if (!st.ok()) {
        return refuse(done, st);
    }
    auto* options = new ZOBSController::RenameObjectsOptions();
    options->src_object_names = std::move(src_objects);
    options->dst_object_names = std::move(dst_objects);
    issue_with_retry(new_request(tid, nsid, options), done, &handler);
}

void head_objects(TaskId tid, uint64_t nsid, const std::vector<std::string>& objects,
                  std::map<std::string, ObjectMetaData>* metas, raft::Closure* done) {
    static const HeadObjectsErrorHandler handler;
    const base::Status st = check_names(objects, false);
    if (!st.ok()) {
        return refuse(done, st);
    }
    auto* options = new ZOBSController::HeadObjectsOptions();
    options->object_names = objects;
    options->metas = metas;
    issue_with_retry(new_request(tid, nsid, options), done, &handler);
}

void head_objects(TaskId tid, uint64_t nsid, const std::vector<std::string>& objects,
                  std::map<std::string, ObjectMetaData>* metas,
                  std::map<std::string, base::Status>* refused, raft::Closure* done) {
    static const CheckedHeadObjectsErrorHandler handler;
    const base::Status st = check_names(objects, false);
    if (!st.ok()) {
        return refuse(done, st);
    }
    auto* options = new CheckedHeadObjectsOptions();
    options->object_names = objects;
    options->metas = metas;
    options->refused = refused;
    issue_with_retry(new_request(tid, nsid, options), done, &handler);
}

void get_symlinks(TaskId tid, uint64_t nsid, const std::vector<std::string>& objects,
                  std::map<std::string, std::string>* targets, raft::Closure* done) {
    static const GetSymlinksErrorHandler handler;
    const base::Status st = check_names(objects, false);
    if (!st.ok()) {
        return refuse(done, st);
    }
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
    const base::Status st = check_name(options->prefix, false);
    if (!st.ok()) {
        delete options;
        return refuse(done, st);
    }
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
        issue_zobs_request(cntl, new FinishCallback(cntl, completion, nullptr, 0));
    } else {
        issue_zobs_request(cntl, completion);
    }
}

}  // namespace tovrafs
