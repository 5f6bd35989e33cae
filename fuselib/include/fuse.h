// The high-level FUSE interface (path-based file systems). Usable from C.

#pragma once

#include "fuselib/include/fuse_common.h"

#ifdef __cplusplus
extern "C" {
#endif

// Releases a buffer vector: with ops.unref set, calls it once with bufv and frees nothing (the
// vector, its memory and private_data are the lender's); otherwise frees the memory of every
// memory buffer (descriptors are never closed) and the vector, both from malloc. Null is ignored.
void fuse_free_buf(struct fuse_bufvec* bufv);

#ifdef __cplusplus
}
#endif
