#include "zsl/xmemcpy.h"

#include <stdlib.h>
#include <string.h>

#include <utility>

namespace zsl {

xmembase* g_base[XMEMCPY_COPIER_NUM];

namespace {

template <size_t... N>
void fill_copiers(std::index_sequence<N...>) {
    ((g_base[N] == nullptr ? (void)(g_base[N] = new xmemcopy<N>) : (void)0), ...);
}

// Deletes the copiers at exit; a copy after that takes the general path.
class xmem_monitor {
public:
    xmem_monitor() { fill_copiers(std::make_index_sequence<XMEMCPY_COPIER_NUM>()); }
    ~xmem_monitor() {
        for (size_t i = 0; i < XMEMCPY_COPIER_NUM; ++i) {
            xmembase* copier = g_base[i];
            g_base[i] = nullptr;
            delete copier;
        }
    }
};

xmem_monitor g_monitor;

}  // namespace

void* xmemcpy(void* dest, const void* src, size_t n) {
    const ptrdiff_t distance = static_cast<const char*>(dest) - static_cast<const char*>(src);
    const ptrdiff_t length = static_cast<ptrdiff_t>(n);
    if (distance >= length || distance <= -length) {
        if (n < XMEMCPY_COPIER_NUM) {
            xmembase* copier = g_base[n];
            if (copier != nullptr) {
                copier->copy(dest, src);
                return dest;
            }
        }
        return memcpy(dest, src, n);
    }
    return memmove(dest, src, n);
}

}  // namespace zsl
