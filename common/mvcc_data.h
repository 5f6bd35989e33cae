// MvccData<T>: a versioned holder of one heap object, read far more often than written.
//
// A writer installs a new version by swapping one pointer; a reader takes a ScopedPtr, a counted
// snapshot of the version current at that moment, and may keep it as long as it likes. A version
// never changes once installed: a change is always a new object, and the old one is destroyed
// (through Traits::destruct) when the holder and the last snapshot of it have let go.
//
//   MvccData<NamespaceConfig> data(new NamespaceConfig(first));
//   MvccData<NamespaceConfig>::ScopedPtr snapshot;
//   data.read(&snapshot);              // snapshot->nsid() stays valid ...
//   data.write(new NamespaceConfig(second));   // ... after a newer version is installed
//
// read() and write() may be called from any threads at once; the mutex is held only for a pointer
// swap or one reference increment. A ScopedPtr is used by one thread at a time.

#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "base/logging.h"

namespace tovrafs {

// The deletion policy of every MvccData in the product: the held object was made with new.
template <typename T>
struct MvccDataDeleteMemoryTraits {
    static void destruct(T* data) { delete data; }
};

template <typename T, typename Traits = MvccDataDeleteMemoryTraits<T>>
class MvccData {
public:
    // One version: its object and the number of its holders (the MvccData still pointing at it,
    // plus every snapshot).
    class Wrapper {
    public:
        explicit Wrapper(T* data) : _data(data), _ref(1) {}

        T* get() const { return _data; }
        void add_ref() { _ref.fetch_add(1, std::memory_order_relaxed); }
        // Drops one holder; the last one destroys the object and the wrapper.
        void release() {
            if (_ref.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                Traits::destruct(_data);
                delete this;
            }
        }

    private:
        T* _data;
        std::atomic<int64_t> _ref;
    };

    // A reader's snapshot: empty, or one counted reference to a version.
    class ScopedPtr {
    public:
        ScopedPtr() : _wrapper(nullptr) {}
        ScopedPtr(const ScopedPtr& other) : _wrapper(other._wrapper) {
            if (_wrapper != nullptr) {
                _wrapper->add_ref();
            }
        }
        ScopedPtr& operator=(const ScopedPtr& other) {
            if (other._wrapper != nullptr) {
                other._wrapper->add_ref();
            }
            reset(other._wrapper);
            return *this;
        }
        ~ScopedPtr() { reset(nullptr); }

        // Null when empty.
        T* get() const { return _wrapper == nullptr ? nullptr : _wrapper->get(); }
        T& operator*() const { return *get(); }
        T* operator->() const { return get(); }
        explicit operator bool() const { return _wrapper != nullptr; }

        // Drops the reference held, if any; the snapshot is empty afterwards.
        void reset() { reset(nullptr); }

    private:
        friend class MvccData;

        // Takes over one reference to wrapper (may be null) and releases the one held before.
        void reset(Wrapper* wrapper) {
            Wrapper* old = _wrapper;
            _wrapper = wrapper;
            if (old != nullptr) {
                old->release();
            }
        }

        Wrapper* _wrapper;
    };

    // Takes ownership of data, the first version.
    explicit MvccData(T* data) : _wrapper(new Wrapper(data)) {
        CHECK(0 == pthread_mutex_init(&_mutex, nullptr));
    }

    // Drops the holder's reference; snapshots still held stay valid.
    ~MvccData() {
        lock();
        Wrapper* current = _wrapper;
        _wrapper = nullptr;
        unlock();
        if (current != nullptr) {
            current->release();
        }
        pthread_mutex_destroy(&_mutex);
    }

    // Takes ownership of data and makes it the current version.
    void write(T* data) {
        Wrapper* fresh = new Wrapper(data);
        lock();
        Wrapper* old = _wrapper;
        _wrapper = fresh;
        unlock();
        old->release();
    }

    // Makes *ptr a snapshot of the current version, releasing what it held before.
    void read(ScopedPtr* ptr) {
        lock();
        Wrapper* current = _wrapper;
        current->add_ref();
        unlock();
        ptr->reset(current);
    }

private:
    MvccData(const MvccData&) = delete;
    MvccData& operator=(const MvccData&) = delete;

    void lock() { CHECK(0 == pthread_mutex_lock(&_mutex)); }
    void unlock() { CHECK(0 == pthread_mutex_unlock(&_mutex)); }

    pthread_mutex_t _mutex;
    Wrapper* _wrapper;
};

}  // namespace tovrafs
