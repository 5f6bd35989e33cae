#include "base/files/file_operations.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stack>
#include <vector>

#include "base/eintr_wrapper.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/strings/string_printf.h"

namespace base {
namespace {

// mkstemp and mkdtemp replace the six X; the leading dot hides the file.
const char kTempFileNameTemplate[] = ".com.tovrafs.rozoduduru.XXXXXX";

const size_t kMaxPathLength = 4096;

int CallStat(const char* path, struct stat* sb) { return HANDLE_EINTR(stat(path, sb)); }
int CallLstat(const char* path, struct stat* sb) { return HANDLE_EINTR(lstat(path, sb)); }

bool CloseDescriptor(int fd) { return IGNORE_EINTR(close(fd)) == 0; }

bool CreateTemporaryDirInDirImpl(const FilePath& base_dir, const FilePath::StringType& name_template,
                                 FilePath* new_dir) {
    std::string sub_dir = base_dir.Append(name_template).value();
    // mkdtemp edits the buffer in place.
    if (mkdtemp(&sub_dir[0]) == nullptr) {
        return false;
    }
    *new_dir = FilePath(sub_dir);
    return true;
}

}  // namespace

bool CreateDirectoryAndGetError(const FilePath& full_path, File::Error* error,
                                bool create_parents) {
    if (!create_parents) {
        if (!DirectoryExists(full_path) && mkdir(full_path.value().c_str(), 0755) != 0) {
            const int saved_errno = errno;
            // Another thread or process may have made it in between.
            if (!DirectoryExists(full_path)) {
                if (error != nullptr) {
                    *error = File::OSErrorToFileError(saved_errno);
                }
                errno = saved_errno;
                return false;
            }
        }
        return true;
    }

    std::vector<FilePath> subpaths;
    FilePath last_path = full_path;
    subpaths.push_back(full_path);
    for (FilePath path = full_path.DirName(); path.value() != last_path.value();
         path = path.DirName()) {
        subpaths.push_back(path);
        last_path = path;
    }
    for (std::vector<FilePath>::reverse_iterator i = subpaths.rbegin(); i != subpaths.rend();
         ++i) {
        if (DirectoryExists(*i)) {
            continue;
        }
        if (mkdir(i->value().c_str(), 0755) == 0) {
            continue;
        }
        const int saved_errno = errno;
        if (!DirectoryExists(*i)) {
            if (error != nullptr) {
                *error = File::OSErrorToFileError(saved_errno);
            }
            errno = saved_errno;
            return false;
        }
    }
    return true;
}

bool CreateDirectoryAndGetError(const FilePath& full_path, File::Error* error) {
    return CreateDirectoryAndGetError(full_path, error, true);
}

bool CreateDirectory(const FilePath& full_path) {
    return CreateDirectoryAndGetError(full_path, nullptr, true);
}

bool CreateDirectory(const FilePath& full_path, bool create_parent) {
    return CreateDirectoryAndGetError(full_path, nullptr, create_parent);
}

bool DeleteFile(const FilePath& path, bool recursive) {
    const char* path_str = path.value().c_str();
    struct stat file_info;
    if (CallLstat(path_str, &file_info) != 0) {
        // Nothing there is nothing to delete.
        return errno == ENOENT || errno == ENOTDIR;
    }
    if (!S_ISDIR(file_info.st_mode)) {
        return unlink(path_str) == 0;
    }
    if (!recursive) {
        return rmdir(path_str) == 0;
    }

    // Entries are examined with lstat, so a link to a directory is unlinked, never entered: the
    // walk cannot leave the tree.
    std::stack<FilePath> directories;
    directories.push(path);
    FileEnumerator traversal(path, true,
                             FileEnumerator::FILES | FileEnumerator::DIRECTORIES |
                                 FileEnumerator::SHOW_SYM_LINKS);
    for (FilePath current = traversal.Next(); !current.empty(); current = traversal.Next()) {
        if (traversal.GetInfo().IsDirectory()) {
            directories.push(current);
        } else if (unlink(current.value().c_str()) != 0) {
            return false;
        }
    }
    if (traversal.GetError() != File::FILE_OK) {
        return false;
    }
    // A child is always pushed after its parent, so popping removes children first.
    while (!directories.empty()) {
        if (rmdir(directories.top().value().c_str()) != 0) {
            return false;
        }
        directories.pop();
    }
    return true;
}

bool CopyFile(const FilePath& from_path, const FilePath& to_path) {
    if (from_path.ReferencesParent() || to_path.ReferencesParent()) {
        return false;
    }
    return internal::CopyFileUnsafe(from_path, to_path);
}

bool CopyDirectory(const FilePath& from_path, const FilePath& to_path, bool recursive) {
    if (from_path.value().size() >= kMaxPathLength) {
        return false;
    }

    // Refuse to copy a tree into itself, which would never end.
    FilePath real_to_path = to_path;
    if (PathExists(real_to_path)) {
        real_to_path = MakeAbsoluteFilePath(real_to_path);
    } else {
        real_to_path = MakeAbsoluteFilePath(real_to_path.DirName());
    }
    if (real_to_path.empty()) {
        return false;
    }
    const FilePath real_from_path = MakeAbsoluteFilePath(from_path);
    if (real_from_path.empty()) {
        return false;
    }
    if (real_to_path.value().compare(0, real_from_path.value().size(), real_from_path.value()) ==
        0) {
        return false;
    }

    int traverse_type = FileEnumerator::FILES | FileEnumerator::SHOW_SYM_LINKS;
    if (recursive) {
        traverse_type |= FileEnumerator::DIRECTORIES;
    }
    FileEnumerator traversal(from_path, recursive, traverse_type);

    struct stat from_stat;
    if (CallStat(from_path.value().c_str(), &from_stat) < 0) {
        return false;
    }
    // With an existing target directory the top of the tree itself is copied into it.
    FilePath from_path_base = from_path;
    if (recursive && DirectoryExists(to_path)) {
        from_path_base = from_path.DirName();
    }

    for (FilePath current = from_path; !current.empty();) {
        FilePath target_path(to_path);
        if (from_path_base != current &&
            !from_path_base.AppendRelativePath(current, &target_path)) {
            return false;
        }
        if (S_ISDIR(from_stat.st_mode)) {
            if (mkdir(target_path.value().c_str(), from_stat.st_mode & 01777) != 0 &&
                errno != EEXIST) {
                return false;
            }
        } else if (S_ISREG(from_stat.st_mode)) {
            if (!CopyFile(current, target_path)) {
                return false;
            }
        }
        // Links, devices, sockets and pipes are left out.

        current = traversal.Next();
        if (!current.empty()) {
            from_stat = traversal.GetInfo().stat();
        }
    }
    // An unreadable directory would otherwise come out as an empty copy.
    return traversal.GetError() == File::FILE_OK;
}

bool Move(const FilePath& from_path, const FilePath& to_path) {
    if (from_path.ReferencesParent() || to_path.ReferencesParent()) {
        return false;
    }
    return internal::MoveUnsafe(from_path, to_path);
}

bool ReplaceFile(const FilePath& from_path, const FilePath& to_path, File::Error* error) {
    if (rename(from_path.value().c_str(), to_path.value().c_str()) == 0) {
        return true;
    }
    if (error != nullptr) {
        *error = File::OSErrorToFileError(errno);
    }
    return false;
}

namespace internal {

bool CopyFileUnsafe(const FilePath& from_path, const FilePath& to_path) {
    const int infile = HANDLE_EINTR(open(from_path.value().c_str(), O_RDONLY | O_CLOEXEC));
    if (infile < 0) {
        return false;
    }
    const int outfile = HANDLE_EINTR(creat(to_path.value().c_str(), 0666));
    if (outfile < 0) {
        CloseDescriptor(infile);
        return false;
    }

    const size_t kBufferSize = 32768;
    // On the heap: the stacks of user-space threads are small.
    std::unique_ptr<char[]> buffer(new char[kBufferSize]);
    bool result = true;
    for (;;) {
        const ssize_t bytes_read = HANDLE_EINTR(read(infile, buffer.get(), kBufferSize));
        if (bytes_read < 0) {
            result = false;
            break;
        }
        if (bytes_read == 0) {
            break;
        }
        ssize_t bytes_written_per_read = 0;
        do {
            const ssize_t bytes_written_partial = HANDLE_EINTR(
                write(outfile, buffer.get() + bytes_written_per_read, bytes_read - bytes_written_per_read));
            if (bytes_written_partial < 0) {
                result = false;
                break;
            }
            bytes_written_per_read += bytes_written_partial;
        } while (bytes_written_per_read < bytes_read);
        if (!result) {
            break;
        }
    }

    if (!CloseDescriptor(infile)) {
        result = false;
    }
    if (!CloseDescriptor(outfile)) {
        result = false;
    }
    return result;
}

bool MoveUnsafe(const FilePath& from_path, const FilePath& to_path) {
    struct stat to_file_info;
    if (CallStat(to_path.value().c_str(), &to_file_info) == 0) {
        struct stat from_file_info;
        if (CallStat(from_path.value().c_str(), &from_file_info) != 0) {
            return false;
        }
        if (S_ISDIR(to_file_info.st_mode) != S_ISDIR(from_file_info.st_mode)) {
            return false;
        }
    }
    if (rename(from_path.value().c_str(), to_path.value().c_str()) == 0) {
        return true;
    }
    if (!CopyDirectory(from_path, to_path, true)) {
        return false;
    }
    DeleteFile(from_path, true);
    return true;
}

int CreateAndOpenFdForTemporaryFileInDir(const FilePath& directory, FilePath* path) {
    *path = directory.Append(kTempFileNameTemplate);
    std::string tmpdir_string = path->value();
    // mkstemp edits the buffer in place.
    const int fd = HANDLE_EINTR(mkstemp(&tmpdir_string[0]));
    if (fd >= 0) {
        *path = FilePath(tmpdir_string);
    }
    return fd;
}

}  // namespace internal

int GetUniquePathNumber(const FilePath& path, const FilePath::StringType& suffix) {
    const bool have_suffix = !suffix.empty();
    if (!PathExists(path) && (!have_suffix || !PathExists(FilePath(path.value() + suffix)))) {
        return 0;
    }
    for (int count = 1; count <= 100; ++count) {
        const FilePath candidate = path.InsertBeforeExtensionASCII(StringPrintf(" (%d)", count));
        if (!PathExists(candidate) &&
            (!have_suffix || !PathExists(FilePath(candidate.value() + suffix)))) {
            return count;
        }
    }
    return -1;
}

bool CreateTemporaryFile(FilePath* path) {
    FilePath directory;
    if (!GetTempDir(&directory)) {
        return false;
    }
    return CreateTemporaryFileInDir(directory, path);
}

bool CreateTemporaryFileInDir(const FilePath& dir, FilePath* temp_file) {
    const int fd = internal::CreateAndOpenFdForTemporaryFileInDir(dir, temp_file);
    return fd >= 0 && CloseDescriptor(fd);
}

FILE* CreateAndOpenTemporaryFile(FilePath* path) {
    FilePath directory;
    if (!GetTempDir(&directory)) {
        return nullptr;
    }
    return CreateAndOpenTemporaryFileInDir(directory, path);
}

FILE* CreateAndOpenTemporaryFileInDir(const FilePath& dir, FilePath* path) {
    const int fd = internal::CreateAndOpenFdForTemporaryFileInDir(dir, path);
    if (fd < 0) {
        return nullptr;
    }
    FILE* result = fdopen(fd, "a+");
    if (result == nullptr) {
        CloseDescriptor(fd);
    }
    return result;
}

bool CreateTemporaryDirInDir(const FilePath& base_dir, const FilePath::StringType& prefix,
                             FilePath* new_dir) {
    FilePath::StringType name_template = prefix;
    name_template.append("XXXXXX");
    return CreateTemporaryDirInDirImpl(base_dir, name_template, new_dir);
}

bool CreateNewTempDirectory(const FilePath::StringType& prefix, FilePath* new_temp_path) {
    FilePath tmpdir;
    if (!GetTempDir(&tmpdir)) {
        return false;
    }
    return CreateTemporaryDirInDirImpl(tmpdir, kTempFileNameTemplate, new_temp_path);
}

}  // namespace base
