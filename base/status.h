// The result of an operation: success, or an integer error code with a message.
//
// Success costs one null pointer: creating, copying, assigning and destroying OK statuses
// allocates nothing. A failure keeps its code and text together in one malloc'ed block. Error
// codes share one integer space with errno values (see base/errno.h for their texts).
//
// A Status is a value: copyable, movable, and not safe for concurrent modification of one object;
// distinct objects are independent. Allocation failures are reported only through the -1 results
// below; nothing is logged.

#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <iosfwd>
#include <string>

#include "base/strings/string_piece.h"

namespace base {

class Status {
public:
    Status() : _state(nullptr) {}
    // Starts OK, then sets the error as set_error() does; a failure to set leaves it OK.
    Status(int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    Status(int code, const base::StringPiece& message);
    // A copy of a failed status holds its text in a block sized for that text alone. If that
    // block cannot be allocated the copy is OK.
    Status(const Status& other);
    // Takes the other's state; the other becomes OK.
    Status(Status&& other) noexcept : _state(other._state) { other._state = nullptr; }
    ~Status() { reset(); }

    // Reuses this status' block when it is large enough for the source's text. A failure to
    // allocate leaves this status as it was.
    Status& operator=(const Status& other);
    Status& operator=(Status&& other) noexcept {
        swap(other);
        return *this;
    }

    static Status OK() { return Status(); }

    // Sets the error. Returns 0, or -1 when formatting fails or a block cannot be allocated, in
    // which case the status keeps its previous state. Code 0 makes the status OK (the format is
    // ignored) and returns 0.
    int set_error(int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    int set_errorv(int code, const char* fmt, va_list args);
    // Copies the message bytes verbatim (NULs included). Same results as above.
    int set_error(int code, const base::StringPiece& message);

    // Frees the block; the status becomes OK.
    void reset();
    void swap(Status& other) {
        State* state = _state;
        _state = other._state;
        other._state = state;
    }

    bool ok() const { return _state == nullptr; }
    // 0 when OK.
    int error_code() const { return _state == nullptr ? 0 : _state->code; }
    // The message up to its first NUL; "OK" when OK.
    const char* error_cstr() const { return _state == nullptr ? "OK" : _state->message; }
    // The whole message; "OK" when OK.
    base::StringPiece error_data() const {
        return _state == nullptr ? base::StringPiece("OK", 2)
                                 : base::StringPiece(_state->message, _state->size);
    }
    std::string error_str() const { return error_data().as_string(); }

private:
    friend class StatusTest;

    // One block holds everything about a failure. Its size follows one rule: for a text of n
    // bytes, the 12 header bytes plus n plus a NUL, rounded up to a multiple of 4.
    struct State {
        int32_t code;         // never 0
        uint32_t size;        // message length without the terminating NUL
        uint32_t state_size;  // bytes of the whole block, header included
        char message[];       // always NUL-terminated after size bytes
    };

    int format_into_existing(int code, const char* fmt, va_list args);
    int format_into_exact(int code, int length, const char* fmt, va_list args);

    State* _state;
};

// Writes exactly error_data(): the message, or "OK".
std::ostream& operator<<(std::ostream& out, const Status& status);

}  // namespace base
