// zelno::rpc::AdvancedSharedObject: an intrusively counted object that can also be referred to
// weakly (IntrusiveWeakPtr), so that a cache can name an object without keeping it alive. Shared
// load balancers are such objects: channels on equal naming URLs share one through the
// SharedObjectCache, which holds only weak references.
//
// The strong count lives in a small counted SharedPart beside the object; weak pointers hold the
// part, never the object. The last strong reference deletes the object, which clears the part's
// back pointer; the part goes with the last weak pointer. Counting is atomic on any thread; the
// object itself is not synchronised.

#pragma once

#include <atomic>

#include <boost/intrusive_ptr.hpp>

#include "zelno-rpc/shared_object.h"

namespace zelno {
namespace rpc {

class AdvancedSharedObject {
public:
    struct SharedPart : public SharedObject {
        explicit SharedPart(AdvancedSharedObject* owner) : ptr(owner), nref(0) {}
        // The owning object; null once it was destroyed.
        AdvancedSharedObject* ptr;
        // Strong references to the owning object.
        std::atomic<int> nref;
    };

    AdvancedSharedObject() : _sp(new SharedPart(this)) {}

    void AddRefManually() { _sp->nref.fetch_add(1, std::memory_order_relaxed); }
    // Drops one strong reference; the last deletes the object.
    void RemoveRefManually() {
        if (_sp->nref.fetch_sub(1, std::memory_order_release) == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            delete this;
        }
    }
    int ref_count() const { return _sp->nref.load(std::memory_order_relaxed); }

    const boost::intrusive_ptr<SharedPart>& shared_part() const { return _sp; }

protected:
    virtual ~AdvancedSharedObject() { _sp->ptr = nullptr; }

private:
    boost::intrusive_ptr<SharedPart> _sp;

    AdvancedSharedObject(const AdvancedSharedObject&) = delete;
    AdvancedSharedObject& operator=(const AdvancedSharedObject&) = delete;
};

inline void intrusive_ptr_add_ref(AdvancedSharedObject* object) { object->AddRefManually(); }
inline void intrusive_ptr_release(AdvancedSharedObject* object) { object->RemoveRefManually(); }

// A weak reference to an AdvancedSharedObject (or a subclass T). Copyable; not synchronised
// itself, but lock() may race with the last strong release of the object on another thread.
template <typename T>
class IntrusiveWeakPtr {
public:
    IntrusiveWeakPtr() {}
    explicit IntrusiveWeakPtr(const boost::intrusive_ptr<T>& strong) {
        if (strong != nullptr) {
            _sp = strong->shared_part();
        }
    }

    // A strong reference, or null when there is none or the object is gone. Never raises a count
    // that has reached 0.
    boost::intrusive_ptr<T> lock() const {
        if (_sp == nullptr) {
            return nullptr;
        }
        int n = _sp->nref.load(std::memory_order_relaxed);
        while (n > 0) {
            if (_sp->nref.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
                // The object lives while the count we raised holds; adopt that reference.
                return boost::intrusive_ptr<T>(static_cast<T*>(_sp->ptr), false);
            }
        }
        return nullptr;
    }

    bool expired() const {
        return _sp == nullptr || _sp->nref.load(std::memory_order_relaxed) == 0;
    }

private:
    boost::intrusive_ptr<AdvancedSharedObject::SharedPart> _sp;
};

}  // namespace rpc
}  // namespace zelno
