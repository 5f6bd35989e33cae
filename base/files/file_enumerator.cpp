#include "base/files/file_enumerator.h"

#include <dirent.h>
#include <errno.h>
#include <fnmatch.h>
#include <string.h>

#include "base/eintr_wrapper.h"

namespace base {

FileEnumerator::FileInfo::FileInfo() { memset(&stat_, 0, sizeof(stat_)); }

FileEnumerator::FileInfo::~FileInfo() {}

bool FileEnumerator::FileInfo::IsDirectory() const { return S_ISDIR(stat_.st_mode); }

Time FileEnumerator::FileInfo::GetLastModifiedTime() const {
    return Time::FromTimeT(stat_.st_mtime);
}

FileEnumerator::FileEnumerator(const FilePath& root_path, bool recursive, int file_type)
    : current_directory_entry_(0),
      root_path_(root_path),
      recursive_(recursive),
      file_type_(file_type),
      error_(File::FILE_OK) {
    pending_paths_.push(root_path);
}

FileEnumerator::FileEnumerator(const FilePath& root_path, bool recursive, int file_type,
                               const FilePath::StringType& pattern)
    : current_directory_entry_(0),
      root_path_(root_path),
      recursive_(recursive),
      file_type_(file_type),
      pattern_(pattern.empty() ? FilePath::StringType() : root_path.Append(pattern).value()),
      error_(File::FILE_OK) {
    pending_paths_.push(root_path);
}

FileEnumerator::~FileEnumerator() {}

FilePath FileEnumerator::Next() {
    ++current_directory_entry_;
    while (current_directory_entry_ >= directory_entries_.size()) {
        if (pending_paths_.empty()) {
            return FilePath();
        }
        root_path_ = pending_paths_.top().StripTrailingSeparators();
        pending_paths_.pop();

        std::vector<FileInfo> entries;
        if (!ReadDirectory(&entries, root_path_, (file_type_ & SHOW_SYM_LINKS) != 0)) {
            if (error_ == File::FILE_OK) {
                error_ = File::OSErrorToFileError(errno);
                if (error_ == File::FILE_OK) {
                    error_ = File::FILE_ERROR_FAILED;
                }
            }
            continue;
        }

        directory_entries_.clear();
        current_directory_entry_ = 0;
        for (const FileInfo& entry : entries) {
            const FilePath full_path = root_path_.Append(entry.filename_);
            if (ShouldSkip(full_path)) {
                continue;
            }
            if (!pattern_.empty() &&
                fnmatch(pattern_.c_str(), full_path.value().c_str(), FNM_NOESCAPE) != 0) {
                continue;
            }
            // ".." leads back up; entering it would walk the tree again without end.
            if (recursive_ && entry.IsDirectory() &&
                entry.filename_.value() != FilePath::kParentDirectory) {
                pending_paths_.push(full_path);
            }
            if ((entry.IsDirectory() && (file_type_ & DIRECTORIES)) ||
                (!entry.IsDirectory() && (file_type_ & FILES))) {
                directory_entries_.push_back(entry);
            }
        }
    }
    return root_path_.Append(directory_entries_[current_directory_entry_].filename_);
}

FileEnumerator::FileInfo FileEnumerator::GetInfo() const {
    return directory_entries_[current_directory_entry_];
}

bool FileEnumerator::ShouldSkip(const FilePath& path) {
    const FilePath::StringType basename = path.BaseName().value();
    return basename == FilePath::kCurrentDirectory ||
           (basename == FilePath::kParentDirectory && !(file_type_ & INCLUDE_DOT_DOT));
}

bool FileEnumerator::ReadDirectory(std::vector<FileInfo>* entries, const FilePath& source,
                                   bool show_links) {
    DIR* dir = opendir(source.value().c_str());
    if (dir == nullptr) {
        return false;
    }
    bool is_complete = true;
    for (;;) {
        errno = 0;
        const struct dirent* dent = readdir(dir);
        if (dent == nullptr) {
            // readdir reports an error only through errno.
            is_complete = errno == 0;
            break;
        }
        FileInfo info;
        info.filename_ = FilePath(dent->d_name);
        const FilePath full_name = source.Append(dent->d_name);
        const int result = show_links ? HANDLE_EINTR(lstat(full_name.value().c_str(), &info.stat_))
                                      : HANDLE_EINTR(stat(full_name.value().c_str(), &info.stat_));
        if (result < 0) {
            memset(&info.stat_, 0, sizeof(info.stat_));
        }
        entries->push_back(info);
    }
    const int saved_errno = errno;
    closedir(dir);
    errno = saved_errno;
    return is_complete;
}

}  // namespace base
