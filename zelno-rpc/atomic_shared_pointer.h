// zelno::rpc::AtomicSharedPointer<T>: a pointer that one writer replaces atomically while any
// number of readers take counted references to the current object without a lock. The object is
// freed (deleted through T's destructor) when the pointer no longer names it and the last reader
// has let go.
//
// The object lives in a slot of a resource pool (AtomicSharedResource) whose 64-bit word holds a
// version (high 32 bits; odd while the slot holds a live object) and a reference count (low 32
// bits), changed together atomically: a reader that arrives after the slot was released or reused
// sees another version and fails, so an id names one object only.
//
//   AtomicSharedPointer<DynamicChannel> current;
//   current.reset(new DynamicChannel(...));          // 0, or -1: the caller still owns it
//   AtomicSharedResource::Ptr<DynamicChannel> ch = current.get();   // any thread, lock-free
//   if (ch) { ch->CallMethod(...); }                 // the object lives while `ch` does

#pragma once

#include <stdint.h>

#include <atomic>

namespace zelno {
namespace rpc {

class AtomicSharedResource {
public:
    typedef void (*FreeFunc)(void* data);

    // One counted reference to a slot's object, or none.
    template <typename T>
    class Ptr {
    public:
        Ptr() : _resource(nullptr) {}
        Ptr(const Ptr& rhs) : _resource(rhs._resource) {
            if (_resource != nullptr) {
                _resource->AddReference();
            }
        }
        Ptr(Ptr&& rhs) noexcept : _resource(rhs._resource) { rhs._resource = nullptr; }
        Ptr& operator=(Ptr rhs) {
            swap(rhs);
            return *this;
        }
        ~Ptr() { reset(); }

        T* get() const {
            return _resource != nullptr ? static_cast<T*>(_resource->_data) : nullptr;
        }
        T* operator->() const { return get(); }
        T& operator*() const { return *get(); }
        explicit operator bool() const { return _resource != nullptr; }
        void swap(Ptr& rhs) {
            AtomicSharedResource* tmp = _resource;
            _resource = rhs._resource;
            rhs._resource = tmp;
        }
        void reset() {
            if (_resource != nullptr) {
                _resource->Dereference();
                _resource = nullptr;
            }
        }

    private:
        friend class AtomicSharedResource;
        // Adopts one reference already taken.
        explicit Ptr(AtomicSharedResource* resource) : _resource(resource) {}

        AtomicSharedResource* _resource;
    };

    // A live slot holding `data` with one reference (the caller's) and its id in *id; null (with
    // a FATAL line) when the pool has no slot.
    template <typename T>
    static AtomicSharedResource* Create(T* data, uint64_t* id) {
        return CreateRaw(data, FreeData<T>, id);
    }
    // 0 with a counted reference in *ptr while `id` names a live object; -1 otherwise.
    template <typename T>
    static int Address(uint64_t id, Ptr<T>* ptr) {
        AtomicSharedResource* resource = AddressRaw(id);
        if (resource == nullptr) {
            return -1;
        }
        *ptr = Ptr<T>(resource);
        return 0;
    }
    // The slot of `id` without taking a reference; null when the pool has no such slot.
    static AtomicSharedResource* Locate(uint64_t id);

    void AddReference();
    // Drops one reference; the last frees the object and returns the slot to the pool.
    void Dereference();

    uint64_t id() const { return _this_id; }

    AtomicSharedResource() : _versioned_ref(0), _this_id(0), _data(nullptr), _free_func(nullptr) {}

private:
    template <typename T>
    static void FreeData(void* data) {
        delete static_cast<T*>(data);
    }
    static AtomicSharedResource* CreateRaw(void* data, FreeFunc free_func, uint64_t* id);
    static AtomicSharedResource* AddressRaw(uint64_t id);
    // Frees the object and returns the slot, once the word went from (version, 0) to
    // (version + 1, 0) by this caller.
    void Recycle();

    std::atomic<uint64_t> _versioned_ref;
    uint64_t _this_id;
    void* _data;
    FreeFunc _free_func;
};

template <typename T>
class AtomicSharedPointer {
public:
    AtomicSharedPointer() : _id(0) {}
    ~AtomicSharedPointer() { reset(nullptr); }

    // Makes `object` (null: none) the current object and drops the reference to the previous
    // one. 0; or -1 when no slot could be had: the object is then not adopted (the caller still
    // owns it) and the current object stays.
    int reset(T* object) {
        uint64_t new_id = 0;
        if (object != nullptr && AtomicSharedResource::Create(object, &new_id) == nullptr) {
            return -1;
        }
        ReleaseId(_id.exchange(new_id, std::memory_order_acq_rel));
        return 0;
    }

    // A counted reference to the current object; empty when there is none.
    AtomicSharedResource::Ptr<T> get() const {
        AtomicSharedResource::Ptr<T> ptr;
        for (;;) {
            const uint64_t id = _id.load(std::memory_order_acquire);
            // A failed probe means the id was replaced and released meanwhile: read it again.
            if (id == 0 || AtomicSharedResource::Address(id, &ptr) == 0) {
                return ptr;
            }
        }
    }

private:
    static void ReleaseId(uint64_t id);

    std::atomic<uint64_t> _id;

    AtomicSharedPointer(const AtomicSharedPointer&) = delete;
    AtomicSharedPointer& operator=(const AtomicSharedPointer&) = delete;
};

// Drops the pointer's own reference of the slot `id` (0: none).
void ReleaseAtomicSharedId(uint64_t id);

template <typename T>
void AtomicSharedPointer<T>::ReleaseId(uint64_t id) {
    ReleaseAtomicSharedId(id);
}

}  // namespace rpc
}  // namespace zelno
