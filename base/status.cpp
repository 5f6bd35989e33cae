#include "base/status.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <ostream>

namespace base {
namespace {

const uint32_t kHeaderSize = 12;
// Above this a text's block size no longer fits the 32-bit size fields.
const size_t kMaxMessageSize = UINT32_MAX - 16;

// 12 header bytes + n + 1 NUL, rounded up to a multiple of 4.
inline uint32_t BlockSizeFor(size_t n) { return static_cast<uint32_t>((n + 16) & ~size_t(3)); }

}  // namespace

Status::Status(int code, const char* fmt, ...) : _state(nullptr) {
    va_list args;
    va_start(args, fmt);
    set_errorv(code, fmt, args);
    va_end(args);
}

Status::Status(int code, const base::StringPiece& message) : _state(nullptr) {
    set_error(code, message);
}

Status::Status(const Status& other) : _state(nullptr) {
    if (other._state == nullptr) {
        return;
    }
    const uint32_t block_size = BlockSizeFor(other._state->size);
    State* state = static_cast<State*>(malloc(block_size));
    if (state == nullptr) {
        return;
    }
    state->code = other._state->code;
    state->size = other._state->size;
    state->state_size = block_size;
    memcpy(state->message, other._state->message, other._state->size + 1);
    _state = state;
}

Status& Status::operator=(const Status& other) {
    if (_state == other._state) {
        return *this;
    }
    if (other._state == nullptr) {
        reset();
        return *this;
    }
    set_error(other._state->code, other.error_data());
    return *this;
}

void Status::reset() {
    free(_state);
    _state = nullptr;
}

int Status::set_error(int code, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int rc = set_errorv(code, fmt, args);
    va_end(args);
    return rc;
}

int Status::set_errorv(int code, const char* fmt, va_list args) {
    if (code == 0) {
        reset();
        return 0;
    }
    if (_state != nullptr) {
        return format_into_existing(code, fmt, args);
    }
    const size_t guess = std::min(std::max<size_t>(2 * strlen(fmt), 32), kMaxMessageSize);
    const uint32_t block_size = BlockSizeFor(guess);
    State* fresh = static_cast<State*>(malloc(block_size));
    if (fresh == nullptr) {
        return -1;
    }
    fresh->state_size = block_size;
    const size_t room = block_size - kHeaderSize;
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(fresh->message, room, fmt, copy);
    va_end(copy);
    if (length < 0) {
        free(fresh);
        return -1;
    }
    if (static_cast<size_t>(length) < room) {
        fresh->code = code;
        fresh->size = length;
        _state = fresh;
        return 0;
    }
    free(fresh);
    return format_into_exact(code, length, fmt, args);
}

// Formatting straight into the current block would overwrite the old text before we know whether
// the new one can be set at all, so a failure could not keep the previous state. Short texts are
// formatted on the stack first and copied in.
int Status::format_into_existing(int code, const char* fmt, va_list args) {
    char local[256];
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(local, sizeof(local), fmt, copy);
    va_end(copy);
    if (length < 0) {
        return -1;
    }
    const size_t room = _state->state_size - kHeaderSize;
    if (static_cast<size_t>(length) >= room) {
        return format_into_exact(code, length, fmt, args);
    }
    if (static_cast<size_t>(length) < sizeof(local)) {
        memcpy(_state->message, local, length + 1);
    } else {
        va_copy(copy, args);
        const int again = vsnprintf(_state->message, room, fmt, copy);
        va_end(copy);
        if (again != length) {
            // The arguments changed between the two passes (another thread wrote a %s buffer):
            // keep whatever text now stands, cut to the block.
            length = static_cast<int>(strnlen(_state->message, room - 1));
            _state->message[length] = '\0';
        }
    }
    _state->code = code;
    _state->size = length;
    return 0;
}

int Status::format_into_exact(int code, int length, const char* fmt, va_list args) {
    const uint32_t block_size = BlockSizeFor(length);
    State* fresh = static_cast<State*>(malloc(block_size));
    if (fresh == nullptr) {
        return -1;
    }
    va_list copy;
    va_copy(copy, args);
    const int again = vsnprintf(fresh->message, length + 1, fmt, copy);
    va_end(copy);
    if (again != length) {
        free(fresh);
        return -1;
    }
    fresh->code = code;
    fresh->size = length;
    fresh->state_size = block_size;
    free(_state);
    _state = fresh;
    return 0;
}

int Status::set_error(int code, const base::StringPiece& message) {
    if (code == 0) {
        reset();
        return 0;
    }
    if (message.size() > kMaxMessageSize) {
        return -1;
    }
    const uint32_t block_size = BlockSizeFor(message.size());
    State* target = _state;
    if (target == nullptr || target->state_size < block_size) {
        target = static_cast<State*>(malloc(block_size));
        if (target == nullptr) {
            return -1;
        }
        target->state_size = block_size;
    }
    if (!message.empty()) {
        // The message may be a view of this status' own text.
        memmove(target->message, message.data(), message.size());
    }
    target->message[message.size()] = '\0';
    target->code = code;
    target->size = static_cast<uint32_t>(message.size());
    if (target != _state) {
        free(_state);
        _state = target;
    }
    return 0;
}

std::ostream& operator<<(std::ostream& out, const Status& status) {
    return out << status.error_data();
}

}  // namespace base
