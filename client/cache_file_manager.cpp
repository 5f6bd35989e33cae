#include "client/cache_file_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gflags/gflags.h>

#include "base/files/dir_reader_posix.h"
#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "client/cache_path.h"
#include "zthread/zthread.h"

DEFINE_bool(tovrafs_auto_delete_useless_cache, true,
            "whether enable delete useless data cache that is leak when tovramount exit");

namespace tovrafs {

namespace {

const char kLockFileName[] = "LOCK";
// The length of a GUID in text form, 8-4-4-4-12 hexadecimal digits.
const size_t kGuidLength = 36;

std::string join_path(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') {
        return dir + name;
    }
    return dir + "/" + name;
}

bool is_real_directory(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool create_private_directory(const std::string& path) {
    const base::FilePath dir(path);
    const base::FilePath parent = dir.DirName();
    if (parent != dir && !base::CreateDirectory(parent, true)) {
        return false;
    }
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    // A link where the directory should be is refused: the cache files must land in a directory
    // this process made.
    if (!is_real_directory(path)) {
        errno = ENOTDIR;
        return false;
    }
    return chmod(path.c_str(), 0700) == 0;
}

CacheFileManager* CacheFileManager::GetInstance() { return Singleton<CacheFileManager>::get(); }

CacheFileManager::CacheFileManager()
    : _clean_queue{0}, _queue_started(false), _data_cache_flock(nullptr) {}

int CacheFileManager::start() {
    const std::string dir = FLAGS_tovrafs_client_data_cache_path_internal;
    if (!base::DeleteFile(base::FilePath(dir), true)) {
        LOG(FATAL) << "clear cache dir failed, path: " << dir << ", errno: " << errno;
    }
    if (!create_private_directory(dir)) {
        LOG(FATAL) << "create cache dir failed, path: " << dir << ", errno: " << errno;
    }
    if (_data_cache_flock != nullptr) {
        LOG(FATAL) << "duplicate flock";
        fclose(_data_cache_flock);
        _data_cache_flock = nullptr;
    }
    _lock_path = join_path(dir, kLockFileName);
    const int fd = open(_lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FILE* lock_file = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (lock_file == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        LOG(ERROR) << "fail to open " << _lock_path;
        return -1;
    }
    if (flock(fileno(lock_file), LOCK_EX | LOCK_NB) != 0) {
        LOG(ERROR) << "fail to lock " << _lock_path;
        fclose(lock_file);
        return -1;
    }
    _data_cache_flock = lock_file;
    LOG(INFO) << "succ to keep flock:" << _lock_path;
    if (FLAGS_tovrafs_auto_delete_useless_cache) {
        delete_useless_caches(FLAGS_tovrafs_client_data_cache_path, dir);
    }
    if (chmod(dir.c_str(), 0700) != 0) {
        LOG(FATAL) << "fail to chmod, path: " << dir << ", errno: " << errno;
    }
    if (!_queue_started) {
        const int rc = zthread::execution_queue_start(&_clean_queue, nullptr, execute_clean_task,
                                                      nullptr);
        if (rc != 0) {
            LOG(FATAL) << "fail to start clean queue, rc: " << rc;
        } else {
            _queue_started = true;
        }
    }
    return 0;
}

void CacheFileManager::delete_useless_caches(const std::string& root, const std::string& own_dir) {
    base::DirReaderPosix reader(root.c_str());
    if (!reader.IsValid()) {
        LOG(WARNING) << "fail to list cache root " << root << ", errno: " << errno;
        return;
    }
    while (reader.Next()) {
        const std::string name = reader.name();
        if (name.size() != kGuidLength) {
            continue;
        }
        const std::string candidate = join_path(root, name);
        if (candidate == own_dir || !is_real_directory(candidate)) {
            continue;
        }
        const std::string lock_path = join_path(candidate, kLockFileName);
        const int fd = open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            continue;
        }
        // A process that has just made its directory takes the lock a moment later.
        zthread_usleep(100000);
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            LOG(INFO) << "find data cache is using, path:" << candidate;
        } else if (base::DeleteFile(base::FilePath(candidate), true)) {
            LOG(WARNING) << "succ to delete useless data cache, path:" << candidate;
        } else {
            LOG(WARNING) << "fail to delete " << candidate;
        }
        close(fd);
    }
}

int CacheFileManager::stop() {
    if (_queue_started) {
        if (zthread::execution_queue_stop(_clean_queue) != 0) {
            LOG(FATAL) << "fail to stop clean queue";
        }
        if (zthread::execution_queue_join(_clean_queue) != 0) {
            LOG(FATAL) << "fail to join clean queue";
        }
        _queue_started = false;
    }
    if (_data_cache_flock != nullptr) {
        flock(fileno(_data_cache_flock), LOCK_UN);
        fclose(_data_cache_flock);
        _data_cache_flock = nullptr;
        LOG(INFO) << "succ to release flock:" << _lock_path;
        unlink(_lock_path.c_str());
    }
    const std::string dir = FLAGS_tovrafs_client_data_cache_path_internal;
    if (rmdir(dir.c_str()) != 0) {
        LOG(WARNING) << "fail to remove cache dir " << dir << ", errno: " << errno;
        return -1;
    }
    return 0;
}

void CacheFileManager::clean_cache_file(int fd, const std::string& path) {
    CleanTask task{fd, path};
    const int rc = zthread::execution_queue_execute(_clean_queue, task);
    if (rc == 0) {
        return;
    }
    // Without the queue the file is cleaned here, so that neither the descriptor nor the file is
    // left behind.
    LOG(ERROR) << "fail to queue clean of cache file, path: " << path << ", rc: " << rc;
    if (fd >= 0 && close(fd) != 0) {
        LOG(ERROR) << "fail to close cache file, path: " << path << ", errno: " << errno;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        LOG(ERROR) << "fail to delete cache file, path: " << path << ", errno: " << errno;
    }
}

int CacheFileManager::execute_clean_task(void* meta, zthread::TaskIterator<CleanTask>& iter) {
    if (iter.is_queue_stopped()) {
        return 0;
    }
    for (; iter; ++iter) {
        if (iter->fd >= 0 && close(iter->fd) != 0) {
            LOG(ERROR) << "fail to close cache file" << ", path: " << iter->path
                       << ", errno: " << errno;
        }
        if (unlink(iter->path.c_str()) != 0 && errno != ENOENT) {
            LOG(ERROR) << "fail to delete cache file" << ", path: " << iter->path
                       << ", errno: " << errno;
        }
    }
    return 0;
}

}  // namespace tovrafs
