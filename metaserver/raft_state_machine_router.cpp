#include "metaserver/raft_state_machine_router.h"

#include <errno.h>

#include <algorithm>
#include <memory>
#include <set>

#include "base/logging.h"
#include "common/closure_helper.h"
#include "common/text_helpers.h"
#include "metaserver/raft_replica.h"
#include "raft/file_system_adaptor.h"
#include "raft/storage.h"
#include "raft/util.h"
#include "zthread/mutex.h"

namespace tovrafs {

namespace {

// Batches up to this size live on the applying thread's stack; a larger flag value takes one heap
// array per call instead of overflowing the stack.
constexpr size_t kStackBatchSize = 256;

// The parent completion of one snapshot save: frees the save's writer views and mutex, then
// completes the library's closure with the status the group gave it.
class SnapshotSaveDone : public raft::Closure {
public:
    SnapshotSaveDone(std::vector<std::unique_ptr<RaftSnapshotWriter>> writers,
                     std::unique_ptr<zthread::Mutex> mutex, raft::Closure* done)
        : _writers(std::move(writers)), _mutex(std::move(mutex)), _done(done) {}

    void Run() override {
        _writers.clear();
        _mutex.reset();
        _done->status() = status();
        raft::Closure* const done = _done;
        delete this;
        done->Run();
    }

private:
    std::vector<std::unique_ptr<RaftSnapshotWriter>> _writers;
    std::unique_ptr<zthread::Mutex> _mutex;
    raft::Closure* _done;
};

}  // namespace

RaftStateMachineRouter::RaftStateMachineRouter(RaftReplica* replica)
    : _default_sm(nullptr), _raft_replica(replica), _shutdown_event(1) {}

RaftStateMachineRouter::~RaftStateMachineRouter() { dispose_state_machines(); }

void RaftStateMachineRouter::forget_state_machines() {
    _sms.clear();
    _owns_sms.clear();
    _default_sm = nullptr;
    _sms_map.clear();
    _raft_replica = nullptr;
}

void RaftStateMachineRouter::dispose_state_machines() {
    for (RaftStateMachine* sm : _sms) {
        sm->on_destroy();
    }
    for (RaftStateMachine* sm : _owns_sms) {
        delete sm;
    }
    forget_state_machines();
}

base::Status RaftStateMachineRouter::init(const RaftStateMachineRouterOptions& options) {
    base::FlatMap<uint32_t, RaftStateMachine*> sms_map;
    CHECK_EQ(0, sms_map.init(128, 80));
    std::set<RaftStateMachine*> sms;
    std::set<RaftStateMachine*> owns_sms;
    for (const RaftStateMachineOptions& registration : options.sms) {
        if (registration.owns_sm) {
            owns_sms.insert(registration.sm);
        }
        sms.insert(registration.sm);
        if (registration.default_sm) {
            _default_sm = registration.sm;
            continue;
        }
        for (uint32_t category : registration.log_categories) {
            sms_map[category] = registration.sm;
        }
    }
    _sms_map.swap(sms_map);
    _sms.assign(sms.begin(), sms.end());
    _owns_sms.assign(owns_sms.begin(), owns_sms.end());
    _snapshot_directory = options.snapshot_directory;
    return base::Status::OK();
}

RaftStateMachine* RaftStateMachineRouter::find_sm(uint32_t category) {
    RaftStateMachine* const* found = _sms_map.seek(category);
    return found != nullptr ? *found : _default_sm;
}

void RaftStateMachineRouter::deliver(RaftStateMachine* sm, LogEntryAndClosure* batch,
                                     size_t count) {
    sm->do_apply(batch, count);
    for (size_t i = 0; i < count; ++i) {
        batch[i].log_entry->Release();
        batch[i] = LogEntryAndClosure();
    }
}

namespace {

class RaftIteratorSource : public RaftStateMachineRouter::EntrySource {
public:
    explicit RaftIteratorSource(raft::Iterator& iter) : _iter(iter) {}
    bool valid() const override { return _iter.valid(); }
    void next() override { _iter.next(); }
    int64_t index() const override { return _iter.index(); }
    int64_t term() const override { return _iter.term(); }
    const base::IOBuf& data() const override { return _iter.data(); }
    raft::Closure* done() const override { return _iter.done(); }

private:
    raft::Iterator& _iter;
};

}  // namespace

void RaftStateMachineRouter::on_apply(raft::Iterator& iter) {
    RaftIteratorSource source(iter);
    apply_entries(source);
}

void RaftStateMachineRouter::apply_entries(EntrySource& iter) {
    const int32_t flag_value = FLAGS_tovrafs_raft_apply_batch;
    const size_t batch_size = flag_value < 1 ? 1 : static_cast<size_t>(flag_value);
    LogEntryAndClosure stack_batch[kStackBatchSize];
    std::unique_ptr<LogEntryAndClosure[]> heap_batch;
    LogEntryAndClosure* batch = stack_batch;
    if (batch_size > kStackBatchSize) {
        heap_batch.reset(new LogEntryAndClosure[batch_size]);
        batch = heap_batch.get();
    }
    size_t count = 0;
    RaftStateMachine* batch_sm = nullptr;
    bool has_previous = false;
    uint32_t previous_category = 0;

    for (; iter.valid(); iter.next()) {
        base::IOBuf data = iter.data();
        RaftLogMeta log_meta;
        CHECK(0 == cut_and_parse_raft_log_meta(&data, &log_meta));
        LogEntry* entry = new LogEntry;
        entry->AddRef();
        entry->index = iter.index();
        entry->term = iter.term();
        entry->category = static_cast<uint32_t>(log_meta.category());
        entry->timestamp = log_meta.timestamp();
        entry->remote_addr = log_meta.remote_addr();
        entry->leader_addr = log_meta.leader_addr();
        entry->user_meta.append(log_meta.user_meta());
        entry->data.swap(data);

        RaftStateMachine* tmp_sm = nullptr;
        if (has_previous && entry->category == previous_category && batch_sm != nullptr) {
            tmp_sm = batch_sm;
        } else {
            tmp_sm = find_sm(entry->category);
        }
        has_previous = true;
        previous_category = entry->category;
        if (tmp_sm == nullptr) {
            CHECK(tmp_sm);
            // No machine can apply it: what came before is delivered first, so completions keep
            // log order, and a waiting proposer learns that the entry had no effect.
            if (count > 0) {
                deliver(batch_sm, batch, count);
                count = 0;
            }
            batch_sm = nullptr;
            LOG(ERROR) << "no state machine for log category " << entry->category << " at index "
                       << entry->index << ", entry ignored";
            raft::Closure* done = iter.done();
            if (done != nullptr) {
                done->status().set_error(EINVAL, "No state machine for log category %u",
                                         entry->category);
                raft::run_closure_in_zthread(done);
            }
            entry->Release();
            continue;
        }
        if (count > 0 && (batch_sm != tmp_sm || count >= batch_size)) {
            deliver(batch_sm, batch, count);
            count = 0;
        }
        batch_sm = tmp_sm;
        batch[count].log_entry = entry;
        batch[count].done = iter.done();
        ++count;
    }
    if (count > 0) {
        deliver(batch_sm, batch, count);
    }
}

void RaftStateMachineRouter::on_leader_start(int64_t term) {
    for (RaftStateMachine* sm : _sms) {
        sm->do_leader_start(term);
    }
    if (_raft_replica != nullptr) {
        _raft_replica->set_term(term);
    }
}

void RaftStateMachineRouter::on_leader_stop(const base::Status& status) {
    for (RaftStateMachine* sm : _sms) {
        sm->do_leader_stop(status);
    }
}

void RaftStateMachineRouter::on_start_following(const raft::LeaderChangeContext& ctx) {
    if (_raft_replica != nullptr) {
        _raft_replica->set_term(ctx.term());
    }
}

void RaftStateMachineRouter::on_stop_following(const raft::LeaderChangeContext& ctx) {}

void RaftStateMachineRouter::on_error(const raft::Error& e) {
    LOG(ERROR) << "raft occur error: " << e;
}

void RaftStateMachineRouter::on_shutdown() {
    for (RaftStateMachine* sm : _sms) {
        sm->on_shutdown();
    }
    _shutdown_event.signal();
}

void RaftStateMachineRouter::join() {
    for (RaftStateMachine* sm : _sms) {
        sm->on_join();
    }
    _shutdown_event.wait();
}

void RaftStateMachineRouter::on_snapshot_save(raft::SnapshotWriter* writer, raft::Closure* done) {
    const size_t n = _sms.size();
    if (n == 0) {
        raft::run_closure_in_zthread(done);
        return;
    }
    std::unique_ptr<zthread::Mutex> mutex(new zthread::Mutex);
    std::vector<std::unique_ptr<RaftSnapshotWriter>> writers;
    writers.reserve(n);
    for (RaftStateMachine* sm : _sms) {
        writers.emplace_back(new RaftSnapshotWriter(writer, &sm->snapshot_filter(), mutex.get()));
    }
    std::vector<RaftSnapshotWriter*> views;
    for (const auto& view : writers) {
        views.push_back(view.get());
    }
    auto* group = new ClosureGroup<true, 4>(
        n, new SnapshotSaveDone(std::move(writers), std::move(mutex), done));
    for (size_t i = 0; i < n; ++i) {
        _sms[i]->do_snapshot_save(views[i], group->sub_done(i));
    }
}

int RaftStateMachineRouter::on_snapshot_load(raft::SnapshotReader* reader) {
    const size_t n = _sms.size();
    std::vector<std::unique_ptr<SynchronizedClosure>> dones;
    std::vector<std::unique_ptr<RaftSnapshotReader>> readers;
    for (size_t i = 0; i < n; ++i) {
        dones.emplace_back(new SynchronizedClosure);
        readers.emplace_back(new RaftSnapshotReader(reader, &_sms[i]->snapshot_filter()));
    }
    // Every load starts before any is awaited: machines with queues of their own load at once.
    for (size_t i = 0; i < n; ++i) {
        _sms[i]->do_snapshot_load(readers[i].get(), dones[i].get());
    }
    int result = 0;
    for (size_t i = 0; i < n; ++i) {
        dones[i]->wait();
        if (!dones[i]->status().ok()) {
            LOG(ERROR) << "fail to load snapshot for " << _sms[i]->name() << ", raft_replica "
                       << (_raft_replica != nullptr ? _raft_replica->rg_id() : std::string())
                       << ", error " << StatusText(dones[i]->status());
            if (result == 0) {
                result = dones[i]->status().error_code();
            }
        }
        dones[i].reset();
        readers[i].reset();
    }
    return result;
}

raft::FileAdaptor* RaftStateMachineRouter::open_snapshot_file(
    const std::string& path, int oflag, const google::protobuf::Message* file_meta,
    base::File::Error* error) {
    std::string name = path;
    const size_t start = _snapshot_directory.size() + 1;
    if (start <= path.size()) {
        const size_t slash = path.find('/', start);
        if (slash != std::string::npos) {
            name = path.substr(slash + 1);
        }
    }
    VLOG(87) << "open snapshot file " << path << " oflag " << oflag;
    for (RaftStateMachine* sm : _sms) {
        if (sm->snapshot_filter().filter(name)) {
            return sm->open_snapshot_file(path, oflag, file_meta, error);
        }
    }
    return raft::default_file_system()->open(path, oflag, file_meta, error);
}

}  // namespace tovrafs
