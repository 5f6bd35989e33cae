#include "raft/snapshot.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>
#include <set>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/errno.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "proto/raft/local_storage.pb.h"
#include "raft/fsync.h"
#include "zelno-rpc/reloadable_flags.h"

namespace raft {

DEFINE_int32(raft_reserved_snapshot_num, 1, "Max num of reserved snapshot");
static const bool raft_reserved_snapshot_num_validated = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_raft_reserved_snapshot_num, zelno::rpc::PositiveInteger);
DEFINE_int32(raft_sync_writer_batch_when_copy_file, 1,
             "Sync the snapshot writer after this many copied files");
static const bool raft_sync_writer_batch_validated = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_raft_sync_writer_batch_when_copy_file, zelno::rpc::PositiveInteger);

namespace {

const char kTempPath[] = "temp";

std::string meta_path_of(const std::string& dir) { return dir + "/" + kSnapshotMetaFile; }

// The index of an exact "snapshot_" + 20 digits name, or -1. Anything else in the directory
// (an unpadded number, a leftover "snapshot_N.tmp") is not a snapshot of ours.
int64_t parse_snapshot_name(const char* name) {
    static const size_t kPrefix = sizeof("snapshot_") - 1;
    if (strncmp(name, "snapshot_", kPrefix) != 0 || strlen(name) != kPrefix + 20) {
        return -1;
    }
    int64_t index = 0;
    for (size_t i = kPrefix; i < kPrefix + 20; ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return -1;
        }
    }
    if (!base::StringToInt64(base::StringPiece(name + kPrefix, 20), &index)) {
        return -1;
    }
    return index;
}

std::string last_component(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The meta of a table's file into a caller's message, which must be a LocalFileMeta (-1
// otherwise); a null message only tests membership.
int table_file_meta(const LocalSnapshotMetaTable& table, const std::string& filename,
                    ::google::protobuf::Message* file_meta) {
    LocalFileMeta* meta = nullptr;
    if (file_meta != nullptr) {
        meta = dynamic_cast<LocalFileMeta*>(file_meta);
        if (meta == nullptr) {
            return -1;
        }
    }
    return table.get_file_meta(filename, meta);
}

}  // namespace

// ---- LocalSnapshot ----

int LocalSnapshot::get_file_meta(const std::string& filename,
                                 ::google::protobuf::Message* file_meta) {
    return table_file_meta(_meta_table, filename, file_meta);
}

// ---- LocalSnapshotWriter ----

LocalSnapshotWriter::LocalSnapshotWriter(const std::string& path, FileSystemAdaptor* fs)
    : _path(path), _fs(fs) {}

LocalSnapshotWriter::~LocalSnapshotWriter() {}

int LocalSnapshotWriter::init() {
    base::File::Error e = base::File::FILE_OK;
    if (!_fs->create_directory(_path, &e, false)) {
        LOG(ERROR) << "Fail to create directory " << _path << ", " << e;
        set_error(EIO, "CreateDirectory failed with path: %s", _path.c_str());
        return EIO;
    }
    const std::string meta_path = meta_path_of(_path);
    if (_fs->path_exists(meta_path) && _meta_table.load_from_file(_fs.get(), meta_path) != 0) {
        LOG(ERROR) << "Fail to load meta from " << meta_path;
        set_error(EIO, "Fail to load metatable from %s", meta_path.c_str());
        return EIO;
    }
    DirReader* dir_reader = _fs->directory_reader(_path);
    if (!dir_reader->is_valid()) {
        LOG(ERROR) << "Invalid directory reader, maybe NOEXIST or PERMISSION," << " path: "
                   << _path;
        set_error(EIO, "Invalid directory reader in path: %s", _path.c_str());
        delete dir_reader;
        return EIO;
    }
    std::vector<std::string> to_remove;
    while (dir_reader->next()) {
        const std::string name = dir_reader->name();
        if (name != kSnapshotMetaFile && _meta_table.get_file_meta(name, nullptr) != 0) {
            to_remove.push_back(name);
        }
    }
    delete dir_reader;
    for (const std::string& name : to_remove) {
        const std::string file_path = _path + "/" + name;
        _fs->delete_file(file_path, false);
        LOG(WARNING) << "Snapshot file exist but meta not found so delete it," << " path: "
                     << file_path;
    }
    return 0;
}

int LocalSnapshotWriter::get_file_meta(const std::string& filename,
                                       ::google::protobuf::Message* file_meta) {
    return table_file_meta(_meta_table, filename, file_meta);
}

int LocalSnapshotWriter::save_meta(const SnapshotMeta& meta) {
    _meta_table.set_meta(meta);
    return 0;
}

int LocalSnapshotWriter::get_meta(SnapshotMeta* meta) {
    *meta = _meta_table.meta();
    return 0;
}

int LocalSnapshotWriter::add_file(const std::string& filename,
                                  const ::google::protobuf::Message* file_meta) {
    LocalFileMeta meta;
    if (file_meta != nullptr) {
        meta.CopyFrom(*file_meta);
    }
    return _meta_table.add_file(filename, meta);
}

int LocalSnapshotWriter::remove_file(const std::string& filename) {
    return _meta_table.remove_file(filename);
}

int64_t LocalSnapshotWriter::snapshot_index() {
    return _meta_table.has_meta() ? _meta_table.meta().last_included_index() : 0;
}

int LocalSnapshotWriter::sync() {
    const int rc = _meta_table.save_to_file(_fs.get(), meta_path_of(_path));
    if (rc != 0 && ok()) {
        LOG(ERROR) << "Fail to sync, path: " << _path;
        set_error(rc, "Fail to sync : %s", berror(rc));
    }
    return rc;
}

// ---- LocalSnapshotReader ----

LocalSnapshotReader::LocalSnapshotReader(const std::string& path, base::EndPoint server_addr,
                                         FileSystemAdaptor* fs,
                                         SnapshotThrottle* snapshot_throttle)
    : _path(path), _addr(server_addr), _reader_id(0), _fs(fs),
      _snapshot_throttle(snapshot_throttle) {}

LocalSnapshotReader::~LocalSnapshotReader() { destroy_reader_in_file_service(); }

int LocalSnapshotReader::init() {
    if (!_fs->directory_exists(_path)) {
        set_error(ENOENT, "Not such _path : %s", _path.c_str());
        return ENOENT;
    }
    if (_meta_table.load_from_file(_fs.get(), meta_path_of(_path)) != 0) {
        set_error(EIO, "Fail to load meta");
        return EIO;
    }
    return 0;
}

int LocalSnapshotReader::get_file_meta(const std::string& filename,
                                       ::google::protobuf::Message* file_meta) {
    return table_file_meta(_meta_table, filename, file_meta);
}

int LocalSnapshotReader::load_meta(SnapshotMeta* meta) {
    if (!_meta_table.has_meta()) {
        return -1;
    }
    *meta = _meta_table.meta();
    return 0;
}

int64_t LocalSnapshotReader::snapshot_index() {
    const int64_t index = parse_snapshot_name(last_component(_path).c_str());
    if (index < 0) {
        LOG(ERROR) << "Check failed: ret == 1 (" << _path << ")";
        return 0;
    }
    return index;
}

std::string LocalSnapshotReader::generate_uri_for_copy() {
    if (_addr == base::EndPoint()) {
        LOG(ERROR) << "Address is not specified, path:" << _path;
        return std::string();
    }
    if (_reader_id == 0) {
        scoped_refptr<SnapshotFileReader> reader(
            new SnapshotFileReader(_fs.get(), _path, _snapshot_throttle.get()));
        if (!reader->open()) {
            LOG(ERROR) << "Open snapshot=" << _path << " failed";
            return std::string();
        }
        reader->set_meta_table(_meta_table);
        reader->add_dynamic_snapshot_files();
        if (file_service_add(reader.get(), &_reader_id) != 0) {
            LOG(ERROR) << "Fail to add reader to file_service, path: " << _path;
            return std::string();
        }
    }
    return std::string("remote://") + base::endpoint2str(_addr).c_str() + "/" +
           std::to_string(_reader_id);
}

void LocalSnapshotReader::destroy_reader_in_file_service() {
    if (_reader_id != 0) {
        const int rc = file_service_remove(_reader_id);
        if (rc != 0) {
            LOG(ERROR) << "Check failed: 0 == file_service_remove(_reader_id). ";
        }
        _reader_id = 0;
    }
}

// ---- SnapshotFileReader ----

SnapshotFileReader::SnapshotFileReader(FileSystemAdaptor* fs, const std::string& path,
                                       SnapshotThrottle* snapshot_throttle)
    : LocalDirReader(fs, path), _snapshot_throttle(snapshot_throttle) {}

void SnapshotFileReader::add_dynamic_snapshot_files() {
    std::vector<LocalSnapshotPbMeta::File> files;
    file_system()->list_dynamic_snapshot_files(path(), files);
    for (const LocalSnapshotPbMeta::File& file : files) {
        _meta_table.add_file(file.name(), file.meta());
    }
}

int SnapshotFileReader::read_file(base::IOBuf* out, const std::string& filename, off_t offset,
                                  size_t max_count, bool read_partly, size_t* read_count,
                                  bool* is_eof) const {
    if (filename == kSnapshotMetaFile) {
        if (_meta_table.save_to_iobuf_as_remote(out) != 0) {
            return -1;
        }
        *read_count = out->size();
        *is_eof = true;
        return 0;
    }
    LocalFileMeta file_meta;
    if (_meta_table.get_file_meta(filename, &file_meta) != 0) {
        return EPERM;
    }
    if (_snapshot_throttle == nullptr || !FLAGS_raft_enable_throttle_when_install_snapshot) {
        return read_file_with_meta(out, filename, &file_meta, offset, max_count, read_count,
                                   is_eof);
    }
    const int64_t start = base::cpuwide_time_us();
    const size_t new_max_count = _snapshot_throttle->throttled_by_throughput(max_count);
    int rc = 0;
    size_t used_count = 0;
    if (new_max_count >= max_count || (read_partly && new_max_count > 0)) {
        rc = read_file_with_meta(out, filename, &file_meta, offset, new_max_count, read_count,
                                 is_eof);
        used_count = out->size();
        if (rc != 0 && rc != EAGAIN) {
            return rc;
        }
    } else {
        VLOG(89) << "Read file throttled, path: " << path();
        rc = EAGAIN;
    }
    if (new_max_count > used_count) {
        _snapshot_throttle->return_unused_throughput(new_max_count, used_count,
                                                     base::cpuwide_time_us() - start);
    }
    return rc;
}

// ---- LocalSnapshotStorage ----

LocalSnapshotStorage::LocalSnapshotStorage(const std::string& path)
    : _path(path), _filter_before_copy_remote(false), _first_snapshot_index(0),
      _last_snapshot_index(0), _reserved_snapshot_num(FLAGS_raft_reserved_snapshot_num) {}

LocalSnapshotStorage::LocalSnapshotStorage() : LocalSnapshotStorage(std::string()) {}

LocalSnapshotStorage::~LocalSnapshotStorage() {}

int LocalSnapshotStorage::set_filter_before_copy_remote() {
    _filter_before_copy_remote = true;
    return 0;
}

int LocalSnapshotStorage::set_file_system_adaptor(FileSystemAdaptor* fs) {
    if (fs == nullptr) {
        LOG(ERROR) << "file system is NULL, path: " << _path;
        return -1;
    }
    _fs = fs;
    return 0;
}

int LocalSnapshotStorage::set_snapshot_throttle(SnapshotThrottle* snapshot_throttle) {
    _snapshot_throttle = snapshot_throttle;
    return 0;
}

std::string LocalSnapshotStorage::snapshot_path(int64_t index) const {
    char name[64];
    snprintf(name, sizeof(name), "/snapshot_%020" PRId64, index);
    return _path + name;
}

int LocalSnapshotStorage::init() {
    if (_fs == nullptr) {
        _fs = default_file_system();
    }
    base::File::Error e = base::File::FILE_OK;
    if (!_fs->create_directory(_path, &e, FLAGS_raft_create_parent_directories)) {
        LOG(ERROR) << "Fail to create " << _path << " : " << int(e);
        return -1;
    }
    if (!_filter_before_copy_remote) {
        const std::string temp_path = _path + "/" + kTempPath;
        LOG(INFO) << "Deleting " << temp_path;
        if (!_fs->delete_file(temp_path, true)) {
            LOG(WARNING) << "delete temp snapshot path failed, path " << temp_path;
            return EIO;
        }
    }
    DirReader* dir_reader = _fs->directory_reader(_path);
    if (!dir_reader->is_valid()) {
        LOG(WARNING) << "directory reader failed, maybe NOEXIST or PERMISSION. path: " << _path;
        delete dir_reader;
        return EIO;
    }
    std::set<int64_t> indexes;
    while (dir_reader->next()) {
        const int64_t index = parse_snapshot_name(dir_reader->name());
        if (index >= 0) {
            indexes.insert(index);
            LOG(INFO) << "Found snapshot " << dir_reader->name();
        }
    }
    delete dir_reader;
    if (!indexes.empty()) {
        _first_snapshot_index = *indexes.begin();
        _last_snapshot_index = *indexes.rbegin();
        for (int64_t index : indexes) {
            ref(index);
        }
        unref_stale_snapshots(_last_snapshot_index);
    }
    return 0;
}

void LocalSnapshotStorage::ref(int64_t index) {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    auto it = _ref_map.find(index);
    if (it != _ref_map.end()) {
        ++it->second.first;
    } else {
        _ref_map[index] = std::make_pair(1, false);
    }
}

void LocalSnapshotStorage::unref(int64_t index) {
    std::unique_lock<zthread::Mutex> lck(_mutex);
    auto it = _ref_map.find(index);
    if (it == _ref_map.end()) {
        return;
    }
    if (--it->second.first == 0) {
        _ref_map.erase(it);
        lck.unlock();
        destroy_snapshot(snapshot_path(index));
    }
}

void LocalSnapshotStorage::unref_stale_snapshots(int64_t last_snapshot_index) {
    std::vector<int64_t> destroy_list;
    {
        std::lock_guard<zthread::Mutex> lck(_mutex);
        if (_ref_map.empty()) {
            _first_snapshot_index = 0;
            return;
        }
        int reserved_count = 0;
        int64_t min_kept_index = 0;
        for (auto it = _ref_map.begin(); it != _ref_map.end();) {
            if (it->second.second) {
                ++it;
                continue;
            }
            if (reserved_count < _reserved_snapshot_num || it->first >= last_snapshot_index) {
                ++reserved_count;
                min_kept_index = it->first;
                ++it;
                continue;
            }
            it->second.second = true;
            LOG(INFO) << "Try to destroy snapshot " << it->first;
            if (--it->second.first == 0) {
                destroy_list.push_back(it->first);
                it = _ref_map.erase(it);
            } else {
                ++it;
            }
        }
        _first_snapshot_index = min_kept_index;
    }
    for (int64_t index : destroy_list) {
        destroy_snapshot(snapshot_path(index));
    }
}

int LocalSnapshotStorage::destroy_snapshot(const std::string& path) {
    LOG(INFO) << "Deleting " << path;
    if (!_fs->delete_file(path, true)) {
        LOG(WARNING) << "delete old snapshot path failed, path " << path;
        return -1;
    }
    return 0;
}

SnapshotWriter* LocalSnapshotStorage::create(bool from_empty) {
    const std::string temp_path = _path + "/" + kTempPath;
    if (_fs->path_exists(temp_path) && from_empty && destroy_snapshot(temp_path) != 0) {
        return nullptr;
    }
    LocalSnapshotWriter* writer = new LocalSnapshotWriter(temp_path, _fs.get());
    if (writer->init() != 0) {
        LOG(ERROR) << "Fail to init writer in path " << temp_path << ", " << *writer;
        delete writer;
        return nullptr;
    }
    VLOG(89) << "Create writer success, path: " << temp_path;
    return writer;
}

int LocalSnapshotStorage::sync_snapshot_files(LocalSnapshotWriter* writer) {
    std::vector<std::string> files;
    writer->list_files(&files);
    for (const std::string& name : files) {
        const std::string file_path = writer->get_path() + "/" + name;
        base::File::Error e = base::File::FILE_OK;
        FileAdaptor* file = _fs->open(file_path, O_RDONLY | O_CLOEXEC, nullptr, &e);
        if (file == nullptr) {
            // A file the state machine recorded as a reference, or never wrote, has no bytes
            // of ours to sync.
            if (e == base::File::FILE_ERROR_NOT_FOUND) {
                continue;
            }
            LOG(WARNING) << "Fail to open " << file_path << " for sync, " << e;
            return EIO;
        }
        const bool synced = file->sync();
        file->close();
        delete file;
        if (!synced) {
            PLOG(WARNING) << "Fail to sync " << file_path;
            return EIO;
        }
    }
    if (raft_sync_directory(writer->get_path()) != 0) {
        PLOG(WARNING) << "Fail to sync directory " << writer->get_path();
        return EIO;
    }
    return 0;
}

int LocalSnapshotStorage::close(SnapshotWriter* writer_base, bool keep_data_on_error) {
    LocalSnapshotWriter* writer = static_cast<LocalSnapshotWriter*>(writer_base);
    int ret = writer->error_code();
    do {
        if (ret != 0) {
            break;
        }
        ret = writer->sync();
        if (ret != 0) {
            break;
        }
        const int64_t old_index = _last_snapshot_index;
        const int64_t new_index = writer->snapshot_index();
        // A snapshot no newer than the newest would replace newer state with older state.
        if (new_index <= old_index) {
            ret = new_index == old_index ? EEXIST : ESTALE;
            break;
        }
        // A crash after the rename must find the files' bytes on disk, not only their names.
        if (FLAGS_raft_sync && sync_snapshot_files(writer) != 0) {
            ret = EIO;
            break;
        }
        const std::string temp_path = _path + "/" + kTempPath;
        const std::string new_path = snapshot_path(new_index);
        LOG(INFO) << "Deleting " << new_path;
        if (!_fs->delete_file(new_path, true)) {
            LOG(WARNING) << "delete new snapshot path failed, path " << new_path;
            ret = EIO;
            break;
        }
        LOG(INFO) << "Renaming " << temp_path << " to " << new_path;
        if (!_fs->rename(temp_path, new_path)) {
            LOG(WARNING) << "rename temp snapshot failed, from_path " << temp_path << " to_path "
                         << new_path;
            ret = EIO;
            break;
        }
        if (FLAGS_raft_sync && raft_sync_directory(_path) != 0) {
            PLOG(WARNING) << "Fail to sync directory " << _path;
            ret = EIO;
            break;
        }
        ref(new_index);
        {
            std::lock_guard<zthread::Mutex> lck(_mutex);
            if (old_index != _last_snapshot_index) {
                LOG(ERROR) << "Check failed: old_index == _last_snapshot_index. ";
            }
            _last_snapshot_index = new_index;
        }
        unref_stale_snapshots(new_index);
    } while (false);
    if (ret != 0 && !keep_data_on_error) {
        destroy_snapshot(writer->get_path());
    }
    delete writer;
    return ret != EIO ? 0 : -1;
}

SnapshotReader* LocalSnapshotStorage::open() {
    int64_t index = 0;
    {
        std::lock_guard<zthread::Mutex> lck(_mutex);
        if (_last_snapshot_index == 0) {
            errno = ENODATA;
            return nullptr;
        }
        index = _last_snapshot_index;
        auto it = _ref_map.find(index);
        if (it == _ref_map.end()) {
            _ref_map[index] = std::make_pair(1, false);
        } else {
            ++it->second.first;
        }
    }
    LocalSnapshotReader* reader = new LocalSnapshotReader(snapshot_path(index), _addr, _fs.get(),
                                                          _snapshot_throttle.get());
    if (reader->init() != 0) {
        unref(index);
        delete reader;
        return nullptr;
    }
    return reader;
}

int LocalSnapshotStorage::close(SnapshotReader* reader_base) {
    LocalSnapshotReader* reader = static_cast<LocalSnapshotReader*>(reader_base);
    unref(reader->snapshot_index());
    delete reader;
    return 0;
}

SnapshotReader* LocalSnapshotStorage::copy_from(const std::string& uri) {
    SnapshotCopier* copier = start_to_copy_from(uri);
    if (copier == nullptr) {
        return nullptr;
    }
    copier->join();
    SnapshotReader* reader = copier->get_reader();
    close(copier);
    return reader;
}

SnapshotCopier* LocalSnapshotStorage::start_to_copy_from(const std::string& uri,
                                                         SnapshotWriter* writer) {
    LocalSnapshotCopier* copier = new LocalSnapshotCopier();
    copier->_storage = this;
    copier->_filter_before_copy_remote = _filter_before_copy_remote;
    if (writer != nullptr) {
        copier->_writer = static_cast<LocalSnapshotWriter*>(writer);
        copier->_filter_before_copy_remote = false;
        copier->_owns_writer = false;
    }
    copier->_fs = _fs.get();
    copier->_throttle = _snapshot_throttle.get();
    if (copier->init(uri) != 0) {
        LOG(ERROR) << "Fail to init copier from " << uri << " path: " << _path;
        // The supplied writer stays with the caller.
        copier->_writer = nullptr;
        delete copier;
        return nullptr;
    }
    copier->start();
    return copier;
}

int LocalSnapshotStorage::close(SnapshotCopier* copier) {
    delete copier;
    return 0;
}

SnapshotStorage* LocalSnapshotStorage::new_instance(const std::string& uri) const {
    return new LocalSnapshotStorage(uri);
}

base::Status LocalSnapshotStorage::gc_instance(const std::string& uri) const {
    if (gc_dir(uri) != 0) {
        LOG(WARNING) << "Failed to gc snapshot storage from path " << uri;
        return base::Status(EINVAL, "Failed to gc snapshot storage from path %s", uri.c_str());
    }
    LOG(INFO) << "Succeed to gc snapshot storage from path " << uri;
    return base::Status::OK();
}

// ---- LocalSnapshotCopier ----

LocalSnapshotCopier::LocalSnapshotCopier()
    : _tid(0), _has_tid(false), _cancelled(false), _filter_before_copy_remote(false),
      _owns_writer(true), _fs(nullptr), _throttle(nullptr), _writer(nullptr),
      _storage(nullptr), _reader(nullptr) {}

LocalSnapshotCopier::~LocalSnapshotCopier() {
    if (_writer != nullptr) {
        LOG(ERROR) << "Check failed: !_writer. ";
    }
}

int LocalSnapshotCopier::init(const std::string& uri) { return _copier.init(uri, _fs, _throttle); }

void* LocalSnapshotCopier::start_copy(void* arg) {
    static_cast<LocalSnapshotCopier*>(arg)->copy();
    return nullptr;
}

void LocalSnapshotCopier::start() {
    if (zthread_start_background(&_tid, nullptr, start_copy, this) != 0) {
        PLOG(ERROR) << "Fail to start zthread";
        copy();
        return;
    }
    _has_tid = true;
}

void LocalSnapshotCopier::join() {
    if (_has_tid) {
        zthread_join(_tid, nullptr);
    }
}

void LocalSnapshotCopier::cancel() {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    if (_cancelled) {
        return;
    }
    _cancelled = true;
    if (_cur_session != nullptr) {
        _cur_session->cancel();
    }
}

void LocalSnapshotCopier::copy() {
    do {
        load_meta_table();
        if (!ok()) {
            break;
        }
        filter();
        if (!ok()) {
            break;
        }
        std::vector<std::string> files;
        _remote_snapshot.list_files(&files);
        for (size_t i = 0; i < files.size() && ok(); ++i) {
            copy_file(files[i], i % FLAGS_raft_sync_writer_batch_when_copy_file == 0);
        }
    } while (false);
    if (!ok() && _writer != nullptr && _writer->ok()) {
        LOG(WARNING) << "Fail to copy, error_code " << error_code() << " error_msg "
                     << error_cstr() << " writer path " << _writer->get_path();
        _writer->set_error(error_code(), "%s", error_cstr());
    }
    if (_writer != nullptr) {
        if (_owns_writer &&
            _storage->close(_writer, _filter_before_copy_remote) != 0 && ok()) {
            set_error(EIO, "Fail to close writer");
        }
        _writer = nullptr;
    }
    if (_owns_writer && ok()) {
        _reader = _storage->open();
    }
}

void LocalSnapshotCopier::load_meta_table() {
    base::IOBuf meta_buf;
    std::unique_lock<zthread::Mutex> lck(_mutex);
    if (_cancelled) {
        set_error(ECANCELED, "%s", berror(ECANCELED));
        return;
    }
    scoped_refptr<RemoteFileCopier::Session> session =
        _copier.start_to_copy_to_iobuf(kSnapshotMetaFile, &meta_buf, nullptr);
    _cur_session = session;
    lck.unlock();
    session->join();
    lck.lock();
    _cur_session = nullptr;
    lck.unlock();
    if (!session->status().ok()) {
        LOG(WARNING) << "Fail to copy meta file : " << session->status();
        set_error(session->status().error_code(), "%s", session->status().error_cstr());
        return;
    }
    if (_remote_snapshot._meta_table.load_from_iobuf_as_remote(meta_buf) != 0) {
        LOG(WARNING) << "Bad meta_table format";
        set_error(-1, "Bad meta_table format");
        return;
    }
    // A snapshot without its meta would install as index 0 and erase what we hold.
    if (!_remote_snapshot._meta_table.has_meta()) {
        LOG(WARNING) << "Bad meta_table format: the peer's table carries no snapshot meta";
        set_error(-1, "Bad meta_table format");
    }
}

int LocalSnapshotCopier::filter_before_copy(LocalSnapshotWriter* writer,
                                            SnapshotReader* last_snapshot) {
    std::vector<std::string> existing_files;
    writer->list_files(&existing_files);
    std::vector<std::string> to_remove;
    for (const std::string& name : existing_files) {
        if (_remote_snapshot.get_file_meta(name, nullptr) != 0) {
            to_remove.push_back(name);
            writer->remove_file(name);
        }
    }
    std::vector<std::string> remote_files;
    _remote_snapshot.list_files(&remote_files);
    for (const std::string& filename : remote_files) {
        LocalFileMeta remote_meta;
        if (_remote_snapshot.get_file_meta(filename, &remote_meta) != 0) {
            LOG(ERROR) << "0 == _remote_snapshot.get_file_meta( filename, &remote_meta)";
            continue;
        }
        if (!remote_meta.has_checksum()) {
            writer->remove_file(filename);
            to_remove.push_back(filename);
            continue;
        }
        LocalFileMeta local_meta;
        if (writer->get_file_meta(filename, &local_meta) == 0) {
            if (local_meta.has_checksum() && local_meta.checksum() == remote_meta.checksum()) {
                LOG(INFO) << "Keep file=" << filename << " checksum=" << remote_meta.checksum()
                          << " in " << writer->get_path();
                continue;
            }
            writer->remove_file(filename);
            to_remove.push_back(filename);
        }
        if (last_snapshot == nullptr) {
            continue;
        }
        if (last_snapshot->get_file_meta(filename, &local_meta) != 0 ||
            !local_meta.has_checksum() || local_meta.checksum() != remote_meta.checksum()) {
            continue;
        }
        LOG(INFO) << "Found the same file=" << filename << " checksum=" << remote_meta.checksum()
                  << " in last_snapshot=" << last_snapshot->get_path();
        if (local_meta.source() == FILE_SOURCE_LOCAL) {
            const std::string source_path = last_snapshot->get_path() + "/" + filename;
            const std::string dest_path = writer->get_path() + "/" + filename;
            _fs->delete_file(dest_path, false);
            if (make_parent_directories(filename) != 0 || !_fs->link(source_path, dest_path)) {
                PLOG(ERROR) << "Fail to link " << source_path << " to " << dest_path;
                continue;
            }
            if (!to_remove.empty() && to_remove.back() == filename) {
                to_remove.pop_back();
            }
        }
        writer->add_file(filename, &local_meta);
    }
    if (writer->sync() != 0) {
        LOG(ERROR) << "Fail to sync writer on path=" << writer->get_path();
        return -1;
    }
    for (const std::string& name : to_remove) {
        _fs->delete_file(writer->get_path() + "/" + name, false);
    }
    return 0;
}

void LocalSnapshotCopier::filter() {
    if (_writer == nullptr) {
        _writer = static_cast<LocalSnapshotWriter*>(_storage->create(!_filter_before_copy_remote));
    }
    if (_writer == nullptr) {
        set_error(EIO, "Fail to create snapshot writer");
        return;
    }
    if (_filter_before_copy_remote && _owns_writer) {
        SnapshotReader* reader = _storage->open();
        if (filter_before_copy(_writer, reader) != 0) {
            LOG(WARNING) << "Fail to filter writer before copying, path: " << _writer->get_path()
                         << ", destroy and create a new writer";
            _writer->set_error(-1, "Fail to filter");
            _storage->close(_writer, false);
            _writer = static_cast<LocalSnapshotWriter*>(_storage->create(true));
        }
        if (reader != nullptr) {
            _storage->close(reader);
        }
        if (_writer == nullptr) {
            set_error(EIO, "Fail to create snapshot writer");
            return;
        }
    }
    _writer->save_meta(_remote_snapshot._meta_table.meta());
    if (_writer->sync() != 0) {
        set_error(EIO, "Fail to sync snapshot writer");
    }
}

int LocalSnapshotCopier::make_parent_directories(const std::string& filename) {
    const size_t slash = filename.rfind('/');
    if (slash == std::string::npos) {
        return 0;
    }
    const std::string parent = filename.substr(0, slash);
    base::File::Error e = base::File::FILE_OK;
    if (!create_sub_directory(_writer->get_path(), parent, _fs, &e)) {
        LOG(ERROR) << "Fail to create directory for " << _writer->get_path() << "/" << filename
                   << " : " << base::File::ErrorToString(e);
        return file_error_to_os_error(e);
    }
    // A directory on the way that is a symbolic link would lead the download out of the
    // snapshot directory.
    size_t pos = 0;
    while ((pos = filename.find('/', pos)) != std::string::npos) {
        const std::string part = _writer->get_path() + "/" + filename.substr(0, pos);
        struct stat st;
        if (lstat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            LOG(ERROR) << "Fail to create directory for " << _writer->get_path() << "/"
                       << filename << " : " << part << " is not a directory";
            return ENOTDIR;
        }
        ++pos;
    }
    return 0;
}

void LocalSnapshotCopier::copy_file(const std::string& filename, bool sync) {
    if (_writer->get_file_meta(filename, nullptr) == 0) {
        LOG(INFO) << "Skipped downloading " << filename << " path: " << _writer->get_path();
        return;
    }
    const std::string file_path = _writer->get_path() + "/" + filename;
    const int dir_rc = make_parent_directories(filename);
    if (dir_rc != 0) {
        set_error(dir_rc, "Fail to create directory");
        return;
    }
    LocalFileMeta meta;
    _remote_snapshot.get_file_meta(filename, &meta);
    std::unique_lock<zthread::Mutex> lck(_mutex);
    if (_cancelled) {
        set_error(ECANCELED, "%s", berror(ECANCELED));
        return;
    }
    scoped_refptr<RemoteFileCopier::Session> session =
        _copier.start_to_copy_to_file(filename, file_path, nullptr);
    if (session == nullptr) {
        LOG(WARNING) << "Fail to copy " << filename << " path: " << _writer->get_path();
        set_error(-1, "Fail to copy %s", filename.c_str());
        return;
    }
    _cur_session = session;
    lck.unlock();
    session->join();
    lck.lock();
    _cur_session = nullptr;
    lck.unlock();
    if (!session->status().ok()) {
        set_error(session->status().error_code(), "%s", session->status().error_cstr());
        return;
    }
    if (_writer->add_file(filename, &meta) != 0) {
        set_error(EIO, "Fail to add file to writer");
        return;
    }
    if (sync && _writer->sync() != 0) {
        set_error(EIO, "Fail to sync writer");
    }
}

}  // namespace raft
