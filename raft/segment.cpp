#include "raft/segment.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/crc32c.h"
#include "base/errno.h"
#include "base/logging.h"
#include "base/memory/scoped_refptr.h"
#include "base/third_party/murmurhash3/murmurhash3.h"
#include "raft/configuration_manager.h"
#include "raft/fsync.h"
#include "raft/log_entry.h"
#include "raft/storage.h"
#include "raft/util.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zthread/zthread.h"

namespace raft {

DEFINE_bool(raft_sync_segments, false, "call fsync when a segment is closed");
static const bool raft_sync_segments_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_raft_sync_segments, zelno::rpc::PassValidate);

struct Segment::EntryHeader {
    int64_t term;
    int type;
    int checksum_type;
    uint32_t data_len;
    uint32_t data_checksum;
};

namespace {

std::ostream& operator<<(std::ostream& os, const Segment::EntryHeader& h) {
    return os << "{term=" << h.term << ", type=" << h.type << ", data_len=" << h.data_len
              << ", checksum_type=" << h.checksum_type << ", data_checksum=" << h.data_checksum
              << '}';
}

uint32_t checksum_of(int checksum_type, const char* data, size_t len) {
    if (checksum_type == CHECKSUM_MURMURHASH32) {
        uint32_t value;
        base::MurmurHash3_x86_32(data, static_cast<int>(len), 0, &value);
        return value;
    }
    return base::crc32c::Value(data, len);
}

uint32_t checksum_of(int checksum_type, const base::IOBuf& data) {
    if (checksum_type == CHECKSUM_MURMURHASH32) {
        return murmurhash32(data);
    }
    uint32_t crc = 0;
    for (size_t i = 0; i < data.backing_block_num(); ++i) {
        const base::StringPiece block = data.backing_block(i);
        crc = base::crc32c::Extend(crc, block.data(), block.size());
    }
    return crc;
}

bool is_known_checksum_type(int checksum_type) {
    if (checksum_type == CHECKSUM_MURMURHASH32 || checksum_type == CHECKSUM_CRC32) {
        return true;
    }
    LOG(ERROR) << "Unknown checksum_type=" << checksum_type;
    return false;
}

void put_be32(char* p, uint32_t value) {
    const uint32_t be = htobe32(value);
    memcpy(p, &be, 4);
}

uint32_t get_be32(const char* p) {
    uint32_t be;
    memcpy(&be, p, 4);
    return be32toh(be);
}

void* run_unlink(void* arg) {
    std::string* const path = static_cast<std::string*>(arg);
    const int64_t start_us = base::cpuwide_time_us();
    const int rc = ::unlink(path->c_str());
    VLOG(89) << "unlink " << *path << " ret " << rc
             << " time: " << base::cpuwide_time_us() - start_us;
    delete path;
    return nullptr;
}

}  // namespace

uint32_t murmurhash32(const base::IOBuf& buf) {
    base::MurmurHash3_x86_32_Context ctx;
    base::MurmurHash3_x86_32_Init(&ctx, 0);
    for (size_t i = 0; i < buf.backing_block_num(); ++i) {
        const base::StringPiece block = buf.backing_block(i);
        base::MurmurHash3_x86_32_Update(&ctx, block.data(), static_cast<int>(block.size()));
    }
    uint32_t value;
    base::MurmurHash3_x86_32_Final(&value, &ctx);
    return value;
}

int ftruncate_uninterrupted(int fd, off_t length) {
    int rc;
    do {
        rc = ftruncate(fd, length);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

Segment::Segment(const std::string& path, const int64_t first_index, int checksum_type)
    : _path(path),
      _bytes(0),
      _fd(-1),
      _is_open(true),
      _first_index(first_index),
      _last_index(first_index - 1),
      _checksum_type(checksum_type) {}

Segment::Segment(const std::string& path, const int64_t first_index, const int64_t last_index,
                 int checksum_type)
    : _path(path),
      _bytes(0),
      _fd(-1),
      _is_open(false),
      _first_index(first_index),
      _last_index(last_index),
      _checksum_type(checksum_type) {}

Segment::~Segment() {
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

std::string Segment::_file_path(bool is_open) const {
    char name[128];
    if (is_open) {
        snprintf(name, sizeof(name), "/log_inprogress_%020" PRId64, _first_index);
    } else {
        snprintf(name, sizeof(name), "/log_%020" PRId64 "_%020" PRId64, _first_index,
                 last_index());
    }
    return _path + name;
}

std::string Segment::file_name() const {
    const std::string path = _file_path(_is_open);
    return path.substr(_path.size() + 1);
}

int Segment::create() {
    if (!_is_open) {
        CHECK(false) << "Create on a closed segment at first_index=" << _first_index << " in "
                     << _path;
        return -1;
    }
    const std::string path = _file_path(true);
    _fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (_fd < 0) {
        PLOG(ERROR) << "Fail to create " << path;
        return -1;
    }
    LOG(INFO) << "Created new segment `" << path << "' with fd=" << _fd;
    return 0;
}

int Segment::_load_entry(off_t offset, EntryHeader* head, base::IOBuf* body,
                         size_t size_hint) const {
    base::IOPortal buf;
    const size_t to_read = std::max(size_hint, ENTRY_HEADER_SIZE);
    const ssize_t n = file_pread(&buf, _fd, offset, to_read);
    if (n < 0) {
        return -1;
    }
    if (static_cast<size_t>(n) != to_read) {
        return 1;
    }
    char header_buf[ENTRY_HEADER_SIZE];
    const char* p = static_cast<const char*>(buf.fetch(header_buf, ENTRY_HEADER_SIZE));
    int64_t term_be;
    memcpy(&term_be, p, 8);
    EntryHeader header;
    header.term = static_cast<int64_t>(be64toh(term_be));
    header.type = static_cast<unsigned char>(p[8]);
    header.checksum_type = static_cast<unsigned char>(p[9]);
    header.data_len = get_be32(p + 12);
    header.data_checksum = get_be32(p + 16);
    const uint32_t header_checksum = get_be32(p + 20);
    if (!is_known_checksum_type(header.checksum_type) ||
        checksum_of(header.checksum_type, p, 20) != header_checksum) {
        LOG(ERROR) << "Found corrupted header at offset=" << offset << ", header=" << header
                   << ", path: " << _path;
        return -1;
    }
    if (head != nullptr) {
        *head = header;
    }
    if (body == nullptr) {
        return 0;
    }
    const size_t record_size = ENTRY_HEADER_SIZE + header.data_len;
    if (buf.size() < record_size) {
        const size_t missing = record_size - buf.size();
        const ssize_t more = file_pread(&buf, _fd, offset + buf.size(), missing);
        if (more < 0) {
            return -1;
        }
        if (static_cast<size_t>(more) != missing) {
            return 1;
        }
    } else if (buf.size() > record_size) {
        buf.pop_back(buf.size() - record_size);
    }
    buf.pop_front(ENTRY_HEADER_SIZE);
    if (checksum_of(header.checksum_type, buf) != header.data_checksum) {
        LOG(ERROR) << "Found corrupted data at offset=" << offset + ENTRY_HEADER_SIZE
                   << " header=" << header << " path: " << _path;
        return -1;
    }
    body->swap(buf);
    return 0;
}

int Segment::load(ConfigurationManager* configuration_manager) {
    const std::string path = _file_path(_is_open);
    _fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (_fd < 0) {
        LOG(ERROR) << "Fail to open " << path << ", " << berror();
        return -1;
    }
    struct stat st;
    if (fstat(_fd, &st) != 0) {
        LOG(ERROR) << "Fail to get the stat of " << path << ", " << berror();
        ::close(_fd);
        _fd = -1;
        return -1;
    }
    const int64_t file_size = st.st_size;
    int64_t entry_off = 0;
    int64_t actual_last_index = _first_index - 1;
    for (int64_t i = _first_index; entry_off < file_size; ++i) {
        EntryHeader header;
        const int rc = _load_entry(entry_off, &header, nullptr, ENTRY_HEADER_SIZE);
        if (rc > 0) {
            break;  // the file ends inside a header: a write the crash cut short
        }
        if (rc < 0) {
            return -1;
        }
        const int64_t skip_len = ENTRY_HEADER_SIZE + header.data_len;
        if (entry_off + skip_len > file_size) {
            break;  // the payload runs past the end of the file
        }
        if (header.type == ENTRY_TYPE_CONFIGURATION) {
            // A configuration record that is complete yet unreadable is damage, not a torn
            // write: cutting the file there would throw away the sound entries behind it.
            base::IOBuf data;
            if (_load_entry(entry_off, nullptr, &data, skip_len) != 0) {
                LOG(ERROR) << "fail to load configuration record, path: " << _path
                           << " entry_off " << entry_off;
                return -1;
            }
            scoped_refptr<LogEntry> entry(new LogEntry);
            entry->type = ENTRY_TYPE_CONFIGURATION;
            entry->id = LogId(i, header.term);
            if (!parse_configuration_meta(data, entry.get()).ok()) {
                LOG(ERROR) << "fail to parse configuration meta, path: " << _path << " entry_off "
                           << entry_off;
                return -1;
            }
            if (configuration_manager != nullptr) {
                configuration_manager->add(ConfigurationEntry(*entry));
            }
        }
        _offset_and_term.push_back(std::make_pair(entry_off, header.term));
        ++actual_last_index;
        entry_off += skip_len;
    }
    const int64_t last_index = _last_index.load(std::memory_order_relaxed);
    if (!_is_open) {
        if (actual_last_index < last_index) {
            LOG(ERROR) << "data lost in a full segment, path: " << _path
                       << " first_index: " << _first_index << " expect_last_index: " << last_index
                       << " actual_last_index: " << actual_last_index;
            return -1;
        }
        if (actual_last_index > last_index) {
            LOG(ERROR) << "found garbage in a full segment, path: " << _path
                       << " first_index: " << _first_index << " expect_last_index: " << last_index
                       << " actual_last_index: " << actual_last_index;
            return -1;
        }
    } else {
        _last_index = actual_last_index;
    }
    int rc = 0;
    if (entry_off != file_size) {
        LOG(INFO) << "truncate last uncompleted write entry, path: " << _path
                  << " first_index: " << _first_index << " old_size: " << file_size
                  << " new_size: " << entry_off;
        rc = ftruncate_uninterrupted(_fd, entry_off);
    }
    _bytes = entry_off;
    return rc;
}

int Segment::append(const LogEntry* entry) {
    if (entry == nullptr || !_is_open) {
        return EINVAL;
    }
    const int64_t last_index = _last_index.load(std::memory_order_relaxed);
    if (entry->id.index != last_index + 1) {
        CHECK(false) << "entry->index=" << entry->id.index << " _last_index=" << last_index
                     << " _first_index=" << _first_index;
        return ERANGE;
    }
    base::IOBuf data;
    switch (entry->type) {
    case ENTRY_TYPE_DATA:
        data.append(entry->data);
        break;
    case ENTRY_TYPE_NO_OP:
        break;
    case ENTRY_TYPE_CONFIGURATION:
        if (!serialize_configuration_meta(entry, data).ok()) {
            LOG(ERROR) << "Fail to serialize ConfigurationPBMeta, path: " << _path;
            return -1;
        }
        break;
    default:
        LOG(FATAL) << "unknow entry type: " << entry->type << ", path: " << _path;
        return -1;
    }
    // The length field has 32 bits and the streaming checksum counts in an int.
    if (data.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        LOG(ERROR) << "Refuse an entry of " << data.size() << " bytes, path: " << _path;
        return EINVAL;
    }
    char header_buf[ENTRY_HEADER_SIZE];
    const int64_t term_be = static_cast<int64_t>(htobe64(static_cast<uint64_t>(entry->id.term)));
    memcpy(header_buf, &term_be, 8);
    header_buf[8] = static_cast<char>(entry->type);
    header_buf[9] = static_cast<char>(_checksum_type);
    header_buf[10] = 0;
    header_buf[11] = 0;
    put_be32(header_buf + 12, static_cast<uint32_t>(data.size()));
    put_be32(header_buf + 16, checksum_of(_checksum_type, data));
    put_be32(header_buf + 20, checksum_of(_checksum_type, header_buf, 20));
    base::IOBuf header;
    header.append(header_buf, ENTRY_HEADER_SIZE);
    const size_t to_write = header.size() + data.size();
    base::IOBuf* pieces[2] = {&header, &data};
    // Positional writes at the end of the last complete record: bytes of an earlier failed
    // append can never end up in front of this record.
    size_t written = 0;
    while (written < to_write) {
        const ssize_t n =
            base::IOBuf::pcut_multiple_into_file_descriptor(_fd, _bytes + written, pieces, 2);
        if (n > 0) {
            written += n;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0) {
            errno = EIO;
        }
        PLOG(ERROR) << "Fail to write to fd=" << _fd << ", path: " << _path;
        if (written != 0 && ftruncate_uninterrupted(_fd, _bytes) != 0) {
            PLOG(ERROR) << "Fail to cut the partial record at " << _bytes << ", path: " << _path;
        }
        return -1;
    }
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        _offset_and_term.push_back(std::make_pair(_bytes, entry->id.term));
        _last_index.fetch_add(1, std::memory_order_relaxed);
        _bytes += to_write;
    }
    return 0;
}

int Segment::_get_meta(int64_t index, LogMeta* meta) const {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    const int64_t last_index = _last_index.load(std::memory_order_relaxed);
    if (index > last_index || index < _first_index) {
        VLOG(89) << "_last_index=" << last_index << " _first_index=" << _first_index;
        return -1;
    }
    const size_t position = index - _first_index;
    const int64_t entry_cursor = _offset_and_term[position].first;
    const int64_t next_cursor = (index < last_index) ? _offset_and_term[position + 1].first : _bytes;
    meta->offset = entry_cursor;
    meta->term = _offset_and_term[position].second;
    meta->length = next_cursor - entry_cursor;
    return 0;
}

LogEntry* Segment::get(const int64_t index) const {
    LogMeta meta;
    if (_get_meta(index, &meta) != 0) {
        return nullptr;
    }
    EntryHeader header;
    base::IOBuf data;
    if (_load_entry(meta.offset, &header, &data, meta.length) != 0) {
        return nullptr;
    }
    CHECK_EQ(meta.term, header.term);
    LogEntry* entry = new LogEntry;
    entry->AddRef();
    switch (header.type) {
    case ENTRY_TYPE_DATA:
        entry->data.swap(data);
        break;
    case ENTRY_TYPE_NO_OP:
        CHECK(data.empty()) << "Data of NO_OP must be empty";
        break;
    case ENTRY_TYPE_CONFIGURATION:
        if (!parse_configuration_meta(data, entry).ok()) {
            entry->Release();
            LOG(WARNING) << "Fail to parse ConfigurationPBMeta, path: " << _path;
            return nullptr;
        }
        break;
    default:
        CHECK(false) << "Unknown entry type, path: " << _path;
        break;
    }
    entry->type = static_cast<EntryType>(header.type);
    entry->id = LogId(index, header.term);
    return entry;
}

int64_t Segment::get_term(const int64_t index) const {
    LogMeta meta;
    if (_get_meta(index, &meta) != 0) {
        return 0;
    }
    return meta.term;
}

namespace {

int sync_file(int fd, const std::string& path) {
    if (raft_fsync(fd) != 0) {
        PLOG(ERROR) << "Fail to sync segment fd=" << fd << ", path: " << path;
        return EIO;
    }
    return 0;
}

}  // namespace

int Segment::sync(bool will_sync) {
    if (last_index() < _first_index) {
        return 0;
    }
    CHECK(_is_open);
    if (FLAGS_raft_sync && will_sync) {
        return sync_file(_fd, _path);
    }
    return 0;
}

int Segment::force_sync() {
    if (last_index() < _first_index) {
        return 0;
    }
    return sync_file(_fd, _path);
}

int Segment::close(bool will_sync) {
    CHECK(_is_open);
    const std::string old_path = _file_path(true);
    const std::string new_path = _file_path(false);
    LOG(INFO) << "close a full segment. Current first_index: " << _first_index
              << " last_index: " << last_index()
              << " raft_sync_segments: " << FLAGS_raft_sync_segments
              << " will_sync: " << will_sync << " path: " << new_path;
    // Entries written since the last batch's sync may sit in this segment only when a batch
    // rolled over in its middle: they must reach the disk before the batch counts as durable.
    const bool is_synced = will_sync && (FLAGS_raft_sync_segments || FLAGS_raft_sync);
    if (is_synced && last_index() >= _first_index) {
        const int rc = sync_file(_fd, _path);
        if (rc != 0) {
            return rc;
        }
    }
    _is_open = false;
    const int rc = ::rename(old_path.c_str(), new_path.c_str());
    if (rc != 0) {
        PLOG(ERROR) << "Fail to rename `" << old_path << "' to `" << new_path << "'";
        return rc;
    }
    LOG(INFO) << "Renamed `" << old_path << "' to `" << new_path << "'";
    // Flushed before the next segment's file exists: a crash must never leave the old
    // in-progress name beside a new one.
    if (is_synced && raft_sync_directory(_path) != 0) {
        PLOG(ERROR) << "Fail to sync directory " << _path;
        return EIO;
    }
    return 0;
}

int Segment::truncate(const int64_t last_index_kept) {
    int64_t truncate_size = 0;
    size_t kept_count = 0;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        const int64_t last_index = _last_index.load(std::memory_order_relaxed);
        if (last_index_kept >= last_index) {
            return 0;
        }
        kept_count = static_cast<size_t>(std::max<int64_t>(last_index_kept + 1 - _first_index, 0));
        truncate_size = _offset_and_term[kept_count].first;
        VLOG(89) << "Truncating " << _path << " first_index: " << _first_index
                 << " last_index from " << last_index << " to " << last_index_kept
                 << " truncate size to " << truncate_size;
    }
    if (!_is_open) {
        const std::string old_path = _file_path(false);
        const std::string new_path = _file_path(true);
        const int rc = ::rename(old_path.c_str(), new_path.c_str());
        if (rc != 0) {
            PLOG(ERROR) << "Fail to rename `" << old_path << "' to `" << new_path << "'";
            return rc;
        }
        LOG(INFO) << "Renamed `" << old_path << "' to `" << new_path << "'";
        _is_open = true;
    }
    const int rc = ftruncate_uninterrupted(_fd, truncate_size);
    if (rc < 0) {
        return rc;
    }
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        _offset_and_term.resize(kept_count);
        _last_index = _first_index + static_cast<int64_t>(kept_count) - 1;
        _bytes = truncate_size;
    }
    return 0;
}

int Segment::unlink() {
    const std::string path = _path + "/" + file_name();
    const std::string tmp_path = path + ".tmp";
    const int rc = ::rename(path.c_str(), tmp_path.c_str());
    if (rc != 0) {
        PLOG(ERROR) << "Fail to rename " << path << " to " << tmp_path;
        return rc;
    }
    std::string* const arg = new std::string(tmp_path);
    zthread_t tid;
    if (zthread_start_background(&tid, &ZTHREAD_ATTR_NORMAL, run_unlink, arg) != 0) {
        run_unlink(arg);
    }
    LOG(INFO) << "Unlinked segment `" << path << "'";
    return 0;
}

}  // namespace raft
