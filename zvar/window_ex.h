// zvar::WindowEx<R, window_size>: a window that owns the reducer it samples, for counters that
// need nothing but "the sum of what was added over the last window_size seconds".
//
//   zvar::WindowEx<zvar::Adder<long>, 60> requests("requests_minute");
//   requests << 1;                 // adds to the inner adder
//   requests.get_value();          // the sum over the last 60 seconds
//
// window_size 0 or less means zvar_dump_interval. Any thread may add and read at once.

#pragma once

#include <time.h>

#include "zvar/window.h"

namespace zvar {

namespace detail {
// Holds the reducer so that it exists before the window that samples it is built.
template <typename R>
struct WindowExStorage {
    R _reducer;
};
}  // namespace detail

template <typename R, time_t window_size = 0>
class WindowEx : private detail::WindowExStorage<R>, public Window<R, SERIES_IN_WINDOW> {
    typedef Window<R, SERIES_IN_WINDOW> Base;

public:
    // Not exposed.
    WindowEx() : Base(&this->_reducer, window_size) {}
    explicit WindowEx(const base::StringPiece& name) : WindowEx() { this->expose(name); }
    WindowEx(const base::StringPiece& prefix, const base::StringPiece& name) : WindowEx() {
        this->expose_as(prefix, name);
    }

    // Adds to the inner reducer.
    template <typename V>
    WindowEx& operator<<(const V& value) {
        this->_reducer << value;
        return *this;
    }

    R* get_reducer() { return &this->_reducer; }
};

}  // namespace zvar
