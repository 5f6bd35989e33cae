#include "zthread/file_status_monitor.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <new>

#include "base/errno.h"
#include "base/logging.h"
#include "base/third_party/murmurhash3/murmurhash3.h"
#include "zthread/task_control.h"
#include "zthread/zthread.h"
#include "zthread/zutex.h"

namespace zthread {
namespace {

const int kNobodyWaits = -1;

bool stop_read_callback(int, void*) { return false; }

// The monitor's side of the counting rule for a count only it changes: publish count + 1, fence,
// then wake only when a waiter published the old value.
void count_and_wake(std::atomic<int>* counter, const std::atomic<int>& wait_value) {
    const int old = counter->load(std::memory_order_relaxed);
    counter->store(old + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (old == wait_value.load(std::memory_order_relaxed)) {
        zutex_wake_background(counter);
    }
}

// The waiter's side: publish the snapshot, fence, sleep while the count still equals it.
int wait_more(std::atomic<int>* counter, std::atomic<int>* wait_value, const std::atomic<bool>& hup,
              int snapshot, const timespec* abstime) {
    if (!hup.load(std::memory_order_relaxed) &&
        counter->load(std::memory_order_relaxed) == snapshot) {
        wait_value->store(snapshot, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        zutex_wait(counter, snapshot, abstime);
    }
    return counter->load(std::memory_order_relaxed);
}

std::atomic<int>* new_word() {
    std::atomic<int>* word = static_cast<std::atomic<int>*>(zutex_create());
    if (word != nullptr) {
        word->store(0, std::memory_order_relaxed);
    }
    return word;
}

}  // namespace

int FileStatus::initialize_or_reset(int fd) {
    if (_read_events == nullptr) {
        std::atomic<int>* read_word = new_word();
        std::atomic<int>* write_word = new_word();
        std::atomic<int>* both_word = new_word();
        if (read_word == nullptr || write_word == nullptr || both_word == nullptr) {
            zutex_destroy(read_word);
            zutex_destroy(write_word);
            zutex_destroy(both_word);
            LOG(FATAL) << "initialize FileStatus failed for fd " << fd;
            return -1;
        }
        _write_events = write_word;
        _both_events = both_word;
        _read_events = read_word;
    } else if (_read_callback.load(std::memory_order_acquire) != nullptr) {
        async_read_cancel();
    }
    _read_events->store(0, std::memory_order_relaxed);
    _fd = fd;
    _read_wait_events.store(kNobodyWaits, std::memory_order_relaxed);
    _read_callback.store(nullptr, std::memory_order_relaxed);
    _read_callback_args = nullptr;
    _write_events->store(0, std::memory_order_relaxed);
    _both_events->store(0, std::memory_order_relaxed);
    _is_hup.store(false, std::memory_order_relaxed);
    _write_wait_events.store(kNobodyWaits, std::memory_order_relaxed);
    _both_wait_events.store(kNobodyWaits, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return 0;
}

void FileStatus::on_read_event() {
    const ReadCallback callback = _read_callback.load(std::memory_order_acquire);
    const int old = _read_events->fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (callback != nullptr) {
        if (old == 0) {
            start_zthread_read_until_exhausted();
        }
    } else if (old == _read_wait_events.load(std::memory_order_relaxed)) {
        zutex_wake_background(_read_events);
    }
    count_and_wake(_both_events, _both_wait_events);
}

void FileStatus::on_write_event() {
    count_and_wake(_write_events, _write_wait_events);
    count_and_wake(_both_events, _both_wait_events);
}

void FileStatus::signal_event(uint32_t events) {
    if (events & EPOLLHUP) {
        _is_hup.store(true, std::memory_order_relaxed);
    }
    const ReadCallback callback = _read_callback.load(std::memory_order_acquire);
    const int old_read = _read_events->fetch_add(1, std::memory_order_relaxed);
    if (callback != nullptr && old_read == 0) {
        start_zthread_read_until_exhausted();
    }
    const int old_write = _write_events->load(std::memory_order_relaxed);
    _write_events->store(old_write + 1, std::memory_order_relaxed);
    const int old_both = _both_events->load(std::memory_order_relaxed);
    _both_events->store(old_both + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (callback == nullptr && old_read == _read_wait_events.load(std::memory_order_relaxed)) {
        zutex_wake_background(_read_events);
    }
    if (old_write == _write_wait_events.load(std::memory_order_relaxed)) {
        zutex_wake_background(_write_events);
    }
    if (old_both == _both_wait_events.load(std::memory_order_relaxed)) {
        zutex_wake_background(_both_events);
    }
}

int FileStatus::wait_more_read_event(int snapshot, const timespec* abstime) {
    return wait_more(_read_events, &_read_wait_events, _is_hup, snapshot, abstime);
}

int FileStatus::wait_more_write_event(int snapshot, const timespec* abstime) {
    return wait_more(_write_events, &_write_wait_events, _is_hup, snapshot, abstime);
}

int FileStatus::wait_more_both_event(int snapshot, const timespec* abstime) {
    return wait_more(_both_events, &_both_wait_events, _is_hup, snapshot, abstime);
}

int FileStatus::start_zthread_read_until_exhausted() {
    zthread_t tid;
    const int rc = zthread_start_background(&tid, nullptr, read_until_exhausted, this);
    if (rc != 0) {
        LOG(ERROR) << "start zthread error " << berror(rc);
        // Without a reader the busy count would block every later start: let the next event try.
        _read_events->store(0, std::memory_order_relaxed);
    }
    return rc;
}

void* FileStatus::read_until_exhausted(void* arg) {
    FileStatus* fs = static_cast<FileStatus*>(arg);
    int seen = fs->_read_events->load(std::memory_order_acquire);
    for (;;) {
        const ReadCallback callback = fs->_read_callback.load(std::memory_order_acquire);
        const bool go_on = callback != nullptr && callback(fs->_fd, fs->_read_callback_args);
        if (!go_on || fs->_is_hup.load(std::memory_order_relaxed)) {
            break;
        }
        // No event came during the call: the reader ends and the next event starts a new one.
        if (fs->_read_events->compare_exchange_strong(seen, 0, std::memory_order_acq_rel)) {
            return nullptr;
        }
    }
    fs->_read_callback.store(nullptr, std::memory_order_release);
    fs->_read_events->store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (fs->_read_wait_events.load(std::memory_order_relaxed) != kNobodyWaits) {
        zutex_wake_all(fs->_read_events);  // joiners
    }
    return nullptr;
}

int FileStatus::async_read(ReadCallback callback, void* args) {
    // 1 keeps the loop from starting a second reader before this one runs.
    _read_events->store(1, std::memory_order_relaxed);
    _read_wait_events.store(kNobodyWaits, std::memory_order_relaxed);
    _read_callback_args = args;
    _read_callback.store(callback, std::memory_order_release);
    zthread_t tid;
    const int rc = zthread_start_background(&tid, nullptr, read_until_exhausted, this);
    if (rc != 0) {
        LOG(ERROR) << "start zthread error " << berror(rc);
        _read_callback.store(nullptr, std::memory_order_release);
        _read_events->store(0, std::memory_order_relaxed);
        _read_callback_args = nullptr;
        errno = rc;
        return -1;
    }
    return 0;
}

int FileStatus::async_read_join() {
    for (;;) {
        const int seen = _read_events->load(std::memory_order_acquire);
        if (_read_callback.load(std::memory_order_acquire) == nullptr) {
            return 0;
        }
        _read_wait_events.store(seen, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        zutex_wait(_read_events, seen, nullptr);
    }
}

int FileStatus::async_read_cancel() {
    ReadCallback callback = _read_callback.load(std::memory_order_acquire);
    if (callback == nullptr ||
        !_read_callback.compare_exchange_strong(callback, stop_read_callback,
                                                std::memory_order_acq_rel)) {
        return 0;
    }
    if (_read_events->fetch_add(1, std::memory_order_acq_rel) != 0) {
        return async_read_join();  // a reader runs (or is about to): it removes the callback
    }
    _read_callback.store(nullptr, std::memory_order_release);
    return 0;
}

FileStatusArray::FileStatusArray() : _blocks(MAX_BLOCK_NUM) {}

FileStatusArray::~FileStatusArray() {
    for (std::atomic<FileStatusBlock*>& slot : _blocks) {
        FileStatusBlock* block = slot.load(std::memory_order_relaxed);
        if (block == nullptr) {
            continue;
        }
        for (FileStatus& fs : block->statuses) {
            zutex_destroy(fs._read_events);
            zutex_destroy(fs._write_events);
            zutex_destroy(fs._both_events);
        }
        delete block;
    }
}

FileStatus* FileStatusArray::get_or_create(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) / BLOCK_SIZE >= MAX_BLOCK_NUM) {
        return nullptr;
    }
    std::atomic<FileStatusBlock*>& slot = _blocks[fd / BLOCK_SIZE];
    FileStatusBlock* block = slot.load(std::memory_order_acquire);
    if (block == nullptr) {
        FileStatusBlock* fresh = new (std::nothrow) FileStatusBlock;
        if (fresh == nullptr) {
            return nullptr;
        }
        if (slot.compare_exchange_strong(block, fresh, std::memory_order_acq_rel)) {
            block = fresh;
        } else {
            delete fresh;  // another thread installed one first; block holds it
        }
    }
    return &block->statuses[fd % BLOCK_SIZE];
}

FileStatus* FileStatusArray::get(int fd) const {
    if (fd < 0 || static_cast<size_t>(fd) / BLOCK_SIZE >= MAX_BLOCK_NUM) {
        return nullptr;
    }
    FileStatusBlock* block = _blocks[fd / BLOCK_SIZE].load(std::memory_order_acquire);
    return block != nullptr ? &block->statuses[fd % BLOCK_SIZE] : nullptr;
}

FileStatusMonitorThread::FileStatusMonitorThread()
    : _epfd(-1), _tid(0), _running(false), _evs(32), _statuses(nullptr) {}

FileStatusMonitorThread::~FileStatusMonitorThread() {
    if (_epfd >= 0) {
        stop_and_join();
    }
}

int FileStatusMonitorThread::start() {
    _epfd = epoll_create1(EPOLL_CLOEXEC);
    if (_epfd < 0) {
        PLOG(FATAL) << "epoll_create1 failed ";
        return -1;
    }
    _running.store(true);
    if (zthread_start_background(&_tid, nullptr, run_epoll_loop, this) != 0) {
        close(_epfd);
        _epfd = -1;
        _running.store(false);
        LOG(FATAL) << "start epoll_loop zthread failed";
        return -1;
    }
    return 0;
}

int FileStatusMonitorThread::stop_and_join() {
    _running.store(false);
    int closing_pipe[2];
    if (pipe(closing_pipe) != 0) {
        PLOG(FATAL) << "create closing_epoll_pipe failed ";
        return -1;
    }
    epoll_event event = {};
    event.events = EPOLLOUT;
    event.data.fd = -1;
    if (epoll_ctl(_epfd, EPOLL_CTL_ADD, closing_pipe[1], &event) != 0) {
        LOG(FATAL) << "add closing_epoll_pipe failed into epfd " << _epfd;
        close(closing_pipe[0]);
        close(closing_pipe[1]);
        return -1;
    }
    const int rc = zthread_join(_tid, nullptr);
    if (rc != 0) {
        LOG(FATAL) << "zthread_join epoll_loop zthread failed : " << berror(rc);
        close(closing_pipe[0]);
        close(closing_pipe[1]);
        return -1;
    }
    close(closing_pipe[0]);
    close(closing_pipe[1]);
    close(_epfd);
    _epfd = -1;
    return 0;
}

int FileStatusMonitorThread::add_fd(int fd) {
    epoll_event event = {};
    event.events = EPOLLIN | EPOLLOUT | EPOLLET;
    event.data.fd = fd;
    if (epoll_ctl(_epfd, EPOLL_CTL_ADD, fd, &event) != 0) {
        LOG(FATAL) << "epoll_ctl fail to add fd " << fd << " : " << berror(errno);
        return -1;
    }
    return 0;
}

int FileStatusMonitorThread::del_fd(int fd) {
    if (epoll_ctl(_epfd, EPOLL_CTL_DEL, fd, nullptr) != 0) {
        LOG(FATAL) << "epoll_ctl fail to del fd " << fd << " : " << berror(errno);
        return -1;
    }
    return 0;
}

void* FileStatusMonitorThread::run_epoll_loop(void* self) {
    static_cast<FileStatusMonitorThread*>(self)->epoll_loop();
    return nullptr;
}

void FileStatusMonitorThread::epoll_loop() {
    LOG(NOTICE) << "epoll_loop begin to run on epfd " << _epfd << " tid " << zthread_self();
    for (;;) {
        const int n = epoll_wait(_epfd, _evs.data(), static_cast<int>(_evs.size()), -1);
        if (!_running.load()) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            LOG(FATAL) << "epoll_wait failed on epfd " << _epfd << " : " << berror(errno);
            break;
        }
        for (int i = 0; i < n; ++i) {
            const int fd = _evs[i].data.fd;
            FileStatus* fs = _statuses->get(fd);
            if (fs == nullptr || !fs->is_registered()) {
                LOG(FATAL) << "epoll_wait on epfd " << _epfd << " get unknown fd " << fd;
                continue;
            }
            const uint32_t events = _evs[i].events;
            if (events == EPOLLIN) {
                fs->on_read_event();
            } else if (events == EPOLLOUT) {
                fs->on_write_event();
            } else {
                fs->signal_event(events);
            }
        }
        if (FLAGS_task_group_use_global_balancer) {
            zthread_yield_remote();
        }
    }
    LOG(NOTICE) << "epoll_loop stop for epfd " << _epfd;
}

FileStatusMonitor::FileStatusMonitor() : _thread_num(0) {}

FileStatusMonitor::~FileStatusMonitor() { stop_and_join(); }

int FileStatusMonitor::initialize(size_t thread_num) {
    _threads.reset(new FileStatusMonitorThread[thread_num]);
    _thread_num = thread_num;
    for (size_t i = 0; i < thread_num; ++i) {
        _threads[i].set_file_status_array(&_statuses);
        if (_threads[i].start() != 0) {
            LOG(FATAL) << "start EpollThread failed";
            return -1;
        }
    }
    return 0;
}

int FileStatusMonitor::stop_and_join() {
    int rc = 0;
    for (size_t i = 0; i < _thread_num; ++i) {
        if (_threads[i].stop_and_join() != 0) {
            LOG(FATAL) << "stop EpollThread failed";
            rc = -1;
        }
    }
    _thread_num = 0;
    return rc;
}

FileStatusMonitorThread* FileStatusMonitor::get_monitor_thread(int fd) const {
    if (_thread_num == 1) {
        return &_threads[0];
    }
    return &_threads[base::fmix32(static_cast<uint32_t>(fd)) % _thread_num];
}

int FileStatusMonitor::add_fd(int fd) {
    FileStatus* fs = _statuses.get_or_create(fd);
    if (fs == nullptr) {
        LOG(FATAL) << "create FileStatus failed for fd " << fd;
        return -1;
    }
    if (fs->initialize_or_reset(fd) != 0) {
        return -1;
    }
    return get_monitor_thread(fd)->add_fd(fd);
}

int FileStatusMonitor::del_fd(int fd) { return get_monitor_thread(fd)->del_fd(fd); }

namespace {

std::atomic<FileStatusMonitor*> g_global_monitor(nullptr);
pthread_once_t g_global_monitor_once = PTHREAD_ONCE_INIT;

void make_global_monitor() {
    // Never freed: its statuses stay addressable for the life of the process.
    FileStatusMonitor* monitor = new FileStatusMonitor;
    if (monitor->initialize(1) != 0) {
        return;
    }
    g_global_monitor.store(monitor, std::memory_order_release);
}

}  // namespace

FileStatusMonitor* get_global_file_status_monitor() {
    FileStatusMonitor* monitor = g_global_monitor.load(std::memory_order_acquire);
    if (monitor != nullptr) {
        return monitor;
    }
    pthread_once(&g_global_monitor_once, make_global_monitor);
    return g_global_monitor.load(std::memory_order_acquire);
}

int stop_and_join_global_file_status_monitor() {
    FileStatusMonitor* monitor = g_global_monitor.load(std::memory_order_acquire);
    return monitor != nullptr ? monitor->stop_and_join() : 0;
}

namespace {

// The registered status of fd, or null after a FATAL line.
FileStatus* registered_status(int fd) {
    FileStatusMonitor* monitor = get_global_file_status_monitor();
    FileStatus* fs = monitor != nullptr ? monitor->get_status(fd) : nullptr;
    if (fs == nullptr || !fs->is_registered()) {
        LOG(FATAL) << "fail to get status of fd " << fd;
        return nullptr;
    }
    return fs;
}

}  // namespace

}  // namespace zthread

using zthread::FileStatus;

namespace zthread {
namespace {

// The read and write loops: transfer until done, waiting on the monitor between attempts.
template <typename Buffer, typename Transfer>
ssize_t transfer_all(int fd, unsigned events, Buffer buf, size_t count, const Transfer& transfer) {
    zthread_epoll_t snapshot;
    if (zthread_epoll_prepare(fd, events, &snapshot) != 0) {
        return -1;
    }
    size_t done = 0;
    for (;;) {
        const ssize_t n = transfer(fd, buf + done, count - done);
        if (n == 0) {
            return static_cast<ssize_t>(done);
        }
        if (n == static_cast<ssize_t>(count - done)) {
            return static_cast<ssize_t>(count);
        }
        if (n > 0) {
            done += n;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        zthread_epoll_wait(&snapshot, nullptr);
    }
}

}  // namespace
}  // namespace zthread


extern "C" {

int zthread_epoll_add(int fd) {
    zthread::FileStatusMonitor* monitor = zthread::get_global_file_status_monitor();
    return monitor != nullptr ? monitor->add_fd(fd) : -1;
}

int zthread_epoll_del(int fd) {
    zthread::FileStatusMonitor* monitor = zthread::get_global_file_status_monitor();
    return monitor != nullptr ? monitor->del_fd(fd) : -1;
}

int zthread_epoll_prepare(int fd, unsigned events, zthread_epoll_t* ps) {
    FileStatus* fs = zthread::registered_status(fd);
    if (fs == nullptr) {
        return -1;
    }
    ps->fs = fs;
    ps->events = events & (EPOLLIN | EPOLLOUT);
    ps->read_events = fs->_read_events->load(std::memory_order_acquire);
    ps->write_events = fs->_write_events->load(std::memory_order_acquire);
    ps->both_events = fs->_both_events->load(std::memory_order_acquire);
    return 0;
}

int zthread_epoll_wait(zthread_epoll_t* ps, const struct timespec* abstime) {
    switch (ps->events) {
        case EPOLLOUT:
            ps->write_events = ps->fs->wait_more_write_event(ps->write_events, abstime);
            return 0;
        case EPOLLIN | EPOLLOUT:
            ps->both_events = ps->fs->wait_more_both_event(ps->both_events, abstime);
            return 0;
        case EPOLLIN:
            ps->read_events = ps->fs->wait_more_read_event(ps->read_events, abstime);
            return 0;
        default:
            return -1;
    }
}


ssize_t zthread_read(int fd, void* buf, size_t count) {
    return zthread::transfer_all(fd, EPOLLIN, static_cast<char*>(buf), count,
                        [](int f, char* p, size_t n) { return read(f, p, n); });
}

ssize_t zthread_write(int fd, const void* buf, size_t count) {
    return zthread::transfer_all(fd, EPOLLOUT, static_cast<const char*>(buf), count,
                        [](int f, const char* p, size_t n) { return write(f, p, n); });
}

int zthread_async_read(int fd, ReadCallback callback, void* args) {
    FileStatus* fs = zthread::registered_status(fd);
    return fs != nullptr ? fs->async_read(callback, args) : -1;
}

int zthread_async_read_join(int fd) {
    FileStatus* fs = zthread::registered_status(fd);
    return fs != nullptr ? fs->async_read_join() : -1;
}

int zthread_async_read_cancel(int fd) {
    FileStatus* fs = zthread::registered_status(fd);
    return fs != nullptr ? fs->async_read_cancel() : -1;
}

}  // extern "C"
