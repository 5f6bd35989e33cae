// The file appender (type "FILE"): each writing thread renders its record and writes it with one
// write() on a descriptor of its own, opened with O_APPEND, so records of different threads
// interleave whole. Before every write the thread checks (under the appender's mutex) whether the
// file was moved or deleted (then it reopens it) and whether it is due for rotation by size or, for
// DATECUT devices, by time.
//
// Devices naming the same path share one appender (registry key "FILE:<host>/<file>"). Files are
// created 0640 and the directory 0750, since log lines carry user paths.

#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <vector>

#include "vexlog/appender/appender.h"

namespace vexspace {

class QuotaChecker;

class FileAppender : public Appender {
public:
    FileAppender();
    // Closes every thread's descriptor of this appender.
    ~FileAppender() override;

    // (Re)opens the file for the calling thread. 0 or -1.
    int open(void* arg) override;
    // Closes the calling thread's descriptor. 0.
    int close(void* arg) override;
    int reset() override;
    int print(Event* event) override;
    int binprint(void* buf, int size) override;
    // Opens the file, reads the quota and scans for old rotated files. 0 or -1.
    int init() override;
    // Reopens a moved file and rotates a due one, for the calling thread. 0 or -1.
    int syncid(void* arg) override;

    // The registered appender of dev's path, or a new one (null when it cannot open its file).
    static Appender* getAppender(vex_device_t* dev);
    static Appender* tryAppender(vex_device_t* dev);

private:
    struct ThreadFile {
        int fd;
        uint64_t inode;
        FileAppender* owner;
    };

    ThreadFile* ThreadRecord(bool create);
    int OpenLocked(ThreadFile* record);
    void CloseThreadFile(ThreadFile* record);
    void Rotate(bool by_size);
    static void ForgetThreadFile(void* record);

    char _file[256];
    struct stat _file_stat;
    int _page;
    time_t _lastcutime;
    pthread_key_t _file_fd_key;
    bool _has_key;
    QuotaChecker* _qc;
    pthread_mutex_t _records_lock;
    std::vector<ThreadFile*> _records;  // every thread's record, so the destructor can close them
};

}  // namespace vexspace
