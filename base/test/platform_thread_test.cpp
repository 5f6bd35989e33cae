#include "base/threading/platform_thread.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/synchronization/waitable_event.h"
#include "base/threading/thread_id_name_manager.h"

namespace base {
namespace {

// Names itself, reports its id and name, and waits to be released.
class NamingDelegate : public PlatformThread::Delegate {
public:
    explicit NamingDelegate(const char* name)
        : name_(name), ready_(true, false), release_(true, false) {}

    void ThreadMain() override {
        if (name_ != nullptr) PlatformThread::SetName(name_);
        id_ = PlatformThread::CurrentId();
        name_seen_ = PlatformThread::GetName();
        nice_ = getpriority(PRIO_PROCESS, id_);
        ready_.Signal();
        release_.Wait();
    }

    const char* name_;
    PlatformThreadId id_ = 0;
    const char* name_seen_ = nullptr;
    int nice_ = 0;
    WaitableEvent ready_;
    WaitableEvent release_;
};

std::string KernelName(PlatformThreadId id) {
    std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST(PlatformThreadTest, NamesReachTheKernelAndTheRegistry) {
    NamingDelegate a("tovra-io-worker-with-a-long-name");
    NamingDelegate b("tovra-io-worker-with-a-long-name");
    PlatformThreadHandle ha, hb;
    ASSERT_TRUE(PlatformThread::Create(0, &a, &ha));
    ASSERT_TRUE(PlatformThread::Create(0, &b, &hb));
    a.ready_.Wait();
    b.ready_.Wait();
    EXPECT_EQ("tovra-io-worker", KernelName(a.id_));  // the kernel keeps 15 characters
    EXPECT_STREQ("tovra-io-worker-with-a-long-name", a.name_seen_);
    EXPECT_EQ(a.name_seen_, b.name_seen_);  // interned once
    EXPECT_EQ(a.name_seen_, ThreadIdNameManager::GetInstance()->GetName(a.id_));
    a.release_.Signal();
    b.release_.Signal();
    PlatformThread::Join(ha);
    PlatformThread::Join(hb);
    EXPECT_STREQ("", ThreadIdNameManager::GetInstance()->GetName(a.id_));
}

TEST(PlatformThreadTest, UnregisteredThreadsAndTheMainThread) {
    std::thread([] { EXPECT_STREQ("", PlatformThread::GetName()); }).join();
    const std::string process_name = KernelName(getpid());
    PlatformThread::SetName("first");
    PlatformThread::SetName("second");
    EXPECT_STREQ("second", PlatformThread::GetName());
    EXPECT_EQ(process_name, KernelName(getpid()));
    EXPECT_STREQ("", ThreadIdNameManager::GetDefaultInternedString());
}

TEST(PlatformThreadTest, BackgroundPriorityBeforeThreadMain) {
    errno = 0;
    const int before = getpriority(PRIO_PROCESS, PlatformThread::CurrentId());
    NamingDelegate d(nullptr);
    PlatformThreadHandle handle;
    ASSERT_TRUE(PlatformThread::CreateWithPriority(0, &d, &handle, kThreadPriority_Background));
    d.ready_.Wait();
    d.release_.Signal();
    PlatformThread::Join(handle);
    if (before != 0) GTEST_SKIP() << "this process does not run at nice 0";
    EXPECT_EQ(10, d.nice_);
}

TEST(PlatformThreadTest, NonJoinableRuns) {
    // Nobody joins the thread, so its delegate must outlive the process's exit-time destructors:
    // the thread may still be inside release_.Wait() when they run.
    static NamingDelegate* const d = new NamingDelegate(nullptr);
    ASSERT_TRUE(PlatformThread::CreateNonJoinable(0, d));
    d->ready_.Wait();
    d->release_.Signal();
}

void IgnoreSignal(int) {}

TEST(PlatformThreadTest, SleepResumesAfterSignals) {
    struct sigaction action = {};
    action.sa_handler = IgnoreSignal;  // no SA_RESTART: nanosleep is interrupted
    struct sigaction previous;
    ASSERT_EQ(0, sigaction(SIGUSR2, &action, &previous));
    const pthread_t sleeper = pthread_self();
    std::atomic<bool> done(false);
    std::thread poker([&] {
        for (int i = 0; i < 5 && !done; ++i) {
            usleep(30000);
            pthread_kill(sleeper, SIGUSR2);
        }
    });
    const TimeTicks start = TimeTicks::Now();
    PlatformThread::Sleep(TimeDelta::FromMilliseconds(250));
    const TimeDelta slept = TimeTicks::Now() - start;
    done = true;
    poker.join();
    sigaction(SIGUSR2, &previous, nullptr);
    EXPECT_GE(slept.InMilliseconds(), 250);
}

}  // namespace
}  // namespace base
