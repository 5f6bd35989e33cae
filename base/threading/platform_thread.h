// base::PlatformThread: the thin layer over POSIX threads that starts threads running a delegate,
// joins them, sets their priority and name, sleeps and yields, and tells the calling thread's
// identity. All operations may be called from any thread.
//
//   class Worker : public base::PlatformThread::Delegate {
//       void ThreadMain() override { base::PlatformThread::SetName("worker"); ... }
//   };
//   base::PlatformThreadHandle handle;
//   if (base::PlatformThread::Create(0, &worker, &handle)) base::PlatformThread::Join(handle);
//
// A thread started here is registered with base::ThreadIdNameManager (name "") before its
// ThreadMain runs and unregistered after it returns.

#pragma once

#include <pthread.h>
#include <stddef.h>
#include <sys/types.h>

#include "base/time/time.h"

namespace base {

typedef pid_t PlatformThreadId;
const PlatformThreadId kInvalidThreadId = 0;

// One pthread_t.
class PlatformThreadRef {
public:
    PlatformThreadRef() : id_(0) {}
    explicit PlatformThreadRef(pthread_t id) : id_(id) {}
    bool operator==(PlatformThreadRef other) const { return id_ == other.id_; }
    bool is_null() const { return id_ == 0; }

private:
    pthread_t id_;
};

// A started thread: its pthread_t and its kernel id.
class PlatformThreadHandle {
public:
    typedef pthread_t Handle;

    PlatformThreadHandle() : handle_(0), id_(0) {}
    PlatformThreadHandle(Handle handle, PlatformThreadId id) : handle_(handle), id_(id) {}

    bool is_equal(const PlatformThreadHandle& other) const {
        return handle_ == other.handle_ && id_ == other.id_;
    }
    bool is_null() const { return handle_ == 0; }
    Handle platform_handle() const { return handle_; }

private:
    friend class PlatformThread;

    Handle handle_;
    PlatformThreadId id_;
};

// Nice values: Normal 0, RealtimeAudio -10 (or SCHED_RR where allowed), Display -6,
// Background 10.
enum ThreadPriority {
    kThreadPriority_Normal,
    kThreadPriority_RealtimeAudio,
    kThreadPriority_Display,
    kThreadPriority_Background,
};

class PlatformThread {
public:
    // What a started thread runs.
    class Delegate {
    public:
        virtual void ThreadMain() = 0;

    protected:
        virtual ~Delegate() {}
    };

    // The kernel thread id (gettid).
    static PlatformThreadId CurrentId();
    static PlatformThreadRef CurrentRef();
    static PlatformThreadHandle CurrentHandle();
    static void YieldCurrentThread();
    // Sleeps the whole duration, resuming after signals with the time left.
    static void Sleep(TimeDelta duration);

    // Names the calling thread in the name registry and in task tracking and, except for the
    // main thread (which keeps the process name), in the kernel (first 15 characters).
    static void SetName(const char* name);
    // The name the registry holds for the calling thread; valid for the life of the process.
    static const char* GetName();

    // Start a thread running delegate->ThreadMain(); stack_size 0 is the system default. True
    // when it started; *thread_handle (pass a default-constructed one) then names it. The
    // delegate must outlive the thread.
    static bool Create(size_t stack_size, Delegate* delegate, PlatformThreadHandle* thread_handle);
    static bool CreateWithPriority(size_t stack_size, Delegate* delegate,
                                   PlatformThreadHandle* thread_handle, ThreadPriority priority);
    // Detached: nobody joins it.
    static bool CreateNonJoinable(size_t stack_size, Delegate* delegate);
    // Waits for a joinable thread to end; a failure of the join is a failed check.
    static void Join(PlatformThreadHandle thread_handle);
    // Refusals by the system are ignored.
    static void SetThreadPriority(PlatformThreadHandle handle, ThreadPriority priority);

private:
    PlatformThread() = delete;
};

// Process hooks; nothing to do on this platform.
void InitThreading();
void InitOnThread();
void TerminateOnThread();
// 0: the stack size is left to the system.
size_t GetDefaultThreadStackSize(const pthread_attr_t& attributes);

}  // namespace base
