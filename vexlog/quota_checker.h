// Keeps the names of the newest rotated files of one file appender's device, up to the number its
// quota allows (a total size for SIZECUT devices, a span of time for DATECUT devices), and removes
// older ones through a thread of its own, so removing files never blocks a writer. Its first call
// scans the log directory for rotated files left by earlier runs.
//
// Only files whose names the appender itself makes ("<file>.<time suffix>" with an optional
// ".<n>") are ever counted or removed.
//
// Owned by its appender. check_quota runs under the appender's mutex; the removal queue has a lock
// of its own.

#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "vexlog/xqueue.h"
#include "vexlog/xthread.h"

#define UNLINK_QUEUESIZE 1024
#define MAX_UNLINK_FILES 10
#define UNLINK_DEF_TIMEOUT 60

namespace vexspace {

class Appender;

struct filetime {
    std::string filepath;
    int64_t time;
};

class QuotaChecker {
public:
    // ap must outlive the checker. Starts the removal thread (a diagnostic when it cannot: the
    // checker then works but removes nothing).
    explicit QuotaChecker(Appender* ap);
    // Stops the removal thread and removes what is still queued.
    ~QuotaChecker();

    // First call (mvfile null): reads the quota and scans the directory. Later calls: mvfile is
    // the file just rotated; the oldest remembered file is queued for removal once the quota is
    // full. 0, or -1 when the first scan failed.
    int check_quota(const char* mvfile);
    // Queues name for removal; dropped when 1024 names wait already.
    void schedule_file_removal(const std::string& name);

    int quota_filenum() const { return _quota_filenum; }

private:
    void read_conf();
    int first_scan();
    static int removal_cycle(void* self);

    int _quota_size;
    int _quota_day;
    int _quota_hour;
    int _quota_min;
    int _quota_filenum;
    int _ftsize;
    int _head;
    std::vector<filetime> _ft;
    Appender* _ap;
    XSigQu<std::string> _unlink_queue;
    std::string _unlinkbuf[MAX_UNLINK_FILES];
    XThread _async_thread;
    bool _first;
};

// Whether suffix (what follows "<file>.") is a rotated-file suffix of the time format fmt, whose
// expansions are len characters: a time that parses, alone or followed by "." and a non-zero number.
bool compare_backup_file_suffix(const char* suffix, const char* fmt, int len);

// The suffix format (fmt, or the default for null or empty) and the length of the current time
// formatted with it. 0, or -1 (out_fmt null, out_len 0) when that length is not 1..256.
int get_backup_file_suffix_time_fmt(const char* fmt, const char** out_fmt, int* out_len);

}  // namespace vexspace
