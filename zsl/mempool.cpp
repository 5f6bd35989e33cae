#include "zsl/mempool.h"

#include <stdlib.h>

namespace zsl {

void* syspool::malloc(size_t size) { return ::malloc(size); }

void syspool::free(void* p, size_t) { ::free(p); }

}  // namespace zsl
