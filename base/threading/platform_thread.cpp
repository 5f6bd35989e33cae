#include "base/threading/platform_thread.h"

#include <errno.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "base/logging.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread_id_name_manager.h"
#include "base/tracked_objects.h"

namespace base {
namespace {

// Lives on the creating thread's stack until the new thread has stored its handle.
struct ThreadParams {
    ThreadParams() : delegate(nullptr), joinable(false), priority(kThreadPriority_Normal),
                     handle(nullptr), handle_set(false, false) {}

    PlatformThread::Delegate* delegate;
    bool joinable;
    ThreadPriority priority;
    PlatformThreadHandle* handle;
    WaitableEvent handle_set;
};

int NiceValue(ThreadPriority priority) {
    switch (priority) {
        case kThreadPriority_RealtimeAudio: return -10;
        case kThreadPriority_Display: return -6;
        case kThreadPriority_Background: return 10;
        default: return 0;
    }
}

void* ThreadFunc(void* params) {
    InitOnThread();
    ThreadParams* thread_params = static_cast<ThreadParams*>(params);
    // Read before signalling: the record is gone once the creator resumes.
    PlatformThread::Delegate* delegate = thread_params->delegate;
    const ThreadPriority priority = thread_params->priority;
    if (priority != kThreadPriority_Normal) {
        PlatformThread::SetThreadPriority(PlatformThread::CurrentHandle(), priority);
    }
    *thread_params->handle = PlatformThread::CurrentHandle();
    thread_params->handle_set.Signal();

    ThreadIdNameManager::GetInstance()->RegisterThread(PlatformThread::CurrentHandle().platform_handle(),
                                                       PlatformThread::CurrentId());
    delegate->ThreadMain();
    ThreadIdNameManager::GetInstance()->RemoveName(PlatformThread::CurrentHandle().platform_handle(),
                                                   PlatformThread::CurrentId());
    TerminateOnThread();
    return nullptr;
}

bool CreateThread(size_t stack_size, bool joinable, PlatformThread::Delegate* delegate,
                  PlatformThreadHandle* thread_handle, ThreadPriority priority) {
    InitThreading();
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (!joinable) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    }
    if (stack_size == 0) {
        stack_size = GetDefaultThreadStackSize(attributes);
    }
    if (stack_size > 0) {
        pthread_attr_setstacksize(&attributes, stack_size);
    }
    ThreadParams params;
    params.delegate = delegate;
    params.joinable = joinable;
    params.priority = priority;
    params.handle = thread_handle;

    pthread_t handle;
    const int err = pthread_create(&handle, &attributes, ThreadFunc, &params);
    const bool success = err == 0;
    if (!success) {
        handle = 0;
        errno = err;
        PLOG(ERROR) << "pthread_create";
    }
    pthread_attr_destroy(&attributes);
    if (success) {
        params.handle_set.Wait();
    }
    CHECK_EQ(handle, thread_handle->platform_handle());
    return success;
}

}  // namespace

PlatformThreadId PlatformThread::CurrentId() { return static_cast<PlatformThreadId>(syscall(SYS_gettid)); }

PlatformThreadRef PlatformThread::CurrentRef() { return PlatformThreadRef(pthread_self()); }

PlatformThreadHandle PlatformThread::CurrentHandle() {
    return PlatformThreadHandle(pthread_self(), CurrentId());
}

void PlatformThread::YieldCurrentThread() { sched_yield(); }

void PlatformThread::Sleep(TimeDelta duration) {
    const int64_t seconds = duration.InSeconds();
    timespec sleep_time;
    timespec remaining;
    sleep_time.tv_sec = seconds;
    duration -= TimeDelta::FromSeconds(seconds);
    sleep_time.tv_nsec = duration.InMicroseconds() * 1000;
    while (nanosleep(&sleep_time, &remaining) == -1 && errno == EINTR) {
        sleep_time = remaining;
    }
}

void PlatformThread::SetName(const char* name) {
    ThreadIdNameManager::GetInstance()->SetName(CurrentId(), name);
    tracked_objects::ThreadData::InitializeThreadContext(name);
    // The main thread keeps its kernel name: tools read it as the process name.
    if (CurrentId() == getpid()) {
        return;
    }
    prctl(PR_SET_NAME, name);
}

const char* PlatformThread::GetName() {
    return ThreadIdNameManager::GetInstance()->GetName(CurrentId());
}

bool PlatformThread::Create(size_t stack_size, Delegate* delegate,
                            PlatformThreadHandle* thread_handle) {
    return CreateThread(stack_size, true, delegate, thread_handle, kThreadPriority_Normal);
}

bool PlatformThread::CreateWithPriority(size_t stack_size, Delegate* delegate,
                                        PlatformThreadHandle* thread_handle,
                                        ThreadPriority priority) {
    return CreateThread(stack_size, true, delegate, thread_handle, priority);
}

bool PlatformThread::CreateNonJoinable(size_t stack_size, Delegate* delegate) {
    PlatformThreadHandle unused;
    return CreateThread(stack_size, false, delegate, &unused, kThreadPriority_Normal);
}

void PlatformThread::Join(PlatformThreadHandle thread_handle) {
    CHECK_EQ(0, pthread_join(thread_handle.handle_, nullptr));
}

void PlatformThread::SetThreadPriority(PlatformThreadHandle handle, ThreadPriority priority) {
    if (priority == kThreadPriority_RealtimeAudio) {
        const struct sched_param kRealTimePrio = {8};
        if (pthread_setschedparam(pthread_self(), SCHED_RR, &kRealTimePrio) == 0) {
            return;
        }
    }
    setpriority(PRIO_PROCESS, handle.id_, NiceValue(priority));
}

void InitThreading() {}
void InitOnThread() {}
void TerminateOnThread() {}

size_t GetDefaultThreadStackSize(const pthread_attr_t&) { return 0; }

}  // namespace base
