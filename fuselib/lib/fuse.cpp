#include "fuselib/include/fuse.h"

#include <stdlib.h>

extern "C" void fuse_free_buf(struct fuse_bufvec* bufv) {
    if (!bufv) return;
    if (bufv->ops.unref) {
        bufv->ops.unref(bufv);
        return;
    }
    for (size_t i = 0; i < bufv->count; i++) {
        if (!(bufv->buf[i].flags & FUSE_BUF_IS_FD)) free(bufv->buf[i].mem);
    }
    free(bufv);
}
