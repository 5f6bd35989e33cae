#include "raft/snapshot_executor.h"

#include <errno.h>
#include <stdarg.h>

#include <memory>
#include <mutex>
#include <sstream>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/errno.h"
#include "base/logging.h"
#include "raft/fsm_caller.h"
#include "raft/log_manager.h"
#include "raft/node.h"
#include "raft/snapshot.h"
#include "raft/util.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zthread/zthread.h"

namespace raft {

DEFINE_int32(raft_do_snapshot_min_index_gap, 1,
             "Will do snapshot only when actual gap between applied_index and "
             "last_snapshot_index is equal to or larger than this value");
static const bool raft_do_snapshot_min_index_gap_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_raft_do_snapshot_min_index_gap,
                                           zelno::rpc::NonNegativeInteger);

DEFINE_int32(raft_tail_snapshot_req_timeout_ms, 500, "Timeout of tail snapshot rpc requests");
DEFINE_int32(raft_fetch_snapshot_reader_expire_time_s, 900,
             "Survival time of fetch snapshot reader");
static const bool raft_fetch_snapshot_reader_expire_time_s_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_raft_fetch_snapshot_reader_expire_time_s,
                                           zelno::rpc::PositiveInteger);

// ---- completions ----

class SaveSnapshotDone : public SaveSnapshotClosure {
public:
    SaveSnapshotDone(SnapshotExecutor* se, SnapshotWriter* writer, Closure* done)
        : _se(se), _writer(writer), _done(done) {
        if (_se->node() != nullptr) {
            _se->node()->AddRef();
        }
    }
    ~SaveSnapshotDone() override {
        if (_se->node() != nullptr) {
            _se->node()->Release();
        }
    }
    SnapshotWriter* start(const SnapshotMeta& meta) override {
        _meta = meta;
        return _writer;
    }
    void Run() override {
        zthread_t tid;
        if (zthread_start_urgent(&tid, nullptr, continue_run, this) != 0) {
            PLOG(ERROR) << "Fail to start zthread";
            continue_run(this);
        }
    }

private:
    static void* continue_run(void* arg) {
        SaveSnapshotDone* self = static_cast<SaveSnapshotDone*>(arg);
        std::unique_ptr<SaveSnapshotDone> self_guard(self);
        const int rc = self->_se->on_snapshot_save_done(self->status(), self->_meta,
                                                        self->_writer);
        if (rc != 0 && self->status().ok()) {
            self->status().set_error(rc, "node call on_snapshot_save_done failed");
        }
        if (self->_done != nullptr) {
            self->_done->status() = self->status();
            run_closure_in_zthread(self->_done, true);
        }
        return nullptr;
    }

    SnapshotExecutor* _se;
    SnapshotWriter* _writer;
    Closure* _done;
    SnapshotMeta _meta;
};

class FirstSnapshotLoadDone : public LoadSnapshotClosure {
public:
    FirstSnapshotLoadDone(SnapshotExecutor* se, SnapshotReader* reader)
        : _se(se), _reader(reader), _event(1) {}
    SnapshotReader* start() override { return _reader; }
    void Run() override {
        _se->on_snapshot_load_done(status());
        _event.signal();
    }
    void wait_for_run() { _event.wait(); }

private:
    SnapshotExecutor* _se;
    SnapshotReader* _reader;
    zthread::CountdownEvent _event;
};

class SnapshotLoadDone : public LoadSnapshotClosure {
public:
    SnapshotLoadDone(SnapshotExecutor* se, SnapshotReader* reader, FSMCaller* fsm_caller,
                     int64_t commited_index, Closure* done)
        : _se(se), _reader(reader), _fsm_caller(fsm_caller), _commited_index(commited_index),
          _done(done) {}
    SnapshotReader* start() override { return _reader; }
    void Run() override {
        _se->snapshot_storage()->close(_reader);
        _se->on_snapshot_load_done(status());
        if (status().ok() && _fsm_caller != nullptr) {
            _fsm_caller->set_state_machine_running(_commited_index);
        }
        if (_done != nullptr) {
            _done->status() = status();
            _done->Run();
        }
        delete this;
    }

private:
    SnapshotExecutor* _se;
    SnapshotReader* _reader;
    FSMCaller* _fsm_caller;
    int64_t _commited_index;
    Closure* _done;
};

class InstallSnapshotDone : public LoadSnapshotClosure {
public:
    InstallSnapshotDone(SnapshotExecutor* se, SnapshotReader* reader)
        : _se(se), _reader(reader) {}
    ~InstallSnapshotDone() override {
        if (_reader != nullptr) {
            _se->snapshot_storage()->close(_reader);
        }
    }
    SnapshotReader* start() override { return _reader; }
    void Run() override {
        _se->on_snapshot_load_done(status());
        delete this;
    }

private:
    SnapshotExecutor* _se;
    SnapshotReader* _reader;
};

// Lives on the stack of load_fetched_snapshot, which waits for it to run.
class FetchSnapshotDone : public FetchSnapshotClosure {
public:
    FetchSnapshotDone(SnapshotExecutor* se, SnapshotReader* reader, bool load_snapshot)
        : FetchSnapshotClosure(load_snapshot), _se(se), _reader(reader), _event(1) {}
    ~FetchSnapshotDone() override {
        if (_reader != nullptr) {
            _se->snapshot_storage()->close(_reader);
        }
    }
    SnapshotReader* start() override { return _reader; }
    void Run() override {
        _se->on_load_fetched_snapshot_done(status());
        _event.signal();
    }
    void wait_for_run() { _event.wait(); }

private:
    SnapshotExecutor* _se;
    SnapshotReader* _reader;
    zthread::CountdownEvent _event;
};

// ---- SnapshotExecutor ----

SnapshotExecutor::SnapshotExecutor()
    : _last_snapshot_term(0), _last_snapshot_index(0), _term(0), _saving_snapshot(false),
      _loading_snapshot(false), _stopped(false), _usercode_in_pthread(false),
      _snapshot_storage(nullptr), _cur_copier(nullptr), _fsm_caller(nullptr), _node(nullptr),
      _log_manager(nullptr), _downloading_snapshot(nullptr), _running_jobs(0),
      _fetch_snapshot_reader(nullptr), _reader_expire_timer(0),
      _snapshot_fetcher_id(INVALID_ZTHREAD_ID) {}

SnapshotExecutor::~SnapshotExecutor() {
    shutdown();
    join();
    if (_saving_snapshot) {
        LOG(ERROR) << "Check failed: !_saving_snapshot. ";
    }
    if (_cur_copier != nullptr) {
        LOG(ERROR) << "Check failed: !_cur_copier. ";
    }
    if (_loading_snapshot) {
        LOG(ERROR) << "Check failed: !_loading_snapshot. ";
    }
    if (_downloading_snapshot.load(std::memory_order_relaxed) != nullptr) {
        LOG(ERROR) << "Check failed: !_downloading_snapshot.load(base::memory_order_relaxed). ";
    }
    delete _snapshot_storage;
}

std::string SnapshotExecutor::node_prefix() const {
    if (_node == nullptr) {
        return std::string();
    }
    std::ostringstream os;
    os << "node " << _node->node_id() << " ";
    return os.str();
}

int SnapshotExecutor::init(const SnapshotExecutorOptions& options) {
    if (options.uri.empty()) {
        LOG(ERROR) << node_prefix() << "uri is empty()";
        return -1;
    }
    _log_manager = options.log_manager;
    _fsm_caller = options.fsm_caller;
    _node = options.node;
    _term = options.init_term;
    _usercode_in_pthread = options.usercode_in_pthread;
    _snapshot_storage = SnapshotStorage::create(options.uri);
    if (_snapshot_storage == nullptr) {
        LOG(ERROR) << node_prefix() << "fail to find snapshot storage, uri " << options.uri;
        return -1;
    }
    if (options.filter_before_copy_remote) {
        _snapshot_storage->set_filter_before_copy_remote();
    }
    if (options.file_system_adaptor != nullptr) {
        _snapshot_storage->set_file_system_adaptor(options.file_system_adaptor.get());
    }
    if (options.snapshot_throttle != nullptr) {
        _snapshot_throttle = options.snapshot_throttle;
        _snapshot_storage->set_snapshot_throttle(options.snapshot_throttle.get());
    }
    if (_snapshot_storage->init() != 0) {
        LOG(ERROR) << node_prefix() << "fail to init snapshot storage, uri " << options.uri;
        return -1;
    }
    LocalSnapshotStorage* local = dynamic_cast<LocalSnapshotStorage*>(_snapshot_storage);
    if (local != nullptr && !local->has_server_addr()) {
        local->set_server_addr(options.addr);
    }
    SnapshotReader* reader = _snapshot_storage->open();
    if (reader == nullptr) {
        return 0;
    }
    if (reader->load_meta(&_loading_snapshot_meta) != 0) {
        LOG(ERROR) << "Fail to load meta from `" << options.uri << "'";
        _snapshot_storage->close(reader);
        return -1;
    }
    if (!options.learner_auto_load_applied_logs) {
        _last_snapshot_index = _loading_snapshot_meta.last_included_index();
        _last_snapshot_term = _loading_snapshot_meta.last_included_term();
        _log_manager->set_snapshot(&_loading_snapshot_meta,
                                   _snapshot_storage->first_snapshot_index());
        _snapshot_storage->close(reader);
        return 0;
    }
    _loading_snapshot = true;
    _running_jobs.add_count(1);
    FirstSnapshotLoadDone done(this, reader);
    if (_fsm_caller->on_snapshot_load(&done) != 0) {
        LOG(ERROR) << "Check failed: 0 == _fsm_caller->on_snapshot_load(&done). ";
        done.status().set_error(EHOSTDOWN, "The raft node is down");
        done.Run();
    }
    done.wait_for_run();
    _snapshot_storage->close(reader);
    if (!done.status().ok()) {
        LOG(ERROR) << "Fail to load snapshot from " << options.uri;
        return -1;
    }
    return 0;
}

void SnapshotExecutor::do_snapshot(Closure* done) {
    std::unique_lock<zthread::Mutex> lck(_mutex);
    auto refuse = [&](int code, const char* text) {
        lck.unlock();
        if (done != nullptr) {
            done->status().set_error(code, "%s", text);
            run_closure_in_zthread(done, _usercode_in_pthread);
        }
    };
    if (_stopped) {
        return refuse(EPERM, "Is stopped");
    }
    if (_downloading_snapshot.load(std::memory_order_relaxed) != nullptr ||
        _cur_copier != nullptr) {
        return refuse(EBUSY, "Is loading another snapshot");
    }
    if (_saving_snapshot) {
        return refuse(EBUSY, "Is saving anther snapshot");
    }
    const int64_t applied_index = _fsm_caller->last_applied_index();
    if (applied_index - _last_snapshot_index < FLAGS_raft_do_snapshot_min_index_gap) {
        const int64_t last_index = _last_snapshot_index;
        lck.unlock();
        _log_manager->clear_bufferred_logs();
        if (_node != nullptr) {
            LOG(INFO) << node_prefix() << "the gap between fsm applied index " << applied_index
                      << " and last_snapshot_index " << last_index << " is less than "
                      << FLAGS_raft_do_snapshot_min_index_gap
                      << ", will clear bufferred logs and return success";
        }
        if (done != nullptr) {
            run_closure_in_zthread(done, _usercode_in_pthread);
        }
        return;
    }
    SnapshotWriter* writer = _snapshot_storage->create();
    if (writer == nullptr) {
        lck.unlock();
        if (done != nullptr) {
            done->status().set_error(EIO, "Fail to create writer");
            run_closure_in_zthread(done, _usercode_in_pthread);
        }
        report_error(EIO, "Fail to create SnapshotWriter");
        return;
    }
    _saving_snapshot = true;
    SaveSnapshotDone* save_done = new SaveSnapshotDone(this, writer, done);
    _running_jobs.add_count(1);
    if (_fsm_caller->on_snapshot_save(save_done) != 0) {
        lck.unlock();
        save_done->status().set_error(EHOSTDOWN, "The raft node is down");
        run_closure_in_zthread(save_done, _usercode_in_pthread);
        return;
    }
}

int SnapshotExecutor::on_snapshot_save_done(const base::Status& st, const SnapshotMeta& meta,
                                            SnapshotWriter* writer) {
    std::unique_lock<zthread::Mutex> lck(_mutex);
    int ret = st.error_code();
    if (st.ok() && meta.last_included_index() <= _last_snapshot_index) {
        ret = ESTALE;
        if (_node != nullptr) {
            LOG(WARNING) << node_prefix() << "discards an stale snapshot "
                         << " last_included_index " << meta.last_included_index()
                         << " last_snapshot_index " << _last_snapshot_index;
        }
        writer->set_error(ESTALE, "Installing snapshot is older than local snapshot");
    }
    lck.unlock();
    if (ret == 0) {
        if (writer->save_meta(meta) != 0) {
            LOG(WARNING) << node_prefix() << "fail to save snapshot";
            ret = EIO;
        }
    } else if (writer->ok()) {
        writer->set_error(ret, "Fail to do snapshot");
    }
    if (_snapshot_storage->close(writer) != 0) {
        ret = EIO;
        if (_node != nullptr) {
            LOG(WARNING) << node_prefix() << "fail to close writer";
        }
    }
    lck.lock();
    if (ret == 0) {
        _last_snapshot_index = meta.last_included_index();
        _last_snapshot_term = meta.last_included_term();
        const int64_t first_index = _snapshot_storage->first_snapshot_index();
        // The next tail request must be served the new snapshot.
        unsafe_destroy_fetch_snapshot_reader();
        lck.unlock();
        LOG(INFO) << node_prefix() << "snapshot_save_done, last_included_index="
                  << meta.last_included_index()
                  << " last_included_term=" << meta.last_included_term();
        _log_manager->set_snapshot(&meta, first_index);
        lck.lock();
    }
    if (ret == EIO) {
        lck.unlock();
        report_error(EIO, "Fail to save snapshot");
        lck.lock();
    }
    _saving_snapshot = false;
    lck.unlock();
    _running_jobs.signal();
    return ret;
}

int SnapshotExecutor::load_snapshot(int64_t commited_index, Closure* done) {
    SnapshotReader* reader = _snapshot_storage->open();
    if (reader == nullptr) {
        _fsm_caller->set_state_machine_running(commited_index);
        if (done != nullptr) {
            done->Run();
        }
        return 0;
    }
    if (reader->load_meta(&_loading_snapshot_meta) != 0) {
        LOG(ERROR) << "Fail to load meta";
        _snapshot_storage->close(reader);
        return -1;
    }
    _loading_snapshot = true;
    _running_jobs.add_count(1);
    SnapshotLoadDone* load_done =
        new SnapshotLoadDone(this, reader, _fsm_caller, commited_index, done);
    if (_fsm_caller->on_snapshot_load(load_done) != 0) {
        LOG(ERROR) << "Check failed: 0 == _fsm_caller->on_snapshot_load(load_done). ";
        load_done->status().set_error(EHOSTDOWN, "The raft node is down");
        load_done->Run();
    }
    return 0;
}

void SnapshotExecutor::on_snapshot_load_done(const base::Status& st) {
    std::unique_lock<zthread::Mutex> lck(_mutex);
    if (!_loading_snapshot) {
        LOG(ERROR) << "Check failed: _loading_snapshot. ";
    }
    DownloadingSnapshot* m = _downloading_snapshot.load(std::memory_order_relaxed);
    if (st.ok()) {
        _last_snapshot_index = _loading_snapshot_meta.last_included_index();
        _last_snapshot_term = _loading_snapshot_meta.last_included_term();
        _log_manager->set_snapshot(&_loading_snapshot_meta,
                                   _snapshot_storage->first_snapshot_index());
    }
    LOG(INFO) << node_prefix() << "snapshot_load_done, "
              << _loading_snapshot_meta.ShortDebugString();
    lck.unlock();
    if (_node != nullptr) {
        _node->update_configuration_after_installing_snapshot();
    }
    lck.lock();
    _loading_snapshot = false;
    _downloading_snapshot.store(nullptr, std::memory_order_relaxed);
    lck.unlock();
    if (m != nullptr) {
        if (!st.ok()) {
            m->cntl->SetFailed(st.error_code(), "%s", st.error_cstr());
        } else {
            m->response->set_success(true);
        }
        m->done->Run();
        delete m;
    }
    _running_jobs.signal();
}

void SnapshotExecutor::install_snapshot(zelno::rpc::Controller* cntl,
                                        const InstallSnapshotRequest* request,
                                        InstallSnapshotResponse* response,
                                        google::protobuf::Closure* done) {
    zelno::rpc::ClosureGuard done_guard(done);
    const SnapshotMeta meta = request->meta();
    if (_snapshot_throttle != nullptr && !_snapshot_throttle->add_one_more_task(false)) {
        LOG(WARNING) << node_prefix() << "Fail to install snapshot";
        cntl->SetFailed(EBUSY, "Fail to add install_snapshot tasks now");
        return;
    }
    std::unique_ptr<DownloadingSnapshot> ds(new DownloadingSnapshot);
    ds->cntl = cntl;
    ds->done = done;
    ds->response = response;
    ds->request = request;
    const int ret = register_downloading_snapshot(ds.get());
    if (ret != 0) {
        LOG(WARNING) << node_prefix() << "Fail to register_downloading_snapshot";
        if (ret > 0) {
            done_guard.release();
        }
        if (_snapshot_throttle != nullptr) {
            _snapshot_throttle->finish_one_task(false);
        }
        return;
    }
    done_guard.release();
    SnapshotCopier* copier = nullptr;
    {
        std::lock_guard<zthread::Mutex> lck(_mutex);
        copier = _cur_copier;
    }
    if (copier == nullptr) {
        LOG(ERROR) << "Check failed: _cur_copier. ";
    } else {
        copier->join();
    }
    if (_snapshot_throttle != nullptr) {
        _snapshot_throttle->finish_one_task(false);
    }
    load_downloading_snapshot(ds.release(), meta);
}

int SnapshotExecutor::register_downloading_snapshot(DownloadingSnapshot* ds) {
    std::unique_lock<zthread::Mutex> lck(_mutex);
    if (_stopped) {
        LOG(WARNING) << "Register failed: node is stopped.";
        ds->cntl->SetFailed(EHOSTDOWN, "Node is stopped");
        return -1;
    }
    if (ds->request->term() != _term) {
        LOG(WARNING) << "Register failed: term unmatch.";
        ds->response->set_success(false);
        ds->response->set_term(_term);
        return -1;
    }
    if (ds->request->meta().last_included_index() <= _last_snapshot_index) {
        LOG(WARNING) << "Register failed: snapshot is not newer.";
        ds->response->set_term(_term);
        ds->response->set_success(true);
        return -1;
    }
    ds->response->set_term(_term);
    if (_saving_snapshot) {
        LOG(WARNING) << "Register failed: is saving snapshot.";
        ds->cntl->SetFailed(EBUSY, "Is saving snapshot");
        return -1;
    }
    DownloadingSnapshot* m = _downloading_snapshot.load(std::memory_order_relaxed);
    if (m == nullptr) {
        if (_cur_copier != nullptr) {
            _cur_copier->cancel();
            LOG(WARNING) << "Register failed: a former snapshot is under installing, cancle "
                            "downloading.";
            ds->cntl->SetFailed(EBUSY, "A former snapshot is under installing,  trying to cancel");
            return -1;
        }
        _downloading_snapshot.store(ds, std::memory_order_relaxed);
        _cur_copier = _snapshot_storage->start_to_copy_from(ds->request->uri());
        if (_cur_copier == nullptr) {
            _downloading_snapshot.store(nullptr, std::memory_order_relaxed);
            lck.unlock();
            LOG(WARNING) << "Register failed: fail to copy file.";
            ds->cntl->SetFailed(EINVAL, "Fail to copy from , %s", ds->request->uri().c_str());
            return -1;
        }
        _running_jobs.add_count(1);
        return 0;
    }
    const int64_t registered_index = m->request->meta().last_included_index();
    const int64_t new_index = ds->request->meta().last_included_index();
    if (registered_index == new_index) {
        zelno::rpc::Controller* old_cntl = m->cntl;
        google::protobuf::Closure* old_done = m->done;
        *m = *ds;
        lck.unlock();
        LOG(WARNING) << "Register failed: interrupted by retry installing request.";
        old_cntl->SetFailed(EINTR, "Interrupted by the retry InstallSnapshotRequest");
        old_done->Run();
        return 1;
    }
    if (registered_index > new_index) {
        LOG(WARNING) << "Register failed: is installing a newer one.";
        ds->cntl->SetFailed(EINVAL, "A newer snapshot is under installing");
        return -1;
    }
    if (_loading_snapshot) {
        LOG(WARNING) << "Register failed: is loading an older snapshot.";
        ds->cntl->SetFailed(EBUSY, "A former snapshot is under loading");
        return -1;
    }
    if (_cur_copier == nullptr) {
        LOG(ERROR) << "Check failed: _cur_copier. ";
    } else {
        _cur_copier->cancel();
    }
    LOG(WARNING) << "Register failed: an older snapshot is under installing, cancle downloading.";
    ds->cntl->SetFailed(EBUSY, "A former snapshot is under installing,  trying to cancel");
    return -1;
}

void SnapshotExecutor::load_downloading_snapshot(DownloadingSnapshot* ds,
                                                 const SnapshotMeta& meta) {
    std::unique_ptr<DownloadingSnapshot> ds_guard(ds);
    std::unique_lock<zthread::Mutex> lck(_mutex);
    if (ds != _downloading_snapshot.load(std::memory_order_relaxed)) {
        LOG(ERROR) << "Check failed: ds == _downloading_snapshot.load(base::memory_order_relaxed)";
    }
    zelno::rpc::ClosureGuard done_guard(ds->done);
    SnapshotCopier* copier = _cur_copier;
    SnapshotReader* reader = copier != nullptr ? copier->get_reader() : nullptr;
    if (copier == nullptr || !copier->ok()) {
        const int code = copier != nullptr ? copier->error_code() : EINVAL;
        const std::string text = copier != nullptr ? copier->error_cstr() : "no copier";
        if (code == EIO) {
            report_error(EIO, "%s", text.c_str());
        }
        if (reader != nullptr) {
            _snapshot_storage->close(reader);
        }
        ds->cntl->SetFailed(code, "%s", text.c_str());
        if (copier != nullptr) {
            _snapshot_storage->close(copier);
        }
        _cur_copier = nullptr;
        _downloading_snapshot.store(nullptr, std::memory_order_relaxed);
        lck.unlock();
        _running_jobs.signal();
        return;
    }
    _snapshot_storage->close(copier);
    _cur_copier = nullptr;
    if (reader == nullptr || !reader->ok()) {
        if (reader != nullptr) {
            _snapshot_storage->close(reader);
        }
        _downloading_snapshot.store(nullptr, std::memory_order_relaxed);
        lck.unlock();
        ds->cntl->SetFailed(zelno::rpc::EINTERNAL, "Fail to copy snapshot from %s",
                            ds->request->uri().c_str());
        _running_jobs.signal();
        return;
    }
    _loading_snapshot = true;
    done_guard.release();
    ds_guard.release();  // stays registered until the load ends
    _loading_snapshot_meta = meta;
    lck.unlock();
    InstallSnapshotDone* install_done = new InstallSnapshotDone(this, reader);
    if (_fsm_caller->on_snapshot_load(install_done) != 0) {
        LOG(WARNING) << node_prefix() << "fail to call on_snapshot_load";
        install_done->status().set_error(EHOSTDOWN, "This raft node is down");
        install_done->Run();
    }
}

void SnapshotExecutor::interrupt_downloading_snapshot(int64_t new_term) {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    if (new_term < _term) {
        LOG(ERROR) << "Check failed: new_term >= _term. ";
        return;
    }
    _term = new_term;
    DownloadingSnapshot* m = _downloading_snapshot.load(std::memory_order_relaxed);
    if (m == nullptr || _loading_snapshot) {
        return;
    }
    if (_cur_copier == nullptr) {
        LOG(ERROR) << "Check failed: _cur_copier. ";
        return;
    }
    _cur_copier->cancel();
    LOG(INFO) << node_prefix() << " Trying to cancel downloading snapshot : "
              << m->request->ShortDebugString();
}

int64_t SnapshotExecutor::last_snapshot_index() {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    return _last_snapshot_index;
}

void SnapshotExecutor::report_error(int error_code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Error e;
    e.set_type(ERROR_TYPE_SNAPSHOT);
    e.status().set_errorv(error_code, fmt, ap);
    va_end(ap);
    _fsm_caller->on_error(e);
}

void SnapshotExecutor::shutdown() {
    int64_t term = 0;
    {
        std::lock_guard<zthread::Mutex> lck(_mutex);
        term = _term;
        _stopped = true;
    }
    cancel_fetch_snapshot(true);
    interrupt_downloading_snapshot(term);
    destroy_fetch_snapshot_reader();
}

void SnapshotExecutor::join() { _running_jobs.wait(); }

void SnapshotExecutor::describe(std::ostream& os, bool use_html) {
    std::unique_lock<zthread::Mutex> lck(_mutex);
    const int64_t last_index = _last_snapshot_index;
    const int64_t last_term = _last_snapshot_term;
    const bool is_loading = _loading_snapshot;
    const bool is_saving = _saving_snapshot;
    const SnapshotMeta loading_meta = _loading_snapshot_meta;
    DownloadingSnapshot* m = _downloading_snapshot.load(std::memory_order_relaxed);
    InstallSnapshotRequest request;
    if (m != nullptr) {
        request = *m->request;
    }
    lck.unlock();
    const char* newline = use_html ? "<br>" : "\r\n";
    os << "last_snapshot_index: " << last_index << newline;
    os << "last_snapshot_term: " << last_term << newline;
    if (m != nullptr && is_loading) {
        os << "snapshot_status: LOADING" << newline;
        os << "snapshot_from: " << request.uri() << newline;
        os << "snapshot_meta: " << loading_meta.ShortDebugString();
    } else if (m != nullptr) {
        os << "snapshot_status: DOWNLOADING" << newline;
        os << "downloading_snapshot_from: " << request.uri() << newline;
        os << "downloading_snapshot_meta: " << request.meta().ShortDebugString();
    } else {
        os << "snapshot_status: " << (is_saving ? "SAVING" : "IDLE") << newline;
    }
}

base::Status SnapshotExecutor::check_snapshot_consistency() {
    SnapshotReader* reader = _snapshot_storage->open();
    if (reader == nullptr) {
        return base::Status::OK();
    }
    SnapshotMeta meta;
    if (reader->load_meta(&meta) != 0) {
        _snapshot_storage->close(reader);
        return base::Status(-1, "fail to load meta");
    }
    const base::Status st = _log_manager->check_snapshot_consistency(
        LogId(meta.last_included_index(), meta.last_included_term()));
    _snapshot_storage->close(reader);
    return st;
}

// ---- fetching a peer's snapshot ----

void SnapshotExecutor::fetch_snapshot(const GroupId& group_id, const PeerId& peer_id,
                                      int64_t max_snapshot_index, SnapshotWriter* writer,
                                      Closure* done) {
    auto fail = [done](int code, const char* text) {
        if (done != nullptr) {
            done->status().set_error(code, "%s", text);
            done->Run();
        }
    };
    if (writer == nullptr) {
        return fail(EINVAL, "Argument invalid.");
    }
    std::unique_lock<zthread::Mutex> lck(_mutex);
    if (_stopped) {
        lck.unlock();
        return fail(EHOSTDOWN, "Node is stopped");
    }
    if (_snapshot_fetcher_id != INVALID_ZTHREAD_ID) {
        lck.unlock();
        return fail(EINVAL, "Fetching snapshot now");
    }
    std::unique_ptr<SnapshotFetcherCtx> ctx(new SnapshotFetcherCtx);
    ctx->max_index = max_snapshot_index;
    ctx->group_id = group_id;
    ctx->peer_id = peer_id;
    ctx->se = this;
    ctx->writer = writer;
    ctx->done = done;
    if (zthread_id_create(&ctx->resource_id, ctx.get(), nullptr) != 0) {
        lck.unlock();
        return fail(EINVAL, "Fail to create zthread_id");
    }
    _snapshot_fetcher_id = ctx->resource_id;
    // The record is reachable only through the id from here on; the fetcher cannot lock it
    // before this thread lets go of _mutex, so tid is written first.
    void* arg = reinterpret_cast<void*>(ctx->resource_id.value);
    if (zthread_start_background(&ctx->tid, nullptr, run_snapshot_fetcher, arg) != 0) {
        PLOG(ERROR) << "Fail to start zthread";
        zthread_id_cancel(ctx->resource_id);
        _snapshot_fetcher_id = INVALID_ZTHREAD_ID;
        lck.unlock();
        return fail(EINVAL, "start zthread failed");
    }
    ctx.release();
}

void* SnapshotExecutor::run_snapshot_fetcher(void* arg) {
    zthread_id_t id;
    id.value = reinterpret_cast<uint64_t>(arg);
    void* data = nullptr;
    if (zthread_id_lock_verbose(id, &data, ZTHREAD_ID_LOCATION) != 0) {
        LOG(INFO) << "run_snapshot_fetcher error, thread id invalid";
        return nullptr;
    }
    SnapshotFetcherCtx* ctx = static_cast<SnapshotFetcherCtx*>(data);
    const GroupId group_id = ctx->group_id;
    const PeerId peer_id = ctx->peer_id;
    Closure* done = ctx->done;
    SnapshotExecutor* se = ctx->se;
    zthread_id_unlock(id);
    const int rc = se->fetch_snapshot(group_id, peer_id, 0, id, false);
    if (rc == ECANCELED) {
        return nullptr;  // the canceller destroyed the id and ran done
    }
    if (destroy_snapshot_fetcher_id(id) && done != nullptr) {
        if (rc != 0) {
            done->status().set_error(rc, "Fail to fetch snapshot");
        }
        done->Run();
    }
    return nullptr;
}

bool SnapshotExecutor::destroy_snapshot_fetcher_id(const zthread_id_t& id) {
    void* data = nullptr;
    if (zthread_id_lock_verbose(id, &data, ZTHREAD_ID_LOCATION) != 0) {
        return false;
    }
    SnapshotFetcherCtx* ctx = static_cast<SnapshotFetcherCtx*>(data);
    if (!ctx->se->reset_snapshot_fetcher_id(id)) {
        zthread_id_unlock(id);
        return false;
    }
    zthread_id_unlock_and_destroy(id);
    delete ctx;
    return true;
}

bool SnapshotExecutor::reset_snapshot_fetcher_id(const zthread_id_t& id) {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    if (_snapshot_fetcher_id != id) {
        return false;
    }
    _snapshot_fetcher_id = INVALID_ZTHREAD_ID;
    return true;
}

void SnapshotExecutor::unlock_snapshot_fetcher_id(zthread_id_t id) {
    if (id != INVALID_ZTHREAD_ID) {
        zthread_id_unlock(id);
    }
}

void SnapshotExecutor::cancel_fetch_snapshot(bool is_wait) {
    std::unique_lock<zthread::Mutex> lck(_mutex);
    if (_snapshot_fetcher_id == INVALID_ZTHREAD_ID) {
        LOG(INFO) << "Snapshot fetcher has been canceled";
        return;
    }
    if (_downloading_snapshot.load(std::memory_order_relaxed) == nullptr && _cur_copier != nullptr) {
        _cur_copier->cancel();
    }
    const zthread_id_t id = _snapshot_fetcher_id;
    _snapshot_fetcher_id = INVALID_ZTHREAD_ID;
    lck.unlock();
    void* data = nullptr;
    if (zthread_id_lock_verbose(id, &data, ZTHREAD_ID_LOCATION) != 0) {
        LOG(INFO) << "Snapshot fetcher has been canceled";
        return;
    }
    SnapshotFetcherCtx* ctx = static_cast<SnapshotFetcherCtx*>(data);
    const zthread_t tid = ctx->tid;
    Closure* done = ctx->done;
    zthread_id_unlock_and_destroy(id);
    delete ctx;
    zthread_stop(tid);
    if (done != nullptr) {
        done->status().set_error(ECANCELED, "Snapshot fetcher canceled");
        done->Run();
    }
    if (is_wait) {
        zthread_join(tid, nullptr);
    }
}

int SnapshotExecutor::fetch_snapshot(const GroupId& group_id, const PeerId& peer_id,
                                     int64_t max_snapshot_index) {
    return fetch_snapshot(group_id, peer_id, max_snapshot_index, INVALID_ZTHREAD_ID, true);
}

int SnapshotExecutor::fetch_snapshot(const GroupId& group_id, const PeerId& peer_id,
                                     int64_t snapshot_index, zthread_id_t context_id,
                                     bool load_snapshot) {
    if (group_id.empty() || peer_id.is_empty()) {
        LOG(INFO) << "Fail to fetch snapshot with empty group_id or peer_id";
        return -1;
    }
    zelno::rpc::ChannelOptions channel_options;
    channel_options.connection_type = zelno::rpc::CONNECTION_TYPE_SINGLE;
    zelno::rpc::Channel channel;
    if (channel.Init(peer_id.addr, &channel_options) != 0) {
        LOG(INFO) << "Fail to init fetch_snapshot channel" << ", group_id:" << group_id
                  << ", peer_id:" << peer_id;
        return -1;
    }
    TailSnapshotRequest request;
    TailSnapshotResponse response;
    zelno::rpc::Controller cntl;
    request.set_group_id(group_id);
    request.set_peer_id(peer_id.to_string());
    if (snapshot_index != 0) {
        request.set_last_snapshot_index(snapshot_index);
    }
    cntl.set_timeout_ms(FLAGS_raft_tail_snapshot_req_timeout_ms);
    SnapshotService_Stub stub(&channel);
    stub.tail_snapshot(&cntl, &request, &response, nullptr);
    if (cntl.Failed() || !response.success()) {
        LOG(INFO) << "Fail to request tail_snapshot, group_id:" << group_id
                  << ", peer_id:" << peer_id << ", last_snapshot_index:" << snapshot_index
                  << ", errmsg:" << cntl.ErrorText();
        return -1;
    }
    const int64_t remote_index = response.meta().last_included_index();
    const std::string& uri = response.uri();
    SnapshotFetcherCtx* ctx = nullptr;
    if (context_id != INVALID_ZTHREAD_ID) {
        void* data = nullptr;
        if (zthread_id_lock_verbose(context_id, &data, ZTHREAD_ID_LOCATION) != 0) {
            LOG(INFO) << "Fail to fetch snapshot, is canceled, group_id:" << group_id;
            return ECANCELED;
        }
        ctx = static_cast<SnapshotFetcherCtx*>(data);
    }
    std::unique_lock<zthread::Mutex> lck(_mutex);
    auto refuse = [&]() {
        lck.unlock();
        unlock_snapshot_fetcher_id(context_id);
        return -1;
    };
    if (ctx == nullptr && _saving_snapshot) {
        LOG(INFO) << "Fail to fetch snapshot, is saving snapshot, group_id:" << group_id;
        return refuse();
    }
    if (_last_snapshot_index >= remote_index) {
        LOG(INFO) << "Fail to fetch snapshot, remote snapshot index " << remote_index
                  << " is less than local index " << _last_snapshot_index
                  << ", group_id:" << group_id;
        return refuse();
    }
    SnapshotWriter* writer = nullptr;
    if (ctx != nullptr) {
        writer = ctx->writer;
        if (writer == nullptr) {
            LOG(ERROR) << "Check failed: writer. ";
            return refuse();
        }
        if (ctx->max_index < remote_index) {
            LOG(INFO) << "Fail to fetch snapshot, remote snapshot index " << remote_index
                      << " is greater than max snapshot index " << ctx->max_index
                      << ", group_id:" << group_id;
            return refuse();
        }
    }
    LOG(INFO) << "Tailed snapshot, snapshot_index:" << remote_index << ", uri:" << uri
              << ", group_id:" << group_id;
    if (_downloading_snapshot.load(std::memory_order_relaxed) != nullptr) {
        LOG(INFO) << "Fail to fetch snapshot, installing now, snapshot_index:" << remote_index
                  << ", group_id:" << group_id;
        return refuse();
    }
    if (_cur_copier != nullptr) {
        LOG(INFO) << "Fail to fetch snapshot, fetching now, snapshot_index:" << remote_index
                  << ", group_id:" << group_id;
        return refuse();
    }
    if (_snapshot_throttle != nullptr && !_snapshot_throttle->add_one_more_task(false)) {
        LOG(WARNING) << "Fail to fetch snapshot, controlled by flow, group_id:" << group_id;
        return refuse();
    }
    _cur_copier = _snapshot_storage->start_to_copy_from(uri, writer);
    if (_cur_copier == nullptr) {
        if (_snapshot_throttle != nullptr) {
            _snapshot_throttle->finish_one_task(false);
        }
        LOG(WARNING) << "Fail to fetch snapshot, copy error, group_id:" << group_id;
        return refuse();
    }
    SnapshotCopier* copier = _cur_copier;
    _running_jobs.add_count(1);
    lck.unlock();
    unlock_snapshot_fetcher_id(context_id);
    copier->join();
    if (_snapshot_throttle != nullptr) {
        _snapshot_throttle->finish_one_task(false);
    }
    if (context_id == INVALID_ZTHREAD_ID) {
        return load_fetched_snapshot(uri, load_snapshot);
    }
    lck.lock();
    int result = copier->error_code();
    _snapshot_storage->close(copier);
    _cur_copier = nullptr;
    lck.unlock();
    void* data = nullptr;
    if (zthread_id_lock_verbose(context_id, &data, ZTHREAD_ID_LOCATION) != 0) {
        LOG(INFO) << "Fail to fetch snapshot, is canceled, group_id:" << group_id;
        _running_jobs.signal();
        return ECANCELED;
    }
    ctx = static_cast<SnapshotFetcherCtx*>(data);
    if (!ctx->writer->ok()) {
        result = ctx->writer->error_code();
    }
    LOG(INFO) << "Finish fetch snapshot, group_id:" << group_id << ", index:" << remote_index
              << ", errno:" << result;
    zthread_id_unlock(context_id);
    _running_jobs.signal();
    return result;
}

int SnapshotExecutor::load_fetched_snapshot(const std::string& uri, bool load_snapshot) {
    std::unique_lock<zthread::Mutex> lck(_mutex);
    SnapshotCopier* copier = _cur_copier;
    SnapshotReader* reader = copier->get_reader();
    if (!copier->ok()) {
        if (reader != nullptr) {
            _snapshot_storage->close(reader);
        }
        _snapshot_storage->close(copier);
        _cur_copier = nullptr;
        lck.unlock();
        _running_jobs.signal();
        LOG(WARNING) << "Fail to copy snapshot from " << uri;
        return -1;
    }
    _snapshot_storage->close(copier);
    _cur_copier = nullptr;
    if (reader == nullptr || !reader->ok()) {
        if (reader != nullptr) {
            _snapshot_storage->close(reader);
        }
        lck.unlock();
        LOG(WARNING) << "Fail to copy snapshot from " << uri;
        _running_jobs.signal();
        return -1;
    }
    SnapshotMeta meta;
    if (reader->load_meta(&meta) != 0) {
        _snapshot_storage->close(reader);
        lck.unlock();
        _running_jobs.signal();
        return -1;
    }
    if (meta.last_included_index() <= _last_snapshot_index) {
        LOG(INFO) << "Fail to fetch snapshot, remote snapshot index " << meta.last_included_index()
                  << " is less than local index " << _last_snapshot_index;
        _snapshot_storage->close(reader);
        lck.unlock();
        _running_jobs.signal();
        return -1;
    }
    _loading_snapshot = true;
    _loading_snapshot_meta = meta;
    lck.unlock();
    FetchSnapshotDone fetch_done(this, reader, load_snapshot);
    int result = 0;
    if (_fsm_caller->on_snapshot_fetched(&fetch_done) != 0) {
        LOG(ERROR) << "Fail to call fsm_caller when snapshot fetched, uri:" << uri;
        fetch_done.status().set_error(EHOSTDOWN, "This raft node is down");
        fetch_done.Run();
        result = -1;
    }
    fetch_done.wait_for_run();
    return result;
}

void SnapshotExecutor::on_load_fetched_snapshot_done(const base::Status& st) {
    std::unique_lock<zthread::Mutex> lck(_mutex);
    if (!_loading_snapshot) {
        LOG(ERROR) << "Check failed: _loading_snapshot. ";
    }
    if (st.ok()) {
        _last_snapshot_index = _loading_snapshot_meta.last_included_index();
        _last_snapshot_term = _loading_snapshot_meta.last_included_term();
        _log_manager->set_snapshot(&_loading_snapshot_meta,
                                   _snapshot_storage->first_snapshot_index());
    }
    LOG(INFO) << node_prefix() << "fetch_snapshot_done, "
              << _loading_snapshot_meta.ShortDebugString();
    lck.unlock();
    if (_node != nullptr) {
        _node->update_configuration_after_installing_snapshot();
    }
    lck.lock();
    _loading_snapshot = false;
    lck.unlock();
    _running_jobs.signal();
}

// ---- the reader kept for peers that fetch ----

void SnapshotExecutor::handle_tail_snapshot(zelno::rpc::Controller* cntl,
                                            const TailSnapshotRequest* request,
                                            TailSnapshotResponse* response) {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    PeerId peer;
    peer.parse(request->peer_id());
    const int64_t last_index = _snapshot_storage->last_snapshot_index();
    if (request->has_last_snapshot_index() && request->last_snapshot_index() != last_index) {
        LOG(WARNING) << "node " << request->group_id() << ":" << peer
                     << " refuse to handle TailSnapshotRequest, required snapshot "
                     << request->last_snapshot_index() << " is not the last one:" << last_index;
        cntl->SetFailed(EINVAL, "Required snapshot is not in service");
        return;
    }
    const bool was_held = _fetch_snapshot_reader != nullptr;
    if (!was_held) {
        _fetch_snapshot_reader = _snapshot_storage->open();
        if (_fetch_snapshot_reader == nullptr) {
            LOG(WARNING) << "node " << request->group_id() << ":" << peer
                         << " refuse to handle TailSnapshotRequest" << " because open reader failed";
            cntl->SetFailed(EIO, "Fail to open snapshot reader");
            return;
        }
    }
    const std::string uri = _fetch_snapshot_reader->generate_uri_for_copy();
    if (uri.empty()) {
        LOG(WARNING) << "node " << request->group_id() << ":" << peer
                     << " refuse to handle TailSnapshotRequest" << " because snapshot uri is empty";
        unsafe_destroy_fetch_snapshot_reader();
        cntl->SetFailed(EIO, "Fail to generate uri for copy");
        return;
    }
    SnapshotMeta meta;
    if (_fetch_snapshot_reader->load_meta(&meta) != 0) {
        LOG(ERROR) << "Fail to load meta from " << _fetch_snapshot_reader->get_path();
        unsafe_destroy_fetch_snapshot_reader();
        cntl->SetFailed(EIO, "Fail to generate uri for copy");
        return;
    }
    const int rc = was_held ? reset_reader_expire_timer() : start_reader_expire_timer();
    if (rc != 0) {
        unsafe_destroy_fetch_snapshot_reader();
        LOG(ERROR) << "Fail to start gc timer for snapshot " << meta.last_included_index();
        cntl->SetFailed(EINVAL, "Fail to start gc timer for reader");
        return;
    }
    LOG(INFO) << "node " << request->group_id() << ":" << peer << " send TailSnapshotResponse,"
              << " last_included_term " << meta.last_included_term() << " last_included_index "
              << meta.last_included_index() << " uri " << uri;
    response->set_success(true);
    *response->mutable_meta() = meta;
    response->set_uri(uri);
}

int SnapshotExecutor::start_reader_expire_timer() {
    if (_reader_expire_timer != 0) {
        return -1;
    }
    if (zthread_timer_add(&_reader_expire_timer,
                          base::milliseconds_from_now(int64_t(FLAGS_raft_fetch_snapshot_reader_expire_time_s) * 1000),
                          on_snapshot_reader_expired, this) != 0) {
        _reader_expire_timer = 0;
        return -1;
    }
    _running_jobs.add_count(1);
    return 0;
}

int SnapshotExecutor::reset_reader_expire_timer() {
    if (_reader_expire_timer == 0) {
        LOG(ERROR) << "Check failed: _reader_expire_timer != zthread_timer_t(). ";
        return -1;
    }
    if (zthread_timer_del(_reader_expire_timer) != 0) {
        _reader_expire_timer = 0;
        return -1;
    }
    if (zthread_timer_add(&_reader_expire_timer,
                          base::milliseconds_from_now(int64_t(FLAGS_raft_fetch_snapshot_reader_expire_time_s) * 1000),
                          on_snapshot_reader_expired, this) != 0) {
        _reader_expire_timer = 0;
        _running_jobs.signal();
        return -1;
    }
    return 0;
}

void SnapshotExecutor::unsafe_destroy_fetch_snapshot_reader() {
    if (_reader_expire_timer != 0) {
        if (zthread_timer_del(_reader_expire_timer) == 0) {
            _running_jobs.signal();
        }
        _reader_expire_timer = 0;
    }
    if (_fetch_snapshot_reader != nullptr) {
        _snapshot_storage->close(_fetch_snapshot_reader);
        _fetch_snapshot_reader = nullptr;
    }
}

void SnapshotExecutor::destroy_fetch_snapshot_reader() {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    unsafe_destroy_fetch_snapshot_reader();
}

void SnapshotExecutor::on_snapshot_reader_expired(void* arg) {
    SnapshotExecutor* se = static_cast<SnapshotExecutor*>(arg);
    se->destroy_fetch_snapshot_reader();
    se->_running_jobs.signal();
}

}  // namespace raft
