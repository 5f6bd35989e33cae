// The read path of an open file: a read is cut on client-block boundaries and every block comes
// from the file's memory blocks, else its slice cache file, else the storage backend; what the
// backend returns is kept in memory when the budget allows.

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/logging.h"
#include "client/backend_client.h"
#include "client/block_cache.h"
#include "client/file_handle.h"
#include "client/uploader.h"
#include "common/closure_helper.h"
#include "common/config.h"
#include "common/file_io.h"
#include "common/text_helpers.h"
#include "common/utils.h"
#include "common/zthread_runner.h"
#include "proto/error_codes.h"
#include "zthread/zthread.h"
#include "zvar/latency_recorder.h"
#include "zvar/reducer.h"
#include "zvar/window.h"
#include "zelno-rpc/reloadable_flags.h"

DEFINE_bool(tovrafs_client_enable_preread, true, "whether preread one block");
DEFINE_bool(tovrafs_client_enable_cache_read, true, "whether cache read data");
DEFINE_int64(tovrafs_client_cache_read_appendable_file_delay_ms, 10000,
             "delay dataserver cache read appendable file to redure invalid version-mismatched "
             "cache");
DEFINE_int32(tovrafs_wait_zobs_sync_ms, 65000,
             "wait these milliseconds avoid reading zobs follower");
DEFINE_int32(tovrafs_bmode_client_prefetch_etags, 10,
             "prefetch slice n*BATCH_FETCH_SIZE etags for block mode");
DEFINE_int32(tovrafs_bmode_client_saved_etags, 10, "saved etag size for block mode file");

namespace {

using zelno::rpc::PositiveInteger;
using zelno::rpc::RegisterFlagValidatorOrDie;

const bool g_read_path_flags_validated =
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_wait_zobs_sync_ms, PositiveInteger) &&
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_bmode_client_prefetch_etags, PositiveInteger) &&
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_bmode_client_saved_etags, PositiveInteger);

}  // namespace

namespace tovrafs {

namespace {

// Slices whose block-object etags one listing returns.
const int64_t BATCH_FETCH_SIZE = 1000;

zvar::LatencyRecorder& read_cache_file_latency() {
    static zvar::LatencyRecorder* recorder =
        new zvar::LatencyRecorder("tovrafs_client", "read_cache_file_latency");
    return *recorder;
}

struct HitMissCounters {
    HitMissCounters()
        : hit_count("tovrafs_client", "read_cache_hit_count"),
          hit("tovrafs_client", "read_cache_hit", &hit_count),
          miss_count("tovrafs_client", "read_cache_miss_count"),
          miss("tovrafs_client", "read_cache_miss", &miss_count) {}
    zvar::Adder<int64_t> hit_count;
    zvar::PerSecond<zvar::Adder<int64_t>> hit;
    zvar::Adder<int64_t> miss_count;
    zvar::PerSecond<zvar::Adder<int64_t>> miss;
};

HitMissCounters& counters() {
    static HitMissCounters* c = new HitMissCounters;
    return *c;
}

// Registered when the library loads, so that the metrics are listed before the first read.
const bool g_read_metrics_registered = (counters(), read_cache_file_latency(), true);

int64_t timespec_ms(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void touch_atime(Attribute* attr, const timespec& now) {
    const int64_t stored = static_cast<int64_t>(attr->atime.tv_sec) * 1000000000 +
                           attr->atime.tv_nsec;
    const int64_t current = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    if (stored <= current) {
        attr->atime = now;
    }
}

// The completion of a read cut into several block reads: the blocks arrive in any order and are
// joined in file order once the last one is in.
class AssembleClosure : public raft::Closure {
public:
    AssembleClosure(const std::vector<Segment>& segments, base::IOBuf* out, DataSource* source,
                    raft::Closure* done)
        : segments(segments),
          buffers(segments.size()),
          sources(segments.size(), DATA_SOURCE_LOCAL),
          _out(out),
          _source(source),
          _done(done) {}

    void Run() override {
        if (status().ok()) {
            for (size_t i = 0; i < segments.size(); ++i) {
                _out->append(std::move(buffers[i]));
                if (_source != nullptr) {
                    *_source = sources[i];
                }
                // What follows a short block would not be contiguous with it.
                if (static_cast<off_t>(buffers[i].size()) < segments[i].size()) {
                    break;
                }
            }
        } else {
            _done->status() = status();
        }
        raft::Closure* done = _done;
        delete this;
        done->Run();
    }

    const std::vector<Segment> segments;
    std::vector<base::IOBuf> buffers;
    std::vector<DataSource> sources;

private:
    base::IOBuf* _out;
    DataSource* _source;
    raft::Closure* _done;
};

}  // namespace

uint64_t offset2index(uint64_t offset) {
    const int64_t unit = FLAGS_tovrafs_dataserver_block_size;
    if (unit <= 0) {
        return 0;
    }
    return (offset + static_cast<uint64_t>(unit) - 1) / static_cast<uint64_t>(unit);
}

void parse_etag_list(const std::string& estr, std::vector<std::string>* etags) {
    size_t begin = 0;
    while (begin <= estr.size()) {
        size_t comma = estr.find(',', begin);
        if (comma == std::string::npos) {
            comma = estr.size();
        }
        if (comma > begin) {
            etags->push_back(estr.substr(begin, comma - begin));
        }
        begin = comma + 1;
    }
}

void FileHandle::read(const TovraRequestKey& req_key, int fd, off_t offset, size_t size,
                      base::IOBuf* buf, DataSource* source, raft::Closure* done) {
    // Declared first, so that the warm-up starts after the mutex is released and the block reads
    // are on their way.
    WarmupHelper warmup;
    off_t end = 0;
    {
        std::unique_lock<zthread::Mutex> lock(_mutex);
        if (_fd_map.find(fd) == _fd_map.end()) {
            lock.unlock();
            done->status().set_error(ENOENT, "fd is not found");
            done->Run();
            return;
        }
        if (offset < 0) {
            lock.unlock();
            done->status().set_error(EINVAL, "negative offset %lld",
                                     static_cast<long long>(offset));
            done->Run();
            return;
        }
        if (size == 0 || static_cast<uint64_t>(offset) >= _file_size) {
            lock.unlock();
            done->Run();
            return;
        }
        const uint64_t last =
            static_cast<uint64_t>(offset) + std::min<uint64_t>(size, _file_size) - 1;
        end = static_cast<off_t>(std::min<uint64_t>(last, _file_size - 1));
        const int key = FLAGS_tovrafs_client_warmup_by_fd ? fd : 0;
        WarmupHinter& hinter = _warmup_hinters[key];
        if (hinter.read(offset2index(static_cast<uint64_t>(offset)), offset2index(_file_size))) {
            uint64_t lower = 0;
            uint64_t upper = 0;
            hinter.get_hints(&lower, &upper);
            warmup.setup(req_key.rpath, static_cast<uint64_t>(_attr.ino), _attr.type, req_key.nsid,
                         lower, upper, _replica_pick_seed);
        }
    }
    std::vector<Segment> segments;
    for (off_t s = offset; s <= end;) {
        const off_t e = std::min<off_t>(end, s + _block_size - s % _block_size - 1);
        segments.emplace_back(s, e);
        s = e + 1;
    }
    // Every block reads into a buffer of its own, so that the caller's buffer only ever receives
    // whole, contiguous data.
    AssembleClosure* assemble = new AssembleClosure(segments, buf, source, done);
    auto* group = new ClosureGroup<true, 4>(segments.size(), assemble);
    for (size_t i = 0; i < segments.size(); ++i) {
        read_block(req_key, segments[i], &assemble->buffers[i], &assemble->sources[i],
                   group->sub_done(i));
    }
}

void FileHandle::read_block(const TovraRequestKey& req_key, const Segment& seg, base::IOBuf* buf,
                            DataSource* source, raft::Closure* done) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    Segment real = seg;
    bool cached_remote = false;
    {
        std::unique_lock<zthread::Mutex> lock(_mutex);
        const BlockStatusType status = read_memory(req_key, &real, buf, source);
        if (status == BLOCK_STATUS_TYPE_MAX || !buf->empty()) {
            touch_atime(&_attr, now);
            counters().hit_count << 1;
            lock.unlock();
            done->Run();
            return;
        }
        cached_remote = slice_cached_remote(seg.start);
    }
    if (cached_remote) {
        base::Status st = complete_multi_slices(req_key);
        if (!st.ok()) {
            done->status() = st;
            done->Run();
            return;
        }
    }
    const bool preread = FLAGS_tovrafs_client_enable_preread;
    const Segment lock_seg = preread ? Segment(aligned_block_beg(real.start),
                                               aligned_block_end(real.end))
                                     : real;
    FileHandlePtr self(this);
    const TovraRequestKey key = req_key;
    google::protobuf::Closure* process = create_pb_closure(
        [self, key, seg, real, lock_seg, buf, source, done]() {
            AsyncClosureGuard guard(done);
            base::Status st = self->do_read_cache_block(key, lock_seg, buf, source);
            if (st.error_code() == ENEEDRELOCK) {
                guard.release();
                run_in_zthread([self, key, seg, buf, source, done]() {
                    buf->clear();
                    self->read_block(key, seg, buf, source, done);
                });
                return;
            }
            if (!st.ok()) {
                LOG(ERROR) << "read block failed, req_key: " << key << ", real_seg: " << real
                           << ", lock_seg: " << lock_seg << ", st: " << StatusText(st);
                done->status() = st;
                return;
            }
            VLOG(87) << "read block success, req_key: " << key << ", real_seg: " << real
                     << ", lock_seg: " << lock_seg << ", read_size: " << buf->size()
                     << ", st: " << StatusText(st);
            buf->pop_front(static_cast<size_t>(real.start - lock_seg.start));
            if (static_cast<off_t>(buf->size()) > real.size()) {
                buf->pop_back(buf->size() - static_cast<size_t>(real.size()));
            }
        });
    _io_queue->push(new SegmentOp(lock_seg, SEGMENT_RW_TYPE_READ,
                                  preread ? SEGMENT_READ_MINOR_TYPE_1 : SEGMENT_READ_MINOR_TYPE_N,
                                  _io_queue, process),
                    true);
}

BlockStatusType FileHandle::read_memory(const TovraRequestKey& req_key, Segment* seg,
                                        base::IOBuf* data, DataSource* source) {
    if (_file_size == 0) {
        return BLOCK_STATUS_TYPE_MAX;
    }
    seg->end = std::min<off_t>(seg->end, static_cast<off_t>(_file_size - 1));
    if (seg->end < seg->start) {
        return BLOCK_STATUS_TYPE_MAX;
    }
    const BlockStatusType status = block_status(seg->start);
    if (data == nullptr) {
        return status;
    }
    auto it = _block_map.find(aligned_block_beg(seg->start));
    if (it != _block_map.end()) {
        BlockCache* block = it->second;
        if (status == BLOCK_STATUS_TYPE_HOLE) {
            block->read_base_hole(*seg, data);
        } else {
            block->read(*seg, data);
        }
        if (source != nullptr) {
            *source = block->data_source();
        }
        if (!data->empty()) {
            VLOG(87) << "read memory, ino:" << _attr.ino << ", req_key:" << req_key
                     << ", seg:" << *seg << ", data_size:" << data->size();
        }
        return status;
    }
    if (status == BLOCK_STATUS_TYPE_HOLE) {
        data->resize(static_cast<size_t>(seg->size()));
    }
    return status;
}

base::Status FileHandle::do_read_cache_block(const TovraRequestKey& req_key, const Segment& seg,
                                             base::IOBuf* buf, DataSource* source) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::unique_lock<zthread::Mutex> lock(_mutex);
    Segment rseg = seg;
    base::IOBuf tmp;
    const BlockStatusType status = read_memory(req_key, &rseg, &tmp, source);
    if (status == BLOCK_STATUS_TYPE_MAX || !tmp.empty()) {
        if (buf != nullptr) {
            buf->append(std::move(tmp));
            touch_atime(&_attr, now);
            counters().hit_count << 1;
        }
        return base::Status();
    }
    counters().miss_count << 1;
    if (slice_cached_remote(seg.start)) {
        return base::Status(ENEEDRELOCK, "slice cached in remote");
    }
    const int fd = slice_fd(rseg.start);
    const int64_t stable_size = _attr.size;
    const Attribute attr = _attr;
    std::string etag = _block_mode ? slice_etag(rseg.start) : _attr.etag;
    bool fetch_etags = false;
    if (_block_mode && etag.empty() && !_fetching_etags && rseg.start < stable_size) {
        _fetching_etags = true;
        fetch_etags = true;
    }
    bool force_read_from_zobs = false;
    if (_tail_mode) {
        force_read_from_zobs = _file_changed;
        const int64_t delay_ms = FLAGS_tovrafs_client_cache_read_appendable_file_delay_ms;
        if (delay_ms > 0 && timespec_ms(_attr.mtime) + delay_ms >= timespec_ms(now)) {
            force_read_from_zobs = true;
        }
    }
    lock.unlock();
    if (fetch_etags) {
        fetch_etag_list(static_cast<uint64_t>(attr.ino), rseg.start, stable_size);
    }

    base::Status st;
    if (status != BLOCK_STATUS_TYPE_REMOTE) {
        if (fd < 0) {
            LOG(ERROR) << "Check failed: fd > -1. req_key: " << req_key << ", seg: " << rseg;
            return base::Status(EIO, "cache file missing");
        }
        st = read_cache_file(fd, rseg, &tmp);
    } else if (_block_mode) {
        st = fetch_remote(req_key, attr, &etag, rseg, force_read_from_zobs, &tmp, source);
    } else {
        // Bytes past the stable size exist only here (in memory); the backend holds the rest.
        const Segment remote(rseg.start, std::min<off_t>(rseg.end, stable_size - 1));
        if (remote.size() > 0) {
            st = fetch_remote(req_key, attr, &etag, remote, force_read_from_zobs, &tmp, source);
            if (st.ok() && static_cast<off_t>(tmp.size()) != remote.size()) {
                // Zeros in place of missing bytes would be handed out as file data.
                LOG(WARNING) << "file may be changed, req_key: " << req_key << ", rseg: " << remote
                             << ", need_size: " << remote.size() << ", read_size: " << tmp.size();
                st.set_error(EIO, "short read from backend, file may be changed");
            }
        }
        if (st.ok()) {
            tmp.resize(static_cast<size_t>(rseg.size()));
        }
    }
    if (!st.ok()) {
        if (st.error_code() == ESTALE) {
            lock.lock();
            invalidate_cached_data_locked();
        }
        return st;
    }

    lock.lock();
    if (_cache_path == STALED_HANDLE) {
        // Closed meanwhile: the data go to the reader and nowhere else.
        if (buf != nullptr) {
            buf->append(std::move(tmp));
        }
        return base::Status();
    }
    if (_block_mode) {
        SliceInfo* slice = get_or_create_slice(rseg.start);
        if (slice->etag != etag) {
            slice->etag = etag;
        }
    }
    const DataSource data_source = source != nullptr ? *source : DATA_SOURCE_LOCAL;
    if (buf == nullptr || slice_changed(rseg.start)) {
        get_allocate_block(rseg.start, data_source)->cache(rseg, 0, &tmp);
        if (buf != nullptr) {
            // Modified data in the block lie over what was read.
            buf->clear();
            _block_map[aligned_block_beg(rseg.start)]->read(rseg, buf);
            touch_atime(&_attr, now);
        }
        return base::Status();
    }
    buf->append(tmp);
    if (!FLAGS_tovrafs_client_enable_cache_read) {
        return base::Status();
    }
    if (!BlockCacheManager::GetInstance()->try_acquire_space(rseg.size())) {
        VLOG(87) << "no space to cache, req_key:" << req_key;
        return base::Status();
    }
    BlockCache* block = get_allocate_block(rseg.start, data_source);
    block->cache(rseg, rseg.size(), &tmp);
    buf->clear();
    block->read(rseg, buf);
    touch_atime(&_attr, now);
    return base::Status();
}

base::Status FileHandle::read_cache_file(int fd, const Segment& seg, base::IOBuf* buf) {
    const int64_t start_us = base::monotonic_time_us();
    base::IOPortal portal;
    const ssize_t n =
        file_pread(&portal, fd, seg.start % _slice_size, static_cast<size_t>(seg.size()));
    read_cache_file_latency() << base::monotonic_time_us() - start_us;
    if (n < 0) {
        return base::Status(EIO, "read cache file failed, %d", errno);
    }
    buf->append(std::move(portal));
    // A cache file is sparse: what lies past its end reads as zero bytes.
    if (static_cast<off_t>(buf->size()) < seg.size()) {
        buf->resize(static_cast<size_t>(seg.size()));
    }
    return base::Status();
}

base::Status FileHandle::fetch_remote(const TovraRequestKey& req_key, const Attribute& attr,
                                      std::string* etag, const Segment& seg,
                                      bool force_read_from_zobs, base::IOBuf* buf,
                                      DataSource* source) {
    // Without etag checks (a store that has none) any version is read.
    const std::string expected = FLAGS_tovrafs_enable_check_etag ? *etag : std::string();
    std::string actual = expected;
    int64_t wait_ms = 1000;
    bool force = force_read_from_zobs;
    base::Status st;
    while (true) {
        base::IOBuf data;
        SynchronizedClosure done;
        if (g_backend_client == nullptr) {
            return base::Status(EIO, "no storage backend");
        }
        g_backend_client->read(req_key, attr, seg.start, static_cast<uint64_t>(seg.size()),
                               _replica_pick_seed, force, &actual, &data, source, &done);
        done.wait();
        st = done.status();
        if (st.ok()) {
            buf->append(std::move(data));
        }
        if (st.ok() || st.error_code() != EEXPIRE ||
            wait_ms > FLAGS_tovrafs_wait_zobs_sync_ms) {
            break;
        }
        if (_tail_mode && !force) {
            force = true;
        } else {
            LOG(WARNING) << "not match, maybe for reading follower from zobs" << ", req_key: "
                         << req_key << ", st: " << StatusText(st) << ", wait_ms: " << wait_ms;
            zthread_usleep(wait_ms * 1000);
            wait_ms *= 2;
        }
        actual = expected;
    }
    if (st.error_code() == EEXPIRE) {
        // The stored file is no longer the version this handle read so far: handing out its bytes
        // next to cached bytes of the old version would mix two versions in one file.
        LOG(ERROR) << "object maybe changed by other, req_key: " << req_key << ", seg: " << seg
                   << ", st: " << StatusText(st);
        return base::Status(ESTALE, "stale file version, expected etag: %s", expected.c_str());
    }
    if (!st.ok()) {
        LOG(ERROR) << "read from remote failed, req_key: " << req_key << ", seg: " << seg
                   << ", st: " << StatusText(st);
        return st;
    }
    if (FLAGS_tovrafs_enable_check_etag) {
        *etag = actual;
    }
    VLOG(87) << "read from remote success, req_key: " << req_key << ", seg: " << seg
             << ", read_size: " << buf->size();
    return st;
}

void FileHandle::invalidate_cached_data_locked() {
    std::vector<int64_t> stale;
    for (const auto& entry : _block_map) {
        const BlockCache* block = entry.second;
        const SliceInfo* slice = slice_at(entry.first);
        if (block->version() == 0 && !block->in_gc() && (slice == nullptr || !slice->changed)) {
            stale.push_back(entry.first);
        }
    }
    for (int64_t start : stale) {
        free_block_locked(start);
    }
    LOG(WARNING) << "drop cached blocks of a changed file, req_key: " << _req_key
                 << ", blocks: " << stale.size();
}

void FileHandle::fetch_etag_list(uint64_t ino, int64_t off, int64_t fsize) {
    const int64_t first = off / _slice_size / BATCH_FETCH_SIZE;
    const int64_t last = fsize / _slice_size / BATCH_FETCH_SIZE;
    const int64_t count =
        std::min<int64_t>(last - first, FLAGS_tovrafs_bmode_client_prefetch_etags) + 1;
    if (count <= 0 || _uploader == nullptr) {
        return;  // nothing to list: the flag stays set, as after a failed listing
    }
    struct Listing {
        std::vector<std::vector<std::string>> lists;
        std::vector<base::Status> statuses;
        std::atomic<int64_t> pending;
    };
    auto* listing = new Listing;
    listing->lists.resize(count);
    listing->statuses.resize(count);
    listing->pending.store(count);
    FileHandlePtr self(this);  // the handle outlives its listings
    for (int64_t j = 0; j < count; ++j) {
        _uploader->list_slices(
            ino, static_cast<int>(first + j), &listing->lists[j],
            create_closure([self, listing, first, j](base::Status& st) {
                listing->statuses[j] = st;
                if (listing->pending.fetch_sub(1) != 1) {
                    return;
                }
                self->merge_etag_lists(first, listing->lists, listing->statuses);
                delete listing;
            }));
    }
}

void FileHandle::merge_etag_lists(int64_t first, const std::vector<std::vector<std::string>>& lists,
                                  const std::vector<base::Status>& statuses) {
    for (const base::Status& st : statuses) {
        if (!st.ok()) {
            // _fetching_etags stays set: no further listing; reads go on with empty etags.
            LOG(WARNING) << "etag listing failed, req_key: " << _req_key << ", st: " << st;
            return;
        }
    }
    std::lock_guard<zthread::Mutex> guard(_mutex);
    LOG_IF(ERROR, !_fetching_etags) << "Check failed: _fetching_etags";
    _fetching_etags = false;
    if (_cache_path == STALED_HANDLE || _cache_path == UNINIT_HANDLE) {
        return;
    }
    int64_t idx = first * BATCH_FETCH_SIZE;
    for (const std::vector<std::string>& list : lists) {
        for (const std::string& etag : list) {
            if (!etag.empty()) {
                if (idx >= static_cast<int64_t>(_slice_list.size())) {
                    return;
                }
                if (_slice_list[idx] == nullptr) {
                    _slice_list[idx] = new SliceInfo;
                }
                if (_slice_list[idx]->etag.empty()) {
                    _slice_list[idx]->etag = etag;  // an etag the handle knows stays
                }
            }
            ++idx;
        }
    }
}

}  // namespace tovrafs
