// CacheFileManager: the process's local cache directory.
//
// Each mount process keeps the file data it holds on local disk in slice cache files inside a
// directory of its own, tovrafs_client_data_cache_path_internal (the cache root followed by a
// fresh GUID; the client's start-up fills both path flags, cache_path.h names the files). The
// manager creates that directory at start (mode 0700; cache files are 0600), holds an exclusive
// flock on its "LOCK" file for the life of the process, which is what tells other mount processes
// of the host that the directory is in use, deletes the directories earlier processes left behind
// once nobody holds their lock, closes and deletes dropped slice cache files on one background
// queue, and removes the directory at stop.
//
// A process-wide singleton (GetInstance), created on first use and never destroyed; started by
// FileManager::start before any file is opened and stopped by FileManager::stop after every file
// was closed. clean_cache_file may be called from any thread; start and stop from one.

#pragma once

#include <stdio.h>

#include <string>

#include <gflags/gflags_declare.h>

#include "base/memory/singleton.h"
#include "zthread/execution_queue.h"

DECLARE_bool(tovrafs_auto_delete_useless_cache);

namespace tovrafs {

// Creates directory path, and its missing parents, so that path itself is private to the process's
// user (0700). True when path is a directory afterwards.
bool create_private_directory(const std::string& path);

class CacheFileManager {
public:
    // A slice cache file to close and delete.
    struct CleanTask {
        int fd;
        std::string path;
    };

    static CacheFileManager* GetInstance();

    // Clears and creates the process's directory, takes its lock, deletes leftover directories of
    // ended processes (tovrafs_auto_delete_useless_cache) and starts the clean queue. 0, or -1 when
    // the lock file cannot be opened or locked (the mount must not come up: another process could
    // delete the directory under it). Directories that cannot be cleared or created are logged;
    // the cache-file opens fail later instead.
    int start();
    // Runs every queued clean, releases and deletes the lock file and removes the directory. 0 when
    // the directory is gone, -1 when it could not be removed (files left in it stay).
    int stop();

    // Queues the closing of fd and the deletion of path; returns at once. Tasks run one at a time
    // in queue order; their failures are logged.
    void clean_cache_file(int fd, const std::string& path);

    // The queue's consumer; always 0.
    static int execute_clean_task(void* meta, zthread::TaskIterator<CleanTask>& iter);

private:
    friend struct DefaultSingletonTraits<CacheFileManager>;

    CacheFileManager();
    CacheFileManager(const CacheFileManager&) = delete;
    CacheFileManager& operator=(const CacheFileManager&) = delete;

    // Deletes the directories directly inside root whose name is as long as a GUID, other than
    // own_dir, whose lock file exists and is not held by anyone.
    static void delete_useless_caches(const std::string& root, const std::string& own_dir);

    zthread::ExecutionQueueId<CleanTask> _clean_queue;
    bool _queue_started;
    FILE* _data_cache_flock;  // the open lock file holding the lock; null when none
    std::string _lock_path;
};

}  // namespace tovrafs
