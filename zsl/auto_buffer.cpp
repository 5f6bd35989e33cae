#include "zsl/auto_buffer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <utility>

#include "zsl/mempool.h"
#include "zsl/xmemcpy.h"

namespace zsl {

AutoBuffer::AutoBuffer(size_t capacity)
    : _size(0), _capacity(0), _truncated(false), _str(nullptr), _mempool(nullptr) {
    if (capacity != 0) {
        _str = allocate(capacity + 1);
        if (_str != nullptr) {
            _str[0] = '\0';
            _capacity = capacity;
        }
    }
}

AutoBuffer::AutoBuffer(mempool& pool, size_t capacity)
    : _size(0), _capacity(0), _truncated(false), _str(nullptr), _mempool(&pool) {
    if (capacity != 0) {
        _str = allocate(capacity + 1);
        if (_str != nullptr) {
            _str[0] = '\0';
            _capacity = capacity;
        }
    }
}

AutoBuffer::~AutoBuffer() {
    if (_str != nullptr) {
        deallocate(_str, _capacity + 1);
    }
}

char* AutoBuffer::allocate(size_t bytes) {
    return static_cast<char*>(_mempool != nullptr ? _mempool->malloc(bytes) : ::malloc(bytes));
}

void AutoBuffer::deallocate(char* block, size_t bytes) {
    if (_mempool != nullptr) {
        _mempool->free(block, bytes);
    } else {
        ::free(block);
    }
}

AutoBuffer& AutoBuffer::transfer_from(AutoBuffer& other) {
    if (&other == this) {
        return *this;
    }
    if (_str != nullptr) {
        deallocate(_str, _capacity + 1);
    }
    _size = other._size;
    _capacity = other._capacity;
    _truncated = other._truncated;
    _str = other._str;
    _mempool = other._mempool;
    other._size = 0;
    other._capacity = 0;
    other._truncated = false;
    other._str = nullptr;
    return *this;
}

void AutoBuffer::swap(AutoBuffer& other) {
    std::swap(_size, other._size);
    std::swap(_capacity, other._capacity);
    std::swap(_truncated, other._truncated);
    std::swap(_str, other._str);
    std::swap(_mempool, other._mempool);
}

void AutoBuffer::clear() {
    _size = 0;
    _truncated = false;
    if (_str != nullptr) {
        _str[0] = '\0';
    }
}

bool AutoBuffer::reserve(size_t capacity) {
    if (_capacity >= capacity) {
        return true;
    }
    const size_t new_capacity = std::max(capacity, _capacity * 2);
    char* block = allocate(new_capacity + 1);
    if (block == nullptr) {
        return false;
    }
    if (_str != nullptr) {
        xmemcpy(block, _str, _size + 1);
        deallocate(_str, _capacity + 1);
    } else {
        block[0] = '\0';
    }
    _str = block;
    _capacity = new_capacity;
    return true;
}

template <typename Fill>
AutoBuffer& AutoBuffer::append(size_t length, const Fill& fill) {
    if ((_str != nullptr && _size + length <= _capacity) || reserve(_size + length)) {
        fill(_str + _size, length);
        _size += length;
        _str[_size] = '\0';
        _truncated = false;
        return *this;
    }
    if (_capacity > _size) {
        fill(_str + _size, _capacity - _size);
    }
    _size = _capacity;
    if (_str != nullptr) {
        _str[_size] = '\0';
    }
    _truncated = true;
    return *this;
}

AutoBuffer& AutoBuffer::push(const char* cstr, size_t sub_str_len) {
    if (cstr == nullptr || sub_str_len == 0) {
        return *this;
    }
    return append(sub_str_len, [cstr](char* to, size_t n) { xmemcpy(to, cstr, n); });
}

AutoBuffer& AutoBuffer::push(const char* cstr) {
    if (cstr == nullptr) {
        _truncated = false;
        return *this;
    }
    return push(cstr, strlen(cstr));
}

AutoBuffer& AutoBuffer::push(char c) {
    if (c == '\0') {
        return *this;
    }
    if (_size == _capacity) {
        reserve(_size + 1);
    }
    if (_size < _capacity) {
        _str[_size++] = c;
        _str[_size] = '\0';
        _truncated = false;
    } else {
        _truncated = true;
    }
    return *this;
}

AutoBuffer& AutoBuffer::push(size_t count, char c) {
    if (c == '\0' || count == 0) {
        return *this;
    }
    return append(count, [c](char* to, size_t n) { memset(to, c, n); });
}

AutoBuffer& AutoBuffer::push(bool value) { return push(value ? "true" : "false"); }
AutoBuffer& AutoBuffer::push(signed char value) { return push(static_cast<char>(value)); }
AutoBuffer& AutoBuffer::push(unsigned char value) { return push(static_cast<char>(value)); }
AutoBuffer& AutoBuffer::push(wchar_t value) { return pushf("%lc", static_cast<wint_t>(value)); }
AutoBuffer& AutoBuffer::push(const wchar_t* text) {
    if (text == nullptr) {
        _truncated = false;
        return *this;
    }
    return pushf("%ls", text);
}
AutoBuffer& AutoBuffer::push(short value) { return pushf("%hd", value); }
AutoBuffer& AutoBuffer::push(unsigned short value) { return pushf("%hu", value); }
AutoBuffer& AutoBuffer::push(int value) { return pushf("%d", value); }
AutoBuffer& AutoBuffer::push(unsigned int value) { return pushf("%u", value); }
AutoBuffer& AutoBuffer::push(long value) { return pushf("%ld", value); }
AutoBuffer& AutoBuffer::push(unsigned long value) { return pushf("%lu", value); }
AutoBuffer& AutoBuffer::push(long long value) { return pushf("%lld", value); }
AutoBuffer& AutoBuffer::push(unsigned long long value) { return pushf("%llu", value); }
AutoBuffer& AutoBuffer::push(double value) { return pushf("%lg", value); }
AutoBuffer& AutoBuffer::push(long double value) { return pushf("%Lg", value); }
AutoBuffer& AutoBuffer::push(const void* pointer) { return pushf("%p", pointer); }

AutoBuffer& AutoBuffer::pushf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vpushf(format, ap);
    va_end(ap);
    return *this;
}

AutoBuffer& AutoBuffer::vpushf(const char* format, va_list ap) {
    if (format == nullptr) {
        return *this;
    }
    int length;
    va_list copy;
    va_copy(copy, ap);
    if (_str != nullptr) {
        length = vsnprintf(_str + _size, _capacity - _size + 1, format, copy);
        va_end(copy);
        if (length >= 0 && _size + static_cast<size_t>(length) <= _capacity) {
            _size += length;
            _truncated = false;
            return *this;
        }
    } else {
        length = vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
    }
    if (length <= 0) {
        return *this;
    }
    if (reserve(_size + length)) {
        va_copy(copy, ap);
        vsnprintf(_str + _size, _capacity - _size + 1, format, copy);
        va_end(copy);
        _size += length;
        _truncated = false;
    } else {
        _size = _capacity;
        _truncated = true;
    }
    return *this;
}

}  // namespace zsl
