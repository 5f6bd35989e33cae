#include "metaserver/inode_allocator.h"

#include <errno.h>

#include <algorithm>
#include <atomic>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "common/proto_helpers.h"
#include "metaserver/raft_replica.h"
#include "proto/namespace.pb.h"
#include "raft/protobuf_file.h"
#include "raft/util.h"
#include "zelno-rpc/closure_guard.h"
#include "zthread/zthread.h"

namespace {

// Below 2 a reservation never starts and allocations would wait for ever; below 1 the global
// range never advances and one number would be handed out twice.
bool validate_global_buffer_size(const char*, int32_t value) { return value >= 2; }
bool validate_thread_buffer_size(const char*, int32_t value) { return value >= 1; }

}  // namespace

DEFINE_int32(tovrafs_namespace_inode_allocator_thread_buffer_size, 50,
             "the thread local buffer size to allocate and cache inode number");
DEFINE_validator(tovrafs_namespace_inode_allocator_thread_buffer_size,
                 validate_thread_buffer_size);
DEFINE_int32(tovrafs_namespace_inode_allocator_global_buffer_size, 100000,
             "the global buffer size to allocate and cache inode number");
DEFINE_validator(tovrafs_namespace_inode_allocator_global_buffer_size,
                 validate_global_buffer_size);

namespace tovrafs {

namespace {

const char INODE_ALLOCATOR_SNAPSHOT_FILE[] = "inode_allocator_meta";

std::atomic<uint64_t> s_next_generation{1};

// The calling thread's own range and the allocator it was taken from.
struct ThreadAllocator {
    uint64_t begin = 0;
    uint64_t end = 0;
    uint64_t generation = 0;
};
thread_local ThreadAllocator s_thread_allocator;

uint32_t range_of(uint64_t inode) {
    return static_cast<uint32_t>(inode >> NAMESPACE_INODE_RANGE_MASK_SHIFT);
}

}  // namespace

// The completion of one reservation: begin and end are set when the entry is applied here.
class InodeAllocateClosure : public raft::Closure {
public:
    explicit InodeAllocateClosure(InodeAllocator* owner) : allocator(owner) {}
    void Run() override {
        allocator->finish_prefetch(status(), begin, end);
        delete this;
    }

    uint64_t begin = 0;
    uint64_t end = 0;
    InodeAllocator* allocator;
};

// Proposes one reserve entry of the block size read now; deletes itself.
class ReservationProposal : public google::protobuf::Closure {
public:
    explicit ReservationProposal(InodeAllocator* allocator) : _allocator(allocator) {}
    void Run() override {
        InodeAllocatorLogMeta meta;
        meta.set_log_type(InodeAllocator::LOG_TYPE_ALLOCATE);
        InodeAllocateLog log;
        log.set_need_size(
            static_cast<uint32_t>(FLAGS_tovrafs_namespace_inode_allocator_global_buffer_size));
        apply_log(_allocator->raft_replica(), meta, log, RAFT_LOG_CATEGORY_INODE_ALLOCATOR,
                  new InodeAllocateClosure(_allocator), -1);
        delete this;
    }

private:
    InodeAllocator* _allocator;
};

InodeAllocator* InodeAllocator::GetInstance() {
    static InodeAllocator* instance = new InodeAllocator;
    return instance;
}

InodeAllocator::InodeAllocator()
    : _prefetching(false),
      _inode_range_inited(false),
      _next_inode(0),
      _generation(s_next_generation.fetch_add(1)) {
    set_name("inode_allocator");
}

InodeAllocator::~InodeAllocator() {}

base::Status InodeAllocator::init(const Options& options) {
    RaftStateMachineOptions registration;
    registration.sm = this;
    registration.owns_sm = false;
    registration.log_categories.push_back(RAFT_LOG_CATEGORY_INODE_ALLOCATOR);
    registration.default_sm = false;
    return options.raft_replica->add_state_machine(registration);
}

void InodeAllocator::init_inode_range(uint32_t inode_range, raft::Closure* done) {
    InodeAllocatorLogMeta meta;
    meta.set_log_type(LOG_TYPE_INODE_RANGE);
    InodeAllocatorInitLog log;
    log.set_inode_range(inode_range);
    apply_log(raft_replica(), meta, log, RAFT_LOG_CATEGORY_INODE_ALLOCATOR, done, -1);
}

bool InodeAllocator::inode_range_inited() {
    std::lock_guard<std::mutex> guard(_mutex);
    return _inode_range_inited;
}

uint64_t InodeAllocator::allocate() {
    ThreadAllocator& local = s_thread_allocator;
    if (local.generation == _generation) {
        const uint64_t b = local.begin;
        if (b + 1 <= local.end) {
            local.begin = b + 1;
            return b;
        }
    } else {
        local = ThreadAllocator();
        local.generation = _generation;
    }
    std::unique_lock<std::mutex> lock(_mutex);
    if (!_inode_range_inited) {
        // Numbers taken before the claim would carry no range and could collide with another
        // group's: hand out nothing.
        CHECK(_inode_range_inited);
        return 0;
    }
    CHECK_LE(local.end, _global_allocator.begin);
    if (_global_allocator.begin < _global_allocator.end) {
        const uint64_t r = _global_allocator.begin;
        local.begin = r + 1;
        local.end = std::min<uint64_t>(
            r + FLAGS_tovrafs_namespace_inode_allocator_thread_buffer_size, _global_allocator.end);
        _global_allocator.begin = local.end;
        VLOG(87) << "apply thread local inode range to [" << local.begin << ", " << local.end
                 << ")" << ", global inode range " << "[" << _global_allocator.begin << ", "
                 << _global_allocator.end << ")";
        try_start_background_prefetching();
        return r;
    }
    try_start_background_prefetching();
    return slow_path_allocate(lock);
}

uint64_t InodeAllocator::slow_path_allocate(std::unique_lock<std::mutex>& lock) {
    uint64_t ino = 0;
    raft::SynchronizedClosure wait_done(1);
    _wait_entries.push_back(WaitEntry{&ino, &wait_done});
    lock.unlock();
    wait_done.wait();
    return ino;
}

void InodeAllocator::try_start_background_prefetching() {
    if (_prefetching) {
        return;
    }
    const uint64_t left = _global_allocator.end - _global_allocator.begin;
    if (left >= uint64_t(FLAGS_tovrafs_namespace_inode_allocator_global_buffer_size / 2)) {
        return;
    }
    _prefetching = true;
    // Proposing is never done in the allocating thread, which may hold a worker others need.
    raft::run_closure_in_zthread(new ReservationProposal(this));
}

void InodeAllocator::finish_prefetch(const base::Status& status, uint64_t begin, uint64_t end) {
    std::vector<WaitEntry> taken;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _prefetching = false;
        if (!status.ok()) {
            taken.swap(_wait_entries);
        } else {
            const size_t n = static_cast<size_t>(end - begin);
            const size_t count = std::min(n, _wait_entries.size());
            taken.assign(_wait_entries.begin(), _wait_entries.begin() + count);
            _wait_entries.erase(_wait_entries.begin(), _wait_entries.begin() + count);
            _global_allocator.begin = begin + count;
            _global_allocator.end = end;
            try_start_background_prefetching();
        }
    }
    if (!status.ok()) {
        LOG(ERROR) << "fail to prefetch inode range, error { errcode: " << status.error_code()
                   << ", errmsg: " << status.error_str() << " }";
    } else {
        VLOG(87) << "prefetch inode range [" << begin << ", " << end << ")";
    }
    uint64_t next = begin;
    for (const WaitEntry& entry : taken) {
        if (status.ok()) {
            *entry.ino = next++;
        }
        entry.wait_done->Run();
    }
}

void InodeAllocator::on_apply(LogEntryAndClosure* entries, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        LogEntry* entry = entries[i].log_entry;
        CHECK_EQ(entry->category, uint32_t(RAFT_LOG_CATEGORY_INODE_ALLOCATOR));
        InodeAllocatorLogMeta log_meta;
        base::Status result;
        if (!parse_message_from_iobuf(&log_meta, entry->user_meta, nullptr)) {
            CHECK(false) << "parse_message_from_iobuf(&log_meta, entry->user_meta, nullptr)";
            result = base::Status(EINVAL, "Fail to parse log meta");
        } else {
            VLOG(87) << "apply log " << entry->index << " log_meta "
                     << log_meta.ShortDebugString();
            if (log_meta.log_type() == LOG_TYPE_INODE_RANGE) {
                result = on_init_inode_range(entry->data, entry->index, entries[i].done);
            } else if (log_meta.log_type() == LOG_TYPE_ALLOCATE) {
                result = on_allocate(entry->data, entry->index, entries[i].done);
            }
        }
        if (entries[i].done != nullptr) {
            entries[i].done->status() = result;
            raft::run_closure_in_zthread_nosig(entries[i].done);
        }
    }
    zthread_flush();
}

namespace {

base::Status parse_log(google::protobuf::Message* log, const base::IOBuf& data, int64_t index) {
    base::Status error;
    if (parse_message_from_iobuf(log, data, &error)) {
        return base::Status::OK();
    }
    LOG(ERROR) << "fail to parse log, log index " << index << " log type "
               << log->GetTypeName() << " error " << error.error_code() << " errmsg "
               << error.error_str();
    return base::Status(EINVAL, "Fail to parse log data");
}

}  // namespace

base::Status InodeAllocator::on_init_inode_range(const base::IOBuf& data, int64_t index,
                                                 raft::Closure* done) {
    InodeAllocatorInitLog log;
    base::Status status = parse_log(&log, data, index);
    if (!status.ok()) {
        return status;
    }
    {
        std::lock_guard<std::mutex> guard(_mutex);
        if (_inode_range_inited) {
            CHECK_EQ(log.inode_range(), range_of(_next_inode));
            return base::Status::OK();
        }
        _inode_range_inited = true;
    }
    _next_inode +=
        (uint64_t(log.inode_range()) << NAMESPACE_INODE_RANGE_MASK_SHIFT) + ALLOCATE_INODE_BASE;
    LOG(NOTICE) << "init inode range, next inode " << _next_inode << " inode range "
                << log.inode_range();
    return base::Status::OK();
}

base::Status InodeAllocator::on_allocate(const base::IOBuf& data, int64_t index,
                                         raft::Closure* done) {
    InodeAllocateLog log;
    base::Status status = parse_log(&log, data, index);
    if (!status.ok()) {
        return status;
    }
    if (done != nullptr) {
        InodeAllocateClosure* reservation = static_cast<InodeAllocateClosure*>(done);
        reservation->begin = _next_inode;
        reservation->end = _next_inode + log.need_size();
    }
    const uint64_t old_next_inode = _next_inode;
    _next_inode += log.need_size();
    CHECK_EQ(old_next_inode >> NAMESPACE_INODE_RANGE_MASK_SHIFT,
             _next_inode >> NAMESPACE_INODE_RANGE_MASK_SHIFT);
    LOG(NOTICE) << "allocate inode range, next inode " << _next_inode << " need size "
                << log.need_size();
    return base::Status::OK();
}

void InodeAllocator::on_join() {
    // A proposal to a shut-down node fails at once; ten seconds only guard against a stuck one.
    for (int waited_ms = 0; waited_ms < 10000; waited_ms += 5) {
        {
            std::lock_guard<std::mutex> guard(_mutex);
            if (!_prefetching) {
                return;
            }
        }
        zthread_usleep(5000);
    }
    LOG(ERROR) << "a reservation of inode numbers is still in flight after the replica joined";
}

RaftSnapshotFilter& InodeAllocator::snapshot_filter() {
    static RaftSnapshotPrefixFilter* filter =
        new RaftSnapshotPrefixFilter(INODE_ALLOCATOR_SNAPSHOT_FILE);
    return *filter;
}

void InodeAllocator::on_snapshot_save(RaftSnapshotWriter* writer, raft::Closure* done) {
    zelno::rpc::ClosureGuard done_guard(done);
    const std::string path = writer->get_path() + "/" + INODE_ALLOCATOR_SNAPSHOT_FILE;
    InodeAllocatorSnapshotMeta meta;
    meta.set_next_inode(_next_inode);
    raft::ProtoBufFile file(path);
    const int rc = file.save(&meta, true);
    if (rc != 0) {
        LOG(ERROR) << "fail to save snapshot, error " << rc;
        done->status().set_error(EIO, "Fail to save snapshot file meta");
        return;
    }
    writer->add_file(INODE_ALLOCATOR_SNAPSHOT_FILE);
}

void InodeAllocator::on_snapshot_load(RaftSnapshotReader* reader, raft::Closure* done) {
    zelno::rpc::ClosureGuard done_guard(done);
    if (reader->get_file_meta(INODE_ALLOCATOR_SNAPSHOT_FILE, nullptr) != 0) {
        VLOG(87) << "skip empty snapshot";
        return;
    }
    InodeAllocatorSnapshotMeta meta;
    raft::ProtoBufFile file(reader->get_path() + "/" + INODE_ALLOCATOR_SNAPSHOT_FILE);
    const int rc = file.load(&meta);
    if (rc != 0) {
        LOG(ERROR) << "fail to load snapshot, error " << rc;
        done->status().set_error(EIO, "Fail to get snapshot file meta");
        return;
    }
    _next_inode = meta.next_inode();
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _inode_range_inited = _next_inode != 0;
    }
    if (_next_inode != 0) {
        CHECK_NE(0u, _next_inode >> NAMESPACE_INODE_RANGE_MASK_SHIFT);
    }
}

}  // namespace tovrafs
