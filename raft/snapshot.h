// The local snapshot storage and its pieces: the writer that fills "temp", the reader of a
// complete "snapshot_%020ld" directory (which can register itself with the file service under a
// copy URI), the file reader the file service serves a snapshot through, and the copier that
// downloads a peer's snapshot into the storage.
//
// Layout under the storage path P: P/temp (the snapshot being written or downloaded, at most
// one) and P/snapshot_N per complete snapshot whose last included index is N, each holding the
// state machine's files and "__raft_snapshot_meta".
//
// Writers, readers and copiers come from a LocalSnapshotStorage and go back to it through its
// close(); each is used by one owner at a time. The storage itself is shared between the
// executor's threads and its lock is held only for in-memory updates.

#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/endpoint.h"
#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "raft/file_service.h"
#include "raft/remote_file_copier.h"
#include "raft/snapshot_meta_table.h"
#include "raft/snapshot_throttle.h"
#include "raft/storage.h"
#include "zthread/mutex.h"
#include "zthread/zthread.h"

namespace raft {

DECLARE_int32(raft_reserved_snapshot_num);
DECLARE_int32(raft_sync_writer_batch_when_copy_file);

// A meta table held in memory: the copier's view of a peer's snapshot.
class LocalSnapshot : public Snapshot {
public:
    std::string get_path() override { return std::string(); }
    void list_files(std::vector<std::string>* files) override { _meta_table.list_files(files); }
    int get_file_meta(const std::string& filename,
                      ::google::protobuf::Message* file_meta) override;

private:
    friend class LocalSnapshotCopier;
    LocalSnapshotMetaTable _meta_table;
};

class LocalSnapshotWriter : public SnapshotWriter {
public:
    LocalSnapshotWriter(const std::string& path, FileSystemAdaptor* fs);
    ~LocalSnapshotWriter() override;

    std::string get_path() override { return _path; }
    void list_files(std::vector<std::string>* files) override { _meta_table.list_files(files); }
    // A non-null file_meta must be a LocalFileMeta (-1 otherwise).
    int get_file_meta(const std::string& filename,
                      ::google::protobuf::Message* file_meta) override;
    int save_meta(const SnapshotMeta& meta) override;
    using SnapshotWriter::add_file;
    int add_file(const std::string& filename,
                 const ::google::protobuf::Message* file_meta) override;
    int remove_file(const std::string& filename) override;

    // Creates the directory and keeps exactly the files its stored table lists (deleting the
    // rest): 0, or EIO with the status set.
    virtual int init();
    virtual int get_meta(SnapshotMeta* meta);
    // The meta's last included index, 0 without a meta.
    int64_t snapshot_index();
    // Stores the table: 0 or the save's error (the status set when it was OK).
    int sync();
    FileSystemAdaptor* file_system() { return _fs.get(); }

private:
    std::string _path;
    LocalSnapshotMetaTable _meta_table;
    scoped_refptr<FileSystemAdaptor> _fs;
};

class LocalSnapshotReader : public SnapshotReader {
public:
    LocalSnapshotReader(const std::string& path, base::EndPoint server_addr,
                        FileSystemAdaptor* fs, SnapshotThrottle* snapshot_throttle);
    ~LocalSnapshotReader() override;

    std::string get_path() override { return _path; }
    void list_files(std::vector<std::string>* files) override { _meta_table.list_files(files); }
    int get_file_meta(const std::string& filename,
                      ::google::protobuf::Message* file_meta) override;
    // 0, or -1 when the table has no meta.
    int load_meta(SnapshotMeta* meta) override;
    // "remote://ip:port/<reader id>", registering the snapshot with the file service on the
    // first call; empty on failure.
    std::string generate_uri_for_copy() override;

    // 0, ENOENT or EIO with the status set.
    virtual int init();
    // The index in the directory's name.
    int64_t snapshot_index();

private:
    void destroy_reader_in_file_service();

    std::string _path;
    LocalSnapshotMetaTable _meta_table;
    base::EndPoint _addr;
    int64_t _reader_id;
    scoped_refptr<FileSystemAdaptor> _fs;
    scoped_refptr<SnapshotThrottle> _snapshot_throttle;
};

// What the file service serves a snapshot through: only the files of its table (plus the table
// itself as "__raft_snapshot_meta"), with the snapshot throttle applied.
class SnapshotFileReader : public LocalDirReader {
public:
    SnapshotFileReader(FileSystemAdaptor* fs, const std::string& path,
                       SnapshotThrottle* snapshot_throttle);
    void set_meta_table(const LocalSnapshotMetaTable& meta_table) { _meta_table = meta_table; }
    void add_dynamic_snapshot_files();
    int read_file(base::IOBuf* out, const std::string& filename, off_t offset, size_t max_count,
                  bool read_partly, size_t* read_count, bool* is_eof) const override;

private:
    LocalSnapshotMetaTable _meta_table;
    scoped_refptr<SnapshotThrottle> _snapshot_throttle;
};

class LocalSnapshotStorage;

class LocalSnapshotCopier : public SnapshotCopier {
public:
    LocalSnapshotCopier();
    ~LocalSnapshotCopier() override;
    void cancel() override;
    void join() override;
    SnapshotReader* get_reader() override { return _reader; }
    int init(const std::string& uri);
    void start();

private:
    friend class LocalSnapshotStorage;
    static void* start_copy(void* arg);
    void copy();
    void load_meta_table();
    int filter_before_copy(LocalSnapshotWriter* writer, SnapshotReader* last_snapshot);
    void filter();
    void copy_file(const std::string& filename, bool sync);
    // Creates the directories of filename beneath the writer's path, refusing symbolic links on
    // the way: 0 or an errno value.
    int make_parent_directories(const std::string& filename);

    zthread_t _tid;
    bool _has_tid;
    bool _cancelled;
    bool _filter_before_copy_remote;
    bool _owns_writer;
    FileSystemAdaptor* _fs;
    SnapshotThrottle* _throttle;
    LocalSnapshotWriter* _writer;
    LocalSnapshotStorage* _storage;
    SnapshotReader* _reader;
    scoped_refptr<RemoteFileCopier::Session> _cur_session;
    zthread::Mutex _mutex;
    RemoteFileCopier _copier;
    LocalSnapshot _remote_snapshot;
};

class LocalSnapshotStorage : public SnapshotStorage {
public:
    explicit LocalSnapshotStorage(const std::string& path);
    LocalSnapshotStorage();
    ~LocalSnapshotStorage() override;

    int set_filter_before_copy_remote() override;
    int set_file_system_adaptor(FileSystemAdaptor* fs) override;
    int set_snapshot_throttle(SnapshotThrottle* snapshot_throttle) override;
    int64_t first_snapshot_index() override { return _first_snapshot_index; }
    int64_t last_snapshot_index() override { return _last_snapshot_index; }
    int init() override;
    SnapshotWriter* create() override { return create(true); }
    int close(SnapshotWriter* writer) override { return close(writer, false); }
    SnapshotReader* open() override;
    int close(SnapshotReader* reader) override;
    SnapshotReader* copy_from(const std::string& uri) override;
    SnapshotCopier* start_to_copy_from(const std::string& uri) override {
        return start_to_copy_from(uri, nullptr);
    }
    SnapshotCopier* start_to_copy_from(const std::string& uri, SnapshotWriter* writer) override;
    int close(SnapshotCopier* copier) override;
    SnapshotStorage* new_instance(const std::string& uri) const override;
    base::Status gc_instance(const std::string& uri) const override;

    void set_server_addr(base::EndPoint server_addr) { _addr = server_addr; }
    bool has_server_addr() { return _addr != base::EndPoint(); }

    // A writer on P/temp; from_empty false keeps what an earlier, unfinished copy left there.
    SnapshotWriter* create(bool from_empty);
    // keep_data_on_error keeps P/temp when the writer failed.
    int close(SnapshotWriter* writer, bool keep_data_on_error);

private:
    int destroy_snapshot(const std::string& path);
    void ref(int64_t index);
    void unref(int64_t index);
    void unref_stale_snapshots(int64_t last_snapshot_index);
    std::string snapshot_path(int64_t index) const;
    // fsyncs the writer's files and its directory (the meta file is synced by its save).
    int sync_snapshot_files(LocalSnapshotWriter* writer);

    zthread::Mutex _mutex;
    std::string _path;
    bool _filter_before_copy_remote;
    int64_t _first_snapshot_index;
    int64_t _last_snapshot_index;
    int _reserved_snapshot_num;
    // index -> (holds, stale), newest first.
    std::map<int64_t, std::pair<int, bool>, std::greater<int64_t>> _ref_map;
    base::EndPoint _addr;
    scoped_refptr<FileSystemAdaptor> _fs;
    scoped_refptr<SnapshotThrottle> _snapshot_throttle;
};

}  // namespace raft
