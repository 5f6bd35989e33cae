#include "vexlog/quota_checker.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "vexlog/appender/appender.h"
#include "vexlog/appender/rotation.h"
#include "vexlog/diagnostic.h"
#include "zulib/zu_conf.h"

namespace vexspace {
namespace {

bool StartsWith(const char* text, const std::string& prefix) {
    return strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

}  // namespace

QuotaChecker::QuotaChecker(Appender* ap)
    : _quota_size(0), _quota_day(0), _quota_hour(0), _quota_min(0), _quota_filenum(0), _ftsize(0), _head(0),
      _ap(ap), _first(true) {
    _unlink_queue.create(UNLINK_QUEUESIZE);
    if (_async_thread.start(removal_cycle, this) != 0) {
        VEXLOG_DIAGNOSTIC("cannot create async routine thread, err: %m\n");
    }
}

QuotaChecker::~QuotaChecker() {
    _unlink_queue.stop_working();
    _async_thread.join();
    std::string names[MAX_UNLINK_FILES];
    int taken;
    while ((taken = _unlink_queue.drain(names, MAX_UNLINK_FILES)) > 0) {
        for (int i = 0; i < taken; ++i) unlink(names[i].c_str());
    }
}

int QuotaChecker::removal_cycle(void* arg) {
    QuotaChecker* self = static_cast<QuotaChecker*>(arg);
    int taken = self->_unlink_queue.pop_backs(self->_unlinkbuf, MAX_UNLINK_FILES, UNLINK_DEF_TIMEOUT * 1000L);
    if (taken < 0) return XTHREAD_STOP;
    for (int i = 0; i < taken; ++i) unlink(self->_unlinkbuf[i].c_str());
    return 0;
}

void QuotaChecker::schedule_file_removal(const std::string& name) {
    xAutoLock guard(_unlink_queue.mutex());
    if (_unlink_queue.is_working_locked() && _unlink_queue.size_locked() < UNLINK_QUEUESIZE) {
        _unlink_queue.push_front_locked(name);
    }
}

void QuotaChecker::read_conf() {
    const vex_device_t& dev = _ap->device();
    struct Item {
        const char* key;
        int* value;
    } items[] = {{"QUOTA_SIZE", &_quota_size}, {"QUOTA_DAY", &_quota_day}, {"QUOTA_HOUR", &_quota_hour},
                 {"QUOTA_MIN", &_quota_min}};
    for (const Item& item : items) {
        char name[64];
        snprintf(name, sizeof(name), "%s_%s", dev.name, item.key);
        *item.value = 0;
        zu_getconfint(&dev.reservedconf, name, item.value);
    }
    _quota_filenum = 0;
    if (dev.splite_type == VEX_SPLIT_SIZECUT) {
        if (dev.log_size > 0 && dev.log_size < _quota_size) _quota_filenum = _quota_size / dev.log_size;
    } else if (dev.splite_type == VEX_SPLIT_DATECUT) {
        int minutes = _quota_day * 1440 + _quota_hour * 60 + _quota_min;
        if (minutes > 0 && dev.cuttime > 0) _quota_filenum = minutes / dev.cuttime;
    }
}

int QuotaChecker::first_scan() {
    const vex_device_t& dev = _ap->device();
    const char* fmt = nullptr;
    int suffix_len = 0;
    if (get_backup_file_suffix_time_fmt(dev.reserved1, &fmt, &suffix_len) != 0) {
        VEXLOG_DIAGNOSTIC("check quota at first time, get_file_suffix_time_fmt[%s] error\n", dev.reserved1);
    }
    std::string rotated_prefix = std::string(dev.file) + ".";
    std::string wf_prefix = std::string(dev.file) + ".wf";
    std::string sf_prefix = std::string(dev.file) + ".sf";

    DIR* dir = opendir(dev.host);
    if (dir == nullptr) {
        VEXLOG_DIAGNOSTIC("open dir[%s] failed in check quota, %m\n", dev.host);
        return -1;
    }
    std::vector<filetime> found;
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (StartsWith(name, wf_prefix) || StartsWith(name, sf_prefix) || !StartsWith(name, rotated_prefix)) continue;
        // Without a usable suffix format no name can be proven ours, so nothing is counted.
        if (fmt == nullptr || !compare_backup_file_suffix(name + rotated_prefix.size(), fmt, suffix_len)) continue;
        std::string path = std::string(dev.host) + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            VEXLOG_DIAGNOSTIC("stat failed[%m]\n");
            closedir(dir);
            return -1;
        }
        found.push_back(filetime{path, static_cast<int64_t>(st.st_mtime)});
    }
    closedir(dir);
    std::stable_sort(found.begin(), found.end(),
                     [](const filetime& a, const filetime& b) { return a.time > b.time; });
    for (size_t i = _quota_filenum; i < found.size(); ++i) schedule_file_removal(found[i].filepath);
    if (found.size() > static_cast<size_t>(_quota_filenum)) found.resize(_quota_filenum);
    _ftsize = static_cast<int>(found.size());
    _ft = std::move(found);
    _ft.resize(_quota_filenum);
    _head = _quota_filenum - 1;
    return 0;
}

int QuotaChecker::check_quota(const char* mvfile) {
    if (_first) {
        _first = false;
        read_conf();
        if (_quota_filenum <= 0) return 0;
        if (first_scan() != 0) {
            VEXLOG_DIAGNOSTIC("check quota first failed\n");
            return -1;
        }
        return 0;
    }
    if (_quota_filenum <= 0 || mvfile == nullptr || mvfile[0] == '\0') return 0;
    if (static_cast<int>(_ft.size()) != _quota_filenum) _ft.resize(_quota_filenum);
    if (_ftsize < _quota_filenum) {
        ++_ftsize;
    } else {
        schedule_file_removal(_ft[_head].filepath);
    }
    _ft[_head].filepath = mvfile;
    _ft[_head].time = static_cast<int64_t>(time(nullptr));
    _head = (_head > 0 ? _head : _quota_filenum) - 1;
    return 0;
}

bool compare_backup_file_suffix(const char* suffix, const char* fmt, int len) {
    int suffix_len = static_cast<int>(strlen(suffix));
    if (len <= 0 || suffix_len < len) return false;
    std::string time_part(suffix, len);
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    const char* end = strptime(time_part.c_str(), fmt, &tm);
    if (end == nullptr || *end != '\0') return false;
    if (suffix_len == len) return true;
    if (suffix_len == len + 1 || suffix[len] != '.') return false;
    char* number_end = nullptr;
    long number = strtol(suffix + len + 1, &number_end, 10);
    return number != 0 && *number_end == '\0';
}

int get_backup_file_suffix_time_fmt(const char* fmt, const char** out_fmt, int* out_len) {
    const char* format = fmt == nullptr || fmt[0] == '\0' ? kDefaultBackupSuffixFormat : fmt;
    time_t now = time(nullptr) + xtimezoneoffset();
    struct tm broken_down;
    gmtime_r(&now, &broken_down);
    char text[257];
    size_t len = strftime(text, sizeof(text), format, &broken_down);
    if (len < 1 || len > 256) {
        *out_fmt = nullptr;
        *out_len = 0;
        return -1;
    }
    *out_fmt = format;
    *out_len = static_cast<int>(len);
    return 0;
}

}  // namespace vexspace
