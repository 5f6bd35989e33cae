// The file service: serves registered directory readers to peers piece by piece through the RPC
// get_file (schema raft/file_service.proto). One FileServiceImpl per process, created on first
// use (file_service()) and added to every Raft server by the node manager without handing
// ownership over.
//
// Readers are reference-counted: the service's map holds one reference per registered reader and
// each get_file in progress another, so removing a reader during a read is safe.

#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>

#include <gflags/gflags_declare.h>

#include "base/iobuf.h"
#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "proto/raft/file_service.pb.h"
#include "raft/file_system_adaptor.h"
#include "zthread/mutex.h"

namespace raft {

DECLARE_bool(raft_file_check_hole);

class FileReader : public base::RefCountedThreadSafe<FileReader> {
public:
    virtual ~FileReader() {}
    // Reads at most max_count bytes of filename at offset into *out: 0 with *read_count and
    // *is_eof set, or an errno value. Called from RPC threads, several at once.
    virtual int read_file(base::IOBuf* out, const std::string& filename, off_t offset,
                          size_t max_count, bool read_partly, size_t* read_count,
                          bool* is_eof) const = 0;
    // The directory served.
    virtual const std::string& path() const = 0;
};

// Serves the files of one directory, one file after another: a new file may be started only at
// offset 0 and once the previous one was read to its end. One read at a time; a second one
// meanwhile gets EAGAIN (the peer retries).
class LocalDirReader : public FileReader {
public:
    LocalDirReader(FileSystemAdaptor* fs, const std::string& path);
    ~LocalDirReader() override;

    // The adaptor's open_snapshot of the directory.
    virtual bool open();

    int read_file(base::IOBuf* out, const std::string& filename, off_t offset, size_t max_count,
                  bool read_partly, size_t* read_count, bool* is_eof) const override;
    const std::string& path() const override { return _path; }

    // As read_file, passing file_meta (may be null) to the adaptor's open. 0 or EAGAIN, EINVAL,
    // EIO, or the errno of a failed open. A name with a "." or ".." component, absolute or empty
    // is refused with EPERM: the reader never leaves its directory.
    int read_file_with_meta(base::IOBuf* out, const std::string& filename,
                            const google::protobuf::Message* file_meta, off_t offset,
                            size_t max_count, size_t* read_count, bool* is_eof) const;
    FileSystemAdaptor* file_system() const { return _fs.get(); }

private:
    mutable zthread::Mutex _mutex;
    std::string _path;
    scoped_refptr<FileSystemAdaptor> _fs;
    mutable FileAdaptor* _current_file;
    mutable std::string _current_filename;
    mutable bool _is_reading;
    mutable bool _eof_reached;
};

class FileServiceImpl : public FileService {
public:
    FileServiceImpl();
    ~FileServiceImpl() override;

    void get_file(google::protobuf::RpcController* controller, const GetFileRequest* request,
                  GetFileResponse* response, google::protobuf::Closure* done) override;
    // Registers reader (taking a reference) under a new id in *reader_id. Always 0.
    int add_reader(FileReader* reader, int64_t* reader_id);
    // 0, or -1 when no reader has the id.
    int remove_reader(int64_t reader_id);

private:
    zthread::Mutex _mutex;
    int64_t _next_id;
    std::map<int64_t, scoped_refptr<FileReader>> _reader_map;
};

FileServiceImpl* file_service();
inline int file_service_add(FileReader* reader, int64_t* reader_id) {
    return file_service()->add_reader(reader, reader_id);
}
inline int file_service_remove(int64_t reader_id) {
    return file_service()->remove_reader(reader_id);
}

}  // namespace raft
