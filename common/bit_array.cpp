#include "common/bit_array.h"

#include "base/logging.h"

namespace tovrafs {

namespace {

constexpr size_t kWordBits = 64;

}  // namespace

BitArray::BitArray(size_t nbit) : _words((nbit + kWordBits - 1) / kWordBits, 0), _end(nbit) {}

bool BitArray::check_index(size_t i) const {
    CHECK_LT(i, _end) << "bit index out of range";
    return i < _end;
}

bool BitArray::get(size_t i) const {
    if (!check_index(i)) {
        return false;
    }
    return (_words[i / kWordBits] >> (i % kWordBits)) & 1;
}

void BitArray::set(size_t i) {
    if (check_index(i)) {
        _words[i / kWordBits] |= uint64_t(1) << (i % kWordBits);
    }
}

void BitArray::unset(size_t i) {
    if (check_index(i)) {
        _words[i / kWordBits] &= ~(uint64_t(1) << (i % kWordBits));
    }
}

void BitArray::set(size_t begin, size_t end) {
    CHECK_LE(end, _end) << "bit range beyond the array";
    CHECK_LE(begin, end) << "bit range reversed";
    if (end > _end || begin >= end) {
        return;
    }
    size_t i = begin;
    // Bits up to the next word boundary, then whole words, then the tail.
    while (i < end && i % kWordBits != 0) {
        _words[i / kWordBits] |= uint64_t(1) << (i % kWordBits);
        ++i;
    }
    while (i + kWordBits <= end) {
        _words[i / kWordBits] = ~uint64_t(0);
        i += kWordBits;
    }
    while (i < end) {
        _words[i / kWordBits] |= uint64_t(1) << (i % kWordBits);
        ++i;
    }
}

size_t BitArray::find_first0(size_t begin) const {
    if (begin >= _end) {
        return npos();
    }
    size_t word = begin / kWordBits;
    // Bits below begin in its word count as set.
    uint64_t bits = _words[word] | ((uint64_t(1) << (begin % kWordBits)) - 1);
    while (true) {
        if (bits != ~uint64_t(0)) {
            const size_t found = word * kWordBits + __builtin_ctzll(~bits);
            return found < _end ? found : npos();
        }
        if (++word == _words.size()) {
            return npos();
        }
        bits = _words[word];
    }
}

}  // namespace tovrafs
