// zvar::detail::Series: the trend of one metric for plotting: the values of the last 60 seconds,
// 60 minutes, 24 hours and 30 days in a fixed array of 174 values.
//
// A trend sampler appends once a second from the sampler thread; every 60 seconds fold into one
// minute, every 60 minutes into one hour, every 24 hours into one day. For sums the fold is
// divided into a mean; for maxima and other folds it stays a fold.

#pragma once

#include <math.h>
#include <stdint.h>

#include <ostream>
#include <string>
#include <type_traits>

#include "base/logging.h"
#include "base/synchronization/lock.h"
#include "zvar/detail/operators.h"
#include "zvar/vector.h"

namespace zvar {
namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, size_t N>
struct IsVector<Vector<T, N>> : std::true_type {};

// Whether Op behaves as addition on T: decided once per instantiation by folding two sample
// values. Only numbers and vectors are tried; every other type is never divided.
template <typename T, typename Op>
bool probably_addition(const Op& op) {
    if constexpr (std::is_arithmetic<T>::value) {
        T res = T(32);
        op(res, T(64));
        return res == T(96);
    } else if constexpr (IsVector<T>::value) {
        T res;
        T rhs;
        for (size_t i = 0; i < T::WIDTH; ++i) {
            res[i] = 32;
            rhs[i] = 64;
        }
        op(res, rhs);
        for (size_t i = 0; i < T::WIDTH; ++i) {
            if (res[i] != 96) {
                return false;
            }
        }
        return true;
    } else {
        return false;
    }
}

template <typename T>
void divide_value(T& value, int n) {
    if constexpr (std::is_integral<T>::value) {
        value = static_cast<T>(round(static_cast<double>(value) / n));
    } else if constexpr (std::is_floating_point<T>::value) {
        value /= n;
    } else if constexpr (IsVector<T>::value) {
        for (size_t i = 0; i < T::WIDTH; ++i) {
            divide_value(value[i], n);
        }
    }
}

// Turns a fold of n values into their mean when Op is addition.
template <typename T, typename Op>
class DivideOnAddition {
public:
    static void inplace_divide(T& value, const Op& op, int n) {
        static const bool is_addition = probably_addition<T, Op>(op);
        if (is_addition) {
            divide_value(value, n);
        }
    }
};

// The shared part of every series: positions, data and the roll-up. append() and describe() may
// run on different threads.
template <typename T, typename Op>
class SeriesBase {
public:
    explicit SeriesBase(const Op& op)
        : _op(op), _nsecond(0), _nminute(0), _nhour(0), _nday(0) {}

    // Records the value of one second and rolls up completed minutes, hours and days.
    void append(const T& value) {
        base::AutoLock locker(_mutex);
        append_second(value);
    }

protected:
    struct Data {
    public:
        Data() {
            for (size_t i = 0; i < ARRAY_SIZE; ++i) {
                _array[i] = T();
            }
        }
        T& second(int index) { return _array[index]; }
        const T& second(int index) const { return _array[index]; }
        T& minute(int index) { return _array[60 + index]; }
        const T& minute(int index) const { return _array[60 + index]; }
        T& hour(int index) { return _array[120 + index]; }
        const T& hour(int index) const { return _array[120 + index]; }
        T& day(int index) { return _array[144 + index]; }
        const T& day(int index) const { return _array[144 + index]; }

        static const size_t ARRAY_SIZE = 60 + 60 + 24 + 30;

    private:
        T _array[ARRAY_SIZE];
    };

    void append_second(const T& value) {
        _data.second(_nsecond) = value;
        ++_nsecond;
        if (_nsecond >= 60) {
            _nsecond = 0;
            T tmp = _data.second(0);
            for (int i = 1; i < 60; ++i) {
                _op(tmp, _data.second(i));
            }
            DivideOnAddition<T, Op>::inplace_divide(tmp, _op, 60);
            append_minute(tmp);
        }
    }
    void append_minute(const T& value) {
        _data.minute(_nminute) = value;
        ++_nminute;
        if (_nminute >= 60) {
            _nminute = 0;
            T tmp = _data.minute(0);
            for (int i = 1; i < 60; ++i) {
                _op(tmp, _data.minute(i));
            }
            DivideOnAddition<T, Op>::inplace_divide(tmp, _op, 60);
            append_hour(tmp);
        }
    }
    void append_hour(const T& value) {
        _data.hour(_nhour) = value;
        ++_nhour;
        if (_nhour >= 24) {
            _nhour = 0;
            T tmp = _data.hour(0);
            for (int i = 1; i < 24; ++i) {
                _op(tmp, _data.hour(i));
            }
            DivideOnAddition<T, Op>::inplace_divide(tmp, _op, 24);
            append_day(tmp);
        }
    }
    void append_day(const T& value) {
        _data.day(_nday) = value;
        ++_nday;
        if (_nday >= 30) {
            _nday = 0;
        }
    }

    // Writes the 174 points of one line, oldest day first, newest second last. The positions
    // are copied under _mutex; the values are read after, as the sampler writes at most one per
    // second and a torn point only blurs one point of a plot.
    template <typename Print>
    void describe_points(std::ostream& os, const Print& print) const {
        _mutex.Acquire();
        const int second_begin = _nsecond;
        const int minute_begin = _nminute;
        const int hour_begin = _nhour;
        const int day_begin = _nday;
        int c = 0;
        os << "[";
        for (int i = 0; i < 30; ++i, ++c) {
            if (c) {
                os << ',';
            }
            os << '[' << c << ',';
            print(os, _data.day((i + day_begin) % 30));
            os << ']';
        }
        for (int i = 0; i < 24; ++i, ++c) {
            os << ",[" << c << ',';
            print(os, _data.hour((i + hour_begin) % 24));
            os << ']';
        }
        for (int i = 0; i < 60; ++i, ++c) {
            os << ",[" << c << ',';
            print(os, _data.minute((i + minute_begin) % 60));
            os << ']';
        }
        for (int i = 0; i < 60; ++i, ++c) {
            os << ",[" << c << ',';
            print(os, _data.second((i + second_begin) % 60));
            os << ']';
        }
        os << "]";
        _mutex.Release();
    }

    Op _op;
    mutable base::Lock _mutex;
    int8_t _nsecond;
    int8_t _nminute;
    int8_t _nhour;
    int8_t _nday;
    Data _data;
};

template <typename T, typename Op>
class Series : public SeriesBase<T, Op> {
public:
    explicit Series(const Op& op) : SeriesBase<T, Op>(op) {}

    // {"label":"trend","data":[[0,v],...,[173,v]]}. vector_names must be null.
    void describe(std::ostream& os, const std::string* vector_names) const {
        if (vector_names != nullptr) {
            LOG(FATAL) << "Check failed: vector_names == NULL. ";
        }
        os << "{\"label\":\"trend\",\"data\":";
        this->describe_points(os, [](std::ostream& out, const T& value) { out << value; });
        os << "}";
    }
};

// One line of plot data per element, labelled by the comma-separated vector_names or
// "Vector[i]".
template <typename T, size_t N, typename Op>
class Series<Vector<T, N>, Op> : public SeriesBase<Vector<T, N>, Op> {
public:
    explicit Series(const Op& op) : SeriesBase<Vector<T, N>, Op>(op) {}

    void describe(std::ostream& os, const std::string* vector_names) const {
        std::vector<std::string> names;
        if (vector_names != nullptr) {
            size_t begin = 0;
            while (begin <= vector_names->size()) {
                size_t end = vector_names->find(',', begin);
                if (end == std::string::npos) {
                    end = vector_names->size();
                }
                if (end > begin) {
                    names.push_back(vector_names->substr(begin, end - begin));
                }
                begin = end + 1;
            }
        }
        os << '[';
        for (size_t e = 0; e < N; ++e) {
            if (e != 0) {
                os << ',';
            }
            os << "{\"label\":\"";
            if (e < names.size()) {
                os << names[e];
            } else {
                os << "Vector[" << e << ']';
            }
            os << "\",\"data\":";
            this->describe_points(
                os, [e](std::ostream& out, const Vector<T, N>& value) { out << value[e]; });
            os << '}';
        }
        os << ']';
    }
};

}  // namespace detail
}  // namespace zvar
