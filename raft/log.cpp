#include "raft/log.h"

#include <errno.h>
#include <inttypes.h>
#include <string.h>
#include <unistd.h>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/crc32c.h"
#include "base/files/dir_reader_posix.h"
#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "proto/raft/local_storage.pb.h"
#include "raft/fsync.h"
#include "raft/log_entry.h"
#include "raft/protobuf_file.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zvar/latency_recorder.h"

namespace raft {

DECLARE_bool(raft_trace_append_entry_latency);

DEFINE_int32(raft_max_segment_size, 8 * 1024 * 1024 /*8M*/, "Max size of one segment file");
static const bool raft_max_segment_size_validated = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_raft_max_segment_size, zelno::rpc::PositiveInteger);

namespace {

zvar::LatencyRecorder g_open_segment_latency("raft_open_segment");
zvar::LatencyRecorder g_segment_append_entry_latency("raft_segment_append_entry");
zvar::LatencyRecorder g_sync_segment_latency("raft_sync_segment");

const char kLogMetaName[] = "log_meta";
const size_t kIndexDigits = 20;

// Reads exactly kIndexDigits decimal digits at text into *value.
bool parse_index(const char* text, int64_t* value) {
    int64_t result = 0;
    for (size_t i = 0; i < kIndexDigits; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        const int digit = text[i] - '0';
        if (result > (INT64_MAX - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

// "log_inprogress_<20 digits>" (open) or "log_<20 digits>_<20 digits>" (closed), nothing more.
bool parse_segment_name(const char* name, bool* is_open, int64_t* first_index,
                        int64_t* last_index) {
    static const char kOpenPrefix[] = "log_inprogress_";
    static const char kClosedPrefix[] = "log_";
    const size_t length = strlen(name);
    const size_t open_prefix_length = sizeof(kOpenPrefix) - 1;
    if (length == open_prefix_length + kIndexDigits &&
        memcmp(name, kOpenPrefix, open_prefix_length) == 0) {
        *is_open = true;
        return parse_index(name + open_prefix_length, first_index);
    }
    const size_t closed_prefix_length = sizeof(kClosedPrefix) - 1;
    if (length == closed_prefix_length + 2 * kIndexDigits + 1 &&
        memcmp(name, kClosedPrefix, closed_prefix_length) == 0 &&
        name[closed_prefix_length + kIndexDigits] == '_') {
        *is_open = false;
        return parse_index(name + closed_prefix_length, first_index) &&
               parse_index(name + closed_prefix_length + kIndexDigits + 1, last_index);
    }
    return false;
}

bool has_suffix(const char* name, const char* suffix) {
    const size_t length = strlen(name);
    const size_t suffix_length = strlen(suffix);
    return length >= suffix_length && strcmp(name + length - suffix_length, suffix) == 0;
}

int choose_checksum_type() {
    static std::atomic<bool> is_logged(false);
    const bool is_fast_crc = base::crc32c::IsFastCrc32Supported();
    if (!is_logged.exchange(true)) {
        LOG(INFO) << (is_fast_crc ? "Use crc32c as the checksum type of appending entries"
                                  : "Use murmurhash32 as the checksum type of appending entries");
    }
    return is_fast_crc ? CHECKSUM_CRC32 : CHECKSUM_MURMURHASH32;
}

}  // namespace

SegmentLogStorage::SegmentLogStorage(const std::string& path, bool enable_sync)
    : _path(path),
      _first_log_index(1),
      _last_log_index(0),
      _checksum_type(CHECKSUM_MURMURHASH32),
      _enable_sync(enable_sync),
      _is_directory_dirty(false) {}

SegmentLogStorage::SegmentLogStorage() : SegmentLogStorage(std::string(), true) {}

SegmentLogStorage::~SegmentLogStorage() {}

bool SegmentLogStorage::is_sync_enabled() const { return FLAGS_raft_sync && _enable_sync; }

int SegmentLogStorage::sync_directory_if_enabled() {
    if (!_is_directory_dirty || !is_sync_enabled()) {
        return 0;
    }
    if (raft_sync_directory(_path) != 0) {
        PLOG(ERROR) << "Fail to sync directory " << _path;
        return EIO;
    }
    _is_directory_dirty = false;
    return 0;
}

int SegmentLogStorage::init(ConfigurationManager* configuration_manager) {
    if (FLAGS_raft_max_segment_size < 0) {
        LOG(FATAL) << "FLAGS_raft_max_segment_size [" << FLAGS_raft_max_segment_size
                   << "] must be greater than or equal to 0 ";
        return -1;
    }
    base::File::Error error;
    if (!base::CreateDirectoryAndGetError(base::FilePath(_path), &error,
                                          FLAGS_raft_create_parent_directories)) {
        LOG(ERROR) << "Fail to create " << _path << " : " << error;
        return -1;
    }
    _checksum_type = choose_checksum_type();
    if (load_meta() == 0) {
        int rc = list_segments(false);
        if (rc == 0) {
            rc = load_segments(configuration_manager);
        }
        return rc;
    }
    if (errno != ENOENT) {
        return -1;
    }
    LOG(WARNING) << _path << " is empty";
    if (list_segments(true) != 0) {
        return -1;
    }
    _first_log_index = 1;
    _last_log_index = 0;
    return save_meta(1);
}

int SegmentLogStorage::load_meta() {
    const int64_t start_us = base::cpuwide_time_us();
    const std::string meta_path = _path + "/" + kLogMetaName;
    ProtoBufFile pb_file(meta_path);
    LogPBMeta meta;
    // Only a failed open sets errno; any other failure must not pass for a missing file.
    errno = 0;
    if (pb_file.load(&meta) != 0) {
        const int saved_errno = errno;
        if (saved_errno != ENOENT) {
            LOG(ERROR) << "Fail to load meta from " << meta_path << ": " << berror(saved_errno);
        }
        errno = saved_errno;
        return -1;
    }
    _first_log_index = meta.first_log_index();
    LOG(INFO) << "log load_meta " << meta_path << " first_log_index: " << meta.first_log_index()
              << " time: " << base::cpuwide_time_us() - start_us;
    return 0;
}

int SegmentLogStorage::save_meta(const int64_t log_index) {
    const int64_t start_us = base::cpuwide_time_us();
    const std::string meta_path = _path + "/" + kLogMetaName;
    ProtoBufFile pb_file(meta_path);
    LogPBMeta meta;
    meta.set_first_log_index(log_index);
    const int rc = pb_file.save(&meta, FLAGS_raft_sync || FLAGS_raft_sync_meta);
    if (rc != 0) {
        PLOG(ERROR) << "Fail to save meta to " << meta_path;
    }
    LOG(INFO) << "log save_meta " << meta_path << " first_log_index: " << log_index
              << " time: " << base::cpuwide_time_us() - start_us;
    return rc == 0 ? 0 : -1;
}

int SegmentLogStorage::list_segments(bool is_empty) {
    base::DirReaderPosix reader(_path.c_str());
    if (!reader.IsValid()) {
        LOG(WARNING) << "directory reader failed, maybe NOEXIST or PERMISSION. path: " << _path;
        return -1;
    }
    _segments.clear();
    _open_segment = nullptr;
    while (reader.Next()) {
        const char* const name = reader.name();
        if (has_suffix(name, ".tmp")) {
            const std::string path = _path + "/" + name;
            ::unlink(path.c_str());
            LOG(WARNING) << "unlink unused segment, path: " << path;
            continue;
        }
        bool is_open = false;
        int64_t first_index = 0;
        int64_t last_index = 0;
        if (!parse_segment_name(name, &is_open, &first_index, &last_index)) {
            continue;
        }
        if (is_empty) {
            // Entries without the record of where the log starts cannot be trusted, and deleting
            // them would destroy a log that lost only its meta file. Refusing leaves the choice
            // to an operator.
            LOG(ERROR) << "Found segment " << name << " but no " << kLogMetaName
                       << ", refuse to start, path: " << _path;
            return -1;
        }
        if (!is_open) {
            LOG(INFO) << "restore closed segment, path: " << _path
                      << " first_index: " << first_index << " last_index: " << last_index;
            _segments[first_index] = new Segment(_path, first_index, last_index, _checksum_type);
            continue;
        }
        VLOG(89) << "restore open segment, path: " << _path << " first_index: " << first_index;
        if (_open_segment) {
            LOG(WARNING) << "open segment conflict, path: " << _path
                         << " first_index: " << first_index;
            return -1;
        }
        _open_segment = new Segment(_path, first_index, _checksum_type);
    }

    const int64_t first_log_index = _first_log_index.load();
    int64_t last_log_index = -1;
    for (SegmentMap::iterator it = _segments.begin(); it != _segments.end();) {
        Segment* const segment = it->second.get();
        if (segment->first_index() > segment->last_index()) {
            LOG(WARNING) << "closed segment is bad, path: " << _path
                         << " first_index: " << segment->first_index()
                         << " last_index: " << segment->last_index();
            return -1;
        }
        if (last_log_index == -1 && first_log_index < segment->first_index()) {
            LOG(WARNING) << "closed segment has hole, path: " << _path
                         << " first_log_index: " << first_log_index
                         << " first_index: " << segment->first_index()
                         << " last_index: " << segment->last_index();
            return -1;
        }
        if (last_log_index == -1 && first_log_index > segment->last_index()) {
            LOG(WARNING) << "closed segment need discard, path: " << _path
                         << " first_log_index: " << first_log_index
                         << " first_index: " << segment->first_index()
                         << " last_index: " << segment->last_index();
            segment->unlink();
            _segments.erase(it++);
            continue;
        }
        if (last_log_index != -1 && segment->first_index() != last_log_index + 1) {
            LOG(WARNING) << "closed segment not in order, path: " << _path
                         << " first_index: " << segment->first_index()
                         << " last_log_index: " << last_log_index;
            return -1;
        }
        last_log_index = segment->last_index();
        ++it;
    }
    if (_open_segment) {
        const int64_t open_first_index = _open_segment->first_index();
        if (last_log_index != -1 && open_first_index <= last_log_index) {
            // Two files holding the same indexes: which one is right cannot be told here.
            LOG(ERROR) << "open segment overlaps closed segments, path: " << _path
                       << " first_index: " << open_first_index
                       << " last_log_index: " << last_log_index;
            return -1;
        }
        if ((last_log_index == -1 && first_log_index < open_first_index) ||
            (last_log_index != -1 && open_first_index != last_log_index + 1)) {
            LOG(WARNING) << "open segment has hole, path: " << _path
                         << " first_log_index: " << first_log_index
                         << " first_index: " << open_first_index;
        }
    }
    return 0;
}

int SegmentLogStorage::load_segments(ConfigurationManager* configuration_manager) {
    for (SegmentMap::iterator it = _segments.begin(); it != _segments.end(); ++it) {
        Segment* const segment = it->second.get();
        LOG(INFO) << "load closed segment, path: " << _path
                  << " first_index: " << segment->first_index()
                  << " last_index: " << segment->last_index();
        const int rc = segment->load(configuration_manager);
        if (rc != 0) {
            return rc;
        }
        _last_log_index = segment->last_index();
    }
    if (_open_segment) {
        LOG(INFO) << "load open segment, path: " << _path
                  << " first_index: " << _open_segment->first_index();
        const int rc = _open_segment->load(configuration_manager);
        if (rc != 0) {
            return rc;
        }
        if (_first_log_index.load() > _open_segment->last_index()) {
            LOG(WARNING) << "open segment need discard, path: " << _path
                         << " first_log_index: " << _first_log_index.load()
                         << " first_index: " << _open_segment->first_index()
                         << " last_index: " << _open_segment->last_index();
            _open_segment->unlink();
            _open_segment = nullptr;
        } else {
            _last_log_index = _open_segment->last_index();
        }
    }
    if (_last_log_index.load() == 0) {
        _last_log_index = _first_log_index.load() - 1;
    }
    return 0;
}

int SegmentLogStorage::get_segment(int64_t index, scoped_refptr<Segment>* ptr) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    const int64_t first_index = first_log_index();
    const int64_t last_index = last_log_index();
    if (first_index == last_index + 1) {
        return -1;
    }
    if (index < first_index || index > last_index + 1) {
        LOG_IF(WARNING, index > last_index + 1)
            << "Attempted to access entry " << index << " outside of log, "
            << " first_log_index: " << first_index << " last_log_index: " << last_index;
        return -1;
    }
    if (index == last_index + 1) {
        return -1;
    }
    if (_open_segment && index >= _open_segment->first_index()) {
        *ptr = _open_segment;
        return 0;
    }
    SegmentMap::iterator it = _segments.upper_bound(index);
    if (it == _segments.begin()) {
        return -1;  // in the hole in front of an open segment
    }
    --it;
    *ptr = it->second;
    return 0;
}

LogEntry* SegmentLogStorage::get_entry(const int64_t index) {
    scoped_refptr<Segment> segment;
    if (get_segment(index, &segment) != 0) {
        return nullptr;
    }
    return segment->get(index);
}

int64_t SegmentLogStorage::get_term(const int64_t index) {
    scoped_refptr<Segment> segment;
    if (get_segment(index, &segment) != 0) {
        return 0;
    }
    return segment->get_term(index);
}

scoped_refptr<Segment> SegmentLogStorage::open_segment() {
    scoped_refptr<Segment> prev_open_segment;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        if (!_open_segment) {
            _open_segment = new Segment(_path, last_log_index() + 1, _checksum_type);
            if (_open_segment->create() != 0) {
                _open_segment = nullptr;
                return nullptr;
            }
            _is_directory_dirty = true;
        }
        if (_open_segment->bytes() > FLAGS_raft_max_segment_size) {
            // Readers find the full segment in the map while it is closed without the lock.
            _segments[_open_segment->first_index()] = _open_segment;
            prev_open_segment.swap(_open_segment);
        }
    }
    if (!prev_open_segment) {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        return _open_segment;
    }
    if (prev_open_segment->close(_enable_sync) == 0) {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        _open_segment = new Segment(_path, last_log_index() + 1, _checksum_type);
        if (_open_segment->create() == 0) {
            _is_directory_dirty = true;
            return _open_segment;
        }
    }
    PLOG(ERROR) << "Fail to close old open_segment or create new open_segment"
                << " path: " << _path;
    std::lock_guard<zthread::Mutex> guard(_mutex);
    _segments.erase(prev_open_segment->first_index());
    _open_segment.swap(prev_open_segment);
    return nullptr;
}

int SegmentLogStorage::append_entry(const LogEntry* entry) {
    scoped_refptr<Segment> segment = open_segment();
    if (!segment) {
        return EIO;
    }
    int rc = segment->append(entry);
    if (rc != 0) {
        return rc;
    }
    _last_log_index.fetch_add(1, std::memory_order_release);
    rc = segment->sync(_enable_sync);
    if (rc != 0) {
        return rc;
    }
    return sync_directory_if_enabled();
}

int SegmentLogStorage::append_entries(const std::vector<LogEntry*>& entries, IOMetric* metric) {
    if (entries.empty()) {
        return 0;
    }
    if (_last_log_index.load(std::memory_order_relaxed) + 1 != entries.front()->id.index) {
        LOG(FATAL) << "There's gap between appending entries and _last_log_index"
                   << " path: " << _path;
        return -1;
    }
    const bool is_traced = FLAGS_raft_trace_append_entry_latency && metric != nullptr;
    scoped_refptr<Segment> last_segment;
    size_t stored = 0;
    for (LogEntry* entry : entries) {
        const int64_t start_us = base::cpuwide_time_us();
        scoped_refptr<Segment> segment = open_segment();
        if (is_traced) {
            const int64_t open_us = base::cpuwide_time_us() - start_us;
            metric->open_segment_time_us += open_us;
            g_open_segment_latency << open_us;
        }
        if (!segment || segment->append(entry) != 0) {
            break;
        }
        if (is_traced) {
            const int64_t append_us = base::cpuwide_time_us() - start_us;
            metric->append_entry_time_us += append_us;
            g_segment_append_entry_latency << append_us;
        }
        _last_log_index.fetch_add(1, std::memory_order_release);
        last_segment = segment;
        ++stored;
    }
    // Segments the batch left behind by rolling over were flushed when they were closed; the
    // last one and the names of new segments are flushed here, before anything counts as stored.
    if (last_segment) {
        const int64_t start_us = base::cpuwide_time_us();
        const int rc = last_segment->sync(_enable_sync);
        if (is_traced) {
            const int64_t sync_us = base::cpuwide_time_us() - start_us;
            metric->sync_segment_time_us += sync_us;
            g_sync_segment_latency << sync_us;
        }
        if (rc != 0) {
            return 0;
        }
    }
    if (sync_directory_if_enabled() != 0) {
        return 0;
    }
    return static_cast<int>(stored);
}

void SegmentLogStorage::pop_segments(int64_t first_index_kept,
                                     std::vector<scoped_refptr<Segment>>* popped) {
    popped->clear();
    std::lock_guard<zthread::Mutex> guard(_mutex);
    _first_log_index.store(first_index_kept, std::memory_order_release);
    for (SegmentMap::iterator it = _segments.begin(); it != _segments.end();) {
        if (it->second->last_index() >= first_index_kept) {
            return;
        }
        popped->push_back(it->second);
        _segments.erase(it++);
    }
    if (_open_segment) {
        if (_open_segment->last_index() < first_index_kept) {
            popped->push_back(_open_segment);
            _open_segment = nullptr;
            _last_log_index.store(first_index_kept - 1, std::memory_order_release);
        } else {
            CHECK(_open_segment->first_index() <= first_index_kept);
        }
    } else {
        _last_log_index.store(first_index_kept - 1, std::memory_order_release);
    }
}

int SegmentLogStorage::truncate_prefix(const int64_t first_index_kept) {
    if (_first_log_index.load(std::memory_order_acquire) >= first_index_kept) {
        VLOG(89) << "Nothing is going to happen since _first_log_index="
                 << _first_log_index.load() << " >= first_index_kept=" << first_index_kept;
        return 0;
    }
    if (save_meta(first_index_kept) != 0) {
        PLOG(ERROR) << "Fail to save meta, path: " << _path;
        return -1;
    }
    std::vector<scoped_refptr<Segment>> popped;
    pop_segments(first_index_kept, &popped);
    for (const scoped_refptr<Segment>& segment : popped) {
        segment->unlink();
    }
    return 0;
}

void SegmentLogStorage::pop_segments_from_back(const int64_t last_index_kept,
                                               std::vector<scoped_refptr<Segment>>* popped,
                                               scoped_refptr<Segment>* last_segment) {
    popped->clear();
    *last_segment = nullptr;
    std::lock_guard<zthread::Mutex> guard(_mutex);
    _last_log_index.store(last_index_kept, std::memory_order_release);
    if (_open_segment) {
        if (_open_segment->first_index() <= last_index_kept) {
            *last_segment = _open_segment;
            return;
        }
        popped->push_back(_open_segment);
        _open_segment = nullptr;
    }
    while (!_segments.empty()) {
        SegmentMap::iterator newest = std::prev(_segments.end());
        if (newest->second->first_index() <= last_index_kept) {
            *last_segment = newest->second;
            return;
        }
        popped->push_back(newest->second);
        _segments.erase(newest);
    }
    _first_log_index.store(last_index_kept + 1, std::memory_order_release);
}

int SegmentLogStorage::truncate_suffix(const int64_t last_index_kept) {
    std::vector<scoped_refptr<Segment>> popped;
    scoped_refptr<Segment> last_segment;
    pop_segments_from_back(last_index_kept, &popped, &last_segment);
    bool is_cut = false;
    if (last_segment) {
        if (first_log_index() <= last_log_index()) {
            is_cut = true;
        } else {
            // Front and back truncation together removed every entry: the file goes as a whole.
            std::lock_guard<zthread::Mutex> guard(_mutex);
            popped.push_back(last_segment);
            _segments.erase(last_segment->first_index());
            if (_open_segment) {
                CHECK(_open_segment.get() == last_segment.get());
                _open_segment = nullptr;
            }
        }
    }
    int rc = -1;
    for (const scoped_refptr<Segment>& segment : popped) {
        rc = segment->unlink();
        if (rc != 0) {
            return rc;
        }
        _is_directory_dirty = true;
    }
    if (is_cut) {
        const bool was_closed = !last_segment->is_open();
        rc = last_segment->truncate(last_index_kept);
        if (rc != 0) {
            return rc;
        }
        if (was_closed && last_segment->is_open()) {
            std::lock_guard<zthread::Mutex> guard(_mutex);
            CHECK(!_open_segment);
            _open_segment = last_segment;
            _is_directory_dirty = true;
        }
        // A cut that a crash undoes would bring entries back that the caller dropped because
        // they conflict with its leader's.
        if (is_sync_enabled() && last_segment->force_sync() != 0) {
            return EIO;
        }
    }
    if (rc == 0 && sync_directory_if_enabled() != 0) {
        return EIO;
    }
    return rc;
}

int SegmentLogStorage::reset(const int64_t next_log_index) {
    if (next_log_index <= 0) {
        LOG(ERROR) << "Invalid next_log_index=" << next_log_index << " path: " << _path;
        return EINVAL;
    }
    std::vector<scoped_refptr<Segment>> popped;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        for (SegmentMap::iterator it = _segments.begin(); it != _segments.end(); ++it) {
            popped.push_back(it->second);
        }
        _segments.clear();
        if (_open_segment) {
            popped.push_back(_open_segment);
            _open_segment = nullptr;
        }
        _first_log_index.store(next_log_index, std::memory_order_release);
        _last_log_index.store(next_log_index - 1, std::memory_order_release);
    }
    if (save_meta(next_log_index) != 0) {
        PLOG(ERROR) << "Fail to save meta, path: " << _path;
        return -1;
    }
    for (const scoped_refptr<Segment>& segment : popped) {
        if (segment->unlink() == 0) {
            _is_directory_dirty = true;
        }
    }
    // Old segments that a crash brings back would hold entries past the new start.
    return sync_directory_if_enabled();
}

LogStorage* SegmentLogStorage::new_instance(const std::string& uri) const {
    return new SegmentLogStorage(uri);
}

base::Status SegmentLogStorage::gc_instance(const std::string& uri) const {
    if (gc_dir(uri) != 0) {
        LOG(WARNING) << "Failed to gc log storage from path " << uri;
        return base::Status(EINVAL, "Failed to gc log storage from path %s", uri.c_str());
    }
    LOG(INFO) << "Succeed to gc log storage from path " << uri;
    return base::Status::OK();
}

void SegmentLogStorage::list_files(std::vector<std::string>* seg_files) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    seg_files->push_back(kLogMetaName);
    for (SegmentMap::iterator it = _segments.begin(); it != _segments.end(); ++it) {
        seg_files->push_back(it->second->file_name());
    }
    if (_open_segment) {
        seg_files->push_back(_open_segment->file_name());
    }
}

void SegmentLogStorage::sync() {
    std::vector<scoped_refptr<Segment>> segments;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        for (SegmentMap::iterator it = _segments.begin(); it != _segments.end(); ++it) {
            segments.push_back(it->second);
        }
        if (_open_segment) {
            segments.push_back(_open_segment);
        }
    }
    for (const scoped_refptr<Segment>& segment : segments) {
        segment->force_sync();
    }
}

}  // namespace raft
