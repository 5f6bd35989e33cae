// zelno::rpc::EventDispatcher: one epoll instance and the zthread that waits on it for ever.
//
// Sockets register their descriptors with the dispatcher that GetGlobalEventDispatcher chooses for
// the descriptor, with the SocketId (never a pointer) as the epoll data, so a report that arrives
// after its socket was recycled is dropped by the socket layer's versioned lookup. The loop hands
// every report straight back: input, error and hang-up reports to Socket::StartInputEvent, output,
// error and hang-up reports to Socket::HandleEpollOut. It reads and writes no socket data.
// Registrations are edge-triggered: the socket layer drains a descriptor before it expects the
// next report.
//
// Threads: the registration calls may run in any thread at any time (epoll_ctl is safe against a
// concurrent epoll_wait); the loop runs in its own zthread. The global dispatchers are created on
// first use and stopped at process exit; they are never freed.

#pragma once

#include <stdint.h>

#include <atomic>

#include <gflags/gflags_declare.h>

#include "zelno-rpc/socket_id.h"
#include "zthread/types.h"

namespace zelno {
namespace rpc {

// Number of global dispatchers; values below 1 are refused.
DECLARE_int32(event_dispatcher_num);
// Run user callbacks (input processing, message handlers) in pthreads instead of zthreads.
DECLARE_bool(usercode_in_pthread);

class EventDispatcher {
public:
    // Creates the epoll instance and the wake-up pipe; failures are logged and make Start refuse.
    EventDispatcher();
    // Stops and joins the loop, then closes the epoll instance and the pipe.
    virtual ~EventDispatcher();

    // Starts the loop; consumer_thread_attr (null: ZTHREAD_ATTR_NORMAL) is what the zthreads that
    // process input start with. 0, or -1 (no epoll instance, started already, no zthread).
    virtual int Start(const zthread_attr_t* consumer_thread_attr);

    bool Running() const;

    // Makes the loop leave after its current wait (without handling that wait's events).
    void Stop();
    // Waits until the loop has left.
    void Join();

    // Reports input of fd to socket_id. 0, or -1 with errno (EINVAL without an epoll instance).
    int AddConsumer(SocketId socket_id, int fd);
    // Stops all reports of fd. 0, or -1 (logged at WARNING, except for fd < 0).
    int RemoveConsumer(int fd);

    // Reports writability of fd to socket_id. With pollin the descriptor is registered as a
    // consumer already and keeps its input reports (ENOENT when it was removed meanwhile).
    // 0, or -1 with errno.
    int AddEpollOut(SocketId socket_id, int fd, bool pollin);
    // Ends what AddEpollOut began: back to input reports only (pollin) or no reports at all.
    int RemoveEpollOut(SocketId socket_id, int fd, bool pollin);

private:
    EventDispatcher(const EventDispatcher&) = delete;
    EventDispatcher& operator=(const EventDispatcher&) = delete;

    static void* RunThis(void* arg);
    void Run();

    int _epfd;
    // Written by Stop, read by the loop after each wake-up.
    std::atomic<bool> _stop;
    zthread_t _tid;
    zthread_attr_t _consumer_thread_attr;
    zthread_attr_t _epoll_thread_attr;
    int _wakeup_fds[2];
};

// The dispatcher that serves fd; the same fd always gets the same dispatcher. Creates and starts
// the global dispatchers on first use.
EventDispatcher& GetGlobalEventDispatcher(int fd);

// The index of the dispatcher of fd among dispatcher_count: the 32-bit MurmurHash3 finaliser of
// fd modulo the count (0 when the count is 1).
int EventDispatcherIndexOf(int fd, int dispatcher_count);

}  // namespace rpc
}  // namespace zelno
