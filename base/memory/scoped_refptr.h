// scoped_refptr<T>: holds one reference to a reference-counted T (anything with AddRef() and
// Release(), normally a base::RefCountedThreadSafe<T>).
//
// Taking an object adds a reference; copying adds another; reset, reassignment and destruction
// drop the one held. Moving hands the reference over without touching the count. A scoped_refptr
// itself is not thread-safe: two threads may hold copies, not share one.

#pragma once

#include <stddef.h>

#include <utility>

template <typename T>
class scoped_refptr {
public:
    typedef T element_type;

    scoped_refptr() : ptr_(nullptr) {}
    scoped_refptr(std::nullptr_t) : ptr_(nullptr) {}

    scoped_refptr(T* p) : ptr_(p) {
        if (ptr_) {
            ptr_->AddRef();
        }
    }

    scoped_refptr(const scoped_refptr& other) : scoped_refptr(other.ptr_) {}

    template <typename U>
    scoped_refptr(const scoped_refptr<U>& other) : scoped_refptr(other.get()) {}

    scoped_refptr(scoped_refptr&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }

    template <typename U>
    scoped_refptr(scoped_refptr<U>&& other) noexcept : ptr_(other.release_reference()) {}

    ~scoped_refptr() {
        if (ptr_) {
            ptr_->Release();
        }
    }

    // Taking the new reference before dropping the old one keeps self-assignment safe.
    scoped_refptr& operator=(T* p) {
        scoped_refptr(p).swap(*this);
        return *this;
    }
    scoped_refptr& operator=(const scoped_refptr& other) { return *this = other.ptr_; }
    scoped_refptr& operator=(scoped_refptr&& other) noexcept {
        scoped_refptr(std::move(other)).swap(*this);
        return *this;
    }
    template <typename U>
    scoped_refptr& operator=(const scoped_refptr<U>& other) {
        return *this = other.get();
    }

    T* get() const { return ptr_; }
    T& operator*() const { return *ptr_; }
    T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

    // Drops the held reference, if any.
    void reset() { scoped_refptr().swap(*this); }

    void swap(scoped_refptr& other) noexcept { std::swap(ptr_, other.ptr_); }

    // Gives up the held reference without dropping it: the caller now owns one reference.
    T* release_reference() {
        T* p = ptr_;
        ptr_ = nullptr;
        return p;
    }

private:
    T* ptr_;
};

template <typename T, typename U>
bool operator==(const scoped_refptr<T>& a, const scoped_refptr<U>& b) {
    return a.get() == b.get();
}
template <typename T, typename U>
bool operator!=(const scoped_refptr<T>& a, const scoped_refptr<U>& b) {
    return a.get() != b.get();
}
template <typename T, typename U>
bool operator==(const scoped_refptr<T>& a, const U* b) {
    return a.get() == b;
}
template <typename T, typename U>
bool operator!=(const scoped_refptr<T>& a, const U* b) {
    return a.get() != b;
}
template <typename T>
bool operator==(const scoped_refptr<T>& a, std::nullptr_t) {
    return a.get() == nullptr;
}
template <typename T>
bool operator!=(const scoped_refptr<T>& a, std::nullptr_t) {
    return a.get() != nullptr;
}
