// The file status monitor: a second way for zthreads to wait on descriptors. A descriptor is
// registered once (edge-triggered for reading and writing) and the monitor counts its events in
// three zutex words (read, write, either). A zthread takes a snapshot of the counts, tries its
// I/O, and when the I/O would block waits until the count it needs moves past the snapshot; no
// epoll_ctl is needed per wait and the monitor makes no wake call while nobody waits.
//
//   zthread_epoll_add(fd);                        // once; fd must be non-blocking
//   ssize_t n = zthread_read(fd, buf, sizeof(buf));
//
// An asynchronous reader runs a callback in a fresh zthread whenever fd becomes readable, until
// the callback returns false or the peer hangs up; at most one reader runs per descriptor.
//
// One process-wide monitor (one epoll zthread) is made on first use and runs until the scheduler
// stops (zthread_stop_world).
// Descriptors 0 to 67108863 can be registered. Functions return 0 or a count, or -1 (errno set
// where the system gave one); operations on a descriptor that was never registered give -1 after
// a FATAL line "fail to get status of fd <fd>".

#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <vector>

#include "zthread/types.h"

extern "C" {

// Returns true to go on reading at later events, false to stop.
typedef bool (*ReadCallback)(int fd, void* args);

namespace zthread {
struct FileStatus;
}

// A caller's snapshot of one descriptor's counts.
typedef struct {
    zthread::FileStatus* fs;
    unsigned events;  // EPOLLIN, EPOLLOUT or both
    int read_events;
    int write_events;
    int both_events;
} zthread_epoll_t;

// Registers fd with the global monitor (again after a close: every count restarts at 0 and a
// reader left from before is stopped). 0 or -1.
int zthread_epoll_add(int fd);
// Stops fd's events; counts and callback stay. 0 or -1.
int zthread_epoll_del(int fd);
// Fills *ps with fd's current counts for events (masked to EPOLLIN and EPOLLOUT). 0 or -1.
int zthread_epoll_prepare(int fd, unsigned events, zthread_epoll_t* ps);
// Waits (until abstime, null: no limit) until the count of ps's events moves past the snapshot,
// and refreshes the snapshot. 0 after any wait, timed out and interrupted ones included; -1 for an
// events value other than EPOLLIN, EPOLLOUT or both.
int zthread_epoll_wait(zthread_epoll_t* ps, const struct timespec* abstime);
// Reads count bytes from a registered non-blocking fd, waiting between reads: count, the bytes
// read before end of file, or -1 with read's errno.
ssize_t zthread_read(int fd, void* buf, size_t count);
// The same for writing: count, the bytes written before a write of 0, or -1 with errno.
ssize_t zthread_write(int fd, const void* buf, size_t count);
// Installs callback and starts a reader zthread at once. 0, or -1 with errno when the reader
// cannot be started (nothing stays installed then).
int zthread_async_read(int fd, ReadCallback callback, void* args);
// Waits until fd's asynchronous reader has ended. 0 or -1.
int zthread_async_read_join(int fd);
// Stops fd's asynchronous reader after its current callback and waits for it; 0 also when there
// is none.
int zthread_async_read_cancel(int fd);

}  // extern "C"

namespace zthread {

// The counts of one descriptor number. The three words are zutexes made at the first
// registration and kept for the life of the process.
struct FileStatus {
    // Read events so far; while an asynchronous reader is installed also its busy count.
    std::atomic<int>* _read_events = nullptr;
    int _fd = -1;
    // The read count a waiter saw before it slept; -1 when nobody waits.
    std::atomic<int> _read_wait_events{-1};
    std::atomic<ReadCallback> _read_callback{nullptr};
    void* _read_callback_args = nullptr;
    std::atomic<int>* _write_events = nullptr;
    std::atomic<bool> _is_hup{false};
    std::atomic<int> _write_wait_events{-1};
    std::atomic<int>* _both_events = nullptr;
    std::atomic<int> _both_wait_events{-1};

    // First registration: makes the words; later ones stop a reader and reset every count. 0 or -1.
    int initialize_or_reset(int fd);
    bool is_registered() const { return _read_events != nullptr; }
    // Counts the events epoll reported together (several kinds, errors, hang-up) and wakes.
    void signal_event(uint32_t events);
    // The monitor's counting for a plain read or write event.
    void on_read_event();
    void on_write_event();
    // Waiting rule: sleeps only while the count still equals snapshot and fd has not hung up;
    // returns the count found afterwards.
    int wait_more_read_event(int snapshot, const timespec* abstime);
    int wait_more_write_event(int snapshot, const timespec* abstime);
    int wait_more_both_event(int snapshot, const timespec* abstime);

    int async_read(ReadCallback callback, void* args);
    int async_read_join();
    int async_read_cancel();
    // Starts a reader zthread; on failure undoes the busy count so the next event tries again.
    // The result of zthread_start_background.
    int start_zthread_read_until_exhausted();
    static void* read_until_exhausted(void* status);
};

// Statuses for descriptors 0 to 67108863, in blocks made on first use (compare-and-swap) and
// never freed.
class FileStatusArray {
public:
    static const size_t BLOCK_SIZE = 256;
    static const size_t MAX_BLOCK_NUM = 262144;

    FileStatusArray();
    ~FileStatusArray();
    // Null beyond the array (or when memory is short).
    FileStatus* get_or_create(int fd);
    // Never creates; null when the block does not exist.
    FileStatus* get(int fd) const;

private:
    struct FileStatusBlock {
        FileStatus statuses[BLOCK_SIZE];
    };
    std::vector<std::atomic<FileStatusBlock*>> _blocks;
};

// One epoll loop in a background zthread.
class FileStatusMonitorThread {
public:
    FileStatusMonitorThread();
    ~FileStatusMonitorThread();

    void set_max_event_batch(size_t n) { _evs.resize(n); }
    void set_file_status_array(FileStatusArray* statuses) { _statuses = statuses; }
    // epoll_create1 and the loop's zthread. 0 or -1 (after a FATAL line).
    int start();
    // Ends the loop and joins it. 0 or -1.
    int stop_and_join();
    int add_fd(int fd);
    int del_fd(int fd);

private:
    static void* run_epoll_loop(void* self);
    void epoll_loop();

    int _epfd;
    zthread_t _tid;
    std::atomic<bool> _running;
    std::vector<struct epoll_event> _evs;
    FileStatusArray* _statuses;
};

class FileStatusMonitor {
public:
    FileStatusMonitor();
    ~FileStatusMonitor();

    // Starts thread_num loops. 0, or -1 (loops started before keep running).
    int initialize(size_t thread_num);
    int stop_and_join();
    int add_fd(int fd);
    int del_fd(int fd);
    FileStatus* get_status(int fd) const { return _statuses.get(fd); }
    // The loop a descriptor belongs to: MurmurHash3's fmix32 of fd, modulo the loops.
    FileStatusMonitorThread* get_monitor_thread(int fd) const;

private:
    FileStatusArray _statuses;
    std::unique_ptr<FileStatusMonitorThread[]> _threads;
    size_t _thread_num;
};

// The process's monitor with one loop, made on first use; null when its loop cannot start.
FileStatusMonitor* get_global_file_status_monitor();

// Ends the global monitor's loop (it blocks a worker in epoll_wait, so the scheduler's stop must
// end it first); nothing when it was never made. Registrations fail afterwards. 0 or -1.
int stop_and_join_global_file_status_monitor();

}  // namespace zthread
