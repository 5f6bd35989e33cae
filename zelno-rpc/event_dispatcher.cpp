#include "zelno-rpc/event_dispatcher.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>

#include <gflags/gflags.h>

#include "base/errno.h"
#include "base/logging.h"
#include "base/socket_helpers.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zelno-rpc/socket.h"
#include "zthread/log_every_second.h"
#include "zthread/zthread.h"

// The scheduler's flag: with one global balancer, the loop lets other tasks run after each wait.
DECLARE_bool(task_group_use_global_balancer);

namespace zelno {
namespace rpc {

DEFINE_int32(event_dispatcher_num, 1, "Number of event dispatcher");
DEFINE_bool(usercode_in_pthread, false,
            "Call user's callback in pthreads, use zthreads otherwise");
DEFINE_bool(force_zthread_nosignal, false,
            "Use ZTHREAD_NOSIGNAL flag for every event process on zthread");

namespace {

// No dispatcher to choose from would be left with fewer than one.
const bool s_event_dispatcher_num_validated =
    RegisterFlagValidatorOrDie(&FLAGS_event_dispatcher_num, PositiveInteger);

// Reports fetched by one wait.
const int MAX_EVENTS_PER_WAIT = 32;
// Back-off of a loop whose wait keeps failing: doubled up to the maximum.
const int64_t MIN_RETRY_DELAY_US = 1000;
const int64_t MAX_RETRY_DELAY_US = 100000;

uint32_t fmix32(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

EventDispatcher* g_edisp = nullptr;
// The count the global array was made with; the flag may change later, but the array does not.
int g_edisp_count = 0;
pthread_once_t g_edisp_once = PTHREAD_ONCE_INIT;

void StopAndJoinGlobalDispatchers() {
    for (int i = 0; i < g_edisp_count; ++i) {
        g_edisp[i].Stop();
        g_edisp[i].Join();
    }
}

void InitializeGlobalDispatchers() {
    g_edisp_count = FLAGS_event_dispatcher_num >= 1 ? FLAGS_event_dispatcher_num : 1;
    g_edisp = new EventDispatcher[g_edisp_count];
    for (int i = 0; i < g_edisp_count; ++i) {
        zthread_attr_t attr = FLAGS_usercode_in_pthread ? ZTHREAD_ATTR_PTHREAD : ZTHREAD_ATTR_NORMAL;
        if (!FLAGS_usercode_in_pthread && FLAGS_force_zthread_nosignal) {
            attr.flags |= ZTHREAD_NOSIGNAL;
        }
        if (g_edisp[i].Start(&attr) != 0) {
            LOG(FATAL) << "Check failed: 0 == g_edisp[i].Start(&attr). ";
        }
    }
    if (atexit(StopAndJoinGlobalDispatchers) != 0) {
        LOG(FATAL) << "Check failed: 0 == atexit(StopAndJoinGlobalDispatchers). ";
    }
}

}  // namespace

EventDispatcher::EventDispatcher()
    : _epfd(-1), _stop(false), _tid(0), _consumer_thread_attr(ZTHREAD_ATTR_NORMAL),
      _epoll_thread_attr(ZTHREAD_ATTR_NORMAL) {
    _wakeup_fds[0] = -1;
    _wakeup_fds[1] = -1;
    _epfd = epoll_create(1024 * 1024);
    if (_epfd < 0) {
        PLOG(FATAL) << "Fail to create epoll";
        return;
    }
    if (base::make_close_on_exec(_epfd) != 0) {
        LOG(FATAL) << "Check failed: 0 == base::make_close_on_exec(_epfd). ";
    }
    if (pipe2(_wakeup_fds, O_CLOEXEC) != 0) {
        PLOG(FATAL) << "Fail to create pipe";
        _wakeup_fds[0] = -1;
        _wakeup_fds[1] = -1;
    }
}

EventDispatcher::~EventDispatcher() {
    Stop();
    Join();
    if (_epfd >= 0) {
        close(_epfd);
        _epfd = -1;
    }
    if (_wakeup_fds[0] >= 0) {
        close(_wakeup_fds[0]);
        close(_wakeup_fds[1]);
        _wakeup_fds[0] = -1;
        _wakeup_fds[1] = -1;
    }
}

int EventDispatcher::Start(const zthread_attr_t* consumer_thread_attr) {
    if (_epfd < 0) {
        LOG(FATAL) << "epoll was not created";
        return -1;
    }
    if (_tid != 0) {
        LOG(FATAL) << "Already started this dispatcher(" << this << ") in zthread=" << _tid;
        return -1;
    }
    _consumer_thread_attr = consumer_thread_attr != nullptr ? *consumer_thread_attr
                                                            : ZTHREAD_ATTR_NORMAL;
    _epoll_thread_attr = _consumer_thread_attr;
    _epoll_thread_attr.flags |= ZTHREAD_NEVER_QUIT;
    const int rc = zthread_start_background(&_tid, &_epoll_thread_attr, RunThis, this);
    if (rc != 0) {
        _tid = 0;
        LOG(FATAL) << "Fail to create epoll thread: " << berror(rc);
        return -1;
    }
    return 0;
}

bool EventDispatcher::Running() const { return !_stop.load() && _epfd >= 0 && _tid != 0; }

void EventDispatcher::Stop() {
    _stop.store(true);
    if (_epfd >= 0 && _wakeup_fds[1] >= 0) {
        epoll_event event;
        event.events = EPOLLOUT;
        event.data.u64 = 0;
        epoll_ctl(_epfd, EPOLL_CTL_ADD, _wakeup_fds[1], &event);
    }
}

void EventDispatcher::Join() {
    if (_tid != 0) {
        zthread_join(_tid, nullptr);
        _tid = 0;
    }
}

int EventDispatcher::AddConsumer(SocketId socket_id, int fd) {
    if (_epfd < 0) {
        errno = EINVAL;
        return -1;
    }
    epoll_event event;
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = socket_id;
    return epoll_ctl(_epfd, EPOLL_CTL_ADD, fd, &event);
}

int EventDispatcher::RemoveConsumer(int fd) {
    if (fd < 0) {
        return -1;
    }
    if (epoll_ctl(_epfd, EPOLL_CTL_DEL, fd, nullptr) != 0) {
        PLOG(WARNING) << "Fail to remove fd=" << fd << " from epfd=" << _epfd;
        return -1;
    }
    return 0;
}

int EventDispatcher::AddEpollOut(SocketId socket_id, int fd, bool pollin) {
    if (_epfd < 0) {
        errno = EINVAL;
        return -1;
    }
    epoll_event event;
    event.data.u64 = socket_id;
    if (pollin) {
        event.events = EPOLLOUT | EPOLLIN | EPOLLET;
        return epoll_ctl(_epfd, EPOLL_CTL_MOD, fd, &event);
    }
    event.events = EPOLLOUT | EPOLLET;
    return epoll_ctl(_epfd, EPOLL_CTL_ADD, fd, &event);
}

int EventDispatcher::RemoveEpollOut(SocketId socket_id, int fd, bool pollin) {
    if (pollin) {
        epoll_event event;
        event.data.u64 = socket_id;
        event.events = EPOLLIN | EPOLLET;
        return epoll_ctl(_epfd, EPOLL_CTL_MOD, fd, &event);
    }
    return epoll_ctl(_epfd, EPOLL_CTL_DEL, fd, nullptr);
}

void* EventDispatcher::RunThis(void* arg) {
    static_cast<EventDispatcher*>(arg)->Run();
    return nullptr;
}

void EventDispatcher::Run() {
    epoll_event events[MAX_EVENTS_PER_WAIT];
    int64_t retry_delay_us = MIN_RETRY_DELAY_US;
    while (!_stop.load()) {
        const int n = epoll_wait(_epfd, events, MAX_EVENTS_PER_WAIT, -1);
        if (_stop.load()) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A dead loop would silently strand every connection it serves: keep trying, with
            // a growing pause so that a lasting failure neither spins nor floods the log.
            ZTHREAD_PLOG_EVERY_SECOND(ERROR) << "Fail to epoll_wait epfd=" << _epfd
                                             << ", retrying";
            zthread_usleep(retry_delay_us);
            retry_delay_us = std::min(retry_delay_us * 2, MAX_RETRY_DELAY_US);
            continue;
        }
        retry_delay_us = MIN_RETRY_DELAY_US;
        for (int i = 0; i < n; ++i) {
            if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
                Socket::StartInputEvent(events[i].data.u64, events[i].events,
                                        _consumer_thread_attr);
            }
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
                Socket::HandleEpollOut(events[i].data.u64);
            }
        }
        if (FLAGS_task_group_use_global_balancer) {
            zthread_yield_remote();
        }
    }
}

int EventDispatcherIndexOf(int fd, int dispatcher_count) {
    if (dispatcher_count <= 1) {
        return 0;
    }
    return static_cast<int>(fmix32(static_cast<uint32_t>(fd)) %
                            static_cast<uint32_t>(dispatcher_count));
}

EventDispatcher& GetGlobalEventDispatcher(int fd) {
    pthread_once(&g_edisp_once, InitializeGlobalDispatchers);
    return g_edisp[EventDispatcherIndexOf(fd, g_edisp_count)];
}

}  // namespace rpc
}  // namespace zelno
