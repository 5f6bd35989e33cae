// The in-memory test file system as a program, for benchmarks that need a real mount:
// fuselib_memfs [FUSE options] [-o CONNECTION OPTIONS] [-o prefault_mib=N] <mountpoint>
// Connection options are those of fuse_parse_conn_info_opts() (max_write=, max_background=,
// no_splice_read, ...); prefault_mib makes that much file memory ready before mounting.

#include <stddef.h>
#include <stdlib.h>

#include "fuselib/include/fuse.h"
#include "fuselib/include/fuse_opt.h"
#include "fuselib/test/memory_filesystem.h"

namespace {

struct MemfsOptions {
    unsigned prefault_mib;
};

const struct fuse_opt kMemfsOptions[] = {
    {"prefault_mib=%u", offsetof(MemfsOptions, prefault_mib), 0},
    FUSE_OPT_END,
};

}  // namespace

int main(int argc, char* argv[]) {
    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    MemfsOptions memfs = {0};
    if (fuse_opt_parse(&args, &memfs, kMemfsOptions, nullptr) == -1) return 1;
    struct fuse_conn_info_opts* connection = fuse_parse_conn_info_opts(&args);
    if (!connection) return 1;

    fuselib_test::MemoryFilesystem::Options options;
    options.connection = connection;
    options.prefault_chunks = memfs.prefault_mib;
    int result;
    {
        fuselib_test::MemoryFilesystem fs(options);
        struct fuse_operations op = fs.operations();
        result = fuse_main_real(args.argc, args.argv, &op, sizeof(op), &fs);
    }
    free(connection);
    fuse_opt_free_args(&args);
    return result;
}
