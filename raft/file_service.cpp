#include "raft/file_service.h"

#include <errno.h>
#include <inttypes.h>

#include <mutex>

#include <gflags/gflags.h>

#include "base/errno.h"
#include "base/logging.h"
#include "base/rand_util.h"
#include "raft/snapshot_meta_table.h"
#include "raft/util.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"

namespace raft {

DEFINE_bool(raft_file_check_hole, false, "file service check hole switch, default disable");

// ---- LocalDirReader ----

LocalDirReader::LocalDirReader(FileSystemAdaptor* fs, const std::string& path)
    : _path(path), _fs(fs), _current_file(nullptr), _is_reading(false), _eof_reached(true) {}

LocalDirReader::~LocalDirReader() {
    if (_current_file != nullptr) {
        _current_file->close();
        delete _current_file;
        _current_file = nullptr;
    }
    _fs->close_snapshot(_path);
}

bool LocalDirReader::open() { return _fs->open_snapshot(_path); }

int LocalDirReader::read_file(base::IOBuf* out, const std::string& filename, off_t offset,
                              size_t max_count, bool /*read_partly*/, size_t* read_count,
                              bool* is_eof) const {
    return read_file_with_meta(out, filename, nullptr, offset, max_count, read_count, is_eof);
}

int LocalDirReader::read_file_with_meta(base::IOBuf* out, const std::string& filename,
                                        const google::protobuf::Message* file_meta, off_t offset,
                                        size_t max_count, size_t* read_count,
                                        bool* is_eof) const {
    if (!is_valid_snapshot_file_name(filename)) {
        LOG(WARNING) << "Refused file name `" << filename << "' in path: " << _path;
        return EPERM;
    }
    std::unique_lock<zthread::Mutex> lck(_mutex);
    if (_is_reading) {
        lck.unlock();
        VLOG(89) << "A courrent read file is in process, path: " << _path;
        return EAGAIN;
    }
    if (filename != _current_filename) {
        if (!_eof_reached || offset != 0) {
            lck.unlock();
            VLOG(89) << "Out of order read request, path: " << _path << " filename: " << filename
                     << " offset: " << offset << " max_count: " << max_count;
            return EINVAL;
        }
        if (_current_file != nullptr) {
            _current_file->close();
            delete _current_file;
            _current_file = nullptr;
            _current_filename.clear();
        }
        base::File::Error e = base::File::FILE_OK;
        FileAdaptor* file =
            _fs->open(_path + "/" + filename, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, file_meta, &e);
        if (file == nullptr) {
            return file_error_to_os_error(e);
        }
        _current_filename = filename;
        _eof_reached = false;
        _current_file = file;
    }
    _is_reading = true;
    FileAdaptor* file = _current_file;
    lck.unlock();

    base::IOPortal buf;
    const ssize_t nread = file->read(&buf, offset, max_count);
    if (nread < 0) {
        lck.lock();
        _is_reading = false;
        return EIO;
    }
    *read_count = nread;
    *is_eof = false;
    if (size_t(nread) < max_count) {
        *is_eof = true;
    } else {
        const ssize_t size = file->size();
        if (size < 0) {
            lck.lock();
            _is_reading = false;
            return EIO;
        }
        if (size == ssize_t(offset + max_count)) {
            *is_eof = true;
        }
    }
    out->swap(buf);
    lck.lock();
    _is_reading = false;
    _eof_reached = *is_eof;
    return 0;
}

// ---- FileServiceImpl ----

FileServiceImpl::FileServiceImpl() : _next_id(0) {}

FileServiceImpl::~FileServiceImpl() {}

int FileServiceImpl::add_reader(FileReader* reader, int64_t* reader_id) {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    // Ids are drawn at random (never 0): a peer must not reach another copy's reader by counting.
    int64_t id = 0;
    do {
        id = int64_t(base::RandUint64() >> 1);
    } while (id == 0 || _reader_map.count(id) != 0);
    *reader_id = id;
    _reader_map[id] = reader;
    return 0;
}

int FileServiceImpl::remove_reader(int64_t reader_id) {
    scoped_refptr<FileReader> dropped;
    std::lock_guard<zthread::Mutex> lck(_mutex);
    auto it = _reader_map.find(reader_id);
    if (it == _reader_map.end()) {
        return -1;
    }
    // The reader may die here; its destructor closes files, which must not run under the lock.
    dropped.swap(it->second);
    _reader_map.erase(it);
    return 0;
}

void FileServiceImpl::get_file(google::protobuf::RpcController* controller,
                               const GetFileRequest* request, GetFileResponse* response,
                               google::protobuf::Closure* done) {
    zelno::rpc::ClosureGuard done_guard(done);
    zelno::rpc::Controller* cntl = static_cast<zelno::rpc::Controller*>(controller);
    scoped_refptr<FileReader> reader;
    {
        std::lock_guard<zthread::Mutex> lck(_mutex);
        auto it = _reader_map.find(request->reader_id());
        if (it != _reader_map.end()) {
            reader = it->second;
        }
    }
    if (reader == nullptr) {
        cntl->SetFailed(ENOENT, "Fail to find reader=%" PRId64, request->reader_id());
        return;
    }
    VLOG(89) << "Get file for " << cntl->remote_side() << " path=" << reader->path()
             << " filename=" << request->filename() << " offset=" << request->offset()
             << " count=" << request->count();
    if (request->count() <= 0 || request->offset() < 0) {
        cntl->SetFailed(zelno::rpc::EREQUEST, "Invalid request=%s",
                        request->ShortDebugString().c_str());
        return;
    }
    base::IOBuf buf;
    bool is_eof = false;
    size_t read_count = 0;
    const int rc = reader->read_file(&buf, request->filename(), request->offset(),
                                     request->count(), request->read_partly(), &read_count,
                                     &is_eof);
    if (rc != 0) {
        cntl->SetFailed(rc, "Fail to read from path=%s filename=%s : %s", reader->path().c_str(),
                        request->filename().c_str(), berror(rc));
        return;
    }
    response->set_eof(is_eof);
    response->set_read_size(read_count);
    if (buf.empty()) {
        return;
    }
    FileSegData seg_data;
    if (!FLAGS_raft_file_check_hole) {
        seg_data.append(buf, request->offset());
    } else {
        uint64_t offset = request->offset();
        while (!buf.empty()) {
            const base::StringPiece block = buf.backing_block(0);
            bool is_zero = true;
            for (size_t i = 0; i < block.size(); ++i) {
                if (block[i] != 0) {
                    is_zero = false;
                    break;
                }
            }
            const size_t length = block.size();
            if (is_zero) {
                buf.pop_front(length);
            } else {
                base::IOBuf piece;
                buf.cutn(&piece, length);
                seg_data.append(piece, offset);
            }
            offset += length;
        }
    }
    cntl->response_attachment().swap(seg_data.data());
}

FileServiceImpl* file_service() {
    // Never destroyed: RPC threads may still be inside get_file at exit.
    static FileServiceImpl* const service = new FileServiceImpl;
    return service;
}

}  // namespace raft
