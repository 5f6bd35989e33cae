// Thread-safe intrusive reference counting.
//
// A class shared between threads derives from base::RefCountedThreadSafe<Self> and is held through
// scoped_refptr<Self>; it is deleted, through its destructor, by whichever thread drops the last
// reference. The count starts at 0: the first scoped_refptr takes the first reference.

#pragma once

#include <atomic>

namespace base {
namespace subtle {

// The count itself, shared by every instantiation of RefCountedThreadSafe.
class RefCountedThreadSafeBase {
public:
    bool HasOneRef() const;

protected:
    RefCountedThreadSafeBase();
    ~RefCountedThreadSafeBase();

    void AddRef() const;

    // Drops one reference. True when it was the last one: the caller must then delete the object.
    bool Release() const;

private:
    mutable std::atomic<int> ref_count_;
    // Set when the last reference goes; catches a reference taken from inside the destructor.
    mutable bool in_dtor_;

    RefCountedThreadSafeBase(const RefCountedThreadSafeBase&) = delete;
    RefCountedThreadSafeBase& operator=(const RefCountedThreadSafeBase&) = delete;
};

}  // namespace subtle

template <typename T, typename Traits>
class RefCountedThreadSafe;

// Deletes the object with `delete`. A class may name its own traits to free itself differently.
template <typename T>
struct DefaultRefCountedThreadSafeTraits {
    static void Destruct(const T* x) {
        RefCountedThreadSafe<T, DefaultRefCountedThreadSafeTraits>::DeleteInternal(x);
    }
};

template <typename T, typename Traits = DefaultRefCountedThreadSafeTraits<T>>
class RefCountedThreadSafe : public subtle::RefCountedThreadSafeBase {
public:
    RefCountedThreadSafe() {}

    void AddRef() const { subtle::RefCountedThreadSafeBase::AddRef(); }

    void Release() const {
        if (subtle::RefCountedThreadSafeBase::Release()) {
            Traits::Destruct(static_cast<const T*>(this));
        }
    }

protected:
    ~RefCountedThreadSafe() {}

private:
    friend struct DefaultRefCountedThreadSafeTraits<T>;
    static void DeleteInternal(const T* x) { delete x; }

    RefCountedThreadSafe(const RefCountedThreadSafe&) = delete;
    RefCountedThreadSafe& operator=(const RefCountedThreadSafe&) = delete;
};

}  // namespace base
