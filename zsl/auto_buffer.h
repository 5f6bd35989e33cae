// zsl::AutoBuffer: a growable character buffer that is always terminated and whose appends never
// throw: when memory runs out an append stores what still fits and sets truncated().
//
//   zsl::AutoBuffer buf;
//   buf << "size[" << 42 << "]";
//   buf.pushf(" at %p", ptr);
//   puts(buf.c_str());
//
// The buffer owns its storage block (capacity() + 1 bytes) and gives it back to the allocator it
// came from: the mempool given to the constructor, or the C library's heap. Growing at least
// doubles the capacity. Not copyable; transfer_from() moves the text. One thread at a time.

#pragma once

#include <stdarg.h>
#include <stddef.h>

#include <string>

namespace zsl {

class mempool;

class AutoBuffer {
public:
    static constexpr size_t DEFAULT_CAPACITY = 64;

    // A capacity of 0 gives a buffer without a block; when the block cannot be had, capacity() is
    // 0 as well.
    explicit AutoBuffer(size_t capacity = DEFAULT_CAPACITY);
    AutoBuffer(mempool& pool, size_t capacity = DEFAULT_CAPACITY);
    ~AutoBuffer();

    // Gives this buffer's block back and takes over other's text, capacity, flag and block; other
    // is left empty with no block (its allocator stays). Nothing happens for this buffer itself.
    AutoBuffer& transfer_from(AutoBuffer& other);
    // Exchanges everything, allocators included.
    void swap(AutoBuffer& other);

    size_t size() const { return _size; }
    size_t capacity() const { return _capacity; }
    bool empty() const { return _size == 0; }
    // The text reached the capacity; the next append must grow the block.
    bool full() const { return _size == _capacity; }
    // The last append could not store all of its text.
    bool truncated() const { return _truncated; }
    // Empties the text, keeping the block.
    void clear();
    // The text; "" when there is no block.
    const char* c_str() const { return _str != nullptr ? _str : ""; }

    // True when the buffer holds at least capacity characters afterwards; on false nothing
    // changed.
    bool reserve(size_t capacity);

    // Appends sub_str_len characters of cstr (a null cstr or a length of 0 appends nothing).
    AutoBuffer& push(const char* cstr, size_t sub_str_len);
    // A null cstr appends nothing and clears truncated().
    AutoBuffer& push(const char* cstr);
    // The terminator character appends nothing.
    AutoBuffer& push(char c);
    // count copies of c.
    AutoBuffer& push(size_t count, char c);
    AutoBuffer& push(const std::string& text) { return push(text.data(), text.size()); }
    AutoBuffer& push(const AutoBuffer& other) { return push(other._str, other._size); }
    AutoBuffer& push(bool value);
    AutoBuffer& push(signed char value);
    AutoBuffer& push(unsigned char value);
    AutoBuffer& push(wchar_t value);
    AutoBuffer& push(const wchar_t* text);
    AutoBuffer& push(short value);
    AutoBuffer& push(unsigned short value);
    AutoBuffer& push(int value);
    AutoBuffer& push(unsigned int value);
    AutoBuffer& push(long value);
    AutoBuffer& push(unsigned long value);
    AutoBuffer& push(long long value);
    AutoBuffer& push(unsigned long long value);
    AutoBuffer& push(double value);
    AutoBuffer& push(long double value);
    AutoBuffer& push(const void* pointer);

    template <typename T>
    AutoBuffer& operator<<(const T& value) {
        return push(value);
    }
    AutoBuffer& operator<<(const char* cstr) { return push(cstr); }
    AutoBuffer& operator<<(char* cstr) { return push(static_cast<const char*>(cstr)); }
    AutoBuffer& operator<<(void* pointer) { return push(static_cast<const void*>(pointer)); }

    // printf-style appends; a null format appends nothing.
    AutoBuffer& pushf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    AutoBuffer& vpushf(const char* format, va_list ap) __attribute__((format(printf, 2, 0)));

private:
    AutoBuffer(const AutoBuffer&) = delete;
    AutoBuffer& operator=(const AutoBuffer&) = delete;

    // Appends length characters that fill(destination, n) writes; when the block cannot grow,
    // only what fits, with truncated() set.
    template <typename Fill>
    AutoBuffer& append(size_t length, const Fill& fill);
    char* allocate(size_t bytes);
    void deallocate(char* block, size_t bytes);

    size_t _size;
    size_t _capacity;
    bool _truncated;
    char* _str;
    mempool* _mempool;
};

}  // namespace zsl
