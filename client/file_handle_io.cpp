// The data path of an open file: reads, writes, truncation and flushing.
//
// Data do not move through the handle yet. Until they do, reads, writes and truncations are
// refused with 95 (ENOTSUP), so that a caller sees the gap instead of data that were never
// stored; a flush succeeds, since nothing can have been written.

#include <errno.h>

#include "client/file_handle.h"

namespace tovrafs {

namespace {

void refuse(raft::Closure* done, const char* operation) {
    done->status().set_error(ENOTSUP, "%s of file data is not supported yet", operation);
    done->Run();
}

}  // namespace

void FileHandle::read(const TovraRequestKey& req_key, int fd, off_t offset, size_t size,
                      base::IOBuf* buf, DataSource* source, raft::Closure* done) {
    refuse(done, "read");
}

void FileHandle::write(const TovraRequestKey& req_key, int fd, off_t offset,
                       const base::IOBuf& buf, raft::Closure* done) {
    refuse(done, "write");
}

void FileHandle::truncate(const TovraRequestKey& req_key, int fd, size_t size,
                          raft::Closure* done) {
    refuse(done, "truncate");
}

void FileHandle::flush(const TovraRequestKey& req_key, int fd, bool sync_meta,
                       raft::Closure* done) {
    done->Run();
}

}  // namespace tovrafs
