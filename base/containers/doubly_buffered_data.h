// base::DoublyBufferedData<T, TLS>: read-mostly data kept in two copies.
//
// Readers read the foreground copy while holding only a mutex of their own thread, so they never
// contend with each other. A writer changes the background copy, makes it the foreground, waits
// until every reader that may still be reading the old foreground has finished, then applies the
// same change to that copy. Reads are cheap and never see a half-made change; writes are
// serialised and may wait for readers.
//
//   base::DoublyBufferedData<ServerList> servers;
//   servers.Modify([](ServerList& list, const Server& s) { list.push_back(s); return true; }, s);
//   base::DoublyBufferedData<ServerList>::ScopedPtr ptr;
//   if (servers.Read(&ptr) == 0) { use(*ptr); }   // the read ends with ptr
//
// Thread rules:
// - Read() and UnsafeRead() from any thread; Modify() from any thread, one at a time.
// - A thread must not call Modify() while it holds a ScopedPtr of the same object: the writer
//   would wait for its own read. A read must not block for long: writers wait for it.
// - Per-thread state is per operating-system thread. A user-space thread that reads keeps using
//   the wrapper of the worker it started the read on, and must end the read there.
// - The object must outlive every read of it and must not be destroyed while another thread reads
//   or modifies it. Threads that read it may exit at any time, also while it is destroyed.

#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "base/thread_local.h"

namespace base {

// "No per-thread data": the default TLS of DoublyBufferedData.
struct Void {};

namespace detail {

// Writes one FATAL line to standard error. Logging sits above this container (the log sink is
// kept in one), so it cannot log through the logging front end.
void DoublyBufferedDataLogFatal(const char* text);
void DoublyBufferedDataLogInvalidKey(int key);
void DoublyBufferedDataLogVectorFailure();
void DoublyBufferedDataLogResultMismatch(size_t ret2, size_t ret, int index);

}  // namespace detail

// Holds the per-thread user data that a reader reaches through ScopedPtr::tls().
template <typename T, typename TLS>
class DoublyBufferedDataWrapperBase {
public:
    TLS& user_tls() { return _user_tls; }

protected:
    DoublyBufferedDataWrapperBase() : _user_tls() {}
    TLS _user_tls;
};

template <typename T>
class DoublyBufferedDataWrapperBase<T, Void> {};

template <typename T, typename TLS = Void>
class DoublyBufferedData {
    class Wrapper;
    class WrapperTLSGroup;
    typedef int WrapperTLSId;

public:
    // One read in progress: the foreground copy as it was when the read began. Ends the read when
    // destroyed, on the thread that began it.
    class ScopedPtr {
        friend class DoublyBufferedData;

    public:
        ScopedPtr() : _data(nullptr), _w(nullptr) {}
        ~ScopedPtr() {
            if (_w != nullptr) {
                _w->EndRead();
            }
        }
        const T* get() const { return _data; }
        const T& operator*() const { return *_data; }
        const T* operator->() const { return _data; }
        // The calling thread's own TLS value for this object.
        TLS& tls() { return _w->user_tls(); }

    private:
        ScopedPtr(const ScopedPtr&) = delete;
        ScopedPtr& operator=(const ScopedPtr&) = delete;

        const T* _data;
        Wrapper* _w;
    };

    DoublyBufferedData();
    ~DoublyBufferedData();

    // Begins a read into *ptr, which must hold no read yet. Returns 0, or -1 when the calling
    // thread's reader state cannot be allocated (nothing is then locked).
    int Read(ScopedPtr* ptr);

    // The foreground copy without any locking, for callers that know no writer runs.
    const T& UnsafeRead() const { return _data[_index.load(std::memory_order_acquire)]; }

    // Calls fn(T& copy, args...) on each copy in turn (see the file comment) and returns what it
    // returned for the second copy (a bool counts as 0 or 1). When the first call returns 0,
    // nothing is switched, the other copy is untouched and Modify returns 0. fn must make the same
    // change both times.
    template <typename Fn, typename... Args>
    size_t Modify(Fn&& fn, const Args&... args) {
        return ModifyImpl([&](T& copy) -> size_t { return fn(copy, args...); });
    }

    // As Modify, but fn(T& copy, const T& other, args...) also receives the other copy: for the
    // first call the current foreground, for the second the copy changed by the first call, so
    // the second call can copy instead of repeating the work.
    template <typename Fn, typename... Args>
    size_t ModifyWithForeground(Fn&& fn, const Args&... args) {
        return ModifyImpl([&](T& copy) -> size_t {
            const T& other = _data[&copy == &_data[0] ? 1 : 0];
            return fn(copy, other, args...);
        });
    }

private:
    // Registers w with this object; returns it, or null for a null w or one owned by another
    // object (which unique keys rule out).
    Wrapper* AddWrapper(Wrapper* w);
    // Unregisters w, not keeping the order of the others. A null w is ignored.
    void RemoveWrapper(Wrapper* w);

    template <typename Fn>
    size_t ModifyImpl(const Fn& fn);

    T _data[2];
    // Which copy is the foreground.
    std::atomic<int> _index;
    // This object's slot in every thread's reader table; -1 after destruction.
    WrapperTLSId _wrapper_key;
    // Readers registered with this object, guarded by _wrappers_mutex.
    std::vector<Wrapper*> _wrappers;
    std::mutex _wrappers_mutex;
    // Serialises writers.
    std::mutex _modify_mutex;

    DoublyBufferedData(const DoublyBufferedData&) = delete;
    DoublyBufferedData& operator=(const DoublyBufferedData&) = delete;
};

// One reader thread's state for one object: its mutex is held for the length of each read.
template <typename T, typename TLS>
class DoublyBufferedData<T, TLS>::Wrapper : public DoublyBufferedDataWrapperBase<T, TLS> {
    friend class DoublyBufferedData;

public:
    Wrapper() : _control(nullptr) {}

    // Runs at thread exit, under WrapperTLSGroup's mutex.
    ~Wrapper() {
        if (_control != nullptr) {
            _control->RemoveWrapper(this);
        }
    }

    void BeginRead() { _mutex.lock(); }
    void EndRead() { _mutex.unlock(); }
    // Returns once the read in progress, if any, has ended.
    void WaitReadDone() {
        _mutex.lock();
        _mutex.unlock();
    }

private:
    // The object this wrapper is registered with; null when none. Written by the owning thread
    // when it registers, and by the object's destructor under WrapperTLSGroup's mutex.
    DoublyBufferedData* _control;
    std::mutex _mutex;
};

// The keys of one template instance and every thread's table of wrappers. Keys index the
// table; a thread allocates its wrappers a block at a time and frees them when it exits.
template <typename T, typename TLS>
class DoublyBufferedData<T, TLS>::WrapperTLSGroup {
public:
    static constexpr size_t RAW_BLOCK_SIZE = 4096;
    // Sized by T rather than by the wrapper: one block per thread covers this many objects.
    static constexpr size_t ELEMENTS_PER_BLOCK = (RAW_BLOCK_SIZE + sizeof(T) - 1) / sizeof(T);

    struct alignas(64) ThreadBlock {
        Wrapper* at(size_t offset) { return _data + offset; }

    private:
        Wrapper _data[ELEMENTS_PER_BLOCK];
    };

    // The most recently released key, else a new one.
    static WrapperTLSId key_create() {
        std::lock_guard<std::mutex> guard(_s_mutex);
        ensure_free_ids();
        if (!_s_free_ids->empty()) {
            WrapperTLSId id = _s_free_ids->back();
            _s_free_ids->pop_back();
            return id;
        }
        return _s_id++;
    }

    // Returns the key for reuse. A key never handed out sets errno to EINVAL and is ignored.
    static int key_delete(WrapperTLSId id) {
        std::lock_guard<std::mutex> guard(_s_mutex);
        if (id < 0 || id >= _s_id) {
            errno = EINVAL;
            return -1;
        }
        ensure_free_ids();
        _s_free_ids->push_back(id);
        return 0;
    }

    // The calling thread's wrapper for key id, created with its block on first use; null when id
    // is negative or memory runs out.
    static Wrapper* get_or_create_tls_data(WrapperTLSId id) {
        if (id < 0) {
            detail::DoublyBufferedDataLogInvalidKey(id);
            return nullptr;
        }
        if (_s_tls_blocks == nullptr) {
            _s_tls_blocks = new (std::nothrow) std::vector<ThreadBlock*>;
            if (_s_tls_blocks == nullptr) {
                detail::DoublyBufferedDataLogVectorFailure();
                return nullptr;
            }
            if (thread_atexit(_destroy_tls_blocks) != 0) {
                // Without the clean-up the blocks would outlive the thread in every object's list.
                delete _s_tls_blocks;
                _s_tls_blocks = nullptr;
                return nullptr;
            }
        }
        const size_t block_id = static_cast<size_t>(id) / ELEMENTS_PER_BLOCK;
        if (block_id >= _s_tls_blocks->size()) {
            try {
                // Growing to 32 at once saves the small resizes.
                _s_tls_blocks->resize(std::max<size_t>(block_id + 1, 32));
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
        }
        ThreadBlock* block = (*_s_tls_blocks)[block_id];
        if (block == nullptr) {
            block = new (std::nothrow) ThreadBlock;
            if (block == nullptr) {
                return nullptr;
            }
            (*_s_tls_blocks)[block_id] = block;
        }
        return block->at(static_cast<size_t>(id) - block_id * ELEMENTS_PER_BLOCK);
    }

    // Serialises a thread's exit clean-up with the destruction of objects, so that neither
    // touches an object or a wrapper that the other is freeing.
    static std::mutex& mutex() { return _s_mutex; }

private:
    static void ensure_free_ids() {
        if (_s_free_ids == nullptr) {
            _s_free_ids = new (std::nothrow) std::deque<WrapperTLSId>;
            if (_s_free_ids == nullptr) {
                detail::DoublyBufferedDataLogFatal("Fail to create the free-key list, abort");
                abort();
            }
        }
    }

    // Frees the exiting thread's wrappers, last first, unregistering each from its object.
    static void _destroy_tls_blocks() {
        if (_s_tls_blocks == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> guard(_s_mutex);
        for (size_t i = _s_tls_blocks->size(); i > 0; --i) {
            delete (*_s_tls_blocks)[i - 1];
        }
        delete _s_tls_blocks;
        _s_tls_blocks = nullptr;
    }

    static std::mutex _s_mutex;
    static WrapperTLSId _s_id;
    static std::deque<WrapperTLSId>* _s_free_ids;
    static thread_local std::vector<ThreadBlock*>* _s_tls_blocks;
};

template <typename T, typename TLS>
std::mutex DoublyBufferedData<T, TLS>::WrapperTLSGroup::_s_mutex;

template <typename T, typename TLS>
typename DoublyBufferedData<T, TLS>::WrapperTLSId
    DoublyBufferedData<T, TLS>::WrapperTLSGroup::_s_id = 0;

template <typename T, typename TLS>
std::deque<typename DoublyBufferedData<T, TLS>::WrapperTLSId>*
    DoublyBufferedData<T, TLS>::WrapperTLSGroup::_s_free_ids = nullptr;

template <typename T, typename TLS>
thread_local std::vector<typename DoublyBufferedData<T, TLS>::WrapperTLSGroup::ThreadBlock*>*
    DoublyBufferedData<T, TLS>::WrapperTLSGroup::_s_tls_blocks = nullptr;

template <typename T, typename TLS>
DoublyBufferedData<T, TLS>::DoublyBufferedData()
    : _data(), _index(0), _wrapper_key(WrapperTLSGroup::key_create()) {
    _wrappers.reserve(64);
}

template <typename T, typename TLS>
DoublyBufferedData<T, TLS>::~DoublyBufferedData() {
    {
        std::lock_guard<std::mutex> group_guard(WrapperTLSGroup::mutex());
        std::lock_guard<std::mutex> guard(_wrappers_mutex);
        // Threads keep these wrappers; whichever object takes the key next registers them again.
        for (Wrapper* w : _wrappers) {
            w->_control = nullptr;
        }
        _wrappers.clear();
    }
    WrapperTLSGroup::key_delete(_wrapper_key);
    _wrapper_key = -1;
}

template <typename T, typename TLS>
int DoublyBufferedData<T, TLS>::Read(ScopedPtr* ptr) {
    Wrapper* w = AddWrapper(WrapperTLSGroup::get_or_create_tls_data(_wrapper_key));
    if (w == nullptr) {
        return -1;
    }
    w->BeginRead();
    ptr->_data = &_data[_index.load(std::memory_order_acquire)];
    ptr->_w = w;
    return 0;
}

template <typename T, typename TLS>
typename DoublyBufferedData<T, TLS>::Wrapper* DoublyBufferedData<T, TLS>::AddWrapper(Wrapper* w) {
    if (w == nullptr) {
        return nullptr;
    }
    if (w->_control == this) {
        return w;
    }
    if (w->_control != nullptr) {
        detail::DoublyBufferedDataLogFatal("Get wrapper from tls but control != this");
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(_wrappers_mutex);
    try {
        _wrappers.push_back(w);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    w->_control = this;
    return w;
}

template <typename T, typename TLS>
void DoublyBufferedData<T, TLS>::RemoveWrapper(Wrapper* w) {
    if (w == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(_wrappers_mutex);
    for (size_t i = 0; i < _wrappers.size(); ++i) {
        if (_wrappers[i] == w) {
            _wrappers[i] = _wrappers.back();
            _wrappers.pop_back();
            return;
        }
    }
}

template <typename T, typename TLS>
template <typename Fn>
size_t DoublyBufferedData<T, TLS>::ModifyImpl(const Fn& fn) {
    std::lock_guard<std::mutex> modify_guard(_modify_mutex);
    int background = !_index.load(std::memory_order_relaxed);
    const size_t ret = fn(_data[background]);
    if (ret == 0) {
        return 0;
    }
    // New readers now read the changed copy.
    _index.store(background, std::memory_order_release);
    background = !background;
    {
        // A reader that began before the switch holds its mutex until it is done with the old
        // copy; one that begins after it sees the new index.
        std::lock_guard<std::mutex> guard(_wrappers_mutex);
        for (Wrapper* w : _wrappers) {
            w->WaitReadDone();
        }
    }
    const size_t ret2 = fn(_data[background]);
    if (ret2 != ret) {
        detail::DoublyBufferedDataLogResultMismatch(ret2, ret, _index.load());
    }
    return ret2;
}

}  // namespace base
