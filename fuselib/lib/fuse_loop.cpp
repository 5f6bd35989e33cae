#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "fuselib/lib/fuse_i.h"

extern "C" int fuse_session_loop(struct fuse_session* se) {
    struct fuse_buf fbuf;
    memset(&fbuf, 0, sizeof(fbuf));
    fbuf.fd = -1;

    int res = 0;
    while (!fuse_ll_exited(se)) {
        res = fuse_session_receive_buf_int(se, &fbuf, NULL);
        if (res == -EINTR) continue;
        if (res <= 0) break;
        fuse_session_process_buf_int(se, &fbuf, NULL);
    }
    free(fbuf.mem);

    int error = __atomic_load_n(&se->error, __ATOMIC_RELAXED);
    int result = error ? error : (res < 0 ? res : 0);
    fuse_session_reset(se);
    return result;
}
