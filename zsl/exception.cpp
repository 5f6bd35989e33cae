#include "zsl/exception.h"

#include <stdio.h>
#include <string.h>

#include "zsl/stack_trace.h"

namespace zsl {

const char* to_cstring(exception_level_t level) {
    if (level > 998) return "EXCEPTION_LEVEL_CORE_DUMPED";
    if (level > 799) return "EXCEPTION_LEVEL_FATAL";
    if (level > 399) return "EXCEPTION_LEVEL_WARNING";
    if (level > 199) return "EXCEPTION_LEVEL_NOTICE";
    if (level > 99) return "EXCEPTION_LEVEL_TRACE";
    if (level >= 0) return "EXCEPTION_LEVEL_DEBUG";
    if (level >= -999) return "EXCEPTION_LEVEL_SILENT";
    return "EXCEPTION_LEVEL_KNOWN";
}

const char* const ExceptionBase::DEFAULT_FILE = "<unknown-file>";
const char* const ExceptionBase::DEFAULT_FUNCTION = "<unknown-function>";

ExceptionBase::ExceptionBase()
    : _level(EXCEPTION_LEVEL_DEFAULT),
      _stack(DEFAULT_STACK_CAPACITY),
      _name(DEFAULT_NAME_CAPACITY),
      _msg(DEFAULT_WHAT_CAPACITY),
      _all(0),
      _arg(DEFAULT_FUNCTION, DEFAULT_FILE, DEFAULT_LINE) {}

ExceptionBase::ExceptionBase(const ExceptionBase& other)
    : std::exception(other),
      _level(other._level),
      _stack(0),
      _name(0),
      _msg(0),
      _all(64),
      _arg(other._arg) {
    _stack.transfer_from(other._stack);
    _name.transfer_from(other._name);
    _msg.transfer_from(other._msg);
}

const char* const Exception::DEFAULT_LINE_DELIMITER = "<CR>";
size_t Exception::_s_stack_trace_level = Exception::DEFAULT_STACK_TRACE_LEVEL;
char Exception::_s_line_delimiter[Exception::_S_LINE_DELIMITER_SIZE] = "<CR>";

Exception::Exception() {
    stack_trace(_stack, _s_stack_trace_level, 1, MAX_STACK_TRACE_LEVEL, _s_line_delimiter);
}

const char* Exception::name() const {
    if (_name.empty()) {
        const char* raw = typeid(*this).name();
        if (raw[0] == '*') {
            ++raw;
        }
        demangle(_name, raw);
    }
    return _name.c_str();
}

const char* Exception::all() const {
    if (_all.empty()) {
        name();
        _all.reserve(_msg.size() + _stack.size() + 160);
        _all << "exception[" << _name << "] was thrown at[" << _s_line_delimiter << '\t'
             << _arg._file << ':' << _arg._line << ':' << _arg._function << _s_line_delimiter
             << "] with message[" << _msg << "] stack:" << _s_line_delimiter << _stack;
    }
    return _all.c_str();
}

void Exception::set_stack_trace_level(size_t level) {
    _s_stack_trace_level = level < MAX_STACK_TRACE_LEVEL ? level : MAX_STACK_TRACE_LEVEL;
}

void Exception::set_line_delimiter(const char* delimiter) {
    snprintf(_s_line_delimiter, sizeof(_s_line_delimiter), "%s",
             delimiter != nullptr ? delimiter : "");
}

}  // namespace zsl
