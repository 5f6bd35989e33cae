// zelno::rpc::SharedObject: the base of the framework's shared objects (contexts, tag splitters,
// load balancers, attachments, ...), counted intrusively so that a counted pointer is one word and
// a reference can be taken from a plain pointer anywhere.
//
// An object starts with no reference; boost::intrusive_ptr adds one on every copy and the release
// of the last one destroys the object through its virtual destructor (or whatever a subclass does
// in RemoveRefManually). Counting is atomic: references may be taken and dropped from any thread.
// The object itself is not synchronised.

#pragma once

#include <atomic>

#include <boost/intrusive_ptr.hpp>

namespace zelno {
namespace rpc {

class SharedObject {
public:
    SharedObject() : _nref(0) {}

    // Takes one reference.
    void AddRefManually() const { _nref.fetch_add(1, std::memory_order_relaxed); }

    // Takes one reference unless the object is already being destroyed (its count was 0), for
    // registries holding plain pointers. On false the count stays raised and must not be dropped:
    // the object is gone once its destructor returns.
    bool AddRefIfAlive() const { return _nref.fetch_add(1, std::memory_order_relaxed) != 0; }

    // Drops one reference; the last one deletes the object. A subclass that keeps its objects in
    // a pool hides this with its own version that returns the object there instead.
    void RemoveRefManually() const {
        if (ReleaseReference()) {
            delete this;
        }
    }

    // The number of references now; only a hint while other threads hold the object.
    int ref_count() const { return _nref.load(std::memory_order_relaxed); }

protected:
    virtual ~SharedObject() {}

    // Drops one reference; true when it was the last, after which the caller alone may touch the
    // object.
    bool ReleaseReference() const {
        if (_nref.fetch_sub(1, std::memory_order_release) == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            return true;
        }
        return false;
    }

private:
    SharedObject(const SharedObject&) = delete;
    SharedObject& operator=(const SharedObject&) = delete;

    mutable std::atomic<int> _nref;
};

// The hooks of boost::intrusive_ptr for every SharedObject.
inline void intrusive_ptr_add_ref(const SharedObject* object) { object->AddRefManually(); }
inline void intrusive_ptr_release(const SharedObject* object) { object->RemoveRefManually(); }

}  // namespace rpc
}  // namespace zelno
