// base::ScopedGeneric<T, Traits>: sole owner of one resource held by value (a descriptor, a
// handle), freed through Traits when the owner goes.
//
// Traits supplies `static T InvalidValue()` and `static void Free(T)`; Free is never called with
// the invalid value. Moving hands the resource over; copying is not allowed. Not thread-safe.

#pragma once

#include <stdlib.h>

#include <utility>

namespace base {

template <typename T, typename Traits>
class ScopedGeneric {
public:
    typedef T element_type;
    typedef Traits traits_type;

    ScopedGeneric() : data_(traits_type::InvalidValue()) {}
    explicit ScopedGeneric(const element_type& value) : data_(value) {}
    ScopedGeneric(ScopedGeneric&& other) noexcept : data_(other.release(), other.get_traits()) {}
    ScopedGeneric& operator=(ScopedGeneric&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~ScopedGeneric() { FreeIfNecessary(); }

    // Frees the held resource (if valid) and holds value. Resetting to the very resource already
    // held would free it while keeping it: that is a programming error and aborts the process.
    void reset(const element_type& value = traits_type::InvalidValue()) {
        if (data_.generic != traits_type::InvalidValue() && data_.generic == value) {
            abort();
        }
        FreeIfNecessary();
        data_.generic = value;
    }

    void swap(ScopedGeneric& other) {
        std::swap(static_cast<Traits&>(data_), static_cast<Traits&>(other.data_));
        std::swap(data_.generic, other.data_.generic);
    }

    // Gives up ownership without freeing; the caller now owns the returned resource.
    element_type release() __attribute__((warn_unused_result)) {
        element_type old = data_.generic;
        data_.generic = traits_type::InvalidValue();
        return old;
    }

    const element_type& get() const { return data_.generic; }
    bool is_valid() const { return data_.generic != traits_type::InvalidValue(); }

    bool operator==(const element_type& value) const { return data_.generic == value; }
    bool operator!=(const element_type& value) const { return data_.generic != value; }

    Traits& get_traits() { return data_; }
    const Traits& get_traits() const { return data_; }

private:
    void FreeIfNecessary() {
        if (data_.generic != traits_type::InvalidValue()) {
            data_.Free(data_.generic);
            data_.generic = traits_type::InvalidValue();
        }
    }

    // Deriving from the traits costs no space for empty ones.
    struct Data : public Traits {
        explicit Data(const T& in) : generic(in) {}
        Data(const T& in, const Traits& other) : Traits(other), generic(in) {}
        T generic;
    };

    Data data_;

    ScopedGeneric(const ScopedGeneric&) = delete;
    ScopedGeneric& operator=(const ScopedGeneric&) = delete;
};

template <class T, class Traits>
void swap(ScopedGeneric<T, Traits>& a, ScopedGeneric<T, Traits>& b) {
    a.swap(b);
}

}  // namespace base
