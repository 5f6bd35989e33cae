#include "vexlog/appender/file_appender.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "vexlog/appender/file_registry.h"
#include "vexlog/appender/rotation.h"
#include "vexlog/diagnostic.h"
#include "vexlog/event.h"
#include "vexlog/layout.h"
#include "vexlog/quota_checker.h"

namespace vexspace {
namespace {

const long long kMiB = 1024 * 1024;

Appender* MakeFileAppender() { return new FileAppender(); }

}  // namespace

FileAppender::FileAppender() : _file(), _file_stat(), _page(0), _lastcutime(0), _has_key(false), _qc(nullptr) {
    pthread_mutex_init(&_records_lock, nullptr);
    _has_key = pthread_key_create(&_file_fd_key, ForgetThreadFile) == 0;
}

FileAppender::~FileAppender() {
    if (_has_key) pthread_key_delete(_file_fd_key);
    pthread_mutex_lock(&_records_lock);
    for (ThreadFile* record : _records) {
        if (record->fd >= 0) ::close(record->fd);
        delete record;
    }
    _records.clear();
    pthread_mutex_unlock(&_records_lock);
    delete _qc;
    pthread_mutex_destroy(&_records_lock);
}

void FileAppender::ForgetThreadFile(void* arg) {
    ThreadFile* record = static_cast<ThreadFile*>(arg);
    FileAppender* owner = record->owner;
    pthread_mutex_lock(&owner->_records_lock);
    owner->_records.erase(std::remove(owner->_records.begin(), owner->_records.end(), record), owner->_records.end());
    pthread_mutex_unlock(&owner->_records_lock);
    if (record->fd >= 0) ::close(record->fd);
    delete record;
}

FileAppender::ThreadFile* FileAppender::ThreadRecord(bool create) {
    if (!_has_key) return nullptr;
    ThreadFile* record = static_cast<ThreadFile*>(pthread_getspecific(_file_fd_key));
    if (record != nullptr || !create) return record;
    record = new ThreadFile{-1, 0, this};
    if (pthread_setspecific(_file_fd_key, record) != 0) {
        VEXLOG_DIAGNOSTIC("pthread_setspecific(info{fd:%d, inode:%ld}) = %d\n", -1, 0L, -1);
        delete record;
        return nullptr;
    }
    pthread_mutex_lock(&_records_lock);
    _records.push_back(record);
    pthread_mutex_unlock(&_records_lock);
    return record;
}

void FileAppender::CloseThreadFile(ThreadFile* record) {
    if (record != nullptr && record->fd >= 0) {
        ::close(record->fd);
        record->fd = -1;
        record->inode = 0;
    }
}

int FileAppender::OpenLocked(ThreadFile* record) {
    if (record == nullptr) return -1;
    CloseThreadFile(record);
    mkdir(_device.host, 0750);
    int fd = ::open(_file, O_APPEND | O_CREAT | O_RDWR | O_CLOEXEC, 0640);
    if (fd < 0) {
        VEXLOG_DIAGNOSTIC("can't open %s\n", _file);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        VEXLOG_DIAGNOSTIC("set(fd_file_id:%d) = %d\n", fd, -1);
        ::close(fd);
        return -1;
    }
    record->fd = fd;
    record->inode = st.st_ino;
    _file_stat = st;
    return 0;
}

int FileAppender::open(void* arg) {
    ThreadFile* record = ThreadRecord(true);
    xAutoLock guard(&_lock);
    return OpenLocked(record);
}

int FileAppender::close(void* arg) {
    CloseThreadFile(ThreadRecord(false));
    return 0;
}

int FileAppender::reset() {
    _file[0] = '\0';
    _page = 0;
    CloseThreadFile(ThreadRecord(false));
    return 0;
}

void FileAppender::Rotate(bool by_size) {
    char dest[1024];
    time_t backup_time = _device.cronocut ? _lastcutime : 0;
    int renamed = save_backup(_file, dest, sizeof(dest), _device.reserved1, backup_time, 1);
    _lastcutime = xroundtime(&_device, 0);
    if (renamed != 0) return;
    if (_qc != nullptr) _qc->check_quota(dest);
    OpenLocked(ThreadRecord(true));
    if (by_size && _device.splite_type == VEX_SPLIT_TRUNCT && _qc != nullptr) _qc->schedule_file_removal(dest);
}

int FileAppender::syncid(void* arg) {
    ThreadFile* record = ThreadRecord(true);
    if (record == nullptr) return -1;
    xAutoLock guard(&_lock);
    struct stat st;
    if (record->fd < 0 || stat(_file, &st) != 0 || st.st_ino != record->inode) return OpenLocked(record);
    _file_stat = st;
    if (st.st_size >= _device.log_size * kMiB) Rotate(true);
    if (_device.splite_type == VEX_SPLIT_DATECUT &&
        xlocalnow() - _lastcutime >= static_cast<time_t>(_device.cuttime) * 60) {
        Rotate(false);
    }
    return record->fd >= 0 ? 0 : -1;
}

int FileAppender::print(Event* event) {
    if (unInMask(event->_log_level)) return 0;
    if (_layout->format(event) != 0) return -1;
    if (syncid(nullptr) != 0) {
        VEXLOG_DIAGNOSTIC("%s\n", event->_render_msgbuf);
        CloseThreadFile(ThreadRecord(false));
        return -1;
    }
    ThreadFile* record = ThreadRecord(false);
    if (record == nullptr || record->fd < 0) {
        VEXLOG_DIAGNOSTIC("get_file_id() = %d\n", -1);
        return -1;
    }
    ssize_t written = write(record->fd, event->_render_msgbuf, event->_render_msgbuf_len);
    if (written != event->_render_msgbuf_len) {
        VEXLOG_DIAGNOSTIC("tid:%ld, write(fd:%d, len:%d) = %d [%m]\n", static_cast<long>(syscall(SYS_gettid)),
                          record->fd, event->_render_msgbuf_len, static_cast<int>(written));
        CloseThreadFile(record);
        return -1;
    }
    return 0;
}

int FileAppender::binprint(void* buf, int size) {
    if (syncid(nullptr) != 0) return -1;
    ThreadFile* record = ThreadRecord(false);
    if (record == nullptr || record->fd < 0) {
        VEXLOG_DIAGNOSTIC("get_file_id() = %d\n", -1);
        return -1;
    }
    return write(record->fd, buf, size) == size ? 0 : -1;
}

int FileAppender::init() {
    // A cut path would write somewhere the device did not name.
    if (snprintf(_file, sizeof(_file), "%s/%s", _device.host, _device.file) >= static_cast<int>(sizeof(_file))) {
        VEXLOG_DIAGNOSTIC("log path too long: %s/%s\n", _device.host, _device.file);
        return -1;
    }
    _lastcutime = xroundtime(&_device, 0);
    int rc = syncid(nullptr);
    if (rc != 0) {
        VEXLOG_DIAGNOSTIC("syncid log error: %m\n");
        return rc;
    }
    _qc = new (std::nothrow) QuotaChecker(this);
    if (_qc == nullptr) {
        VEXLOG_DIAGNOSTIC("new _qc error \n");
        return -1;
    }
    xAutoLock guard(&_lock);
    return _qc->check_quota(nullptr);
}

Appender* FileAppender::getAppender(vex_device_t* dev) {
    return find_or_make_file_appender(dev, MakeFileAppender);
}

Appender* FileAppender::tryAppender(vex_device_t* dev) { return find_file_appender(dev); }

}  // namespace vexspace
