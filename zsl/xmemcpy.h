// zsl::xmemcpy: a byte copy that sends every copy of fewer than 120 bytes between ranges that do
// not overlap to a copier compiled for exactly that size, so such a copy needs no loop over the
// length; everything else goes to the C library.
//
// The copier table is filled by a static initialiser before main and emptied at exit, after which
// every copy takes the general path. It is read without a lock.

#pragma once

#include <stddef.h>

namespace zsl {

// A copier of a size fixed when it is compiled.
class xmembase {
public:
    virtual void copy(void* dest, const void* src) = 0;
    virtual ~xmembase() {}
};

template <size_t N>
class xmemcopy : public xmembase {
public:
    void copy(void* dest, const void* src) override {
        struct block {
            char bytes[N];
        };
        *static_cast<block*>(dest) = *static_cast<const block*>(src);
    }
};

template <>
class xmemcopy<0> : public xmembase {
public:
    void copy(void*, const void*) override {}
};

// Sizes below this have a copier.
const size_t XMEMCPY_COPIER_NUM = 120;

// The copier of each size, null when missing (before the initialiser, after exit). Exposed so that
// a test can watch which path a copy takes; nothing else writes it.
extern xmembase* g_base[XMEMCPY_COPIER_NUM];

// Copies n bytes from src to dest; overlapping ranges are allowed (they go to memmove).
void* xmemcpy(void* dest, const void* src, size_t n);

}  // namespace zsl
