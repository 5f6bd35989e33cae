// The zsl exception family. Each exception carries a message chained together at the throw site,
// the throw site itself (function, file, line), a severity level and the call stack recorded when
// the exception object was made.
//
//   throw zsl::BadAllocException() << ZSL_EARG << "_mempool[" << pool << "] size[" << n << "]";
//
//   catch (zsl::Exception& e) { LOG(WARNING) << e.what() << " " << e.all(); }
//
// A concrete class passes itself as ExceptionT to zsl::BasicException, so every chaining
// operation keeps the concrete type. A class that skips that step is caught at its first chaining
// with a warning in its message (see check_type). Copying moves the text: the copy the language
// makes at the throw carries it and the source is left empty. Exceptions are used by one thread
// at a time; the process-wide settings are plain statics.

#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <exception>
#include <typeinfo>

#include "zsl/auto_buffer.h"

namespace zsl {

enum exception_level_t : int32_t {
    EXCEPTION_LEVEL_SILENT = -999,
    EXCEPTION_LEVEL_DEBUG = 0,
    EXCEPTION_LEVEL_TRACE = 100,
    EXCEPTION_LEVEL_NOTICE = 200,
    EXCEPTION_LEVEL_WARNING = 400,
    EXCEPTION_LEVEL_FATAL = 800,
    EXCEPTION_LEVEL_CORE_DUMPED = 999,
    EXCEPTION_LEVEL_DEFAULT = 0,
};

// The level's name by range; below -999 "EXCEPTION_LEVEL_KNOWN".
const char* to_cstring(exception_level_t level);

// A throw site; points at static text and owns nothing.
class ExceptionArg {
public:
    ExceptionArg(const char* function, const char* file, int line)
        : _function(function), _file(file), _line(line) {}

    const char* _function;
    const char* _file;
    int _line;
};

// The throw site of the code where it stands.
#define ZSL_EARG ::zsl::ExceptionArg(__PRETTY_FUNCTION__, __FILE__, __LINE__)

class ExceptionBase : public std::exception {
public:
    static constexpr size_t DEFAULT_MSG_CAPACITY = 64;
    static constexpr size_t DEFAULT_STACK_CAPACITY = 64;
    static constexpr size_t DEFAULT_NAME_CAPACITY = 32;
    static constexpr size_t DEFAULT_WHAT_CAPACITY = 256;
    static const char* const DEFAULT_FILE;
    static const char* const DEFAULT_FUNCTION;
    static constexpr int DEFAULT_LINE = 0;

    ExceptionBase();
    // Takes over the text of other (see the file comment); other stays valid and empty.
    ExceptionBase(const ExceptionBase& other);
    ~ExceptionBase() override {}

protected:
    exception_level_t _level;
    mutable AutoBuffer _stack;
    mutable AutoBuffer _name;
    mutable AutoBuffer _msg;
    mutable AutoBuffer _all;
    ExceptionArg _arg;

private:
    ExceptionBase& operator=(const ExceptionBase&) = delete;
};

template <typename ExceptionT, typename RealBaseExceptionT>
class BasicException : public RealBaseExceptionT {
public:
    BasicException() {}
    BasicException(const BasicException& other) : RealBaseExceptionT(other) {}
    ~BasicException() override {}

    ExceptionT& operator<<(const ExceptionArg& arg) { return push(arg); }
    ExceptionT& push(const ExceptionArg& arg) {
        this->_arg = arg;
        check_type();
        return self();
    }
    ExceptionT& operator<<(exception_level_t level) { return push(level); }
    ExceptionT& push(exception_level_t level) {
        this->_level = level;
        return self();
    }
    template <typename T>
    ExceptionT& operator<<(const T& value) {
        this->_msg << value;
        check_type();
        return self();
    }
    ExceptionT& pushf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, format);
        this->_msg.vpushf(format, ap);
        va_end(ap);
        return self();
    }
    ExceptionT& vpushf(const char* format, va_list ap) __attribute__((format(printf, 2, 0))) {
        this->_msg.vpushf(format, ap);
        return self();
    }

    // Appends a warning to the message and raises the level to WARNING when the object's dynamic
    // type is not ExceptionT: a class derived without passing itself to BasicException.
    virtual void check_type() {
        if (typeid(*this) != typeid(ExceptionT)) {
            this->_msg << "WARNING: invalid definition of " << self().name();
            if (this->_level < EXCEPTION_LEVEL_WARNING) {
                this->_level = EXCEPTION_LEVEL_WARNING;
            }
        }
    }

private:
    ExceptionT& self() { return static_cast<ExceptionT&>(*this); }
};

class Exception : public BasicException<Exception, ExceptionBase> {
public:
    static constexpr size_t DEFAULT_STACK_TRACE_LEVEL = 10;
    static constexpr size_t MAX_STACK_TRACE_LEVEL = 100;
    static const char* const DEFAULT_LINE_DELIMITER;
    static constexpr size_t _S_LINE_DELIMITER_SIZE = 10;

    // Records the call stack (set_stack_trace_level frames, leaving out the constructor's own).
    Exception();
    Exception(const Exception& other) : BasicException<Exception, ExceptionBase>(other) {}
    ~Exception() override {}

    // The message; "" when the message buffer has no storage.
    const char* what() const noexcept override { return _msg.c_str(); }
    // The demangled name of the dynamic type, computed once.
    const char* name() const;
    // "exception[<name>] was thrown at[<delim>\t<file>:<line>:<function><delim>] with message[
    // <message>] stack:<delim><stack>", built once: later changes of the message do not show.
    const char* all() const;
    const char* stack() const { return _stack.c_str(); }
    const char* function() const { return _arg._function; }
    const char* file() const { return _arg._file; }
    int line() const { return _arg._line; }
    exception_level_t level() const { return _level; }
    const char* level_str() const { return to_cstring(_level); }

    // How many frames later exceptions record, at most MAX_STACK_TRACE_LEVEL.
    static void set_stack_trace_level(size_t level);
    static size_t get_stack_trace_level() { return _s_stack_trace_level; }
    // The text between lines of stacks and reports; cut to 9 characters, null means "".
    static void set_line_delimiter(const char* delimiter);
    static const char* get_line_delimiter() { return _s_line_delimiter; }

protected:
    virtual void core_dump() {}

private:
    static size_t _s_stack_trace_level;
    static char _s_line_delimiter[_S_LINE_DELIMITER_SIZE];
};

class BadAllocException : public BasicException<BadAllocException, Exception> {
public:
    BadAllocException() {}
    ~BadAllocException() override {}
};

class BadFormatStringException : public BasicException<BadFormatStringException, Exception> {
public:
    BadFormatStringException() {}
    ~BadFormatStringException() override {}
};

class NullPointerException : public BasicException<NullPointerException, Exception> {
public:
    NullPointerException() {}
    ~NullPointerException() override {}
};

}  // namespace zsl
