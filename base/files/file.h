// base::File: an open file with one error code for every platform failure, and read, write,
// length, time and lock operations on it.
//
// A File owns its descriptor and closes it when it goes. Open failures show through IsValid() and
// error_details(); I/O calls return -1, 0 or false and leave errno as the failing system call set
// it. Calls that a signal can interrupt are repeated; nothing here logs. A File is used by one
// thread at a time.

#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <string>

#include "base/files/file_path.h"
#include "base/files/scoped_file.h"
#include "base/time/time.h"

namespace base {

typedef int PlatformFile;
const PlatformFile kInvalidPlatformFileValue = -1;

class File {
public:
    // Open flags, bits of a 32-bit value. Exactly one of the first five must be given.
    // FLAG_TEMPORARY, FLAG_HIDDEN, FLAG_WRITE_ATTRIBUTES, FLAG_SHARE_DELETE,
    // FLAG_BACKUP_SEMANTICS and FLAG_EXECUTE are accepted and change nothing here.
    enum Flags {
        FLAG_OPEN = 1 << 0,              // the file must exist
        FLAG_CREATE = 1 << 1,            // the file must not exist
        FLAG_OPEN_ALWAYS = 1 << 2,       // create when missing
        FLAG_CREATE_ALWAYS = 1 << 3,     // create, truncating an existing file
        FLAG_OPEN_TRUNCATED = 1 << 4,    // the file must exist; truncate it
        FLAG_READ = 1 << 5,
        FLAG_WRITE = 1 << 6,
        FLAG_APPEND = 1 << 7,
        FLAG_EXCLUSIVE_READ = 1 << 8,    // with FLAG_OPEN_ALWAYS: fail if created meanwhile
        FLAG_EXCLUSIVE_WRITE = 1 << 9,   // the same
        FLAG_ASYNC = 1 << 10,            // recorded in async()
        FLAG_TEMPORARY = 1 << 11,
        FLAG_HIDDEN = 1 << 12,
        FLAG_DELETE_ON_CLOSE = 1 << 13,  // the name goes at once; the open file stays
        FLAG_WRITE_ATTRIBUTES = 1 << 14,
        FLAG_SHARE_DELETE = 1 << 15,
        FLAG_TERMINAL_DEVICE = 1 << 16,  // no controlling terminal, non-blocking
        FLAG_BACKUP_SEMANTICS = 1 << 17,
        FLAG_EXECUTE = 1 << 18,
    };

    // The outcome of a file operation. ErrorToString gives each its enumerator name.
    enum Error {
        FILE_OK = 0,
        FILE_ERROR_FAILED = -1,
        FILE_ERROR_IN_USE = -2,
        FILE_ERROR_EXISTS = -3,
        FILE_ERROR_NOT_FOUND = -4,
        FILE_ERROR_ACCESS_DENIED = -5,
        FILE_ERROR_TOO_MANY_OPENED = -6,
        FILE_ERROR_NO_MEMORY = -7,
        FILE_ERROR_NO_SPACE = -8,
        FILE_ERROR_NOT_A_DIRECTORY = -9,
        FILE_ERROR_INVALID_OPERATION = -10,
        FILE_ERROR_SECURITY = -11,
        FILE_ERROR_ABORT = -12,
        FILE_ERROR_NOT_A_FILE = -13,
        FILE_ERROR_NOT_EMPTY = -14,
        FILE_ERROR_INVALID_URL = -15,
        FILE_ERROR_IO = -16,
        FILE_ERROR_MAX = -17,  // a bound, not an error
    };

    // The values of SEEK_SET, SEEK_CUR and SEEK_END.
    enum Whence {
        FROM_BEGIN = 0,
        FROM_CURRENT = 1,
        FROM_END = 2,
    };

    // What stat() tells about a file. A default Info is all zero.
    struct Info {
        Info();
        ~Info();

        // Fills every field from stat_info; creation_time is the status-change time.
        void FromStat(const struct stat& stat_info);

        int64_t size;
        bool is_directory;
        bool is_symbolic_link;
        Time last_modified;
        Time last_accessed;
        Time creation_time;
    };

    // Receives each errno value that OSErrorToFileError cannot map, from any thread. It must be
    // thread-safe, must not log and must not change errno; it must also not create anything per
    // call (find its histogram once and keep it).
    typedef void (*UnknownErrorRecorder)(int os_error);

    // An invalid file with FILE_OK.
    File();
    // Opens path as flags say; see Initialize.
    File(const FilePath& path, uint32_t flags);
    // Takes ownership of platform_file.
    explicit File(PlatformFile platform_file);
    // An invalid file carrying error_details.
    explicit File(Error error_details);

    File(File&& other) noexcept;
    // Closes this file first; self-assignment does nothing.
    File& operator=(File&& other) noexcept;
    File&& Pass() { return static_cast<File&&>(*this); }

    ~File();

    // Opens path; a path with a ".." component is refused with FILE_ERROR_ACCESS_DENIED before
    // any system call. On failure the file stays invalid and error_details() says why. A
    // created file gets mode 0600 (less the umask).
    void Initialize(const FilePath& path, uint32_t flags);

    bool IsValid() const { return file_.is_valid(); }
    // Whether this open created the file.
    bool created() const { return created_; }
    bool async() const { return async_; }
    Error error_details() const { return error_details_; }

    PlatformFile GetPlatformFile() const { return file_.get(); }
    // Gives up ownership: the caller must close the descriptor.
    PlatformFile TakePlatformFile() { return file_.release(); }
    // Closes the descriptor held (if any) and takes fd.
    void SetPlatformFile(PlatformFile fd) { file_.reset(fd); }

    void Close();

    // The new offset, or -1.
    int64_t Seek(Whence whence, int64_t offset);

    // Read and write until size bytes are done or a call returns 0 or -1. The result is the byte
    // count if any bytes moved, else that call's result: 0 at end of file, -1 on error (errno
    // set). A negative size gives -1. Write on a file opened for appending ignores offset.
    int Read(int64_t offset, char* data, int size);
    int ReadAtCurrentPos(char* data, int size);
    int Write(int64_t offset, const char* data, int size);
    int WriteAtCurrentPos(const char* data, int size);

    // One system call each; the result is that call's.
    int ReadNoBestEffort(int64_t offset, char* data, int size);
    int ReadAtCurrentPosNoBestEffort(char* data, int size);
    int WriteAtCurrentPosNoBestEffort(const char* data, int size);

    // The size, or 0 when fstat fails.
    int64_t GetLength();
    bool SetLength(int64_t length);
    // fsync: the data and metadata reach the disk.
    bool Flush();
    bool SetTimes(Time last_access_time, Time last_modified_time);
    bool GetInfo(Info* info);

    // An advisory write lock of the whole file that does not wait: FILE_OK, or the translated
    // errno when it cannot be had (another process holding it gives EAGAIN or EACCES). The lock
    // belongs to the process and goes with any close of the file in it.
    Error Lock();
    Error Unlock();

    static Error OSErrorToFileError(int saved_errno);
    // The enumerator name ("FILE_ERROR_IO"); an empty string for FILE_ERROR_MAX and any value
    // that is no enumerator.
    static std::string ErrorToString(Error error);

    // Installs the receiver of unmapped errno values; null removes it. The process starts with
    // base::RecordUnknownFileError (base/metrics/file_error_histogram.h), which counts them in the
    // sparse histogram "PlatformFile.UnknownErrors.Posix".
    static void SetUnknownErrorRecorder(UnknownErrorRecorder recorder);

private:
    void InitializeUnsafe(const FilePath& path, uint32_t flags);

    ScopedFD file_;
    Error error_details_;
    bool created_;
    bool async_;

    File(const File&) = delete;
    File& operator=(const File&) = delete;
};

}  // namespace base
