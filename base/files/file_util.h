// Questions about files, and reading and writing whole files.
//
// Free functions over POSIX calls; the ones that create, copy, move and delete are in
// file_operations.h. Every function reports failure by its result (false, -1, null or an empty
// path) and leaves errno as the failing call set it; none logs. Calls that a signal can interrupt
// are repeated. All are thread-safe as far as the file system is: two threads working on the same
// names see each other's changes.

#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <limits>
#include <set>
#include <string>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/time/time.h"

namespace base {

// Queries ----------------------------------------------------------------------------------------

bool PathExists(const FilePath& path);
// Whether the caller may write to path (access(W_OK)).
bool PathIsWritable(const FilePath& path);
// Whether path is a directory, a link to one included.
bool DirectoryExists(const FilePath& path);
// Whether path itself is a symbolic link.
bool IsLink(const FilePath& path);

// stat() of path into *info.
bool GetFileInfo(const FilePath& path, File::Info* info);
bool GetFileSize(const FilePath& path, int64_t* file_size);

// True when dir could be read and holds no entry but "." and "..". A directory that does not
// exist or cannot be read is not empty: the answer is false.
bool IsDirectoryEmpty(const FilePath& dir);

// The sum of the sizes of every non-directory below root, links followed.
int64_t ComputeDirectorySize(const FilePath& root);

// The 0777 bits of path's mode.
bool GetPosixFilePermissions(const FilePath& path, int* mode);
// Sets the 0777 bits of path's mode to those of mode, keeping the set-user-id, set-group-id
// and sticky bits.
bool SetPosixFilePermissions(const FilePath& path, int mode);

// The longest name the file system of path allows, or -1.
int GetMaximumPathComponentLength(const FilePath& path);

bool GetCurrentDirectory(FilePath* dir);
bool SetCurrentDirectory(const FilePath& path);

// $TMPDIR when set (even to an empty value), else "/tmp". Always true.
bool GetTempDir(FilePath* path);
// $HOME when set and not empty, else GetTempDir().
FilePath GetHomeDir();
// "/dev/shm", except with executable set when /dev/shm does not allow executable mappings:
// then GetTempDir(). The probe runs once per process.
bool GetShmemTempDir(bool executable, FilePath* path);

// realpath() of input, or an empty path when it fails.
FilePath MakeAbsoluteFilePath(const FilePath& input);
// realpath() of path into *normalized, only when it names an existing non-directory.
bool NormalizeFilePath(const FilePath& path, FilePath* normalized);

// The target of the link (up to 4096 bytes); on failure *target is cleared.
bool ReadSymbolicLink(const FilePath& symlink, FilePath* target);
bool CreateSymbolicLink(const FilePath& target, const FilePath& symlink);

// Whether the two files hold the same bytes. False when either cannot be opened.
bool ContentsEqual(const FilePath& filename1, const FilePath& filename2);
// Whether the two files hold the same lines, ignoring line endings ("\r\n" equals "\n", and a
// missing final newline counts as one).
bool TextContentsEqual(const FilePath& filename1, const FilePath& filename2);

// Whether path and every directory from base down to it are safe from other users: each exists
// (lstat), is no symbolic link, belongs to owner_uid, is group-writable only for a group in
// group_gids and is not writable by others. base must be path or an ancestor of it.
bool VerifyPathControlledByUser(const FilePath& base, const FilePath& path, uid_t owner_uid,
                                const std::set<gid_t>& group_gids);

// Reading and writing ---------------------------------------------------------------------------

// Reads the whole file into *contents (emptied first; may be null to only check readability).
// A path with a ".." component is refused without opening anything. With more than max_size
// bytes the first max_size land in *contents and the result is false; exactly max_size bytes
// is success.
bool ReadFileToString(const FilePath& path, std::string* contents, size_t max_size);
bool ReadFileToString(const FilePath& path, std::string* contents);

// One read() of at most max_size bytes from the start of the file: the bytes read, or -1.
int ReadFile(const FilePath& filename, char* data, int max_size);
// Creates or truncates the file (mode 0644 less the umask) and writes size bytes: size, or -1.
int WriteFile(const FilePath& filename, const char* data, int size);
// Appends to an existing file: size, or -1.
int AppendToFile(const FilePath& filename, const char* data, int size);

// Writes all size bytes: size, or -1 at the first failed write.
int WriteFileDescriptor(int fd, const char* data, int size);
// Reads exactly bytes bytes; false on an error or end of file first.
bool ReadFromFD(int fd, char* buffer, size_t bytes);

// fopen(); null on failure.
FILE* OpenFile(const FilePath& filename, const char* mode);
// fclose(); true for a null file.
bool CloseFile(FILE* file);
// Cuts the file at the stream's current offset.
bool TruncateFile(FILE* file);
// A stream over file's descriptor: on success the stream owns it; on failure it is closed with
// file.
FILE* FileToFILE(File file, const char* mode);

// Sets the access and modification times of an existing file.
bool TouchFile(const FilePath& path, const Time& last_accessed, const Time& last_modified);

}  // namespace base
