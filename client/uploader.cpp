// The uploader's request queue and slice scan. The object-store operations are in
// uploader_requests.cpp.

#include "client/uploader.h"

#include <gflags/gflags.h>

#include <limits>
#include <mutex>

#include "base/logging.h"
#include "client/file_handle.h"
#include "client/uploader_manager.h"
#include "common/closure_helper.h"
#include "common/zthread_runner.h"
#include "proto/error_codes.h"

DEFINE_int32(tovrafs_client_wait_upload_ms, 1,
             "wait these ms for block mode avoid exceeding "
             "FLAGS_tovrafs_lease_max_discontinuous_slices");
DEFINE_int32(tovrafs_list_parts_max, 1000, "list parts max count");
DEFINE_string(zobs_unmatched_parts_errmsg,
              "the specified entity tag might not have matched the part's entity tag",
              "unmatched parts errmsg");
DEFINE_int32(tovrafs_lease_max_discontinuous_slices, 256, "max discontinuous slices in file");

namespace tovrafs {

namespace {

// Runs done (may be null) with st in a new background zthread.
void run_async(raft::Closure* done, const base::Status& st) {
    if (done == nullptr) {
        return;
    }
    done->status() = st;
    AsyncClosureGuard guard(done);
}

void abort_request(raft::Closure* done) {
    if (done == nullptr) {
        return;
    }
    base::Status st;
    st.set_error(EABORT, "abort upload");
    run_async(done, st);
}

}  // namespace

const char* uploader_type_name(UploaderType type) {
    switch (type) {
    case UPLOAD_TYPE_CHANGED:
        return "UPLOAD_TYPE_CHANGED";
    case UPLOAD_TYPE_SYNC:
        return "UPLOAD_TYPE_SYNC";
    case UPLOAD_TYPE_FLUSH:
        return "UPLOAD_TYPE_FLUSH";
    }
    return "UNKNOWN";
}

std::string path_to_object_name(ObjectType type, const std::string& rpath) {
    std::string name = rpath.empty() ? std::string() : rpath.substr(1);
    if (type == OBJECT_TYPE_DIR) {
        name += "/";
    }
    return name;
}

Uploader::Uploader(const TovraRequestKey& req_key, FileHandle* fh)
    : _req_key(req_key), _fh(fh), _uploading_cnt(0), _next_start(0) {}

Uploader::~Uploader() {
    LOG_IF(FATAL, _cur_upload_args.in_use)
        << "Check failed: !_cur_upload_args.in_use. cur_upload_args in use";
    LOG_IF(FATAL, _next_upload_args.in_use)
        << "Check failed: !_next_upload_args.in_use. next_upload_args in use";
    if (!_upload_id.empty()) {
        abort_multipart(_req_key, _upload_id);
    }
}

std::string Uploader::upload_id() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return _upload_id;
}

bool Uploader::is_uploading() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return _cur_upload_args.in_use;
}

void Uploader::start_upload(const Attribute& attr, UploaderType type, raft::Closure* done) {
    if (!_fh->tail_mode() && static_cast<int64_t>(attr.size) <= _fh->slice_size() &&
        type == UPLOAD_TYPE_CHANGED) {
        // A file of one slice goes up whole at the commit; nothing to send in the background.
        run_async(done, base::Status());
        return;
    }
    std::unique_lock<zthread::Mutex> lock(_mutex);
    if (!_cur_upload_args.in_use) {
        // A running request keeps the handle, and with it this uploader, alive until it ends.
        _fh->AddRef();
        _cur_upload_args.attr = attr;
        _cur_upload_args.type = type;
        _cur_upload_args.done = done;
        _cur_upload_args.in_use = true;
        lock.unlock();
        run_in_zthread([this]() { begin_upload(); });
        return;
    }
    if (_cur_upload_args.type == UPLOAD_TYPE_CHANGED && type != UPLOAD_TYPE_CHANGED &&
        _next_start > 0 && _uploading_cnt > 0) {
        // Someone waits: the running upload also sends what it judged not worth sending yet,
        // from the first slice again.
        ++_uploading_cnt;
        _next_start = 0;
        _cur_upload_args.type = UPLOAD_TYPE_SYNC;
        run_in_zthread([this]() { sync_slices(); });
    }
    if (_next_upload_args.in_use) {
        if (type < _next_upload_args.type) {
            lock.unlock();
            abort_request(done);
            return;
        }
        abort_request(_next_upload_args.done);
    }
    _next_upload_args.attr = attr;
    _next_upload_args.type = type;
    _next_upload_args.done = done;
    _next_upload_args.in_use = true;
}

void Uploader::begin_upload() {
    bool changed = false;
    {
        std::lock_guard<zthread::Mutex> handle_guard(_fh->_mutex);
        changed = _fh->_file_changed;
    }
    std::unique_lock<zthread::Mutex> lock(_mutex);
    _req_key.log_id = next_log_id();
    const UploaderType type = _cur_upload_args.type;
    LOG(INFO) << "start upload file, req_key: " << _req_key << ", attr: " << _cur_upload_args.attr
              << ", type: " << uploader_type_name(type) << ", changed: " << changed;
    _uploading_cnt = 0;
    _upload_ret = base::Status();
    _next_start = 0;
    if (changed) {
        if (_fh->block_mode() ||
            static_cast<int64_t>(_cur_upload_args.attr.size) <= _fh->slice_size() ||
            _fh->tail_mode() || !_upload_id.empty()) {
            ++_uploading_cnt;
            lock.unlock();
            sync_slices();
        } else {
            lock.unlock();
            init_multipart();
        }
        return;
    }
    lock.unlock();
    if (type == UPLOAD_TYPE_FLUSH) {
        upload_file();
    } else {
        end_upload(base::Status());
    }
}

bool Uploader::need_wait(int max_continuous_slices, int64_t off) {
    const int64_t index = off / _fh->slice_size();
    return index + 1 - static_cast<int64_t>(max_continuous_slices) >
           static_cast<int64_t>(FLAGS_tovrafs_lease_max_discontinuous_slices);
}

void Uploader::sync_slices() {
    int max_cont = _fh->max_continuous_slices();
    bool more_slice = true;
    const int64_t slice_size = _fh->slice_size();
    while (more_slice) {
        UploaderType type;
        {
            std::lock_guard<zthread::Mutex> guard(_mutex);
            type = _cur_upload_args.type;
        }
        if (!UploaderManager::instance()->acquire_upload_right(this, type > UPLOAD_TYPE_CHANGED)) {
            return;  // queued: the gate runs this scan again when a right comes back
        }
        while (true) {
            const int64_t stable = static_cast<int64_t>(_fh->stable_file_size());
            Segment seg;
            bool upload_all = false;
            {
                std::lock_guard<zthread::Mutex> guard(_mutex);
                if (_fh->tail_mode()) {
                    seg.start = stable - stable % slice_size;
                    _next_start = seg.start + slice_size;
                    upload_all = true;
                } else {
                    seg.start = _next_start;
                    _next_start += slice_size;
                    upload_all = _cur_upload_args.type > UPLOAD_TYPE_CHANGED;
                }
                seg.end = seg.start + slice_size - 1;
            }
            const bool need = _fh->need_sync_slice(_req_key, seg, upload_all, &more_slice);
            VLOG(87) << "req_key: " << _req_key << ", seg " << seg << ", need_sync: " << need
                     << ", more_slice: " << more_slice;
            if (need && need_wait(max_cont, seg.start)) {
                max_cont = _fh->max_continuous_slices();
                if (need_wait(max_cont, seg.start)) {
                    LOG(INFO) << "need wait upload, req_key: " << _req_key
                              << ", max_continuous_slices: " << max_cont << ", seg: " << seg;
                    UploaderManager::instance()->release_upload_right();
                    {
                        std::lock_guard<zthread::Mutex> guard(_mutex);
                        if (_next_start > 0) {
                            _next_start -= slice_size;
                        }
                    }
                    delay_execute(static_cast<unsigned>(FLAGS_tovrafs_client_wait_upload_ms),
                                  [this]() { sync_slices(); });
                    return;
                }
            }
            if (need) {
                {
                    std::lock_guard<zthread::Mutex> guard(_mutex);
                    ++_uploading_cnt;
                }
                const TovraRequestKey key = _req_key;
                raft::Closure* done = create_closure([this, key, seg](base::Status& st) {
                    if (st.ok()) {
                        VLOG(87) << "success to sync_slice, req_key: " << key << ", seg: " << seg
                                 << ", st: " << st;
                    } else {
                        LOG(NOTICE) << "failed to sync_slice, req_key: " << key
                                    << ", seg: " << seg << ", st: " << st;
                    }
                    UploaderManager::instance()->release_upload_right();
                    after_sync_slice(std::move(st));
                });
                _fh->sync_slice(key, seg, upload_all, done);
                break;  // the right now belongs to that slice
            }
            if (!more_slice) {
                UploaderManager::instance()->release_upload_right();
                break;
            }
        }
    }
    after_sync_slice(base::Status());
}

void Uploader::after_sync_slice(base::Status&& st) {
    std::unique_lock<zthread::Mutex> lock(_mutex);
    if (_upload_ret.ok() && !st.ok()) {
        _upload_ret = std::move(st);
    }
    if (--_uploading_cnt > 0) {
        return;
    }
    if (!_upload_ret.ok() || (!_fh->tail_mode() && _cur_upload_args.type != UPLOAD_TYPE_FLUSH)) {
        base::Status ret = std::move(_upload_ret);
        _upload_ret = base::Status();
        lock.unlock();
        end_upload(std::move(ret));
        return;
    }
    lock.unlock();
    upload_file();
}

void Uploader::upload_file() {
    Attribute attr;
    UploaderType type;
    TovraRequestKey key;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        attr = _cur_upload_args.attr;
        type = _cur_upload_args.type;
        key = _req_key;
    }
    raft::Closure* done = create_closure([this, key, type](base::Status& st) {
        LOG(INFO) << "upload file finish, req_key: " << key
                  << ", type: " << uploader_type_name(type) << ", st: " << st;
        end_upload(std::move(st));
    });
    _fh->upload_file(key, attr, type > UPLOAD_TYPE_CHANGED, done);
}

void Uploader::end_upload(base::Status&& st) {
    std::unique_lock<zthread::Mutex> lock(_mutex);
    raft::Closure* done = _cur_upload_args.done;
    _cur_upload_args.done = nullptr;
    _cur_upload_args.in_use = false;
    if (_next_upload_args.in_use) {
        _cur_upload_args = _next_upload_args;
        _cur_upload_args.in_use = true;
        _next_upload_args.in_use = false;
        _next_upload_args.done = nullptr;
        lock.unlock();
        run_in_zthread([this]() { begin_upload(); });
        run_async(done, st);
        return;
    }
    lock.unlock();
    run_async(done, st);
    // May delete the handle and this uploader: nothing of either is touched afterwards.
    _fh->Release();
}

}  // namespace tovrafs
