// zvar::Status: a metric holding a value that its owner sets.
//
//   zvar::Status<std::string> g_state("client_state", "%s", "starting");
//   g_state.set_value("%s", "mounted");

#pragma once

#include <stdarg.h>

#include <atomic>
#include <ostream>
#include <string>
#include <type_traits>

#include <boost/any.hpp>

#include "base/strings/string_appendf.h"
#include "base/synchronization/lock.h"
#include "zvar/variable.h"

namespace zvar {

// Integral values: one atomic value, set and read from any thread.
template <typename T, typename Enabler = void>
class Status;

template <typename T>
class Status<T, typename std::enable_if<std::is_integral<T>::value>::type> : public Variable {
public:
    Status() : _value(T()) {}
    Status(const base::StringPiece& name, const T& value) : _value(value) { expose(name); }
    Status(const base::StringPiece& prefix, const base::StringPiece& name, const T& value)
        : _value(value) {
        expose_as(prefix, name);
    }
    ~Status() override { hide(); }

    void set_value(const T& value) { _value.store(value, std::memory_order_relaxed); }
    T get_value() const { return _value.load(std::memory_order_relaxed); }

    void describe(std::ostream& os, bool quote_string) const override { os << get_value(); }
    void get_value(boost::any* value) const override { *value = get_value(); }

protected:
    std::string get_prometheus_type() const override { return "gauge"; }

private:
    std::atomic<T> _value;
};

// A text value, set with a printf-style format; guarded by a mutex.
template <>
class Status<std::string, void> : public Variable {
public:
    Status() {}
    Status(const base::StringPiece& name, const char* fmt, ...)
        __attribute__((format(printf, 3, 4))) {
        if (fmt != nullptr) {
            va_list ap;
            va_start(ap, fmt);
            base::string_vprintf(&_value, fmt, ap);
            va_end(ap);
        }
        expose(name);
    }
    ~Status() override { hide(); }

    void set_value(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        {
            base::AutoLock locker(_lock);
            base::string_vprintf(&_value, fmt, ap);
        }
        va_end(ap);
    }

    std::string get_value() const {
        base::AutoLock locker(_lock);
        return _value;
    }

    void describe(std::ostream& os, bool quote_string) const override {
        const std::string value = get_value();
        if (quote_string) {
            os << '"' << value << '"';
        } else {
            os << value;
        }
    }
    void get_value(boost::any* value) const override { *value = get_value(); }

private:
    std::string _value;
    mutable base::Lock _lock;
};

}  // namespace zvar
