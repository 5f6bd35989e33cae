// raft::Segment: one segment file of a log directory, holding a contiguous run of entries.
//
// File names (numbers "%020ld"): "log_inprogress_<first>" while open (appendable), then
// "log_<first>_<last>" once closed; "<name>.tmp" while being deleted. A file is a plain sequence
// of records: a 24-byte header (big-endian: term 8, type 1, checksum type 1, reserved 2,
// data_len 4, data checksum 4, header checksum over bytes 0..19 4) and data_len bytes of payload.
// An entry's index is the first index plus its position. Checksum type 0 is MurmurHash3 x86_32
// (seed 0), type 1 CRC-32C; each record carries its own.
//
// Shared through scoped_refptr; the descriptor stays open until the last reference goes. One
// thread at a time appends, syncs, truncates and closes (the log storage's writer); any number of
// threads read at the same time, with positional reads.

#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/iobuf.h"
#include "base/memory/ref_counted.h"
#include "zthread/mutex.h"

namespace raft {

DECLARE_bool(raft_sync_segments);

class ConfigurationManager;
class LogEntry;

static const size_t ENTRY_HEADER_SIZE = 24;

enum ChecksumType {
    CHECKSUM_MURMURHASH32 = 0,
    CHECKSUM_CRC32 = 1,
};

class Segment : public base::RefCountedThreadSafe<Segment> {
public:
    // An open segment starting at first_index; no file until create().
    Segment(const std::string& path, const int64_t first_index, int checksum_type);
    // A closed segment known from its file name; nothing read until load().
    Segment(const std::string& path, const int64_t first_index, const int64_t last_index,
            int checksum_type);

    struct EntryHeader;

    // Creates (truncating) the open segment's file. 0, or -1.
    int create();

    // Opens the existing file, rebuilds the offset table and adds every configuration entry to
    // *configuration_manager (not null). A torn record at the end of the file (header or payload
    // cut short) is cut away. -1 for an unreadable file, a corrupt header anywhere, a
    // configuration record that fails its checksum or does not decode, or a closed file whose entry
    // count differs from its name; the file is then left as it was.
    int load(ConfigurationManager* configuration_manager);

    // Writes one record at the end. 0; EINVAL for a null entry, a closed segment or a payload of
    // 2 GiB or more; ERANGE when the index is not last_index() + 1; -1 when the write fails (the
    // partial record is cut off again). Nothing is synced.
    int append(const LogEntry* entry);

    // The entry at index with one reference for the caller, or null (outside the segment, read
    // error, corrupt payload).
    LogEntry* get(const int64_t index) const;
    // The entry's term, 0 outside the segment.
    int64_t get_term(const int64_t index) const;

    // Flushes the file when it holds entries and raft_sync and will_sync are set. 0, or EIO
    // after an ERROR line.
    int sync(bool will_sync);
    // Flushes the file when it holds entries, whatever the flags. 0, or EIO.
    int force_sync();

    // Turns the open segment into a closed one. With will_sync and raft_sync or
    // raft_sync_segments set, the file is flushed first (a failure returns EIO, the segment
    // staying open under its old name) and the directory after the rename (EIO on failure). Else
    // the rename's result; the segment counts as closed either way.
    int close(bool will_sync);

    // Drops the entries after last_index_kept; a closed segment becomes open again. 0, or the
    // failing call's result.
    int truncate(const int64_t last_index_kept);

    // Renames the file to "<name>.tmp" and removes it in a background zthread. 0, or the rename's
    // result.
    int unlink();

    bool is_open() const { return _is_open; }
    int64_t bytes() const { return _bytes; }
    int64_t first_index() const { return _first_index; }
    int64_t last_index() const { return _last_index.load(std::memory_order_consume); }
    // "log_inprogress_<first>" or "log_<first>_<last>", without the directory.
    std::string file_name() const;

private:
    friend class base::RefCountedThreadSafe<Segment>;
    ~Segment();

    struct LogMeta {
        int64_t offset;
        size_t length;  // header included
        int64_t term;
    };

    // 0; 1 when the file ends inside the record; -1 for a corrupt record or a read error.
    int _load_entry(off_t offset, EntryHeader* head, base::IOBuf* body, size_t size_hint) const;
    int _get_meta(int64_t index, LogMeta* meta) const;
    std::string _file_path(bool is_open) const;

    std::string _path;  // the directory
    int64_t _bytes;     // end of the last complete record
    mutable zthread::Mutex _mutex;  // guards _offset_and_term, _bytes and changes of _last_index
    int _fd;
    bool _is_open;
    const int64_t _first_index;
    std::atomic<int64_t> _last_index;  // _first_index - 1 while empty
    int _checksum_type;
    std::vector<std::pair<int64_t, int64_t>> _offset_and_term;
};

// MurmurHash3 x86_32 (seed 0) of the buffer's bytes.
uint32_t murmurhash32(const base::IOBuf& buf);

// ftruncate, repeated while it fails with EINTR.
int ftruncate_uninterrupted(int fd, off_t length);

}  // namespace raft
