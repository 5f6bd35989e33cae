#include "raft/file_system_adaptor.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/memory/leaky_singleton.h"
#include "base/socket_helpers.h"
#include "raft/fsync.h"
#include "raft/util.h"

namespace raft {
namespace {

pthread_once_t s_check_cloexec_once = PTHREAD_ONCE_INIT;
bool s_support_cloexec_on_open = false;

void check_cloexec() {
    const int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC, 0644);
    s_support_cloexec_on_open = (fd != -1);
    if (fd != -1) {
        ::close(fd);
    }
}

}  // namespace

ssize_t PosixFileAdaptor::write(const base::IOBuf& data, off_t offset) {
    return file_pwrite(data, _fd, offset);
}

ssize_t PosixFileAdaptor::read(base::IOPortal* portal, off_t offset, size_t size) {
    return file_pread(portal, _fd, offset, size);
}

ssize_t PosixFileAdaptor::size() { return lseek(_fd, 0, SEEK_END); }

bool PosixFileAdaptor::sync() { return raft_fsync(_fd) == 0; }

bool PosixFileAdaptor::close() {
    // Descriptor 0 is as valid as any other (a process started with standard input closed hands it
    // out), and leaking it would keep the file open for good.
    if (_fd >= 0) {
        const bool is_closed = (::close(_fd) == 0);
        _fd = -1;
        return is_closed;
    }
    return true;
}

bool PosixDirReader::next() {
    while (_dir_reader.Next()) {
        const char* const name = _dir_reader.name();
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
            return true;
        }
    }
    return false;
}

FileAdaptor* PosixFileSystemAdaptor::open(const std::string& path, int oflag,
                                          const ::google::protobuf::Message* file_meta,
                                          base::File::Error* e) {
    pthread_once(&s_check_cloexec_once, check_cloexec);
    const bool is_cloexec = (oflag & O_CLOEXEC) != 0;
    if (is_cloexec && !s_support_cloexec_on_open) {
        oflag &= ~O_CLOEXEC;
    }
    const int fd = ::open(path.c_str(), oflag, 0644);
    if (e != nullptr) {
        *e = (fd < 0) ? base::File::OSErrorToFileError(errno) : base::File::FILE_OK;
    }
    if (fd < 0) {
        return nullptr;
    }
    if (is_cloexec && !s_support_cloexec_on_open) {
        base::make_close_on_exec(fd);
    }
    return new PosixFileAdaptor(fd);
}

bool PosixFileSystemAdaptor::delete_file(const std::string& path, bool recursive) {
    return base::DeleteFile(base::FilePath(path), recursive);
}

bool PosixFileSystemAdaptor::rename(const std::string& old_path, const std::string& new_path) {
    return ::rename(old_path.c_str(), new_path.c_str()) == 0;
}

bool PosixFileSystemAdaptor::link(const std::string& old_path, const std::string& new_path) {
    return ::link(old_path.c_str(), new_path.c_str()) == 0;
}

bool PosixFileSystemAdaptor::create_directory(const std::string& path, base::File::Error* error,
                                              bool create_parent_directories) {
    return base::CreateDirectoryAndGetError(base::FilePath(path), error,
                                            create_parent_directories);
}

bool PosixFileSystemAdaptor::path_exists(const std::string& path) {
    return base::PathExists(base::FilePath(path));
}

bool PosixFileSystemAdaptor::directory_exists(const std::string& path) {
    return base::DirectoryExists(base::FilePath(path));
}

DirReader* PosixFileSystemAdaptor::directory_reader(const std::string& path) {
    return new PosixDirReader(path);
}

FileSystemAdaptor* default_file_system() {
    // The reference taken here is never dropped, so holders released during exit can never free
    // the adaptor under another holder.
    static FileSystemAdaptor* const fs = [] {
        FileSystemAdaptor* const adaptor = base::GetLeakySingleton<PosixFileSystemAdaptor>::get();
        adaptor->AddRef();
        return adaptor;
    }();
    return fs;
}

bool create_sub_directory(const std::string& parent_path, const std::string& sub_path,
                          FileSystemAdaptor* fs, base::File::Error* error) {
    if (fs == nullptr) {
        fs = default_file_system();
    }
    if (!fs->directory_exists(parent_path)) {
        if (error != nullptr) {
            *error = base::File::FILE_ERROR_NOT_FOUND;
        }
        return false;
    }
    const base::FilePath sub_dir_path(sub_path);
    if (sub_dir_path.ReferencesParent()) {
        if (error != nullptr) {
            *error = base::File::FILE_ERROR_INVALID_URL;
        }
        return false;
    }
    std::vector<base::FilePath> subpaths;
    base::FilePath last_path = sub_dir_path;
    subpaths.push_back(sub_dir_path.BaseName());
    for (base::FilePath path = last_path.DirName(); path.value() != last_path.value();
         path = path.DirName()) {
        subpaths.push_back(path.BaseName());
        last_path = path;
    }
    base::FilePath dir_path(parent_path);
    for (auto it = subpaths.rbegin(); it != subpaths.rend(); ++it) {
        if (it->value() == "/" || it->value() == ".") {
            continue;
        }
        dir_path = dir_path.Append(*it);
        if (!fs->create_directory(dir_path.value(), error, false)) {
            return false;
        }
    }
    return true;
}

int file_error_to_os_error(base::File::Error e) {
    static const int errors[] = {
        EIO,      // FILE_ERROR_IO (-16)
        EINVAL,   // FILE_ERROR_INVALID_URL
        EINVAL,   // FILE_ERROR_NOT_EMPTY
        EINVAL,   // FILE_ERROR_NOT_A_FILE
        EINVAL,   // FILE_ERROR_ABORT
        EINVAL,   // FILE_ERROR_SECURITY
        EINVAL,   // FILE_ERROR_INVALID_OPERATION
        ENOTDIR,  // FILE_ERROR_NOT_A_DIRECTORY
        ENOSPC,   // FILE_ERROR_NO_SPACE
        ENOMEM,   // FILE_ERROR_NO_MEMORY
        EMFILE,   // FILE_ERROR_TOO_MANY_OPENED
        EACCES,   // FILE_ERROR_ACCESS_DENIED
        ENOENT,   // FILE_ERROR_NOT_FOUND
        EEXIST,   // FILE_ERROR_EXISTS
        EAGAIN,   // FILE_ERROR_IN_USE
        EINVAL,   // FILE_ERROR_FAILED
        0,        // FILE_OK (0)
    };
    const int position = static_cast<int>(e) + 16;
    if (position < 0 || position > 16) {
        return EINVAL;
    }
    return errors[position];
}

}  // namespace raft
