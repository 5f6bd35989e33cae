// raft::SegmentLogStorage: one Raft log in one local directory (URI scheme "local"): a gap-free
// chain of closed segment files, at most one open segment that takes appends, and "log_meta"
// (a LogPBMeta: the first index still kept).
//
// init() once, first. Afterwards one thread at a time appends, truncates and resets (the log
// manager's disk thread); reads come from any thread. The slow work (syncing, renaming,
// deleting, reading files) runs outside the storage's mutex; a reader holds its segment by
// reference, so a segment deleted meanwhile stays readable until the reader lets it go.
//
// Durability, with raft_sync set and the storage made with enable_sync: an append reports an
// entry only once every segment it touched is flushed and every new segment name is flushed in
// the directory; front truncation and reset report success only once "log_meta" is flushed.

#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/memory/scoped_refptr.h"
#include "raft/segment.h"
#include "raft/storage.h"
#include "zthread/mutex.h"

namespace raft {

DECLARE_int32(raft_max_segment_size);

class SegmentLogStorage : public LogStorage {
public:
    typedef std::map<int64_t, scoped_refptr<Segment>> SegmentMap;

    explicit SegmentLogStorage(const std::string& path, bool enable_sync = true);
    // The registry's prototype: an unopened storage with an empty path.
    SegmentLogStorage();
    ~SegmentLogStorage() override;

    // Creates the directory, loads "log_meta" and every segment. A new directory (no "log_meta"
    // and no segment file) starts empty at index 1. 0, or -1 after an ERROR line for: a directory
    // holding segments but no "log_meta"; an unreadable or corrupt segment; a gap or an overlap
    // between segments (an open segment included); a second open segment.
    int init(ConfigurationManager* configuration_manager) override;

    int64_t first_log_index() override { return _first_log_index.load(std::memory_order_acquire); }
    int64_t last_log_index() override { return _last_log_index.load(std::memory_order_acquire); }
    LogEntry* get_entry(const int64_t index) override;
    int64_t get_term(const int64_t index) override;

    // 0; EIO when no open segment can be had or the flush fails; the segment's append error.
    int append_entry(const LogEntry* entry) override;
    // The number of entries stored and flushed: all on success; the entries stored before a
    // failure (when flushed); 0 when the flush fails. -1 when the first index does not follow
    // the log.
    int append_entries(const std::vector<LogEntry*>& entries, IOMetric* metric) override;
    // 0, or -1 when the log meta cannot be saved (nothing changed then).
    int truncate_prefix(const int64_t first_index_kept) override;
    // 0; -1 for a storage without segments; the failing unlink's or truncate's result; EIO when
    // the cut cannot be flushed.
    int truncate_suffix(const int64_t last_index_kept) override;
    // 0; EINVAL for an index below 1; -1 when the log meta cannot be saved; EIO when the deletions
    // cannot be flushed.
    int reset(const int64_t next_log_index) override;
    LogStorage* new_instance(const std::string& uri) const override;
    // OK, or EINVAL "Failed to gc log storage from path <path>".
    base::Status gc_instance(const std::string& uri) const override;

    // The segment map, read without the lock.
    SegmentMap& segments() { return _segments; }
    // Appends "log_meta", then every closed segment's file name in index order, then the open one's.
    void list_files(std::vector<std::string>* seg_files);
    // Flushes every segment file; results are ignored.
    void sync();

private:
    scoped_refptr<Segment> open_segment();
    int save_meta(const int64_t log_index);
    int load_meta();
    int list_segments(bool is_empty);
    int load_segments(ConfigurationManager* configuration_manager);
    int get_segment(int64_t log_index, scoped_refptr<Segment>* ptr);
    void pop_segments(int64_t first_index_kept, std::vector<scoped_refptr<Segment>>* popped);
    void pop_segments_from_back(const int64_t last_index_kept,
                                std::vector<scoped_refptr<Segment>>* popped,
                                scoped_refptr<Segment>* last_segment);
    bool is_sync_enabled() const;
    // Flushes the directory when names changed and syncing is on: 0, or EIO after an ERROR line.
    int sync_directory_if_enabled();

    std::string _path;
    std::atomic<int64_t> _first_log_index;
    std::atomic<int64_t> _last_log_index;
    zthread::Mutex _mutex;  // guards _segments, _open_segment and the index changes made with them
    SegmentMap _segments;   // closed segments by first index
    scoped_refptr<Segment> _open_segment;
    int _checksum_type;
    bool _enable_sync;
    // A segment file was created, renamed or deleted since the directory was last flushed. Only
    // the writer thread touches it.
    bool _is_directory_dirty;
};

}  // namespace raft
