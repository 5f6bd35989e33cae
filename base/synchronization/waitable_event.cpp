#include "base/synchronization/waitable_event.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/logging.h"
#include "base/synchronization/condition_variable.h"

namespace base {
namespace {

// A waiter on the waiting thread's stack, with its own lock and condition variable. fired_ and
// signaling_event_ are read and written only under lock_.
class SyncWaiter : public WaitableEvent::Waiter {
public:
    SyncWaiter() : fired_(false), signaling_event_(nullptr), cv_(&lock_) {}

    bool Fire(WaitableEvent* signaling_event) override {
        AutoLock locked(lock_);
        if (fired_) {
            return false;
        }
        fired_ = true;
        signaling_event_ = signaling_event;
        cv_.Broadcast();
        return true;
    }

    bool Compare(void* tag) override { return tag == this; }

    // Refuses every later Fire: a waiter that gave up must not swallow a signal that the next
    // waiter of an automatic-reset event should get.
    void Disable() { fired_ = true; }

    bool fired() const { return fired_; }
    WaitableEvent* signaling_event() const { return signaling_event_; }
    Lock* lock() { return &lock_; }
    ConditionVariable* cv() { return &cv_; }

private:
    bool fired_;
    WaitableEvent* signaling_event_;
    Lock lock_;
    ConditionVariable cv_;
};

bool LowerAddress(const std::pair<WaitableEvent*, size_t>& a,
                  const std::pair<WaitableEvent*, size_t>& b) {
    return a.first < b.first;
}

}  // namespace

WaitableEvent::WaitableEventKernel::WaitableEventKernel(bool manual_reset, bool initially_signaled)
    : manual_reset_(manual_reset), signaled_(initially_signaled) {}

WaitableEvent::WaitableEventKernel::~WaitableEventKernel() {}

bool WaitableEvent::WaitableEventKernel::Dequeue(Waiter* waiter, void* tag) {
    for (std::list<Waiter*>::iterator i = waiters_.begin(); i != waiters_.end(); ++i) {
        if (*i == waiter && (*i)->Compare(tag)) {
            waiters_.erase(i);
            return true;
        }
    }
    return false;
}

WaitableEvent::WaitableEvent(bool manual_reset, bool initially_signaled)
    : kernel_(new WaitableEventKernel(manual_reset, initially_signaled)) {}

WaitableEvent::~WaitableEvent() {}

void WaitableEvent::Reset() {
    AutoLock locked(kernel_->lock_);
    kernel_->signaled_ = false;
}

void WaitableEvent::Signal() {
    AutoLock locked(kernel_->lock_);
    if (kernel_->signaled_) {
        return;
    }
    if (kernel_->manual_reset_) {
        SignalAll();
        kernel_->signaled_ = true;
    } else if (!SignalOne()) {
        // Nobody took it: keep it for the next waiter.
        kernel_->signaled_ = true;
    }
}

bool WaitableEvent::IsSignaled() {
    AutoLock locked(kernel_->lock_);
    const bool result = kernel_->signaled_;
    if (result && !kernel_->manual_reset_) {
        kernel_->signaled_ = false;
    }
    return result;
}

void WaitableEvent::Wait() { TimedWait(TimeDelta::FromSeconds(-1)); }

bool WaitableEvent::TimedWait(const TimeDelta& max_time) {
    const TimeTicks start = TimeTicks::Now();
    // A limit so far away that the deadline would leave the 64-bit range is no limit at all.
    const bool finite_time =
        max_time >= TimeDelta() &&
        max_time.InMicroseconds() <=
            std::numeric_limits<int64_t>::max() - start.ToInternalValue();
    const TimeTicks end_time = finite_time ? start + max_time : TimeTicks();

    kernel_->lock_.Acquire();
    if (kernel_->signaled_) {
        if (!kernel_->manual_reset_) {
            kernel_->signaled_ = false;
        }
        kernel_->lock_.Release();
        return true;
    }

    SyncWaiter waiter;
    // Held from before the waiter is listed until it decides, except inside the condition
    // variable's wait, so a Fire cannot slip between the checks below.
    waiter.lock()->Acquire();
    Enqueue(&waiter);
    kernel_->lock_.Release();

    bool result;
    for (;;) {
        const TimeTicks now = TimeTicks::Now();
        if (waiter.fired()) {
            result = true;
            break;
        }
        if (!finite_time) {
            waiter.cv()->Wait();
            continue;
        }
        if (now >= end_time) {
            result = false;
            break;
        }
        waiter.cv()->TimedWait(end_time - now);
    }

    waiter.Disable();
    waiter.lock()->Release();
    // Taking the kernel lock again also waits out a Signal still inside this waiter's Fire.
    kernel_->lock_.Acquire();
    kernel_->Dequeue(&waiter, &waiter);
    kernel_->lock_.Release();
    return result;
}

size_t WaitableEvent::WaitMany(WaitableEvent** raw_events, size_t count) {
    CHECK(count > 0) << "WaitMany needs at least one event";
    if (count == 0) {
        return 0;
    }
    std::vector<WaiterAndIndex> events;
    events.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        events.push_back(std::make_pair(raw_events[i], i));
    }
    // One global order of lock taking keeps concurrent WaitMany and Signal calls from
    // deadlocking.
    std::sort(events.begin(), events.end(), LowerAddress);
    for (size_t i = 1; i < count; ++i) {
        DCHECK(events[i - 1].first != events[i].first) << "WaitMany given one event twice";
    }

    SyncWaiter waiter;
    const size_t remaining = EnqueueMany(events.data(), count, &waiter);
    if (remaining != 0) {
        return events[count - remaining].second;
    }

    // Every kernel lock is held and the waiter is in every list.
    waiter.lock()->Acquire();
    for (size_t i = count; i > 0; --i) {
        events[i - 1].first->kernel_->lock_.Release();
    }
    while (!waiter.fired()) {
        waiter.cv()->Wait();
    }
    waiter.lock()->Release();

    WaitableEvent* const signaling_event = waiter.signaling_event();
    size_t signaled_index = 0;
    for (size_t i = 0; i < count; ++i) {
        // The event that fired has dropped the waiter already; taking its lock too waits out
        // its Signal before the waiter leaves the stack.
        AutoLock locked(raw_events[i]->kernel_->lock_);
        if (raw_events[i] == signaling_event) {
            signaled_index = i;
        } else {
            raw_events[i]->kernel_->Dequeue(&waiter, &waiter);
        }
    }
    return signaled_index;
}

size_t WaitableEvent::EnqueueMany(WaiterAndIndex* events, size_t count, Waiter* waiter) {
    if (count == 0) {
        return 0;
    }
    WaitableEventKernel* const kernel = events[0].first->kernel_.get();
    kernel->lock_.Acquire();
    if (kernel->signaled_) {
        if (!kernel->manual_reset_) {
            kernel->signaled_ = false;
        }
        kernel->lock_.Release();
        return count;
    }
    const size_t remaining = EnqueueMany(events + 1, count - 1, waiter);
    if (remaining != 0) {
        kernel->lock_.Release();
    } else {
        events[0].first->Enqueue(waiter);
    }
    return remaining;
}

bool WaitableEvent::SignalAll() {
    bool signaled_any = false;
    for (Waiter* waiter : kernel_->waiters_) {
        if (waiter->Fire(this)) {
            signaled_any = true;
        }
    }
    kernel_->waiters_.clear();
    return signaled_any;
}

bool WaitableEvent::SignalOne() {
    while (!kernel_->waiters_.empty()) {
        Waiter* const waiter = kernel_->waiters_.front();
        const bool accepted = waiter->Fire(this);
        kernel_->waiters_.pop_front();
        if (accepted) {
            return true;
        }
    }
    return false;
}

void WaitableEvent::Enqueue(Waiter* waiter) { kernel_->waiters_.push_back(waiter); }

}  // namespace base
