// BitArray: a fixed number of bits over 64-bit words, all clear at construction. The open-file
// table numbers the descriptors of each of its shards with one.
//
// Bit i is bit i % 64 of word i / 64. An index at or beyond size() is a caller error: it is logged
// as a failed check and the call changes nothing (a read answers false). Not thread-safe: the
// owner serialises every call.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace tovrafs {

class BitArray {
public:
    // nbit clear bits. Memory that cannot be had is std::bad_alloc, as for any container.
    explicit BitArray(size_t nbit = 0);

    size_t size() const { return _end; }
    // The answer of find_first0 when there is no clear bit: size().
    size_t npos() const { return _end; }

    bool get(size_t i) const;
    void set(size_t i);
    void unset(size_t i);
    // Sets bits begin to end - 1; end may be size().
    void set(size_t begin, size_t end);

    // The smallest clear bit at index begin or above, or npos(). begin may be size() or more.
    size_t find_first0(size_t begin) const;

private:
    bool check_index(size_t i) const;

    std::vector<uint64_t> _words;
    size_t _end;
};

}  // namespace tovrafs
