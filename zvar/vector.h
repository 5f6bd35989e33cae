// zvar::Vector: a fixed-size tuple used as one multi-valued metric (the four percentiles of a
// latency recorder).

#pragma once

#include <stddef.h>

#include <ostream>

#include <gflags/gflags_declare.h>

namespace zvar {

DECLARE_bool(quote_vector);

template <typename T, size_t N>
class Vector {
public:
    static const size_t WIDTH = N;

    Vector() {
        for (size_t i = 0; i < N; ++i) {
            _data[i] = T();
        }
    }
    Vector(const T& initial_value) {
        for (size_t i = 0; i < N; ++i) {
            _data[i] = initial_value;
        }
    }

    T& operator[](size_t index) { return _data[index]; }
    const T& operator[](size_t index) const { return _data[index]; }

    Vector& operator+=(const Vector& rhs) {
        for (size_t i = 0; i < N; ++i) {
            _data[i] += rhs._data[i];
        }
        return *this;
    }
    Vector& operator-=(const Vector& rhs) {
        for (size_t i = 0; i < N; ++i) {
            _data[i] -= rhs._data[i];
        }
        return *this;
    }
    bool operator==(const Vector& rhs) const {
        for (size_t i = 0; i < N; ++i) {
            if (!(_data[i] == rhs._data[i])) {
                return false;
            }
        }
        return true;
    }
    bool operator!=(const Vector& rhs) const { return !operator==(rhs); }

private:
    T _data[N];
};

// "[a,b,c]", inside double quotes while quote_vector is set.
template <typename T, size_t N>
std::ostream& operator<<(std::ostream& os, const Vector<T, N>& vector) {
    if (FLAGS_quote_vector) {
        os << '"';
    }
    os << '[';
    if (N != 0) {
        os << vector[0];
        for (size_t i = 1; i < N; ++i) {
            os << ',' << vector[i];
        }
    }
    os << ']';
    if (FLAGS_quote_vector) {
        os << '"';
    }
    return os;
}

}  // namespace zvar
