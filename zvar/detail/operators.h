// The folding operations of reducers; each updates its first argument in place.

#pragma once

namespace zvar {
namespace detail {

template <typename T>
struct AddTo {
    void operator()(T& left, const T& right) const { left += right; }
};

template <typename T>
struct MinusFrom {
    void operator()(T& left, const T& right) const { left -= right; }
};

template <typename T>
struct MaxTo {
    void operator()(T& left, const T& right) const {
        if (left < right) {
            left = right;
        }
    }
};

// Marks a reducer whose operation has no inverse; never called.
struct VoidOp {
    template <typename T>
    T operator()(const T&, const T&) const {
        return T();
    }
};

}  // namespace detail
}  // namespace zvar
