#include "vexlog/appender/async_file_appender.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "vexlog/appender/file_registry.h"
#include "vexlog/appender/rotation.h"
#include "vexlog/diagnostic.h"
#include "vexlog/event.h"
#include "vexlog/layout.h"
#include "vexlog/quota_checker.h"

namespace vexspace {
namespace {

const long long kMiB = 1024 * 1024;
const long kWriterWaitMs = 1;

Appender* MakeAsyncFileAppender() { return new AsyncFileAppender(); }

std::atomic<int> g_queue_capacity{AFILE_QUEUESIZE};

}  // namespace

AsyncFileAppender::AsyncFileAppender()
    : _stat(), _file(), _page(0), _lastcutime(0), _current_buffer(new Buffer()), _readbuf(), afio(),
      _qc(nullptr), _compressor(nullptr), _dropped_records(0), _lost_bytes(0), _reported_dropped(0),
      _reported_lost(0) {
    _free_buffer_array.reserve(AFILE_MAX_SPARE_BUFFERS);
}

AsyncFileAppender::~AsyncFileAppender() {
    if (_queue.created()) {
        _queue.stop_working();
        _async_thread.join();
        int taken;
        while ((taken = _queue.drain(_readbuf, AFILE_MAXREADITEMS)) > 0) {
            WriteBatch(_readbuf, taken);
            ReturnBuffers(_readbuf, taken);
        }
    }
    if (_current_buffer->length() > 0) {
        Buffer* last = _current_buffer;
        if (WriteBatch(&last, 1) != 0) VEXLOG_DIAGNOSTIC("log write data failed\n");
    }
    ReportLosses();
    delete _current_buffer;
    close(nullptr);
    for (Buffer* buffer : _free_buffer_array) delete buffer;
    delete _qc;
    _queue.destroy();
}

void AsyncFileAppender::set_queue_capacity(int buffers) {
    g_queue_capacity.store(buffers > 0 ? buffers : AFILE_QUEUESIZE, std::memory_order_relaxed);
}

int AsyncFileAppender::open(void* arg) {
    close(nullptr);
    mkdir(_device.host, 0750);
    int fd = ::open(_file, O_APPEND | O_CREAT | O_RDWR | O_CLOEXEC, 0640);
    if (fd < 0) {
        VEXLOG_DIAGNOSTIC("can't open %s\n", _file);
        return -1;
    }
    _id = fd;
    return fstat(fd, &_stat);
}

int AsyncFileAppender::close(void* arg) {
    if (_id >= 0) ::close(_id);
    _id = -1;
    return 0;
}

AsyncFileAppender::Buffer* AsyncFileAppender::TakeSpareLocked() {
    if (_free_buffer_array.empty()) return new (std::nothrow) Buffer();
    Buffer* buffer = _free_buffer_array.back();
    _free_buffer_array.pop_back();
    return buffer;
}

int AsyncFileAppender::print(Event* event) {
    if (event == nullptr || event->_render_msgbuf == nullptr) return -1;
    if (unInMask(event->_log_level)) return 0;
    event->_nowapp = this;
    if (_layout->format(event) != 0) return -1;
    int len = event->_render_msgbuf_len;
    xAutoLock guard(_queue.mutex());
    if (len < _current_buffer->avail()) {
        _current_buffer->append(event->_render_msgbuf, len);
        return 0;
    }
    Buffer* next = nullptr;
    if (!_queue.full_locked()) next = TakeSpareLocked();
    if (next == nullptr || _queue.push_front_locked(_current_buffer) != 0) {
        if (next != nullptr) _free_buffer_array.push_back(next);
        _dropped_records.fetch_add(1, std::memory_order_relaxed);
        return -1;
    }
    _current_buffer = next;
    _current_buffer->append(event->_render_msgbuf, len < AFILE_BUFFER_SIZE ? len : AFILE_BUFFER_SIZE);
    return 0;
}

int AsyncFileAppender::writer_cycle(void* self) { return static_cast<AsyncFileAppender*>(self)->writeData(); }

int AsyncFileAppender::writeData() {
    int taken = 0;
    {
        xAutoLock guard(_queue.mutex());
        if (!_queue.is_working_locked()) return XTHREAD_STOP;
        _queue.wait_locked(kWriterWaitMs);
        taken = _queue.pop_backs_locked(_readbuf, AFILE_MAXREADITEMS);
        if (taken == 0) {
            if (_current_buffer->length() == 0) return 0;
            Buffer* next = TakeSpareLocked();
            if (next == nullptr) return 0;
            _readbuf[0] = _current_buffer;
            _current_buffer = next;
            taken = 1;
        }
    }
    ReportLosses();
    if (syncid(nullptr) != 0) {
        VEXLOG_DIAGNOSTIC("In [AsyncFileAppender::writeData]:syncid failed.\n");
        for (int i = 0; i < taken; ++i) _lost_bytes.fetch_add(_readbuf[i]->length(), std::memory_order_relaxed);
        close(nullptr);
        ReturnBuffers(_readbuf, taken);
        return -2;
    }
    int rc = WriteBatch(_readbuf, taken);
    ReturnBuffers(_readbuf, taken);
    return rc == 0 ? 0 : -2;
}

int AsyncFileAppender::WriteBatch(Buffer** buffers, int n) {
    long long total = 0;
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (buffers[i]->length() == 0) continue;
        afio[count].iov_base = buffers[i]->data;
        afio[count].iov_len = buffers[i]->length();
        total += buffers[i]->length();
        ++count;
    }
    struct iovec* iov = afio;
    while (count > 0) {
        ssize_t written = writev(_id, iov, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            VEXLOG_DIAGNOSTIC("writev(fd:%d, length:%lld) = %d\n", _id, total, static_cast<int>(written));
            _lost_bytes.fetch_add(total, std::memory_order_relaxed);
            return -1;
        }
        total -= written;
        // Resume after what went out: skip whole vectors, then shorten the first one left.
        while (count > 0 && static_cast<size_t>(written) >= iov->iov_len) {
            written -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + written;
            iov->iov_len -= written;
        }
    }
    return 0;
}

void AsyncFileAppender::ReturnBuffers(Buffer** buffers, int n) {
    xAutoLock guard(_queue.mutex());
    for (int i = 0; i < n; ++i) {
        buffers[i]->clear();
        if (_free_buffer_array.size() < AFILE_MAX_SPARE_BUFFERS) {
            _free_buffer_array.push_back(buffers[i]);
        } else {
            delete buffers[i];
        }
    }
}

void AsyncFileAppender::ReportLosses() {
    uint64_t dropped = _dropped_records.load(std::memory_order_relaxed);
    if (dropped != _reported_dropped) {
        VEXLOG_DIAGNOSTIC("%s: %llu records dropped so far, the write queue was full\n", _file,
                          static_cast<unsigned long long>(dropped));
        _reported_dropped = dropped;
    }
    uint64_t lost = _lost_bytes.load(std::memory_order_relaxed);
    if (lost != _reported_lost) {
        VEXLOG_DIAGNOSTIC("%s: %llu bytes lost so far, the file could not be written\n", _file,
                          static_cast<unsigned long long>(lost));
        _reported_lost = lost;
    }
}

void AsyncFileAppender::Rotate(bool by_size, std::string* trunct_removal) {
    char dest[1024];
    time_t backup_time = _device.cronocut ? _lastcutime : 0;
    int renamed = save_backup(_file, dest, sizeof(dest), _device.reserved1, backup_time, 1);
    _lastcutime = xroundtime(&_device, 0);
    if (renamed != 0) return;
    if (_qc != nullptr) _qc->check_quota(dest);
    if (open(nullptr) != 0) VEXLOG_DIAGNOSTIC("open %s failed\n", _file);
    if (by_size && _device.splite_type == VEX_SPLIT_TRUNCT) *trunct_removal = dest;
}

int AsyncFileAppender::syncid(void* arg) {
    std::string trunct_removal;
    int rc = 0;
    {
        xAutoLock guard(&_lock);
        struct stat st;
        if (_id < 0 || stat(_file, &st) != 0 || st.st_ino != _stat.st_ino) {
            rc = open(nullptr);
            if (rc != 0) VEXLOG_DIAGNOSTIC("open %s failed\n", _file);
            return rc;
        }
        if (st.st_size >= _device.log_size * kMiB) Rotate(true, &trunct_removal);
        if (_device.splite_type == VEX_SPLIT_DATECUT &&
            xlocalnow() - _lastcutime > static_cast<time_t>(_device.cuttime) * 60) {
            std::string unused;
            Rotate(false, &unused);
        }
        rc = _id >= 0 ? 0 : -1;
    }
    if (!trunct_removal.empty() && _qc != nullptr) _qc->schedule_file_removal(trunct_removal);
    return rc;
}

int AsyncFileAppender::binprint(void* buf, int size) {
    if (syncid(nullptr) != 0) return -1;
    ssize_t written = write(_id, buf, size);
    if (written != size) {
        VEXLOG_DIAGNOSTIC("write(fd:%d, length:%d) = %d\n", _id, size, static_cast<int>(written));
        return -1;
    }
    return 0;
}

int AsyncFileAppender::init() {
    _device.compress = 0;
    if (snprintf(_file, sizeof(_file), "%s/%s", _device.host, _device.file) >= static_cast<int>(sizeof(_file))) {
        VEXLOG_DIAGNOSTIC("log path too long: %s/%s\n", _device.host, _device.file);
        return -1;
    }
    _lastcutime = xroundtime(&_device, 0);
    if (!_queue.created()) _queue.create(g_queue_capacity.load(std::memory_order_relaxed));
    if (syncid(nullptr) != 0) {
        VEXLOG_DIAGNOSTIC("syncid log err: %m\n");
        return -1;
    }
    _qc = new (std::nothrow) QuotaChecker(this);
    if (_qc == nullptr) {
        VEXLOG_DIAGNOSTIC("new _qc error \n");
        return -1;
    }
    {
        xAutoLock guard(&_lock);
        if (_qc->check_quota(nullptr) != 0) return -1;
    }
    int rc = _async_thread.start(writer_cycle, this);
    if (rc != 0) {
        errno = rc;
        VEXLOG_DIAGNOSTIC("cannot create async routine thread, err: %m\n");
        return rc;
    }
    return 0;
}

Appender* AsyncFileAppender::getAppender(vex_device_t* dev) {
    return find_or_make_file_appender(dev, MakeAsyncFileAppender);
}

Appender* AsyncFileAppender::tryAppender(vex_device_t* dev) { return find_file_appender(dev); }

}  // namespace vexspace
