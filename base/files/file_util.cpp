#include "base/files/file_util.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "base/eintr_wrapper.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/scoped_file.h"
#include "base/logging.h"

namespace base {
namespace {

const size_t kPathBufferSize = 4096;

int CallStat(const char* path, struct stat* sb) { return HANDLE_EINTR(stat(path, sb)); }
int CallLstat(const char* path, struct stat* sb) { return HANDLE_EINTR(lstat(path, sb)); }

// Opens path read-only; -1 on failure.
int OpenForReading(const FilePath& path) {
    return HANDLE_EINTR(open(path.value().c_str(), O_RDONLY | O_CLOEXEC));
}

// Reads until size bytes arrived or end of file: the count, or -1 on an error.
ssize_t ReadUpTo(int fd, char* buffer, size_t size) {
    size_t total = 0;
    while (total < size) {
        const ssize_t result = HANDLE_EINTR(read(fd, buffer + total, size - total));
        if (result < 0) {
            return -1;
        }
        if (result == 0) {
            break;
        }
        total += static_cast<size_t>(result);
    }
    return static_cast<ssize_t>(total);
}

// Closes fd, keeping errno of an earlier failure when the close itself works.
bool CloseDescriptor(int fd) { return IGNORE_EINTR(close(fd)) == 0; }

// Reads '\n'-terminated lines from a descriptor, for comparing text files.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd), begin_(0), end_(0), is_eof_(false), is_bad_(false) {}

    // The next line without its '\n', or false at end of file or on an error (see is_bad()).
    bool ReadLine(std::string* line) {
        line->clear();
        bool got_anything = false;
        for (;;) {
            if (begin_ == end_) {
                if (!Fill()) {
                    return got_anything;
                }
            }
            char* const start = buffer_ + begin_;
            char* const newline = static_cast<char*>(memchr(start, '\n', end_ - begin_));
            got_anything = true;
            if (newline != nullptr) {
                line->append(start, newline - start);
                begin_ += (newline - start) + 1;
                return true;
            }
            line->append(start, end_ - begin_);
            begin_ = end_;
        }
    }

    bool is_eof() const { return is_eof_ && begin_ == end_; }
    bool is_bad() const { return is_bad_; }

private:
    bool Fill() {
        if (is_eof_ || is_bad_) {
            return false;
        }
        const ssize_t result = HANDLE_EINTR(read(fd_, buffer_, sizeof(buffer_)));
        if (result < 0) {
            is_bad_ = true;
            return false;
        }
        if (result == 0) {
            is_eof_ = true;
            return false;
        }
        begin_ = 0;
        end_ = static_cast<size_t>(result);
        return true;
    }

    int fd_;
    size_t begin_;
    size_t end_;
    bool is_eof_;
    bool is_bad_;
    char buffer_[4096];
};

void StripLineEnding(std::string* line) {
    while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) {
        line->pop_back();
    }
}

bool VerifySpecificPathControlledByUser(const FilePath& path, uid_t owner_uid,
                                        const std::set<gid_t>& group_gids) {
    struct stat stat_info;
    if (CallLstat(path.value().c_str(), &stat_info) != 0) {
        return false;
    }
    if (S_ISLNK(stat_info.st_mode)) {
        return false;
    }
    if (stat_info.st_uid != owner_uid) {
        return false;
    }
    if ((stat_info.st_mode & S_IWGRP) && group_gids.find(stat_info.st_gid) == group_gids.end()) {
        return false;
    }
    if (stat_info.st_mode & S_IWOTH) {
        return false;
    }
    return true;
}

// Whether an executable mapping of a file in /dev/shm is allowed (a noexec mount forbids it).
bool DetermineDevShmExecutable() {
    FilePath path;
    ScopedFD fd(internal::CreateAndOpenFdForTemporaryFileInDir(FilePath("/dev/shm"), &path));
    if (!fd.is_valid()) {
        return false;
    }
    unlink(path.value().c_str());
    const long system_page_size = sysconf(_SC_PAGESIZE);
    CHECK_GE(system_page_size, 0);
    const size_t page_size = static_cast<size_t>(system_page_size);
    void* mapping = mmap(nullptr, page_size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (mapping == MAP_FAILED) {
        return false;
    }
    const bool result = mprotect(mapping, page_size, PROT_READ | PROT_EXEC) == 0;
    munmap(mapping, page_size);
    return result;
}

}  // namespace

bool PathExists(const FilePath& path) { return access(path.value().c_str(), F_OK) == 0; }

bool PathIsWritable(const FilePath& path) { return access(path.value().c_str(), W_OK) == 0; }

bool DirectoryExists(const FilePath& path) {
    struct stat file_info;
    return CallStat(path.value().c_str(), &file_info) == 0 && S_ISDIR(file_info.st_mode);
}

bool IsLink(const FilePath& path) {
    struct stat file_info;
    return CallLstat(path.value().c_str(), &file_info) == 0 && S_ISLNK(file_info.st_mode);
}

bool GetFileInfo(const FilePath& path, File::Info* info) {
    struct stat file_info;
    if (CallStat(path.value().c_str(), &file_info) != 0) {
        return false;
    }
    info->FromStat(file_info);
    return true;
}

bool GetFileSize(const FilePath& path, int64_t* file_size) {
    File::Info info;
    if (!GetFileInfo(path, &info)) {
        return false;
    }
    *file_size = info.size;
    return true;
}

bool IsDirectoryEmpty(const FilePath& dir) {
    FileEnumerator files(dir, false, FileEnumerator::FILES | FileEnumerator::DIRECTORIES);
    return files.Next().empty() && files.GetError() == File::FILE_OK;
}

int64_t ComputeDirectorySize(const FilePath& root) {
    int64_t running_size = 0;
    FileEnumerator file_iter(root, true, FileEnumerator::FILES);
    while (!file_iter.Next().empty()) {
        running_size += file_iter.GetInfo().GetSize();
    }
    return running_size;
}

bool GetPosixFilePermissions(const FilePath& path, int* mode) {
    struct stat file_info;
    if (CallStat(path.value().c_str(), &file_info) != 0) {
        return false;
    }
    *mode = file_info.st_mode & 0777;
    return true;
}

bool SetPosixFilePermissions(const FilePath& path, int mode) {
    struct stat stat_buf;
    if (CallStat(path.value().c_str(), &stat_buf) != 0) {
        return false;
    }
    const mode_t updated_mode_bits = (stat_buf.st_mode & 07000) | (mode & 0777);
    return HANDLE_EINTR(chmod(path.value().c_str(), updated_mode_bits)) == 0;
}

int GetMaximumPathComponentLength(const FilePath& path) {
    return static_cast<int>(pathconf(path.value().c_str(), _PC_NAME_MAX));
}

bool GetCurrentDirectory(FilePath* dir) {
    char system_buffer[kPathBufferSize] = "";
    if (getcwd(system_buffer, sizeof(system_buffer)) == nullptr) {
        return false;
    }
    *dir = FilePath(system_buffer);
    return true;
}

bool SetCurrentDirectory(const FilePath& path) { return chdir(path.value().c_str()) == 0; }

bool GetTempDir(FilePath* path) {
    const char* tmp = getenv("TMPDIR");
    *path = FilePath(tmp != nullptr ? tmp : "/tmp");
    return true;
}

FilePath GetHomeDir() {
    const char* home_dir = getenv("HOME");
    if (home_dir != nullptr && home_dir[0] != '\0') {
        return FilePath(home_dir);
    }
    FilePath rv;
    GetTempDir(&rv);
    return rv;
}

bool GetShmemTempDir(bool executable, FilePath* path) {
    if (executable) {
        // Concurrent first callers wait for the one probe.
        static const bool s_dev_shm_executable = DetermineDevShmExecutable();
        if (!s_dev_shm_executable) {
            return GetTempDir(path);
        }
    }
    *path = FilePath("/dev/shm");
    return true;
}

FilePath MakeAbsoluteFilePath(const FilePath& input) {
    char full_path[PATH_MAX];
    if (realpath(input.value().c_str(), full_path) == nullptr) {
        return FilePath();
    }
    return FilePath(full_path);
}

bool NormalizeFilePath(const FilePath& path, FilePath* normalized_path) {
    char real_path[PATH_MAX];
    if (realpath(path.value().c_str(), real_path) == nullptr) {
        return false;
    }
    struct stat file_info;
    if (CallStat(real_path, &file_info) != 0 || S_ISDIR(file_info.st_mode)) {
        return false;
    }
    *normalized_path = FilePath(real_path);
    return true;
}

bool ReadSymbolicLink(const FilePath& symlink_path, FilePath* target_path) {
    char buf[kPathBufferSize];
    const ssize_t count = readlink(symlink_path.value().c_str(), buf, sizeof(buf));
    if (count <= 0) {
        target_path->clear();
        return false;
    }
    *target_path = FilePath(FilePath::StringType(buf, count));
    return true;
}

bool CreateSymbolicLink(const FilePath& target_path, const FilePath& symlink_path) {
    return symlink(target_path.value().c_str(), symlink_path.value().c_str()) == 0;
}

bool ContentsEqual(const FilePath& filename1, const FilePath& filename2) {
    ScopedFD file1(OpenForReading(filename1));
    ScopedFD file2(OpenForReading(filename2));
    if (!file1.is_valid() || !file2.is_valid()) {
        return false;
    }
    const size_t kBufferSize = 2056;
    char buffer1[kBufferSize];
    char buffer2[kBufferSize];
    for (;;) {
        const ssize_t count1 = ReadUpTo(file1.get(), buffer1, kBufferSize);
        const ssize_t count2 = ReadUpTo(file2.get(), buffer2, kBufferSize);
        if (count1 < 0 || count2 < 0 || count1 != count2 ||
            memcmp(buffer1, buffer2, static_cast<size_t>(count1)) != 0) {
            return false;
        }
        if (count1 < static_cast<ssize_t>(kBufferSize)) {
            // Both files ended at the same place.
            return true;
        }
    }
}

bool TextContentsEqual(const FilePath& filename1, const FilePath& filename2) {
    ScopedFD file1(OpenForReading(filename1));
    ScopedFD file2(OpenForReading(filename2));
    if (!file1.is_valid() || !file2.is_valid()) {
        return false;
    }
    std::unique_ptr<LineReader> reader1(new LineReader(file1.get()));
    std::unique_ptr<LineReader> reader2(new LineReader(file2.get()));
    std::string line1;
    std::string line2;
    for (;;) {
        const bool has_line1 = reader1->ReadLine(&line1);
        const bool has_line2 = reader2->ReadLine(&line2);
        if (reader1->is_bad() || reader2->is_bad() || has_line1 != has_line2) {
            return false;
        }
        if (!has_line1) {
            return true;
        }
        StripLineEnding(&line1);
        StripLineEnding(&line2);
        if (line1 != line2) {
            return false;
        }
    }
}

bool VerifyPathControlledByUser(const FilePath& base, const FilePath& path, uid_t owner_uid,
                                const std::set<gid_t>& group_gids) {
    if (base != path && !base.IsParent(path)) {
        return false;
    }
    std::vector<FilePath::StringType> base_components;
    std::vector<FilePath::StringType> path_components;
    base.GetComponents(&base_components);
    path.GetComponents(&path_components);

    FilePath current_path = base;
    if (!VerifySpecificPathControlledByUser(current_path, owner_uid, group_gids)) {
        return false;
    }
    for (size_t i = base_components.size(); i < path_components.size(); ++i) {
        current_path = current_path.Append(path_components[i]);
        if (!VerifySpecificPathControlledByUser(current_path, owner_uid, group_gids)) {
            return false;
        }
    }
    return true;
}

bool ReadFileToString(const FilePath& path, std::string* contents, size_t max_size) {
    if (contents != nullptr) {
        contents->clear();
    }
    if (path.ReferencesParent()) {
        return false;
    }
    ScopedFD file(OpenForReading(path));
    if (!file.is_valid()) {
        return false;
    }
    // Read straight into *contents, sized by the file's own size when it has one, so a small
    // file costs no 64 KiB buffer; without *contents, into a scratch buffer on the heap (the
    // stacks of user-space threads are small).
    const size_t kChunkSize = 1 << 16;
    size_t chunk_size = kChunkSize;
    struct stat file_info;
    if (contents != nullptr && fstat(file.get(), &file_info) == 0 && S_ISREG(file_info.st_mode) &&
        file_info.st_size > 0 && static_cast<uint64_t>(file_info.st_size) < kChunkSize) {
        // One byte more than the size, so that the first read already sees the end.
        chunk_size = static_cast<size_t>(file_info.st_size) + 1;
    }
    std::unique_ptr<char[]> scratch;
    if (contents == nullptr) {
        scratch.reset(new char[kChunkSize]);
    }
    size_t size = 0;
    for (;;) {
        char* chunk;
        if (contents != nullptr) {
            contents->resize(size + chunk_size);
            chunk = &(*contents)[size];
        } else {
            chunk = scratch.get();
        }
        const ssize_t read_count = ReadUpTo(file.get(), chunk, chunk_size);
        if (read_count < 0) {
            if (contents != nullptr) {
                contents->resize(size);
            }
            return false;
        }
        const size_t length = static_cast<size_t>(read_count);
        if (length > max_size - size) {
            if (contents != nullptr) {
                contents->resize(max_size);
            }
            return false;
        }
        size += length;
        if (contents != nullptr) {
            contents->resize(size);
        }
        if (length < chunk_size) {
            return true;
        }
        chunk_size = kChunkSize;
    }
}

bool ReadFileToString(const FilePath& path, std::string* contents) {
    return ReadFileToString(path, contents, std::numeric_limits<size_t>::max());
}

int ReadFile(const FilePath& filename, char* data, int max_size) {
    const int fd = OpenForReading(filename);
    if (fd < 0) {
        return -1;
    }
    const ssize_t bytes_read = HANDLE_EINTR(read(fd, data, max_size));
    if (!CloseDescriptor(fd)) {
        return -1;
    }
    return static_cast<int>(bytes_read);
}

int WriteFile(const FilePath& filename, const char* data, int size) {
    const int fd = HANDLE_EINTR(creat(filename.value().c_str(), 0644));
    if (fd < 0) {
        return -1;
    }
    const int bytes_written = WriteFileDescriptor(fd, data, size);
    if (!CloseDescriptor(fd)) {
        return -1;
    }
    return bytes_written;
}

int AppendToFile(const FilePath& filename, const char* data, int size) {
    const int fd = HANDLE_EINTR(open(filename.value().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (fd < 0) {
        return -1;
    }
    const int bytes_written = WriteFileDescriptor(fd, data, size);
    if (!CloseDescriptor(fd)) {
        return -1;
    }
    return bytes_written;
}

int WriteFileDescriptor(int fd, const char* data, int size) {
    ssize_t bytes_written_total = 0;
    while (bytes_written_total < size) {
        const ssize_t bytes_written_partial =
            HANDLE_EINTR(write(fd, data + bytes_written_total, size - bytes_written_total));
        if (bytes_written_partial < 0) {
            return -1;
        }
        bytes_written_total += bytes_written_partial;
    }
    return static_cast<int>(bytes_written_total);
}

bool ReadFromFD(int fd, char* buffer, size_t bytes) {
    size_t total_read = 0;
    while (total_read < bytes) {
        const ssize_t bytes_read = HANDLE_EINTR(read(fd, buffer + total_read, bytes - total_read));
        if (bytes_read <= 0) {
            break;
        }
        total_read += static_cast<size_t>(bytes_read);
    }
    return total_read == bytes;
}

FILE* OpenFile(const FilePath& filename, const char* mode) {
    FILE* result = nullptr;
    do {
        result = fopen(filename.value().c_str(), mode);
    } while (result == nullptr && errno == EINTR);
    return result;
}

bool CloseFile(FILE* file) {
    if (file == nullptr) {
        return true;
    }
    return fclose(file) == 0;
}

bool TruncateFile(FILE* file) {
    if (file == nullptr) {
        return false;
    }
    const long current_offset = ftell(file);
    if (current_offset == -1) {
        return false;
    }
    const int fd = fileno(file);
    return HANDLE_EINTR(ftruncate(fd, current_offset)) == 0;
}

FILE* FileToFILE(File file, const char* mode) {
    FILE* stream = fdopen(file.GetPlatformFile(), mode);
    if (stream != nullptr) {
        (void)file.TakePlatformFile();
    }
    return stream;
}

bool TouchFile(const FilePath& path, const Time& last_accessed, const Time& last_modified) {
    File file(path, File::FLAG_OPEN | File::FLAG_WRITE_ATTRIBUTES);
    if (!file.IsValid()) {
        return false;
    }
    return file.SetTimes(last_accessed, last_modified);
}

}  // namespace base
