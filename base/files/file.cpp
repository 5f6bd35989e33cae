#include "base/files/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "base/eintr_wrapper.h"
#include "base/metrics/file_error_histogram.h"

namespace base {
namespace {

std::atomic<File::UnknownErrorRecorder> g_unknown_error_recorder(&RecordUnknownFileError);

bool IsOpenAppend(PlatformFile file) { return (fcntl(file, F_GETFL) & O_APPEND) != 0; }

Time TimeFromStat(time_t seconds, long nanoseconds) {
    return Time::FromTimeT(seconds) +
           TimeDelta::FromMicroseconds(nanoseconds / Time::kNanosecondsPerMicrosecond);
}

// Seconds and nanoseconds, with the nanoseconds kept in 0..999999999 also before the epoch.
timespec TimeToTimeSpec(Time time) {
    const timeval tv = time.ToTimeVal();
    timespec result;
    result.tv_sec = tv.tv_sec;
    result.tv_nsec = tv.tv_usec * Time::kNanosecondsPerMicrosecond;
    if (result.tv_nsec < 0) {
        result.tv_sec -= 1;
        result.tv_nsec += Time::kNanosecondsPerSecond;
    }
    return result;
}

File::Error CallFcntlLock(PlatformFile file, short lock_type) {
    struct flock lock;
    lock.l_type = lock_type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end of the file, however long it grows
    lock.l_pid = 0;
    if (HANDLE_EINTR(fcntl(file, F_SETLK, &lock)) == -1) {
        return File::OSErrorToFileError(errno);
    }
    return File::FILE_OK;
}

}  // namespace

File::Info::Info()
    : size(0), is_directory(false), is_symbolic_link(false) {}

File::Info::~Info() {}

void File::Info::FromStat(const struct stat& stat_info) {
    is_directory = S_ISDIR(stat_info.st_mode);
    is_symbolic_link = S_ISLNK(stat_info.st_mode);
    size = stat_info.st_size;
    last_modified = TimeFromStat(stat_info.st_mtim.tv_sec, stat_info.st_mtim.tv_nsec);
    last_accessed = TimeFromStat(stat_info.st_atim.tv_sec, stat_info.st_atim.tv_nsec);
    creation_time = TimeFromStat(stat_info.st_ctim.tv_sec, stat_info.st_ctim.tv_nsec);
}

File::File() : error_details_(FILE_OK), created_(false), async_(false) {}

File::File(const FilePath& path, uint32_t flags)
    : error_details_(FILE_OK), created_(false), async_(false) {
    Initialize(path, flags);
}

File::File(PlatformFile platform_file)
    : file_(platform_file), error_details_(FILE_OK), created_(false), async_(false) {}

File::File(Error error_details) : error_details_(error_details), created_(false), async_(false) {}

File::File(File&& other) noexcept
    : file_(other.TakePlatformFile()),
      error_details_(other.error_details_),
      created_(other.created_),
      async_(other.async_) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        SetPlatformFile(other.TakePlatformFile());
        error_details_ = other.error_details_;
        created_ = other.created_;
        async_ = other.async_;
    }
    return *this;
}

File::~File() { Close(); }

void File::Initialize(const FilePath& path, uint32_t flags) {
    if (path.ReferencesParent()) {
        error_details_ = FILE_ERROR_ACCESS_DENIED;
        return;
    }
    InitializeUnsafe(path, flags);
}

void File::InitializeUnsafe(const FilePath& path, uint32_t flags) {
    created_ = false;
    int open_flags = 0;
    if (flags & FLAG_CREATE) {
        open_flags = O_CREAT | O_EXCL;
    }
    if (flags & FLAG_CREATE_ALWAYS) {
        open_flags = O_CREAT | O_TRUNC;
    }
    if (flags & FLAG_OPEN_TRUNCATED) {
        open_flags = O_TRUNC;
    }
    if (!open_flags && !(flags & FLAG_OPEN) && !(flags & FLAG_OPEN_ALWAYS)) {
        errno = EOPNOTSUPP;
        error_details_ = FILE_ERROR_FAILED;
        return;
    }

    if ((flags & FLAG_WRITE) && (flags & FLAG_READ)) {
        open_flags |= O_RDWR;
    } else if (flags & FLAG_WRITE) {
        open_flags |= O_WRONLY;
    }
    if (flags & FLAG_TERMINAL_DEVICE) {
        open_flags |= O_NOCTTY | O_NDELAY;
    }
    if (flags & FLAG_APPEND) {
        open_flags |= (flags & FLAG_READ) ? (O_APPEND | O_RDWR) : (O_APPEND | O_WRONLY);
    }

    const int mode = S_IRUSR | S_IWUSR;
    int descriptor = HANDLE_EINTR(open(path.value().c_str(), open_flags, mode));
    if (descriptor < 0 && (flags & FLAG_OPEN_ALWAYS)) {
        open_flags |= O_CREAT;
        if (flags & (FLAG_EXCLUSIVE_READ | FLAG_EXCLUSIVE_WRITE)) {
            open_flags |= O_EXCL;
        }
        descriptor = HANDLE_EINTR(open(path.value().c_str(), open_flags, mode));
        if (descriptor >= 0) {
            created_ = true;
        }
    }
    if (descriptor < 0) {
        error_details_ = OSErrorToFileError(errno);
        return;
    }

    if (flags & (FLAG_CREATE_ALWAYS | FLAG_CREATE)) {
        created_ = true;
    }
    if (flags & FLAG_DELETE_ON_CLOSE) {
        unlink(path.value().c_str());
    }
    async_ = (flags & FLAG_ASYNC) != 0;
    error_details_ = FILE_OK;
    file_.reset(descriptor);
}

void File::Close() { file_.reset(); }

int64_t File::Seek(Whence whence, int64_t offset) {
    return lseek(file_.get(), static_cast<off_t>(offset), static_cast<int>(whence));
}

int File::Read(int64_t offset, char* data, int size) {
    if (size < 0) {
        return -1;
    }
    int bytes_read = 0;
    ssize_t result;
    do {
        result = HANDLE_EINTR(pread(file_.get(), data + bytes_read, size - bytes_read,
                                    offset + bytes_read));
        if (result <= 0) {
            break;
        }
        bytes_read += static_cast<int>(result);
    } while (bytes_read < size);
    return bytes_read ? bytes_read : static_cast<int>(result);
}

int File::ReadAtCurrentPos(char* data, int size) {
    if (size < 0) {
        return -1;
    }
    int bytes_read = 0;
    ssize_t result;
    do {
        result = HANDLE_EINTR(read(file_.get(), data + bytes_read, size - bytes_read));
        if (result <= 0) {
            break;
        }
        bytes_read += static_cast<int>(result);
    } while (bytes_read < size);
    return bytes_read ? bytes_read : static_cast<int>(result);
}

int File::ReadNoBestEffort(int64_t offset, char* data, int size) {
    if (size < 0) {
        return -1;
    }
    return static_cast<int>(HANDLE_EINTR(pread(file_.get(), data, size, offset)));
}

int File::ReadAtCurrentPosNoBestEffort(char* data, int size) {
    if (size < 0) {
        return -1;
    }
    return static_cast<int>(HANDLE_EINTR(read(file_.get(), data, size)));
}

int File::Write(int64_t offset, const char* data, int size) {
    if (IsOpenAppend(file_.get())) {
        return WriteAtCurrentPos(data, size);
    }
    if (size < 0) {
        return -1;
    }
    int bytes_written = 0;
    ssize_t result;
    do {
        result = HANDLE_EINTR(pwrite(file_.get(), data + bytes_written, size - bytes_written,
                                     offset + bytes_written));
        if (result <= 0) {
            break;
        }
        bytes_written += static_cast<int>(result);
    } while (bytes_written < size);
    return bytes_written ? bytes_written : static_cast<int>(result);
}

int File::WriteAtCurrentPos(const char* data, int size) {
    if (size < 0) {
        return -1;
    }
    int bytes_written = 0;
    ssize_t result;
    do {
        result = HANDLE_EINTR(write(file_.get(), data + bytes_written, size - bytes_written));
        if (result <= 0) {
            break;
        }
        bytes_written += static_cast<int>(result);
    } while (bytes_written < size);
    return bytes_written ? bytes_written : static_cast<int>(result);
}

int File::WriteAtCurrentPosNoBestEffort(const char* data, int size) {
    if (size < 0) {
        return -1;
    }
    return static_cast<int>(HANDLE_EINTR(write(file_.get(), data, size)));
}

int64_t File::GetLength() {
    struct stat file_info;
    if (fstat(file_.get(), &file_info) != 0) {
        return 0;
    }
    return file_info.st_size;
}

bool File::SetLength(int64_t length) {
    return HANDLE_EINTR(ftruncate(file_.get(), static_cast<off_t>(length))) == 0;
}

bool File::Flush() { return HANDLE_EINTR(fsync(file_.get())) == 0; }

bool File::SetTimes(Time last_access_time, Time last_modified_time) {
    const timespec times[2] = {TimeToTimeSpec(last_access_time),
                               TimeToTimeSpec(last_modified_time)};
    return HANDLE_EINTR(futimens(file_.get(), times)) == 0;
}

bool File::GetInfo(Info* info) {
    struct stat file_info;
    if (fstat(file_.get(), &file_info) != 0) {
        return false;
    }
    info->FromStat(file_info);
    return true;
}

File::Error File::Lock() { return CallFcntlLock(file_.get(), F_WRLCK); }

File::Error File::Unlock() { return CallFcntlLock(file_.get(), F_UNLCK); }

File::Error File::OSErrorToFileError(int saved_errno) {
    switch (saved_errno) {
        case EACCES:
        case EISDIR:
        case EROFS:
        case EPERM:
            return FILE_ERROR_ACCESS_DENIED;
        case ETXTBSY:
            return FILE_ERROR_IN_USE;
        case EEXIST:
            return FILE_ERROR_EXISTS;
        case ENOENT:
            return FILE_ERROR_NOT_FOUND;
        case EMFILE:
            return FILE_ERROR_TOO_MANY_OPENED;
        case ENOMEM:
            return FILE_ERROR_NO_MEMORY;
        case ENOSPC:
            return FILE_ERROR_NO_SPACE;
        case ENOTDIR:
            return FILE_ERROR_NOT_A_DIRECTORY;
        default: {
            const UnknownErrorRecorder recorder =
                g_unknown_error_recorder.load(std::memory_order_acquire);
            if (recorder != nullptr) {
                recorder(saved_errno);
            }
            return FILE_ERROR_FAILED;
        }
    }
}

std::string File::ErrorToString(Error error) {
    switch (error) {
        case FILE_OK: return "FILE_OK";
        case FILE_ERROR_FAILED: return "FILE_ERROR_FAILED";
        case FILE_ERROR_IN_USE: return "FILE_ERROR_IN_USE";
        case FILE_ERROR_EXISTS: return "FILE_ERROR_EXISTS";
        case FILE_ERROR_NOT_FOUND: return "FILE_ERROR_NOT_FOUND";
        case FILE_ERROR_ACCESS_DENIED: return "FILE_ERROR_ACCESS_DENIED";
        case FILE_ERROR_TOO_MANY_OPENED: return "FILE_ERROR_TOO_MANY_OPENED";
        case FILE_ERROR_NO_MEMORY: return "FILE_ERROR_NO_MEMORY";
        case FILE_ERROR_NO_SPACE: return "FILE_ERROR_NO_SPACE";
        case FILE_ERROR_NOT_A_DIRECTORY: return "FILE_ERROR_NOT_A_DIRECTORY";
        case FILE_ERROR_INVALID_OPERATION: return "FILE_ERROR_INVALID_OPERATION";
        case FILE_ERROR_SECURITY: return "FILE_ERROR_SECURITY";
        case FILE_ERROR_ABORT: return "FILE_ERROR_ABORT";
        case FILE_ERROR_NOT_A_FILE: return "FILE_ERROR_NOT_A_FILE";
        case FILE_ERROR_NOT_EMPTY: return "FILE_ERROR_NOT_EMPTY";
        case FILE_ERROR_INVALID_URL: return "FILE_ERROR_INVALID_URL";
        case FILE_ERROR_IO: return "FILE_ERROR_IO";
        case FILE_ERROR_MAX: break;
    }
    return std::string();
}

void File::SetUnknownErrorRecorder(UnknownErrorRecorder recorder) {
    g_unknown_error_recorder.store(recorder, std::memory_order_release);
}

}  // namespace base
