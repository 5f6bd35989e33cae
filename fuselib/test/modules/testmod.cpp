// A loadable test module "testmod": a layer that reports every file as owned by uid 4321.

#include <stdlib.h>
#include <string.h>

#include "fuselib/include/fuse.h"

namespace {

struct fuse_fs* next_of() {
    return static_cast<struct fuse_fs*>(fuse_get_context()->private_data);
}

int testmod_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    int err = fuse_fs_getattr(next_of(), path, st, fi);
    if (!err) st->st_uid = 4321;
    return err;
}

void* testmod_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    struct fuse_fs* next = next_of();
    fuse_fs_init(next, conn, cfg);
    return next;
}

void testmod_destroy(void* data) {
    fuse_fs_destroy(static_cast<struct fuse_fs*>(data));
}

struct fuse_fs* testmod_new(struct fuse_args* args, struct fuse_fs* next[]) {
    if (!next || !next[0] || next[1]) return NULL;
    struct fuse_operations op;
    memset(&op, 0, sizeof(op));
    op.getattr = testmod_getattr;
    op.init = testmod_init;
    op.destroy = testmod_destroy;
    return fuse_fs_new(&op, sizeof(op), next[0]);
}

}  // namespace

extern "C" {
fuse_module_factory_t fuse_module_testmod_factory = testmod_new;
}
