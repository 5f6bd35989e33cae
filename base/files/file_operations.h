// Changes to the file system: creating directory trees, deleting (recursively), copying files and
// trees, moving and replacing, and creating temporary files and directories.
//
// Free functions over POSIX calls, next to the queries of file_util.h. Failure shows in the result
// (false, -1 or null) with errno as the failing call left it; nothing logs, and partial work is not
// undone: a failed recursive delete leaves what it did not reach, a failed copy what it copied.
// Calls that a signal can interrupt are repeated.

#pragma once

#include <stdio.h>

#include <string>

#include "base/files/file.h"
#include "base/files/file_path.h"

namespace base {

// Directories --------------------------------------------------------------------------------------

// Creates path with mode 0755 (less the umask); with create_parents, every missing directory
// above it too. True when path is a directory afterwards, also when it was one before. On failure
// *error (when not null) receives the translated errno: a missing parent without create_parents
// gives FILE_ERROR_NOT_FOUND; a regular file where a directory should be gives
// FILE_ERROR_NOT_A_DIRECTORY without parents and FILE_ERROR_EXISTS with them.
bool CreateDirectoryAndGetError(const FilePath& path, File::Error* error, bool create_parents);
bool CreateDirectoryAndGetError(const FilePath& path, File::Error* error);
bool CreateDirectory(const FilePath& path);
bool CreateDirectory(const FilePath& path, bool create_parent);

// Deleting -----------------------------------------------------------------------------------------

// Deletes path: a file or link is unlinked, a directory removed; with recursive, everything in it
// first. Links are removed, never followed, so nothing outside the tree is touched. True when
// path is gone, also when it never existed; false at the first entry that cannot be removed or
// when some directory of the tree cannot be read.
bool DeleteFile(const FilePath& path, bool recursive);

// Copying and moving -----------------------------------------------------------------------------

// Copies the bytes of from into to (created with mode 0666 less the umask, or truncated). False
// when either path has a ".." component.
bool CopyFile(const FilePath& from, const FilePath& to);

// Copies from into to. Without recursive: from and its files (not its subdirectories). With
// recursive: the whole tree; when to is an existing directory the copy lands in
// to/<base name of from>, else to becomes the copy. Directories keep their permission bits,
// regular files are copied, links and special files are left out. Refuses (before copying
// anything) a from path of 4096 bytes or more, and a target inside from or a sibling whose name
// extends from's. False when some directory of from cannot be read.
bool CopyDirectory(const FilePath& from, const FilePath& to, bool recursive);

// rename(), or across file systems a recursive copy followed by deleting from. Refuses paths with
// a ".." component, and replacing a directory by a non-directory or the other way round.
bool Move(const FilePath& from, const FilePath& to);

// rename(from, to); on failure *error (when not null) receives the translated errno.
bool ReplaceFile(const FilePath& from, const FilePath& to, File::Error* error);

namespace internal {
// CopyFile and Move without the ".." check.
bool CopyFileUnsafe(const FilePath& from, const FilePath& to);
bool MoveUnsafe(const FilePath& from, const FilePath& to);
// Creates a new hidden file in dir with a unique name (mode 0600) and opens it for reading and
// writing: the descriptor, or -1. *path receives the name.
int CreateAndOpenFdForTemporaryFileInDir(const FilePath& dir, FilePath* path);
}  // namespace internal

// Unique names -----------------------------------------------------------------------------------

// 0 when neither path nor path + suffix exists; else the first n in 1..100 for which neither
// "path (n)" (inserted before the extension: "report (1).txt") nor the same plus suffix exists;
// -1 when all are taken. The answer can be stale by the time the caller uses it.
int GetUniquePathNumber(const FilePath& path, const FilePath::StringType& suffix);

// Temporary files and directories -----------------------------------------------------------------
// Names are made by mkstemp and mkdtemp, so a new file or directory never replaces an existing
// one; files get mode 0600 and directories 0700.

// A new empty file in GetTempDir() (or dir); its name in *path.
bool CreateTemporaryFile(FilePath* path);
bool CreateTemporaryFileInDir(const FilePath& dir, FilePath* temp_file);
// The same, opened as a stream with mode "a+"; null on failure.
FILE* CreateAndOpenTemporaryFile(FilePath* path);
FILE* CreateAndOpenTemporaryFileInDir(const FilePath& dir, FilePath* path);

// A new directory named prefix followed by six random characters in base_dir.
bool CreateTemporaryDirInDir(const FilePath& base_dir, const FilePath::StringType& prefix,
                             FilePath* new_dir);
// A new directory in GetTempDir(); prefix is not used.
bool CreateNewTempDirectory(const FilePath::StringType& prefix, FilePath* new_temp_path);

}  // namespace base
