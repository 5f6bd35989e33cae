// base::FileEnumerator: walks a directory, or a whole tree, and yields the full path of every
// entry with its stat record.
//
// Directories are reported before their contents, and the tree is walked depth first (the
// directory found last is read first). Order within one directory is readdir's. "." is never
// reported; ".." only with INCLUDE_DOT_DOT, and a recursive walk never descends into it.
// A directory that cannot be read is skipped and remembered in GetError(), so that callers which
// need the whole tree can tell an unreadable directory from an empty one. Entries whose stat
// fails are reported with a zeroed record. One enumerator belongs to one thread.

#pragma once

#include <sys/stat.h>

#include <stack>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/time/time.h"

namespace base {

class FileEnumerator {
public:
    // One entry of a directory.
    class FileInfo {
    public:
        FileInfo();
        ~FileInfo();

        bool IsDirectory() const;
        // The bare entry name, without the directory.
        FilePath GetName() const { return filename_; }
        int64_t GetSize() const { return stat_.st_size; }
        Time GetLastModifiedTime() const;
        const struct stat& stat() const { return stat_; }

    private:
        friend class FileEnumerator;

        struct stat stat_;
        FilePath filename_;
    };

    enum FileType {
        FILES = 1 << 0,            // everything that is not a directory
        DIRECTORIES = 1 << 1,
        INCLUDE_DOT_DOT = 1 << 2,  // report the ".." entries too
        SHOW_SYM_LINKS = 1 << 4,   // examine entries with lstat: links are never followed
    };

    // file_type is a set of FileType bits. Without SHOW_SYM_LINKS a link to a directory is a
    // directory and a recursive walk enters it.
    FileEnumerator(const FilePath& root_path, bool recursive, int file_type);
    // Reports (and, when recursive, enters) only entries whose full path matches pattern, an
    // fnmatch pattern appended to root_path; '*' also matches '/'. An empty pattern matches
    // everything.
    FileEnumerator(const FilePath& root_path, bool recursive, int file_type,
                   const FilePath::StringType& pattern);
    ~FileEnumerator();

    // The full path of the next entry, or an empty path when there is none.
    FilePath Next();

    // The entry that Next() returned last.
    FileInfo GetInfo() const;

    // FILE_OK, or the error of the first directory that could not be read (the root included).
    File::Error GetError() const { return error_; }

    // Reads every entry of source, "." and ".." included, into *entries (appending). False
    // when the directory cannot be opened or read.
    static bool ReadDirectory(std::vector<FileInfo>* entries, const FilePath& source,
                              bool show_links);

protected:
    // True for "." always and for ".." unless INCLUDE_DOT_DOT.
    bool ShouldSkip(const FilePath& path);

private:
    std::vector<FileInfo> directory_entries_;
    size_t current_directory_entry_;
    FilePath root_path_;
    bool recursive_;
    int file_type_;
    FilePath::StringType pattern_;
    std::stack<FilePath> pending_paths_;
    File::Error error_;

    FileEnumerator(const FileEnumerator&) = delete;
    FileEnumerator& operator=(const FileEnumerator&) = delete;
};

}  // namespace base
