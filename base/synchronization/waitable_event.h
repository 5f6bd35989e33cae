// base::WaitableEvent: an event that threads wait on, with or without a time limit, or together
// with other events.
//
// A manual-reset event stays signaled until Reset(); an automatic-reset event is cleared by the
// first wait that succeeds on it (or by IsSignaled() answering true), and a signal that finds no
// waiter is kept for the next one. Waiters of an automatic-reset event are served in the order
// they started waiting, one per Signal().
//
// Every method is thread-safe. The event must outlive every wait on it. The shared state lives in
// a reference-counted kernel so that one waiter can sit in the lists of several events at once
// (WaitMany).

#pragma once

#include <stddef.h>

#include <list>
#include <utility>

#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace base {

class WaitableEvent {
public:
    WaitableEvent(bool manual_reset, bool initially_signaled);
    ~WaitableEvent();

    void Reset();
    // Wakes every waiter of a manual-reset event and leaves it signaled; wakes the longest
    // waiting waiter of an automatic-reset event, or leaves it signaled when none is waiting.
    void Signal();
    // Whether the event is signaled; a true answer consumes the signal of an automatic-reset
    // event.
    bool IsSignaled();

    // Waits without limit.
    void Wait();
    // True when the event was signaled, false when max_time passed first. A negative max_time
    // (or TimeDelta::Max()) waits without limit; zero only looks. The limit is kept on the
    // monotonic clock.
    bool TimedWait(const TimeDelta& max_time);

    // Waits until one of count distinct events is signaled and returns its index in events,
    // consuming only that one. When several are signaled already, the one at the lowest address
    // wins. count must be at least 1.
    static size_t WaitMany(WaitableEvent** events, size_t count);

    // Something that sits in an event's list of waiters.
    class Waiter {
    public:
        // Called under the event's lock when the event is signaled; true when the waiter took
        // the signal, false when it no longer wants it (it has timed out).
        virtual bool Fire(WaitableEvent* signaling_event) = 0;
        // Whether this waiter answers to tag, for removal from the list.
        virtual bool Compare(void* tag) = 0;

    protected:
        virtual ~Waiter() {}
    };

private:
    friend class WaitableEventTestPeer;

    class WaitableEventKernel : public RefCountedThreadSafe<WaitableEventKernel> {
    public:
        WaitableEventKernel(bool manual_reset, bool initially_signaled);

        // Removes the first entry that is waiter and answers to tag; true when one was removed.
        // The caller holds lock_.
        bool Dequeue(Waiter* waiter, void* tag);

        Lock lock_;
        const bool manual_reset_;
        bool signaled_;
        std::list<Waiter*> waiters_;

    private:
        friend class RefCountedThreadSafe<WaitableEventKernel>;
        ~WaitableEventKernel();
    };

    typedef std::pair<WaitableEvent*, size_t> WaiterAndIndex;

    // Takes the kernel locks of events[0..count) in order. When one is signaled it is consumed,
    // every lock is released and the number of events from it to the end is returned. Otherwise
    // waiter joins every list, every lock stays held, and 0 is returned.
    static size_t EnqueueMany(WaiterAndIndex* events, size_t count, Waiter* waiter);

    // Each is called with the kernel lock held.
    bool SignalAll();
    bool SignalOne();
    void Enqueue(Waiter* waiter);

    scoped_refptr<WaitableEventKernel> kernel_;

    WaitableEvent(const WaitableEvent&) = delete;
    WaitableEvent& operator=(const WaitableEvent&) = delete;
};

}  // namespace base
