#include "zthread/fd.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include <gflags/gflags.h>

#include "base/errno.h"
#include "base/logging.h"
#include "base/socket_helpers.h"
#include "zthread/file_status_monitor.h"
#include "zthread/task_group.h"
#include "zthread/zthread.h"
#include "zthread/zutex.h"

DEFINE_bool(zthread_connect_use_file_status_monitor, false,
            "default connect implement on lagecy fd_wait, switch on to use FileStatusMonitor "
            "mechanism");

namespace zthread {
namespace {

const int ZTHREAD_DEFAULT_EPOLL_SIZE = 65536;
const int MAX_EVENTS = 32;

typedef std::atomic<int> EpollZutex;

EpollZutex* const CLOSING_GUARD = reinterpret_cast<EpollZutex*>(-1L);

// Entries for descriptors 0 to 67108863, in blocks made on first use and never freed.
class LazyArray {
public:
    static const size_t BLOCK_SIZE = 256;
    static const size_t NBLOCK = 262144;
    static const size_t MAX_FD = BLOCK_SIZE * NBLOCK - 1;

    struct Block {
        std::atomic<EpollZutex*> items[BLOCK_SIZE];
    };

    std::atomic<EpollZutex*>* get(int fd) const {
        const size_t block_index = static_cast<size_t>(fd) / BLOCK_SIZE;
        if (block_index >= NBLOCK) {
            return nullptr;
        }
        Block* const block = _blocks[block_index].load(std::memory_order_consume);
        return block != nullptr ? &block->items[fd % BLOCK_SIZE] : nullptr;
    }

    std::atomic<EpollZutex*>* get_or_new(int fd) {
        const size_t block_index = static_cast<size_t>(fd) / BLOCK_SIZE;
        if (block_index >= NBLOCK) {
            return nullptr;
        }
        Block* block = _blocks[block_index].load(std::memory_order_consume);
        if (block == nullptr) {
            Block* const new_block = new (std::nothrow) Block;
            if (new_block == nullptr) {
                return nullptr;
            }
            for (size_t i = 0; i < BLOCK_SIZE; ++i) {
                new_block->items[i].store(nullptr, std::memory_order_relaxed);
            }
            if (_blocks[block_index].compare_exchange_strong(
                    block, new_block, std::memory_order_release, std::memory_order_consume)) {
                block = new_block;
            } else {
                delete new_block;
            }
        }
        return &block->items[fd % BLOCK_SIZE];
    }

private:
    std::atomic<Block*> _blocks[NBLOCK] = {};
};

LazyArray fd_zutexes;

class EpollThread {
public:
    EpollThread() : _epfd(-1), _stop(false), _tid(0) {
        pthread_mutex_init(&_start_mutex, nullptr);
    }

    void start(int epoll_size) {
        if (_epfd.load(std::memory_order_acquire) >= 0) {
            return;
        }
        pthread_mutex_lock(&_start_mutex);
        if (_epfd.load(std::memory_order_acquire) >= 0) {
            pthread_mutex_unlock(&_start_mutex);
            return;
        }
        const int epfd = epoll_create(epoll_size);
        if (epfd < 0) {
            pthread_mutex_unlock(&_start_mutex);
            PLOG(FATAL) << "Fail to epoll_create";
            return;
        }
        _epfd.store(epfd, std::memory_order_release);
        pthread_mutex_unlock(&_start_mutex);
        if (zthread_start_background(&_tid, nullptr, run_this, this) != 0) {
            close(epfd);
            _epfd.store(-1, std::memory_order_release);
            LOG(FATAL) << "Fail to create epoll zthread";
        }
    }

    int fd_wait(int fd, unsigned events, const timespec* abstime) {
        std::atomic<EpollZutex*>* const entry = fd_zutexes.get_or_new(fd);
        if (entry == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        EpollZutex* zutex = entry->load(std::memory_order_consume);
        if (zutex == nullptr) {
            EpollZutex* const new_zutex = static_cast<EpollZutex*>(zutex_create());
            if (new_zutex == nullptr) {
                errno = ENOMEM;
                return -1;
            }
            new_zutex->store(0, std::memory_order_relaxed);
            if (entry->compare_exchange_strong(zutex, new_zutex, std::memory_order_release,
                                               std::memory_order_consume)) {
                zutex = new_zutex;
            } else {
                zutex_destroy(new_zutex);
            }
        }
        while (zutex == CLOSING_GUARD) {
            if (sched_yield() < 0) {
                return -1;
            }
            zutex = entry->load(std::memory_order_consume);
        }
        // Read before registering: an event between the registration and the sleep moves the
        // word, and the wait returns at once.
        const int expected = zutex->load(std::memory_order_acquire);
        epoll_event event;
        event.events = events;
        event.data.fd = fd;
        const int epfd = _epfd.load(std::memory_order_acquire);
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &event) < 0 && errno != EEXIST) {
            PLOG(FATAL) << "Fail to add fd=" << fd << " into epfd=" << epfd;
            return -1;
        }
        if (zutex_wait(zutex, expected, abstime) < 0 && errno != EWOULDBLOCK && errno != EINTR) {
            return -1;
        }
        return 0;
    }

    int fd_close(int fd) {
        if (fd < 0) {
            errno = EBADF;
            return -1;
        }
        std::atomic<EpollZutex*>* const entry = fd_zutexes.get(fd);
        if (entry == nullptr) {
            return close(fd);
        }
        EpollZutex* const zutex = entry->exchange(CLOSING_GUARD, std::memory_order_acq_rel);
        if (zutex == CLOSING_GUARD) {
            errno = EBADF;
            return -1;
        }
        if (zutex != nullptr) {
            zutex->fetch_add(1, std::memory_order_relaxed);
            zutex_wake_all(zutex);
        }
        epoll_ctl(_epfd.load(std::memory_order_acquire), EPOLL_CTL_DEL, fd, nullptr);
        const int rc = close(fd);
        entry->exchange(zutex, std::memory_order_acq_rel);
        return rc;
    }

    int stop_and_join() {
        const int saved_epfd = _epfd.load(std::memory_order_acquire);
        if (saved_epfd < 0) {
            return 0;
        }
        _epfd.store(-1, std::memory_order_release);
        _stop.store(true, std::memory_order_release);
        int closing_epoll_pipe[2];
        if (pipe(closing_epoll_pipe) != 0) {
            PLOG(FATAL) << "Fail to create closing_epoll_pipe";
            return -1;
        }
        epoll_event event;
        event.events = EPOLLOUT;
        event.data.fd = closing_epoll_pipe[1];
        if (epoll_ctl(saved_epfd, EPOLL_CTL_ADD, closing_epoll_pipe[1], &event) < 0) {
            PLOG(FATAL) << "Fail to add closing_epoll_pipe into epfd=" << saved_epfd;
            close(closing_epoll_pipe[0]);
            close(closing_epoll_pipe[1]);
            return -1;
        }
        const int rc = zthread_join(_tid, nullptr);
        if (rc != 0) {
            LOG(FATAL) << "Fail to join EpollThread, " << berror(rc);
            close(closing_epoll_pipe[0]);
            close(closing_epoll_pipe[1]);
            return -1;
        }
        close(closing_epoll_pipe[0]);
        close(closing_epoll_pipe[1]);
        close(saved_epfd);
        return 0;
    }

private:
    static void* run_this(void* arg) { return static_cast<EpollThread*>(arg)->run(); }

    void* run() {
        const int epfd = _epfd.load(std::memory_order_acquire);
        epoll_event* const events = new (std::nothrow) epoll_event[MAX_EVENTS];
        if (events == nullptr) {
            LOG(FATAL) << "Fail to new epoll_event";
            return nullptr;
        }
        while (!_stop.load(std::memory_order_acquire)) {
            const int n = epoll_wait(epfd, events, MAX_EVENTS, -1);
            if (_stop.load(std::memory_order_acquire)) {
                break;
            }
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                PLOG(INFO) << "Fail to epoll epfd=" << epfd;
                break;
            }
            // Registrations are one-shot: every waiter adds its fd again before it sleeps.
            for (int i = 0; i < n; ++i) {
                epoll_ctl(epfd, EPOLL_CTL_DEL, events[i].data.fd, nullptr);
            }
            for (int i = 0; i < n; ++i) {
                std::atomic<EpollZutex*>* const entry = fd_zutexes.get(events[i].data.fd);
                if (entry == nullptr) {
                    continue;
                }
                EpollZutex* const zutex = entry->load(std::memory_order_consume);
                if (zutex != nullptr && zutex != CLOSING_GUARD) {
                    zutex->fetch_add(1, std::memory_order_relaxed);
                    zutex_wake_all(zutex);
                }
            }
        }
        delete[] events;
        return nullptr;
    }

    std::atomic<int> _epfd;
    std::atomic<bool> _stop;
    zthread_t _tid;
    pthread_mutex_t _start_mutex;
};

EpollThread epoll_thread;

int64_t realtime_us() {
    timeval now;
    gettimeofday(&now, nullptr);
    return now.tv_sec * 1000000L + now.tv_usec;
}

}  // namespace

short epoll_to_poll_events(uint32_t epoll_events) {
    const uint32_t poll_events = epoll_events & (EPOLLIN | EPOLLPRI | EPOLLOUT | EPOLLRDNORM |
                                                 EPOLLRDBAND | EPOLLWRNORM | EPOLLWRBAND |
                                                 EPOLLMSG | EPOLLERR | EPOLLHUP);
    CHECK_EQ(poll_events, epoll_events);
    return static_cast<short>(poll_events);
}

int pthread_fd_wait(int fd, unsigned epoll_events, const timespec* abstime) {
    int timeout_ms = -1;
    if (abstime != nullptr) {
        const int64_t deadline_us = abstime->tv_sec * 1000000L + abstime->tv_nsec / 1000;
        const int64_t now_us = realtime_us();
        if (deadline_us <= now_us) {
            errno = ETIMEDOUT;
            return -1;
        }
        timeout_ms = static_cast<int>((deadline_us - now_us + 999) / 1000);
    }
    const short poll_events = epoll_to_poll_events(epoll_events);
    if (poll_events == 0) {
        errno = EINVAL;
        return -1;
    }
    pollfd pfd = {fd, poll_events, 0};
    const int rc = poll(&pfd, 1, timeout_ms);
    if (rc < 0) {
        return -1;
    }
    if (rc == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (pfd.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

namespace {

// The outcome of a connect that was in progress, from the socket's pending error.
int connect_result(int sockfd) {
    int err = 0;
    socklen_t errlen = sizeof(err);
    if (getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &err, &errlen) < 0) {
        PLOG(FATAL) << "Fail to getsockopt";
        return -1;
    }
    if (err != 0) {
        CHECK(err != EINPROGRESS);
        errno = err;
        return -1;
    }
    return 0;
}

}  // namespace

int stop_and_join_epoll_threads() {
    const int monitor_rc = stop_and_join_global_file_status_monitor();
    return epoll_thread.stop_and_join() == 0 && monitor_rc == 0 ? 0 : -1;
}

}  // namespace zthread

extern "C" {

int zthread_fd_wait(int fd, unsigned epoll_events) {
    return zthread_fd_timedwait(fd, epoll_events, nullptr);
}

int zthread_fd_timedwait(int fd, unsigned epoll_events, const struct timespec* abstime) {
    if (fd < 0) {
        errno = EINVAL;
        return -1;
    }
    if (zthread::is_zthread()) {
        if (static_cast<size_t>(fd) > zthread::LazyArray::MAX_FD) {
            errno = ENOMEM;
            return -1;
        }
        zthread::epoll_thread.start(zthread::ZTHREAD_DEFAULT_EPOLL_SIZE);
        return zthread::epoll_thread.fd_wait(fd, epoll_events, abstime);
    }
    return zthread::pthread_fd_wait(fd, epoll_events, abstime);
}

int zthread_connect(int sockfd, const struct sockaddr* serv_addr, socklen_t addrlen) {
    if (FLAGS_zthread_connect_use_file_status_monitor) {
        // The caller made the socket non-blocking and registered it with zthread_epoll_add.
        zthread_epoll_t snapshot;
        if (zthread_epoll_prepare(sockfd, EPOLLOUT, &snapshot) != 0) {
            return -1;
        }
        const int rc = ::connect(sockfd, serv_addr, addrlen);
        if (rc == 0 || errno != EINPROGRESS) {
            return rc;
        }
        zthread_epoll_wait(&snapshot, nullptr);
        return zthread::connect_result(sockfd);
    }
    if (!zthread::is_zthread()) {
        return ::connect(sockfd, serv_addr, addrlen);
    }
    base::make_non_blocking(sockfd);
    const int rc = ::connect(sockfd, serv_addr, addrlen);
    if (rc == 0 || errno != EINPROGRESS) {
        return rc;
    }
    if (zthread_fd_wait(sockfd, EPOLLOUT) < 0) {
        return -1;
    }
    return zthread::connect_result(sockfd);
}

int zthread_close(int fd) {
    zthread::epoll_thread.start(zthread::ZTHREAD_DEFAULT_EPOLL_SIZE);
    if (fd >= 0 && static_cast<size_t>(fd) > zthread::LazyArray::MAX_FD) {
        return close(fd);
    }
    return zthread::epoll_thread.fd_close(fd);
}

}  // extern "C"
