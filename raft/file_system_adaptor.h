// The file-system layer through which snapshot and meta files are opened, read and written as
// IOBufs at explicit offsets, listed, linked, renamed and deleted. The library supplies the POSIX
// implementation and a process-wide default instance of it; an application may hand the snapshot
// storage its own FileSystemAdaptor subclass.
//
// A FileSystemAdaptor is reference-counted and shared between threads (the POSIX one keeps no
// state). A FileAdaptor is owned by whoever opened it; its transfers are positional, so several
// threads may read and write one at once, but close() only once they are done.

#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <gflags/gflags_declare.h>

#include "base/files/dir_reader_posix.h"
#include "base/files/file.h"
#include "base/iobuf.h"
#include "base/memory/ref_counted.h"

namespace raft {

class LocalSnapshotPbMeta_File;

// One open file.
class FileAdaptor {
public:
    virtual ~FileAdaptor() {}
    // Writes all of data at offset: its length, or -1 with errno.
    virtual ssize_t write(const base::IOBuf& data, off_t offset) = 0;
    // Appends up to size bytes at offset to *portal: the count (fewer at end of file), or -1.
    virtual ssize_t read(base::IOPortal* portal, off_t offset, size_t size) = 0;
    // The file's size, or -1.
    virtual ssize_t size() = 0;
    virtual bool sync() = 0;
    virtual bool close() = 0;

protected:
    FileAdaptor() {}

private:
    FileAdaptor(const FileAdaptor&) = delete;
    void operator=(const FileAdaptor&) = delete;
};

// One directory listing; "." and ".." are skipped.
class DirReader {
public:
    virtual ~DirReader() {}
    // Whether the directory could be opened.
    virtual bool is_valid() const = 0;
    // Moves to the next entry; false at the end or on error.
    virtual bool next() = 0;
    // The current entry's name; null before the first next().
    virtual const char* name() const = 0;

protected:
    DirReader() {}

private:
    DirReader(const DirReader&) = delete;
    void operator=(const DirReader&) = delete;
};

class FileSystemAdaptor : public base::RefCountedThreadSafe<FileSystemAdaptor> {
public:
    FileSystemAdaptor() {}
    virtual ~FileSystemAdaptor() {}

    // A file opened with oflag (created with mode 0644), owned by the caller; null on failure, with
    // *e (when given) set to the error. file_meta is the file's meta inside a snapshot, or null.
    virtual FileAdaptor* open(const std::string& path, int oflag,
                              const ::google::protobuf::Message* file_meta,
                              base::File::Error* e) = 0;
    // True when path is gone afterwards, also when it never existed. A directory is removed only
    // when empty unless recursive.
    virtual bool delete_file(const std::string& path, bool recursive) = 0;
    virtual bool rename(const std::string& old_path, const std::string& new_path) = 0;
    // A hard link.
    virtual bool link(const std::string& old_path, const std::string& new_path) = 0;
    // Mode 0755; an existing directory counts as created; *error receives a failure.
    virtual bool create_directory(const std::string& path, base::File::Error* error,
                                  bool create_parent_directories) = 0;
    virtual bool path_exists(const std::string& path) = 0;
    virtual bool directory_exists(const std::string& path) = 0;
    // Always a new reader owned by the caller; is_valid() tells whether it could be opened.
    virtual DirReader* directory_reader(const std::string& path) = 0;

    // Hooks around a snapshot's life: a directory reader of the file service calls open_snapshot
    // when it opens (its result is the open's) and close_snapshot when it goes; the snapshot
    // reader adds the records list_dynamic_snapshot_files appends to the files offered to a peer.
    virtual bool open_snapshot(const std::string& snapshot_path) { return true; }
    virtual void close_snapshot(const std::string& snapshot_path) {}
    virtual void list_dynamic_snapshot_files(const std::string& snapshot_path,
                                             std::vector<LocalSnapshotPbMeta_File>& files) {}

private:
    FileSystemAdaptor(const FileSystemAdaptor&) = delete;
    void operator=(const FileSystemAdaptor&) = delete;
};

// A descriptor of a regular file; made only by PosixFileSystemAdaptor::open. The destructor does
// not close it: owners call close() (directly or through DestroyObj).
class PosixFileAdaptor : public FileAdaptor {
    friend class PosixFileSystemAdaptor;

public:
    ~PosixFileAdaptor() override {}
    ssize_t write(const base::IOBuf& data, off_t offset) override;
    ssize_t read(base::IOPortal* portal, off_t offset, size_t size) override;
    // lseek to the end, which moves the descriptor's position (nothing else uses it).
    ssize_t size() override;
    // fsync, or fdatasync when raft_use_fsync_rather_than_fdatasync is false.
    bool sync() override;
    // Closes a descriptor of 0 or more once; later calls do nothing and return true.
    bool close() override;

protected:
    explicit PosixFileAdaptor(int fd) : _fd(fd) {}

private:
    int _fd;  // -1 once closed
};

class PosixDirReader : public DirReader {
    friend class PosixFileSystemAdaptor;

public:
    ~PosixDirReader() override {}
    bool is_valid() const override { return _dir_reader.IsValid(); }
    bool next() override;
    const char* name() const override { return _dir_reader.name(); }

protected:
    explicit PosixDirReader(const std::string& path) : _dir_reader(path.c_str()) {}

private:
    base::DirReaderPosix _dir_reader;
};

class PosixFileSystemAdaptor : public FileSystemAdaptor {
public:
    PosixFileSystemAdaptor() {}
    ~PosixFileSystemAdaptor() override {}

    FileAdaptor* open(const std::string& path, int oflag,
                      const ::google::protobuf::Message* file_meta,
                      base::File::Error* e) override;
    bool delete_file(const std::string& path, bool recursive) override;
    bool rename(const std::string& old_path, const std::string& new_path) override;
    bool link(const std::string& old_path, const std::string& new_path) override;
    bool create_directory(const std::string& path, base::File::Error* error,
                          bool create_parent_directories) override;
    bool path_exists(const std::string& path) override;
    bool directory_exists(const std::string& path) override;
    DirReader* directory_reader(const std::string& path) override;
};

// The deleter of adaptors: close(), then delete.
template <typename T>
struct DestroyObj {
    void operator()(T* const obj) {
        obj->close();
        delete obj;
    }
};

// The process-wide POSIX adaptor, created on first use and kept until exit. The pointer carries
// no reference of its own: callers that keep it take one through scoped_refptr.
FileSystemAdaptor* default_file_system();

// Creates parent_path/sub_path one component at a time (no parents of parent_path); fs null means
// the default adaptor. False with *error (when given) FILE_ERROR_NOT_FOUND for a missing parent,
// FILE_ERROR_INVALID_URL for a sub path with a ".." component, or the adaptor's error.
bool create_sub_directory(const std::string& parent_path, const std::string& sub_path,
                          FileSystemAdaptor* fs = nullptr, base::File::Error* error = nullptr);

// The errno value of a file error (EINVAL for values that are no error).
int file_error_to_os_error(base::File::Error e);

}  // namespace raft
